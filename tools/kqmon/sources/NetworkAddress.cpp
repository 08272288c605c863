/*
 * Splits a --box source into a scheme, a host and a port. A text with neither known prefix yields
 * nothing, unless its start looks like some other scheme, which is refused. The host is either
 * bracketed or everything before the last colon. The port must be one to five digits with a value
 * from 1 to 65535.
 */
#include "NetworkAddress.h"

#include <cstdlib>
#include <utility>

namespace {

Error Refused(std::string why) { return Error{ErrorCategory::Usage, std::move(why)}; }

} // namespace

std::optional<NetworkAddress> ParseNetworkAddress(const std::string &text)
{
    NetworkAddress address;
    std::string rest;
    if (text.rfind("rfc2217://", 0) == 0) {
        address.telnet = true;
        rest = text.substr(10);
    } else if (text.rfind("tcp://", 0) == 0) {
        rest = text.substr(6);
    } else {
        // Anything else written as an address is one kqmon does not know,
        // not a file of that name.
        // (zmq+tcp:// is another kqmon's publication: see Subscription.h.)
        const size_t scheme = text.find("://");
        if (scheme != std::string::npos && scheme > 0 && text.rfind("zmq+tcp://", 0) != 0 &&
            text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+.-") == scheme)
            throw Refused("'" + text.substr(0, scheme + 3) +
                          "' is not an address kqmon knows: rfc2217://HOST:PORT (a serial server), tcp://HOST:PORT "
                          "(a raw TCP port) or zmq+tcp://HOST:PORT/BOX (another kqmon's publication)");
        return std::nullopt;
    }
    const std::string form = address.telnet ? "rfc2217://HOST:PORT" : "tcp://HOST:PORT";
    size_t colon;
    // "[::1]:8000" gives host "::1", colon at index 5 and port "8000". A missing ']' or no ':'
    // right after it is refused.
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            throw Refused("'" + text + "' is not " + form + " (an IPv6 address is written [ADDRESS]:PORT)");
        }
        address.host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        // Without brackets the last colon splits host from port. "fe80::1:80" leaves "fe80::1",
        // whose colon gets it refused.
        colon = rest.rfind(':');
        if (colon == std::string::npos) {
            throw Refused("'" + text + "' is not " + form + ": the port is missing");
        }
        address.host = rest.substr(0, colon);
        if (address.host.find(':') != std::string::npos) {
            throw Refused("'" + text + "' is not " + form + " (an IPv6 address is written [ADDRESS]:PORT)");
        }
    }
    address.port = rest.substr(colon + 1);
    if (address.host.empty()) {
        throw Refused("'" + text + "' is not " + form + ": no host");
    }
    // The length is checked before atoi, so the value always fits an int. "00080" is taken as port
    // "00080", while "0" and "65536" are refused.
    if (address.port.empty() || address.port.size() > 5 ||
        address.port.find_first_not_of("0123456789") != std::string::npos || std::atoi(address.port.c_str()) < 1 ||
        std::atoi(address.port.c_str()) > 65535) {
        throw Refused("'" + text + "' is not " + form + ": the port must be a number from 1 to 65535");
    }
    return address;
}
