/*
 * Tests a single box's frame assembly: the Receive result for each byte, the events left in its
 * queue and its TStamp. It repeats the table's byte-stream cases on a bare TBox, then reopening,
 * Open in mid-frame, and a queue that fills while frames keep arriving.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "EventList.h"
#include "TBox.h"

namespace {

using Results = std::vector<uint16_t>;

// Returns Receive's result for each byte in order: 2 where an event frame completes, otherwise 0.
Results Feed(TBox &box, const Bytes &bytes)
{
    Results r;
    for (uint8_t b : bytes)
        r.push_back(box.Receive(b));
    return r;
}

// One box, opened (or not) with a number, fed a byte stream.
struct ReceiveCase {
    const char *name;
    int openAs; // -1: never opened
    Bytes bytes;
    Results results;
    Evs events;
    // Expected TStamp: 1000 after Open, the payload of the last 0xFF frame, or 0 if the box was
    // never opened.
    uint32_t stamp;
};

class Receive : public testing::TestWithParam<ReceiveCase> {};

TEST_P(Receive, QueuesAndStamps)
{
    const ReceiveCase &c = GetParam();
    auto box = std::make_unique<TBox>();
    if (c.openAs >= 0)
        box->Open(uint8_t(c.openAs));
    EXPECT_EQ(Feed(*box, c.bytes), c.results);
    EXPECT_EQ(Drain(box->Events), c.events);
    EXPECT_EQ(box->TStamp, c.stamp);
}

// Worked case: 0xEB on number 3 gives 0x200 + 3·4 + 3 = 0x20F. Its notice, 0x40C, carries
// 0x12345678, the stamp at that moment, even though a later frame sets the stamp to 2. Payload
// bytes that look like start bytes (0xFF, 0xE8) stay data.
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

INSTANTIATE_TEST_SUITE_P(TBox, Receive, testing::ValuesIn(kReceiveCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TBox, ReopenResetsStampAndMakesNoticeDueAgain)
{
    auto box = std::make_unique<TBox>();
    box->Open(1);
    // The event makes the box's notice already given. Reopening must make it due again, which the
    // final check shows.
    Feed(*box, {0xE8, 1, 0, 0, 0, 0xFF, 0x10, 0x20, 0x30, 0x40});
    EXPECT_EQ(box->TStamp, 0x40302010u);
    box->Open(1);
    EXPECT_EQ(box->TStamp, 1000u);
    EXPECT_TRUE(Drain(box->Events).empty()) << "Open discards queued events";
    Feed(*box, {0xE8, 2, 0, 0, 0});
    EXPECT_EQ(Drain(box->Events), (Evs{{0x404, 1000}, {0x204, 2}}));
}

TEST(TBox, OpenKeepsPartialFrameAndNextByteCompletesItWithNewNumber)
{
    auto box = std::make_unique<TBox>();
    box->Open(1);
    EXPECT_EQ(Feed(*box, {0xEE, 1, 2, 3}), (Results{0, 0, 0, 0}));
    // Open keeps the three payload bytes already received. The next byte finishes the frame under
    // number 2.
    box->Open(2);
    EXPECT_EQ(box->Receive(4), 2);
    EXPECT_EQ(Drain(box->Events), (Evs{{0x408, 1000}, {0x30A, 0x04030201}}));
}

TEST(TBox, FullQueueDropsEventsButFramesGoOn)
{
    auto box = std::make_unique<TBox>();
    box->Open(0);
    // Each frame carries i in its two low payload bytes, which the drained data is checked
    // against. Count stays at Capacity even though five more frames arrive.
    for (int32_t i = 0; i < TEventBuf::Capacity + 5; ++i)
        ASSERT_EQ(Feed(*box, {0xE8, uint8_t(i), uint8_t(i >> 8), 0, 0}).back(), 2);
    EXPECT_EQ(box->Events.Count, TEventBuf::Capacity);
    Feed(*box, {0xFF, 1, 2, 3, 4});
    EXPECT_EQ(box->TStamp, 0x04030201u) << "a full queue must not stop frame assembly";

    auto all = Drain(box->Events);
    ASSERT_EQ(all.size(), size_t(TEventBuf::Capacity));
    EXPECT_EQ(all.front(), (Ev{0x400, 1000}));
    for (size_t i = 1; i < all.size(); ++i)
        ASSERT_EQ(all[i], (Ev{0x200, uint32_t(i - 1)})) << "at " << i;
}

} // namespace
