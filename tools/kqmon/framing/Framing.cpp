#include "Framing.h"

bool Framing::Follow(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size,
                     const std::vector<ChunkObserver *> &observers)
{
    Box &b = boxes_[box];
    const int64_t us = arrival.time_since_epoch().count();
    takes_ = 0;
    for (const ChunkObserver *o : observers)
        takes_ |= o->takes();
    b.offset += size;
    if (!(takes_ & (ChunkObserver::kRoles | ChunkObserver::kNoise | ChunkObserver::kSlips))) {
        for (ChunkObserver *o : observers)
            o->Chunk(box, arrival, bytes, size);
        return false;
    }
    const uint64_t offset = b.offset - size;
    const bool slips = takes_ & ChunkObserver::kSlips;
    next_ = 0;
    roles_.resize(size);
    frames_.clear();
    slips_.clear();
    noise_.clear();
    for (size_t i = 0; i < size; ++i) {
        const FrameTracker::Role role = b.frames.Step(bytes[i]);
        roles_[i] = role;
        if (slips)
            if (std::optional<Slip> slip = b.slips.Byte(role, b.frames, bytes[i], us))
                slips_.push_back(*slip);
        if (role == FrameTracker::Noise) {
            if (i > 0 && roles_[i - 1] == FrameTracker::Noise)
                ++noise_.back().length;
            else
                noise_.push_back({box, arrival, offset + i, 1});
        } else if (role == FrameTracker::Complete) {
            frames_.push_back({i, {box, arrival, b.frames.start(), b.frames.value(), slips && b.slips.stampRejected()}});
        }
    }
    for (ChunkObserver *o : observers) {
        for (const NoiseRun &run : noise_)
            o->Noise(run);
        for (const Slip &slip : slips_)
            o->Slip(box, arrival, slip);
        o->Chunk(box, arrival, bytes, size);
        o->Roles(box, arrival, bytes, roles_.data(), size);
    }
    return true;
}

void Framing::Observe(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size,
                      const std::vector<ChunkObserver *> &observers)
{
    const bool followed = Follow(box, arrival, bytes, size, observers);
    for (size_t i = 0; i < size; ++i)
        if (const FrameSeen *frame = followed ? CompletedAt(i) : Step(box, arrival, bytes[i]))
            Tell(*frame, observers);
}

void Framing::TellAll(const FrameSeen &frame, const std::vector<ChunkObserver *> &observers) const
{
    const bool stamp = frame.IsStamp();
    for (ChunkObserver *o : observers) {
        if (stamp)
            o->Stamp(frame.box, frame.arrival, frame.value);
        o->Frame(frame);
    }
}

unsigned Framing::SourceGone(unsigned box, UtcMicros time, const std::string &reason,
                             const std::vector<ChunkObserver *> &observers) const
{
    const unsigned open = boxes_[box].frames.open();
    for (ChunkObserver *o : observers) {
        if (open)
            o->FrameCut(box, time, open);
        o->SourceGone(box, time, reason);
    }
    return open;
}
