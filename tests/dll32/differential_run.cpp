// A long random call sequence on the emulated 32-bit kqlib.dll, every result
// checked against the fuzz target's model as it happens: all nine functions,
// box numbers out of range and with high bits set, null records, and now
// and then a burst that fills a queue past its capacity.
//
//   dll32_differential DLL [CALLS [SEED]]     (default 200000 calls, seed 1)
//
// Exits 1 naming the call on the first disagreement, or on anything the
// emulator caught (a fault, a runaway, a broken calling convention).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <sys/resource.h>

#include "CheckedCalls.h"
#include "EmulatedLibrary.h"

namespace {

class Sequence {
public:
    Sequence(EmulatedLibrary &lib, uint32_t seed) : calls(lib), random_(seed) {}

    CheckedCalls<EmulatedLibrary> calls;

    void Run(size_t target)
    {
        // A queue overfills only from one burst of more frames than it holds:
        // one such burst early on, then one every kOverfillEvery calls.
        constexpr size_t kOverfillEvery = 200000;
        size_t nextOverfill = 18000;
        while (calls.calls < target) {
            if (calls.calls >= nextOverfill) {
                calls.Burst(Below(5), uint8_t(0xE8 + Below(8)), 255 * 129);
                nextOverfill += kOverfillEvery;
            } else {
                Step();
            }
        }
        calls.Finish();
    }

private:
    uint32_t Below(uint32_t n) { return uint32_t(random_() % n); }
    uint32_t Any() { return uint32_t(random_()); }
    bool Percent(uint32_t p) { return Below(100) < p; }

    // Mostly a real box; otherwise none, or a real one with high bits set.
    uint32_t AnyBox()
    {
        switch (Below(10)) {
        case 0: return 5 + Below(0x10000 - 5);
        case 1: return Below(5) | Any() << 16;
        case 2: return Any();
        default: return Below(5);
        }
    }
    // A start byte often enough that frames complete; high bits sometimes.
    uint32_t AnyByte()
    {
        const uint32_t b = Percent(25) ? (Percent(30) ? 0xFF : 0xE8 + Below(8)) : Below(256);
        return Percent(5) ? b | Any() << 8 : b;
    }

    void Step()
    {
        const uint32_t r = Below(100);
        if (r < 55)
            calls.Rx(Below(5), AnyByte());
        else if (r < 60)
            calls.Rx(AnyBox(), AnyByte());
        else if (r < 75)
            calls.GetEvent(true);
        else if (r < 78)
            calls.GetEvent(false);
        else if (r < 81)
            calls.Open(AnyBox(), Any());
        else if (r < 87)
            calls.Stamp(AnyBox());
        else if (r < 89)
            calls.Fixed(Any());
        else if (r < 91)
            calls.Arithmetic(int32_t(Any()), int32_t(Any()));
        else if (r < 93)
            calls.Burst(AnyBox(), uint8_t(Any()), 1 + Below(300));
        else
            calls.Drain();
    }

    std::mt19937 random_;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: %s DLL [CALLS [SEED]]\n", argv[0]);
        return 2;
    }
    const size_t target = argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 200000;
    const uint32_t seed = argc > 3 ? uint32_t(std::strtoul(argv[3], nullptr, 0)) : 1;
    try {
        EmulatedLibrary lib(argv[1]);
        Sequence sequence(lib, seed);
        const auto begin = std::chrono::steady_clock::now();
        try {
            sequence.Run(target);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "%s\nafter %zu calls; again with: %s %s %zu %u\n", e.what(), sequence.calls.calls,
                         argv[0], argv[1], target, seed);
            return 1;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        lib.Unload();
        const size_t n = sequence.calls.calls;
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("dll32_differential: %zu calls agreed with the model (seed %u), %llu events refused by full "
                    "queues; %.0f emulated calls/s, %.1f instructions per call, peak memory %ld MiB\n",
                    n, seed, static_cast<unsigned long long>(sequence.calls.model.Refused()), double(n) / seconds,
                    double(lib.Dll().totalInstructions) / double(n), usage.ru_maxrss / 1024);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
