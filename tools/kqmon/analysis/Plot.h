#pragma once
// --plot FILE.svg: a picture of a run, as plain SVG text (no plotting
// library, nothing fetched when it is opened). From the top: a lane for the
// markers an experiment sent (when any came), a lane for
// each box's time-stamp frames and one for each line of each box, shaded by
// how many events each pixel column holds, gaps in a source shaded across
// the box's lanes; the events per second of all boxes; per box, how late
// its time stamps arrived against the clock fit, least and most per column.
//
// Everything is counted per pixel column, so the picture (and what is kept
// to draw it) is the same size after a minute and after a month.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct PlotData {
    // The plot's width in pixels, one column each.
    static constexpr size_t kColumns = 1050;

    // What one box did in one column of time.
    struct Column {
        uint64_t stamps = 0, notices = 0, slips = 0;
        std::array<uint64_t, 4> kind2{}, kind3{}; // per line
        // How late its time stamps arrived against the clock fit, in ms:
        // the least and the most; none without a fit or stamps.
        std::optional<double> earliestMs, latestMs;
    };
    struct Gap {
        unsigned box;
        int64_t fromUs, toUs;
        uint64_t count; // gaps drawn as this one: many close ones are merged
    };

    // Column i covers [startUs + i * columnUs, startUs + (i + 1) * columnUs).
    int64_t startUs = 0, columnUs = 1;
    size_t used = 0;     // columns in use, from the first
    int64_t endUs = 0;   // the latest time seen
    std::map<unsigned, std::vector<Column>> boxes; // every box of the run, `used` columns each
    std::vector<Gap> gaps;
    std::map<unsigned, std::string> fitNotes; // per box, a line on its fit
    // The markers an experiment sent (--markers), as many as the summary
    // keeps; those beyond are counted. A lane of their own, above the boxes'.
    struct Marker {
        int64_t us;
        std::string label;
    };
    std::vector<Marker> markers;
    uint64_t markersNotKept = 0;
};

std::string PlotSvg(const PlotData &data);
