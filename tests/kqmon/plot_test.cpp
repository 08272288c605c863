// --plot: what PlotRecorder counts per pixel column, how late it finds each
// column's time stamps against the clock fit, and that neither what it keeps
// nor the picture grows with the run.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HeapCounter.h"
#include "PlotRecorder.h"
#include "SummaryFeed.h"
#include "Summary.h"
#include "SyntheticSession.h"
#include "kqlib.h"


namespace {

constexpr int64_t kStartUs = 1772442000000000; // 2026-03-02T09:00:00Z

UtcMicros At(int64_t us)
{
    return UtcMicros(std::chrono::microseconds(us));
}

uint32_t Code(unsigned box, unsigned kind, unsigned line)
{
    return kind << 8 | box << 2 | line;
}

std::vector<unsigned char> StampFrame(uint32_t value)
{
    return {0xFF, uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

size_t Occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The sum of the numbers after each `what`.
uint64_t Sum(const std::string &text, const std::string &what)
{
    uint64_t sum = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        sum += std::stoull(text.substr(at + what.size(), 20));
    return sum;
}

TEST(PlotRecorder, CountsEachLineInTheColumnOfItsTime)
{
    // Fed while the columns are still narrow and then merged as the run
    // goes on: 100 s ends in columns of 1024 µs doubled 7 times.
    struct Case {
        unsigned box, kind, line;
        int64_t atUs;
        unsigned count;
    };
    const Case cases[] = {
        {0, KQ_KIND_EVENT3, 2, 10'000'000, 5},
        {0, KQ_KIND_EVENT2, 2, 10'000'000, 2},
        {0, KQ_KIND_START, 0, 0, 1},
        {1, KQ_KIND_EVENT2, 0, 5 * 131072, 3},     // the first µs of column 5
        {1, KQ_KIND_EVENT2, 0, 5 * 131072 - 1, 4}, // the last of column 4
        {1, KQ_KIND_EVENT3, 3, 99'999'999, 1},
    };
    PlotRecorder plot;
    plot.Chunk(0, At(kStartUs), nullptr, 0);
    plot.Chunk(1, At(kStartUs), nullptr, 0);
    std::vector<Case> sorted(std::begin(cases), std::end(cases));
    std::stable_sort(sorted.begin(), sorted.end(), [](const Case &a, const Case &b) { return a.atUs < b.atUs; });
    for (const Case &c : sorted)
        for (unsigned i = 0; i < c.count; ++i)
            plot.Event(c.box, At(kStartUs + c.atUs), Code(c.box, c.kind, c.line), 0);

    Summary summary;
    const PlotData d = plot.Data(summary);
    EXPECT_EQ(d.startUs, kStartUs);
    ASSERT_EQ(d.columnUs, 131072);
    EXPECT_EQ(d.used, size_t(99'999'999 / 131072 + 1));
    ASSERT_EQ(d.boxes.size(), 2u);
    // Every count where it belongs and nowhere else.
    uint64_t counted = 0;
    for (const auto &[box, columns] : d.boxes) {
        ASSERT_EQ(columns.size(), d.used);
        for (size_t i = 0; i < columns.size(); ++i)
            for (unsigned line = 0; line < 4; ++line)
                for (unsigned kind : {unsigned{KQ_KIND_EVENT2}, unsigned{KQ_KIND_EVENT3}, unsigned{KQ_KIND_START}}) {
                    const PlotData::Column &c = columns[i];
                    const uint64_t got = kind == KQ_KIND_START ? (line == 0 ? c.notices : 0)
                                         : kind == KQ_KIND_EVENT2 ? c.kind2[line]
                                                                  : c.kind3[line];
                    uint64_t want = 0;
                    for (const Case &k : cases)
                        if (k.box == box && k.kind == kind && k.line == line && size_t(k.atUs / 131072) == i)
                            want += k.count;
                    EXPECT_EQ(got, want) << "box " << box << " kind " << kind << " line " << line << " column " << i;
                    counted += got;
                }
    }
    EXPECT_EQ(counted, 16u);

    // The picture says the same: a lane per line with events, its totals.
    const std::string svg = PlotSvg(d);
    EXPECT_NE(svg.find("kqmon: 16 events, 0 time stamps"), std::string::npos);
    EXPECT_NE(svg.find("data-box=\"0\" data-line=\"2\" data-y=\"62.0\" data-height=\"22.0\" data-k2=\"2\" "
                       "data-k3=\"5\""),
              std::string::npos);
    EXPECT_NE(svg.find("data-box=\"1\" data-line=\"0\""), std::string::npos);
    EXPECT_EQ(svg.find("data-box=\"1\" data-line=\"1\""), std::string::npos);
    EXPECT_NE(svg.find("a column is 131 ms of the run"), std::string::npos);
    EXPECT_NE(svg.find(">1 min 15 s</text>"), std::string::npos) << "the time axis in words";
    EXPECT_NE(svg.find("over 1 min 40 s</text>"), std::string::npos);
    // The legend names what the picture shows, and no gaps or slips.
    EXPECT_NE(svg.find(">kind 3</text>"), std::string::npos);
    EXPECT_EQ(svg.find(">source gone</text>"), std::string::npos);
    EXPECT_EQ(svg.find(">framing slip</text>"), std::string::npos);
}

TEST(PlotRecorder, GapsAreKeptAsIntervalsAndTheCloseOnesMerged)
{
    PlotRecorder plot;
    plot.Chunk(2, At(kStartUs), nullptr, 0);
    // One long gap, then many short ones close together, then one still open.
    plot.SourceGone(2, At(kStartUs + 1'000'000), "hung up");
    plot.SourceBack(2, At(kStartUs + 61'000'000));
    const size_t shortOnes = 10 * PlotRecorder::kGapsPerBox;
    for (size_t i = 0; i < shortOnes; ++i) {
        const int64_t us = kStartUs + 100'000'000 + int64_t(i) * 1000;
        plot.SourceGone(2, At(us), "hung up");
        plot.SourceBack(2, At(us + 10));
    }
    plot.SourceGone(2, At(kStartUs + 200'000'000), "hung up");
    plot.Chunk(3, At(kStartUs + 300'000'000), nullptr, 0);

    const PlotData d = plot.Data(Summary());
    ASSERT_LE(d.gaps.size(), PlotRecorder::kGapsPerBox + 1);
    uint64_t count = 0;
    for (const PlotData::Gap &g : d.gaps) {
        EXPECT_EQ(g.box, 2u);
        count += g.count;
    }
    EXPECT_EQ(count, shortOnes + 2);
    // The long one and the open one stay as they were; the open one runs
    // to the latest time.
    EXPECT_EQ(d.gaps.front().fromUs, kStartUs + 1'000'000);
    EXPECT_EQ(d.gaps.front().toUs, kStartUs + 61'000'000);
    EXPECT_EQ(d.gaps.front().count, 1u);
    EXPECT_EQ(d.gaps.back().fromUs, kStartUs + 200'000'000);
    EXPECT_EQ(d.gaps.back().toUs, kStartUs + 300'000'000);
    EXPECT_NE(PlotSvg(d).find(">source gone</text>"), std::string::npos);
}

// A synthetic box (SyntheticSession.h) fed to the recorder and the summary
// as the loop would: per column, the earliest and latest stamp against the
// summary's fit are what the stamps themselves give.
TEST(PlotRecorder, LatenessPerColumnIsThatOfItsEarliestAndLatestStamp)
{
    struct Case {
        uint32_t seed, firstStamp;
        double hz, seconds;
    };
    // The second wraps the counter a third of the way in.
    const Case cases[] = {{1, 123456, 1000, 3600}, {2, 0xFFFFFFFFu - 32768u * 1200u, 32768, 3600}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.seed);
        SyntheticParams p;
        p.seed = k.seed;
        p.firstStamp = k.firstStamp;
        p.hz = k.hz;
        p.seconds = k.seconds;
        p.stampTicks = uint32_t(k.hz / 10);
        const SyntheticBox box = MakeSyntheticBox(p);

        PlotRecorder plot;
        Summary summary;
        SummaryFeed toSummary(summary);
        Framing framing;
        size_t at = 0;
        for (const SyntheticBox::Piece &piece : box.pieces) {
            framing.Observe(0, At(piece.arrivalUs), &box.bytes[at], piece.length, {&plot, &toSummary});
            at += piece.length;
        }
        summary.FitClocks();
        const ClockFit &fit = summary.box(0).fit;
        ASSERT_TRUE(fit.fitted) << fit.why;
        const PlotData d = plot.Data(summary);

        std::vector<std::optional<double>> earliest(d.used), latest(d.used);
        std::optional<int64_t> ticks;
        for (const SyntheticBox::Stamp &s : box.stamps) {
            ticks = ticks ? Unwrap(*ticks, s.value) : int64_t(s.value);
            const double ms = std::max(0.0, double(s.arrivalUs - fit.HostUs(*ticks)) / 1e3);
            const size_t i = size_t((s.arrivalUs - d.startUs) / d.columnUs);
            earliest[i] = std::min(earliest[i].value_or(ms), ms);
            latest[i] = std::max(latest[i].value_or(ms), ms);
        }
        const std::vector<PlotData::Column> &columns = d.boxes.at(0);
        size_t withStamps = 0;
        for (size_t i = 0; i < d.used; ++i) {
            ASSERT_EQ(columns[i].latestMs.has_value(), latest[i].has_value()) << i;
            if (!latest[i])
                continue;
            ++withStamps;
            EXPECT_NEAR(*columns[i].latestMs, *latest[i], 0.002) << i;
            EXPECT_NEAR(*columns[i].earliestMs, *earliest[i], 0.002) << i;
        }
        EXPECT_GT(withStamps, PlotData::kColumns / 2);

        // The box's label and the top figure of its scale, both right of
        // the lane's edge, are a line of text apart (11 px).
        const std::string svg = PlotSvg(d);
        const size_t label = svg.find(">box 0 late (ms)</text>");
        ASSERT_NE(label, std::string::npos);
        const auto yOf = [&svg](size_t textEnd) {
            const size_t y = svg.rfind(" y=\"", textEnd);
            return std::stod(svg.substr(y + 4));
        };
        const size_t scaleEnd = svg.find("class=\"late\"", label);
        double top = 1e9;
        for (size_t tick = svg.find("text-anchor=\"end\">", label + 1); tick < scaleEnd;
             tick = svg.find("text-anchor=\"end\">", tick + 1))
            top = std::min(top, yOf(tick));
        EXPECT_GE(top - yOf(label), 12.0) << svg.substr(label, scaleEnd - label);
    }
}

// A long run of many events on every box and line, densities that change
// shade from each column to the next, stamps, a slip and many gaps in
// every column: the recorder holds as much memory after half of it as at
// the end, and the picture stays under 2 MB.
TEST(PlotRecorder, TenMillionEventsNeitherGrowItsMemoryNorThePicture)
{
    const int64_t columnUs = int64_t(1) << 30; // 1050 columns of this: 13 days
    const size_t columns = PlotData::kColumns;
    const unsigned busy = 595;                 // events of a busy lane in a column; a quiet one has 1
    auto feed = [&](ChunkObserver &to, Framing &framing, size_t from, size_t until, bool events) {
        for (size_t i = from; i < until; ++i) {
            const int64_t columnStart = kStartUs + int64_t(i) * columnUs + 1;
            for (unsigned box = 0; box < 5; ++box) {
                // A time stamp of a 1000 Hz clock; a byte of noise (a slip),
                // another stamp and a run of line noise (no slip, but enough
                // to make the next slip one of its own); each a little late.
                std::vector<unsigned char> bytes;
                for (int64_t k = 0; k < 2; ++k) {
                    const int64_t sentUs = int64_t(i) * columnUs + k * columnUs / 2;
                    const std::vector<unsigned char> frame = StampFrame(uint32_t(sentUs / 1000));
                    bytes.insert(bytes.end(), frame.begin(), frame.end());
                    if (k == 1)
                        bytes.insert(bytes.end(), 70, 0x00);
                    framing.Observe(box, At(kStartUs + sentUs + 1000 + int64_t(i % 7) * 100), bytes.data(),
                                    bytes.size(), {&to});
                    bytes = {0x42};
                }
                if (box == 4)
                    continue; // kqlib keeps box 4's events
                for (size_t g = 0; g < 100 && events; ++g) {
                    to.SourceGone(box, At(columnStart + 100 + int64_t(g) * 1000), "hung up");
                    to.SourceBack(box, At(columnStart + 600 + int64_t(g) * 1000));
                }
                for (unsigned kind : {unsigned{KQ_KIND_EVENT2}, unsigned{KQ_KIND_EVENT3}})
                    for (unsigned line = 0; line < 4 && events; ++line) {
                        const unsigned n = (i + line + kind) % 2 ? 1 : busy;
                        for (unsigned e = 0; e < n; ++e)
                            to.Event(box, At(columnStart + 200'000 + e * 1000), Code(box, kind, line), e);
                    }
            }
        }
        // The run's end, half a column into the last.
        if (until == columns)
            framing.Observe(0, At(kStartUs + int64_t(columns - 1) * columnUs + columnUs / 2), nullptr, 0, {&to});
    };

    PlotRecorder plot;
    Framing plotFraming;
    const int64_t before = HeapInUse();
    feed(plot, plotFraming, 0, columns / 2, true);
    const int64_t half = HeapInUse() - before;
    feed(plot, plotFraming, columns / 2, columns, true);
    const int64_t all = HeapInUse() - before;
    EXPECT_LT(all, 8 << 20);
    EXPECT_LT(all - half, 256 << 10) << "after half the run " << half << " bytes, at the end " << all;

    // The summary, fed the same bytes afterwards, for the fits and slips.
    Summary summary;
    SummaryFeed toSummary(summary);
    Framing summaryFraming;
    feed(toSummary, summaryFraming, 0, columns, false);
    summary.FitClocks();
    for (unsigned box = 0; box < 5; ++box)
        ASSERT_TRUE(summary.box(box).fit.fitted) << summary.box(box).fit.why;

    const PlotData d = plot.Data(summary);
    EXPECT_EQ(d.columnUs, columnUs);
    EXPECT_EQ(d.used, columns);
    uint64_t events = 0, slips = 0;
    for (const auto &[box, cs] : d.boxes)
        for (const PlotData::Column &c : cs) {
            slips += c.slips;
            for (unsigned line = 0; line < 4; ++line)
                events += c.kind2[line] + c.kind3[line];
        }
    EXPECT_GE(events, 10'000'000u);
    EXPECT_GE(slips, 5 * (columns - 1));

    const std::string svg = PlotSvg(d);
    EXPECT_LE(svg.size(), size_t(2) << 20);
    EXPECT_NE(svg.find("kqmon: " + std::to_string(events) + " events"), std::string::npos);
    EXPECT_EQ(Occurrences(svg, "class=\"late\""), 5u);
    EXPECT_EQ(Occurrences(svg, "class=\"slip\""), 5u);
    EXPECT_EQ(Sum(svg, "data-slips=\""), slips);
    RecordProperty("svg_bytes", std::to_string(svg.size()));
    RecordProperty("recorder_bytes", std::to_string(all));
}

} // namespace

// Markers are drawn in a lane of their own, a tick each at its time with
// its label (escaped: the sender chose it); a month of them keeps the
// first MarkerTally::kKept and counts the rest, so neither the summary nor
// the picture grows with the run.
TEST(PlotRecorder, MarkersHaveALaneKeptToAFixedSize)
{
    PlotRecorder plot;
    plot.Chunk(0, At(kStartUs), nullptr, 0);
    plot.Event(0, At(kStartUs + 100'000'000), Code(0, KQ_KIND_EVENT2, 0), 0);
    Summary summary;
    summary.Marker({At(kStartUs + 50'000'000), std::nullopt, "a<b&c", ""});
    const std::string one = PlotSvg(plot.Data(summary));
    EXPECT_NE(one.find("<title>a&lt;b&amp;c</title>"), std::string::npos) << one;
    // Half way along the time axis.
    const size_t tick = one.find("<line class=\"marker\" x1=\"");
    ASSERT_NE(tick, std::string::npos);
    EXPECT_NEAR(std::stod(one.substr(tick + 25, 10)), 130 + PlotData::kColumns / 2.0, 2);

    const size_t many = 100'000;
    const int64_t before = HeapInUse();
    for (size_t i = 1; i < many; ++i)
        summary.Marker({At(kStartUs + int64_t(i)), 1, "cue", R"({"trial":1})"});
    EXPECT_LT(HeapInUse() - before, 256 << 10);
    const PlotData d = plot.Data(summary);
    EXPECT_EQ(d.markers.size(), MarkerTally::kKept);
    EXPECT_EQ(d.markersNotKept, many - MarkerTally::kKept);
    const std::string svg = PlotSvg(d);
    EXPECT_EQ(Occurrences(svg, "<line class=\"marker\""), MarkerTally::kKept);
    EXPECT_NE(svg.find("data-markers=\"" + std::to_string(many) + "\""), std::string::npos);
    EXPECT_NE(svg.find(std::to_string(many - MarkerTally::kKept) + " more markers not drawn"), std::string::npos);
}
