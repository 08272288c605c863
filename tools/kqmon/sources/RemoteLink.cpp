#include "RemoteLink.h"

#include <algorithm>

using namespace std::chrono_literals;

namespace {

// A server answers within milliseconds on a network that works; one that
// has not connected and answered in this time is not going to.
constexpr auto kSetUpTime = 5s;
// The box's bytes a server may send before the line is set up (a line
// that held bytes while no one read it hands them over at once). A server
// that sends more is not a serial server kqmon can use, and would
// otherwise be kept in memory for the whole set-up time.
constexpr size_t kMaxEarly = 64 * 1024;

} // namespace

RemoteLink::RemoteLink(platform::Backend &io, const NetworkAddress &address, const std::string &name, unsigned baud,
                       std::function<void(const platform::FileIdentity &)> check)
    : io_(io), name_(name), opened_(io.Connect(address.host, address.port)),
      telnet_(address.telnet ? std::make_unique<TelnetComPort>(baud) : nullptr), deadline_(io.Now() + kSetUpTime),
      check_(std::move(check))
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
    return telnet_ ? telnet_->Ready() : io_.Connected(opened_.source);
}

std::string RemoteLink::Take(const unsigned char *bytes, size_t size, std::vector<unsigned char> &data)
{
    if (!telnet_) {
        data.insert(data.end(), bytes, bytes + size);
        return "";
    }
    std::vector<unsigned char> reply;
    telnet_->Receive(bytes, size, data, reply);
    if (!reply.empty()) {
        const std::string error = io_.Send(opened_.source, reply.data(), reply.size());
        if (!error.empty())
            return error;
    }
    return telnet_->Refusal().empty() ? "" : "the line cannot be set up: " + telnet_->Refusal();
}

std::string RemoteLink::Overdue(platform::Clock::time_point now) const
{
    if (Ready() || now < deadline_)
        return "";
    if (!io_.Connected(opened_.source))
        return "no connection within 5 s";
    return "the server did not answer " + telnet_->Unanswered() + " within 5 s (a raw TCP port is read with tcp://)";
}

std::string RemoteLink::Advance()
{
    if (!identity_ && (identity_ = io_.Resolved(opened_.source))) {
        try {
            check_(*identity_);
        } catch (const Error &e) {
            return e.message;
        }
    }
    unsigned char buffer[4096];
    const platform::ReadResult r = io_.Read(opened_.source, buffer, sizeof buffer);
    const bool connected = io_.Connected(opened_.source);
    if (r.kind == platform::ReadResult::Gone || r.kind == platform::ReadResult::Failed ||
        r.kind == platform::ReadResult::Ended)
        return (connected ? "cannot use " : "cannot connect to ") + name_ + ": " + r.error;
    if (r.kind == platform::ReadResult::Bytes) {
        const bool first = early.empty();
        const std::string problem = Take(buffer, r.size, early);
        if (first && !early.empty())
            earlyArrival = io_.Now();
        if (telnet_ && !telnet_->Refusal().empty())
            return "cannot configure " + name_ + " as a serial line: " + telnet_->Refusal();
        if (!problem.empty())
            return "cannot use " + name_ + ": " + problem;
        if (early.size() > kMaxEarly)
            return "cannot use " + name_ + ": the server sent more than " + std::to_string(kMaxEarly / 1024) +
                   " KiB before the line was set up";
    }
    const std::string late = Overdue(io_.Now());
    if (!late.empty())
        return (connected ? "cannot configure " + name_ + " as a serial line: " : "cannot connect to " + name_ + ": ") +
               late;
    return "";
}

void RemoteLink::AwaitReady()
{
    for (;;) {
        const std::string problem = Advance();
        if (!problem.empty())
            throw Error{ErrorCategory::Start, problem};
        if (Ready())
            return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - io_.Now());
        if (io_.Wait({opened_.source}, false, false, std::max(left, std::chrono::milliseconds(0))).stop)
            throw Error{ErrorCategory::Start, "stopped while connecting to " + name_};
    }
}
