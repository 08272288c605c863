#pragma once
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "Observations.h"
#include "Plot.h"
#include "Summary.h"

// --plot FILE: what the picture shows, counted per pixel column as the run
// goes; the slips and the clock fits come from the summary at the end. The
// columns start a millisecond wide and double (pairs merged) whenever the
// run outgrows them, so whatever its length the run fills between half and
// all of them and what is kept stays the same size.
class PlotRecorder : public ChunkObserver {
public:
    // Corners kept of a column's envelope of a box's time stamps.
    static constexpr size_t kEnvelopeCorners = 16;
    // Gaps kept per box; beyond this the two closest are merged into one.
    static constexpr size_t kGapsPerBox = 100;
    static constexpr int64_t kFirstColumnUs = 1024;

    unsigned takes() const override { return kSlips | kChunkFrames; }
    void Chunk(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size) override;
    void Frames(const FrameSeen *frames, size_t count) override;
    void Event(unsigned box, UtcMicros arrival, uint32_t code, uint32_t value) override;
    void SourceGone(unsigned box, UtcMicros time, const std::string &reason) override;
    void SourceBack(unsigned box, UtcMicros time) override;

    // What the picture shows, with the summary's clock fits (FitClocks
    // done) and slips.
    PlotData Data(const Summary &summary) const;
    std::string Svg(const Summary &summary) const { return PlotSvg(Data(summary)); }

private:
    struct Point {
        int64_t ticks; // unwrapped box ticks
        int64_t y;     // arrival, µs since 1970, or its negative
    };
    // The upper convex hull of a column's points: for any line of any slope,
    // the point highest above it is one of these corners. Of (ticks,
    // arrival) it holds the latest stamp against whatever clock fit the end
    // brings, of (ticks, -arrival) the earliest. Past kEnvelopeCorners the
    // corner standing least above its neighbours' chord goes, which can make
    // a column read late by at most that little.
    struct Envelope {
        std::vector<Point> corners; // by ticks
        void Add(Point p);
        void Merge(const Envelope &other);

    private:
        void Rebuild(std::vector<Point> points);
        void Cap();
    };
    struct Column {
        PlotData::Column counts;
        Envelope late, early;
    };
    struct Box {
        bool seen = false;
        std::optional<int64_t> lastTicks;
        std::vector<Column> columns; // kColumns once seen
        std::optional<int64_t> goneUs;
        std::vector<PlotData::Gap> gaps;
    };

    // The column of `us`, widening the columns first when it lies past the
    // last; a time before the first (a clock set back) is in the first.
    Column &At(unsigned box, int64_t us);
    void See(unsigned box);
    void AddGap(Box &b, int64_t fromUs, int64_t toUs);

    std::array<Box, 5> boxes_;
    std::optional<int64_t> startUs_;
    int64_t columnUs_ = kFirstColumnUs;
    size_t used_ = 0;
    int64_t latestUs_ = 0;
};
