// The Telnet COM-PORT-OPTION client, byte for byte: what it sends, what it
// answers, what of the server's stream is the box's, and what it refuses.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TelnetComPort.h"

namespace {

using Bytes = TelnetComPort::Bytes;

// Telnet command byte values the streams are built from; IAC (255) opens every command, and a data
// byte of 0xFF travels as IAC IAC.
constexpr unsigned char IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr unsigned char NOP = 241, GA = 249;
// Option numbers the tests negotiate; COMPORT (44) is the option the client offers in its greeting
// and waits for the server to agree to.
constexpr unsigned char BINARY = 0, ECHO_ = 1, SGA = 3, TTYPE = 24, COMPORT = 44;

// Joins byte runs in the order given, so each expected stream can be written as the separate
// pieces a server or the client would send.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Builds a server's answer to one setting; its command code is the client's plus 100 (speed is
// sent as 1 and answered as 101). The value goes in as given, so callers double any 0xFF
// themselves, as the escaped-answer cases do.
Bytes Answer(unsigned char command, Bytes value)
{
    return Cat({{IAC, SB, COMPORT, command}, value, {IAC, SE}});
}

// The five settings kqmon asks for at 9600 baud, as sent.
const Bytes kSettings9600 = Cat({
    {IAC, SB, COMPORT, 1, 0x00, 0x00, 0x25, 0x80, IAC, SE}, // 9600
    {IAC, SB, COMPORT, 2, 8, IAC, SE},                      // 8 data bits
    {IAC, SB, COMPORT, 3, 1, IAC, SE},                      // no parity
    {IAC, SB, COMPORT, 4, 1, IAC, SE},                      // 1 stop bit
    {IAC, SB, COMPORT, 5, 1, IAC, SE},                      // no flow control
});

// The server's answers to them, as a server that took them sends them.
const Bytes kTaken9600 = Cat({Answer(101, {0x00, 0x00, 0x25, 0x80}), Answer(102, {8}), Answer(103, {1}),
                              Answer(104, {1}), Answer(105, {1})});

// What one feed leaves behind: the box's bytes, the bytes the client must send back, and the
// Refusal() text afterwards, which stays empty while nothing is refused.
struct Received {
    Bytes data, reply;
    std::string refusal;
};

// Feeds `stream` in one piece and byte by byte; both must give the same.
Received Feed(TelnetComPort &client, const Bytes &stream)
{
    Received r;
    // Receive appends to data and reply rather than replacing them, which FeedBoth relies on when
    // it calls it once per byte with the same buffers.
    client.Receive(stream.data(), stream.size(), r.data, r.reply);
    r.refusal = client.Refusal();
    return r;
}

// Runs two fresh clients with the same speed and greeting, one fed the stream whole and one byte
// by byte. It fails the test if data, replies or refusal differ, so every case also proves the
// parser keeps its state across calls, for example an IAC cut off from its command. The
// whole-stream result is returned.
Received FeedBoth(unsigned baud, bool greet, const Bytes &stream)
{
    TelnetComPort whole(baud), split(baud);
    if (greet) {
        whole.Greeting();
        split.Greeting();
    }
    const Received a = Feed(whole, stream);
    Received b;
    for (unsigned char byte : stream)
        split.Receive(&byte, 1, b.data, b.reply);
    EXPECT_EQ(a.data, b.data) << "pieces change the box's bytes";
    EXPECT_EQ(a.reply, b.reply) << "pieces change the replies";
    EXPECT_EQ(a.refusal, split.Refusal());
    return a;
}

// Before any server byte arrives, the client is not ready, and the option it offered is the only
// thing still unanswered.
TEST(TelnetComPort, GreetingOffersTheOptionAndAsksForBinaryData)
{
    TelnetComPort client(9600);
    EXPECT_EQ(client.Greeting(), (Bytes{IAC, WILL, COMPORT, IAC, DO, BINARY}));
    EXPECT_FALSE(client.Ready());
    EXPECT_EQ(client.Unanswered(), "the COM-PORT-OPTION");
}

// The opening a real serial server sends (recorded), the replies RFC 1143
// asks for, then the answers that make the line ready.
TEST(TelnetComPort, ServerOpeningIsAnsweredOnceAndSettingsAreSentWhenAgreed)
{
    TelnetComPort client(9600);
    client.Greeting();
    const Bytes opening = {IAC, WILL, SGA, IAC, DO, SGA, IAC, WILL, ECHO_, IAC, DONT, ECHO_,
                           IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, COMPORT};
    const Received r = Feed(client, opening);
    EXPECT_EQ(r.data, Bytes{});
    // WILL SGA and DO SGA are agreed to, WILL ECHO is refused, and DONT ECHO needs no reply. DO
    // BINARY is answered WILL BINARY. WILL BINARY matches the client's own DO, so it gets no
    // reply. DO COMPORT matches the client's WILL, so instead of a reply the five settings follow.
    EXPECT_EQ(r.reply, Cat({{IAC, DO, SGA, IAC, WILL, SGA, IAC, DONT, ECHO_, IAC, WILL, BINARY}, kSettings9600}));
    EXPECT_FALSE(client.Ready());
    EXPECT_EQ(client.Unanswered(), "speed 9600, 8 data bits, no parity, 1 stop bit, no flow control");

    // The same opening again changes nothing and is not acknowledged twice.
    EXPECT_EQ(Feed(client, opening).reply, (Bytes{IAC, DONT, ECHO_}));

    // A modem state notice (107) arrives before the answers; it must neither reach the data nor
    // count as an answer. Ready turns true only once all five answers match what was sent.
    const Received answers = Feed(client, Cat({Answer(107, {0x30}), kTaken9600}));
    EXPECT_EQ(answers.data, Bytes{}) << "a modem state notice is not the box's";
    EXPECT_EQ(answers.reply, Bytes{});
    EXPECT_TRUE(client.Ready());
    EXPECT_EQ(client.Refusal(), "");
    EXPECT_EQ(client.Unanswered(), "");
}

// Each case runs through FeedBoth. With greet set, the client has already sent WILL COMPORT and DO
// BINARY, so the server's WILL BINARY or DONT COMPORT is an answer to the client rather than a
// request; without it the same bytes are new requests.
TEST(TelnetComPort, NegotiationIsAnsweredAsTheRfcAsks)
{
    struct Case {
        const char *name;
        bool greet;
        Bytes in;
        Bytes reply;
        std::string refusal;
    } cases[] = {
        {"an option offered that kqmon has no use for is refused", false, {IAC, WILL, TTYPE}, {IAC, DONT, TTYPE}, ""},
        {"an option asked of kqmon that it has no use for is refused", false, {IAC, DO, TTYPE}, {IAC, WONT, TTYPE}, ""},
        {"a refusal of what is off is not answered", false, {IAC, WONT, TTYPE, IAC, DONT, TTYPE}, {}, ""},
        {"binary offered unasked is agreed to once", false, {IAC, WILL, BINARY, IAC, WILL, BINARY}, {IAC, DO, BINARY}, ""},
        {"binary offered as asked is not acknowledged", true, {IAC, WILL, BINARY}, {}, ""},
        {"the option asked unoffered is agreed to and the settings follow", false, {IAC, DO, COMPORT},
         Cat({{IAC, WILL, COMPORT}, kSettings9600}), ""},
        {"an option turned off is acknowledged", false, {IAC, WILL, SGA, IAC, WONT, SGA},
         {IAC, DO, SGA, IAC, DONT, SGA}, ""},
        {"the COM-PORT-OPTION refused", true, {IAC, DONT, COMPORT}, {},
         "the server does not speak the COM-PORT-OPTION (RFC 2217); a raw TCP port is read with tcp://"},
        {"the COM-PORT-OPTION agreed, then withdrawn", true, {IAC, DO, COMPORT, IAC, DONT, COMPORT},
         Cat({kSettings9600, {IAC, WONT, COMPORT}}),
         "the server does not speak the COM-PORT-OPTION (RFC 2217); a raw TCP port is read with tcp://"},
        {"binary data refused", true, {IAC, WONT, BINARY}, {},
         "the server will not send 8-bit data (it refused Telnet binary mode)"},
        {"the server asks for a signature", false, {IAC, SB, COMPORT, 100, IAC, SE},
         {IAC, SB, COMPORT, 0, 'k', 'q', 'm', 'o', 'n', IAC, SE}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Received r = FeedBoth(9600, c.greet, c.in);
        EXPECT_EQ(r.reply, c.reply);
        EXPECT_EQ(r.data, Bytes{});
        EXPECT_EQ(r.refusal, c.refusal);
    }
}

TEST(TelnetComPort, OnlyTheBoxsBytesComeOut)
{
    // The CR NUL case checks that NUL after CR comes out as data and is not dropped.
    const unsigned char CR = 0x0D, NUL = 0x00;
    struct Case {
        const char *name;
        Bytes in;
        Bytes data;
    } cases[] = {
        {"plain bytes, CR NUL included (binary mode)", {0x01, CR, NUL, 0x0A, 0xFE}, {0x01, CR, NUL, 0x0A, 0xFE}},
        {"an escaped 0xFF start byte and payload", {IAC, IAC, 0x03, IAC, IAC, IAC, IAC, 0x11}, {0xFF, 0x03, 0xFF, 0xFF, 0x11}},
        {"commands without options", {0x01, IAC, NOP, 0x02, IAC, GA, 0x03}, {0x01, 0x02, 0x03}},
        {"negotiation between bytes", {0x01, IAC, WILL, TTYPE, 0x02, IAC, DO, 0xFF, 0x03}, {0x01, 0x02, 0x03}},
        {"another option's subnegotiation", {0x01, IAC, SB, TTYPE, 1, IAC, IAC, 0x42, IAC, SE, 0x02}, {0x01, 0x02}},
        {"a subnegotiation cut by a command", {0x01, IAC, SB, COMPORT, 101, 0, IAC, NOP, 0x02}, {0x01, 0x02}},
        {"an end of subnegotiation outside one", {0x01, IAC, SE, 0x02}, {0x01, 0x02}},
    };
    // Every case is fed both whole and byte by byte, and only the box's bytes are compared; the
    // replies and refusals are covered by the negotiation tests.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FeedBoth(9600, true, c.in).data, c.data);
    }

    // A subnegotiation beyond any answer is dropped whole, and the bytes
    // after it are the box's again; one that does not end within 4 KiB
    // (escaped 0xFF bytes counted as one) is a stream that cannot be read
    // on: refused, and nothing after its start comes out as the box's.
    struct Flood {
        // length counts filler bytes before escaping; with IAC as filler, each byte goes out
        // doubled but counts once toward the limit.
        size_t length;
        unsigned char filler;
        Bytes data;
        bool refused;
    };
    // The option byte and command 101 count with the filler. So 4094 zeros make 4096 counted bytes
    // and end in time, while 4095 make 4097, more than 4096, and are refused. 2046 escaped 0xFF
    // bytes count as 2048 although they take 4092 stream bytes.
    for (const Flood &f : {Flood{4094, 0x00, {0x07}, false}, Flood{2046, IAC, {0x07}, false},
                           Flood{4095, 0x00, {}, true}, Flood{100000, 0x00, {}, true}, Flood{100000, IAC, {}, true}}) {
        SCOPED_TRACE(std::to_string(f.length) + " bytes of " + std::to_string(f.filler));
        // 0x06 before the subnegotiation always comes out; 0x07 after it comes out only when the
        // subnegotiation ended within the limit.
        Bytes flood = {0x06, IAC, SB, COMPORT, 101};
        for (size_t i = 0; i < f.length; ++i) {
            flood.push_back(f.filler);
            if (f.filler == IAC)
                flood.push_back(IAC);
        }
        flood.insert(flood.end(), {IAC, SE, 0x07});
        Bytes data = {0x06};
        data.insert(data.end(), f.data.begin(), f.data.end());
        TelnetComPort client(9600);
        client.Greeting();
        const Received r = Feed(client, flood);
        EXPECT_EQ(r.data, data);
        // No DO COMPORT is ever sent here, so whether the flood is dropped or refused, the option
        // stays unanswered.
        EXPECT_EQ(client.Unanswered(), "the COM-PORT-OPTION");
        // Only the start of the refusal is fixed; find() == 0 accepts any text the client adds
        // after it.
        EXPECT_EQ(client.Refusal().find("the server began a subnegotiation (IAC SB) and sent more than 4096 bytes "
                                        "without ending it (IAC SE)") == 0,
                  f.refused)
            << client.Refusal();
    }
}

TEST(TelnetComPort, AnswersAreComparedWithWhatWasAsked)
{
    // The server agrees to the option and to binary data; this makes the client send its settings,
    // and that reply is kept to check how sent values are escaped.
    const Bytes agree = {IAC, DO, COMPORT, IAC, WILL, BINARY};
    struct Case {
        const char *name;
        unsigned baud;
        Bytes answers;
        bool ready;
        // refusal names each setting the server answered differently, with the answer given, for
        // example 0x4B00 read as speed 19200. unanswered names the settings still without a
        // well-formed answer; a two-byte speed answer leaves speed there.
        std::string refusal;
        std::string unanswered;
    } cases[] = {
        {"all taken", 9600, kTaken9600, true, "", ""},
        {"all taken, in another order", 9600,
         Cat({Answer(105, {1}), Answer(104, {1}), Answer(103, {1}), Answer(102, {8}), Answer(101, {0, 0, 0x25, 0x80})}),
         true, "", ""},
        {"speed and stop bits not taken", 9600,
         Cat({Answer(101, {0x00, 0x00, 0x4B, 0x00}), Answer(102, {8}), Answer(103, {1}), Answer(104, {2}),
              Answer(105, {1})}),
         false,
         "the server did not take speed 9600 (it answered speed 19200), 1 stop bit (it answered 2 stop bits)", ""},
        {"data bits, parity and flow control not taken", 9600,
         Cat({Answer(101, {0x00, 0x00, 0x25, 0x80}), Answer(102, {7}), Answer(103, {3}), Answer(104, {1}),
              Answer(105, {3})}),
         false,
         "the server did not take 8 data bits (it answered 7 data bits), no parity (it answered even parity), "
         "no flow control (it answered hardware flow control)",
         ""},
        {"an answer with escaped 0xFF bytes", 9600,
         Cat({Answer(101, {0x00, IAC, IAC, 0x00, IAC, IAC}), Answer(102, {8}), Answer(103, {1}), Answer(104, {1}),
              Answer(105, {1})}),
         false, "the server did not take speed 9600 (it answered speed 16711935)", ""},
        {"a speed whose bytes hold 0xFF, escaped both ways", 0x01FF00,
         Cat({Answer(101, {0x00, 0x01, IAC, IAC, 0x00}), Answer(102, {8}), Answer(103, {1}), Answer(104, {1}),
              Answer(105, {1})}),
         true, "", ""},
        {"a malformed answer answers nothing", 9600,
         Cat({Answer(101, {0x25, 0x80}), Answer(102, {8}), Answer(103, {1}), Answer(104, {1}), Answer(105, {1})}),
         false, "", "speed 9600"},
        {"two settings unanswered", 9600, Cat({Answer(101, {0, 0, 0x25, 0x80}), Answer(103, {1}), Answer(104, {1})}),
         false, "", "8 data bits, no flow control"},
        {"taken, then changed by the server", 9600, Cat({kTaken9600, Answer(104, {2})}), false,
         "the server did not take 1 stop bit (it answered 2 stop bits)", ""},
    };
    // Each case runs once in two feeds to check the client's state, then again through FeedBoth as
    // one stream to check that feeding byte by byte changes nothing.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TelnetComPort client(c.baud);
        client.Greeting();
        const Received agreed = Feed(client, agree);
        const Received r = Feed(client, c.answers);
        EXPECT_EQ(r.data, Bytes{});
        EXPECT_EQ(client.Ready(), c.ready);
        EXPECT_EQ(client.Refusal(), c.refusal);
        EXPECT_EQ(client.Unanswered(), c.unanswered);
        FeedBoth(c.baud, true, Cat({agree, c.answers}));
        // The speed 0x01FF00 is sent as the bytes 00 01 FF 00, with the FF doubled, so the first
        // ten reply bytes end with the IAC that opens IAC SE.
        if (c.baud == 0x01FF00) {
            EXPECT_EQ(Bytes(agreed.reply.begin(), agreed.reply.begin() + 10),
                      (Bytes{IAC, SB, COMPORT, 1, 0x00, 0x01, IAC, IAC, 0x00, IAC}))
                << "a 0xFF in a value sent is doubled";
        }
    }
}

} // namespace
