#pragma once
// What a box reads from. The command line names a source; this decides,
// in one place for every kind, what it is and so how the loop treats it:
// whether it is read only as fast as output goes, whether it is set up as
// a serial line, whether it is waited for when it goes away. The platform
// only opens, reads and closes.
#include <string>
#include <vector>

#include "LoopIo.h"

enum class SourceKind {
    Capture,    // a file on disk: read no faster than output goes, ends at its end
    Stream,     // standard input, a pipe, a FIFO, a console: ends when its writers do
    SerialLine, // set to raw 8N1 at the baud rate and claimed; a hang-up is the line going away
};

// A source as --box N=SOURCE gives it.
struct SourceSpec {
    unsigned box = 0;
    std::string text; // a path, or "-" for standard input
};

// The source's name in messages.
std::string SourceName(const SourceSpec &spec);

// What is already being read, so that one source is not read for two boxes
// and a recording never replaces a source.
struct BoxIdentity {
    unsigned box;
    platform::FileIdentity identity;
};

struct OpenSource {
    size_t io = 0; // the number the LoopIo knows it by
    SourceKind kind = SourceKind::Stream;
    platform::FileIdentity identity;
};

// Read only as fast as standard output takes the events: it loses nothing
// by waiting.
inline bool PacedByOutput(SourceKind kind) { return kind == SourceKind::Capture; }
// Waited for and opened again when it goes away (unless --no-reconnect).
inline bool Reconnects(SourceKind kind) { return kind == SourceKind::SerialLine; }

// Opens the source of one box. Whatever another box already reads
// (`taken`), under any name, is refused before it is opened, so that the
// refusal names the box rather than a claim that failed. A serial line is
// claimed and its settings read back; a line that did not take them all is
// refused, naming what it did not take, and closed again. Throws
// platform::StartError.
OpenSource OpenBoxSource(LoopIo &io, const SourceSpec &spec, unsigned baud,
                         const std::vector<BoxIdentity> &taken);
