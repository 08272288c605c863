#include "Source.h"

#include "RemoteLink.h"

using platform::NodeType;

std::string SourceName(const BoxSource &given) { return given.path == "-" ? "standard input" : given.path; }

namespace {

void RefuseTaken(const BoxSource &given, const platform::FileIdentity &identity,
                 const std::vector<BoxIdentity> &taken)
{
    for (const BoxIdentity &other : taken)
        if (other.identity == identity)
            throw Error{ErrorCategory::Start, "cannot read " + SourceName(given) + " for box " +
                                                  std::to_string(given.box) + ": it is already the source of box " +
                                                  std::to_string(other.box)};
}

SourceKind KindOf(const BoxSource &given, NodeType type)
{
    const bool standardInput = given.path == "-";
    switch (type) {
    case NodeType::File:
        return SourceKind::Capture;
    case NodeType::Pipe:
        return SourceKind::Stream;
    case NodeType::SerialDevice:
        // A terminal on standard input is someone typing, not a line to set up.
        return standardInput ? SourceKind::Stream : SourceKind::SerialLine;
    case NodeType::OtherDevice:
        if (standardInput) // /dev/null, say: read to its end
            return SourceKind::Stream;
        throw Error{ErrorCategory::Start,
                    "cannot configure " + given.path + " as a serial line: it is not a serial device"};
    case NodeType::Folder:
        break;
    }
    throw Error{ErrorCategory::Start, "cannot read " + SourceName(given) + ": it is a folder"};
}

// What the line did not take of `wanted`, in words; empty when it took all.
std::string Missed(const platform::LineSettings &wanted, const platform::LineSettings &got)
{
    std::string missed;
    auto check = [&](bool applied, const std::string &what) {
        if (!applied)
            missed += (missed.empty() ? "" : ", ") + what;
    };
    check(got.baud == wanted.baud, "speed " + std::to_string(wanted.baud));
    check(got.dataBits == wanted.dataBits, std::to_string(wanted.dataBits) + " data bits");
    check(got.parity == wanted.parity, "no parity");
    check(got.stopBits == wanted.stopBits, std::to_string(wanted.stopBits) + " stop bit");
    check(got.raw == wanted.raw, "raw mode");
    return missed;
}

} // namespace

OpenSource OpenBoxSource(platform::Backend &io, const BoxSource &given, unsigned baud, const std::vector<BoxIdentity> &taken)
{
    OpenSource source = StartBoxSource(io, given, baud, taken);
    if (source.remote) {
        try {
            source.remote->AwaitReady();
        } catch (...) {
            (void)io.Close(source.io); // a network source: no settings to put back
            throw;
        }
        source.identity = source.remote->Identity();
    }
    return source;
}

OpenSource StartBoxSource(platform::Backend &io, const BoxSource &given, unsigned baud, const std::vector<BoxIdentity> &taken)
{
    if (const auto address = ParseNetworkAddress(given.path)) {
        // Its identity is known once its host is found, off the loop.
        auto remote = std::make_shared<RemoteLink>(
            io, *address, given.path, baud,
            [given, taken](const platform::FileIdentity &identity) { RefuseTaken(given, identity, taken); });
        return {remote->Source(), SourceKind::Network, {}, remote};
    }
    const bool standardInput = given.path == "-";
    if (!standardInput)
        if (const auto identity = io.Identify(given.path))
            RefuseTaken(given, *identity, taken);
    const platform::Opened opened = standardInput ? io.OpenStandardInput() : io.Open(given.path);
    OpenSource source{opened.source, SourceKind::Stream, opened.identity, nullptr};
    try {
        // Standard input may be another name of a source given by path.
        RefuseTaken(given, opened.identity, taken);
        source.kind = KindOf(given, opened.type);
        if (source.kind == SourceKind::SerialLine) {
            platform::LineSettings wanted;
            wanted.baud = baud;
            source.baud = baud;
            const std::string missed = Missed(wanted, io.ClaimLine(source.io, baud));
            if (!missed.empty())
                throw Error{ErrorCategory::Start,
                            "cannot configure " + given.path + " as a serial line: the device did not take " + missed};
        }
    } catch (...) {
        // What refused is said; a line that refused its settings most
        // likely refuses the old ones too.
        (void)io.Close(source.io);
        throw;
    }
    return source;
}
