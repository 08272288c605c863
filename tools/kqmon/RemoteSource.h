#pragma once
// A box read through a serial server: the connection, and for RFC 2217 the
// Telnet layer between what the connection carries and the box's bytes.
#include <memory>
#include <string>
#include <vector>

#include "NetworkAddress.h"
#include "TelnetComPort.h"
#include "platform/Platform.h"

struct RemoteSource {
    size_t io = 0;
    platform::FileIdentity identity;
    std::unique_ptr<TelnetComPort> telnet; // none for raw TCP
    // The box's bytes that came while the line was being set up.
    std::vector<unsigned char> early;
    platform::Clock::time_point earlyArrival;
};

// Connects to the server and, over RFC 2217, has it set the line to raw 8N1
// at `baud`, waiting until it has answered every setting (a few seconds at
// most). Throws platform::StartError naming the source as `name` and what
// the server did not take or answer; the connection is closed then.
RemoteSource ConnectRemote(platform::Io &io, const NetworkAddress &address, const std::string &name, unsigned baud);

// Turns what was read from the connection into the box's bytes (appended to
// `data`), sending the Telnet layer's answers. Returns "" or why the line
// cannot be used any more.
std::string TakeRemoteBytes(platform::Io &io, RemoteSource &source, const unsigned char *bytes, size_t size,
                            std::vector<unsigned char> &data);
