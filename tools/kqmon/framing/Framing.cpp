/*
 * Follows each box's chunk once, through its FrameTracker and SlipDetector, into vectors reused
 * across chunks: noise runs, slips, byte roles, frames and the index of each frame's last byte. It
 * then tells the observers, and Pass uses frames_ and ends_ to hand the bytes on. SourceGone
 * reports a frame whose source cut it.
 */
#include "Framing.h"

bool Framing::Follow(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size,
                     const std::vector<ChunkObserver *> &observers)
{
    Box &b = boxes_[box];
    takes_ = 0;
    for (const ChunkObserver *o : observers)
        takes_ |= o->takes();
    // The offset grows before Scan, which takes the chunk's first byte as b.offset - size: with 10
    // bytes before a chunk, its byte i is box byte 10 + i.
    b.offset += size;
    const unsigned followed = ChunkObserver::kRoles | ChunkObserver::kNoise | ChunkObserver::kSlips |
                              ChunkObserver::kFrames | ChunkObserver::kChunkFrames;
    // When nothing is followed, only Chunk is told, and false makes Pass step the tracker itself,
    // so the tracker still sees each byte exactly once.
    if (!(takes_ & followed)) {
        for (ChunkObserver *o : observers)
            o->Chunk(box, arrival, bytes, size);
        return false;
    }
    frames_.clear();
    ends_.clear();
    slips_.clear();
    noise_.clear();
    // The loop a summary or a plot runs on every byte: what no observer
    // takes is left out of it.
    const bool roles = takes_ & ChunkObserver::kRoles, slips = takes_ & ChunkObserver::kSlips;
    if (roles)
        roles_.resize(size);
    if (roles && slips)
        Scan<true, true>(b, box, arrival, bytes, size);
    else if (roles)
        Scan<true, false>(b, box, arrival, bytes, size);
    else if (slips)
        Scan<false, true>(b, box, arrival, bytes, size);
    else
        Scan<false, false>(b, box, arrival, bytes, size);
    // Each observer gets all of its calls for the chunk before the next observer gets any.
    for (ChunkObserver *o : observers) {
        for (const NoiseRun &run : noise_)
            o->Noise(run);
        for (const Slip &slip : slips_)
            o->Slip(box, arrival, slip);
        o->Chunk(box, arrival, bytes, size);
        if (roles)
            o->Roles(box, arrival, bytes, roles_.data(), size);
        if (!frames_.empty())
            o->Frames(frames_.data(), frames_.size());
    }
    return true;
}

template <bool kTakeRoles, bool kTakeSlips>
void Framing::Scan(Box &b, unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size)
{
    const int64_t us = arrival.time_since_epoch().count();
    const uint64_t offset = b.offset - size;
    // A run of noise is told within its chunk: one that goes on into the
    // next chunk is told again there.
    FrameTracker::Role last = FrameTracker::Start;
    // Because last starts as Start, a noise byte at index 0 opens a new run, so noise_.back() is
    // read only after this chunk has pushed a run.
    for (size_t i = 0; i < size; ++i) {
        const FrameTracker::Role role = b.frames.Step(bytes[i]);
        if constexpr (kTakeRoles)
            roles_[i] = role;
        if constexpr (kTakeSlips)
            if (const Slip *slip = b.slips.Byte(role, b.frames, bytes[i], us))
                slips_.push_back(*slip);
        if (role == FrameTracker::Noise) {
            if (last == FrameTracker::Noise)
                ++noise_.back().length;
            else
                noise_.push_back({box, arrival, offset + i, 1});
        } else if (role == FrameTracker::Complete) {
            frames_.push_back({box, arrival, b.frames.start(), b.frames.value(), kTakeSlips && b.slips.stampRejected()});
            // The completing byte's index: Pass hands the bytes before it, tells the frame, then
            // hands that byte, so the library takes it just after the frame is told.
            ends_.push_back(i);
        }
        last = role;
    }
}

unsigned Framing::SourceGone(unsigned box, UtcMicros time, const std::string &reason,
                             const std::vector<ChunkObserver *> &observers) const
{
    // Without a Step, the tracker's count of open bytes is 0 between frames and 1 to 4 inside one.
    const unsigned open = boxes_[box].frames.open();
    for (ChunkObserver *o : observers) {
        if (open)
            o->FrameCut(box, time, open);
        o->SourceGone(box, time, reason);
    }
    return open;
}
