#include "Printer.h"

#include "kqlib.h"

// Kept only for a format that shows bytes: its Roles, which comes for every
// chunk, shows them and clears the list. Another observer (the plot, the
// publisher) may have asked for slips, and a format that never shows them
// would otherwise keep every one of a long run.
void Printer::Slip(unsigned box, UtcMicros, const ::Slip &slip)
{
    if (bytes_ && only_.MatchesBox(box))
        slips_.push_back(slip);
}

void Printer::Chunk(unsigned, UtcMicros arrival, const unsigned char *, size_t)
{
    if (time_)
        time_->Start(arrival);
}

void Printer::Roles(unsigned box, UtcMicros arrival, const unsigned char *bytes, const FrameTracker::Role *roles,
                    size_t size)
{
    if (only_.MatchesBox(box) && bytes_)
        format_.Chunk(out_, Time(arrival, box), box, bytes, roles, size, slips_);
    slips_.clear();
}

void Printer::Stamp(unsigned box, UtcMicros arrival, uint32_t stamp)
{
    stamps_[box] = stamp;
    if (time_)
        time_->Stamp(box, stamp);
    // A time stamp belongs to a box, but has no kind or line to filter on.
    if (showStamps_ && only_.MatchesBox(box))
        format_.Stamp(out_, Time(arrival, box), box, stamp, StampLine::Frame);
}

// The box's stamp before a cut is the one its first events carry.
void Printer::State(unsigned box, UtcMicros, const BoxState &state)
{
    stamps_[box] = state.stamp;
    if (time_ && state.stamp)
        time_->Stamp(box, *state.stamp);
}

void Printer::Event(unsigned box, UtcMicros arrival, uint32_t code, uint32_t value)
{
    const unsigned eventBox = kq_event_box(code);
    const EventLine e{eventBox, kq_event_kind(code), kq_event_line(code), code, value,
                      arrival.time_since_epoch().count(), stamps_[eventBox]};
    if (only_.Matches(e.box, e.kind, e.line))
        format_.Event(out_, Time(arrival, box), e);
}

// A marker belongs to no box: --only never hides it. A marker before the
// first chunk starts the relative times, as a chunk would.
void Printer::Marker(const MarkerSeen &marker)
{
    const MarkerLine m{marker.arrival.time_since_epoch().count(), marker.sentUs, marker.label, marker.fields, stamps_};
    std::string_view time;
    if (time_) {
        time_->Start(marker.arrival);
        time = time_->OfMarker(m);
    }
    format_.Marker(out_, time, m);
}
