// The platform's own loader: dlopen, or LoadLibrary on Windows.
#include <stdexcept>
#include <string>

#include "HostLibrary.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

// Wraps a library opened with the platform's own loader, resolving all nine functions by exported
// name when it is constructed and making each call through the resolved pointers.
class NativeLibrary : public HostLibrary {
public:
    explicit NativeLibrary(const char *file)
    {
#ifdef _WIN32
        handle_ = LoadLibraryA(file);
#else
        // RTLD_NOW binds every undefined symbol now, so a library with unresolvable dependencies
        // fails here rather than at its first call; RTLD_LOCAL keeps its symbols from serving
        // later loads.
        handle_ = dlopen(file, RTLD_NOW | RTLD_LOCAL);
#endif
        if (!handle_)
            throw std::runtime_error(std::string("cannot load ") + file);
        // KQ_EXPORT_NAME gives the stdcall-decorated name, such as "_Get_Event@4", on Windows and
        // the plain name elsewhere; HostLibrary.h says the 32- and 64-bit DLLs both export the
        // decorated names.
        get_Event_ = Resolve<KQ_Get_Event_fn>(KQ_EXPORT_NAME(Get_Event, 4));
        get_TStamp_ = Resolve<KQ_Get_TStamp_fn>(KQ_EXPORT_NAME(Get_TStamp, 4));
        get_TXDat_ = Resolve<KQ_Get_TXDat_fn>(KQ_EXPORT_NAME(Get_TXDat, 4));
        initBoxes_ = Resolve<KQ_InitBoxes_fn>(KQ_EXPORT_NAME(InitBoxes, 0));
        kqLongAdd_ = Resolve<KQ_KQLongAdd_fn>(KQ_EXPORT_NAME(KQLongAdd, 8));
        kqLongSub_ = Resolve<KQ_KQLongSub_fn>(KQ_EXPORT_NAME(KQLongSub, 8));
        openBox_ = Resolve<KQ_OpenBox_fn>(KQ_EXPORT_NAME(OpenBox, 8));
        rx_data_ = Resolve<KQ_RX_data_fn>(KQ_EXPORT_NAME(RX_data, 8));
        timeout_Check_ = Resolve<KQ_Timeout_Check_fn>(KQ_EXPORT_NAME(Timeout_Check, 0));
    }
    // Close's result is dropped here; Unload is the call that reports a failed unload.
    ~NativeLibrary() override { Close(); }

    uint16_t Get_Event(KQEvent *record) override { return get_Event_(record); }
    uint32_t Get_TStamp(uint32_t box) override { return get_TStamp_(box); }
    uint32_t Get_TXDat(uint32_t ignored) override { return get_TXDat_(ignored); }
    uint16_t InitBoxes() override { return initBoxes_(); }
    int32_t KQLongAdd(int32_t a, int32_t b) override { return kqLongAdd_(a, b); }
    int32_t KQLongSub(int32_t a, int32_t b) override { return kqLongSub_(a, b); }
    uint32_t OpenBox(uint32_t box, uint32_t ignored) override { return openBox_(box, ignored); }
    uint16_t RX_data(uint32_t box, uint32_t byte) override { return rx_data_(box, byte); }
    uint32_t Timeout_Check() override { return timeout_Check_(); }

#ifdef _WIN32
    // A process loads only DLLs of its own width, so the pointer size tells which export table was
    // loaded.
    Exports Table() const override { return sizeof(void *) == 8 ? Exports::Dll64 : Exports::Dll32; }
    uint64_t Symbol(const char *name) const override
    {
        return reinterpret_cast<uintptr_t>(GetProcAddress(handle_, name));
    }
    uint64_t Ordinal(unsigned ordinal) const override
    {
        // A value whose high word is zero is taken by GetProcAddress as an ordinal, not a name
        // pointer.
        return reinterpret_cast<uintptr_t>(
            GetProcAddress(handle_, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(ordinal))));
    }
    bool Close()
    {
        // An empty handle counts as closed, so the destructor's Close after Unload does nothing
        // and succeeds.
        const bool ok = !handle_ || FreeLibrary(handle_);
        handle_ = nullptr;
        return ok;
    }
#else
    Exports Table() const override { return Exports::SharedObject; }
    uint64_t Symbol(const char *name) const override { return reinterpret_cast<uintptr_t>(dlsym(handle_, name)); }
    // A shared object has no ordinals, so every ordinal resolves to 0, meaning none.
    uint64_t Ordinal(unsigned) const override { return 0; }
    bool Close()
    {
        const bool ok = !handle_ || dlclose(handle_) == 0;
        handle_ = nullptr;
        return ok;
    }
#endif
    void Unload() override
    {
        if (!Close())
            throw std::runtime_error("the library did not unload");
    }

private:
    template <class Fn> Fn Resolve(const char *name)
    {
        // Symbol returns 0 for a name the library does not export.
        const uint64_t p = Symbol(name);
        if (!p)
            throw std::runtime_error(std::string("missing export ") + name);
        return reinterpret_cast<Fn>(static_cast<uintptr_t>(p));
    }

#ifdef _WIN32
    HMODULE handle_;
#else
    void *handle_;
#endif
    KQ_Get_Event_fn get_Event_;
    KQ_Get_TStamp_fn get_TStamp_;
    KQ_Get_TXDat_fn get_TXDat_;
    KQ_InitBoxes_fn initBoxes_;
    KQ_KQLongAdd_fn kqLongAdd_;
    KQ_KQLongSub_fn kqLongSub_;
    KQ_OpenBox_fn openBox_;
    KQ_RX_data_fn rx_data_;
    KQ_Timeout_Check_fn timeout_Check_;
};

} // namespace

std::unique_ptr<HostLibrary> LoadHostLibrary(const char *file) { return std::make_unique<NativeLibrary>(file); }
