#pragma once
// How the loop records, replays and sums up a session: observers of what it
// reads (the session index beside the raw recordings, the summary's
// counters) and a feed that replays a recorded session.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Monitor.h"
#include "Recorder.h"
#include "SessionIndex.h"
#include "SessionReplay.h"
#include "Summary.h"
#include "platform/Platform.h"

// --record DIR: DIR/session.idx, a record for every chunk as it is read.
// Made durable at least once a second while bytes arrive, after the raw
// recordings (add it as an observer after the Recorder), and at the end.
class SessionIndexRecorder : public ChunkObserver {
public:
    // Creates the index (refused like a raw recording when it exists,
    // unless `overwrite`, or when it is a source) and writes its header.
    // Made after the Recorder, whose checks come first. Throws
    // platform::StartError; then nothing of the index is left behind.
    // The end record names the raw recording that failed, if one did.
    SessionIndexRecorder(const std::string &dir, const SessionHeader &header,
                         const std::vector<Recorder::Source> &sources, bool overwrite, const Recorder &raw);

    void Chunk(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size) override;
    void SourceGone(unsigned box, UtcMicros time, const std::string &reason) override;
    void SourceBack(unsigned box, UtcMicros time) override;
    void Tick(platform::Clock::time_point now) override;
    bool Finish() override;
    // A start refused after the index was made: closes it and removes it
    // when this run created it.
    void Abandon();

private:
    bool Write(const std::string &bytes);
    void Fail(const std::string &what, const std::string &reason);

    std::string path_;
    const Recorder &raw_;
    platform::RecordFile file_;
    SessionIndexWriter writer_;
    std::string record_;
    bool failed_ = false, dirty_ = false;
    platform::Clock::time_point lastSync_;
};

// --summary: counts what the loop hands to the library and gets back.
class SummaryCounter : public ChunkObserver {
public:
    explicit SummaryCounter(Summary &summary) : summary_(summary) {}
    void Chunk(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size) override;
    void Event(unsigned box, UtcMicros arrival, uint32_t code, uint32_t value) override;

private:
    Summary &summary_;
};

// --replay DIR: the recorded chunks in arrival order, with their recorded
// times; with a speed, each when its recorded pause (cut to `maxPause`,
// then divided by the speed) has passed.
class SessionFeed : public ChunkFeed {
public:
    SessionFeed(SessionReplay &replay, double speed, std::optional<std::chrono::microseconds> maxPause)
        : replay_(replay), speed_(speed), maxPause_(maxPause)
    {
    }
    std::vector<unsigned> Boxes() const override;
    std::chrono::milliseconds WaitBefore(platform::Clock::time_point now) override;
    bool Next(::Chunk &chunk) override;
    // Why the replay ended early (a malformed index), or empty.
    const std::string &error() const { return error_; }

private:
    // The longest wait between two chunks: a hundred years.
    static constexpr std::chrono::microseconds kLongestWait{100ll * 366 * 86'400'000'000};
    bool Peek();
    void Schedule(int64_t timeUs);

    SessionReplay &replay_;
    double speed_;
    std::optional<std::chrono::microseconds> maxPause_;
    std::optional<ReplayChunk> next_;
    bool ended_ = false;
    std::string error_;
    // The pace: when the next chunk is due, and the latest recorded time
    // handed on (a clock set back during the session is no reason to hurry).
    std::optional<std::chrono::steady_clock::time_point> due_;
    int64_t latestUs_ = 0;
};

// Creates `dir` and the parents it lacks; returns the folders it made,
// outermost first, so a refused start can remove them again. Throws
// platform::StartError when `dir` cannot be made or is no folder.
std::vector<std::string> CreateFolders(const std::string &dir);
void RemoveFolders(const std::vector<std::string> &created);
