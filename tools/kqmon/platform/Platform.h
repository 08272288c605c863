#pragma once
// What kqmon needs from the operating system, and nothing else: sources that
// are read without blocking the loop, standard output written without
// waiting, recording files, stop requests, the serial ports present. One
// implementation per system (posix/, windows/), chosen by the build.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../LoopIo.h"
#include "Types.h"

namespace platform {

// Makes the standard streams safe to use and installs the stop handling
// (SIGINT, SIGTERM and SIGHUP; Ctrl-C, Ctrl-Break and closing the console). Call
// before anything else is opened: afterwards no source or recording can take
// the number of a closed standard stream, and standard input and output carry
// bytes unchanged.
void PrepareProcess();

// The identity of whatever `path` names now, if it exists, found without
// opening it for reading (a serial line another box reads is not disturbed).
std::optional<FileIdentity> IdentifyPath(const std::string &path);

// One recording file. Move-only; closed by its destructor.
class RecordFile {
public:
    // Creates `path` for writing. An existing file is refused (StartError)
    // unless `overwrite`; then it is opened as it is and emptied only by
    // Truncate(), so a start refused later leaves it untouched.
    static RecordFile Create(const std::string &path, bool overwrite);
    // Creates a new file in the folder of `path`, named after it and unlike
    // any other there, to be put in place of `path` once written whole
    // (PutFileInPlace); `name` is set to its path. Throws StartError.
    static RecordFile CreateBeside(const std::string &path, std::string &name);
    RecordFile(RecordFile &&) noexcept;
    RecordFile &operator=(RecordFile &&) noexcept;
    ~RecordFile();

    bool Created() const { return created_; }
    FileIdentity Identity() const;
    // Each returns an empty string on success, else the reason in words.
    std::string Truncate();
    // "" or why not all of `size` bytes were written; `written` says how
    // many were (a full disk may take part of them).
    std::string Write(const unsigned char *bytes, size_t size, size_t &written);
    std::string Sync(); // the written bytes reach the disk
    std::string Close();

private:
    struct Handle;
    RecordFile(std::unique_ptr<Handle> handle, bool created);
    std::unique_ptr<Handle> handle_;
    bool created_ = false;
};

// Removes a file this run created; errors are ignored (nothing to be done).
void RemoveFile(const std::string &path);

// Puts the file `from` in place of `to` in one step, durably: whoever looks
// sees the old file or the new one, never a part. Returns an empty string on
// success, else the reason in words.
std::string PutFileInPlace(const std::string &from, const std::string &to);

// The sources of one run and standard output, as the operating system has
// them.
class Io : public LoopIo {
public:
    Io();
    ~Io() override;
    Io(const Io &) = delete;
    Io &operator=(const Io &) = delete;

    // The system's clock at its finest: clock_gettime(CLOCK_REALTIME),
    // GetSystemTimePreciseAsFileTime.
    Clock::time_point Now() override;
    std::optional<FileIdentity> Identify(const std::string &path) override { return IdentifyPath(path); }
    Opened OpenStandardInput() override;
    Opened Open(const std::string &path) override;
    LineSettings ClaimLine(size_t source, unsigned baud) override;
    Opened Connect(const std::string &host, const std::string &port, const std::string &name) override;
    bool Connected(size_t source) override;
    std::string Send(size_t source, const unsigned char *bytes, size_t size) override;
    Wake Wait(const std::vector<size_t> &sources, bool wantOutput, bool wantErrors,
              std::chrono::milliseconds timeout) override;
    ReadResult Read(size_t source, unsigned char *buffer, size_t capacity) override;
    void Close(size_t source) override;
    Written WriteOutput(const char *bytes, size_t size) override;
    Written WriteErrors(const char *bytes, size_t size) override;
    bool ErrorsToTerminal() override;
    unsigned ErrorColumns() override;
    bool OutputSharesErrorTerminal() override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Standard output is a terminal that shows colours (on Windows, one that
// takes ANSI sequences once asked to).
bool OutputTakesColour();

// Whether standard output is a terminal (or console).
bool OutputIsTerminal();

// The serial ports present, one description a line.
std::vector<std::string> ListPorts();

// The other programs that have the serial line at `path` open now, each as
// "NAME (process PID)", as far as the system tells. A claim keeps out only
// programs that lock the line or open it later; one that opened it before,
// without a lock, shares its bytes with kqmon unseen. Linux: the processes
// whose open files (/proc/*/fd) include the device, among those it may read
// (without root only one's own; a process it may not read is skipped).
// Windows opens a port for one program only, so there is never another.
std::vector<std::string> OtherHolders(const std::string &path);

} // namespace platform
