#pragma once
// A box read through a serial server on the network, as --box names it:
// rfc2217://HOST:PORT (Telnet with the COM-PORT-OPTION, which carries the
// line's settings) or tcp://HOST:PORT (the box's bytes as they are). HOST is
// a name, an IPv4 address or an IPv6 address in brackets.
#include <optional>
#include <string>

#include "Error.h"

struct NetworkAddress {
    bool telnet = false; // rfc2217://
    std::string host;    // without brackets
    std::string port;    // 1 to 65535, digits only
};

// The address `text` names, or nothing when it names no network source (a
// path). A text that starts like one but is not one is a usage Error saying
// why.
std::optional<NetworkAddress> ParseNetworkAddress(const std::string &text);
