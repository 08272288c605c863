#pragma once
// What kqmon says on standard error, queued and written as standard error
// takes it: a paused terminal (Ctrl-S) or a paused pager behind `2>&1 |`
// never holds up reading, recording or a stop. On a terminal a status line
// can be kept below the messages; it is written over, never queued up.
#include <cstdint>
#include <string>

namespace platform {
class Backend;
}

namespace messages {

// Queues "kqmon: TEXT" as a line of its own.
void Report(const std::string &text);
// The status line (empty: none). Only the latest is ever written.
void SetStatus(const std::string &line);
// Something waits for standard error.
bool Pending();
// Writes what standard error takes now, without waiting.
void Drain(platform::Backend &io);
// Standard output is about to be written: where it shares the terminal
// with the status line, the line is taken away first (and drawn again by
// the next Drain), so rows never land on it. False while the terminal does
// not take that yet; output then waits.
bool MakeWayForOutput(platform::Backend &io);
// Writes what standard error takes within `patience` for each piece: the
// end of a run, which waits for a slow terminal but not for a stopped one.
void Flush(platform::Backend &io, bool stopped);

} // namespace messages
