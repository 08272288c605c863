#pragma once
// A backend whose world is a script, for tests: sources that give what the
// test says at each read, clocks that move only when the loop waits or
// reads, a terminal of a given width, an output that takes part or fails, a
// disk that fills up at a given byte, name servers that take their time.
#include <deque>
#include <map>
#include <set>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Backend.h"

namespace platform {

// A read that gives `bytes`.
ReadResult ScriptedBytes(std::vector<unsigned char> bytes);
ReadResult ScriptedGone(const std::string &why = "device hung up");
ReadResult ScriptedEnd();

class ScriptedBackend final : public Backend {
public:
    // What each opening of a path reads, in turn; a path with no opening
    // left is not there. A path under /dev/ is a serial line, any other a
    // pipe.
    std::map<std::string, std::deque<std::deque<ReadResult>>> opens;
    // Serial servers by "host:port": how long the name takes to look up on
    // the scripted clock, whether it is found, and what the connection
    // reads once it is up.
    struct Server {
        std::chrono::milliseconds lookup{0};
        bool found = true;
        std::deque<ReadResult> reads;
    };
    std::map<std::string, std::deque<Server>> servers;

    Clock::time_point now = Clock::time_point(std::chrono::hours(24 * 365 * 56));
    Monotonic::time_point elapsed{};
    std::optional<Clock::time_point> stopAt;
    std::optional<unsigned> stopAtWait; // a stop asked for in this wait
    enum { Takes, Closed, Fails } output = Takes;
    size_t outputTakes = SIZE_MAX; // bytes standard output takes a write
    bool errorsPaused = false;
    bool errorsToTerminal = false;
    unsigned columns = 0; // the terminal's width
    std::optional<size_t> diskSpace; // bytes the disk takes before it is full
    std::string out, errors;
    std::map<std::string, std::string> files; // what was written, by path
    std::set<std::string> locks;              // files a writer holds locked (RecordFile::Lock)
    bool locksUnavailable = false;            // a file system that keeps no locks
    std::set<std::string> secretFiles;        // those made their owner's alone
    std::set<std::string> staleSockets;       // sockets nothing listens on
    // Files (by path) whose syncs begin to fail: why. A sync started aside
    // (RecordFile::SyncSoon) ends at once, but its failure is given by the
    // file's next call, as a real one running on its own thread would be.
    std::map<std::string, std::string> syncFails;
    std::vector<std::string> syncs; // "aside PATH" or "waited PATH", in order
    std::vector<std::string> opened;          // the path of each source number
    // Serial lines (by path) whose settings cannot be put back on close: why.
    std::map<std::string, std::string> restoreFails;
    unsigned waits = 0;

    // More for an opened source to read.
    void Append(size_t source, ReadResult r) { sources_[source].reads.push_back(std::move(r)); }
    // Moves both clocks.
    void Pass(std::chrono::nanoseconds time);

    Clock::time_point Now() override { return now; }
    Monotonic::time_point Elapsed() override { return elapsed; }
    std::optional<FileIdentity> Identify(const std::string &path) override;
    Opened OpenStandardInput() override { throw Error{ErrorCategory::Start, "no standard input here"}; }
    Opened Open(const std::string &path) override;
    LineSettings ClaimLine(size_t source, unsigned baud) override;
    Opened Connect(const std::string &host, const std::string &port) override;
    std::optional<FileIdentity> Resolved(size_t source) override;
    bool Connected(size_t source) override;
    std::string Send(size_t, const unsigned char *, size_t) override { return ""; }
    Wake Wait(const std::vector<size_t> &sources, bool wantOutput, bool wantErrors,
              std::chrono::milliseconds timeout) override;
    ReadResult Read(size_t source, unsigned char *buffer, size_t capacity) override;
    std::optional<Error> Close(size_t source) override;
    Written WriteOutput(const char *bytes, size_t size) override;
    Written WriteErrors(const char *bytes, size_t size) override;
    bool OutputIsTerminal() override { return false; }
    bool OutputTakesColour() override { return false; }
    bool ErrorsToTerminal() override { return errorsToTerminal; }
    unsigned ErrorColumns() override { return columns; }
    bool OutputSharesErrorTerminal() override { return false; }
    std::unique_ptr<RecordFile> NewFile(const std::string &path, bool overwrite) override;
    std::unique_ptr<RecordFile> NewFileBeside(const std::string &path, std::string &name) override;
    std::string PutFileInPlace(const std::string &from, const std::string &to) override;
    void RemoveFile(const std::string &path) override { files.erase(path); }
    bool Locked(const std::string &path) override { return locks.count(path) > 0; }
    std::string NewKeyFile(const std::string &path, const std::string &text, bool secret) override;
    bool StaleSocket(const std::string &path) override { return staleSockets.count(path) > 0; }
    // Host names and their addresses; an address stands for itself.
    std::map<std::string, std::vector<std::string>> hosts;
    std::vector<std::string> HostAddresses(const std::string &host) override
    {
        if (hosts.count(host))
            return hosts[host];
        if (host.find_first_not_of("0123456789.:abcdefABCDEF") == std::string::npos)
            return {host};
        throw Error{ErrorCategory::Start, "cannot find the address of " + host + ": Name or service not known"};
    }
    std::vector<std::string> ListPorts() override { return {}; }
    std::vector<std::string> OtherHolders(const std::string &) override { return {}; }

private:
    struct Source {
        std::deque<ReadResult> reads;
        bool server = false;
        std::optional<Clock::time_point> foundAt; // a server's name is found then
        bool found = true;
        std::string name;
    };
    bool Readable(const Source &s) const;
    std::vector<Source> sources_;
};

} // namespace platform
