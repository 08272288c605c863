// --publish over ZeroMQ: an XPUB socket (a PUB socket that also tells who
// subscribes, so a subscriber that joins is greeted at once), with CURVE
// and an allow list of subscribers' keys when a key file is given.
#include <cstring>
#include <set>
#include <utility>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "CurveKeys.h"
#include "MessageSocket.h"
#include "Backend.h"

namespace {

// What is still queued for subscribers when kqmon ends is sent for this
// long at most, so that a subscriber that stopped reading never holds up
// the end of a run.
constexpr int kLingerMs = 2000;
// The largest frame a subscriber takes from a publisher, which is not
// trusted: a kqmon's largest (a raw chunk of 64 KiB, a hello naming five
// long paths) with room to spare. ZeroMQ drops the connection of a
// publisher that sends a larger one before it holds it in memory.
constexpr int64_t kMaxFrameBytes = 256 * 1024;
constexpr int kSubscriberQueue = 1000;

class ZmqSocket : public MessageSocket {
public:
    explicit ZmqSocket(const PublishSettings &s) : socket_(context_, zmq::socket_type::xpub)
    {
        try {
            socket_.set(zmq::sockopt::sndhwm, s.highWaterMark);
            socket_.set(zmq::sockopt::linger, kLingerMs);
            // Every subscription is passed up, not only a topic's first.
            socket_.set(zmq::sockopt::xpub_verbose, 1);
            // A message that a subscriber's full queue cannot take is
            // refused whole, so that the sender knows: it waits, or sends it
            // again for the others (Send).
            socket_.set(zmq::sockopt::xpub_nodrop, 1);
        } catch (const zmq::error_t &e) {
            throw Error{ErrorCategory::Start, std::string("cannot set up publishing: ") + e.what()};
        }
        if (s.keyFile)
            SetUpCurve(*s.keyFile, s.allowFile);
        Bind(s.endpoint);
        endpoint_ = socket_.get(zmq::sockopt::last_endpoint);
        const std::string port = endpoint_.substr(endpoint_.rfind(':'));
        for (const std::string &host : s.alsoHosts) {
            Bind("tcp://" + host + port);
            endpoint_ += " and " + socket_.get(zmq::sockopt::last_endpoint);
        }
    }

    ~ZmqSocket() override
    {
        // The allow list's socket first: the context waits for every socket.
        zap_.close();
        socket_.close();
    }

    std::string Endpoint() const override { return endpoint_; }

    Sent Send(const std::string_view *frames, size_t count, Mode mode) override
    {
        const Sent sent = SendFrames(frames, count, ZMQ_DONTWAIT);
        if (sent != Sent::Full || mode == Waiting)
            return sent;
        // Only the engine knows whose queue is full: the message goes again
        // with the full ones passed over.
        if (!SetNoDrop(false))
            return Sent::None;
        const Sent again = SendFrames(frames, count, ZMQ_DONTWAIT);
        SetNoDrop(true);
        return again == Sent::All ? Sent::Some : Sent::None;
    }

    Sent SendWhenRoom(const std::string_view *frames, size_t count, int waitMs) override
    {
        if (waitMs != sendTimeoutMs_) {
            if (zmq_setsockopt(socket_.handle(), ZMQ_SNDTIMEO, &waitMs, sizeof waitMs) != 0)
                return Sent::None;
            sendTimeoutMs_ = waitMs;
        }
        return SendFrames(frames, count, 0);
    }

    bool Joined() override
    {
        AnswerAllowList();
        TakeSubscriptions();
        const bool joined = joined_;
        joined_ = false;
        return joined;
    }

    bool Listened() override
    {
        // Asking for the socket's events has it take in what came meanwhile
        // (a subscriber that joined), as a send would.
        int events = 0;
        size_t size = sizeof events;
        if (zmq_getsockopt(socket_.handle(), ZMQ_EVENTS, &events, &size) == 0 && (events & ZMQ_POLLIN))
            TakeSubscriptions();
        return !topics_.empty();
    }

    bool Wants(std::string_view topic, bool everything) const override
    {
        for (const std::string &t : topics_)
            if ((everything || !t.empty()) && topic.substr(0, t.size()) == t)
                return true;
        return false;
    }

    uint64_t Subscriptions() const override { return subscriptions_; }

private:
    void Bind(const std::string &endpoint)
    {
        try {
            // ZeroMQ takes an IPv6 address only when asked to.
            socket_.set(zmq::sockopt::ipv6, endpoint.rfind("tcp://[", 0) == 0);
            socket_.bind(endpoint);
        } catch (const zmq::error_t &e) {
            throw Error{ErrorCategory::Start, "cannot publish on " + endpoint + ": " + e.what()};
        }
    }

    // Each subscription (1 and the topic) and the end of the last one of a
    // topic (0 and the topic): with xpub_verbose every subscription comes
    // up, an unsubscription only once no subscriber holds the topic.
    void TakeSubscriptions()
    {
        zmq::message_t m;
        while (Receive(socket_, m)) {
            if (m.size() == 0)
                continue;
            const auto *bytes = static_cast<const char *>(m.data());
            std::string topic(bytes + 1, m.size() - 1);
            if (bytes[0] == 1) {
                joined_ = true;
                subscriptions_ += topics_.insert(std::move(topic)).second;
            } else if (bytes[0] == 0) {
                subscriptions_ += topics_.erase(topic);
            }
        }
    }

    // Frames are copied by the engine: nothing is allocated here per message.
    Sent SendFrames(const std::string_view *frames, size_t count, int flags)
    {
        for (size_t i = 0; i < count; ++i) {
            const int more = i + 1 < count ? ZMQ_SNDMORE : 0;
            if (zmq_send(socket_.handle(), frames[i].data(), frames[i].size(), flags | more) >= 0)
                continue;
            // Only the first frame can be refused: a message goes whole or
            // not at all. A signal (a stop) loses this one.
            return i == 0 && zmq_errno() == EAGAIN ? Sent::Full : Sent::None;
        }
        return Sent::All;
    }

    bool SetNoDrop(bool on)
    {
        const int value = on ? 1 : 0;
        return zmq_setsockopt(socket_.handle(), ZMQ_XPUB_NODROP, &value, sizeof value) == 0;
    }

    static bool Receive(zmq::socket_t &socket, zmq::message_t &m)
    {
        try {
            return socket.recv(m, zmq::recv_flags::dontwait).has_value();
        } catch (const zmq::error_t &) {
            return false;
        }
    }

    void SetUpCurve(const std::string &keyFile, const std::optional<std::string> &allowFile)
    {
        const CurveKeyPair keys = ReadKeyPair(keyFile);
        if (allowFile)
            allowed_ = ReadAllowList(*allowFile);
        try {
            // A handler of ZeroMQ's authentication requests (ZAP) is what
            // makes it consult the allow list at all.
            zap_ = zmq::socket_t(context_, zmq::socket_type::rep);
            zap_.set(zmq::sockopt::linger, 0);
            zap_.bind("inproc://zeromq.zap.01");
            socket_.set(zmq::sockopt::curve_server, 1);
            socket_.set(zmq::sockopt::curve_secretkey, zmq::const_buffer(keys.secret.data(), keys.secret.size()));
            socket_.set(zmq::sockopt::zap_domain, "kqmon");
        } catch (const zmq::error_t &e) {
            throw Error{ErrorCategory::Start, std::string("cannot set up CURVE: ") + e.what()};
        }
        curve_ = true;
    }

    // Subscribers knock while the loop runs; each is answered at the next
    // tick (within a second), from the allow list.
    void AnswerAllowList()
    {
        if (!curve_)
            return;
        for (;;) {
            std::vector<zmq::message_t> request;
            try {
                if (!zmq::recv_multipart(zap_, std::back_inserter(request), zmq::recv_flags::dontwait))
                    return;
            } catch (const zmq::error_t &) {
                return;
            }
            // version, request id, domain, address, identity, mechanism, key
            bool allowed = request.size() >= 7 && request[5].to_string() == "CURVE" && request[6].size() == 32 &&
                           allowed_.count(request[6].to_string()) > 0;
            const std::string id = request.size() > 1 ? request[1].to_string() : "";
            std::vector<zmq::const_buffer> reply = {zmq::str_buffer("1.0"), zmq::buffer(id),
                                                    allowed ? zmq::str_buffer("200") : zmq::str_buffer("400"),
                                                    allowed ? zmq::str_buffer("OK") : zmq::str_buffer("not listed"),
                                                    zmq::str_buffer(""), zmq::str_buffer("")};
            try {
                zmq::send_multipart(zap_, reply);
            } catch (const zmq::error_t &) {
                return;
            }
        }
    }

    zmq::context_t context_;
    zmq::socket_t zap_;
    zmq::socket_t socket_;
    std::string endpoint_;
    int sendTimeoutMs_ = -1; // ZMQ_SNDTIMEO as set: forever
    std::set<std::string> topics_; // those some subscriber asks for
    uint64_t subscriptions_ = 0;   // changes of topics_
    bool joined_ = false;          // a subscription came since Joined was last asked
    bool curve_ = false;
    std::set<std::string> allowed_; // subscribers' public keys, 32 bytes each
};

class ZmqSubscriber : public SubscribeSocket {
public:
    ZmqSubscriber(const std::string &endpoint, const std::vector<std::string> &topics,
                  const std::optional<SubscribeKeys> &keys)
        : socket_(context_, zmq::socket_type::sub), monitor_(context_, zmq::socket_type::pair), curve_(keys.has_value())
    {
        // Read first, so that a key file's fault is told before anything else.
        std::string publisherKey;
        CurveKeyPair own;
        if (keys) {
            own = ReadKeyPair(keys->keyFile);
            publisherKey = ReadPublicKey(keys->publisherKeyFile);
        }
        try {
            // A few messages: what does not fit waits in the publisher's
            // queue for this subscriber (a kqmon holds 100000), so a moment's
            // delay loses nothing, while a publisher that floods holds this
            // kqmon to kSubscriberQueue messages of kMaxFrameBytes at most.
            socket_.set(zmq::sockopt::rcvhwm, kSubscriberQueue);
            socket_.set(zmq::sockopt::maxmsgsize, kMaxFrameBytes);
            socket_.set(zmq::sockopt::ipv6, endpoint.rfind("tcp://[", 0) == 0);
            socket_.set(zmq::sockopt::linger, 0);
            if (keys) {
                socket_.set(zmq::sockopt::curve_serverkey, zmq::const_buffer(publisherKey.data(), publisherKey.size()));
                socket_.set(zmq::sockopt::curve_publickey, zmq::const_buffer(own.publicKey.data(), own.publicKey.size()));
                socket_.set(zmq::sockopt::curve_secretkey, zmq::const_buffer(own.secret.data(), own.secret.size()));
            }
            // The engine says how each handshake ended only to a monitor.
            if (zmq_socket_monitor(socket_.handle(), kMonitor,
                                   ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH |
                                       ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                                       ZMQ_EVENT_DISCONNECTED) != 0)
                throw zmq::error_t();
            monitor_.set(zmq::sockopt::linger, 0);
            monitor_.connect(kMonitor);
            for (const std::string &topic : topics)
                socket_.set(zmq::sockopt::subscribe, topic);
            socket_.connect(endpoint);
            endpoint_ = endpoint;
        } catch (const zmq::error_t &e) {
            throw Error{ErrorCategory::Start, "cannot subscribe to " + endpoint + ": " + e.what()};
        }
    }

    ~ZmqSubscriber() override
    {
        monitor_.close();
        socket_.close();
    }

    std::optional<std::vector<std::string>> Receive() override
    {
        std::vector<zmq::message_t> frames;
        try {
            if (!zmq::recv_multipart(socket_, std::back_inserter(frames), zmq::recv_flags::dontwait))
                return std::nullopt;
        } catch (const zmq::error_t &) {
            return std::nullopt;
        }
        std::vector<std::string> message;
        for (const zmq::message_t &frame : frames)
            message.push_back(frame.to_string());
        return message;
    }

    std::optional<std::string> Handshake() override
    {
        std::optional<std::string> latest;
        for (;;) {
            // A monitor's message: the event (16 bits) and its value (32
            // bits), then the endpoint.
            std::vector<zmq::message_t> frames;
            try {
                if (!zmq::recv_multipart(monitor_, std::back_inserter(frames), zmq::recv_flags::dontwait))
                    return latest;
            } catch (const zmq::error_t &) {
                return latest;
            }
            if (frames.empty() || frames[0].size() < 6)
                continue;
            uint16_t event;
            uint32_t value;
            std::memcpy(&event, frames[0].data(), sizeof event);
            std::memcpy(&value, static_cast<const char *>(frames[0].data()) + 2, sizeof value);
            if (event == ZMQ_EVENT_DISCONNECTED)
                Reconnect();
            else
                latest = Why(event, value);
        }
    }

    bool Dropped() override { return std::exchange(dropped_, false); }

private:
    static constexpr const char *kMonitor = "inproc://kqmon-subscriber-monitor";

    // ZeroMQ connects again by itself after a connection is lost, but not
    // after a frame over the bound (a protocol error ends the connection
    // for good): the endpoint is connected afresh, one connection as before.
    void Reconnect()
    {
        dropped_ = true;
        try {
            socket_.disconnect(endpoint_);
        } catch (const zmq::error_t &) {
            // already ended by ZeroMQ
        }
        try {
            socket_.connect(endpoint_);
        } catch (const zmq::error_t &) {
        }
    }

    std::string Why(uint16_t event, uint32_t value) const
    {
        switch (event) {
        case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
            return "";
        case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
            return value == 400 ? "the publisher refused this kqmon's key: the public key of --subscribe-key is not "
                                  "in its allow file"
                                : "the publisher refused this kqmon (status " + std::to_string(value) + ")";
        case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
            if (value == ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH)
                return curve_ ? "the publisher does not use CURVE (its kqmon has no --publish-key)"
                              : "the publisher uses CURVE: give --publisher-key and --subscribe-key";
            return "the handshake with the publisher failed (protocol error " + std::to_string(value) + ")";
        default:
            return curve_ ? "the handshake with the publisher failed: is --publisher-key the public key of the "
                            "kqmon publishing there?"
                          : "the handshake with the publisher failed: if it uses CURVE, give --publisher-key and "
                            "--subscribe-key";
        }
    }

    zmq::context_t context_;
    zmq::socket_t socket_, monitor_;
    bool curve_;
    std::string endpoint_;
    bool dropped_ = false;
};

} // namespace

std::unique_ptr<SubscribeSocket> OpenSubscribeSocket(const std::string &endpoint,
                                                     const std::vector<std::string> &topics,
                                                     const std::optional<SubscribeKeys> &keys)
{
    return std::make_unique<ZmqSubscriber>(endpoint, topics, keys);
}

bool PublishingAvailable() { return true; }

std::unique_ptr<MessageSocket> OpenMessageSocket(const PublishSettings &settings)
{
    return std::make_unique<ZmqSocket>(settings);
}

std::string MakeKeyPair(platform::Backend &backend, const std::string &dir)
{
    char publicKey[41], secretKey[41];
    if (zmq_curve_keypair(publicKey, secretKey) != 0)
        throw Error{ErrorCategory::Start, std::string("cannot make a key pair: ") + zmq_strerror(zmq_errno())};
    WriteKeyPair(backend, dir, publicKey, secretKey);
    return publicKey;
}
