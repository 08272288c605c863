#pragma once
// What kqmon needs from the operating system, and nothing else: sources that
// are read without blocking the loop, standard output written without
// waiting, recording files, stop requests, the serial ports present. One
// implementation per system (posix/, windows/), chosen by the build.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

using Clock = std::chrono::system_clock;

// A source or recording that cannot be used; the message names it and says
// why in words.
struct StartError {
    std::string message;
};

// Makes the standard streams safe to use and installs the stop handling
// (SIGINT and SIGTERM; Ctrl-C, Ctrl-Break and closing the console). Call
// before anything else is opened: afterwards no source or recording can take
// the number of a closed standard stream, and standard input and output carry
// bytes unchanged.
void PrepareProcess();

// Which file, device or pipe an open handle refers to, so that one source is
// not read for two boxes and a recording does not overwrite a source.
struct FileIdentity {
    uint64_t volume = 0;
    uint64_t file = 0;
    bool operator==(const FileIdentity &other) const { return volume == other.volume && file == other.file; }
};

// The identity of whatever `path` names now, if it exists.
std::optional<FileIdentity> IdentifyPath(const std::string &path);

// One recording file. Move-only; closed by its destructor.
class RecordFile {
public:
    // Creates `path` for writing. An existing file is refused (StartError)
    // unless `overwrite`; then it is opened as it is and emptied only by
    // Truncate(), so a start refused later leaves it untouched.
    static RecordFile Create(const std::string &path, bool overwrite);
    RecordFile(RecordFile &&) noexcept;
    RecordFile &operator=(RecordFile &&) noexcept;
    ~RecordFile();

    bool Created() const { return created_; }
    FileIdentity Identity() const;
    // Each returns an empty string on success, else the reason in words.
    std::string Truncate();
    std::string Write(const unsigned char *bytes, size_t size);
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

// What a source gave when it was read.
struct ReadResult {
    enum Kind {
        Bytes,   // `size` bytes were read
        Nothing, // no bytes now (read again after the next wait)
        Ended,   // the source ended (end of a file or of a pipe's writers)
        Failed,  // a device went away or failed; `error` says how
    } kind = Nothing;
    size_t size = 0;
    std::string error;
};

// What ended a wait. More than one may hold at once.
struct Wake {
    std::vector<size_t> readable; // sources to read (bytes, an end or a failure)
    bool outputReady = false;     // standard output takes more
    bool stop = false;            // a stop was asked for
};

// The sources of one run and standard output.
class Io {
public:
    Io();
    ~Io();
    Io(const Io &) = delete;
    Io &operator=(const Io &) = delete;

    // Opens the source of a box without blocking: "-" is standard input, a
    // serial device is claimed and set to raw 8N1 at `baud`, anything else
    // is read as a capture. Returns the source's number, counted from 0.
    size_t Open(const std::string &path, unsigned baud);
    FileIdentity Identity(size_t source) const;

    // Starts a TCP connection to a serial server without waiting for it:
    // reading gives nothing until it is up, and a failure with the reason
    // when it cannot be made. Throws StartError, naming the source as
    // `name`, when the host cannot be found.
    size_t Connect(const std::string &host, const std::string &port, const std::string &name);
    bool Connected(size_t source) const;
    // Sends bytes to a connected source (answers to a serial server) after
    // those not sent yet, without waiting. "" or why they cannot be sent.
    std::string Send(size_t source, const unsigned char *bytes, size_t size);

    // Waits until a source has something, standard output takes more (only
    // asked when `wantOutput`), a stop is asked for, or `timeout` passes.
    // Captures (regular files, which lose nothing by waiting) count only
    // when `readCaptures`, so they can be read no faster than output goes.
    Wake Wait(bool wantOutput, bool readCaptures, std::chrono::milliseconds timeout);
    ReadResult Read(size_t source, unsigned char *buffer, size_t capacity);
    void Close(size_t source);

    // Hands standard output what it takes now, without waiting. Returns the
    // number of bytes taken (possibly 0); throws nothing, reports a failure
    // in `error`.
    size_t WriteOutput(const char *bytes, size_t size, std::string &error);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The serial ports present, one description a line.
std::vector<std::string> ListPorts();

} // namespace platform
