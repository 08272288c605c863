#include "TelnetComPort.h"

namespace {

// Telnet commands (RFC 854) and options.
constexpr unsigned char kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
constexpr unsigned char kBinary = 0, kSuppressGoAhead = 3, kComPort = 44;

// COM-PORT-OPTION commands as the client sends them; the server's answers
// are the same plus 100.
constexpr unsigned char kSignature = 0;
constexpr unsigned char kSettingCommand[TelnetComPort::kSettings] = {1, 2, 3, 4, 5};
constexpr unsigned char kServerOffset = 100;
constexpr uint32_t kEightBits = 8, kNoParity = 1, kOneStopBit = 1, kNoFlowControl = 1;

// A subnegotiation longer than this is no answer kqmon asks for.
constexpr size_t kMaxSubnegotiation = 64;
// A server's subnegotiations are a few bytes. One that has not ended after
// this many is a server out of step (or hostile): every byte after its start
// would otherwise vanish into it, the box's included, and nothing be said.
constexpr size_t kLongestSubnegotiation = 4096;

const char *const kSignatureText = "kqmon";

// Byte by byte: GCC 12 warns wrongly about inserting a list into a vector.
void Append(TelnetComPort::Bytes &out, std::initializer_list<unsigned char> bytes)
{
    for (unsigned char b : bytes)
        out.push_back(b);
}

void AppendEscaped(TelnetComPort::Bytes &out, unsigned char byte)
{
    out.push_back(byte);
    if (byte == kIac)
        out.push_back(kIac);
}

void AppendVerb(TelnetComPort::Bytes &out, unsigned char verb, unsigned char option)
{
    Append(out, {kIac, verb, option});
}

std::string Words(TelnetComPort::Setting setting, uint32_t value)
{
    const std::string n = std::to_string(value);
    switch (setting) {
    case TelnetComPort::Baud:
        return "speed " + n;
    case TelnetComPort::DataSize:
        return n + " data bits";
    case TelnetComPort::Parity: {
        static const char *const names[] = {"", "no parity", "odd parity", "even parity", "mark parity",
                                            "space parity"};
        return value >= 1 && value <= 5 ? names[value] : "parity " + n;
    }
    case TelnetComPort::StopSize:
        return value == 1 ? "1 stop bit" : value == 2 ? "2 stop bits" : value == 3 ? "1.5 stop bits" : "stop size " + n;
    case TelnetComPort::Control:
        return value == 1 ? "no flow control" : value == 2 ? "XON/XOFF flow control"
                          : value == 3 ? "hardware flow control" : "flow control " + n;
    case TelnetComPort::kSettings:
        break;
    }
    return n;
}

} // namespace

TelnetComPort::TelnetComPort(unsigned baud) : asked_{baud, kEightBits, kNoParity, kOneStopBit, kNoFlowControl} {}

TelnetComPort::Bytes TelnetComPort::Greeting()
{
    Bytes out;
    comPort_ = Side::WantYes;
    binaryIn_ = Side::WantYes;
    AppendVerb(out, kWill, kComPort);
    AppendVerb(out, kDo, kBinary);
    return out;
}

bool TelnetComPort::Ready() const
{
    if (!refusal_.empty() || binaryIn_ != Side::Yes)
        return false;
    for (size_t i = 0; i < kSettings; ++i)
        if (answered_[i] != asked_[i])
            return false;
    return true;
}

std::string TelnetComPort::Unanswered() const
{
    if (comPort_ != Side::Yes)
        return "the COM-PORT-OPTION";
    std::string missing;
    for (size_t i = 0; i < kSettings; ++i)
        if (!answered_[i])
            missing += (missing.empty() ? "" : ", ") + Words(Setting(i), asked_[i]);
    if (binaryIn_ != Side::Yes)
        missing += (missing.empty() ? "" : ", ") + std::string("binary mode");
    return missing;
}

void TelnetComPort::Refuse(const std::string &why)
{
    if (refusal_.empty())
        refusal_ = why;
}

void TelnetComPort::Receive(const unsigned char *bytes, size_t size, Bytes &data, Bytes &reply)
{
    for (size_t i = 0; i < size; ++i) {
        const unsigned char byte = bytes[i];
        switch (parse_) {
        case Parse::Data:
            if (byte == kIac)
                parse_ = Parse::Iac;
            else
                data.push_back(byte);
            break;
        case Parse::Iac:
            parse_ = Parse::Data;
            if (byte == kIac)
                data.push_back(byte);
            else
                Command(byte);
            break;
        case Parse::Verb:
            parse_ = Parse::Data;
            Negotiate(verb_, byte, reply);
            break;
        case Parse::Sub:
            if (byte == kIac)
                parse_ = Parse::SubIac;
            else
                SubnegotiationByte(byte);
            break;
        case Parse::SubIac:
            if (byte == kIac) {
                parse_ = Parse::Sub;
                SubnegotiationByte(byte);
            } else if (byte == kSe) {
                parse_ = Parse::Data;
                SubnegotiationEnded(reply);
            } else {
                // A command inside a subnegotiation ends it unfinished; the
                // command still counts.
                parse_ = Parse::Data;
                Command(byte);
            }
            break;
        case Parse::Dropped:
            return;
        }
    }
}

void TelnetComPort::SubnegotiationByte(unsigned char byte)
{
    if (sub_.size() < kMaxSubnegotiation)
        sub_.push_back(byte);
    else
        subTooLong_ = true;
    if (++subLength_ > kLongestSubnegotiation) {
        parse_ = Parse::Dropped;
        Refuse("the server began a subnegotiation (IAC SB) and sent more than " +
               std::to_string(kLongestSubnegotiation) +
               " bytes without ending it (IAC SE); its stream cannot be read on, so it is dropped");
    }
}

void TelnetComPort::Command(unsigned char command)
{
    switch (command) {
    case kWill:
    case kWont:
    case kDo:
    case kDont:
        verb_ = command;
        parse_ = Parse::Verb;
        break;
    case kSb:
        sub_.clear();
        subTooLong_ = false;
        subLength_ = 0;
        parse_ = Parse::Sub;
        break;
    default:
        break; // NOP, go-ahead, data mark, break and the like carry nothing for kqmon
    }
}

// RFC 1143's rules, for the options kqmon takes (each side of one state):
// agree once to what is offered, acknowledge nothing twice, and answer an
// option it does not take with a refusal only when the server turns it on.
void TelnetComPort::Negotiate(unsigned char verb, unsigned char option, Bytes &reply)
{
    const bool serverSide = verb == kWill || verb == kWont;
    const bool on = verb == kWill || verb == kDo;
    Side *side = nullptr;
    if (serverSide)
        side = option == kBinary ? &binaryIn_ : option == kSuppressGoAhead ? &goAheadIn_ : nullptr;
    else
        side = option == kComPort ? &comPort_ : option == kBinary ? &binaryOut_
                                              : option == kSuppressGoAhead ? &goAheadOut_ : nullptr;
    const unsigned char agree = serverSide ? kDo : kWill;
    const unsigned char refuse = serverSide ? kDont : kWont;

    if (!side) {
        if (on)
            AppendVerb(reply, refuse, option);
        return;
    }
    const Side before = *side;
    if (on) {
        if (before == Side::No)
            AppendVerb(reply, agree, option);
        *side = Side::Yes;
    } else {
        if (before == Side::Yes)
            AppendVerb(reply, refuse, option);
        *side = Side::No;
    }

    if (side == &comPort_) {
        if (on && before != Side::Yes)
            SendSettings(reply);
        else if (!on && before != Side::No)
            Refuse("the server does not speak the COM-PORT-OPTION (RFC 2217); a raw TCP port is read with tcp://");
    }
    if (side == &binaryIn_ && !on && before != Side::No)
        Refuse("the server will not send 8-bit data (it refused Telnet binary mode)");
}

void TelnetComPort::SendSettings(Bytes &reply)
{
    if (settingsSent_)
        return;
    settingsSent_ = true;
    for (size_t i = 0; i < kSettings; ++i) {
        Append(reply, {kIac, kSb, kComPort, kSettingCommand[i]});
        if (i == Baud)
            for (int shift = 24; shift >= 0; shift -= 8)
                AppendEscaped(reply, (unsigned char)(asked_[i] >> shift));
        else
            AppendEscaped(reply, (unsigned char)asked_[i]);
        Append(reply, {kIac, kSe});
    }
}

void TelnetComPort::SubnegotiationEnded(Bytes &reply)
{
    if (subTooLong_ || sub_.size() < 2 || sub_[0] != kComPort)
        return; // nothing kqmon asked for
    const unsigned char command = sub_[1];
    const size_t valueSize = sub_.size() - 2;
    const unsigned char *value = sub_.data() + 2;

    if (command == kServerOffset + kSignature && valueSize == 0) {
        // The server asks who we are.
        Append(reply, {kIac, kSb, kComPort, kSignature});
        for (const char *c = kSignatureText; *c; ++c)
            AppendEscaped(reply, (unsigned char)*c);
        Append(reply, {kIac, kSe});
        return;
    }
    for (size_t i = 0; i < kSettings; ++i) {
        if (command != kServerOffset + kSettingCommand[i])
            continue;
        const size_t expected = i == Baud ? 4 : 1;
        if (valueSize != expected)
            return; // malformed: it answers nothing
        uint32_t answer = 0;
        for (size_t b = 0; b < valueSize; ++b)
            answer = answer << 8 | value[b];
        answered_[i] = answer;
        CheckAnswers();
        return;
    }
    // Line and modem state notices, flow control requests: kqmon sends
    // nothing to the box and asked for no notices.
}

void TelnetComPort::CheckAnswers()
{
    std::string missed;
    for (size_t i = 0; i < kSettings; ++i) {
        if (!answered_[i])
            return; // judged once all are in, so the message names every one
        if (*answered_[i] != asked_[i])
            missed += (missed.empty() ? "" : ", ") + Words(Setting(i), asked_[i]) + " (it answered " +
                      Words(Setting(i), *answered_[i]) + ")";
    }
    if (!missed.empty())
        Refuse("the server did not take " + missed);
}
