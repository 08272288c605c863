// Drives the library through one scenario for bench/instructions.sh, which
// runs it under callgrind and counts only the instructions executed inside
// the library's exported functions.
//
//   instruction_driver SCENARIO N    prints the number of units it measured
//
//   stream N      the realistic stream of N frames to box 0, polling until
//                 empty after every completed event frame; units: bytes
//   hit N         N event frames queued in each of boxes 0 to 3, then 4 * N
//                 events taken; units: Get_Event calls that found an event
//   miss N        Get_Event with nothing queued; units: calls
//   filldrain N   N times: a queue filled to capacity from frames, then
//                 drained; units: events
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Traffic.h"
#include "kqlib.h"

namespace {

long Stream(long frames)
{
    const std::vector<uint8_t> stream = RealisticStream(size_t(frames));
    KQEvent e;
    OpenBox(0, 0);
    for (uint8_t b : stream)
        if (RX_data(0, b) == KQ_RX_EVENT)
            while (Get_Event(&e) == KQ_EVENT_OK) {
            }
    return long(stream.size());
}

// Calls Get_Event `calls` times; each must return `expected`.
long Poll(long calls, uint16_t expected)
{
    KQEvent e;
    for (long i = 0; i < calls; ++i)
        if (Get_Event(&e) != expected)
            std::exit(1);
    return calls;
}

long Hit(long perBox)
{
    for (uint32_t box = 0; box < KQ_POLLED_BOXES; ++box) {
        OpenBox(box, 0);
        for (long i = 0; i < perBox; ++i) // and the start notice: one event to spare
            FeedFrame(box, 0xE8, uint32_t(i));
    }
    return Poll(perBox * KQ_POLLED_BOXES, KQ_EVENT_OK);
}

long Miss(long calls)
{
    return Poll(calls, KQ_NO_EVENT);
}

long FillDrain(long rounds)
{
    KQEvent e;
    long events = 0;
    for (long r = 0; r < rounds; ++r) {
        OpenBox(3, 0);
        for (int i = 0; i < KQ_QUEUE_CAPACITY; ++i)
            FeedFrame(3, 0xEF, uint32_t(i));
        while (Get_Event(&e) == KQ_EVENT_OK)
            ++events;
    }
    return events;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s stream|hit|miss|filldrain N\n", argv[0]);
        return 2;
    }
    const long n = std::atol(argv[2]);
    long units;
    if (std::strcmp(argv[1], "stream") == 0)
        units = Stream(n);
    else if (std::strcmp(argv[1], "hit") == 0)
        units = Hit(n);
    else if (std::strcmp(argv[1], "miss") == 0)
        units = Miss(n);
    else if (std::strcmp(argv[1], "filldrain") == 0)
        units = FillDrain(n);
    else
        return 2;
    std::printf("%ld\n", units);
    return 0;
}
