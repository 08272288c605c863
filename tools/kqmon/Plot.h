#pragma once
// --plot FILE.svg: a picture of a run, as plain SVG text (no plotting
// library, nothing fetched when it is opened). From the top: a lane for
// each box's time-stamp frames and one for each line of each box with a
// mark per event, gaps in a source shaded across the box's lanes; the
// events per second of all boxes; per box, how late each time stamp
// arrived against the clock fit.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct PlotData {
    struct Event {
        int64_t us; // arrival, µs since 1970
        unsigned box, kind, line;
    };
    struct Mark {
        int64_t us;
        unsigned box;
    };
    struct Gap {
        unsigned box;
        int64_t fromUs, toUs;
    };
    struct Residual {
        int64_t us;
        double ms;
    };
    std::vector<unsigned> boxes; // in the run, each once
    std::vector<Event> events;
    std::vector<Mark> stamps, slips;
    std::vector<Gap> gaps;
    std::map<unsigned, std::vector<Residual>> residuals; // boxes with a clock fit
    std::map<unsigned, std::string> fitNotes;            // per box, a line on its fit
};

std::string PlotSvg(const PlotData &data);
