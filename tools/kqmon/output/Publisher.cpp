/*
 * Turns what the loop observes (chunks, events, stamps, slips, source changes, markers, ticks)
 * into topic-tagged JSON messages on a MessageSocket. Each message is built in a reused buffer
 * (frame_, text_ or in place at the end of a box's batch), and Send closes it with its topic's
 * sequence number. Send then routes it alone, into that batch, both or neither, using flags that
 * Listen works out again only when the socket's subscriptions change. Deliver hands frames to the
 * socket; once a waiting run meets a full queue, that message and every later one queue in held_
 * in order until SendHeld drains them. Tick flushes batches and schedules hellos, and Finish
 * drains everything and sends end with the totals.
 */
#include "Publisher.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "UtcTime.h"
#include "kqlib.h"
#include "JsonlFields.h"
#include "MarkerText.h"
#include "Text.h"

using namespace std::chrono_literals;

namespace {

// Tick schedules each next hello this far ahead, and hello reports it as hello_every_s.
constexpr auto kHelloEvery = 2s;

// A JSON string of any text (a source's name, a reason in words).
std::string Quoted(const std::string &s)
{
    std::string q = "\"";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            q += '\\';
            q += c;
        } else if (u < 0x20) {
            char escape[8];
            char *p = text::Copy(escape, "\\u00");
            p = text::HexByte(p, u);
            q.append(escape, p);
        } else {
            q += c;
        }
    }
    return q + "\"";
}

// A subscriber that stopped reading holds up the end of a run no longer
// than this: the end goes to the others, and the socket's own linger is
// spent on the last messages.
constexpr int kEndWaitMs = 1000;

// A signed number, as std::to_string writes it.
char *SignedDecimal(char *p, int64_t v)
{
    // Negating in unsigned arithmetic gives the magnitude even for INT64_MIN, where -v would
    // overflow; v = -5 gives 0 - 5 wrapped, which is 5, written after the '-'.
    if (v < 0) {
        *p++ = '-';
        return text::Decimal(p, uint64_t(0) - uint64_t(v));
    }
    return text::Decimal(p, uint64_t(v));
}

bool IsPort(const std::string &text)
{
    // One to five digits whose value lies in 1..65535, so "0" and "65536" fail and "080" passes as
    // 80; the length check keeps atoi far from overflow.
    return !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos &&
           std::atoi(text.c_str()) >= 1 && std::atoi(text.c_str()) <= 65535;
}

} // namespace

std::optional<std::string> PublishEndpoint(const std::string &text, std::string &error)
{
    // Every error message starts with this list of accepted forms.
    const std::string forms = "--publish takes tcp://HOST:PORT, ipc://PATH or a port alone (on 127.0.0.1)";
    if (IsPort(text))
        return "tcp://127.0.0.1:" + text;
    if (text.rfind("ipc://", 0) == 0 && text.size() > 6)
        return text;
    if (text.rfind("tcp://", 0) == 0) {
        const std::string rest = text.substr(6);
        const size_t colon = rest.rfind(':');
        const std::string host = colon == std::string::npos ? "" : rest.substr(0, colon);
        const std::string port = colon == std::string::npos ? "" : rest.substr(colon + 1);
        const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
        if (host.empty() || (!bracketed && host.find_first_of(":[]") != std::string::npos)) {
            error = forms + "; '" + text + "' names no host (every address: tcp://*:PORT; an IPv6 address "
                                           "in brackets)";
            return std::nullopt;
        }
        if (port != "*" && !IsPort(port)) {
            error = forms + "; in '" + text + "' the port must be a number from 1 to 65535, or *";
            return std::nullopt;
        }
        return text;
    }
    error = forms + ", got '" + text + "'";
    return std::nullopt;
}

// Only a reference to the socket is kept, so the socket must outlive the publisher.
Publisher::Publisher(MessageSocket &socket, PublishedRun run, bool raw, bool wait)
    : socket_(socket), run_(std::move(run)), raw_(raw), wait_(wait)
{
}

char *Publisher::Arrival(char *p, int64_t us)
{
    // The messages of a chunk share its arrival, and many chunks a second
    // share the date and time to the second.
    if (us != arrivalUs_ || arrivalSize_ == 0) {
        // Floor division, so a negative time still leaves a fraction from 0 to 999999: us = -1
        // gives second -1 and fraction 999999, while 1'500'000 gives second 1 and fraction 500000.
        const int64_t second = us >= 0 ? us / 1'000'000 : -((-us + 999'999) / 1'000'000);
        if (second != second_ || dateSize_ == 0) {
            second_ = second;
            // The date text is rewritten only when the second changes, then reused by every
            // arrival within it.
            dateSize_ = size_t(WriteDateTime(date_, second * 1'000'000, 0) - date_);
        }
        char *a = text::Copy(arrival_, "\"time\":\"");
        a = text::Copy(a, std::string_view(date_, dateSize_));
        *a++ = '.';
        // The fraction is always six digits, so 5 µs prints as .000005.
        a = text::Digits(a, uint64_t(us - second * 1'000'000), 6);
        a = text::Copy(a, "Z\",\"arrival_us\":");
        a = SignedDecimal(a, us);
        arrivalUs_ = us;
        arrivalSize_ = size_t(a - arrival_);
    }
    // A repeat of the same arrival copies the cached fields without formatting anything.
    return text::Copy(p, std::string_view(arrival_, arrivalSize_));
}

std::string_view Publisher::BoxTopic(const char *kind, unsigned box)
{
    // Writes into topic_, so the returned view holds only until the next write there (BoxTopic or
    // Event).
    char *p = text::Copy(topic_, kind);
    *p++ = '/';
    p = text::Decimal(p, box);
    return std::string_view(topic_, size_t(p - topic_));
}

void Publisher::Send(std::string_view topic, uint64_t &seq, char *body, char *end, Route route,
                     const std::string_view *bytes)
{
    // The caller must leave room past `end`: frame_'s full size, text_'s 32 spare bytes, or the
    // kFrameSize reserved by Start.
    end = text::Copy(end, ",\"seq\":");
    // The sequence number advances even when the socket later drops the message.
    end = text::Decimal(end, seq++);
    *end++ = '}';
    const std::string_view json(body, size_t(end - body));
    // A message sent alone is counted when Deliver hands it over; one that goes only to a batch is
    // counted here, so each message counts once.
    if (route.alone)
        Deliver(topic, json, bytes, 1, true);
    else
        ++published_;
    if (route.batch < 0)
        return;
    Batch &b = batch_[size_t(route.batch)];
    // A body built in place already sits at the batch's end; one built in frame_ or text_ is
    // copied there.
    if (body != b.End()) {
        b.Reserve(json.size() + 1);
        std::memcpy(b.End(), json.data(), json.size());
    }
    b.size += json.size();
    b.data[b.size++] = '\n';
    ++b.lines;
    // Reaching 64 KiB flushes the batches of every box, not just this one.
    if (b.size >= kBatchBytes)
        FlushBatches();
}

void Publisher::Batch::Reserve(size_t n)
{
    if (size + n <= capacity)
        return;
    // The first growth jumps to at least kBatchBytes + 2 * kFrameSize: from empty with n = 384,
    // that is max(384, 65536 + 768) = 66304 bytes.
    const size_t grown = std::max(size + n, kBatchBytes + 2 * kFrameSize);
    std::unique_ptr<char[]> more(new char[grown]);
    if (size)
        std::memcpy(more.get(), data.get(), size);
    data = std::move(more);
    capacity = grown;
}

char *Publisher::Start(Route route)
{
    // A message that also goes alone is built in frame_ and copied into the batch by Send.
    if (route.alone || route.batch < 0)
        return frame_;
    Batch &b = batch_[size_t(route.batch)];
    b.Reserve(kFrameSize);
    return b.End();
}

void Publisher::Deliver(std::string_view topic, std::string_view body, const std::string_view *bytes, uint64_t lines,
                        bool counted)
{
    // The third frame exists only when bytes are given; the empty view is never sent.
    const std::string_view frames[3] = {topic, body, bytes ? *bytes : std::string_view()};
    const size_t count = bytes ? 3 : 2;
    // While anything is held, a new message queues behind it so the order stays the same.
    if (held_.empty()) {
        switch (socket_.Send(frames, count, wait_ ? MessageSocket::Waiting : MessageSocket::Dropping)) {
        case MessageSocket::Sent::All:
            published_ += counted;
            return;
        // Full falls through to holding the message.
        case MessageSocket::Sent::Full:
            break;
        // Some subscribers got it: it counts as published, but its lines also count as dropped.
        case MessageSocket::Sent::Some:
            published_ += counted;
            dropped_ += lines;
            return;
        case MessageSocket::Sent::None:
            dropped_ += lines;
            return;
        }
    }
    // After those held back, in order.
    held_.push_back({std::string(topic), std::string(body), std::string(frames[2]), bytes != nullptr, lines, counted});
}

void Publisher::FlushBatches()
{
    for (unsigned box = 0; box < kBoxes; ++box) {
        Batch &b = batch_[box];
        if (b.lines == 0)
            continue;
        // The header frame is built in frame_, and the batch's lines go as the third frame.
        char *p = text::Copy(frame_, "{\"box\":");
        p = text::Decimal(p, box);
        p = text::Copy(p, ",\"count\":");
        p = text::Decimal(p, b.lines);
        p = text::Copy(p, ",\"seq\":");
        p = text::Decimal(p, b.seq++);
        *p++ = '}';
        const std::string_view bytes(b.data.get(), b.size);
        // Not counted, since Send already counted each line; lines is passed so drops count per
        // line.
        Deliver(BoxTopic("batch", box), std::string_view(frame_, size_t(p - frame_)), &bytes, b.lines, false);
        // Only size and count reset; the buffer and its capacity stay for the next lines.
        b.size = 0;
        b.lines = 0;
    }
}

void Publisher::SendText(std::string_view topic, uint64_t &seq, Route route)
{
    // 32 bytes cover ,"seq": (7), up to 20 digits and '}' (28 in all).
    text_.append(32, '\0'); // room for the sequence number
    char *body = text_.data();
    Send(topic, seq, body, body + text_.size() - 32, route);
}

void Publisher::SendHeld(int waitMs)
{
    while (!held_.empty()) {
        const Held &h = held_.front();
        const std::string_view frames[3] = {h.topic, h.body, h.bytes};
        const size_t count = h.hasBytes ? 3 : 2;
        const MessageSocket::Sent sent = waitMs > 0 ? socket_.SendWhenRoom(frames, count, waitMs)
                                                    : socket_.Send(frames, count, MessageSocket::Dropping);
        // Full leaves the front message held for the next call.
        if (sent == MessageSocket::Sent::Full)
            return;
        if (sent != MessageSocket::Sent::None)
            published_ += h.counted;
        if (sent != MessageSocket::Sent::All)
            dropped_ += h.lines;
        held_.pop_front();
    }
}

void Publisher::Listen()
{
    // Listened is called every time; the topic flags are rebuilt only when Subscriptions() differs
    // from the last value seen.
    socket_.Listened();
    if (socket_.Subscriptions() == subscriptions_)
        return;
    subscriptions_ = socket_.Subscriptions();
    char topic[32];
    markerHeard_ = socket_.Wants("marker/", true);
    for (unsigned box = 0; box < kBoxes; ++box) {
        const auto heard = [&](const char *kind) { return socket_.Wants(BoxTopic(kind, box), true); };
        stampHeard_[box] = heard("stamp");
        slipHeard_[box] = heard("slip");
        rawHeard_[box] = heard("raw");
        // batch/ is the only topic asked with false as Wants' second argument.
        batchHeard_[box] = socket_.Wants(BoxTopic("batch", box), false);
        for (unsigned kind = 0; kind < 8; ++kind)
            for (unsigned line = 0; line < 4; ++line) {
                char *t = text::Copy(topic, "event/");
                t = text::Decimal(t, box);
                *t++ = '/';
                t = text::Decimal(t, kind);
                *t++ = '/';
                t = text::Decimal(t, line);
                eventHeard_[(box * 8 + kind) * 4 + line] =
                    socket_.Wants(std::string_view(topic, size_t(t - topic)), true);
            }
    }
}

void Publisher::CatchUp(std::chrono::milliseconds wait)
{
    SendHeld(int(wait.count()));
    // The rest go as soon as the first found room, without waiting again.
    if (!held_.empty())
        return;
    // A hello deferred by Tick goes only once nothing is held.
    if (helloDue_) {
        helloDue_ = false;
        Hello();
    }
}

void Publisher::Hello()
{
    text_ = "{\"kqmon\":\"" KQMON_VERSION "\",\"kqlib\":\"" KQLIB_VERSION "\",\"start\":\"" +
            FormatUtc(run_.startUs, 6) + "\",\"start_us\":" + std::to_string(run_.startUs) + ",\"boxes\":[";
    for (size_t i = 0; i < run_.boxes.size(); ++i)
        text_ += std::string(i ? "," : "") + "{\"box\":" + std::to_string(run_.boxes[i].first) +
                 ",\"source\":" + Quoted(run_.boxes[i].second) + "}";
    // An empty replay is written as null, not as an empty string.
    text_ += "],\"replay\":" + (run_.replay.empty() ? std::string("null") : Quoted(run_.replay)) +
             ",\"raw\":" + (raw_ ? "true" : "false") + ",\"batch\":true" +
             ",\"hello_every_s\":" + std::to_string(std::chrono::seconds(kHelloEvery).count());
    // Sent alone and never batched, whether or not anyone subscribes.
    SendText("hello", helloSeq_, {true, -1});
}

void Publisher::Tick(platform::Clock::time_point now)
{
    // Joined is asked every tick: it also answers the engine's questions
    // (who may join).
    const bool joined = socket_.Joined();
    Listen();
    FlushBatches();
    // The first tick always sends, as does any join; an unsent hello becomes helloDue_.
    if (!nextHello_ || now >= *nextHello_ || joined) {
        // Held back, hellos would pile up behind a subscriber that stopped
        // reading: one goes once the rest went.
        if (held_.empty())
            Hello();
        else
            helloDue_ = true;
        // The schedule moves on even when the hello is only marked due.
        nextHello_ = now + kHelloEvery;
    }
}

void Publisher::Chunk(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size)
{
    // Whom each topic reaches is asked once a chunk, before its messages.
    Listen();
    // Without raw publishing, chunks add no messages and advance no sequence number.
    if (!raw_)
        return;
    if (!rawHeard_[box]) {
        ++rawSeq_[box];
        ++published_;
        return;
    }
    char *p = text::Copy(frame_, "{\"box\":");
    p = text::Decimal(p, box);
    *p++ = ',';
    p = Arrival(p, arrival.time_since_epoch().count());
    p = text::Copy(p, ",\"size\":");
    p = text::Decimal(p, size);
    const std::string_view raw(reinterpret_cast<const char *>(bytes), size);
    // Sent alone, with the chunk's bytes as the third frame.
    Send(BoxTopic("raw", box), rawSeq_[box], frame_, p, {true, -1}, &raw);
}

void Publisher::Slip(unsigned box, UtcMicros arrival, const ::Slip &slip)
{
    // A repeated slip is neither sent nor counted, and advances no sequence number.
    if (slip.sameAsLast)
        return;
    const Route route = RouteOf(slipHeard_[box], box);
    if (route.Nowhere()) {
        ++slipSeq_[box];
        ++published_;
        return;
    }
    // Built in text_, since the slip's words have no fixed length.
    text_ = "{\"box\":" + std::to_string(box) + ",\"event\":\"slip\",\"slip\":" + Quoted(slip.What()) +
            ",\"offset\":" + std::to_string(slip.offset) + ",";
    char time[96];
    // 96 bytes match arrival_, the largest text Arrival copies.
    text_.append(time, Arrival(time, arrival.time_since_epoch().count()));
    SendText(BoxTopic("slip", box), slipSeq_[box], route);
}

void Publisher::Stamp(unsigned box, UtcMicros arrival, uint32_t stamp)
{
    const Route route = RouteOf(stampHeard_[box], box);
    if (route.Nowhere()) {
        ++stampSeq_[box];
        ++published_;
        return;
    }
    char *const body = Start(route);
    char *p = body;
    *p++ = '{';
    p = Arrival(p, arrival.time_since_epoch().count());
    *p++ = ',';
    p = jsonl::StampFields(p, box, stamp, "stamp_frame");
    // Send reads the topic only for a message going alone, so otherwise an empty view goes.
    Send(route.alone ? BoxTopic("stamp", box) : std::string_view(), stampSeq_[box], body, p, route);
}

void Publisher::Event(unsigned box, UtcMicros arrival, uint32_t code, uint32_t value)
{
    const EventLine e{box, kq_event_kind(code), kq_event_line(code), code, value, arrival.time_since_epoch().count()};
    const size_t topic = (box * 8 + e.kind) * 4 + e.line;
    const Route route = RouteOf(eventHeard_[topic], box);
    if (route.Nowhere()) {
        ++eventSeq_[topic];
        ++published_;
        return;
    }
    char *const body = Start(route);
    char *p = body;
    *p++ = '{';
    p = Arrival(p, e.arrival);
    *p++ = ',';
    p = jsonl::EventFields(p, e);
    p = text::Copy(p, ",\"box_stamp\":");
    // Each event also carries Get_TStamp's value for its box.
    p = text::Decimal(p, Get_TStamp(box));
    // Left at topic_'s start when the event is not alone, making the view below empty.
    char *t = topic_;
    if (route.alone) {
        t = text::Copy(t, "event/");
        t = text::Decimal(t, box);
        *t++ = '/';
        t = text::Decimal(t, e.kind);
        *t++ = '/';
        t = text::Decimal(t, e.line);
    }
    Send(std::string_view(topic_, size_t(t - topic_)), eventSeq_[topic], body, p, route);
}

void Publisher::SourceGone(unsigned box, UtcMicros time, const std::string &reason)
{
    text_ = "{\"box\":" + std::to_string(box) + ",\"event\":\"gone\",\"reason\":" + Quoted(reason) + ",";
    char at[96];
    text_.append(at, Arrival(at, time.time_since_epoch().count()));
    // Source changes always go alone, whoever subscribes, and into the batch when batch/BOX is
    // heard.
    SendText(BoxTopic("source", box), sourceSeq_[box], RouteOf(true, box));
}

void Publisher::SourceBack(unsigned box, UtcMicros time)
{
    text_ = "{\"box\":" + std::to_string(box) + ",\"event\":\"back\",";
    char at[96];
    text_.append(at, Arrival(at, time.time_since_epoch().count()));
    SendText(BoxTopic("source", box), sourceSeq_[box], RouteOf(true, box));
}

void Publisher::Marker(const MarkerSeen &marker)
{
    // Markers come between chunks, perhaps long after the last one asked.
    Listen();
    if (!markerHeard_) {
        ++markerSeq_;
        ++published_;
        return;
    }
    const MarkerLine m{marker.arrival.time_since_epoch().count(), marker.sentUs, marker.label, marker.fields};
    // Room(m) plus 96 bytes for the arrival fields and braces; the resize trims to what was
    // written, so SendText's 32 bytes follow it.
    text_.assign(marker_text::Room(m) + 96, '\0');
    char *p = text_.data();
    *p++ = '{';
    p = Arrival(p, m.arrival);
    *p++ = ',';
    p = jsonl::MarkerFields(p, m, {});
    text_.resize(size_t(p - text_.data()));
    SendText("marker/", markerSeq_, {true, -1});
}

bool Publisher::Finish()
{
    // Whatever is still held back (a run stopped while a subscriber did not
    // read) goes to those that read, the last batches after it.
    FlushBatches();
    // Zero wait: held messages go to readers with room and count as dropped for the others.
    SendHeld(0);
    // The totals are taken before the end message counts itself.
    text_ = "{\"published\":" + std::to_string(published_) + ",\"dropped\":" + std::to_string(dropped_);
    // The end is waited for a moment: a subscriber that reads gets it.
    text_.append(32, '\0');
    char *body = text_.data();
    char *end = text::Copy(body + text_.size() - 32, ",\"seq\":");
    end = text::Decimal(end, endSeq_++);
    *end++ = '}';
    const std::string_view frames[2] = {"end", std::string_view(body, size_t(end - body))};
    // Waits up to kEndWaitMs for room; if still full, sends once more, dropping for full queues.
    MessageSocket::Sent sent = socket_.SendWhenRoom(frames, 2, kEndWaitMs);
    if (sent == MessageSocket::Sent::Full)
        sent = socket_.Send(frames, 2, MessageSocket::Dropping);
    if (sent != MessageSocket::Sent::None)
        ++published_;
    if (sent != MessageSocket::Sent::All)
        ++dropped_;
    // Returns true on every path.
    return true;
}
