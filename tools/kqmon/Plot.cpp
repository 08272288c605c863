/*
 * Turns PlotData into one SVG text in a single pass. First it finds the time range covered by all
 * events, stamps and gaps. It then lays out lanes per box and draws the time grid, the gap shading
 * and each lane's marks, followed by the events-per-second bars and each box's lateness plot on a
 * log scale. All of this goes into a body string, because the total height is known only at the
 * end. The svg element, title and legend are then written ahead of the body.
 */
#include "Plot.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <set>

#include "UtcTime.h"

namespace {

// Pixel layout: 130 px on the left for labels and 20 px on the right leave 1050 px of plot in a
// 1200 px picture.
constexpr double kWidth = 1200, kLeft = 130, kRight = 20, kLaneHeight = 22;
constexpr double kPlotWidth = kWidth - kLeft - kRight;

// Colours, also what the rendering test looks for.
constexpr const char *kKind2 = "#1f5fbf", *kKind3 = "#e07000", *kNotice = "#1a9a3a", *kStamp = "#666666",
                     *kSlip = "#d01010", *kGap = "#b0b0b0";

// printf into a 512-byte buffer. Longer output is cut to 511 characters, and an encoding error
// (negative n) gives an empty string.
std::string Format(const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return std::string(text, size_t(std::clamp(n, 0, int(sizeof text) - 1)));
}

// Seconds per step of an axis with at most about `steps` steps: below a
// second a 1-2-5 step, above it one that reads well on a clock.
double NiceStep(double span, double steps)
{
    // Example: 3600 s in about 10 steps gives raw 360, and the first listed step at least that
    // large is 600 s. A span of 0.5 s gives raw 0.05, decade 0.01 and a step of 5 × 0.01.
    const double raw = span / steps;
    if (raw > 1) {
        for (double s : {2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0, 600.0, 900.0, 1800.0, 3600.0, 7200.0,
                         10800.0, 21600.0, 43200.0, 86400.0})
            if (s >= raw)
                return s;
        // Beyond the list, the step is a whole number of days, e.g. raw 100000 s gives 172800 s.
        return 86400 * std::ceil(raw / 86400);
    }
    const double decade = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * decade >= raw)
            return m * decade;
    return 10 * decade;
}

// 3600 gives "1h00", 5400 gives "1h30", 90 gives "1m30", and 2.5 gives "2.5 s"; 3630 is not whole
// minutes, so it gives "60m30".
std::string Seconds(double s)
{
    if (s >= 3600 && std::fmod(s, 60) == 0)
        return Format("%dh%02d", int(s / 3600), int(std::fmod(s, 3600) / 60));
    if (s >= 60 && std::fmod(s, 1) == 0)
        return Format("%dm%02d", int(s / 60), int(std::fmod(s, 60)));
    return Format("%g s", s);
}

// Only <, > and & are replaced, which is enough for text between tags; quotes stay as they are.
std::string Escape(const std::string &text)
{
    std::string out;
    for (char c : text)
        out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
    return out;
}

struct Lane {
    unsigned box;
    int line; // -1: the box's time-stamp lane
    double y;
};

} // namespace

std::string PlotSvg(const PlotData &d)
{
    // The time axis covers everything drawn.
    int64_t t0 = INT64_MAX, t1 = INT64_MIN;
    auto cover = [&](int64_t us) {
        t0 = std::min(t0, us);
        t1 = std::max(t1, us);
    };
    for (const auto &e : d.events)
        cover(e.us);
    for (const auto &s : d.stamps)
        cover(s.us);
    for (const auto &g : d.gaps) {
        cover(g.fromUs);
        cover(g.toUs);
    }
    // Nothing to draw: the axis starts at zero.
    if (t0 > t1)
        t0 = t1 = 0;
    // The span is at least one second in µs, so X never divides by zero and a lone event sits at
    // the left edge.
    const double span = std::max(1e6, double(t1 - t0));
    // Maps µs to x: t0 goes to 130 and t0 + span goes to 1180.
    auto X = [&](int64_t us) { return kLeft + kPlotWidth * double(us - t0) / span; };

    // Lanes: per box its stamps, then each line that had an event.
    std::vector<Lane> lanes;
    std::map<std::pair<unsigned, int>, double> laneY;
    double y = 40;
    std::set<std::pair<unsigned, int>> used;
    // A start notice (kind 4) belongs to its box's stamp lane; other events belong to their line.
    for (const auto &e : d.events)
        used.insert({e.box, e.kind == 4 ? -1 : int(e.line)});
    for (unsigned box : d.boxes) {
        for (int line = -1; line < 4; ++line)
            if (line == -1 || used.count({box, line})) {
                lanes.push_back({box, line, y});
                laneY[{box, line}] = y;
                y += kLaneHeight;
            }
        y += 6;
    }
    const double lanesEnd = y;

    std::string svg;
    svg.reserve(64 * (d.events.size() + d.stamps.size()) + 4096);
    // Kept apart from svg because the svg element needs the final height.
    std::string body;
    for (const Lane &l : lanes)
        body += Format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#f4f4f4\"/>\n", kLeft, l.y,
                       kPlotWidth, kLaneHeight - 2);
    // The time axis, in seconds from the start, under everything else.
    const double step = NiceStep(span / 1e6, 10);
    // The 1e-9 slack keeps a grid line that falls exactly on the span's end despite the rounding
    // of repeated additions.
    for (double s = 0; s <= span / 1e6 + 1e-9; s += step) {
        const double x = kLeft + kPlotWidth * s * 1e6 / span;
        body += Format("<line x1=\"%.1f\" x2=\"%.1f\" y1=\"36\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                       "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n",
                       x, x, lanesEnd, x, lanesEnd + 12, Seconds(s).c_str());
    }
    // Gaps under the marks, across the box's lanes.
    for (const auto &g : d.gaps) {
        // The gap spans from the top of the box's first lane to the bottom of its last. A box
        // without lanes leaves top above bottom, so its gaps are skipped.
        double top = 1e9, bottom = 0;
        for (const Lane &l : lanes)
            if (l.box == g.box) {
                top = std::min(top, l.y);
                bottom = std::max(bottom, l.y + kLaneHeight);
            }
        if (top < bottom)
            body += Format("<rect class=\"gap\" data-box=\"%u\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
                           "fill=\"%s\" fill-opacity=\"0.5\"/>\n",
                           g.box, X(g.fromUs), top, std::max(1.0, X(g.toUs) - X(g.fromUs)), bottom - top, kGap);
    }
    for (const Lane &l : lanes) {
        // Crisp edges: a mark a pixel or two wide keeps its colour.
        body += Format("<g class=\"lane\" data-box=\"%u\" data-line=\"%s\" data-y=\"%.1f\" data-height=\"%.1f\" "
                       "shape-rendering=\"crispEdges\">\n",
                       l.box, l.line < 0 ? "stamps" : std::to_string(l.line).c_str(), l.y, kLaneHeight);
        body += Format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">box %u %s</text>\n", kLeft - 6,
                       l.y + kLaneHeight - 8, l.box,
                       l.line < 0 ? "stamps" : ("line " + std::to_string(l.line)).c_str());
        if (l.line < 0) {
            // Stamps as one path: an hour of them would be a lot of elements.
            std::string path;
            for (const auto &s : d.stamps)
                if (s.box == l.box)
                    path += Format("M%.0f %.0fv8", std::round(X(s.us)), l.y + 5);
            if (!path.empty())
                body += Format("<path class=\"stamps\" stroke=\"%s\" stroke-width=\"1\" d=\"", kStamp) + path +
                        "\"/>\n";
        }
        // Kind 3 in the upper half of a lane, kind 2 in the lower, so that
        // one never hides the other; a start notice across its box's
        // time-stamp lane.
        for (const auto &e : d.events)
            if (e.box == l.box && (e.kind == 4 ? -1 : int(e.line)) == l.line) {
                const double half = (kLaneHeight - 4) / 2;
                // Kind 3 fills the upper 9 px of the lane and kind 2 the lower 9 px. A start
                // notice runs the full 18 px, and any other kind takes the upper half in the
                // notice colour.
                const double top = e.kind == 3 ? l.y + 1 : e.kind == 2 ? l.y + 1 + half : l.y + 1;
                body += Format("<rect class=\"event k%u\" x=\"%.0f\" y=\"%.0f\" width=\"2\" height=\"%.0f\" "
                               "fill=\"%s\"/>\n",
                               e.kind, std::round(X(e.us)) - 1, top, e.kind == 4 ? kLaneHeight - 4 : half,
                               e.kind == 2 ? kKind2 : e.kind == 3 ? kKind3 : kNotice);
            }
        // Slips become downward triangles whose tip sits 3 px above the bottom of the stamp lane.
        if (l.line < 0)
            for (const auto &s : d.slips)
                if (s.box == l.box)
                    body += Format("<path class=\"slip\" fill=\"%s\" d=\"M%.1f %.1fl-5 -9h10z\"/>\n", kSlip,
                                   X(s.us), l.y + kLaneHeight - 3);
        body += "</g>\n";
    }

    y = lanesEnd + 30;

    // Events per second, in bins of a round number of seconds.
    const double binS = std::max(1.0, NiceStep(span / 1e6, 200));
    const size_t bins = size_t(std::ceil(span / 1e6 / binS)) + 1;
    std::vector<double> perS(bins);
    for (const auto &e : d.events)
        perS[size_t(double(e.us - t0) / 1e6 / binS)] += 1 / binS;
    // The scale's top is at least 1, so an empty or sparse run never divides by zero.
    const double top = std::max(1.0, *std::max_element(perS.begin(), perS.end()));
    const double rateHeight = 80;
    body += Format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">events/s</text>"
                   "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%.3g</text>\n",
                   kLeft - 6, y + rateHeight / 2, kLeft - 6, y + 10, top);
    body += Format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#f4f4f4\"/>\n", kLeft, y,
                   kPlotWidth, rateHeight);
    std::string bars;
    const double binWidth = kPlotWidth * binS * 1e6 / span;
    for (size_t i = 0; i < bins; ++i)
        if (perS[i] > 0) {
            const double h = rateHeight * perS[i] / top;
            // Each bar is drawn from its bottom-left corner, across, up by h and back. Half a
            // pixel is left between bars, and a bar is never narrower than 0.5 px.
            bars += Format("M%.1f %.1fh%.2fv%.1fh%.2fz", kLeft + i * binWidth, y + rateHeight,
                           std::max(0.5, binWidth - 0.5), -h, -std::max(0.5, binWidth - 0.5));
        }
    body += "<path class=\"rate\" fill=\"#555\" d=\"" + bars + "\"/>\n";
    y += rateHeight + 30;

    // Per box, the stamps' lateness against the fit, on a log scale from
    // 0.1 ms: the bulk near the floor and the bursts far above both show.
    const double residualHeight = 90;
    for (unsigned box : d.boxes) {
        const auto r = d.residuals.find(box);
        const auto note = d.fitNotes.find(box);
        body += Format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">box %u late (ms)</text>\n", kLeft - 6,
                       y + 12, box);
        if (note != d.fitNotes.end())
            body += Format("<text x=\"%.1f\" y=\"%.1f\">", kLeft + 4, y + 12) + Escape(note->second) + "</text>\n";
        // A box without a fit shows only its label and note in a 24 px row.
        if (r == d.residuals.end()) {
            y += 24;
            continue;
        }
        const double plotTop = y + 18;
        double most = 1;
        for (const auto &p : r->second)
            most = std::max(most, p.ms);
        // The scale runs from 0.1 ms to 10^(decades-1) ms. Example: a largest value of 250 ms
        // gives ceil(2.4) + 1 = 4 decades, so the top is 1000 ms. With nothing above 1 ms the
        // scale is 0.1 to 1 ms.
        const double decades = std::ceil(std::log10(most)) + 1; // from 0.1 ms
        auto Y = [&](double ms) {
            // Values below 0.1 ms, including zero and negative ones, sit on the floor.
            return plotTop + residualHeight * (1 - (std::log10(std::max(ms, 0.1)) + 1) / decades);
        };
        body += Format("<rect class=\"residuals\" data-box=\"%u\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" "
                       "height=\"%.1f\" fill=\"#f4f4f4\"/>\n",
                       box, kLeft, plotTop, kPlotWidth, residualHeight);
        // The 1.001 slack keeps the top line, which is reached by multiplying 0.1 repeatedly.
        for (double ms = 0.1; ms <= std::pow(10.0, decades - 1) * 1.001; ms *= 10)
            body += Format("<line x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                           "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%g</text>\n",
                           kLeft, kLeft + kPlotWidth, Y(ms), Y(ms), kLeft - 6, Y(ms) + 4, ms);
        std::string dots;
        for (const auto &p : r->second)
            dots += Format("M%.1f %.1fh0", X(p.us), Y(p.ms));
        body += Format("<path class=\"residual\" data-box=\"%u\" stroke=\"%s\" stroke-width=\"2.5\" "
                       "stroke-linecap=\"round\" fill=\"none\" d=\"",
                       box, kKind2) +
                dots + "\"/>\n";
        y = plotTop + residualHeight + 16;
    }

    // The height is known only now, after the last section moved y.
    const double height = y + 30;
    svg += Format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f "
                  "%.0f\" font-family=\"sans-serif\" font-size=\"11\">\n",
                  kWidth, height, kWidth, height);
    svg += Format("<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    // The span is shown to a tenth of a second: 12,345,678 µs becomes 123.46, rounds to 123 and
    // divides to 12.3, giving "12.3 s".
    svg += Format("<text x=\"%.1f\" y=\"18\" font-size=\"13\">kqmon: %zu events, %zu time stamps from %s over %s"
                  "</text>\n",
                  kLeft, d.events.size(), d.stamps.size(), FormatUtc(t0, 3).c_str(),
                  Seconds(std::round(span / 1e5) / 10).c_str());
    const std::pair<const char *, const char *> legend[] = {{kKind2, "kind 2"},      {kKind3, "kind 3"},
                                                            {kNotice, "start notice"}, {kStamp, "time stamp"},
                                                            {kSlip, "framing slip"},   {kGap, "source gone"}};
    // Six legend entries, 90 px apart, starting at x 660 so that the last ends near the right
    // edge.
    double legendX = kWidth - 540;
    svg += "<g font-size=\"10\">";
    for (const auto &[colour, label] : legend) {
        svg += Format("<rect x=\"%.1f\" y=\"24\" width=\"8\" height=\"8\" fill=\"%s\"/><text x=\"%.1f\" "
                      "y=\"32\">%s</text>",
                      legendX, colour, legendX + 12, label);
        legendX += 90;
    }
    svg += "</g>\n";
    svg += body;
    svg += "</svg>\n";
    return svg;
}
