/*
 * Opens a connection to a serial server through LoopIo and, for Telnet, adds the TelnetComPort
 * layer. The whole setup must finish within 5 s of construction. Ready says whether the link is
 * usable, and Take turns received bytes into the box's data, sending any replies the Telnet layer
 * produces. Overdue explains a missed deadline. AwaitReady waits and reads until the link is
 * ready, keeping box bytes that arrive early together with the time of the first ones.
 */
#include "RemoteSource.h"

using namespace std::chrono_literals;
using platform::StartError;

namespace {

// A server answers within milliseconds on a network that works; one that
// has not connected and answered in this time is not going to.
constexpr auto kSetUpTime = 5s;

} // namespace

// The deadline is set at construction, so the 5 s cover both connecting and negotiating the line.
RemoteLink::RemoteLink(LoopIo &io, const NetworkAddress &address, const std::string &name, unsigned baud)
    : io_(io), name_(name), opened_(io.Connect(address.host, address.port, name)),
      telnet_(address.telnet ? std::make_unique<TelnetComPort>(baud) : nullptr), deadline_(io.Now() + kSetUpTime)
{
    if (telnet_) {
        // Kept by the connection until it is up; the queue is empty, so it
        // takes it.
        const auto greeting = telnet_->Greeting();
        io_.Send(opened_.source, greeting.data(), greeting.size());
    }
}

bool RemoteLink::Ready() const
{
    // A raw link is ready once connected; a Telnet link is ready when its layer says so.
    return telnet_ ? telnet_->Ready() : io_.Connected(opened_.source);
}

std::string RemoteLink::Take(const unsigned char *bytes, size_t size, std::vector<unsigned char> &data)
{
    if (!telnet_) {
        // Raw TCP carries the box's bytes unchanged.
        data.insert(data.end(), bytes, bytes + size);
        return "";
    }
    std::vector<unsigned char> reply;
    // Splits what arrived into box data, which is appended, and replies owed to the server.
    telnet_->Receive(bytes, size, data, reply);
    if (!reply.empty()) {
        const std::string error = io_.Send(opened_.source, reply.data(), reply.size());
        if (!error.empty())
            return error;
    }
    // A refusal is reported on every call once the Telnet layer has one.
    return telnet_->Refusal().empty() ? "" : "the line cannot be set up: " + telnet_->Refusal();
}

std::string RemoteLink::Overdue(platform::Clock::time_point now) const
{
    if (Ready() || now < deadline_)
        return "";
    // Reaching the next line means the connection is up but not ready, which happens only with a
    // Telnet layer.
    if (!io_.Connected(opened_.source))
        return "no connection within 5 s";
    return "the server did not answer " + telnet_->Unanswered() + " within 5 s (a raw TCP port is read with tcp://)";
}

void RemoteLink::AwaitReady()
{
    while (!Ready()) {
        const auto now = io_.Now();
        const std::string late = Overdue(now);
        if (!late.empty())
            throw StartError{(io_.Connected(opened_.source) ? "cannot configure " + name_ + " as a serial line: "
                                                            : "cannot connect to " + name_ + ": ") + late};
        // Waits no longer than the time left before the deadline.
        const platform::Wake wake = io_.Wait({opened_.source}, false,
                                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now));
        if (wake.stop)
            throw StartError{"stopped while connecting to " + name_};
        unsigned char buffer[4096];
        const platform::ReadResult r = io_.Read(opened_.source, buffer, sizeof buffer);
        if (r.kind == platform::ReadResult::Gone || r.kind == platform::ReadResult::Failed ||
            r.kind == platform::ReadResult::Ended)
            throw StartError{(io_.Connected(opened_.source) ? "cannot use " : "cannot connect to ") + name_ + ": " +
                             r.error};
        // Any other result brought no bytes this time, so the loop checks readiness and the
        // deadline again.
        if (r.kind != platform::ReadResult::Bytes)
            continue;
        // earlyArrival is set once, by the read that first puts bytes into early.
        const bool first = early.empty();
        const std::string problem = Take(buffer, r.size, early);
        if (first && !early.empty())
            earlyArrival = io_.Now();
        // A refusal takes precedence over a send error, so the message names the setting the
        // server refused.
        if (telnet_ && !telnet_->Refusal().empty())
            throw StartError{"cannot configure " + name_ + " as a serial line: " + telnet_->Refusal()};
        if (!problem.empty())
            throw StartError{"cannot use " + name_ + ": " + problem};
    }
}
