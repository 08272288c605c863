#include "RemoteSource.h"

using namespace std::chrono_literals;
using platform::StartError;

namespace {

// A server on the same network answers within milliseconds; one that has
// not answered in this time is not going to.
constexpr auto kSetUpTime = 5s;

} // namespace

std::string TakeRemoteBytes(platform::Io &io, RemoteSource &source, const unsigned char *bytes, size_t size,
                            std::vector<unsigned char> &data)
{
    if (!source.telnet) {
        data.insert(data.end(), bytes, bytes + size);
        return "";
    }
    std::vector<unsigned char> reply;
    source.telnet->Receive(bytes, size, data, reply);
    if (!reply.empty()) {
        const std::string error = io.Send(source.io, reply.data(), reply.size());
        if (!error.empty())
            return error;
    }
    return source.telnet->Refusal();
}

RemoteSource ConnectRemote(platform::Io &io, const NetworkAddress &address, const std::string &name, unsigned baud)
{
    RemoteSource source;
    source.io = io.Connect(address.host, address.port, name);
    source.identity = io.Identity(source.io);
    try {
        if (address.telnet) {
            source.telnet = std::make_unique<TelnetComPort>(baud);
            const auto greeting = source.telnet->Greeting();
            const std::string error = io.Send(source.io, greeting.data(), greeting.size());
            if (!error.empty())
                throw StartError{"cannot connect to " + name + ": " + error};
        }
        const auto deadline = platform::Clock::now() + kSetUpTime;
        auto done = [&] { return source.telnet ? source.telnet->Ready() : io.Connected(source.io); };
        while (!done()) {
            const auto now = platform::Clock::now();
            if (now >= deadline) {
                if (!io.Connected(source.io))
                    throw StartError{"cannot connect to " + name + ": no answer within 5 s"};
                throw StartError{"cannot configure " + name + " as a serial line: the server did not answer " +
                                 source.telnet->Unanswered() + " within 5 s (is it a raw TCP port? that is tcp://)"};
            }
            const platform::Wake wake =
                io.Wait(false, false, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
            if (wake.stop)
                throw StartError{"stopped while connecting to " + name};
            unsigned char buffer[4096];
            const platform::ReadResult r = io.Read(source.io, buffer, sizeof buffer);
            if (r.kind == platform::ReadResult::Failed || r.kind == platform::ReadResult::Ended)
                throw StartError{(io.Connected(source.io) ? "cannot use " + name + ": " : "cannot connect to " + name + ": ") +
                                 (r.error.empty() ? "the server closed the connection" : r.error)};
            if (r.kind != platform::ReadResult::Bytes)
                continue;
            if (source.early.empty())
                source.earlyArrival = platform::Clock::now();
            const std::string problem = TakeRemoteBytes(io, source, buffer, r.size, source.early);
            if (!problem.empty())
                throw StartError{"cannot configure " + name + " as a serial line: " + problem};
        }
    } catch (...) {
        io.Close(source.io);
        throw;
    }
    return source;
}
