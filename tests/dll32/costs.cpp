// What the 32-bit kqlib.dll's own code costs, in i386 instructions counted
// exactly by the emulator (one per executed instruction; a rep-prefixed one
// would count once per repetition): per received byte on the benchmarks'
// realistic stream (the host polling Get_Event until nothing is pending
// after each completed event frame), and per Get_Event.
//
//   dll32_costs DLL        (tests/dll32/costs.sh builds both and runs it)
#include <chrono>
#include <cstdio>

#include "EmulatedLibrary.h"
#include "Traffic.h"

namespace {

// Instructions the DLL executes in f().
template <class F> uint64_t Instructions(EmulatedLibrary &lib, F f)
{
    const uint64_t before = lib.Dll().totalInstructions;
    f();
    return lib.Dll().totalInstructions - before;
}

void FeedFrame(EmulatedLibrary &lib, uint32_t box, uint8_t start, uint32_t value)
{
    lib.RX_data(box, start);
    for (int shift = 0; shift < 32; shift += 8)
        lib.RX_data(box, (value >> shift) & 0xFF);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DLL\n", argv[0]);
        return 2;
    }
    try {
        EmulatedLibrary lib(argv[1]);
        KQEvent e;

        const std::vector<uint8_t> stream = RealisticStream(10000);
        lib.OpenBox(0, 0);
        uint64_t rx = 0, poll = 0, polls = 0, calls = 0;
        const auto begin = std::chrono::steady_clock::now();
        for (uint8_t b : stream) {
            uint16_t got;
            rx += Instructions(lib, [&] { got = lib.RX_data(0, b); });
            ++calls;
            if (got == KQ_RX_EVENT)
                for (bool more = true; more; ++polls, ++calls)
                    poll += Instructions(lib, [&] { more = lib.Get_Event(&e) == KQ_EVENT_OK; });
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        std::printf("realistic stream, %zu bytes, %llu polls:\n", stream.size(), (unsigned long long)polls);
        std::printf("  %.1f instructions per received byte (RX_data %.1f, polling %.1f)\n",
                    double(rx + poll) / double(stream.size()), double(rx) / double(stream.size()),
                    double(poll) / double(stream.size()));
        std::printf("  %.1f instructions per Get_Event of those polls\n", double(poll) / double(polls));
        std::printf("  %.0f emulated calls per second\n", double(calls) / seconds);

        // One Get_Event handing out an event at each queue depth, and one
        // finding nothing, as in the benchmarks (box 1).
        lib.OpenBox(1, 0);
        FeedFrame(lib, 1, 0xE8, 0);
        lib.Get_Event(&e); // the start notice
        std::printf("Get_Event handing out an event of box 1, at queue depth:");
        int depth = 0;
        for (int want : {1, 1000, KQ_QUEUE_CAPACITY}) {
            for (; depth < want; ++depth)
                FeedFrame(lib, 1, 0xE8, uint32_t(depth));
            std::printf(" %d: %llu", want, (unsigned long long)Instructions(lib, [&] { lib.Get_Event(&e); }));
            FeedFrame(lib, 1, 0xE9, e.Data);
        }
        while (lib.Get_Event(&e) == KQ_EVENT_OK) {
        }
        std::printf(" instructions\nGet_Event with nothing pending: %llu instructions\n",
                    (unsigned long long)Instructions(lib, [&] { lib.Get_Event(&e); }));
        std::printf("one event frame (five RX_data calls): %llu instructions\n",
                    (unsigned long long)Instructions(lib, [&] { FeedFrame(lib, 2, 0xEA, 0x12345678); }));
        lib.Unload();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
