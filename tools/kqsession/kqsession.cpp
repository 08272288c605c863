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
//   slips   slip_box (uint8), slip_arrival_us, slip_offset (int64: the
//           box's byte where it shows), slip_same_as_last (uint8: a further
//           trace of the slip before, not counted again); text slip_what
//   summary summary_box, summary_quoted (uint8); text summary_name,
//           summary_value (NULL: no value), as kqmon --summary shows them
//   header  text header_key, header_value (still_recorded: 1 while its
//           recorder holds the index's lock, what it holds so far)
//   end     end_us (int64); text end_failure (NULL: ended cleanly). No
//           row: the recording has no end record.
//   notes   text note: what kqmon says of a session cut short
#include "kqsession.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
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
    std::ifstream in(dir + "/" + kSessionIndexName, std::ios::binary);
    try {
        clocks = ClocksWithStored(clocks, SessionIndexReader(in).ReadHeader());
    } catch (const Error &) {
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
        else
            HandOutChunk(framing, chunk.box, chunk.arrival, chunk.bytes.data(), chunk.bytes.size(), observers);
    }
    return feed.error();
}

int64_t Us(UtcMicros t) { return t.time_since_epoch().count(); }

// Everything a caller may want of every event, stamp, gap and slip: the
// caller asked for the whole session, so it is kept whole.
class Collector : public ChunkObserver {
public:
    explicit Collector(const BoxClocks &clocks) : clocks_(clocks) {}

    void Chunk(unsigned, UtcMicros arrival, const unsigned char *, size_t) override
    {
        latestUs_ = std::max(latestUs_, Us(arrival));
    }

    unsigned takes() const override { return kSlips | kFrames; }

    // The framing slips, as the summary counts them.
    void Slip(unsigned box, UtcMicros arrival, const ::Slip &slip) override
    {
        slipBox.push_back(uint8_t(box));
        slipArrivalUs.push_back(Us(arrival));
        slipOffset.push_back(int64_t(slip.offset));
        slipSameAsLast.push_back(slip.sameAsLast);
        slipWhat.push_back(slip.What());
    }

    void Frame(const FrameSeen &frame) override
    {
        if (!frame.IsStamp())
            return;
        const unsigned box = frame.box;
        const uint32_t stamp = frame.value;
        const UtcMicros arrival = frame.arrival;
        const bool excluded = frame.misframed;
        Box &b = boxes_[box];
        stampBox.push_back(uint8_t(box));
        stampValue.push_back(stamp);
        stampArrivalUs.push_back(Us(arrival));
        stampExcluded.push_back(excluded);
        b.stamp = stamp;
        // The clock fit counts ticks on from its first stamp, across the
        // counter's wraps, leaving misframed stamps out.
        if (!excluded)
            b.ticks = b.ticks ? Unwrap(*b.ticks, stamp) : int64_t(stamp);
    }

    void Event(unsigned box, UtcMicros arrival, uint32_t code, uint32_t value) override
    {
        const Box &b = boxes_[box];
        eventBox.push_back(uint8_t(box));
        eventKind.push_back(uint8_t(kq_event_kind(code)));
        eventLine.push_back(uint8_t(kq_event_line(code)));
        eventCode.push_back(code);
        eventValue.push_back(value);
        eventArrivalUs.push_back(Us(arrival));
        eventStamp.push_back(b.stamp ? int64_t(*b.stamp) : -1);
        eventBoxTimeS.push_back(b.stamp && clocks_[box] ? double(*b.stamp) / *clocks_[box]
                                                        : std::numeric_limits<double>::quiet_NaN());
        eventTicks.push_back(b.ticks.value_or(std::numeric_limits<int64_t>::min()));
    }

    void SourceGone(unsigned box, UtcMicros time, const std::string &reason) override
    {
        latestUs_ = std::max(latestUs_, Us(time));
        if (boxes_[box].goneGap)
            return;
        boxes_[box].goneGap = gapBox.size();
        gapBox.push_back(uint8_t(box));
        gapFromUs.push_back(Us(time));
        gapToUs.push_back(Us(time));
        gapReason.push_back(reason);
    }

    void SourceBack(unsigned box, UtcMicros time) override
    {
        latestUs_ = std::max(latestUs_, Us(time));
        if (const std::optional<size_t> gap = boxes_[box].goneGap)
            gapToUs[*gap] = Us(time);
        boxes_[box].goneGap.reset();
    }

    // At the end of the replay: a gap still open runs to the latest time
    // seen, as in the summary; the host time of each event's stamp comes
    // from its box's clock fit.
    void Complete(const Summary &summary)
    {
        for (Box &b : boxes_)
            if (b.goneGap)
                gapToUs[*b.goneGap] = std::max(gapToUs[*b.goneGap], latestUs_);
        eventHostUs.resize(eventTicks.size());
        for (size_t i = 0; i < eventTicks.size(); ++i) {
            const ClockFit &fit = summary.box(eventBox[i]).fit;
            eventHostUs[i] = fit.fitted && eventTicks[i] != std::numeric_limits<int64_t>::min()
                                 ? double(fit.HostUs(eventTicks[i]))
                                 : std::numeric_limits<double>::quiet_NaN();
        }
        eventTicks = {};
    }

    std::vector<uint8_t> eventBox, eventKind, eventLine;
    std::vector<uint32_t> eventCode, eventValue;
    std::vector<int64_t> eventArrivalUs, eventStamp;
    std::vector<double> eventBoxTimeS, eventHostUs;
    std::vector<uint8_t> stampBox, stampExcluded;
    std::vector<uint32_t> stampValue;
    std::vector<int64_t> stampArrivalUs;
    std::vector<uint8_t> gapBox;
    std::vector<int64_t> gapFromUs, gapToUs;
    std::vector<std::string> gapReason;
    std::vector<uint8_t> slipBox, slipSameAsLast;
    std::vector<int64_t> slipArrivalUs, slipOffset;
    std::vector<std::string> slipWhat;

private:
    struct Box {
        std::optional<uint32_t> stamp;
        std::optional<int64_t> ticks;
        std::optional<size_t> goneGap;
    };
    BoxClocks clocks_;
    std::array<Box, 5> boxes_;
    std::vector<int64_t> eventTicks;
    int64_t latestUs_ = 0;
};

// A column: its table, and its values laid out as the caller's array is.
struct Column {
    const char *table;
    const void *data;
    size_t elementSize;
};

// A text cell per row; absent where there is no value.
using TextColumn = std::vector<std::optional<std::string>>;

} // namespace

struct kqs_session {
    std::optional<std::string> error;
    Collector collected;
    std::map<std::string, size_t> rows;
    std::map<std::string, Column> columns;
    std::map<std::string, TextColumn> texts;
    std::vector<uint8_t> summaryBox, summaryQuoted;
    std::vector<int64_t> endUs;

    explicit kqs_session(const BoxClocks &clocks) : collected(clocks) {}

    template <typename T> void Add(const char *table, const char *name, const std::vector<T> &values)
    {
        rows[table] = values.size();
        columns[name] = {table, values.data(), sizeof(T)};
    }
    void AddText(const char *table, const char *name, TextColumn values)
    {
        rows[table] = values.size();
        texts[name] = std::move(values);
    }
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
    put("still_recorded", replay.stillRecorded() ? "1" : "0");
    s.AddText("header", "header_key", std::move(keys));
    s.AddText("header", "header_value", std::move(values));

    // How the recording ended, as the replay read it from the index.
    TextColumn failure;
    if (const auto &ending = replay.ending()) {
        s.endUs.push_back(ending->timeUs);
        failure.push_back(ending->failure.empty() ? std::nullopt : std::optional<std::string>(ending->failure));
    }
    s.Add("end", "end_us", s.endUs);
    s.AddText("end", "end_failure", std::move(failure));
}

void Open(kqs_session &s, const std::string &dir, const BoxClocks &clocks)
{
    Collector &c = s.collected;
    Summary summary(clocks);
    SessionReplay replay(dir);
    // A recording still going is not one cut short: what it holds so far.
    replay.SetLive(Files().Locked(replay.indexPath()));
    summary.SetBoxes(SessionBoxes(replay));
    Reporter unheard(Files()); // a library writes nothing on standard error
    SummaryCounter counter(summary, unheard);
    if (const std::optional<Error> error = Play(replay, {&c, &counter}))
        s.error = error->message;
    counter.EndGaps(std::nullopt);
    for (unsigned box : summary.Boxes())
        summary.SetMissing(box, replay.missingBytes(box));
    summary.FitClocks();
    c.Complete(summary);

    s.Add("events", "event_box", c.eventBox);
    s.Add("events", "event_kind", c.eventKind);
    s.Add("events", "event_line", c.eventLine);
    s.Add("events", "event_code", c.eventCode);
    s.Add("events", "event_value", c.eventValue);
    s.Add("events", "event_arrival_us", c.eventArrivalUs);
    s.Add("events", "event_stamp", c.eventStamp);
    s.Add("events", "event_box_time_s", c.eventBoxTimeS);
    s.Add("events", "event_host_us", c.eventHostUs);
    s.Add("stamps", "stamp_box", c.stampBox);
    s.Add("stamps", "stamp_value", c.stampValue);
    s.Add("stamps", "stamp_arrival_us", c.stampArrivalUs);
    s.Add("stamps", "stamp_excluded", c.stampExcluded);
    s.Add("gaps", "gap_box", c.gapBox);
    s.Add("gaps", "gap_from_us", c.gapFromUs);
    s.Add("gaps", "gap_to_us", c.gapToUs);
    s.AddText("gaps", "gap_reason", Texts(c.gapReason));
    s.Add("slips", "slip_box", c.slipBox);
    s.Add("slips", "slip_arrival_us", c.slipArrivalUs);
    s.Add("slips", "slip_offset", c.slipOffset);
    s.Add("slips", "slip_same_as_last", c.slipSameAsLast);
    s.AddText("slips", "slip_what", Texts(c.slipWhat));
    s.AddText("notes", "note", Texts(replay.notes()));

    TextColumn names, values;
    for (unsigned box : summary.Boxes())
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
    try {
        const BoxClocks clocks = ClocksOf(box_clocks, dir);
        auto s = std::make_unique<kqs_session>(clocks);
        try {
            Open(*s, dir, clocks);
        } catch (const Error &e) {
            s->error = e.message;
        } catch (const std::exception &e) {
            s->error = std::string(dir) + ": " + e.what();
        }
        return s.release();
    } catch (...) {
        return nullptr;
    }
}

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
    const Column &c = found->second;
    const size_t rows = kqs_rows(session, c.table);
    if (first > rows || count > rows - first)
        return -1;
    if (count > 0)
        std::memcpy(out, static_cast<const char *>(c.data) + first * c.elementSize, count * c.elementSize);
    return 0;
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
    try {
        const BoxClocks clocks = ClocksOf(box_clocks, dir);
        TimeText time(TimeMode::Relative, clocks);
        const FormatSettings settings{true, time.Width(), false, clocks, {}, {}};
        const FormatEntry &bids = *FindFormat("bids");
        const std::unique_ptr<Formatter> format = bids.make(settings);
        Reporter unheard(Files()); // a library writes nothing on standard error
        OutputQueue out(std::numeric_limits<uint64_t>::max(), unheard);
        Printer printer(out, *format, &time, EventFilter{}, false);
        SessionReplay replay(dir);
        replay.SetLive(Files().Locked(replay.indexPath()));
        format->Header(out);
        if (const std::optional<Error> failed = Play(replay, {&printer})) {
            CopyError(failed->message, error, error_size);
            return -1;
        }
        format->Finish(out);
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
