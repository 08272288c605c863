#pragma once
// What the library holds of a box between two of its bytes, as far as the
// events and stamps still to come depend on it: the last time stamp, whether
// the start notice was given, and the bytes of a frame begun but not ended.
// A session cut out of a longer one (--from, --split) starts with each box's
// state, so that its replay hands out what the whole would there.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FrameTracker.h"

struct BoxState {
    unsigned box = 0;
    std::optional<uint32_t> stamp; // the last time-stamp frame's value; none before the first
    bool started = false;          // an event frame came, so the start notice was given
    std::vector<unsigned char> open; // the frame begun (0 to 4 bytes, a start byte first)

    // The state of a box just opened: nothing to carry.
    bool Fresh() const { return !stamp && !started && open.empty(); }
};

// Follows boxes' bytes as the library frames them, keeping their state and
// whether each box's source is away, without the library: a replay's part
// before its window is followed here. Constant memory.
class BoxStateTracker {
public:
    void Bytes(unsigned box, const unsigned char *bytes, size_t size)
    {
        Box &b = boxes_[box];
        for (size_t i = 0; i < size; ++i) {
            const uint8_t byte = bytes[i];
            const FrameTracker::Role role = b.frames.Step(byte);
            if (role == FrameTracker::Start)
                b.openSize = 0;
            if (role == FrameTracker::Start || role == FrameTracker::Inside)
                b.open[b.openSize++] = byte;
            if (role == FrameTracker::Complete) {
                b.openSize = 0;
                if (b.frames.IsStamp())
                    b.stamp = b.frames.value();
                else
                    b.started = true;
            }
        }
    }
    // A state a session starts with (its own part before the window).
    void Seed(const BoxState &state)
    {
        Box &b = boxes_[state.box];
        b.stamp = state.stamp;
        b.started = state.started;
        b.openSize = 0;
        b.frames = FrameTracker();
        Bytes(state.box, state.open.data(), state.open.size());
    }
    void Gone(unsigned box, const std::string &reason)
    {
        boxes_[box].gone = true;
        boxes_[box].reason = reason;
    }
    void Back(unsigned box) { boxes_[box].gone = false; }

    BoxState State(unsigned box) const
    {
        const Box &b = boxes_[box];
        BoxState s;
        s.box = box;
        s.stamp = b.stamp;
        s.started = b.started;
        s.open.assign(b.open.begin(), b.open.begin() + b.openSize);
        return s;
    }
    // The source of `box` is away (its reason); none when it is read.
    std::optional<std::string> Away(unsigned box) const
    {
        return boxes_[box].gone ? std::optional<std::string>(boxes_[box].reason) : std::nullopt;
    }

private:
    struct Box {
        FrameTracker frames;
        std::optional<uint32_t> stamp;
        bool started = false;
        std::array<unsigned char, 4> open{};
        size_t openSize = 0;
        bool gone = false;
        std::string reason;
    };
    std::array<Box, 5> boxes_;
};

// Finds a box's state at a place in its bytes from the bytes just before
// it, without those before them: a frame begun before them ends within
// their first four bytes, so the framing is that of one of five trackers,
// following them from each of their first five bytes. Where all five agree
// on the last time stamp, on the frame begun and on a start notice given,
// the box is in that state whatever came before; a place the five never
// agree on (a box without a stamp or an event there) takes more bytes
// before it, or all of them.
class BoxStateFinder {
public:
    explicit BoxStateFinder(unsigned box) : box_(box) {}

    void Bytes(const unsigned char *bytes, size_t size)
    {
        for (size_t from = 0; from < trackers_.size(); ++from) {
            const size_t skip = from > taken_ ? std::min(size, size_t(from - taken_)) : 0;
            trackers_[from].Bytes(box_, bytes + skip, size - skip);
        }
        taken_ += size;
    }

    // The state after the bytes given, when they tell it; `started`: the
    // start notice is known to have been given before them.
    std::optional<BoxState> Found(bool started) const
    {
        BoxState found = trackers_[0].State(box_);
        bool allStarted = true;
        for (const BoxStateTracker &t : trackers_) {
            const BoxState s = t.State(box_);
            if (!s.stamp || s.stamp != found.stamp || s.open != found.open)
                return std::nullopt;
            allStarted = allStarted && s.started;
        }
        if (!started && !allStarted)
            return std::nullopt;
        found.started = true;
        return found;
    }

private:
    unsigned box_;
    std::array<BoxStateTracker, 5> trackers_;
    uint64_t taken_ = 0;
};
