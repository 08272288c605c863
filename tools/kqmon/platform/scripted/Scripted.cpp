/*
 * Runs the scripted world the tests set up. Open and Connect each append a Source, so a source
 * number indexes both sources_ and opened. Wait reports which sources have a scripted read ready
 * and moves the clocks only when nothing is ready. Read takes the next scripted result and moves
 * the clocks by 1 ms. Files live in the public files map through ScriptedFile, which applies
 * diskSpace, the locks set and syncFails.
 */
#include "Scripted.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace platform {

using namespace std::chrono_literals;

// The bytes ride in the result's error string and size holds their count. Read copies them into
// the caller's buffer and clears the string; it ignores capacity, so a scripted chunk must fit the
// loop's buffer.
ReadResult ScriptedBytes(std::vector<unsigned char> bytes)
{
    ReadResult r;
    r.kind = ReadResult::Bytes;
    r.size = bytes.size();
    r.error.assign(bytes.begin(), bytes.end()); // carried here, copied out by Read
    return r;
}

ReadResult ScriptedGone(const std::string &why)
{
    ReadResult r;
    r.kind = ReadResult::Gone;
    r.error = why;
    return r;
}

ReadResult ScriptedEnd()
{
    ReadResult r;
    r.kind = ReadResult::Ended;
    return r;
}

// Both clocks move by the same amount, truncated to each clock's own tick.
void ScriptedBackend::Pass(std::chrono::nanoseconds time)
{
    now += std::chrono::duration_cast<Clock::duration>(time);
    elapsed += std::chrono::duration_cast<Monotonic::duration>(time);
}

// The identity is (1, hash of the path), so Open, Identify and ScriptedFile all give one path the
// same identity. Servers use 2 as the first field instead.
std::optional<FileIdentity> ScriptedBackend::Identify(const std::string &path)
{
    if (!opens.count(path) && !files.count(path))
        return std::nullopt;
    return FileIdentity{1, std::hash<std::string>()(path)};
}

// operator[] adds an empty entry for an unscripted path, which then throws. With
// opens["/dev/ttyUSB0"] = {{a}, {b}}, the first open reads a, the second reads b and the third
// throws.
Opened ScriptedBackend::Open(const std::string &path)
{
    auto &left = opens[path];
    if (left.empty())
        throw Error{ErrorCategory::Start, "cannot open " + path + ": No such file or directory"};
    Source s;
    s.reads = std::move(left.front());
    left.pop_front();
    sources_.push_back(std::move(s));
    opened.push_back(path);
    // rfind at position 0 is a prefix test.
    const bool line = path.rfind("/dev/", 0) == 0;
    return {sources_.size() - 1, line ? NodeType::SerialDevice : NodeType::Pipe,
            FileIdentity{1, std::hash<std::string>()(path)}};
}

LineSettings ScriptedBackend::ClaimLine(size_t, unsigned baud)
{
    LineSettings s;
    s.baud = baud;
    return s;
}

// With no server scripted for this host:port, the name is not found, effective at once. Otherwise
// the front script sets whether it is found, and its lookup delay sets when. Opened's identity
// stays empty until Resolved gives one.
Opened ScriptedBackend::Connect(const std::string &host, const std::string &port)
{
    Source s;
    s.server = true;
    s.name = host + ":" + port;
    auto &left = servers[s.name];
    if (left.empty()) {
        s.found = false;
        s.foundAt = now;
    } else {
        s.reads = std::move(left.front().reads);
        s.found = left.front().found;
        s.foundAt = now + left.front().lookup;
        left.pop_front();
    }
    sources_.push_back(std::move(s));
    opened.push_back(host + ":" + port);
    return {sources_.size() - 1, NodeType::Pipe, {}};
}

// With lookup 300 ms started at time T, this gives nothing at T+299 ms and the server's identity
// from T+300 ms on.
std::optional<FileIdentity> ScriptedBackend::Resolved(size_t source)
{
    const Source &s = sources_[source];
    if (!s.server || !s.found || now < *s.foundAt)
        return std::nullopt;
    return FileIdentity{2, std::hash<std::string>()(s.name)};
}

// A scripted connection is up from the moment its name is found.
bool ScriptedBackend::Connected(size_t source) { return Resolved(source).has_value(); }

// A server whose name was not found stays readable, so every Read of it gives Gone.
bool ScriptedBackend::Readable(const Source &s) const
{
    if (s.server && now < *s.foundAt)
        return false;
    return !s.reads.empty() || (s.server && !s.found);
}

Wake ScriptedBackend::Wait(const std::vector<size_t> &sources, bool wantOutput, bool wantErrors,
                           std::chrono::milliseconds timeout)
{
    Wake wake;
    // The limit of 100000 waits ends a test whose loop never stops. stopAt is cleared, so it stops
    // one wait only. stopAtWait is not cleared, so every wait from that number on reports a stop.
    if (++waits > 100000 || (stopAt && now >= *stopAt) || (stopAtWait && waits >= *stopAtWait)) {
        stopAt.reset();
        wake.stop = true;
        return wake;
    }
    for (size_t i : sources)
        if (Readable(sources_[i]))
            wake.readable.push_back(i);
    wake.outputReady = wantOutput;
    wake.errorsReady = wantErrors && !errorsPaused;
    // When nothing is ready, the clocks move by the timeout, or less if a lookup finishes sooner.
    // With a 1000 ms timeout and a name due in 250 ms, time moves 250 ms and the server is
    // readable in this same wake.
    if (wake.readable.empty() && !wake.outputReady && !wake.errorsReady) {
        // Nothing happens until the timeout, or until a name is found.
        std::chrono::nanoseconds pause = timeout;
        for (size_t i : sources)
            if (sources_[i].server && now < *sources_[i].foundAt)
                pause = std::min<std::chrono::nanoseconds>(pause, *sources_[i].foundAt - now);
        Pass(pause);
        for (size_t i : sources)
            if (Readable(sources_[i]))
                wake.readable.push_back(i);
    }
    if (stopAt && now >= *stopAt) {
        stopAt.reset();
        wake.stop = true;
    }
    return wake;
}

ReadResult ScriptedBackend::Read(size_t source, unsigned char *buffer, size_t)
{
    Source &s = sources_[source];
    if (s.server && now < *s.foundAt)
        return {};
    if (s.server && !s.found)
        return ScriptedGone("Name or service not known");
    if (s.reads.empty())
        return {};
    ReadResult r = s.reads.front();
    s.reads.pop_front();
    if (r.kind == ReadResult::Bytes) {
        std::copy(r.error.begin(), r.error.end(), buffer);
        r.error.clear();
    }
    // Each read takes 1 ms, so reads in a row get distinct times.
    Pass(1ms);
    return r;
}

// After this the source is no longer a server and has no reads, so Readable is false for it from
// now on. The restore failure is looked up by the path this source was opened with.
std::optional<Error> ScriptedBackend::Close(size_t source)
{
    sources_[source].reads.clear();
    sources_[source].found = true;
    sources_[source].server = false;
    const auto fails = restoreFails.find(opened[source]);
    if (fails == restoreFails.end())
        return std::nullopt;
    return Error{ErrorCategory::Io, "cannot put back the line's settings as kqmon found them: " + fails->second};
}

// With outputTakes 4, a 10-byte write appends 4 bytes and reports size 4. Closed and Fails write
// nothing and report size 0.
Written ScriptedBackend::WriteOutput(const char *bytes, size_t size)
{
    Written w;
    if (output == Closed)
        w.closed = true;
    else if (output == Fails)
        w.error = "No space left on device";
    else
        out.append(bytes, w.size = std::min(size, outputTakes));
    return w;
}

Written ScriptedBackend::WriteErrors(const char *bytes, size_t size)
{
    Written w;
    // While errors are paused, the bytes are dropped and size stays 0.
    if (!errorsPaused)
        errors.append(bytes, w.size = size);
    return w;
}

namespace {

// A file in the backend's `files`, on a disk that may fill up.
class ScriptedFile final : public RecordFile {
public:
    ScriptedFile(ScriptedBackend &backend, std::string path, bool created)
        : backend_(backend), path_(std::move(path)), created_(created)
    {
    }
    bool Created() const override { return created_; }
    FileIdentity Identity() const override { return FileIdentity{1, std::hash<std::string>()(path_)}; }
    std::string Truncate() override
    {
        backend_.files[path_].clear();
        return "";
    }
    // With diskSpace 3, a 5-byte write stores 3 bytes, leaves 0 space and reports the disk full;
    // the next write then stores nothing.
    std::string Write(const unsigned char *bytes, size_t size, size_t &written) override
    {
        written = std::min(size, backend_.diskSpace.value_or(SIZE_MAX));
        backend_.files[path_].append(reinterpret_cast<const char *>(bytes), written);
        if (backend_.diskSpace)
            *backend_.diskSpace -= written;
        return written < size ? "No space left on device" : "";
    }
    // A failure left by an earlier SyncSoon is reported first. Otherwise this sync's own failure
    // from syncFails is returned.
    std::string Sync() override
    {
        backend_.syncs.push_back("waited " + path_);
        const std::string earlier = std::exchange(ended_, {});
        return earlier.empty() ? Fails() : earlier;
    }
    // This sync's failure is held back in ended_ and given by the file's next Sync, SyncSoon or
    // SyncEnded. This call returns the one held back before it.
    std::string SyncSoon() override
    {
        backend_.syncs.push_back("aside " + path_);
        const std::string earlier = std::exchange(ended_, {});
        ended_ = Fails();
        return earlier;
    }
    std::string SyncEnded() override { return std::exchange(ended_, {}); }
    // The lock is dropped only by the file that took it. The destructor calls this, so a file that
    // goes away frees its path.
    std::string Close() override
    {
        if (locked_)
            backend_.locks.erase(path_);
        locked_ = false;
        return "";
    }
    ~ScriptedFile() override { Close(); }
    LockResult Lock(std::string &why) override
    {
        if (backend_.locksUnavailable) {
            why = "Function not implemented";
            return LockResult::Unavailable;
        }
        // The locks set is shared by every file, so a second file on the same path gets Busy.
        if (!backend_.locks.insert(path_).second)
            return LockResult::Busy;
        locked_ = true;
        return LockResult::Taken;
    }

private:
    // syncFails is read at each call, so a test can make syncs fail partway through a run.
    std::string Fails() const
    {
        const auto fails = backend_.syncFails.find(path_);
        return fails == backend_.syncFails.end() ? "" : fails->second;
    }

    bool locked_ = false;
    std::string ended_; // the failure of a sync aside, until it is given
    ScriptedBackend &backend_;
    std::string path_;
    bool created_;
};

} // namespace

std::unique_ptr<RecordFile> ScriptedBackend::NewFile(const std::string &path, bool overwrite)
{
    const bool exists = files.count(path) > 0;
    if (exists && !overwrite)
        throw Error{ErrorCategory::Start, "cannot record into " + path + ": the file exists (--overwrite replaces it)"};
    // This adds an empty entry so the path exists. With overwrite, any old content stays until
    // Truncate.
    files[path];
    return std::make_unique<ScriptedFile>(*this, path, !exists);
}

std::unique_ptr<RecordFile> ScriptedBackend::NewFileBeside(const std::string &path, std::string &name)
{
    // The name is always PATH.new, and it counts as created even if that name already holds text.
    name = path + ".new";
    files[name];
    return std::make_unique<ScriptedFile>(*this, name, true);
}

std::string ScriptedBackend::NewKeyFile(const std::string &path, const std::string &text, bool secret)
{
    // A stale socket at the path counts as taken, the same as a file.
    if (files.count(path) || staleSockets.count(path))
        return "exists";
    files[path] = text;
    if (secret)
        secretFiles.insert(path);
    return "";
}

std::string ScriptedBackend::PutFileInPlace(const std::string &from, const std::string &to)
{
    // If from is missing, files[from] makes it empty, so to ends up empty.
    files[to] = files[from];
    files.erase(from);
    return "";
}

} // namespace platform
