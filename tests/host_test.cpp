// The library as a host sees it: loaded by file name, called through its
// exported names only. The suite runs on each loader (dlopen, LoadLibrary
// under Wine, the emulated 32-bit DLL): the test program links one of them
// behind HostLibrary.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "EventList.h"
#include "HostLibrary.h"

namespace {

// Every test gets the library freshly loaded, in the state a host finds
// after loading it.
class Host : public testing::Test {
protected:
    void SetUp() override { lib = LoadHostLibrary(KQLIB_FILE); }
    void TearDown() override
    {
        if (lib)
            lib->Unload();
        lib.reset();
    }

    std::vector<uint16_t> Feed(uint32_t box, const Bytes &bytes)
    {
        std::vector<uint16_t> results;
        for (uint8_t b : bytes)
            results.push_back(lib->RX_data(box, b));
        return results;
    }
    uint16_t FeedFrame(uint32_t box, uint8_t start, uint32_t value)
    {
        return Feed(box, Frame(start, value)).back();
    }
    // Polls until the library says nothing is pending; checks that the
    // record is zeroed then.
    Evs PollAll()
    {
        Evs out;
        for (;;) {
            KQEvent rec{0xDEADBEEF, 0xDEADBEEF};
            const uint16_t status = lib->Get_Event(&rec);
            if (status == KQ_NO_EVENT) {
                EXPECT_EQ(rec.Code, 0u);
                EXPECT_EQ(rec.Data, 0u);
                return out;
            }
            EXPECT_EQ(status, KQ_EVENT_OK);
            out.push_back({rec.Code, rec.Data});
        }
    }

    std::unique_ptr<HostLibrary> lib;
};

TEST_F(Host, AfterLoadNothingPendingAndNoStamps)
{
    EXPECT_TRUE(PollAll().empty());
    for (uint32_t box = 0; box < KQ_BOX_COUNT; ++box)
        EXPECT_EQ(lib->Get_TStamp(box), 0u) << "box " << box;
}

TEST_F(Host, WalkThroughOfOneEvent)
{
    EXPECT_EQ(lib->OpenBox(2, 0), 0u);
    EXPECT_EQ(lib->Get_TStamp(2), 1000u);
    EXPECT_EQ(Feed(2, Frame(0xFF, 0x00ABCDEF)), (std::vector<uint16_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(lib->Get_TStamp(2), 0x00ABCDEFu);
    EXPECT_EQ(Feed(2, Frame(0xEA, 0x12345678)), (std::vector<uint16_t>{0, 0, 0, 0, 2}));

    KQEvent rec{};
    EXPECT_EQ(lib->Get_Event(&rec), 0);
    EXPECT_EQ((Ev{rec.Code, rec.Data}), (Ev{0x408, 0x00ABCDEF}));
    EXPECT_EQ(lib->Get_Event(&rec), 0);
    EXPECT_EQ((Ev{rec.Code, rec.Data}), (Ev{0x20A, 0x12345678}));
    EXPECT_EQ(kq_event_kind(rec.Code), 2u);
    EXPECT_EQ(kq_event_box(rec.Code), 2u);
    EXPECT_EQ(kq_event_line(rec.Code), 2u);
    rec = {7, 7};
    EXPECT_EQ(lib->Get_Event(&rec), KQ_NO_EVENT);
    EXPECT_EQ((Ev{rec.Code, rec.Data}), (Ev{0, 0}));
}

TEST_F(Host, EventsComeOutBoxByBoxInNumberOrder)
{
    for (uint32_t box : {2u, 1u, 0u})
        lib->OpenBox(box, 0);
    for (uint32_t box : {2u, 1u, 0u}) {
        FeedFrame(box, 0xE8, box * 100 + 1);
        FeedFrame(box, 0xEC, box * 100 + 2);
    }
    EXPECT_EQ(PollAll(), (Evs{{0x400, 1000}, {0x200, 1}, {0x300, 2},
                              {0x404, 1000}, {0x204, 101}, {0x304, 102},
                              {0x408, 1000}, {0x208, 201}, {0x308, 202}}));
}

TEST_F(Host, BoxFourIsFedButNeverPolled)
{
    lib->OpenBox(4, 0);
    EXPECT_EQ(FeedFrame(4, 0xFF, 77), 0);
    EXPECT_EQ(lib->Get_TStamp(4), 77u);
    EXPECT_EQ(FeedFrame(4, 0xE9, 5), KQ_RX_EVENT);
    lib->OpenBox(3, 0);
    FeedFrame(3, 0xE9, 6);
    EXPECT_EQ(PollAll(), (Evs{{0x40C, 1000}, {0x20D, 6}}));
}

TEST_F(Host, OpenBoxDiscardsPendingEvents)
{
    lib->OpenBox(1, 0);
    FeedFrame(1, 0xE8, 1);
    FeedFrame(1, 0xE8, 2);
    EXPECT_EQ(lib->OpenBox(1, 0xFFFFFFFF), 0u);
    EXPECT_TRUE(PollAll().empty());
    FeedFrame(1, 0xE8, 3);
    EXPECT_EQ(PollAll(), (Evs{{0x404, 1000}, {0x204, 3}}));
}

TEST_F(Host, OnlyLowBitsOfArgumentsCount)
{
    EXPECT_EQ(lib->OpenBox(0x10001, 0), 0u);
    EXPECT_EQ(lib->Get_TStamp(0xFFFF0001u), 1000u);
    const std::vector<uint16_t> results = {lib->RX_data(0x10001, 0x1FF), lib->RX_data(1, 0x110),
                                           lib->RX_data(1, 0x120), lib->RX_data(1, 0x130),
                                           lib->RX_data(1, 0x140)};
    EXPECT_EQ(results, (std::vector<uint16_t>(5, 0)));
    EXPECT_EQ(lib->Get_TStamp(1), 0x40302010u) << "0x1FF must pass 0xFF, a stamp start byte";
}

// A box number whose low 16 bits are above 4 addresses no box: the calls do
// nothing, and every real box is left exactly as it was.
TEST_F(Host, BadBoxNumbersTouchNothing)
{
    for (uint32_t box = 0; box < KQ_BOX_COUNT; ++box) {
        lib->OpenBox(box, 0);
        Feed(box, {0xE8, 1, 2}); // a partial frame in every box
    }
    for (uint32_t bad : {5u, 6u, 255u, 256u, 0xFFFFu, 0x12345u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(lib->OpenBox(bad, 0), 0u);
        EXPECT_EQ(lib->Get_TStamp(bad), 0u);
        for (uint8_t start : {uint8_t(0xFF), uint8_t(0xE8)})
            for (uint8_t b : Frame(start, 9))
                EXPECT_EQ(lib->RX_data(bad, b), 0);
    }
    EXPECT_TRUE(PollAll().empty());
    for (uint32_t box = 0; box < KQ_BOX_COUNT; ++box) {
        EXPECT_EQ(lib->Get_TStamp(box), 1000u);
        EXPECT_EQ(Feed(box, {3, 4}), (std::vector<uint16_t>{0, 2})) << "partial frame of box " << box;
    }
    EXPECT_EQ(PollAll(), (Evs{{0x400, 1000}, {0x200, 0x04030201}, {0x404, 1000}, {0x204, 0x04030201},
                              {0x408, 1000}, {0x208, 0x04030201}, {0x40C, 1000}, {0x20C, 0x04030201}}));
}

TEST_F(Host, NullRecordLosesNothing)
{
    lib->OpenBox(0, 0);
    FeedFrame(0, 0xEB, 42);
    EXPECT_EQ(lib->Get_Event(nullptr), KQ_NO_EVENT);
    EXPECT_EQ(lib->Get_Event(nullptr), KQ_NO_EVENT);
    EXPECT_EQ(PollAll(), (Evs{{0x400, 1000}, {0x203, 42}}));
}

// A host that stops polling fills the queue: further events are refused,
// frames are still assembled, and what was queued comes out whole, in order.
TEST_F(Host, OverfullQueueKeepsWhatItHolds)
{
    const uint32_t capacity = KQ_QUEUE_CAPACITY;
    lib->OpenBox(3, 0);
    for (uint32_t i = 0; i < capacity + 100; ++i)
        ASSERT_EQ(FeedFrame(3, 0xEF, i), KQ_RX_EVENT);
    FeedFrame(3, 0xFF, 0xCAFE);
    EXPECT_EQ(lib->Get_TStamp(3), 0xCAFEu);

    const Evs all = PollAll();
    ASSERT_EQ(all.size(), capacity);
    EXPECT_EQ(all[0], (Ev{0x40C, 1000}));
    for (uint32_t i = 1; i < capacity; ++i)
        ASSERT_EQ(all[i], (Ev{0x30F, i - 1})) << "at " << i;

    FeedFrame(3, 0xEF, 7);
    EXPECT_EQ(PollAll(), (Evs{{0x30F, 7}})) << "room again once drained";
}

TEST_F(Host, FixedResultsWhateverHappenedBefore)
{
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(lib->InitBoxes(), KQ_INIT_BOXES);
        EXPECT_EQ(lib->Get_TXDat(0x12345678), 0u);
        EXPECT_EQ(lib->Timeout_Check(), 0u);
        lib->OpenBox(0, 0);
        FeedFrame(0, 0xE8, 1);
    }
    EXPECT_EQ(PollAll(), (Evs{{0x400, 1000}, {0x200, 1}})) << "InitBoxes changed a box";
}

TEST_F(Host, ArithmeticWrapsModulo2To32)
{
    struct Case { int32_t a, b, sum, difference; };
    const Case cases[] = {
        {2147483647, 1, INT32_MIN, 2147483646},
        {1, 2, 3, -1},
        {INT32_MIN, -1, 2147483647, -2147483647},
        {-5, 5, 0, -10},
        {0, INT32_MIN, INT32_MIN, INT32_MIN},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(lib->KQLongAdd(c.a, c.b), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(lib->KQLongSub(c.a, c.b), c.difference) << c.a << " - " << c.b;
    }
}

// A host resolves each function by its exported name and, from a DLL, by
// its ordinal as well: all give the one function. The 32-bit DLL exports
// only the stdcall-decorated names, a shared object only the plain ones,
// the 64-bit DLL both (plain ones nine ordinals on).
TEST_F(Host, ExportsResolveByNameAndOrdinal)
{
    const char *names[][2] = {{"Get_Event", "_Get_Event@4"},   {"Get_TStamp", "_Get_TStamp@4"},
                              {"Get_TXDat", "_Get_TXDat@4"},   {"InitBoxes", "_InitBoxes@0"},
                              {"KQLongAdd", "_KQLongAdd@8"},   {"KQLongSub", "_KQLongSub@8"},
                              {"OpenBox", "_OpenBox@8"},       {"RX_data", "_RX_data@8"},
                              {"Timeout_Check", "_Timeout_Check@0"}};
    using Exports = HostLibrary::Exports;
    const Exports table = lib->Table();
    const bool dll = table != Exports::SharedObject;
    for (unsigned i = 0; i < 9; ++i) {
        const char *plain = names[i][0], *decorated = names[i][1];
        const uint64_t byName = lib->Symbol(dll ? decorated : plain);
        ASSERT_NE(byName, 0u) << (dll ? decorated : plain);
        switch (table) {
        case Exports::SharedObject:
            EXPECT_EQ(lib->Symbol(decorated), 0u) << "only " << plain << " is exported";
            break;
        case Exports::Dll32:
            EXPECT_EQ(lib->Symbol(plain), 0u) << "only " << decorated << " is exported";
            EXPECT_EQ(lib->Ordinal(i + 1), byName) << decorated << " at ordinal " << i + 1;
            break;
        case Exports::Dll64:
            EXPECT_EQ(lib->Ordinal(i + 1), byName) << decorated << " at ordinal " << i + 1;
            EXPECT_EQ(lib->Symbol(plain), byName) << plain << " is " << decorated;
            EXPECT_EQ(lib->Ordinal(i + 10), byName) << plain << " at ordinal " << i + 10;
            break;
        }
    }
    if (dll) {
        EXPECT_EQ(lib->Ordinal(0), 0u);
        EXPECT_EQ(lib->Ordinal(table == Exports::Dll64 ? 19 : 10), 0u);
    }
}

} // namespace
