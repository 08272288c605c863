#pragma once
// What kqmon says on standard error, queued and written as standard error
// takes it: a paused terminal (Ctrl-S) or a paused pager behind `2>&1 |`
// never holds up reading, recording or a stop. On a terminal a status line
// can be kept below the messages; it is written over, never queued up.
#include <cstdint>
#include <deque>
#include <string>

namespace platform {
class Backend;
}

// One per run, handed to whatever reports (the loop, the output, the files
// written, the analyses), so that a test can read what was said from its
// backend without anything process-wide.
class Reporter {
public:
    explicit Reporter(platform::Backend &io) : io_(io) {}
    Reporter(const Reporter &) = delete;
    Reporter &operator=(const Reporter &) = delete;

    // Queues "kqmon: TEXT" as a line of its own.
    void Report(const std::string &text);
    // Queues LINE as it is, without "kqmon: ": a line of a message that is
    // there to be copied whole, such as a command.
    void Say(const std::string &line);
    // The status line (empty: none). Only the latest is ever written.
    void SetStatus(const std::string &line);
    // Something waits for standard error.
    bool Pending() const;
    // Writes what standard error takes now, without waiting.
    void Drain();
    // Standard output is about to be written: where it shares the terminal
    // with the status line, the line is taken away first (and drawn again by
    // the next Drain), so rows never land on it. False while the terminal
    // does not take that yet; output then waits.
    bool MakeWayForOutput();
    // Writes what standard error takes within `patience` for each piece: the
    // end of a run, which waits for a slow terminal but not for a stopped one.
    void Flush(bool stopped);

private:
    // Puts the next bytes to write together: the status line taken away, the
    // messages, the status line back.
    bool Compose();

    platform::Backend &io_;
    std::string writing_;  // bytes handed to standard error, not all taken yet
    size_t written_ = 0;   // of `writing_`
    std::deque<std::string> lines_;
    size_t pending_ = 0;   // bytes in `lines_`
    uint64_t dropped_ = 0; // messages that did not fit
    std::string status_;   // the status line wanted
    std::string shown_;    // the status line on the terminal now
    unsigned columns_ = 0; // the terminal's width when it was drawn (0: unknown)
    bool statusDirty_ = false;
    bool failed_ = false;  // standard error is gone: nothing more is written
};
