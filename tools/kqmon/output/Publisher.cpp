#include "Publisher.h"

#include <cstdlib>

#include "UtcTime.h"
#include "kqlib.h"
#include "JsonlFields.h"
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

// "time":"...Z","arrival_us":N
std::string Arrival(UtcMicros arrival)
{
    const int64_t us = arrival.time_since_epoch().count();
    return "\"time\":\"" + FormatUtc(us, 6) + "\",\"arrival_us\":" + std::to_string(us);
}

std::string BoxTopic(const char *kind, unsigned box) { return std::string(kind) + "/" + std::to_string(box); }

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

Publisher::Publisher(MessageSocket &socket, PublishedRun run, bool raw)
    : socket_(socket), run_(std::move(run)), raw_(raw)
{
}

void Publisher::Send(const std::string &topic, std::string &body, std::optional<std::string_view> bytes)
{
    uint64_t &seq = sequence_[topic];
    body += ",\"seq\":" + std::to_string(seq++) + "}";
    std::vector<std::string_view> frames = {topic, body};
    if (bytes)
        frames.push_back(*bytes);
    if (socket_.Send(frames))
        ++published_;
    else
        ++dropped_;
}

void Publisher::Hello()
{
    std::string body = "{\"kqmon\":\"" KQMON_VERSION "\",\"kqlib\":\"" KQLIB_VERSION "\",\"start\":\"" +
                       FormatUtc(run_.startUs, 6) + "\",\"start_us\":" + std::to_string(run_.startUs) + ",\"boxes\":[";
    for (size_t i = 0; i < run_.boxes.size(); ++i)
        body += std::string(i ? "," : "") + "{\"box\":" + std::to_string(run_.boxes[i].first) +
                ",\"source\":" + Quoted(run_.boxes[i].second) + "}";
    body += "],\"replay\":" + (run_.replay.empty() ? std::string("null") : Quoted(run_.replay)) +
            ",\"raw\":" + (raw_ ? "true" : "false") +
            ",\"hello_every_s\":" + std::to_string(std::chrono::seconds(kHelloEvery).count());
    Send("hello", body);
}

void Publisher::Tick(platform::Clock::time_point now)
{
    // Joined is asked every tick: it also answers the engine's questions
    // (who may join).
    const bool joined = socket_.Joined();
    if (!nextHello_ || now >= *nextHello_ || joined) {
        Hello();
        nextHello_ = now + kHelloEvery;
    }
}

void Publisher::Chunk(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size)
{
    if (raw_) {
        std::string body = "{\"box\":" + std::to_string(box) + "," + Arrival(arrival) +
                           ",\"size\":" + std::to_string(size);
        Send(BoxTopic("raw", box), body, std::string_view(reinterpret_cast<const char *>(bytes), size));
    }
}

void Publisher::Slip(unsigned box, UtcMicros arrival, const ::Slip &slip)
{
    if (slip.sameAsLast)
        return;
    std::string body = "{\"box\":" + std::to_string(box) + ",\"event\":\"slip\",\"slip\":" + Quoted(slip.What()) +
                       ",\"offset\":" + std::to_string(slip.offset) + "," + Arrival(arrival);
    Send(BoxTopic("slip", box), body);
}

void Publisher::Stamp(unsigned box, UtcMicros arrival, uint32_t stamp)
{
    char fields[jsonl::kFieldsSize];
    std::string body = "{" + Arrival(arrival) + ",";
    body.append(fields, jsonl::StampFields(fields, box, stamp, "stamp_frame"));
    Send(BoxTopic("stamp", box), body);
}

void Publisher::Event(unsigned box, UtcMicros arrival, uint32_t code, uint32_t value)
{
    const EventLine e{box, kq_event_kind(code), kq_event_line(code), code, value, arrival.time_since_epoch().count()};
    char fields[jsonl::kFieldsSize];
    std::string body = "{" + Arrival(arrival) + ",";
    body.append(fields, jsonl::EventFields(fields, e));
    body += ",\"box_stamp\":" + std::to_string(Get_TStamp(box));
    Send("event/" + std::to_string(box) + "/" + std::to_string(e.kind) + "/" + std::to_string(e.line), body);
}

void Publisher::SourceGone(unsigned box, UtcMicros time, const std::string &reason)
{
    std::string body = "{\"box\":" + std::to_string(box) + ",\"event\":\"gone\",\"reason\":" + Quoted(reason) +
                       "," + Arrival(time);
    Send(BoxTopic("source", box), body);
}

void Publisher::SourceBack(unsigned box, UtcMicros time)
{
    std::string body = "{\"box\":" + std::to_string(box) + ",\"event\":\"back\"," + Arrival(time);
    Send(BoxTopic("source", box), body);
}

bool Publisher::Finish()
{
    std::string body = "{\"published\":" + std::to_string(published_) + ",\"dropped\":" + std::to_string(dropped_);
    Send("end", body);
    return true;
}
