#include "Subscription.h"

#include <cstdlib>

#include "Messages.h"
#include "NetworkAddress.h"

using namespace std::chrono_literals;

namespace {

// The publisher says hello every 2 s: three missed is a publisher gone.
constexpr auto kSilence = 6s;
// How long the loop may wait while nothing came: the delay a message may
// have before it is handed on.
constexpr auto kPollEvery = 10ms;
// Messages taken at a time, so the loop serves its other work in between.
constexpr size_t kBatch = 64;

// A number field of a JSON frame kqmon published.
std::optional<int64_t> Field(const std::string &json, const std::string &name)
{
    const size_t at = json.find("\"" + name + "\":");
    if (at == std::string::npos)
        return std::nullopt;
    return std::strtoll(json.c_str() + at + name.size() + 3, nullptr, 10);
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
        throw Error{ErrorCategory::Usage,
                    "'" + text + "' is not zmq+tcp://HOST:PORT[/BOX]: " + e.message.substr(e.message.rfind(':') + 2)};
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
    b.socket = OpenSubscribeSocket(address.endpoint, {"raw/" + std::to_string(address.box), "hello", "end"}, keys);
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
        b.seq.reset(); // a new run counts from 0
        return;
    }
    const std::optional<int64_t> seq = Field(body, "seq"), arrivalUs = Field(body, "arrival_us");
    if (message.size() < 3 || !seq || !arrivalUs)
        return; // not a raw/ message of kqmon's
    if (b.seq && uint64_t(*seq) != *b.seq + 1 && !b.gone)
        Gone(b, last, std::to_string(int64_t(*seq) - int64_t(*b.seq) - 1) + " messages of the publisher lost");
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
    b.seq = uint64_t(*seq);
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
        // The engine tries again and again; each refusal is said once.
        if (const std::optional<std::string> handshake = b.socket->Handshake()) {
            if (handshake->empty())
                b.refusalsTold.clear();
            else if (b.refusalsTold.insert(*handshake).second)
                reporter_.Report("box " + std::to_string(b.box) + " (" + b.name + "): " + *handshake);
        }
        while (ready_.size() < kBatch) {
            const auto message = b.socket->Receive();
            if (!message)
                break;
            Take(b, *message, now);
        }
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
