// --markers over ZeroMQ: a PULL socket that any number of experiment
// scripts push markers to, with CURVE and an allow list of senders' keys
// when a key file is given; and --send-marker, the other end.
#include <chrono>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "CurveKeys.h"
#include "MessageSocket.h"

namespace {

using Json = nlohmann::ordered_json; // fields keep the sender's order

// The limit is in bytes, not characters: a label of 22 three-byte UTF-8 characters is 66 bytes and
// is refused.
constexpr size_t kMaxLabelBytes = 64;
// Counts the members of "fields" only, not the marker's own members.
constexpr size_t kMaxFields = 16;
// Messages the engine holds for each sender before it stops taking its
// pushes (the sender then waits or drops, as it chooses): with a frame
// bound below, a sender that floods holds kqmon to a few MB.
constexpr int kQueue = 1000;
// A frame past this drops the sender's connection before the engine holds
// it; one between kMaxMarkerBytes and this is taken and refused as
// oversized, so that the fault is counted and said.
constexpr int64_t kMaxFrameBytes = 4096;

// True for C0 controls and DEL, and for C1 controls, which UTF-8 writes as 0xC2 followed by 0x80
// to 0x9F.
bool HasControl(const std::string &text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            return true;
        // U+0080 to U+009F, the C1 controls, in UTF-8.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0)
            return true;
    }
    return false;
}

// A refusal carries only its kind and its reason, with no label or fields.
WireMarker Refused(WireMarker::Kind kind, std::string why)
{
    WireMarker m;
    m.kind = kind;
    m.why = std::move(why);
    return m;
}

// Cuts a name taken from a sender to 32 bytes plus "..." before it goes into a message.
std::string Shortened(const std::string &text)
{
    return text.size() <= 32 ? text : text.substr(0, 32) + "...";
}

class ZmqMarkerSocket : public MarkerSocket {
public:
    // Queue and size limits are set before any bind, so every connection gets them. SetUpCurve
    // runs before Bind, so no sender connects before CURVE and the ZAP handler are in place.
    explicit ZmqMarkerSocket(const MarkerSettings &s) : socket_(context_, zmq::socket_type::pull)
    {
        try {
            socket_.set(zmq::sockopt::rcvhwm, kQueue);
            socket_.set(zmq::sockopt::maxmsgsize, kMaxFrameBytes);
            socket_.set(zmq::sockopt::linger, 0);
        } catch (const zmq::error_t &e) {
            throw Error{ErrorCategory::Start, std::string("cannot set up --markers: ") + e.what()};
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

    ~ZmqMarkerSocket() override
    {
        // Both sockets are closed before context_, which is declared first and so destroyed last,
        // because terminating a context waits for all of its sockets. Linger 0 keeps each close
        // from waiting.
        zap_.close();
        socket_.close();
    }

    std::string Endpoint() const override { return endpoint_; }

    // Takes at most one message without waiting. An empty queue or a ZeroMQ error gives nothing.
    std::optional<WireMarker> Receive() override
    {
        zmq::message_t first;
        try {
            if (!socket_.recv(first, zmq::recv_flags::dontwait))
                return std::nullopt;
            // A message comes whole: its other frames are there already.
            size_t frames = 1;
            // Further frames are drained so they are not read as the next message, and they are
            // counted. A three-frame message ends with frames at 3 and is refused as multipart.
            for (bool more = first.more(); more; ++frames) {
                zmq::message_t rest;
                if (!socket_.recv(rest, zmq::recv_flags::dontwait))
                    break;
                more = rest.more();
            }
            return ParseMarker(std::string_view(static_cast<const char *>(first.data()), first.size()), frames);
        } catch (const zmq::error_t &) {
            return std::nullopt;
        }
    }

    // Returns ZeroMQ's own descriptors for the loop to wait on. The ZAP socket's descriptor is
    // added only when CURVE is on.
    std::vector<intptr_t> Handles() override
    {
        std::vector<intptr_t> handles{intptr_t(socket_.get(zmq::sockopt::fd))};
        if (curve_)
            handles.push_back(intptr_t(zap_.get(zmq::sockopt::fd)));
        return handles;
    }

    // Senders knock on the ZAP socket; each is answered from the allow list.
    void Admit() override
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
            const bool allowed = request.size() >= 7 && request[5].to_string() == "CURVE" &&
                                 request[6].size() == 32 && allowed_.count(request[6].to_string()) > 0;
            const std::string id = request.size() > 1 ? request[1].to_string() : "";
            // The ZAP reply echoes the request id, gives status 200 or 400 with its text, and
            // leaves the user id and metadata empty.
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

private:
    void Bind(const std::string &endpoint)
    {
        try {
            socket_.set(zmq::sockopt::ipv6, endpoint.rfind("tcp://[", 0) == 0);
            socket_.bind(endpoint);
        } catch (const zmq::error_t &e) {
            throw Error{ErrorCategory::Start, "cannot take markers on " + endpoint + ": " + e.what()};
        }
    }

    // Both key files are read before any socket changes, so a bad file throws with nothing half
    // set up. curve_ turns true only after every step has succeeded.
    void SetUpCurve(const std::string &keyFile, const std::optional<std::string> &allowFile)
    {
        const CurveKeyPair keys = ReadKeyPair(keyFile);
        if (allowFile)
            allowed_ = ReadAllowList(*allowFile);
        try {
            zap_ = zmq::socket_t(context_, zmq::socket_type::rep);
            zap_.set(zmq::sockopt::linger, 0);
            // libzmq asks the REP socket bound at this inproc name, in the same context, to
            // authenticate each handshake.
            zap_.bind("inproc://zeromq.zap.01");
            socket_.set(zmq::sockopt::curve_server, 1);
            socket_.set(zmq::sockopt::curve_secretkey, zmq::const_buffer(keys.secret.data(), keys.secret.size()));
            socket_.set(zmq::sockopt::zap_domain, "kqmon");
        } catch (const zmq::error_t &e) {
            throw Error{ErrorCategory::Start, std::string("cannot set up CURVE: ") + e.what()};
        }
        curve_ = true;
    }

    zmq::context_t context_;
    zmq::socket_t zap_;
    zmq::socket_t socket_;
    std::string endpoint_;
    bool curve_ = false;
    // Raw 32-byte public keys, compared with the key frame of each ZAP request.
    std::set<std::string> allowed_;
};

} // namespace

// Checks run cheapest first: frame count, then size, then the JSON. The first failing member, in
// the sender's order, names the refusal.
WireMarker ParseMarker(std::string_view text, size_t frames)
{
    if (frames > 1)
        return Refused(WireMarker::Multipart, "a message of " + std::to_string(frames) + " frames");
    if (text.size() > kMaxMarkerBytes)
        return Refused(WireMarker::Oversized, "a marker of " + std::to_string(text.size()) + " bytes");
    // Invalid UTF-8 fails the parse too.
    const Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return Refused(WireMarker::Malformed, "a message that is no JSON object in UTF-8");
    WireMarker m;
    bool labelled = false;
    for (const auto &[key, value] : json.items()) {
        if (key == "label") {
            if (!value.is_string())
                return Refused(WireMarker::Malformed, "a marker whose label is no string");
            m.label = value.get<std::string>();
            if (m.label.empty() || m.label.size() > kMaxLabelBytes || HasControl(m.label))
                return Refused(WireMarker::Malformed,
                               "a marker whose label is not 1 to 64 bytes without control characters");
            labelled = true;
        } else if (key == "fields") {
            // Each field must be a string, number, true, false or null. An empty object leaves
            // fields unset; otherwise the object is kept as compact JSON text.
            if (!value.is_object() || value.size() > kMaxFields)
                return Refused(WireMarker::Malformed, "a marker whose fields are no object of 16 members at most");
            for (const auto &[name, field] : value.items())
                if (!field.is_primitive())
                    return Refused(WireMarker::Malformed, "a marker whose field '" + Shortened(name) +
                                                              "' is nested (strings, numbers, true, false and "
                                                              "null only)");
            if (!value.empty())
                m.fields = value.dump();
        } else if (key == "sent_us") {
            // Floats such as 1.5 fail is_number_integer. An unsigned value above INT64_MAX, such
            // as 9223372036854775808, is refused because int64_t could not hold it.
            if (!value.is_number_integer() ||
                (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX)))
                return Refused(WireMarker::Malformed, "a marker whose sent_us is no whole number of microseconds");
            m.sentUs = value.get<int64_t>();
        } else {
            return Refused(WireMarker::Malformed, "a marker with a member '" + Shortened(key) +
                                                      "' (label, fields and sent_us only)");
        }
    }
    // Only the label is required; fields and sent_us are optional.
    if (!labelled)
        return Refused(WireMarker::Malformed, "a marker without a label");
    return m;
}

// Builds the JSON text that --send-marker sends, and refuses with a usage Error anything that
// ParseMarker on the receiving side would refuse.
std::string MarkerText(const std::string &label, const std::vector<std::string> &fields, std::optional<int64_t> sentUs)
{
    Json marker = Json::object();
    marker["label"] = label;
    Json values = Json::object();
    for (const std::string &field : fields) {
        const size_t eq = field.find('=');
        // A field with no = or an empty name is refused.
        if (eq == std::string::npos || eq == 0)
            throw Error{ErrorCategory::Usage, "--send-marker takes fields as KEY=VALUE, got '" + field + "'"};
        const std::string value = field.substr(eq + 1);
        // A value that JSON reads as a number or a constant is one; the
        // rest are strings ("012", " 1" and "" among them).
        Json parsed = Json::parse(value, nullptr, false);
        const bool plain = !value.empty() && value.find_first_of(" \t\r\n") == std::string::npos;
        // "n=3" gives 3, "ok=true" gives true and "x=null" gives null. "n=012" is no JSON number
        // and s="a" parses as a string, so both stay as their raw text. A repeated name keeps its
        // last value.
        if (plain && !parsed.is_discarded() && parsed.is_primitive() && !parsed.is_string())
            values[field.substr(0, eq)] = std::move(parsed);
        else
            values[field.substr(0, eq)] = value;
    }
    if (!values.empty())
        marker["fields"] = values;
    if (sentUs)
        marker["sent_us"] = *sentUs;
    std::string text;
    try {
        // dump throws on a string that is not valid UTF-8.
        text = marker.dump();
    } catch (const Json::exception &) {
        throw Error{ErrorCategory::Usage, "--send-marker: the label and fields must be UTF-8 text"};
    }
    // Passing 1 frame runs the receiver's checks on exactly this text.
    const WireMarker checked = ParseMarker(text, 1);
    if (checked.kind != WireMarker::Marker)
        throw Error{ErrorCategory::Usage, "--send-marker: kqmon would refuse " + checked.why +
                                              (checked.kind == WireMarker::Oversized ? " (1024 at most)" : "")};
    return text;
}

// Key files are read before any socket exists, and the send must finish within waitMs. An empty
// string means ZeroMQ took the message; otherwise the returned text says why not.
std::string SendMarker(const std::string &endpoint, const std::string &text, const std::optional<SubscribeKeys> &keys,
                       int waitMs)
{
    std::string serverKey;
    CurveKeyPair own;
    if (keys) {
        own = ReadKeyPair(keys->keyFile);
        serverKey = ReadPublicKey(keys->publisherKeyFile);
    }
    zmq::context_t context;
    zmq::socket_t socket(context, zmq::socket_type::push);
    const auto began = std::chrono::steady_clock::now();
    try {
        // Queued only to a connection that is up (its CURVE handshake
        // passed): with nobody there the send waits, and times out.
        socket.set(zmq::sockopt::immediate, 1);
        // sndtimeo bounds the send, and linger bounds the close until it is cut below.
        socket.set(zmq::sockopt::sndtimeo, waitMs);
        socket.set(zmq::sockopt::linger, waitMs);
        socket.set(zmq::sockopt::ipv6, endpoint.rfind("tcp://[", 0) == 0);
        if (keys) {
            socket.set(zmq::sockopt::curve_serverkey, zmq::const_buffer(serverKey.data(), serverKey.size()));
            socket.set(zmq::sockopt::curve_publickey, zmq::const_buffer(own.publicKey.data(), own.publicKey.size()));
            socket.set(zmq::sockopt::curve_secretkey, zmq::const_buffer(own.secret.data(), own.secret.size()));
        }
        socket.connect(endpoint);
    } catch (const zmq::error_t &e) {
        throw Error{ErrorCategory::Start, "cannot send a marker to " + endpoint + ": " + e.what()};
    }
    const std::string late = "no kqmon took the marker at " + endpoint + " within " + std::to_string(waitMs) +
                             " ms (is one running there with --markers" +
                             (keys ? ", and does its --markers-allow list this key?)" : "?)");
    // A timeout and any other send failure both return the same text.
    if (zmq_send(socket.handle(), text.data(), text.size(), 0) < 0)
        return late;
    // What is left of the wait goes to handing the message over as the
    // socket closes.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    // The linger left is waitMs less the time spent, never below 0: a 2000 ms wait with 1500 ms
    // spent leaves 500, and 2500 ms spent leaves 0.
    const int left = std::max(0, waitMs - int(spent.count()));
    socket.set(zmq::sockopt::linger, left);
    socket.close();
    // Closing the context waits out that linger, so the message has had its time to leave before
    // this returns.
    context.close();
    return "";
}

// Any setup failure in the constructor comes out as a start Error.
std::unique_ptr<MarkerSocket> OpenMarkerSocket(const MarkerSettings &settings)
{
    return std::make_unique<ZmqMarkerSocket>(settings);
}
