#pragma once
#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>

class LoopIo;

// Output waiting for standard output. Lines are queued whole and written as
// standard output takes them, so reading never waits for a slow consumer.
// Past `maxPending` bytes, new lines are dropped and counted: output is what
// gives way, never input.
class OutputQueue {
public:
    explicit OutputQueue(uint64_t maxPending) : maxPending_(maxPending) {}

    void Push(const std::string &line);
    bool Empty() const { return pending_ == 0; }
    // So much output waits that sources which lose nothing by waiting (a
    // capture, a replayed session) should wait for standard output: read
    // ahead, they would only fill the queue past --max-pending.
    bool Backlogged() const { return pending_ > 0 && pending_ >= std::min(kBacklog, maxPending_ / 2); }

    // Writes what standard output takes now. A failed write is reported once;
    // from then on output is discarded (the run goes on: input and recordings
    // matter more).
    void Drain(LoopIo &io);
    // Counts what is still queued as dropped (output that can no longer go).
    void Abandon();

    // Reports lines dropped and not reported yet; `atEnd` says it is the total.
    void ReportDropped(bool atEnd);
    bool Ok() const { return !failed_ && dropped_ == 0; }

private:
    static constexpr size_t kBlockSize = 64 * 1024;
    static constexpr uint64_t kBacklog = 1 << 20;

    uint64_t maxPending_;
    uint64_t pending_ = 0;
    std::deque<std::string> blocks_; // whole lines, in order
    size_t frontOffset_ = 0;         // bytes of the front block already written
    uint64_t dropped_ = 0;           // lines, in all
    uint64_t droppedReported_ = 0;
    uint64_t unwritten_ = 0;         // lines abandoned at the end
    bool failed_ = false;
};
