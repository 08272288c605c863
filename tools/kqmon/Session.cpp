#include "Session.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

using platform::Clock;
using platform::StartError;

namespace {

// A recording never replaces a source: checked before and after opening.
void RefuseSource(const std::string &path, const platform::FileIdentity &id,
                  const std::vector<Recorder::Source> &sources)
{
    for (const Recorder::Source &s : sources)
        if (s.identity == id)
            throw StartError{"cannot record into " + path + ": it is the source of box " + std::to_string(s.box)};
}

platform::RecordFile CreateChecked(const std::string &path, const std::vector<Recorder::Source> &sources,
                                   bool overwrite)
{
    if (const auto existing = platform::IdentifyPath(path))
        RefuseSource(path, *existing, sources);
    return platform::RecordFile::Create(path, overwrite);
}

} // namespace

SessionIndexRecorder::SessionIndexRecorder(const std::string &dir, const SessionHeader &header,
                                           const std::vector<Recorder::Source> &sources, bool overwrite,
                                           const Recorder &raw)
    : path_(dir + "/" + kSessionIndexName), raw_(raw), file_(CreateChecked(path_, sources, overwrite))
{
    try {
        RefuseSource(path_, file_.Identity(), sources);
        std::string reason = file_.Created() ? "" : file_.Truncate();
        const std::string text = writer_.Header(header);
        if (reason.empty())
            reason = file_.Write(reinterpret_cast<const unsigned char *>(text.data()), text.size());
        if (!reason.empty())
            throw StartError{"cannot record into " + path_ + ": " + reason};
    } catch (...) {
        Abandon();
        throw;
    }
    dirty_ = true;
    lastSync_ = Clock::now();
}

void SessionIndexRecorder::Abandon()
{
    file_.Close();
    if (file_.Created())
        platform::RemoveFile(path_);
    failed_ = true;
}

void SessionIndexRecorder::Fail(const std::string &what, const std::string &reason)
{
    std::fprintf(stderr, "kqmon: cannot %s the session index %s: %s\n", what.c_str(), path_.c_str(),
                 reason.c_str());
    failed_ = true;
}

bool SessionIndexRecorder::Write(const std::string &bytes)
{
    if (failed_)
        return false;
    const std::string reason = file_.Write(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    if (!reason.empty()) {
        Fail("write", reason);
        return false;
    }
    dirty_ = true;
    return true;
}

void SessionIndexRecorder::Chunk(unsigned box, UtcMicros arrival, const unsigned char *, size_t size)
{
    record_.clear();
    writer_.Chunk(record_, box, arrival.time_since_epoch().count(), size);
    Write(record_);
}

void SessionIndexRecorder::SourceGone(unsigned box, UtcMicros time, const std::string &reason)
{
    record_.clear();
    writer_.SourceGone(record_, box, time.time_since_epoch().count(), reason);
    Write(record_);
}

void SessionIndexRecorder::SourceBack(unsigned box, UtcMicros time)
{
    record_.clear();
    writer_.SourceBack(record_, box, time.time_since_epoch().count());
    Write(record_);
}

void SessionIndexRecorder::Tick(Clock::time_point now)
{
    if (!dirty_ || failed_ || now - lastSync_ < std::chrono::seconds(1))
        return;
    if (const std::string reason = file_.Sync(); !reason.empty())
        Fail("sync", reason);
    dirty_ = false;
    lastSync_ = now;
}

bool SessionIndexRecorder::Finish()
{
    record_.clear();
    writer_.End(record_, UtcNow().time_since_epoch().count(), raw_.failure());
    if (!Write(record_))
        return false;
    if (const std::string reason = file_.Sync(); !reason.empty())
        Fail("sync", reason);
    else if (const std::string closeReason = file_.Close(); !closeReason.empty())
        Fail("close", closeReason);
    return !failed_;
}

void SummaryCounter::Chunk(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size)
{
    summary_.Bytes(box, arrival.time_since_epoch().count(), bytes, size);
}

void SummaryCounter::Event(unsigned, UtcMicros, uint32_t code, uint32_t)
{
    summary_.Event(code);
}

std::vector<unsigned> SessionFeed::Boxes() const
{
    std::vector<unsigned> boxes;
    for (const SessionBox &b : replay_.header().boxes)
        boxes.push_back(b.box);
    return boxes;
}

bool SessionFeed::Peek()
{
    if (next_ || ended_)
        return next_.has_value();
    ReplayChunk chunk;
    try {
        if (!replay_.Next(chunk)) {
            ended_ = true;
            return false;
        }
    } catch (const SessionIndexError &e) {
        // What came before the fault has been replayed; the rest cannot be.
        error_ = e.message;
        ended_ = true;
        return false;
    }
    if (speed_ > 0)
        Schedule(chunk.timeUs);
    next_ = std::move(chunk);
    return true;
}

// The next chunk is due its recorded pause (cut to --max-pause, then
// divided by the speed) after the one before was.
void SessionFeed::Schedule(int64_t timeUs)
{
    using namespace std::chrono;
    if (!due_) {
        due_ = steady_clock::now();
        latestUs_ = timeUs;
        return;
    }
    // Both are real times (the reader checks), so the difference fits.
    int64_t pauseUs = std::max<int64_t>(timeUs - latestUs_, 0);
    latestUs_ = std::max(latestUs_, timeUs);
    if (maxPause_)
        pauseUs = std::min<int64_t>(pauseUs, maxPause_->count());
    // Centuries of pause, slowed down a thousandfold, would not fit the
    // steady clock; nobody waits that long anyway.
    const double waitUs = std::min(double(pauseUs) / speed_, double(kLongestWait.count()));
    *due_ += duration_cast<steady_clock::duration>(duration<double, std::micro>(waitUs));
}

std::chrono::milliseconds SessionFeed::WaitBefore(Clock::time_point)
{
    using namespace std::chrono;
    if (speed_ <= 0 || !Peek())
        return milliseconds(0);
    return std::max(ceil<milliseconds>(*due_ - steady_clock::now()), milliseconds(0));
}

bool SessionFeed::Next(::Chunk &chunk)
{
    if (!Peek())
        return false;
    switch (next_->kind) {
    case IndexRecord::SourceGone:
        chunk.kind = ::Chunk::SourceGone;
        break;
    case IndexRecord::SourceBack:
        chunk.kind = ::Chunk::SourceBack;
        break;
    default:
        chunk.kind = ::Chunk::Bytes;
        break;
    }
    chunk.box = next_->box;
    chunk.arrival = UtcMicros(std::chrono::microseconds(next_->timeUs));
    chunk.bytes = std::move(next_->bytes);
    chunk.reason = std::move(next_->reason);
    next_.reset();
    return true;
}

std::vector<std::string> CreateFolders(const std::string &dir)
{
    namespace fs = std::filesystem;
    std::vector<std::string> missing;
    std::error_code error;
    fs::path folder = fs::path(dir).lexically_normal();
    if (!folder.has_filename()) // "a/b/"
        folder = folder.parent_path();
    for (fs::path p = folder; !p.empty() && !fs::exists(p, error); p = p.parent_path()) {
        missing.push_back(p.string());
        if (p == p.parent_path())
            break;
    }
    std::reverse(missing.begin(), missing.end());
    std::vector<std::string> created;
    for (const std::string &folder : missing) {
        if (!fs::create_directory(folder, error) && error) {
            RemoveFolders(created);
            throw StartError{"cannot record into " + dir + ": " + error.message()};
        }
        created.push_back(folder);
    }
    if (!fs::is_directory(folder, error)) {
        RemoveFolders(created);
        throw StartError{"cannot record into " + dir + ": not a folder"};
    }
    return created;
}

void RemoveFolders(const std::vector<std::string> &created)
{
    std::error_code ignored;
    for (auto it = created.rbegin(); it != created.rend(); ++it)
        std::filesystem::remove(*it, ignored);
}
