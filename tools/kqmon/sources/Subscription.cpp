#include "Subscription.h"

#include <algorithm>
#include <charconv>

#include "Messages.h"
#include "NetworkAddress.h"
#include "UtcTime.h"

using namespace std::chrono_literals;

namespace {

// The publisher says hello every 2 s: three missed is a publisher gone.
constexpr auto kSilence = 6s;
// How long the loop may wait while nothing came: the delay a message may
// have before it is handed on.
constexpr auto kPollEvery = 10ms;
// Messages taken at a time, so the loop serves its other work in between.
constexpr size_t kBatch = 64;

// The largest chunk a kqmon publishes: a replay's piece (a live read is
// 4 KiB at most). Anything larger is no kqmon's.
constexpr size_t kMaxRawBytes = 64 * 1024;

// A whole-number field of a JSON frame kqmon published: nothing when it is
// missing or is no number that fits (a publisher is not trusted).
template <typename Number> std::optional<Number> Field(const std::string &json, const std::string &name)
{
    const std::string key = "\"" + name + "\":";
    const size_t at = json.find(key);
    if (at == std::string::npos)
        return std::nullopt;
    const char *first = json.data() + at + key.size(), *last = json.data() + json.size();
    Number value;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end == first || (end != last && *end != ',' && *end != '}'))
        return std::nullopt;
    return value;
}

} // namespace

std::optional<SubscriptionAddress> ParseSubscription(const std::string &text, unsigned box)
{
    const std::string scheme = "zmq+tcp://";
    if (text.rfind(scheme, 0) != 0)
        return std::nullopt;
    std::string rest = text.substr(scheme.size());
    SubscriptionAddress address{"", box};
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        const std::string remote = rest.substr(slash + 1);
        if (remote.size() != 1 || remote[0] < '0' || remote[0] > '4') {
            throw Error{ErrorCategory::Usage,
                        "'" + text + "' is not zmq+tcp://HOST:PORT[/BOX]: BOX is the publisher's box, 0 to 4"};
        }
        address.box = unsigned(remote[0] - '0');
        rest.resize(slash);
    }
    // HOST:PORT as a serial server's address has it.
    try {
        ParseNetworkAddress("tcp://" + rest);
    } catch (const Error &e) {
        // Its why: ": the port is missing", " (an IPv6 address is written ...)"
        const std::string form = "is not tcp://HOST:PORT";
        const size_t at = e.message.find(form);
        throw Error{ErrorCategory::Usage, "'" + text + "' is not zmq+tcp://HOST:PORT[/BOX]" +
                                              (at == std::string::npos ? "" : e.message.substr(at + form.size()))};
    }
    address.endpoint = "tcp://" + rest;
    return address;
}

void SubscriptionFeed::Add(unsigned box, const std::string &name, const SubscriptionAddress &address,
                           const std::optional<SubscribeKeys> &keys)
{
    Box b;
    b.box = box;
    b.name = name;
    b.remoteBox = address.box;
    // ZeroMQ looks a name up at each attempt, for IPv4 or IPv6 as set, and
    // says nothing when it is not found: it is looked up here, once, its
    // first IPv4 address taken (where a kqmon publishing on a port alone
    // listens), else its first.
    const NetworkAddress where = *ParseNetworkAddress(address.endpoint);
    std::vector<std::string> found;
    try {
        found = backend_.HostAddresses(where.host);
    } catch (const Error &e) {
        throw Error{ErrorCategory::Start, "cannot subscribe to " + name + ": " + e.message};
    }
    const auto v4 = std::find_if(found.begin(), found.end(),
                                 [](const std::string &a) { return a.find(':') == std::string::npos; });
    const std::string host = v4 != found.end() ? *v4 : "[" + found.front() + "]";
    b.socket = OpenSubscribeSocket("tcp://" + host + ":" + where.port,
                                   {"raw/" + std::to_string(address.box), "hello", "end"}, keys);
    b.heard = backend_.Now();
    boxes_.push_back(std::move(b));
}

std::vector<unsigned> SubscriptionFeed::Boxes() const
{
    std::vector<unsigned> boxes;
    for (const Box &b : boxes_)
        boxes.push_back(b.box);
    return boxes;
}

void SubscriptionFeed::Refuse(Box &b, const std::string &kind, const std::string &what)
{
    if (b.refusedTold.insert(kind).second)
        reporter_.Report("box " + std::to_string(b.box) + " (" + b.name + "): refused " + what +
                         " from the publisher; such messages are dropped (said once)");
}

void SubscriptionFeed::Gone(Box &b, UtcMicros time, const std::string &reason)
{
    reporter_.Report("box " + std::to_string(b.box) + " (" + b.name + "): " + reason +
                     "; waiting for the publisher's bytes");
    ::Chunk gone;
    gone.kind = ::Chunk::SourceGone;
    gone.box = b.box;
    gone.arrival = time;
    gone.reason = reason;
    ready_.push_back(std::move(gone));
    b.gone = true;
}

void SubscriptionFeed::Take(Box &b, const std::vector<std::string> &message, platform::Clock::time_point now)
{
    b.heard = now;
    const std::string &topic = message[0];
    const std::string body = message.size() > 1 ? message[1] : "";
    const UtcMicros last = b.lastUs ? UtcMicros(std::chrono::microseconds(*b.lastUs))
                                    : std::chrono::floor<std::chrono::microseconds>(now);
    // Subscriptions are prefixes: "hello" takes "helloX" too.
    if (topic == "hello") {
        if (body.find("\"raw\":false") != std::string::npos && !b.rawMissingTold) {
            reporter_.Report("box " + std::to_string(b.box) + " (" + b.name +
                             "): the publisher sends no raw bytes (its kqmon needs --publish-raw)");
            b.rawMissingTold = true;
        }
        return;
    }
    if (topic == "end") {
        if (!b.gone)
            Gone(b, last, "the publisher's run ended");
        b.ended = true; // its connection drops next, as it should
        b.seq.reset(); // a new run counts from 0
        return;
    }
    if (topic != "raw/" + std::to_string(b.remoteBox) || message.size() != 3)
        return Refuse(b, "topic", "a message that is no kqmon's raw bytes (topic or frames)");
    // Refused messages are not counted: the next one's seq shows them lost.
    const std::optional<uint64_t> seq = Field<uint64_t>(body, "seq");
    const std::optional<int64_t> arrivalUs = Field<int64_t>(body, "arrival_us");
    if (!seq)
        return Refuse(b, "seq", "a message without a sequence number kqmon can count (seq: 0 to 2^64-1)");
    if (!arrivalUs || !IsRealTime(*arrivalUs))
        return Refuse(b, "arrival", "a message whose arrival_us is no time a session can hold (1970 to 9999)");
    if (message[2].size() > kMaxRawBytes)
        return Refuse(b, "size", "a message of " + std::to_string(message[2].size()) + " bytes (a kqmon sends " +
                                     std::to_string(kMaxRawBytes) + " at most)");
    if (b.seq && *seq != *b.seq + 1 && !b.gone) {
        // Unsigned, so that no count a publisher sends overflows.
        Gone(b, last,
             *seq > *b.seq ? std::to_string(*seq - *b.seq - 1) + " messages of the publisher lost"
                           : "the publisher counted its messages from " + std::to_string(*seq) + " again, after " +
                                 std::to_string(*b.seq) + " (a new run?)");
    }
    const UtcMicros arrival{std::chrono::microseconds(*arrivalUs)};
    if (b.gone) {
        reporter_.Report("box " + std::to_string(b.box) + ": back");
        ::Chunk back;
        back.kind = ::Chunk::SourceBack;
        back.box = b.box;
        back.arrival = arrival;
        ready_.push_back(std::move(back));
        b.gone = false;
    }
    b.seq = *seq;
    b.ended = false;
    b.lastUs = *arrivalUs;
    ::Chunk bytes;
    bytes.box = b.box;
    bytes.arrival = arrival;
    bytes.bytes.assign(message[2].begin(), message[2].end());
    ready_.push_back(std::move(bytes));
}

std::chrono::milliseconds SubscriptionFeed::WaitBefore(platform::Clock::time_point now)
{
    for (Box &b : boxes_) {
        while (ready_.size() < kBatch) {
            const auto message = b.socket->Receive();
            if (!message)
                break;
            Take(b, *message, now);
        }
        // The engine tries again and again; each refusal is said once.
        // After the messages: a publisher's end comes before its connection
        // drops.
        if (const std::optional<std::string> handshake = b.socket->Handshake()) {
            if (handshake->empty())
                b.refusalsTold.clear();
            else if (b.refusalsTold.insert(*handshake).second)
                reporter_.Report("box " + std::to_string(b.box) + " (" + b.name + "): " + *handshake);
        }
        if (b.socket->Dropped() && !b.ended && b.refusedTold.insert("dropped").second)
            reporter_.Report("box " + std::to_string(b.box) + " (" + b.name +
                             "): the connection to the publisher dropped, connecting again (a frame larger than "
                             "256 KiB, which no kqmon sends, is refused so; a publisher that went away drops it "
                             "too; said once)");
        if (!b.gone && now - b.heard > kSilence) {
            Gone(b,
                 b.lastUs ? UtcMicros(std::chrono::microseconds(*b.lastUs))
                          : std::chrono::floor<std::chrono::microseconds>(now),
                 "nothing from the publisher for 6 s");
            b.seq.reset();
        }
    }
    return ready_.empty() ? std::chrono::duration_cast<std::chrono::milliseconds>(kPollEvery) : 0ms;
}

bool SubscriptionFeed::Next(::Chunk &chunk)
{
    // The loop asks only once WaitBefore said a chunk is ready.
    if (ready_.empty())
        WaitBefore(backend_.Now());
    if (ready_.empty())
        return false;
    chunk = std::move(ready_.front());
    ready_.pop_front();
    return true;
}
