// The session library: kqmon's replay of a recorded session, and its
// summary, run here in the same order of calls to the same code, with the
// results kept as columns for a caller in another language.
//
// Columns (kqs_column), by table, with their element types:
//   events  event_box, event_kind, event_line (uint8), event_code,
//           event_value (uint32), event_arrival_us (int64, µs since 1970),
//           event_stamp (int64: the box's last time stamp, -1 before any),
//           event_box_time_s (double: that stamp over the box's clock
//           rate, NaN without either), event_host_us (double: the host
//           time that stamp implies through the box's clock fit, NaN
//           without a fit)
//   stamps  stamp_box (uint8), stamp_value (uint32), stamp_arrival_us
//           (int64), stamp_excluded (uint8: judged misframed, not fitted)
//   gaps    gap_box (uint8), gap_from_us, gap_to_us (int64); text gap_reason
//   slips   the slips the summary counts, each with its first trace:
//           slip_box (uint8), slip_arrival_us, slip_offset (int64: the
//           box's byte where it shows), slip_traces (uint64: its traces,
//           the first included); text slip_what
//   traces  every trace of a slip: trace_box (uint8), trace_arrival_us,
//           trace_offset (int64), trace_same_as_last (uint8: a further
//           trace of the slip before, not counted again)
//   summary summary_box, summary_quoted (uint8); text summary_name,
//           summary_value (NULL: no value), as kqmon --summary shows them
//   header  text header_key, header_value (still_recorded: 1 while its
//           recorder holds the index's lock, what it holds so far)
//   end     end_us (int64); text end_failure (NULL: ended cleanly). No
//           row: the recording has no end record.
//   notes   text note: what kqmon says of a session cut short
//   markers the markers an experiment sent (kqmon --markers), in arrival
//           order: marker_arrival_us (int64), marker_time_s (double:
//           seconds from the session's start, as the events' time_s),
//           marker_sent_us (int64: the sender's clock; INT64_MIN when it
//           gave none), marker_events_before (uint64: the events of the
//           stretch handed out before it, which places it among them);
//           text marker_label, marker_fields (compact JSON object text;
//           NULL when it sent none)
#include "kqsession.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "BoxTable.h"
#include "Framing.h"
#include "HandOut.h"
#include "OutputQueue.h"
#include "Recording.h"
#include "SessionFeed.h"
#include "SummaryCounter.h"
#include "SessionIndex.h"
#include "SessionReplay.h"
#include "Summary.h"
#include "UtcTime.h"
#include "Formats.h"
#include "Printer.h"
#include "TimeText.h"

namespace {

// Recordings are written through the system's backend, made once; it
// touches the standard streams only when asked to write to them, which
// this library never does.
platform::Backend &Files()
{
    static const std::unique_ptr<platform::Backend> backend = platform::SystemBackend();
    return *backend;
}

// The clocks given (NaN: none for that box), else those the session in
// `dir` keeps; a header that cannot be read is the replay's to report.
BoxClocks ClocksOf(const double *given, const std::string &dir)
{
    BoxClocks clocks;
    // Only a regular file is opened here: a named pipe would block the open
    // for good, and the replay refuses anything else by name.
    const std::string index = dir + "/" + kSessionIndexName;
    std::error_code notThere;
    if (std::filesystem::is_regular_file(index, notThere)) {
        std::ifstream in(index, std::ios::binary);
        try {
            clocks = ClocksWithStored(clocks, SessionIndexReader(in).ReadHeader());
        } catch (const Error &) {
        } catch (const std::exception &) { // a read that failed: the replay names it
        }
    }
    for (size_t box = 0; given && box < clocks.size(); ++box)
        if (given[box] > 0 && std::isfinite(given[box]))
            clocks[box] = given[box];
    return clocks;
}

// The boxes as a process finds them when it loads kqlib: kqmon replays in
// a process of its own, so every replay here starts from them too.
void FreshBoxes()
{
    new (&Boxes) TBoxTable();
}

// A session's boxes, as kqmon's loop takes them when it replays one.
RunBoxes SessionBoxes(const SessionReplay &replay)
{
    RunBoxes boxes;
    for (const SessionBox &b : replay.header().boxes)
        boxes.Add(b.box, RunBoxes::Replayed);
    return boxes;
}

// Plays a session's chunks to `observers` as kqmon's loop plays a feed:
// every box of the session opened first, in order, then each chunk handed
// out or each source change told. Returns why the replay ended early.
std::optional<Error> Play(SessionReplay &replay, const std::vector<ChunkObserver *> &observers)
{
    SessionFeed feed(Files(), replay, 0, std::nullopt);
    FreshBoxes();
    for (unsigned box : SessionBoxes(replay).all)
        OpenBox(box, 0);
    Framing framing;
    Chunk chunk;
    while (feed.Next(chunk)) {
        if (chunk.kind == Chunk::SourceGone)
            framing.SourceGone(chunk.box, chunk.arrival, chunk.reason, observers);
        else if (chunk.kind == Chunk::SourceBack)
            for (ChunkObserver *o : observers)
                o->SourceBack(chunk.box, chunk.arrival);
        else if (chunk.kind == Chunk::State)
            SeedBox(framing, chunk.state, chunk.arrival, observers);
        else if (chunk.kind == Chunk::Marker)
            for (ChunkObserver *o : observers)
                o->Marker(chunk.marker);
        else
            HandOutChunk(framing, chunk.box, chunk.arrival, chunk.bytes.data(), chunk.bytes.size(), observers);
    }
    return feed.error();
}

int64_t Us(UtcMicros t) { return t.time_since_epoch().count(); }

// A column's values, whatever their type, for kqs_column and kqs_release.
class ColumnData {
public:
    virtual ~ColumnData() = default;
    virtual size_t size() const = 0;
    virtual size_t elementSize() const = 0;
    virtual void CopyOut(size_t first, size_t count, void *out) const = 0;
    virtual void Release() = 0;
    // The values' memory, the caller's from now on (platform::FreeColumn
    // of `bytes` frees it); the column is then empty.
    virtual void *Take(size_t &bytes) = 0;
};

// A column filled a row at a time, in one piece of memory that grows
// without copying what it holds (the backend moves its pages), in large
// pages once large: a week's session costs its values once and few page
// faults. Its memory is handed to the caller whole (kqs_take), so the
// values are never copied out either.
template <typename T> class Values : public ColumnData {
public:
    Values() = default;
    Values(const Values &) = delete;
    Values &operator=(const Values &) = delete;
    ~Values() override { Release(); }
    void push_back(T value)
    {
        if (size_ == capacity_)
            Grow();
        data_[size_++] = value;
    }
    size_t size() const override { return size_; }
    size_t elementSize() const override { return sizeof(T); }
    T &operator[](size_t row) { return data_[row]; }
    void CopyOut(size_t first, size_t count, void *out) const override
    {
        if (count > 0)
            std::memcpy(out, data_ + first, count * sizeof(T));
    }
    void Release() override
    {
        if (data_)
            platform::FreeColumn(data_, capacity_ * sizeof(T));
        data_ = nullptr;
        size_ = capacity_ = 0;
    }
    void *Take(size_t &bytes) override
    {
        if (!data_)
            Grow(); // even no rows are memory of the caller's to free
        void *taken = data_;
        bytes = capacity_ * sizeof(T);
        data_ = nullptr;
        size_ = capacity_ = 0;
        return taken;
    }

private:
    // Only address space until written: a column starts large enough for
    // an hour's window, as each move of a column (mremap) stops every
    // processor the process runs on to forget the old addresses.
    static constexpr size_t kFirstBytes = size_t(1) << 20;
    void Grow()
    {
        const size_t rows = capacity_ ? capacity_ * 2 : kFirstBytes / sizeof(T);
        void *grown = data_ ? platform::GrowColumn(data_, capacity_ * sizeof(T), rows * sizeof(T))
                            : platform::ReserveColumn(rows * sizeof(T));
        if (!grown)
            throw std::bad_alloc();
        data_ = static_cast<T *>(grown);
        capacity_ = rows;
    }
    T *data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

// A text cell per row; absent where there is no value.
using TextColumn = std::vector<std::optional<std::string>>;

// What a stretch of a session gives, as columns.
struct Tables {
    Values<uint8_t> eventBox, eventKind, eventLine;
    Values<uint32_t> eventCode, eventValue;
    Values<int64_t> eventArrivalUs, eventStamp;
    // host_us holds each event's stamp's ticks for the fit (their bits)
    // until the fit makes host times of them, in place.
    Values<double> eventBoxTimeS, eventHostUs;
    Values<uint8_t> stampBox, stampExcluded;
    Values<uint32_t> stampValue;
    Values<int64_t> stampArrivalUs;
    Values<uint8_t> gapBox;
    Values<int64_t> gapFromUs, gapToUs;
    std::vector<std::string> gapReason;
    // Every trace of a framing slip, and the slips the summary counts
    // (a trace that is not a further one of the slip before), each with its
    // first trace, its number of traces and what it is. A noisy line leaves
    // millions of traces: they are kept as numbers only.
    Values<uint8_t> traceBox, traceSameAsLast;
    Values<int64_t> traceArrivalUs, traceOffset;
    Values<uint8_t> slipBox;
    Values<int64_t> slipArrivalUs, slipOffset;
    Values<uint64_t> slipTraces;
    std::vector<std::string> slipWhat;
    Values<int64_t> markerArrivalUs, markerSentUs;
    Values<double> markerTimeS;
    Values<uint64_t> markerEventsBefore;
    TextColumn markerLabel, markerFields;
};

// What a reader knows of a box across the stretches it reads.
struct BoxFollowed {
    std::optional<uint32_t> stamp;
    std::optional<int64_t> ticks; // ticks since the stretch's first stamp, as its fit counts them
    std::optional<int64_t> goneSince;
    std::string goneWhy;
    std::optional<size_t> lastSlip; // the slip counted last in this stretch, for its further traces
};

// Everything a caller may want of every event, stamp, gap and slip of the
// stretch it asked for. Before the stretch (`keep` false) it only follows
// each box's time stamps and its line's comings and goings.
class Collector : public ChunkObserver {
    static constexpr int64_t kNoTicks = std::numeric_limits<int64_t>::min();

public:
    Collector(const BoxClocks &clocks, std::array<BoxFollowed, 5> &boxes, Tables &t, bool slips)
        : clocks_(clocks), boxes_(boxes), t_(t), slips_(slips)
    {
        for (BoxFollowed &b : boxes_) {
            b.ticks.reset();
            b.lastSlip.reset();
        }
    }

    bool keep = false;

    void Chunk(unsigned, UtcMicros arrival, const unsigned char *, size_t) override
    {
        if (keep)
            latestUs_ = std::max(latestUs_, Us(arrival));
    }

    unsigned takes() const override { return slips_ ? kSlips | kFrames : kFrames; }

    // The framing slips, as the summary counts them.
    void Slip(unsigned box, UtcMicros arrival, const ::Slip &slip) override
    {
        if (!keep)
            return;
        t_.traceBox.push_back(uint8_t(box));
        t_.traceArrivalUs.push_back(Us(arrival));
        t_.traceOffset.push_back(int64_t(slip.offset));
        t_.traceSameAsLast.push_back(slip.sameAsLast);
        BoxFollowed &b = boxes_[box];
        if (slip.sameAsLast && b.lastSlip) {
            ++t_.slipTraces[*b.lastSlip];
            return;
        }
        b.lastSlip = t_.slipBox.size();
        t_.slipBox.push_back(uint8_t(box));
        t_.slipArrivalUs.push_back(Us(arrival));
        t_.slipOffset.push_back(int64_t(slip.offset));
        t_.slipTraces.push_back(1);
        t_.slipWhat.push_back(slip.What());
    }

    void Frame(const FrameSeen &frame) override
    {
        if (!frame.IsStamp())
            return;
        BoxFollowed &b = boxes_[frame.box];
        b.stamp = frame.value;
        // The clock fit counts ticks on from its first stamp, across the
        // counter's wraps, leaving misframed stamps out.
        if (!frame.misframed && keep)
            b.ticks = b.ticks ? Unwrap(*b.ticks, frame.value) : int64_t(frame.value);
        if (!keep)
            return;
        t_.stampBox.push_back(uint8_t(frame.box));
        t_.stampValue.push_back(frame.value);
        t_.stampArrivalUs.push_back(Us(frame.arrival));
        t_.stampExcluded.push_back(frame.misframed);
    }

    void Event(unsigned box, UtcMicros arrival, uint32_t code, uint32_t value) override
    {
        if (!keep)
            return;
        const BoxFollowed &b = boxes_[box];
        t_.eventBox.push_back(uint8_t(box));
        t_.eventKind.push_back(uint8_t(kq_event_kind(code)));
        t_.eventLine.push_back(uint8_t(kq_event_line(code)));
        t_.eventCode.push_back(code);
        t_.eventValue.push_back(value);
        t_.eventArrivalUs.push_back(Us(arrival));
        t_.eventStamp.push_back(b.stamp ? int64_t(*b.stamp) : -1);
        t_.eventBoxTimeS.push_back(b.stamp && clocks_[box] ? double(*b.stamp) / *clocks_[box]
                                                           : std::numeric_limits<double>::quiet_NaN());
        const int64_t ticks = b.ticks.value_or(kNoTicks);
        double bits;
        std::memcpy(&bits, &ticks, sizeof bits);
        t_.eventHostUs.push_back(bits);
    }

    // Seconds from `startUs`, as the events' time_s count them.
    int64_t startUs = 0;

    void Marker(const MarkerSeen &m) override
    {
        if (!keep)
            return;
        t_.markerArrivalUs.push_back(Us(m.arrival));
        t_.markerTimeS.push_back(double(Us(m.arrival) - startUs) / 1e6);
        t_.markerSentUs.push_back(m.sentUs.value_or(std::numeric_limits<int64_t>::min()));
        t_.markerEventsBefore.push_back(t_.eventBox.size());
        t_.markerLabel.push_back(m.label);
        t_.markerFields.push_back(m.fields.empty() ? std::nullopt : std::optional<std::string>(m.fields));
    }

    void SourceGone(unsigned box, UtcMicros time, const std::string &reason) override
    {
        if (keep)
            latestUs_ = std::max(latestUs_, Us(time));
        BoxFollowed &b = boxes_[box];
        if (b.goneSince)
            return;
        b.goneSince = Us(time);
        b.goneWhy = reason;
    }

    void SourceBack(unsigned box, UtcMicros time) override
    {
        BoxFollowed &b = boxes_[box];
        if (keep) {
            latestUs_ = std::max(latestUs_, Us(time));
            if (b.goneSince)
                gaps_.push_back({box, *b.goneSince, Us(time), b.goneWhy});
        }
        b.goneSince.reset();
    }

    // At the end of the stretch: a gap still open runs to the latest time
    // seen, as in the summary; the host time of each event's stamp comes
    // from its box's clock fit.
    void Complete(const Summary &summary)
    {
        for (unsigned box = 0; box < boxes_.size(); ++box)
            if (const BoxFollowed &b = boxes_[box]; b.goneSince)
                gaps_.push_back({box, *b.goneSince, std::max(*b.goneSince, latestUs_), b.goneWhy});
        std::stable_sort(gaps_.begin(), gaps_.end(), [](const Gap &a, const Gap &b) { return a.fromUs < b.fromUs; });
        for (const Gap &g : gaps_) {
            t_.gapBox.push_back(uint8_t(g.box));
            t_.gapFromUs.push_back(g.fromUs);
            t_.gapToUs.push_back(g.toUs);
            t_.gapReason.push_back(g.reason);
        }
        for (size_t row = 0; row < t_.eventHostUs.size(); ++row) {
            int64_t ticks;
            std::memcpy(&ticks, &t_.eventHostUs[row], sizeof ticks);
            const ClockFit &fit = summary.box(t_.eventBox[row]).fit;
            t_.eventHostUs[row] = fit.fitted && ticks != kNoTicks ? double(fit.HostUs(ticks))
                                                                  : std::numeric_limits<double>::quiet_NaN();
        }
    }

private:
    struct Gap {
        unsigned box;
        int64_t fromUs, toUs;
        std::string reason;
    };
    BoxClocks clocks_;
    std::array<BoxFollowed, 5> &boxes_;
    Tables &t_;
    std::vector<Gap> gaps_;
    int64_t latestUs_ = 0;
    bool slips_;
};

} // namespace

struct kqs_session {
    std::optional<std::string> error;
    Tables t;
    std::map<std::string, size_t> rows;
    std::map<std::string, std::pair<const char *, ColumnData *>> columns; // table, values
    std::map<std::string, TextColumn> texts;
    Values<uint8_t> summaryBox, summaryQuoted;
    Values<int64_t> endUs;

    void Add(const char *table, const char *name, ColumnData &values)
    {
        rows[table] = values.size();
        columns[name] = {table, &values};
    }
    void AddText(const char *table, const char *name, TextColumn values)
    {
        rows[table] = values.size();
        texts[name] = std::move(values);
    }
};

// A session read in stretches of time, each stretch going on from where the
// one before ended: the library's boxes (kept aside between stretches, as
// the library has one table per process), the framing and each box's last
// time stamp carry on.
struct kqs_reader {
    std::string dir;
    BoxClocks clocks;
    std::optional<std::string> error;
    std::unique_ptr<SessionReplay> replay;
    std::unique_ptr<SessionFeed> feed;
    std::unique_ptr<TBoxTable> boxes;
    Framing framing;
    std::array<BoxFollowed, 5> state;
    // Before the first stretch's start: the records before it are passed
    // over unread, and each box's state there is found from its last bytes
    // before it, from the box state record before them when there is one
    // (where in the box's raw file, and the state).
    bool seeking = false;
    struct Known {
        uint64_t at = 0;
        BoxState state;
    };
    std::array<Known, 5> known;
    ::Chunk next;
    bool hasNext = false, started = false;
    bool eventsOnly = false; // no summary, clock fit or slips: kqs_reader_events_only
};

namespace {

TextColumn Texts(const std::vector<std::string> &values) { return TextColumn(values.begin(), values.end()); }

void ReadHeaderAndEnd(kqs_session &s, const SessionReplay &replay)
{
    const SessionHeader &header = replay.header();
    TextColumn keys, values;
    auto put = [&](const std::string &key, const std::string &value) {
        keys.push_back(key);
        values.push_back(value);
    };
    put("version", std::to_string(header.version));
    put("kqmon", header.kqmonVersion);
    put("kqlib", header.libraryVersion);
    put("baud", std::to_string(header.baud));
    put("start_us", std::to_string(header.startUs));
    put("note", header.note);
    for (size_t box = 0; box < header.boxClocks.size(); ++box)
        if (header.boxClocks[box]) {
            char hz[64];
            std::snprintf(hz, sizeof hz, "%.17g", *header.boxClocks[box]);
            put("clock " + std::to_string(box), hz);
        }
    for (const SessionBox &b : header.boxes)
        put("box " + std::to_string(b.box), b.source);
    if (!header.markers.empty())
        put("markers", header.markers);
    put("still_recorded", replay.stillRecorded() ? "1" : "0");
    s.AddText("header", "header_key", std::move(keys));
    s.AddText("header", "header_value", std::move(values));

    // How the recording ended, as far as the replay has read the index.
    TextColumn failure;
    if (const auto &ending = replay.ending()) {
        s.endUs.push_back(ending->timeUs);
        failure.push_back(ending->failure.empty() ? std::nullopt : std::optional<std::string>(ending->failure));
    }
    s.Add("end", "end_us", s.endUs);
    s.AddText("end", "end_failure", std::move(failure));
}

// The next record of the session, kept until it is taken: the first one
// past a stretch's end begins the next stretch.
bool Peek(kqs_reader &r)
{
    if (!r.hasNext)
        r.hasNext = r.feed->Next(r.next);
    return r.hasNext;
}

// The first stretch's start is reached: the library's boxes and the
// framing are set to each box's state there, as the whole replay has them
// there, and the collector follows on from each box's last time stamp.
void EnterFirstStretch(kqs_reader &r)
{
    r.seeking = false;
    FreshBoxes();
    const std::vector<unsigned> boxes = SessionBoxes(*r.replay).all;
    for (unsigned box : boxes)
        OpenBox(box, 0);
    r.framing = Framing();
    for (unsigned box : boxes) {
        BoxState known = r.known[box].state;
        known.box = box;
        // The stretch's first chunk has been read already.
        const uint64_t at = r.replay->position(box) -
                            (r.next.kind == ::Chunk::Bytes && r.next.box == box ? r.next.bytes.size() : 0);
        const BoxState state = r.replay->StateAt(box, at, r.known[box].at, known);
        r.state[box].stamp = state.stamp;
        if (!state.Fresh())
            SeedBox(r.framing, state, UtcMicros(), {});
    }
}

// Reads the stretch of the session from its first record at or after
// `fromUs` to the last before the first at or after `toUs`, as kqmon's loop
// plays a feed; what comes before the first stretch is passed over unread.
void Read(kqs_session &s, kqs_reader &r, int64_t fromUs, int64_t toUs)
{
    Tables &t = s.t;
    SessionReplay &replay = *r.replay;
    if (!r.started) {
        r.started = true;
        if (fromUs > INT64_MIN) {
            replay.PassOverBefore(fromUs);
            r.seeking = true;
        }
    }
    // The library's boxes are the reader's for this stretch.
    Boxes = *r.boxes;
    Summary summary(r.clocks);
    summary.SetBoxes(SessionBoxes(replay));
    Reporter unheard(Files()); // a library writes nothing on standard error
    SummaryCounter counter(summary, unheard);
    Collector collector(r.clocks, r.state, t, !r.eventsOnly);
    collector.startUs = replay.header().startUs;
    // Before the stretch, the collector alone follows the boxes; in it, the
    // summary counts too (each told directly: a chunk's every frame and
    // event goes to each).
    bool inStretch = false;
    std::vector<ChunkObserver *> observers{&collector};
    ::Chunk &chunk = r.next;
    while (Peek(r)) {
        if (chunk.arrival.time_since_epoch().count() >= toUs && inStretch)
            break;
        if (!inStretch && chunk.arrival.time_since_epoch().count() >= fromUs) {
            if (r.seeking)
                EnterFirstStretch(r);
            inStretch = true;
            if (!r.eventsOnly)
                observers.push_back(&counter);
            collector.keep = true;
            if (chunk.arrival.time_since_epoch().count() >= toUs)
                break;
        }
        r.hasNext = false;
        if (chunk.kind == ::Chunk::SourceGone)
            r.framing.SourceGone(chunk.box, chunk.arrival, chunk.reason, observers);
        else if (chunk.kind == ::Chunk::SourceBack)
            for (ChunkObserver *o : observers)
                o->SourceBack(chunk.box, chunk.arrival);
        else if (chunk.kind == ::Chunk::State && r.seeking)
            r.known[chunk.box] = {replay.position(chunk.box), chunk.state};
        else if (chunk.kind == ::Chunk::State)
            SeedBox(r.framing, chunk.state, chunk.arrival, observers);
        else if (chunk.kind == ::Chunk::Marker)
            for (ChunkObserver *o : observers)
                o->Marker(chunk.marker);
        else {
            HandOutChunk(r.framing, chunk.box, chunk.arrival, chunk.bytes.data(), chunk.bytes.size(), observers);
        }
    }
    *r.boxes = Boxes;
    if (r.feed->error())
        s.error = r.feed->error()->message;
    counter.EndGaps(std::nullopt);
    for (unsigned box : summary.Boxes())
        summary.SetMissing(box, replay.missingBytes(box));
    summary.FitClocks();
    collector.Complete(summary);

    s.Add("events", "event_box", t.eventBox);
    s.Add("events", "event_kind", t.eventKind);
    s.Add("events", "event_line", t.eventLine);
    s.Add("events", "event_code", t.eventCode);
    s.Add("events", "event_value", t.eventValue);
    s.Add("events", "event_arrival_us", t.eventArrivalUs);
    s.Add("events", "event_stamp", t.eventStamp);
    s.Add("events", "event_box_time_s", t.eventBoxTimeS);
    s.Add("events", "event_host_us", t.eventHostUs);
    s.Add("stamps", "stamp_box", t.stampBox);
    s.Add("stamps", "stamp_value", t.stampValue);
    s.Add("stamps", "stamp_arrival_us", t.stampArrivalUs);
    s.Add("stamps", "stamp_excluded", t.stampExcluded);
    s.Add("gaps", "gap_box", t.gapBox);
    s.Add("gaps", "gap_from_us", t.gapFromUs);
    s.Add("gaps", "gap_to_us", t.gapToUs);
    s.AddText("gaps", "gap_reason", Texts(t.gapReason));
    s.Add("traces", "trace_box", t.traceBox);
    s.Add("traces", "trace_arrival_us", t.traceArrivalUs);
    s.Add("traces", "trace_offset", t.traceOffset);
    s.Add("traces", "trace_same_as_last", t.traceSameAsLast);
    s.Add("slips", "slip_box", t.slipBox);
    s.Add("slips", "slip_arrival_us", t.slipArrivalUs);
    s.Add("slips", "slip_offset", t.slipOffset);
    s.Add("slips", "slip_traces", t.slipTraces);
    s.AddText("slips", "slip_what", Texts(t.slipWhat));
    s.AddText("notes", "note", Texts(replay.notes()));
    s.Add("markers", "marker_arrival_us", t.markerArrivalUs);
    s.Add("markers", "marker_time_s", t.markerTimeS);
    s.Add("markers", "marker_sent_us", t.markerSentUs);
    s.Add("markers", "marker_events_before", t.markerEventsBefore);
    s.AddText("markers", "marker_label", std::move(t.markerLabel));
    s.AddText("markers", "marker_fields", std::move(t.markerFields));

    TextColumn names, values;
    for (unsigned box : r.eventsOnly ? std::vector<unsigned>{} : summary.Boxes())
        for (const SummaryField &field : Summary::Fields(true)) {
            s.summaryBox.push_back(uint8_t(box));
            s.summaryQuoted.push_back(field.quoted);
            names.push_back(field.name);
            values.push_back(field.text(summary.box(box)));
        }
    s.Add("summary", "summary_box", s.summaryBox);
    s.Add("summary", "summary_quoted", s.summaryQuoted);
    s.AddText("summary", "summary_name", std::move(names));
    s.AddText("summary", "summary_value", std::move(values));
    ReadHeaderAndEnd(s, replay);
}

kqs_reader *OpenReader(const char *dir, const double *box_clocks)
{
    auto r = std::make_unique<kqs_reader>();
    r->dir = dir;
    r->clocks = ClocksOf(box_clocks, dir);
    try {
        r->replay = std::make_unique<SessionReplay>(dir);
        // A recording still going is not one cut short: what it holds so far.
        r->replay->SetLive(Files().Locked(r->replay->indexPath()));
        r->feed = std::make_unique<SessionFeed>(Files(), *r->replay, 0, std::nullopt);
        // The boxes as a process finds them when it loads kqlib, every box
        // of the session opened in order: kqmon replays in a process of its own.
        FreshBoxes();
        for (unsigned box : SessionBoxes(*r->replay).all)
            OpenBox(box, 0);
        r->boxes = std::make_unique<TBoxTable>(Boxes);
    } catch (const Error &e) {
        r->error = e.message;
    } catch (const std::exception &e) {
        r->error = std::string(dir) + ": " + e.what();
    }
    return r.release();
}

kqs_session *ReadStretch(kqs_reader *r, int64_t fromUs, int64_t toUs)
{
    try {
        auto s = std::make_unique<kqs_session>();
        if (r->error)
            s->error = r->error;
        else
            try {
                Read(*s, *r, fromUs, toUs);
            } catch (const Error &e) {
                s->error = e.message;
            } catch (const std::exception &e) {
                s->error = r->dir + ": " + e.what();
            }
        return s.release();
    } catch (...) {
        return nullptr;
    }
}

// Keeps each event of a decoded buffer, taken apart, with the box's last
// time stamp.
class DecodeSink : public ChunkObserver {
public:
    // `lastStamp`: the box's last time stamp before the buffer (-1: none).
    DecodeSink(uint8_t *box, uint8_t *kind, uint8_t *line, uint32_t *code, uint32_t *value, int64_t *stamp,
               int64_t lastStamp = -1)
        : box_(box), kind_(kind), line_(line), code_(code), value_(value), stamp_(stamp), last_(lastStamp)
    {
    }
    void Chunk(unsigned, UtcMicros, const unsigned char *, size_t) override {}
    void Stamp(unsigned, UtcMicros, uint32_t stamp) override { last_ = stamp; }
    void Event(unsigned, UtcMicros, uint32_t code, uint32_t value) override
    {
        box_[count] = uint8_t(kq_event_box(code));
        kind_[count] = uint8_t(kq_event_kind(code));
        line_[count] = uint8_t(kq_event_line(code));
        code_[count] = code;
        value_[count] = value;
        stamp_[count] = last_;
        ++count;
    }
    size_t count = 0;
    int64_t lastStamp() const { return last_; }

private:
    uint8_t *box_, *kind_, *line_;
    uint32_t *code_, *value_;
    int64_t *stamp_;
    int64_t last_;
};

void CopyError(const std::string &text, char *error, size_t size)
{
    if (!error || size == 0)
        return;
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(error, text.data(), n);
    error[n] = '\0';
}

} // namespace

// A box decoded chunk after chunk, as received live: a frame may be split
// across chunks. It has a box table of its own, not the library's one
// global, so decoders never disturb each other, a replay or kqs_decode.
struct kqs_decoder {
    explicit kqs_decoder(unsigned number) : box(number) { table->Open(box, uint8_t(box)); }
    unsigned box;
    std::unique_ptr<TBoxTable> table = std::make_unique<TBoxTable>();
    Framing framing;
    int64_t lastStamp = -1;
    // What the recording would say of a file that fails: a library writes
    // nothing on standard error; the failure ends the session's index.
    std::unique_ptr<Reporter> unheard;
    std::unique_ptr<Recording> recording; // kqmon's --record of this box, when asked for
    std::string recordDir;
};

extern "C" {

kqs_session *kqs_open(const char *dir, const double *box_clocks)
{
    kqs_reader *reader = kqs_reader_open(dir, box_clocks);
    if (!reader)
        return nullptr;
    kqs_session *session = ReadStretch(reader, INT64_MIN, INT64_MAX);
    kqs_reader_close(reader);
    return session;
}

kqs_reader *kqs_reader_open(const char *dir, const double *box_clocks)
{
    try {
        return OpenReader(dir, box_clocks);
    } catch (...) {
        return nullptr;
    }
}

const char *kqs_reader_error(const kqs_reader *reader) { return reader->error ? reader->error->c_str() : nullptr; }

int64_t kqs_reader_start_us(const kqs_reader *reader) { return reader->replay ? reader->replay->header().startUs : 0; }

kqs_session *kqs_read(kqs_reader *reader, int64_t from_us, int64_t to_us)
{
    return ReadStretch(reader, from_us, to_us);
}

void kqs_reader_events_only(kqs_reader *reader) { reader->eventsOnly = true; }

int kqs_reader_done(kqs_reader *reader)
{
    try {
        return reader->error || !reader->feed || !Peek(*reader);
    } catch (...) {
        return 1;
    }
}

void kqs_reader_close(kqs_reader *reader) { delete reader; }

void kqs_close(kqs_session *session) { delete session; }

const char *kqs_error(const kqs_session *session) { return session->error ? session->error->c_str() : nullptr; }

size_t kqs_rows(const kqs_session *session, const char *table)
{
    const auto found = session->rows.find(table);
    return found == session->rows.end() ? 0 : found->second;
}

int kqs_column(const kqs_session *session, const char *column, size_t first, size_t count, void *out)
{
    const auto found = session->columns.find(column);
    if (found == session->columns.end())
        return -1;
    const ColumnData &values = *found->second.second;
    if (first > values.size() || count > values.size() - first ||
        values.size() != kqs_rows(session, found->second.first))
        return -1;
    values.CopyOut(first, count, out);
    return 0;
}

void *kqs_take(kqs_session *session, const char *column, size_t *bytes)
{
    const auto found = session->columns.find(column);
    if (found == session->columns.end() ||
        found->second.second->size() != kqs_rows(session, found->second.first))
        return nullptr;
    try {
        return found->second.second->Take(*bytes);
    } catch (...) {
        return nullptr;
    }
}

void kqs_free(void *values, size_t bytes) { platform::FreeColumn(values, bytes); }

void kqs_release(kqs_session *session, const char *column)
{
    const auto found = session->columns.find(column);
    if (found != session->columns.end())
        found->second.second->Release();
}

const char *kqs_text(const kqs_session *session, const char *column, size_t row)
{
    const auto found = session->texts.find(column);
    if (found == session->texts.end() || row >= found->second.size() || !found->second[row])
        return nullptr;
    return found->second[row]->c_str();
}

int kqs_write_bids(const char *dir, const double *box_clocks, const char *tsv_path, const char *json_path,
                   char *error, size_t error_size)
{
    return kqs_write_bids_as(dir, box_clocks, nullptr, nullptr, nullptr, tsv_path, json_path, error, error_size);
}

int kqs_write_bids_as(const char *dir, const double *box_clocks, const char *const *labels, const int64_t *zero_us,
                      const unsigned *zero_event, const char *tsv_path, const char *json_path, char *error,
                      size_t error_size)
{
    try {
        const BoxClocks clocks = ClocksOf(box_clocks, dir);
        TimeText time(TimeMode::Relative, clocks);
        FormatSettings settings{true, time.Width(), false, clocks, {}, {}};
        // The names and the zero as kqmon's --label and --zero give them;
        // the caller has checked them as kqmon's options are checked.
        for (unsigned box = 0; labels && box < 5; ++box)
            for (unsigned kind = 2; kind <= 4; ++kind)
                for (unsigned line = 0; line < 4; ++line)
                    if (const char *name = labels[(box * 3 + (kind - 2)) * 4 + line]; name && *name)
                        settings.labels.Set({box, kind, line}, name);
        if (zero_us)
            settings.zero.time = *zero_us;
        if (zero_event)
            settings.zero.event = EventKey{zero_event[0], zero_event[1], zero_event[2]};
        SessionReplay replay(dir);
        // A session of a run that took markers has their column, as kqmon's.
        settings.markers = !replay.header().markers.empty();
        const FormatEntry &bids = *FindFormat("bids");
        const std::unique_ptr<Formatter> format = bids.make(settings);
        Reporter unheard(Files()); // a library writes nothing on standard error
        OutputQueue out(std::numeric_limits<uint64_t>::max(), unheard);
        Printer printer(out, *format, &time, EventFilter{}, false);
        // Onsets count from the session's start, as time_s and kqmon's do.
        time.Start(UtcMicros(std::chrono::microseconds(replay.header().startUs)));
        replay.SetLive(Files().Locked(replay.indexPath()));
        format->Header(out);
        if (const std::optional<Error> failed = Play(replay, {&printer})) {
            CopyError(failed->message, error, error_size);
            return -1;
        }
        // As kqmon, which then exits 1: rows whose onset is unknown are not
        // written, and an events file without them is not one to keep.
        if (!format->Finish(out)) {
            CopyError("--zero " + KeyText(*settings.zero.event) +
                          ": the onsets of events before it are unknown (it never came, or came after more "
                          "events than kqmon holds); nothing written",
                      error, error_size);
            return -1;
        }
        const std::pair<const char *, std::string> files[] = {{tsv_path, out.Contents()},
                                                              {json_path, bids.sideFile->contents(settings)}};
        for (const auto &[path, text] : files) {
            std::ofstream file(path, std::ios::binary | std::ios::trunc);
            file << text;
            file.close();
            if (!file) {
                CopyError(std::string("cannot write ") + path, error, error_size);
                return -1;
            }
        }
        return 0;
    } catch (const Error &e) {
        CopyError(e.message, error, error_size);
    } catch (const std::exception &e) {
        CopyError(std::string(dir) + ": " + e.what(), error, error_size);
    }
    return -1;
}

size_t kqs_decode(unsigned box, const uint8_t *data, size_t size, size_t capacity, uint8_t *boxes, uint8_t *kinds,
                  uint8_t *lines, uint32_t *codes, uint32_t *values, int64_t *stamps)
{
    if (box >= KQ_BOX_COUNT || capacity < size / 5 + 1)
        return size_t(-1);
    FreshBoxes();
    OpenBox(box, 0);
    Framing framing;
    DecodeSink sink(boxes, kinds, lines, codes, values, stamps);
    HandOutChunk(framing, box, UtcMicros(), data, size, {&sink});
    return sink.count;
}

kqs_decoder *kqs_decoder_open(unsigned box)
{
    if (box >= KQ_BOX_COUNT)
        return nullptr;
    return new (std::nothrow) kqs_decoder(box);
}

int kqs_decoder_record(kqs_decoder *decoder, const char *dir, const char *source, unsigned baud, char *error,
                       size_t error_size)
{
    try {
        if (decoder->recording)
            throw Error{ErrorCategory::Start, "the box is recorded already"};
        SessionHeader header;
        header.kqmonVersion = KQMON_VERSION;
        header.libraryVersion = KQLIB_VERSION;
        header.baud = baud;
        header.startUs = UtcOf(Files().Now()).time_since_epoch().count();
        header.boxes.push_back({decoder->box, source});
        std::vector<BoxIdentity> sources;
        if (const auto identity = Files().Identify(source))
            sources.push_back({decoder->box, *identity});
        decoder->unheard = std::make_unique<Reporter>(Files());
        auto recording = std::make_unique<Recording>(Files(), *decoder->unheard, dir, header, sources, false);
        recording->Commit();
        decoder->recording = std::move(recording);
        decoder->recordDir = dir;
        return 0;
    } catch (const Error &e) {
        CopyError(e.message, error, error_size);
    } catch (const std::exception &e) {
        CopyError(std::string("cannot record into ") + dir + ": " + e.what(), error, error_size);
    }
    return -1;
}

void kqs_decoder_lost(kqs_decoder *decoder, int64_t time_us, const char *reason)
{
    if (decoder->recording)
        decoder->recording->SourceGone(decoder->box, UtcMicros(std::chrono::microseconds(time_us)), reason);
}

void kqs_decoder_back(kqs_decoder *decoder, int64_t time_us)
{
    if (decoder->recording)
        decoder->recording->SourceBack(decoder->box, UtcMicros(std::chrono::microseconds(time_us)));
}

int kqs_decoder_close(kqs_decoder *decoder, char *error, size_t error_size)
{
    bool ok = true;
    if (decoder->recording && !decoder->recording->Finish()) {
        ok = false;
        CopyError("the recording into " + decoder->recordDir + " failed: its end record says why", error,
                  error_size);
    }
    delete decoder;
    return ok ? 0 : -1;
}

// HandOutChunk on the decoder's own table: the same framing stage, the
// chunk going to the recording first, as kqmon records before it decodes.
size_t kqs_decoder_feed(kqs_decoder *decoder, int64_t arrival_us, const uint8_t *data, size_t size, size_t capacity,
                        uint8_t *boxes, uint8_t *kinds, uint8_t *lines, uint32_t *codes, uint32_t *values,
                        int64_t *stamps)
{
    if (capacity < size / 5 + 2)
        return size_t(-1);
    const UtcMicros arrival{std::chrono::microseconds(arrival_us)};
    DecodeSink sink(boxes, kinds, lines, codes, values, stamps, decoder->lastStamp);
    std::vector<ChunkObserver *> observers{&sink};
    if (decoder->recording)
        observers.insert(observers.begin(), decoder->recording.get());
    TBoxTable &table = *decoder->table;
    const unsigned box = decoder->box;
    decoder->framing.Pass(box, arrival, data, size, observers, [&](uint8_t b) {
        if (table.Receive(box, b) != KQ_RX_EVENT)
            return;
        uint32_t code, value;
        while (table.Get(code, value))
            sink.Event(box, arrival, code, value);
    });
    if (decoder->recording)
        decoder->recording->Tick(Files().Now());
    decoder->lastStamp = sink.lastStamp();
    return sink.count;
}

} // extern "C"
