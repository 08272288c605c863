#pragma once
// Everything kqmon asks of an operating system, behind one interface, and
// the plain values the two hand each other. One folder per system does it
// (linux/, windows/), chosen by the build; scripted/ does it for tests, so
// that stops, a slow output, lines that go and come back, a full disk, a
// slow name server, replay pacing and a terminal's width are tried without
// processes or sleeps. Nothing here includes anything of kqmon's but its error
// (a source or recording that cannot be used is a start Error).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Error.h"

namespace platform {


// The wall clock (UTC, the time stamps of a session) and the monotonic
// clock (pacing: a replay's pauses, how often a recording is made durable).
using Clock = std::chrono::system_clock;
using Monotonic = std::chrono::steady_clock;

// Which file, device or pipe an open handle refers to, so that one source is
// not read for two boxes and a recording does not overwrite a source.
struct FileIdentity {
    uint64_t volume = 0;
    uint64_t file = 0;
    bool operator==(const FileIdentity &other) const { return volume == other.volume && file == other.file; }
};

// What an opened path turned out to be, as the system tells it.
enum class NodeType {
    File,         // a file on disk (or a block device): its bytes are all there
    Pipe,         // a pipe, FIFO, socket or console: bytes come as a writer sends them
    SerialDevice, // a serial line (a terminal device; on Windows a COM port)
    OtherDevice,  // any other device
    Folder,
};

struct Opened {
    size_t source = 0; // the number the other calls take
    NodeType type = NodeType::File;
    FileIdentity identity;
};

// A serial line's settings as kqmon sets them and reads them back.
struct LineSettings {
    unsigned baud = 0; // 0: a speed that is none of the supported rates
    unsigned dataBits = 8;
    bool parity = false;
    unsigned stopBits = 1;
    bool raw = true; // no echo, no signals, no flow-control or line-end characters
};

// What a source gave when it was read.
struct ReadResult {
    enum Kind {
        Bytes,   // `size` bytes were read
        Nothing, // no bytes now (read again after the next wait)
        Ended,   // the source ended (end of a file or of a pipe's writers)
        Gone,    // the device hung up or went away (a cable, a removed adapter)
        Failed,  // reading failed otherwise; `error` says how
    } kind = Nothing;
    size_t size = 0;
    std::string error;
};

// What ended a wait. More than one may hold at once.
struct Wake {
    std::vector<size_t> readable; // sources to read (bytes, an end or a failure)
    bool outputReady = false;     // standard output takes more
    bool errorsReady = false;     // standard error takes more
    bool stop = false;            // a stop was asked for
};

// What a write to standard output or standard error came to.
struct Written {
    size_t size = 0;    // bytes taken (possibly 0: try again when it is ready)
    bool closed = false; // its reader went away (a closed pipe)
    std::string error;   // any other failure, in words
};


// One file kqmon writes (a recording's files, a file written whole).
// Closed by its destructor.
class RecordFile {
public:
    virtual ~RecordFile() = default;
    // Whether this run made it (else it was there and is overwritten).
    virtual bool Created() const = 0;
    virtual FileIdentity Identity() const = 0;
    // Each returns an empty string on success, else the reason in words.
    virtual std::string Truncate() = 0;
    // "" or why not all of `size` bytes were written; `written` says how
    // many were (a full disk may take part of them).
    virtual std::string Write(const unsigned char *bytes, size_t size, size_t &written) = 0;
    // The written bytes reach the disk; waits for one SyncSoon started, and
    // gives its failure when it had one.
    virtual std::string Sync() = 0;
    // Starts making the written bytes durable and returns without waiting,
    // so that a slow disk does not hold up the read loop (and the arrival
    // times it gives). Gives the failure of one started earlier that has
    // ended since, once. One runs at a time: asked while one runs, one more
    // follows it, never more. A backend that cannot do it aside syncs here.
    virtual std::string SyncSoon() { return Sync(); }
    // The failure of a SyncSoon that has ended since, once; never waits.
    virtual std::string SyncEnded() { return ""; }
    virtual std::string Close() = 0;
    // Takes the lock that tells readers the file is still being written, held
    // until the file is closed or the process ends, however it ends (the
    // system drops it), so a writer that crashed leaves no lock behind.
    // Readers test it with Backend::Locked and never take it, so they cannot
    // hold up a writer. Linux: an open file description's write lock
    // (F_OFD_SETLK) on the whole file; Windows: an exclusive LockFileEx on
    // one byte far beyond any data (a Windows lock keeps others from reading
    // what it covers). Taken: held now. Busy: another holds it.
    // Unavailable: the file system keeps no locks (`why` says what it said).
    enum class LockResult { Taken, Busy, Unavailable };
    virtual LockResult Lock(std::string &why) = 0;
};

class Backend {
public:
    virtual ~Backend() = default;

    // ---- clocks
    // The wall clock at its finest (clock_gettime(CLOCK_REALTIME),
    // GetSystemTimePreciseAsFileTime): when bytes arrived.
    virtual Clock::time_point Now() = 0;
    // A clock that only moves forward, for pauses and intervals.
    virtual Monotonic::time_point Elapsed() = 0;

    // ---- sources
    // The identity of what `path` names now, if it exists, found without
    // opening it for reading (a serial line another box reads is not
    // disturbed).
    virtual std::optional<FileIdentity> Identify(const std::string &path) = 0;
    // Opening never blocks and never changes what it opens. Throws
    // A start Error naming the path and why.
    virtual Opened OpenStandardInput() = 0;
    virtual Opened Open(const std::string &path) = 0;
    // Claims an opened serial line for kqmon alone, saves its settings (put
    // back by Close) and sets it to raw 8N1 at `baud`. Returns the settings
    // read back from the line, which may differ from those asked for.
    // Throws a start Error when the system refuses.
    virtual LineSettings ClaimLine(size_t source, unsigned baud) = 0;
    // Starts a TCP connection to a serial server without waiting for
    // anything: the name is looked up off the loop's thread, so a slow name
    // server holds up no other source. Reading gives nothing until the
    // connection is up, and Gone with the reason when the name cannot be
    // found or no address takes the connection. The identity returned is
    // empty; Resolved gives it once the name is found.
    virtual Opened Connect(const std::string &host, const std::string &port) = 0;
    virtual std::optional<FileIdentity> Resolved(size_t source) = 0;
    // The addresses a host name has (or an address written as text),
    // numeric, IPv6 ones without brackets, each once, in the system's
    // order. Waits for the name server: for the start only. Throws a start
    // Error naming the host and why.
    virtual std::vector<std::string> HostAddresses(const std::string &host) = 0;
    virtual bool Connected(size_t source) = 0;
    // Sends bytes to a connection (answers to a serial server) after those
    // not sent yet, without waiting. "" or why they cannot be sent.
    virtual std::string Send(size_t source, const unsigned char *bytes, size_t size) = 0;
    // Waits until one of `sources` has something (bytes, an end, a failure,
    // a name looked up), standard output or standard error takes more
    // (asked only when `wantOutput`, `wantErrors`), a stop is asked for
    // (a signal: Ctrl-C, a terminate, a hang-up), or `timeout` passes.
    virtual Wake Wait(const std::vector<size_t> &sources, bool wantOutput, bool wantErrors,
                      std::chrono::milliseconds timeout) = 0;
    virtual ReadResult Read(size_t source, unsigned char *buffer, size_t capacity) = 0;
    // A handle something else owns and reads (the messaging engine's
    // descriptor), waited on as a source: Wait reports it, it is never Read,
    // and Close forgets it without closing it. Nothing where the system
    // cannot wait on such a handle (the caller then looks often instead).
    virtual std::optional<size_t> Watch(intptr_t /*handle*/) { return std::nullopt; }
    // Closes a source; a serial line gets its saved settings back first. An
    // I/O Error where they could not be (the next program to open the line
    // would find kqmon's raw 8N1 instead of its own); a line that went away
    // has nothing to put back, which is no error.
    [[nodiscard]] virtual std::optional<Error> Close(size_t source) = 0;

    // ---- standard output, standard error and the terminal
    // Hand standard output and standard error what they take now, without
    // waiting.
    virtual Written WriteOutput(const char *bytes, size_t size) = 0;
    virtual Written WriteErrors(const char *bytes, size_t size) = 0;
    // Whether standard output is a terminal (or console).
    virtual bool OutputIsTerminal() = 0;
    // Standard output is a terminal that shows colours (on Windows, one
    // that takes ANSI sequences once asked to).
    virtual bool OutputTakesColour() = 0;
    // Standard error is a terminal someone watches (a status line helps).
    virtual bool ErrorsToTerminal() = 0;
    // The width of that terminal now, in columns (it follows a resize);
    // 0 when not known.
    virtual unsigned ErrorColumns() = 0;
    // Standard output shows on the same terminal as standard error.
    virtual bool OutputSharesErrorTerminal() = 0;

    // ---- files kqmon writes
    // Creates `path` for writing. An existing file is refused (a start Error)
    // unless `overwrite`; then it is opened as it is and emptied only by
    // Truncate(), so a start refused later leaves it untouched.
    virtual std::unique_ptr<RecordFile> NewFile(const std::string &path, bool overwrite) = 0;
    // Creates a new file in the folder of `path`, named after it and unlike
    // any other there, to be put in place of `path` once written whole
    // (PutFileInPlace); `name` is set to its path. Throws a start Error.
    virtual std::unique_ptr<RecordFile> NewFileBeside(const std::string &path, std::string &name) = 0;
    // Puts the file `from` in place of `to` in one step, durably: whoever
    // looks sees the old file or the new one, never a part. Returns an
    // empty string on success, else the reason in words.
    virtual std::string PutFileInPlace(const std::string &from, const std::string &to) = 0;
    // Removes a file this run created; errors are ignored (nothing to be
    // done).
    virtual void RemoveFile(const std::string &path) = 0;
    // Whether a writer holds RecordFile::Lock on the file at `path` now (a
    // recording still going). Only tests, takes nothing: false when there
    // is no such file, it is no regular file, or the system cannot tell.
    virtual bool Locked(const std::string &path) = 0;
    // Creates `path` holding `text`, for a key: never over anything that is
    // there (a link, dangling or not, is not followed) and, with `secret`,
    // its owner's alone from the moment it exists, so that nobody else can
    // open it while the secret is written. A file it made but could not
    // write whole is removed. Returns an empty string on success, else the
    // reason in words ("exists" when something is there).
    virtual std::string NewKeyFile(const std::string &path, const std::string &text, bool secret) = 0;
    // Whether `path` is a local socket that nothing listens on (one left by
    // a program that was killed): a connection to it is refused. False for
    // anything else, a socket in use included.
    virtual bool StaleSocket(const std::string &path) = 0;

    // ---- serial ports
    // The serial ports present, one description a line.
    virtual std::vector<std::string> ListPorts() = 0;
    // The other programs that have the serial line at `path` open now,
    // each as "NAME (process PID)", as far as the system tells. A claim
    // keeps out only programs that lock the line or open it later; one
    // that opened it before, without a lock, shares its bytes with kqmon
    // unseen. Linux: the processes whose open files (/proc/*/fd) include
    // the device, among those it may read (without root only one's own).
    // Windows opens a port for one program only, so there is never another.
    virtual std::vector<std::string> OtherHolders(const std::string &path) = 0;
};

// ---- the operating system's backend (linux/, windows/)

// Makes the standard streams safe to use and installs the stop handling
// (SIGINT, SIGTERM and SIGHUP; Ctrl-C, Ctrl-Break and closing the console),
// which Wait reports. Call before anything else is opened: afterwards no
// source or recording can take the number of a closed standard stream, and
// standard input and output carry bytes unchanged.
void PrepareProcess();

// The system's backend, one per process.
std::unique_ptr<Backend> SystemBackend();

// Memory for a column of values that grows to a size not known before (the
// session library's columns of a long session): it grows without copying
// what it holds, in the system's large pages once it is large, so that
// filling it costs few page faults. Null when out of memory; FreeColumn
// takes the size last reserved or grown to.
void *ReserveColumn(size_t bytes);
void *GrowColumn(void *column, size_t bytes, size_t newBytes);
void FreeColumn(void *column, size_t bytes);

} // namespace platform
