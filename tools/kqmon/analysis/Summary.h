#pragma once
// What a run amounted to, box by box, counted by kqmon itself from the
// bytes it handed to the library and the events it got back.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ClockFit.h"
#include "Observations.h"

struct BoxTally {
    bool seen = false;             // the box was part of the run
    uint64_t bytes = 0;            // bytes received
    uint64_t missingBytes = 0;     // bytes a replayed session lists that its raw file lacks
    uint64_t noise = 0;            // bytes skipped between frames
    uint64_t stampFrames = 0;      // time-stamp frames (start byte 0xFF)
    uint64_t eventFrames = 0;      // event frames (start bytes 0xE8 to 0xEF)
    uint64_t handedOut = 0;        // events of kind 2 or 3 handed out (none for box 4)
    uint64_t startNotices = 0;     // events of kind 4
    std::array<std::array<uint64_t, 4>, 2> events{}; // [kind 2 or 3][line]
    std::optional<uint32_t> firstStamp, lastStamp;    // values of time-stamp frames
    std::optional<int64_t> firstArrivalUs, lastArrivalUs; // UTC, microseconds since 1970
    int64_t earliestArrivalUs = 0, latestArrivalUs = 0;   // the span's ends (a clock may be set back)
    // Times the source went away, and for how long in all (a gap still open
    // at the end counts to the end of the run).
    uint64_t gaps = 0;
    int64_t gapUs = 0;
    std::optional<int64_t> goneSinceUs;

    // The box clock against the host's. Arrivals mean nothing for a capture
    // file (they are when kqmon read it), so such a box is `untimed`.
    bool untimed = false;
    uint64_t slips = 0; // framing slips (traces of one slip count once)
    ClockFitter clock;
    // The first kSlipsKept slips' traces, for the plot; those after are
    // only counted.
    static constexpr size_t kSlipsKept = 4096;
    struct SlipSeen {
        int64_t arrivalUs;
        Slip slip;
    };
    std::vector<SlipSeen> slipsSeen;
    uint64_t slipsNotKept = 0;
    ClockFit fit; // made by Summary::FitClocks
};

// The markers an experiment sent (--markers): they belong to the run, not
// to a box.
struct MarkerTally {
    uint64_t taken = 0;
    std::optional<int64_t> firstArrivalUs, lastArrivalUs;
    // Markers refused, by reason in words ("malformed", "too fast"), as
    // what takes them reports; a few reasons at most.
    std::vector<std::pair<std::string, uint64_t>> refused;
    // The first kKept markers' arrivals and labels, for the plot; those
    // after are only counted.
    static constexpr size_t kKept = 2048;
    struct Kept {
        int64_t arrivalUs;
        std::string label;
    };
    std::vector<Kept> kept;
    uint64_t notKept = 0;
    uint64_t Refused() const
    {
        uint64_t n = 0;
        for (const auto &r : refused)
            n += r.second;
        return n;
    }
};

// One field of the summary: a name for JSON and CSV, a label for the table,
// and its text for a box; an absent value is empty (null in JSON). The
// formats lay the fields out (output/).
struct SummaryField {
    std::string name, label;
    std::function<std::optional<std::string>(const BoxTally &)> text;
    bool quoted = false; // a JSON string rather than a number
    // What the table shows, where it is not `text` (a figure too small for
    // its decimals says so in words, which JSON and CSV keep a number).
    std::function<std::optional<std::string>(const BoxTally &)> shown = nullptr;
    std::optional<std::string> Shown(const BoxTally &t) const { return shown ? shown(t) : text(t); }
};

class Summary {
public:
    // `boxClocks`: each box's clock rate in ticks per second, when known.
    // Without `analyse` only the counts and the slips are followed: no
    // clock fit, no slips kept for the plot.
    explicit Summary(const std::array<std::optional<double>, 5> &boxClocks = {}, bool analyse = true);
    // The run's boxes: each is shown, and a capture's arrival times are
    // not fitted.
    void SetBoxes(const RunBoxes &boxes);
    // A replayed session lists `bytes` of `box` that its raw file lacks.
    void SetMissing(unsigned box, uint64_t bytes) { boxes_[box].missingBytes = bytes; }
    // A chunk of `size` bytes of `box`, as handed to the library, arrived
    // at `timeUs`; what the framing stage saw in it.
    void Bytes(unsigned box, int64_t timeUs, size_t size);
    void Noise(const NoiseRun &run) { boxes_[run.box].noise += run.length; }
    void Slip(unsigned box, int64_t timeUs, const ::Slip &slip);
    void Frames(const FrameSeen *frames, size_t count);
    // An event the library handed out.
    void Event(uint32_t code);
    // A marker that was taken, and markers refused (`count` more for
    // `reason`).
    void Marker(const MarkerSeen &marker);
    void MarkersRefused(const std::string &reason, uint64_t count);
    const MarkerTally &markers() const { return markers_; }
    // The source of `box` went away at `timeUs`, and came back.
    void SourceGone(unsigned box, int64_t timeUs);
    void SourceBack(unsigned box, int64_t timeUs);
    // Closes the gaps still open at the end of the run, `timeUs`.
    void EndGaps(int64_t timeUs);
    // Fits each box's clock to the arrivals; before the fields are shown.
    // Takes the same short time however long the run was.
    void FitClocks();

    const BoxTally &box(unsigned n) const { return boxes_[n]; }
    // The boxes that were part of the run, in order.
    std::vector<unsigned> Boxes() const;

    // The fields in the order they are shown; without times the arrival
    // fields are left out.
    static std::vector<SummaryField> Fields(bool showTime);

private:
    std::array<std::optional<double>, 5> boxClocks_;
    bool analyse_;
    std::array<BoxTally, 5> boxes_;
    MarkerTally markers_;
};
