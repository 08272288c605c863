#pragma once
// Everything the loop does with the outside world, behind one interface:
// the operating system's (platform::Io) in kqmon, a scripted one in tests,
// so that stops, slow output, lines that go and come back are tried without
// processes or sleeps.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/Types.h"

class LoopIo {
public:
    virtual ~LoopIo() = default;

    virtual platform::Clock::time_point Now() = 0;

    // The identity of what `path` names now, found without opening it.
    virtual std::optional<platform::FileIdentity> Identify(const std::string &path) = 0;
    // Opening never blocks and never changes what it opens. Throws
    // platform::StartError naming the path and why.
    virtual platform::Opened OpenStandardInput() = 0;
    virtual platform::Opened Open(const std::string &path) = 0;
    // Claims an opened serial line for kqmon alone, saves its settings (put
    // back by Close) and sets it to raw 8N1 at `baud`. Returns the settings
    // read back from the line, which may differ from those asked for.
    // Throws platform::StartError when the system refuses.
    virtual platform::LineSettings ClaimLine(size_t source, unsigned baud) = 0;
    // Starts a TCP connection to a serial server without waiting for it:
    // reading gives nothing until it is up, and Gone with the reason when
    // it cannot be made. Throws platform::StartError, naming the source as
    // `name`, when the host cannot be found.
    virtual platform::Opened Connect(const std::string &host, const std::string &port, const std::string &name) = 0;
    virtual bool Connected(size_t source) = 0;
    // Sends bytes to a connection (answers to a serial server) after those
    // not sent yet, without waiting. "" or why they cannot be sent.
    virtual std::string Send(size_t source, const unsigned char *bytes, size_t size) = 0;

    // Waits until one of `sources` has something, standard output or
    // standard error takes more (asked only when `wantOutput`,
    // `wantErrors`), a stop is asked for, or `timeout` passes.
    virtual platform::Wake Wait(const std::vector<size_t> &sources, bool wantOutput, bool wantErrors,
                                std::chrono::milliseconds timeout) = 0;
    virtual platform::ReadResult Read(size_t source, unsigned char *buffer, size_t capacity) = 0;
    // Closes a source; a serial line gets its saved settings back first.
    virtual void Close(size_t source) = 0;

    // Hand standard output and standard error what they take now, without
    // waiting.
    virtual platform::Written WriteOutput(const char *bytes, size_t size) = 0;
    virtual platform::Written WriteErrors(const char *bytes, size_t size) = 0;
    // Standard error is a terminal someone watches (a status line helps).
    virtual bool ErrorsToTerminal() = 0;
    // The width of that terminal now, in columns; 0 when not known.
    virtual unsigned ErrorColumns() { return 0; }
    // Standard output shows on the same terminal as standard error.
    virtual bool OutputSharesErrorTerminal() { return false; }
};
