/*
 * Tests a table of boxes, each of which turns its byte stream into five-byte frames. A start byte
 * from 0xE8 to 0xEF queues an event, 0xFF sets that box's stamp, and other bytes are dropped while
 * no frame is open. The parameterised cases feed box 1 and check the Receive results, the drained
 * events and the stamp. The named tests cover reopening, Open in mid-frame, a full queue, and the
 * order in which boxes are polled.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EventList.h"
#include "TBoxTable.h"

namespace {

using Results = std::vector<uint16_t>;

// A table holds five 256 KiB queues: keep it off the stack.
std::unique_ptr<TBoxTable> NewTable() { return std::make_unique<TBoxTable>(); }

// Receive gives 2 on the byte that completes an event frame and 0 on every other byte, including
// the last byte of a stamp frame.
Results Feed(TBoxTable &table, size_t number, const Bytes &bytes)
{
    Results r;
    for (uint8_t b : bytes)
        r.push_back(table.Receive(number, b));
    return r;
}

// Box 1 of a table, opened (or not) with a number, fed a byte stream.
struct ReceiveCase {
    const char *name;
    int openAs; // -1: never opened
    Bytes bytes;
    Results results;
    Evs events;
    // Expected Stamp(1): Open sets 1000, a 0xFF frame sets its little-endian payload, and a box
    // that was never opened keeps 0.
    uint32_t stamp;
};

class Receive : public testing::TestWithParam<ReceiveCase> {};

TEST_P(Receive, QueuesAndStamps)
{
    const ReceiveCase &c = GetParam();
    auto table = NewTable();
    if (c.openAs >= 0)
        table->Open(1, uint8_t(c.openAs));
    EXPECT_EQ(Feed(*table, 1, c.bytes), c.results);
    EXPECT_EQ(Drain(*table), c.events);
    EXPECT_EQ(table->Stamp(1), c.stamp);
}

// An event code is 0x200, plus 0x100 for start bytes 0xEC to 0xEF, plus four times the low two
// bits of the opened number, plus the start byte's low two bits, so 0xEF on number 1 gives
// 0x300+4+3 = 0x307. The first event after Open comes after a notice, 0x400 plus four times the
// number, which carries the stamp of that moment.
const ReceiveCase kReceiveCases[] = {
    {"StampFrame", 1, {0xFF, 0x10, 0x20, 0x30, 0x40}, {0, 0, 0, 0, 0}, {}, 0x40302010},
    {"FirstEventBringsNotice", 1, {0xEA, 0x01, 0x02, 0x03, 0x04}, {0, 0, 0, 0, 2},
     {{0x404, 1000}, {0x206, 0x04030201}}, 1000},
    {"NoticeOnlyOnceAndStartBytesInPayload", 1,
     {0xEA, 1, 2, 3, 4, 0xEF, 0xFF, 0xE8, 0xAA, 0x55}, {0, 0, 0, 0, 2, 0, 0, 0, 0, 2},
     {{0x404, 1000}, {0x206, 0x04030201}, {0x307, 0x55AAE8FF}}, 1000},
    {"NoiseDroppedWhileIdle", 2,
     {0x00, 0x10, 0xE7, 0xF0, 0xFE, 0xE8, 5, 0, 0, 0, 0x7F},
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0},
     {{0x408, 1000}, {0x208, 5}}, 1000},
    {"NeverOpenedUsesBoxZeroAndStampZero", -1, {0xED, 9, 0, 0, 0}, {0, 0, 0, 0, 2},
     {{0x400, 0}, {0x301, 9}}, 0},
    {"NoticeCarriesStampOfThatMoment", 3,
     {0xFF, 0x78, 0x56, 0x34, 0x12, 0xEB, 1, 0, 0, 0, 0xFF, 2, 0, 0, 0},
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0},
     {{0x40C, 0x12345678}, {0x20F, 1}}, 2},
    {"OnlyLowTwoBitsOfBoxReachCode", 6, {0xE9, 0, 0, 0, 0x80}, {0, 0, 0, 0, 2},
     {{0x408, 1000}, {0x209, 0x80000000}}, 1000},
    {"LostByteShiftsFrames", 0, {0xE8, 1, 2, 3, /*lost*/ 0xE9, 4, 5, 6, 7},
     {0, 0, 0, 0, 2, 0, 0, 0, 0},
     {{0x400, 1000}, {0x200, 0xE9030201}}, 1000},
};

INSTANTIATE_TEST_SUITE_P(TBoxTable, Receive, testing::ValuesIn(kReceiveCases),
                         [](const auto &instance) { return std::string(instance.param.name); });

TEST(TBoxTable, ReopenResetsStampAndMakesNoticeDueAgain)
{
    auto table = NewTable();
    table->Open(1, 1);
    // The 0xFF frame moves the stamp off 1000, so the second Open visibly resets it.
    Feed(*table, 1, {0xE8, 1, 0, 0, 0, 0xFF, 0x10, 0x20, 0x30, 0x40});
    EXPECT_EQ(table->Stamp(1), 0x40302010u);
    table->Open(1, 1);
    EXPECT_EQ(table->Stamp(1), 1000u);
    EXPECT_TRUE(Drain(*table).empty()) << "Open discards queued events";
    Feed(*table, 1, {0xE8, 2, 0, 0, 0});
    EXPECT_EQ(Drain(*table), (Evs{{0x404, 1000}, {0x204, 2}}));
}

TEST(TBoxTable, OpenKeepsPartialFrameAndNextByteCompletesItWithNewNumber)
{
    auto table = NewTable();
    table->Open(1, 1);
    EXPECT_EQ(Feed(*table, 1, {0xEE, 1, 2, 3}), (Results{0, 0, 0, 0}));
    // The fourth payload byte arrives after reopening as 2, so the frame completes under the new
    // number (0xEE gives 0x30A), after the new notice 0x408.
    table->Open(1, 2);
    EXPECT_EQ(table->Receive(1, 4), 2);
    EXPECT_EQ(Drain(*table), (Evs{{0x408, 1000}, {0x30A, 0x04030201}}));
}

TEST(TBoxTable, FullQueueDropsEventsButFramesGoOn)
{
    auto table = NewTable();
    table->Open(0, 0);
    // Receive still returns 2 once the queue is full. The notice takes the first slot, so the
    // events for i from 0 up to capacity−2 are kept.
    for (uint32_t i = 0; i < KQ_QUEUE_CAPACITY + 5; ++i)
        ASSERT_EQ(Feed(*table, 0, Frame(0xE8, i)).back(), 2);
    Feed(*table, 0, {0xFF, 1, 2, 3, 4});
    EXPECT_EQ(table->Stamp(0), 0x04030201u) << "a full queue must not stop frame assembly";

    const Evs all = Drain(*table);
    ASSERT_EQ(all.size(), size_t(KQ_QUEUE_CAPACITY));
    EXPECT_EQ(all.front(), (Ev{0x400, 1000}));
    for (size_t i = 1; i < all.size(); ++i)
        ASSERT_EQ(all[i], (Ev{0x200, uint32_t(i - 1)})) << "at " << i;
}

// Get goes to the first polled box with events, whatever the order they
// came in, and on to the next once that box is drained.
TEST(TBoxTable, GetTakesBoxesInOrderOfNumber)
{
    auto table = NewTable();
    // The boxes are opened out of order, each with its own number, so the notice codes 0x400,
    // 0x404 and 0x40C tell the boxes apart.
    for (size_t number : {3u, 1u, 0u})
        table->Open(number, uint8_t(number));
    Feed(*table, 3, Frame(0xE8, 30));
    Feed(*table, 1, Frame(0xE8, 10));
    Feed(*table, 3, Frame(0xE8, 31));
    Feed(*table, 0, Frame(0xE8, 0));
    EXPECT_EQ(Drain(*table), (Evs{{0x400, 1000}, {0x200, 0}, {0x404, 1000}, {0x204, 10},
                                  {0x40C, 1000}, {0x20C, 30}, {0x20C, 31}}));
    // Box 1 already gave its notice after its Open, so only the event comes back.
    Feed(*table, 1, Frame(0xE9, 11));
    EXPECT_EQ(Drain(*table), (Evs{{0x205, 11}})) << "a drained box that gets events again";
}

// What must not leave a box marked as having events: a time-stamp frame,
// or Open discarding its queue. Either would stop Get at that box and hide
// the events of the boxes after it.
TEST(TBoxTable, OnlyQueuedEventsHoldUpTheBoxesAfter)
{
    auto table = NewTable();
    // Boxes 0 and 2 are never opened, so box 2's notice is {0x400, 0}. The stamp frame changed
    // only box 0's stamp.
    Feed(*table, 0, Frame(0xFF, 5));
    Feed(*table, 2, Frame(0xE8, 1));
    Feed(*table, 1, Frame(0xE8, 2));
    table->Open(1, 1);
    EXPECT_EQ(Drain(*table), (Evs{{0x400, 0}, {0x200, 1}}));
}

TEST(TBoxTable, BoxFourQueuesAndStampsButIsNeverPolled)
{
    auto table = NewTable();
    table->Open(4, 4);
    // 4 has low bits 0, so this event's code would be 0x300. The event is queued, but Drain never
    // reaches box 4, and it does not hold back box 2.
    EXPECT_EQ(Feed(*table, 4, Frame(0xEC, 7)).back(), 2);
    Feed(*table, 4, Frame(0xFF, 77));
    EXPECT_EQ(table->Stamp(4), 77u);
    EXPECT_TRUE(Drain(*table).empty());
    Feed(*table, 2, Frame(0xE8, 1));
    EXPECT_EQ(Drain(*table), (Evs{{0x400, 0}, {0x200, 1}}));
}

} // namespace
