#pragma once
// The messaging engine behind --publish, as far as kqmon uses it: a socket
// that hands every message to whoever subscribed, and tells when a
// subscriber's queue is full, so that a run that can wait (a replay, a
// capture) waits for it and a live one drops for it alone. The build picks the implementation: ZeroMQ (Zmq.cpp) where it is
// available, else none (None.cpp), which refuses --publish.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Backend.h"

struct PublishSettings {
    std::string endpoint; // tcp://HOST:PORT (PORT may be *) or ipc://PATH, as PublishEndpoint made it
    // The other addresses of a host name (as "127.0.0.1" or "[::1]"), bound
    // beside `endpoint` (its first address) on the same port.
    std::vector<std::string> alsoHosts;
    // Messages held for each subscriber that has not taken them; past it
    // that subscriber loses the newest. ZeroMQ learns what a subscriber took
    // only every (mark - 1024) messages, so a burst of more than 1024 can
    // find the queue full early: a large mark makes that rare. A subscriber
    // that stops reading holds up to this many messages in memory (some
    // 30 MB of events).
    int highWaterMark = 100000;
    // CURVE: this end's key pair (a file --make-keys wrote), and the
    // subscribers' public keys that are let in (one a line).
    std::optional<std::string> keyFile, allowFile;
};

class MessageSocket {
public:
    // How a message went.
    enum class Sent {
        All,  // to every subscriber that asked for it
        Full, // to none: a subscriber's queue is full (Waiting)
        Some, // to all but those whose queue was full (Dropping)
        None, // the engine did not take it
    };
    enum Mode {
        Waiting,  // a subscriber's full queue keeps the message back, for the sender to wait
        Dropping, // a subscriber whose queue is full loses it; the others get it
    };

    virtual ~MessageSocket() = default;
    // Where subscribers connect, with a port the system chose filled in.
    virtual std::string Endpoint() const = 0;
    // Hands on one message of `count` frames without waiting.
    virtual Sent Send(const std::string_view *frames, size_t count, Mode mode) = 0;
    // The same, Waiting, after waiting up to `waitMs` for room for it.
    virtual Sent SendWhenRoom(const std::string_view *frames, size_t count, int waitMs) = 0;
    // Whether a subscriber joined (subscribed to anything) since the last
    // call; never waits.
    virtual bool Joined() = 0;
    // Whether any subscriber asks for anything now: with none, a message
    // would go nowhere, and need not be made. Never waits.
    virtual bool Listened() = 0;
    // Whether some subscription (as Listened last took them) is a prefix of
    // `topic`; one to everything (the empty prefix) counts only when
    // `everything`.
    virtual bool Wants(std::string_view topic, bool everything) const = 0;
    // A number that changes whenever the subscriptions do, so that what
    // depends on them is worked out again only then.
    virtual uint64_t Subscriptions() const = 0;
};

// A subscriber's CURVE keys: its own key pair (a file --make-keys wrote)
// and the publisher's public key (that kqmon's kqmon.pub).
struct SubscribeKeys {
    std::string keyFile, publisherKeyFile;
};

// The other end: another kqmon's messages of the topics asked for.
class SubscribeSocket {
public:
    virtual ~SubscribeSocket() = default;
    // The next message's frames, or nothing when none has come; never waits.
    virtual std::optional<std::vector<std::string>> Receive() = 0;
    // How the latest attempt to join the publisher ended, if one ended
    // since the last call: "" when it was let in, else why not (its key
    // refused, CURVE on one side only...). Never waits.
    virtual std::optional<std::string> Handshake() = 0;
    // Whether the connection to the publisher dropped since the last call
    // (as Handshake last found): the publisher went away, or sent a frame
    // larger than a subscriber takes (256 KiB, more than any kqmon sends),
    // which ZeroMQ refuses without holding it. It is connected to again.
    virtual bool Dropped() = 0;
};

// --markers: where experiments push markers, as --publish's endpoint, with
// CURVE as --publish has it (the senders' keys in the allow file).
struct MarkerSettings {
    std::string endpoint;
    std::vector<std::string> alsoHosts;
    std::optional<std::string> keyFile, allowFile;
};

// A marker as it came off the wire, checked; the loop stamps its arrival.
struct WireMarker {
    enum Kind {
        Marker,    // a marker: label, fields, sentUs
        Malformed, // no JSON object as markers are; `why` says what is wrong
        Oversized, // more than kMaxMarkerBytes
        Multipart, // more than one frame
    } kind = Marker;
    std::string label;
    std::string fields; // compact JSON object text, "" when none
    std::optional<int64_t> sentUs;
    std::string why;
};
constexpr size_t kMaxMarkerBytes = 1024;

// The receiving end of --markers: messages pushed by any number of senders,
// queued by the engine up to a bound, taken without waiting.
class MarkerSocket {
public:
    virtual ~MarkerSocket() = default;
    virtual std::string Endpoint() const = 0;
    // The next message, checked, or nothing when none waits. Never waits.
    virtual std::optional<WireMarker> Receive() = 0;
    // What to wait on with the sources: each becomes readable when a
    // message may have come. Edge-triggered: readable again only once
    // Receive has found nothing.
    virtual std::vector<intptr_t> Handles() = 0;
    // Answers the senders' CURVE handshakes that wait; never waits.
    virtual void Admit() = 0;
};
std::unique_ptr<MarkerSocket> OpenMarkerSocket(const MarkerSettings &settings);

// Checks one frame against the marker's form; `frames` is how many the
// message had.
WireMarker ParseMarker(std::string_view text, size_t frames);
// The frame a sender pushes: a label and its fields as KEY=VALUE, each
// value a number, true, false or null when it reads as one, else a string.
// Throws a usage Error naming what a marker cannot hold.
std::string MarkerText(const std::string &label, const std::vector<std::string> &fields, std::optional<int64_t> sentUs);
// --send-marker: pushes `text` to `endpoint` and waits up to `waitMs` for
// a kqmon there to take it. "" when it went, else why not.
std::string SendMarker(const std::string &endpoint, const std::string &text, const std::optional<SubscribeKeys> &keys,
                       int waitMs);

// Whether this kqmon was built with a messaging engine.
bool PublishingAvailable();
// Binds the socket. Throws a start Error naming the endpoint or the
// key file and why.
std::unique_ptr<MessageSocket> OpenMessageSocket(const PublishSettings &settings);
// Connects to `endpoint` (tcp://HOST:PORT), subscribed to `topics`, with
// CURVE when `keys` are given; the connection is made and kept up in the
// background. Throws a start Error naming the endpoint or the key
// file and why.
std::unique_ptr<SubscribeSocket> OpenSubscribeSocket(const std::string &endpoint,
                                                     const std::vector<std::string> &topics,
                                                     const std::optional<SubscribeKeys> &keys);
// --make-keys DIR: writes a new key pair, DIR/kqmon.key (both keys, only
// its owner may read it) and DIR/kqmon.pub (the public key). Refuses to
// replace either. Returns the public key; throws a start Error.
std::string MakeKeyPair(platform::Backend &backend, const std::string &dir);
