/*
 * Tests the fixed-capacity FIFO of code/data pairs. Add refuses when full rather than overwriting,
 * Get returns false on an empty queue, and Clear empties it. The last test refills and partly
 * drains the queue across several rounds so that its slots are reused while order is kept.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "EventList.h"
#include "TEventBuf.h"

namespace {

// Queues are 256 KiB: keep them off the (1 MiB on Windows) stack.
std::unique_ptr<TEventBuf> NewQueue() { return std::make_unique<TEventBuf>(); }

TEST(TEventBuf, GetOnEmptyQueueWritesNothing)
{
    auto q = NewQueue();
    // Sentinel values that show Get leaves both outputs untouched when it returns false.
    uint32_t code = 0xAAAA, data = 0xBBBB;
    EXPECT_TRUE(q->Empty());
    EXPECT_FALSE(q->Get(code, data));
    EXPECT_EQ(code, 0xAAAAu);
    EXPECT_EQ(data, 0xBBBBu);
}

TEST(TEventBuf, HandsOutInOrderAdded)
{
    auto q = NewQueue();
    for (uint32_t i = 1; i <= 3; ++i)
        ASSERT_TRUE(q->Add(0x200 + i, 10 * i));
    EXPECT_FALSE(q->Empty());
    EXPECT_EQ(Drain(*q), (Evs{{0x201, 10}, {0x202, 20}, {0x203, 30}}));
    EXPECT_TRUE(q->Empty());
}

TEST(TEventBuf, ClearDiscardsAndLaterEventsStandAlone)
{
    auto q = NewQueue();
    q->Add(1, 1);
    q->Add(2, 2);
    q->Clear();
    EXPECT_TRUE(q->Empty());
    uint32_t code, data;
    EXPECT_FALSE(q->Get(code, data));
    q->Add(3, 3);
    EXPECT_EQ(Drain(*q), (Evs{{3, 3}}));
}

TEST(TEventBuf, FullQueueRefusesAndKeepsEverything)
{
    auto q = NewQueue();
    for (uint32_t i = 0; i < KQ_QUEUE_CAPACITY; ++i)
        ASSERT_TRUE(q->Add(i, ~i)) << "at " << i;
    // The refused event must not displace any held event, which the full drain then checks.
    EXPECT_FALSE(q->Add(0xDEAD, 0xBEEF));

    Evs all = Drain(*q);
    ASSERT_EQ(all.size(), size_t(KQ_QUEUE_CAPACITY));
    for (uint32_t i = 0; i < KQ_QUEUE_CAPACITY; ++i)
        ASSERT_EQ(all[i], (Ev{i, ~i})) << "at " << i;
}

// The head travels round the fixed slots; order must survive every wrap,
// and a queue that has wrapped still holds exactly KQ_QUEUE_CAPACITY events.
TEST(TEventBuf, OrderSurvivesWrappingRound)
{
    auto q = NewQueue();
    uint32_t next_in = 0, next_out = 0, code, data;
    for (int round = 0; round < 3; ++round) {
        // Unsigned differences: next_in minus next_out is the number of events held. Each round
        // takes 10000, 17000 and then 24000 events, and the next round must refill exactly as many
        // as were taken.
        const uint32_t held = next_in - next_out;
        while (q->Add(next_in, next_in * 7))
            ++next_in;
        ASSERT_EQ(next_in - next_out, uint32_t(KQ_QUEUE_CAPACITY)) << "round " << round << ", " << held << " held";
        for (int i = 0; i < 10000 + round * 7000; ++i) {
            ASSERT_TRUE(q->Get(code, data));
            ASSERT_EQ(code, next_out);
            ASSERT_EQ(data, next_out * 7);
            ++next_out;
        }
    }
    while (q->Get(code, data)) {
        ASSERT_EQ(code, next_out);
        ++next_out;
    }
    EXPECT_EQ(next_out, next_in);
    EXPECT_TRUE(q->Empty());
}

} // namespace
