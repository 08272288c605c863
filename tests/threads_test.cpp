// The library from several threads, as its header says a host may call it:
// every call, of whatever box, under one lock. Two threads each feed only
// their own box and drain Get_Event; the boxes share the word that marks
// which of them hold events, so without the lock one box's events were
// stranded now and then (2 rounds in 20 000). With it, every event of every
// round comes out.
#include <array>
#include <cstdint>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kqlib.h"

namespace {

constexpr int kRounds = 5000; // without the lock, rounds were lost within the first few hundred
constexpr int kFramesPerRound = 8;

TEST(Threads, OneLockAroundEveryCallLosesNothing)
{
    std::mutex library;
    std::array<uint64_t, 2> sent{}, received{};
    for (uint32_t box = 0; box < 2; ++box)
        OpenBox(box, uint8_t(box));

    // Feeds its box's frames byte by byte and takes whatever events are
    // pending, its own or the other box's, each call under the lock.
    const auto producer = [&](uint32_t box) {
        for (int frame = 0; frame < kFramesPerRound; ++frame) {
            const uint8_t bytes[5] = {uint8_t(0xE8 + frame % 4), uint8_t(frame), 0, 0, 0};
            for (uint8_t b : bytes) {
                const std::lock_guard<std::mutex> held(library);
                RX_data(box, b);
            }
            ++sent[box];
            for (;;) {
                KQEvent event;
                const std::lock_guard<std::mutex> held(library);
                if (Get_Event(&event) != KQ_EVENT_OK)
                    break;
                if (kq_event_kind(event.Code) != KQ_KIND_START)
                    ++received[kq_event_box(event.Code)];
            }
        }
    };

    for (int round = 0; round < kRounds; ++round) {
        std::thread first(producer, 0u), second(producer, 1u);
        first.join();
        second.join();
        // Both threads have drained after their last frame: nothing may be
        // left in a queue the mask no longer marks.
        ASSERT_EQ(received, sent) << "round " << round;
    }
}

} // namespace
