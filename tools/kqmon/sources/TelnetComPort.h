#pragma once
// The client side of a Telnet connection to a serial server that speaks the
// COM-PORT-OPTION (RFC 2217). It asks for the line kqmon reads every box
// with (the given speed, 8 data bits, no parity, 1 stop bit, no flow
// control), checks the server's answers against what it asked for, answers
// every other negotiation as RFC 854 and RFC 1143 ask (options it has no use
// for are refused), and separates the box's bytes from the Telnet stream.
// It only transforms bytes: the connection is the caller's.
//
// Nothing the server sends is trusted: a subnegotiation is kept in a small
// bounded buffer, and one that does not fit is dropped whole; one that goes
// on past any sane length without its end is a stream that can no longer be
// read, refused rather than taken to hide every later byte.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class TelnetComPort {
public:
    using Bytes = std::vector<unsigned char>;

    explicit TelnetComPort(unsigned baud);

    // What to send as soon as the connection is up.
    Bytes Greeting();

    // Takes bytes as they came from the server, in any pieces. The box's
    // bytes are appended to `data`; what the server must be told in return
    // is appended to `reply` (send it in order, before anything later).
    void Receive(const unsigned char *bytes, size_t size, Bytes &data, Bytes &reply);

    // The server has answered every setting with the value asked for.
    bool Ready() const;
    // Empty while nothing went wrong; else why the line cannot be used as
    // asked, naming what the server did not take ("the server did not take
    // speed 9600 (it answered 19200)").
    const std::string &Refusal() const { return refusal_; }
    // The settings the server has not answered yet, and the option it has
    // not agreed to, in words, for a server that goes silent.
    std::string Unanswered() const;

    // The settings asked for, in the order they are sent.
    enum Setting { Baud, DataSize, Parity, StopSize, Control, kSettings };

private:
    enum class Side { No, WantYes, Yes }; // an option's state on one side (RFC 1143)
    enum class Parse { Data, Iac, Verb, Sub, SubIac, Dropped };

    void Command(unsigned char command);
    void Negotiate(unsigned char verb, unsigned char option, Bytes &reply);
    void SubnegotiationEnded(Bytes &reply);
    void SubnegotiationByte(unsigned char byte);
    void SendSettings(Bytes &reply);
    void CheckAnswers();
    void Refuse(const std::string &why);

    std::array<uint32_t, kSettings> asked_{};
    std::array<std::optional<uint32_t>, kSettings> answered_{};
    bool settingsSent_ = false;
    Side comPort_ = Side::No; // our side: we speak COM-PORT-OPTION
    Side binaryIn_ = Side::No; // the server's side: it sends 8-bit data
    Side binaryOut_ = Side::No;
    Side goAheadIn_ = Side::No; // suppress go-ahead, each way
    Side goAheadOut_ = Side::No;

    Parse parse_ = Parse::Data;
    unsigned char verb_ = 0;
    Bytes sub_;             // the subnegotiation being received, unescaped
    bool subTooLong_ = false;
    size_t subLength_ = 0;  // bytes of it so far, kept or not
    std::string refusal_;
};
