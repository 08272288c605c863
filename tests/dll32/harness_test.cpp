// The harness itself: it must catch each thing a broken 32-bit DLL can do to
// a stdcall host, and name the export and the address. The probe DLLs (built
// by the win32 preset beside kqlib.dll) each break one rule.
#include <string>

#include <gtest/gtest.h>

#include "EmulatedDll.h"

namespace {

const std::string kProbes = PROBE_DIR;

// What goes wrong in f(), or "" when nothing does.
template <class F> std::string FailureOf(F f)
{
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

TEST(Harness, CatchesEachBrokenRuleOfACall)
{
    EmulatedDll dll(kProbes + "/probe_calls.dll");
    auto call0 = [&](const char *name) { return FailureOf([&] { dll.Call(dll.ByName(name), name, {}); }); };
    const struct {
        const char *name, *says;
    } cases[] = {
        {"ClobbersEbx", "changed EBX"},
        {"ClobbersEsi", "changed ESI"},
        {"ClobbersEdi", "changed EDI"},
        {"ClobbersEbp", "changed EBP"},
        {"NeverReturns", "still running after 2000000 instructions"},
        {"Faults", "fault: read from unmapped 0x00000000"},
        {"Aborts", "called msvcrt.dll!abort"},
    };
    for (const auto &c : cases) {
        const std::string failure = call0(c.name);
        EXPECT_NE(failure.find(c.says), std::string::npos) << c.name << ": " << failure;
        EXPECT_EQ(failure.rfind(std::string(c.name) + " (at 0x", 0), 0u) << failure;
        EXPECT_NE(failure.find("probe_calls.dll+0x"), std::string::npos) << failure;
    }
    const std::string cdecl = FailureOf([&] { dll.Call(dll.ByName("LeavesArguments"), "LeavesArguments", {2, 3}); });
    EXPECT_NE(cdecl.find("0 argument bytes popped, not 8"), std::string::npos) << cdecl;

    uint32_t sum = 0;
    EXPECT_EQ(FailureOf([&] { sum = dll.Call(dll.ByName("Keeps"), "Keeps", {2, 3}); }), "")
        << "a failed call must not spoil the next";
    EXPECT_EQ(sum, 5u);
    EXPECT_EQ(FailureOf([&] { dll.Unload(); }), "");
}

TEST(Harness, RefusesToLoadWhatWindowsWouldNot)
{
    const struct {
        const char *file, *says;
    } cases[] = {
        {"/probe_refuses.dll", "returned FALSE for DLL_PROCESS_ATTACH"},
        {"/probe_imports.dll", "imports KERNEL32.dll!GetTickCount, which has no stand-in"},
        {"/no_such.dll", "cannot open"},
    };
    for (const auto &c : cases) {
        const std::string failure = FailureOf([&] { EmulatedDll dll(kProbes + c.file); });
        EXPECT_NE(failure.find(c.says), std::string::npos) << c.file << ": " << failure;
    }
}

} // namespace
