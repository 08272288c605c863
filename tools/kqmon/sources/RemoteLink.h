#pragma once
// A box read through a serial server: over RFC 2217 the Telnet layer sits
// between what the connection carries and the box's bytes; over raw TCP
// nothing does.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Backend.h"
#include "NetworkAddress.h"
#include "TelnetComPort.h"

class RemoteLink {
public:
    // Starts looking up the host and connecting, never waiting. Once the
    // host is found, `check` is given the server's identity and may refuse
    // it (throwing a start Error): a source another box reads.
    RemoteLink(platform::Backend &io, const NetworkAddress &address, const std::string &name, unsigned baud,
               std::function<void(const platform::FileIdentity &)> check);

    size_t Source() const { return opened_.source; }
    // Empty until the host is found.
    platform::FileIdentity Identity() const { return identity_.value_or(platform::FileIdentity{}); }

    // Turns what was read from the connection into the box's bytes
    // (appended to `data`), sending the Telnet layer's answers. Returns ""
    // or why the line cannot be used.
    std::string Take(const unsigned char *bytes, size_t size, std::vector<unsigned char> &data);
    // Connected, and over RFC 2217 every setting taken.
    bool Ready() const;
    // "" while the server has time left to be ready; else what it did not
    // do in time.
    std::string Overdue(platform::Clock::time_point now) const;

    // Before Ready: reads what the connection has now (never waiting),
    // keeping the box's bytes in `early` (64 KiB at most). Returns "" while
    // all goes well, else the reason the source cannot be used, naming it
    // and what the server did not take or answer, or that it sent more
    // than `early` keeps.
    std::string Advance();
    // Advances until Ready, waiting a few seconds at most. Throws
    // a start Error with the reason.
    void AwaitReady();
    std::vector<unsigned char> early;
    platform::Clock::time_point earlyArrival;

private:
    platform::Backend &io_;
    std::string name_;
    platform::Opened opened_;
    std::unique_ptr<TelnetComPort> telnet_; // none for raw TCP
    platform::Clock::time_point deadline_;
    std::function<void(const platform::FileIdentity &)> check_;
    std::optional<platform::FileIdentity> identity_;
};
