// Costs of the exported functions, called through the shared library as a
// host calls them.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "Traffic.h"
#include "kqlib.h"

namespace {

void Drain()
{
    KQEvent e;
    while (Get_Event(&e) == KQ_EVENT_OK) {
    }
}

// Per received byte, the host polling whenever a frame completes an event.
void BM_RX_data_RealisticStream(benchmark::State &state)
{
    const std::vector<uint8_t> stream = RealisticStream(10000);
    OpenBox(0, 0);
    KQEvent e;
    for (auto _ : state) {
        for (uint8_t b : stream)
            if (RX_data(0, b) == KQ_RX_EVENT)
                while (Get_Event(&e) == KQ_EVENT_OK)
                    benchmark::DoNotOptimize(e);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * stream.size()));
    state.SetLabel("items = bytes");
}
BENCHMARK(BM_RX_data_RealisticStream);

// One event out and one back in, at a steady queue depth. The refill (five
// RX_data calls) costs the same at every depth, so a flat line across the
// depths shows that Get_Event does not depend on how much is queued.
void BM_Get_Event_AtDepth(benchmark::State &state)
{
    const int depth = int(state.range(0));
    KQEvent e;
    OpenBox(1, 0);
    FeedFrame(1, 0xE8, 0);
    Get_Event(&e); // the start notice
    for (int i = 1; i < depth; ++i)
        FeedFrame(1, 0xE8, uint32_t(i));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Get_Event(&e));
        FeedFrame(1, 0xE9, e.Data);
    }
    Drain();
}
BENCHMARK(BM_Get_Event_AtDepth)->Arg(1)->Arg(1000)->Arg(KQ_QUEUE_CAPACITY);

// The refill alone, to subtract from the figures above.
void BM_EventFrame(benchmark::State &state)
{
    OpenBox(2, 0);
    KQEvent e;
    uint32_t n = 0;
    for (auto _ : state) {
        FeedFrame(2, 0xEA, ++n);
        if ((n & 1023) == 0) {
            state.PauseTiming();
            while (Get_Event(&e) == KQ_EVENT_OK) {
            }
            state.ResumeTiming();
        }
    }
    Drain();
}
BENCHMARK(BM_EventFrame);

// Filling a queue to capacity from event frames, then draining it.
void BM_FillAndDrainFullQueue(benchmark::State &state)
{
    KQEvent e;
    for (auto _ : state) {
        OpenBox(3, 0);
        for (int i = 0; i < KQ_QUEUE_CAPACITY; ++i)
            FeedFrame(3, 0xEF, uint32_t(i));
        while (Get_Event(&e) == KQ_EVENT_OK)
            benchmark::DoNotOptimize(e);
    }
    state.SetItemsProcessed(state.iterations() * KQ_QUEUE_CAPACITY);
    state.SetLabel("items = events");
}
BENCHMARK(BM_FillAndDrainFullQueue)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
