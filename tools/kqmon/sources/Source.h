#pragma once
// What a box reads from. The command line names a source; this decides,
// in one place for every kind, what it is and so how the loop treats it:
// whether it is read only as fast as output goes, whether it is set up as
// a serial line, whether it is waited for when it goes away. The platform
// only opens, reads and closes.
#include <memory>
#include <string>
#include <vector>

#include "Backend.h"

class RemoteLink;

enum class SourceKind {
    Capture,    // a file on disk: read no faster than output goes, ends at its end
    Stream,     // standard input, a pipe, a FIFO, a console: ends when its writers do
    SerialLine, // set to raw 8N1 at the baud rate and claimed; a hang-up is the line going away
    Network,    // a serial server's line (rfc2217:// or tcp://); a lost connection is the line going away
};

// A source as --box N=SOURCE gives it.
struct BoxSource {
    unsigned box = 0; // 0 to 4
    std::string path; // a path, "-" for standard input, or a serial server's address
};

// The source's name in messages.
std::string SourceName(const BoxSource &given);

// What is already being read, so that one source is not read for two boxes
// and a recording never replaces a source.
struct BoxIdentity {
    unsigned box;
    platform::FileIdentity identity;
};

struct OpenSource {
    size_t io = 0; // the number the backend knows it by
    SourceKind kind = SourceKind::Stream;
    platform::FileIdentity identity;
    std::shared_ptr<RemoteLink> remote; // Network: what lies between the connection and the box's bytes
    unsigned baud = 0; // SerialLine: the rate it was set to, which it gets again when it comes back
};

// Read only as fast as standard output takes the events: it loses nothing
// by waiting.
inline bool PacedByOutput(SourceKind kind) { return kind == SourceKind::Capture; }
// Waited for and opened again when it goes away (unless --no-reconnect).
inline bool Reconnects(SourceKind kind) { return kind == SourceKind::SerialLine || kind == SourceKind::Network; }

// Opens the source of one box. Whatever another box already reads
// (`taken`), under any name, is refused before it is opened, so that the
// refusal names the box rather than a claim that failed. A serial line is
// claimed and its settings read back; a line that did not take them all is
// refused, naming what it did not take, and closed again. A serial server
// is connected to and, over RFC 2217, has the line set up and its answers
// checked in the same way, within a few seconds. Throws
// a start Error.
OpenSource OpenBoxSource(platform::Backend &io, const BoxSource &given, unsigned baud,
                         const std::vector<BoxIdentity> &taken);
// The same, except that a serial server's connection and set-up are only
// started: they go on while the loop runs (RemoteLink::Advance until
// Ready), so that looking for a server that went away never holds up the
// other boxes.
OpenSource StartBoxSource(platform::Backend &io, const BoxSource &given, unsigned baud,
                          const std::vector<BoxIdentity> &taken);
