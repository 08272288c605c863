#include "Publisher.h"

#include <cstdlib>

#include "UtcTime.h"
#include "kqlib.h"
#include "JsonlFields.h"
#include "MarkerText.h"
#include "Text.h"

using namespace std::chrono_literals;

namespace {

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
    if (v < 0) {
        *p++ = '-';
        return text::Decimal(p, uint64_t(0) - uint64_t(v));
    }
    return text::Decimal(p, uint64_t(v));
}

bool IsPort(const std::string &text)
{
    return !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos &&
           std::atoi(text.c_str()) >= 1 && std::atoi(text.c_str()) <= 65535;
}

} // namespace

std::optional<std::string> PublishEndpoint(const std::string &text, std::string &error)
{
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

Publisher::Publisher(MessageSocket &socket, PublishedRun run, bool raw, bool wait)
    : socket_(socket), run_(std::move(run)), raw_(raw), wait_(wait)
{
}

char *Publisher::Arrival(char *p, int64_t us)
{
    // The messages of a chunk share its arrival, and many chunks a second
    // share the date and time to the second.
    if (us != arrivalUs_ || arrivalSize_ == 0) {
        const int64_t second = us >= 0 ? us / 1'000'000 : -((-us + 999'999) / 1'000'000);
        if (second != second_ || dateSize_ == 0) {
            second_ = second;
            dateSize_ = size_t(WriteDateTime(date_, second * 1'000'000, 0) - date_);
        }
        char *a = text::Copy(arrival_, "\"time\":\"");
        a = text::Copy(a, std::string_view(date_, dateSize_));
        *a++ = '.';
        a = text::Digits(a, uint64_t(us - second * 1'000'000), 6);
        a = text::Copy(a, "Z\",\"arrival_us\":");
        a = SignedDecimal(a, us);
        arrivalUs_ = us;
        arrivalSize_ = size_t(a - arrival_);
    }
    return text::Copy(p, std::string_view(arrival_, arrivalSize_));
}

std::string_view Publisher::BoxTopic(const char *kind, unsigned box)
{
    char *p = text::Copy(topic_, kind);
    *p++ = '/';
    p = text::Decimal(p, box);
    return std::string_view(topic_, size_t(p - topic_));
}

void Publisher::Send(std::string_view topic, uint64_t &seq, char *body, char *end, const std::string_view *bytes)
{
    end = text::Copy(end, ",\"seq\":");
    end = text::Decimal(end, seq++);
    *end++ = '}';
    const std::string_view frames[3] = {topic, std::string_view(body, size_t(end - body)),
                                        bytes ? *bytes : std::string_view()};
    const size_t count = bytes ? 3 : 2;
    if (!held_.empty()) { // after those held back, in order
        held_.push_back({std::string(topic), std::string(frames[1]), std::string(frames[2]), bytes != nullptr});
        return;
    }
    switch (socket_.Send(frames, count, wait_ ? MessageSocket::Waiting : MessageSocket::Dropping)) {
    case MessageSocket::Sent::All:
        ++published_;
        break;
    case MessageSocket::Sent::Full:
        held_.push_back({std::string(topic), std::string(frames[1]), std::string(frames[2]), bytes != nullptr});
        break;
    case MessageSocket::Sent::Some:
        ++published_;
        ++dropped_;
        break;
    case MessageSocket::Sent::None:
        ++dropped_;
        break;
    }
}

void Publisher::SendText(std::string_view topic, uint64_t &seq, const std::string_view *bytes)
{
    text_.append(32, '\0'); // room for the sequence number
    char *body = text_.data();
    Send(topic, seq, body, body + text_.size() - 32, bytes);
}

void Publisher::SendHeld(int waitMs)
{
    while (!held_.empty()) {
        const Held &h = held_.front();
        const std::string_view frames[3] = {h.topic, h.body, h.bytes};
        const size_t count = h.hasBytes ? 3 : 2;
        const MessageSocket::Sent sent = waitMs > 0 ? socket_.SendWhenRoom(frames, count, waitMs)
                                                    : socket_.Send(frames, count, MessageSocket::Dropping);
        if (sent == MessageSocket::Sent::Full)
            return;
        if (sent != MessageSocket::Sent::None)
            ++published_;
        if (sent != MessageSocket::Sent::All)
            ++dropped_;
        held_.pop_front();
    }
}

void Publisher::CatchUp(std::chrono::milliseconds wait)
{
    SendHeld(int(wait.count()));
    // The rest go as soon as the first found room, without waiting again.
    if (!held_.empty())
        return;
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
    text_ += "],\"replay\":" + (run_.replay.empty() ? std::string("null") : Quoted(run_.replay)) +
             ",\"raw\":" + (raw_ ? "true" : "false") +
             ",\"hello_every_s\":" + std::to_string(std::chrono::seconds(kHelloEvery).count());
    SendText("hello", helloSeq_);
}

void Publisher::Tick(platform::Clock::time_point now)
{
    // Joined is asked every tick: it also answers the engine's questions
    // (who may join).
    const bool joined = socket_.Joined();
    listened_ = socket_.Listened();
    if (!nextHello_ || now >= *nextHello_ || joined) {
        // Held back, hellos would pile up behind a subscriber that stopped
        // reading: one goes once the rest went.
        if (held_.empty())
            Hello();
        else
            helloDue_ = true;
        nextHello_ = now + kHelloEvery;
    }
}

// Without a subscriber a message goes nowhere: it is counted (its topic's
// sequence number too, as a subscriber that joins later would see it) but
// not made. Whether one listens is asked once a chunk, before its
// messages.
bool Publisher::Unheard(uint64_t &seq)
{
    if (listened_ || !held_.empty())
        return false;
    ++seq;
    ++published_;
    return true;
}

void Publisher::Chunk(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size)
{
    listened_ = socket_.Listened();
    if (!raw_ || Unheard(rawSeq_[box]))
        return;
    char *p = text::Copy(frame_, "{\"box\":");
    p = text::Decimal(p, box);
    *p++ = ',';
    p = Arrival(p, arrival.time_since_epoch().count());
    p = text::Copy(p, ",\"size\":");
    p = text::Decimal(p, size);
    const std::string_view raw(reinterpret_cast<const char *>(bytes), size);
    Send(BoxTopic("raw", box), rawSeq_[box], frame_, p, &raw);
}

void Publisher::Slip(unsigned box, UtcMicros arrival, const ::Slip &slip)
{
    if (slip.sameAsLast || Unheard(slipSeq_[box]))
        return;
    text_ = "{\"box\":" + std::to_string(box) + ",\"event\":\"slip\",\"slip\":" + Quoted(slip.What()) +
            ",\"offset\":" + std::to_string(slip.offset) + ",";
    char time[96];
    text_.append(time, Arrival(time, arrival.time_since_epoch().count()));
    SendText(BoxTopic("slip", box), slipSeq_[box]);
}

void Publisher::Stamp(unsigned box, UtcMicros arrival, uint32_t stamp)
{
    if (Unheard(stampSeq_[box]))
        return;
    char *p = frame_;
    *p++ = '{';
    p = Arrival(p, arrival.time_since_epoch().count());
    *p++ = ',';
    p = jsonl::StampFields(p, box, stamp, "stamp_frame");
    Send(BoxTopic("stamp", box), stampSeq_[box], frame_, p);
}

void Publisher::Event(unsigned box, UtcMicros arrival, uint32_t code, uint32_t value)
{
    const EventLine e{box, kq_event_kind(code), kq_event_line(code), code, value, arrival.time_since_epoch().count()};
    if (Unheard(eventSeq_[(box * 8 + e.kind) * 4 + e.line]))
        return;
    char *p = frame_;
    *p++ = '{';
    p = Arrival(p, e.arrival);
    *p++ = ',';
    p = jsonl::EventFields(p, e);
    p = text::Copy(p, ",\"box_stamp\":");
    p = text::Decimal(p, Get_TStamp(box));
    char *t = text::Copy(topic_, "event/");
    t = text::Decimal(t, box);
    *t++ = '/';
    t = text::Decimal(t, e.kind);
    *t++ = '/';
    t = text::Decimal(t, e.line);
    Send(std::string_view(topic_, size_t(t - topic_)), eventSeq_[(box * 8 + e.kind) * 4 + e.line], frame_, p);
}

void Publisher::SourceGone(unsigned box, UtcMicros time, const std::string &reason)
{
    text_ = "{\"box\":" + std::to_string(box) + ",\"event\":\"gone\",\"reason\":" + Quoted(reason) + ",";
    char at[96];
    text_.append(at, Arrival(at, time.time_since_epoch().count()));
    SendText(BoxTopic("source", box), sourceSeq_[box]);
}

void Publisher::SourceBack(unsigned box, UtcMicros time)
{
    text_ = "{\"box\":" + std::to_string(box) + ",\"event\":\"back\",";
    char at[96];
    text_.append(at, Arrival(at, time.time_since_epoch().count()));
    SendText(BoxTopic("source", box), sourceSeq_[box]);
}

void Publisher::Marker(const MarkerSeen &marker)
{
    // Markers come between chunks, perhaps long after the last one asked.
    listened_ = socket_.Listened();
    if (Unheard(markerSeq_))
        return;
    const MarkerLine m{marker.arrival.time_since_epoch().count(), marker.sentUs, marker.label, marker.fields};
    text_.assign(marker_text::Room(m) + 96, '\0');
    char *p = text_.data();
    *p++ = '{';
    p = Arrival(p, m.arrival);
    *p++ = ',';
    p = jsonl::MarkerFields(p, m, {});
    text_.resize(size_t(p - text_.data()));
    SendText("marker/", markerSeq_);
}

bool Publisher::Finish()
{
    // Whatever is still held back (a run stopped while a subscriber did not
    // read) goes to those that read.
    SendHeld(0);
    text_ = "{\"published\":" + std::to_string(published_) + ",\"dropped\":" + std::to_string(dropped_);
    // The end is waited for a moment: a subscriber that reads gets it.
    text_.append(32, '\0');
    char *body = text_.data();
    char *end = text::Copy(body + text_.size() - 32, ",\"seq\":");
    end = text::Decimal(end, endSeq_++);
    *end++ = '}';
    const std::string_view frames[2] = {"end", std::string_view(body, size_t(end - body))};
    MessageSocket::Sent sent = socket_.SendWhenRoom(frames, 2, kEndWaitMs);
    if (sent == MessageSocket::Sent::Full)
        sent = socket_.Send(frames, 2, MessageSocket::Dropping);
    if (sent != MessageSocket::Sent::None)
        ++published_;
    if (sent != MessageSocket::Sent::All)
        ++dropped_;
    return true;
}
