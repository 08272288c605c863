// What --box takes for a serial server, and what it refuses.
#include <string>

#include <gtest/gtest.h>

#include "NetworkAddress.h"

namespace {

TEST(NetworkAddress, FormsAndRefusals)
{
    // host is expected without brackets, so [fe80::1]:7000 gives fe80::1; an empty error means no
    // throw is expected.
    struct Case {
        const char *text;
        bool network;
        bool telnet;
        const char *host;
        const char *port;
        const char *error;
    } cases[] = {
        {"rfc2217://rig3.lab:2001", true, true, "rig3.lab", "2001", ""},
        {"tcp://192.168.1.20:4001", true, false, "192.168.1.20", "4001", ""},
        {"rfc2217://[fe80::1]:7000", true, true, "fe80::1", "7000", ""},
        {"tcp://[::1]:65535", true, false, "::1", "65535", ""},
        {"/dev/ttyUSB0", false, false, "", "", ""},
        {"COM3", false, false, "", "", ""},
        {"captures/tcp://x:1", false, false, "", "", ""}, // a path that merely holds the text
        {"tcp://rig3", false, false, "", "", "'tcp://rig3' is not tcp://HOST:PORT: the port is missing"},
        {"rfc2217://:2001", false, false, "", "", "'rfc2217://:2001' is not rfc2217://HOST:PORT: no host"},
        {"tcp://rig3:0", false, false, "", "", "'tcp://rig3:0' is not tcp://HOST:PORT: the port must be a number from 1 to 65535"},
        {"tcp://rig3:65536", false, false, "", "", "'tcp://rig3:65536' is not tcp://HOST:PORT: the port must be a number from 1 to 65535"},
        {"tcp://rig3:telnet", false, false, "", "", "'tcp://rig3:telnet' is not tcp://HOST:PORT: the port must be a number from 1 to 65535"},
        {"tcp://rig3:", false, false, "", "", "'tcp://rig3:' is not tcp://HOST:PORT: the port must be a number from 1 to 65535"},
        {"tcp://fe80::1:7000", false, false, "", "", "'tcp://fe80::1:7000' is not tcp://HOST:PORT (an IPv6 address is written [ADDRESS]:PORT)"},
        {"tcp://[::1]7000", false, false, "", "", "'tcp://[::1]7000' is not tcp://HOST:PORT (an IPv6 address is written [ADDRESS]:PORT)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // If the parse throws, address stays empty; if it does not, error stays empty, and both
        // are compared for every row.
        std::optional<NetworkAddress> address;
        std::string error;
        try {
            address = ParseNetworkAddress(c.text);
        } catch (const Error &e) {
            // Every refusal must be a usage error, not just any Error.
            EXPECT_EQ(e.category, ErrorCategory::Usage);
            error = e.message;
        }
        EXPECT_EQ(address.has_value(), c.network);
        EXPECT_EQ(error, c.error);
        // Telnet, host and port are checked only for rows that parsed, since the refused rows
        // leave them empty.
        if (address) {
            EXPECT_EQ(address->telnet, c.telnet);
            EXPECT_EQ(address->host, c.host);
            EXPECT_EQ(address->port, c.port);
        }
    }
}

} // namespace
