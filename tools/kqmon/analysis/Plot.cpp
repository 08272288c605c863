#include "Plot.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <set>

#include "UtcTime.h"
#include "Color.h"

namespace {

constexpr double kLeft = 130, kRight = 20, kLaneHeight = 22;
// A pixel per column.
constexpr double kPlotWidth = double(PlotData::kColumns), kWidth = kLeft + kPlotWidth + kRight;

// Colours, the terminal's (core/Color.h), also what the rendering test
// looks for.
constexpr const char *kKind2 = color::kPlotKind2, *kKind3 = color::kPlotKind3, *kNotice = color::kPlotStart,
                     *kStamp = color::kPlotStamp, *kSlip = color::kPlotSlip, *kGap = "#b0b0b0",
                     *kMarker = "#6a3d9a";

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
    const double raw = span / steps;
    if (raw > 1) {
        for (double s : {2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0, 600.0, 900.0, 1800.0, 3600.0, 7200.0,
                         10800.0, 21600.0, 43200.0, 86400.0})
            if (s >= raw)
                return s;
        return 86400 * std::ceil(raw / 86400);
    }
    const double decade = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * decade >= raw)
            return m * decade;
    return 10 * decade;
}

// "45 s", "1 min", "1 min 2 s", "2 h 30 min": read as words, not as a
// clock ("1m00" looked like a size).
std::string Seconds(double s)
{
    if (s >= 3600 && std::fmod(s, 60) == 0) {
        const int minutes = int(std::fmod(s, 3600) / 60);
        return minutes ? Format("%d h %d min", int(s / 3600), minutes) : Format("%d h", int(s / 3600));
    }
    if (s >= 60 && std::fmod(s, 1) == 0) {
        const int seconds = int(std::fmod(s, 60));
        return seconds ? Format("%d min %d s", int(s / 60), seconds) : Format("%d min", int(s / 60));
    }
    return Format("%g s", s);
}

std::string Escape(const std::string &text)
{
    std::string out;
    for (char c : text)
        out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
    return out;
}

// "65.5 ms", "2.1 s", "1 min 10 s": how wide a column is.
std::string Duration(double us)
{
    if (us < 1e6)
        return Format("%.3g ms", us / 1e3);
    if (us < 60e6)
        return Format("%.3g s", us / 1e6);
    return Seconds(std::round(us / 1e6));
}

// Path data without the ".0" of whole numbers: the picture's largest part.
std::string Compact(const std::string &path)
{
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '.' && i + 1 < path.size() && path[i + 1] == '0' &&
            (i + 2 == path.size() || !std::isdigit(static_cast<unsigned char>(path[i + 2])))) {
            ++i;
            continue;
        }
        out += path[i];
    }
    return out;
}

std::string Count(uint64_t n, const char *what)
{
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// A text as XML character data: a marker's label is the sender's.
std::string XmlText(const std::string &text)
{
    std::string out;
    for (const char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

struct Lane {
    unsigned box;
    int line; // -1: the box's time-stamp lane
    double y;
};

// Marks drawn with a shade for how many they stand for: the most in a
// column at full strength, one still plainly visible, on a log scale.
class Shades {
public:
    static constexpr int kLevels = 5;
    explicit Shades(uint64_t most) : most_(most) {}
    int Level(uint64_t count) const
    {
        if (count == 0)
            return 0;
        if (most_ <= 1)
            return kLevels;
        return 1 + int(std::floor((kLevels - 1) * std::log(double(count)) / std::log(double(most_)) + 1e-9));
    }
    static double Opacity(int level) { return 0.45 + 0.55 * (level - 1) / (kLevels - 1); }

private:
    uint64_t most_;
};

} // namespace

std::string PlotSvg(const PlotData &d)
{
    // The time axis: the columns in use, at least a second.
    const int64_t t0 = d.startUs;
    const double span = std::max(1e6, double(d.used) * double(d.columnUs));
    const double columnPx = kPlotWidth * double(d.columnUs) / span;
    auto X = [&](int64_t us) { return kLeft + kPlotWidth * double(us - t0) / span; };
    auto ColumnX = [&](size_t i) { return kLeft + double(i) * columnPx; };

    // Totals, and the most any column holds, for the shades.
    uint64_t events = 0, stamps = 0, mostEvents = 0, mostStamps = 0;
    std::set<std::pair<unsigned, int>> used;
    for (const auto &[box, columns] : d.boxes)
        for (const PlotData::Column &c : columns) {
            events += c.notices;
            stamps += c.stamps;
            mostStamps = std::max(mostStamps, c.stamps);
            for (unsigned line = 0; line < 4; ++line) {
                events += c.kind2[line] + c.kind3[line];
                mostEvents = std::max({mostEvents, c.kind2[line], c.kind3[line]});
                if (c.kind2[line] + c.kind3[line] > 0)
                    used.insert({box, int(line)});
            }
        }
    const Shades eventShades(mostEvents), stampShades(mostStamps);

    // Lanes: the markers' first, then per box its stamps, then each line
    // that had an event.
    std::vector<Lane> lanes;
    double y = 40;
    const uint64_t markers = d.markers.size() + d.markersNotKept;
    const double markerY = y;
    if (markers > 0)
        y += kLaneHeight + 6;
    for (const auto &[box, columns] : d.boxes) {
        for (int line = -1; line < 4; ++line)
            if (line == -1 || used.count({box, line})) {
                lanes.push_back({box, line, y});
                y += kLaneHeight;
            }
        y += 6;
    }
    const double lanesEnd = y;

    std::string body;
    for (const Lane &l : lanes)
        body += Format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#f4f4f4\"/>\n", kLeft, l.y,
                       kPlotWidth, kLaneHeight - 2);
    // The time axis, in seconds from the start, under everything else.
    const double step = NiceStep(span / 1e6, 10);
    for (double s = 0; s <= span / 1e6 + 1e-9; s += step) {
        const double x = kLeft + kPlotWidth * s * 1e6 / span;
        // A figure at the axis's end ends there, inside the picture.
        const bool last = x > kLeft + kPlotWidth - 30;
        body += Format("<line x1=\"%.1f\" x2=\"%.1f\" y1=\"36\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                       "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\">%s</text>\n",
                       x, x, lanesEnd, x, lanesEnd + 12, last ? "end" : "middle", Seconds(s).c_str());
    }
    body += Format("<text class=\"columns\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" font-size=\"10\">a column "
                   "is %s of the run; the darker, the more it holds (at most %s, %s)</text>\n",
                   kLeft + kPlotWidth, lanesEnd + 26, Duration(double(d.columnUs)).c_str(),
                   Count(mostEvents, "event").c_str(), Count(mostStamps, "time stamp").c_str());
    // Gaps under the marks, across the box's lanes.
    for (const auto &g : d.gaps) {
        double top = 1e9, bottom = 0;
        for (const Lane &l : lanes)
            if (l.box == g.box) {
                top = std::min(top, l.y);
                bottom = std::max(bottom, l.y + kLaneHeight);
            }
        if (top < bottom)
            body += Format("<rect class=\"gap\" data-box=\"%u\" data-gaps=\"%llu\" x=\"%.1f\" y=\"%.1f\" "
                           "width=\"%.1f\" height=\"%.1f\" fill=\"%s\" fill-opacity=\"0.5\"/>\n",
                           g.box, (unsigned long long)g.count, X(g.fromUs), top,
                           std::max(1.0, X(g.toUs) - X(g.fromUs)), bottom - top, kGap);
    }

    // Per lane and kind of mark, a path per shade: a run of columns of the
    // same shade is one rectangle, at least 2 pixels wide to be seen.
    auto marks = [&](const std::vector<PlotData::Column> &columns, const Shades &shades, const char *cls,
                     const char *colour, double top, double height, auto count) {
        std::array<std::string, Shades::kLevels + 1> paths;
        for (size_t i = 0; i < columns.size();) {
            const int level = shades.Level(count(columns[i]));
            size_t end = i + 1;
            while (end < columns.size() && shades.Level(count(columns[end])) == level)
                ++end;
            if (level > 0) {
                const double width =
                    std::min(std::max(2.0, double(end - i) * columnPx), kLeft + kPlotWidth - ColumnX(i));
                paths[size_t(level)] += Format("M%.1f %.0fh%.1fv%.0fh%.1fz", ColumnX(i), top, width, height, -width);
            }
            i = end;
        }
        std::string out;
        for (int level = 1; level <= Shades::kLevels; ++level)
            if (!paths[size_t(level)].empty())
                out += Format("<path class=\"%s\" fill=\"%s\" fill-opacity=\"%.2f\" d=\"", cls, colour,
                              Shades::Opacity(level)) +
                       Compact(paths[size_t(level)]) + "\"/>\n";
        return out;
    };
    for (const Lane &l : lanes) {
        const std::vector<PlotData::Column> &columns = d.boxes.at(l.box);
        uint64_t kind2 = 0, kind3 = 0, notices = 0;
        for (const PlotData::Column &c : columns)
            if (l.line < 0)
                notices += c.notices;
            else {
                kind2 += c.kind2[size_t(l.line)];
                kind3 += c.kind3[size_t(l.line)];
            }
        // Crisp edges: a mark a pixel or two wide keeps its colour.
        body += Format("<g class=\"lane\" data-box=\"%u\" data-line=\"%s\" data-y=\"%.1f\" data-height=\"%.1f\" "
                       "data-k2=\"%llu\" data-k3=\"%llu\" data-k4=\"%llu\" shape-rendering=\"crispEdges\">\n",
                       l.box, l.line < 0 ? "stamps" : std::to_string(l.line).c_str(), l.y, kLaneHeight,
                       (unsigned long long)kind2, (unsigned long long)kind3, (unsigned long long)notices);
        body += Format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">box %u %s</text>\n", kLeft - 6,
                       l.y + kLaneHeight - 8, l.box,
                       l.line < 0 ? "stamps" : ("line " + std::to_string(l.line)).c_str());
        const double half = (kLaneHeight - 4) / 2;
        if (l.line < 0) {
            body += marks(columns, stampShades, "stamps", kStamp, l.y + 5, 8,
                          [](const PlotData::Column &c) { return c.stamps; });
            // A start notice across the lane, whatever else is there.
            body += marks(columns, Shades(1), "notices", kNotice, l.y + 1, kLaneHeight - 4,
                          [](const PlotData::Column &c) { return c.notices; });
            // A triangle under each column with a slip.
            uint64_t slips = 0;
            std::string triangles;
            for (size_t i = 0; i < columns.size(); ++i)
                if (columns[i].slips > 0) {
                    slips += columns[i].slips;
                    triangles += Format("M%.1f %.1fl-5 -9h10z", ColumnX(i) + columnPx / 2, l.y + kLaneHeight - 3);
                }
            if (slips > 0)
                body += Format("<path class=\"slip\" data-slips=\"%llu\" fill=\"%s\" d=\"",
                               (unsigned long long)slips, kSlip) +
                        Compact(triangles) + "\"/>\n";
        } else {
            // Kind 3 in the upper half of a lane, kind 2 in the lower, so
            // that one never hides the other.
            const size_t line = size_t(l.line);
            body += marks(columns, eventShades, "events k3", kKind3, l.y + 1, half,
                          [line](const PlotData::Column &c) { return c.kind3[line]; });
            body += marks(columns, eventShades, "events k2", kKind2, l.y + 1 + half, half,
                          [line](const PlotData::Column &c) { return c.kind2[line]; });
        }
        body += "</g>\n";
    }

    if (markers > 0) {
        // A tick a marker, its label shown when hovered; a marker before the
        // first byte or after the last is drawn at the edge.
        body += Format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#f4f4f4\"/>\n", kLeft,
                       markerY, kPlotWidth, kLaneHeight - 2);
        body += Format("<g class=\"markers\" data-y=\"%.1f\" data-markers=\"%llu\" data-not-kept=\"%llu\">\n"
                       "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">markers</text>\n",
                       markerY, (unsigned long long)markers, (unsigned long long)d.markersNotKept, kLeft - 6,
                       markerY + kLaneHeight - 8);
        for (const PlotData::Marker &m : d.markers) {
            const double x = std::clamp(X(m.us), kLeft, kLeft + kPlotWidth);
            body += Format("<line class=\"marker\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                           "stroke-width=\"1.5\"><title>",
                           x, x, markerY + 1, markerY + kLaneHeight - 3, kMarker) +
                    XmlText(m.label) + "</title></line>\n";
        }
        if (d.markersNotKept > 0)
            body += Format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" font-size=\"10\">%llu more markers not "
                           "drawn</text>\n",
                           kLeft + kPlotWidth, markerY + kLaneHeight - 8, (unsigned long long)d.markersNotKept);
        body += "</g>\n";
    }

    y = lanesEnd + 40;

    // Events per second, from the column counts, in bins of at least a
    // second and no more than 256 of them: narrower ones are mostly noise.
    size_t group = 1;
    while (double(group) * double(d.columnUs) < 1e6 || (d.used + group - 1) / group > 256)
        group *= 2;
    const double binS = double(group) * double(d.columnUs) / 1e6;
    std::vector<double> perS((d.used + group - 1) / group);
    for (const auto &[box, columns] : d.boxes)
        for (size_t i = 0; i < columns.size(); ++i) {
            const PlotData::Column &c = columns[i];
            uint64_t n = c.notices;
            for (unsigned line = 0; line < 4; ++line)
                n += c.kind2[line] + c.kind3[line];
            perS[i / group] += double(n) / binS;
        }
    const double top = std::max(1.0, perS.empty() ? 0.0 : *std::max_element(perS.begin(), perS.end()));
    const double rateHeight = 80;
    body += Format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">events/s</text>"
                   "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%.3g</text>\n",
                   kLeft - 6, y + rateHeight / 2, kLeft - 6, y + 10, top);
    body += Format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#f4f4f4\"/>\n", kLeft, y,
                   kPlotWidth, rateHeight);
    std::string bars;
    const double binWidth = double(group) * columnPx;
    for (size_t i = 0; i < perS.size(); ++i)
        if (perS[i] > 0) {
            const double h = rateHeight * perS[i] / top;
            const double x = kLeft + double(i) * binWidth;
            const double w = std::min(std::max(0.5, binWidth - (binWidth >= 2 ? 0.5 : 0)), kLeft + kPlotWidth - x);
            bars += Format("M%.1f %.1fh%.1fv%.1fh%.1fz", x, y + rateHeight, w, -h, -w);
        }
    body += Format("<path class=\"rate\" data-seconds=\"%g\" fill=\"#555\" d=\"", binS) + Compact(bars) + "\"/>\n";
    y += rateHeight + 30;

    // Per box, its stamps' lateness against the fit, on a log scale from
    // 0.1 ms (the bulk near the floor and the bursts far above both show):
    // per column a bar from the earliest to the latest.
    const double lateHeight = 90;
    for (const auto &[box, columns] : d.boxes) {
        const auto note = d.fitNotes.find(box);
        body += Format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">box %u late (ms)</text>\n", kLeft - 6,
                       y + 12, box);
        if (note != d.fitNotes.end())
            body += Format("<text x=\"%.1f\" y=\"%.1f\">", kLeft + 4, y + 12) + Escape(note->second) + "</text>\n";
        double most = 0;
        for (const PlotData::Column &c : columns)
            if (c.latestMs)
                most = std::max(most, std::max(1.0, *c.latestMs));
        if (most == 0) {
            y += 24;
            continue;
        }
        // Below the label, so that the top tick's figure stays clear of it.
        const double plotTop = y + 26;
        const double decades = std::ceil(std::log10(most)) + 1; // from 0.1 ms
        auto Y = [&](double ms) {
            return plotTop + lateHeight * (1 - (std::log10(std::max(ms, 0.1)) + 1) / decades);
        };
        body += Format("<rect class=\"residuals\" data-box=\"%u\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" "
                       "height=\"%.1f\" fill=\"#f4f4f4\"/>\n",
                       box, kLeft, plotTop, kPlotWidth, lateHeight);
        for (double ms = 0.1; ms <= std::pow(10.0, decades - 1) * 1.001; ms *= 10)
            body += Format("<line x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                           "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%g</text>\n",
                           kLeft, kLeft + kPlotWidth, Y(ms), Y(ms), kLeft - 6, Y(ms) + 4, ms);
        std::string lateBars;
        for (size_t i = 0; i < columns.size(); ++i)
            if (columns[i].latestMs)
                lateBars += Format("M%.1f %.1fV%.1f", ColumnX(i) + columnPx / 2,
                                   Y(columns[i].earliestMs.value_or(*columns[i].latestMs)), Y(*columns[i].latestMs));
        body += Format("<path class=\"late\" data-box=\"%u\" stroke=\"%s\" stroke-width=\"2.5\" "
                       "stroke-linecap=\"round\" fill=\"none\" d=\"",
                       box, kKind2) +
                Compact(lateBars) + "\"/>\n";
        y = plotTop + lateHeight + 16;
    }

    const double height = y + 30;
    std::string svg;
    svg += Format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f "
                  "%.0f\" font-family=\"sans-serif\" font-size=\"11\">\n",
                  kWidth, height, kWidth, height);
    svg += Format("<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    svg += Format("<text x=\"%.1f\" y=\"18\" font-size=\"13\">kqmon: %llu events, %llu time stamps from %s over %s"
                  "</text>\n",
                  kLeft, (unsigned long long)events, (unsigned long long)stamps, FormatUtc(t0, 3).c_str(),
                  Seconds(std::round(double(d.endUs - t0) / 1e5) / 10).c_str());
    const std::pair<const char *, const char *> legend[] = {{kKind2, "kind 2"},      {kKind3, "kind 3"},
                                                            {kNotice, "start notice"}, {kStamp, "time stamp"},
                                                            {kSlip, "framing slip"},   {kGap, "source gone"}};
    // Slips and gaps are in the legend only when the picture shows some.
    const bool slips = body.find("class=\"slip\"") != std::string::npos,
               gaps = body.find("class=\"gap\"") != std::string::npos;
    double legendX = kWidth - 540;
    svg += "<g font-size=\"10\">";
    for (const auto &[colour, label] : legend) {
        if ((colour == kSlip && !slips) || (colour == kGap && !gaps))
            continue;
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
