#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Messages.h"

namespace platform {
class Backend;
}

// Output waiting for standard output. Lines are queued whole and written as
// standard output takes them, so reading never waits for a slow consumer.
// Past `maxPending` bytes, new lines of live input are dropped and counted:
// output is what gives way, never input. Lines of input that can wait (a
// capture, a replayed session, the summary) are never dropped: their
// reading waits instead while the queue is Backlogged, so they take it past
// `maxPending` by one chunk's lines at most.
class OutputQueue {
public:
    // What cannot be written is said to `reporter`, which also makes way
    // for the lines on a terminal it shares.
    OutputQueue(uint64_t maxPending, Reporter &reporter) : maxPending_(maxPending), reporter_(reporter) {}
    // Whom the formats tell what they could not write.
    Reporter &reporter() const { return reporter_; }

    // A line is written in place: Begin gives room for at most `maxSize`
    // bytes at the end of the queue, End takes the line that ends at `end`.
    // Lines are formatted straight into the queue's memory, never copied.
    char *Begin(size_t maxSize)
    {
        if (blocks_.empty() || blocks_.back().capacity - blocks_.back().size < maxSize)
            AddBlock(maxSize);
        begun_ = blocks_.back().data.get() + blocks_.back().size;
        return begun_;
    }
    void End(const char *end)
    {
        const size_t size = size_t(end - begun_);
        if (failed_)
            return;
        if (live_ && pending_ + size > maxPending_) {
            ++dropped_;
            return;
        }
        blocks_.back().size += size;
        pending_ += size;
    }
    void Push(std::string_view line)
    {
        char *p = Begin(line.size());
        std::memcpy(p, line.data(), line.size());
        End(p + line.size());
    }
    // The lines queued from now on come from live input, which cannot wait
    // (true), or from input that can (false, the default).
    void SetLive(bool live) { live_ = live; }
    // Everything queued and not written yet (for tests).
    std::string Contents() const;
    bool Empty() const { return pending_ == 0; }
    // So much output waits that sources which lose nothing by waiting (a
    // capture, a replayed session) should wait for standard output: read
    // ahead, they would only fill the queue past --max-pending.
    bool Backlogged() const { return pending_ > 0 && pending_ >= std::min(kBacklog, maxPending_ / 2); }

    // Writes what standard output takes now. A failed write is reported once
    // (a reader that went away is not: see Closed); from then on output is
    // discarded.
    void Drain(platform::Backend &io);
    // Counts what is still queued as dropped (output that can no longer go).
    void Abandon();
    // Hands everything queued to `write` (a file rather than standard
    // output) and empties the queue.
    template <class Write> void TakeAll(Write write)
    {
        for (const Block &b : blocks_) {
            const size_t from = &b == &blocks_.front() ? frontOffset_ : 0;
            if (b.size > from)
                write(b.data.get() + from, b.size - from);
        }
        blocks_.clear();
        pending_ = 0;
        frontOffset_ = 0;
    }

    // Reports lines dropped and not reported yet; `atEnd` says it is the total.
    void ReportDropped(bool atEnd);
    // Ok: nothing failed, nothing dropped. Closed: the reader of standard
    // output went away, which ends a run quietly. Failed: any other error.
    bool Ok() const { return !failed_ && dropped_ == 0; }
    bool Closed() const { return closed_; }
    bool Failed() const { return failed_ && !closed_; }

private:
    static constexpr size_t kBlockSize = 64 * 1024;
    static constexpr uint64_t kBacklog = 1 << 20;
    // Drained blocks kept for the next lines, as many as a source that
    // waits for output fills before it waits (kBacklog and a chunk's lines):
    // a replay then writes into the same memory throughout, where freeing
    // each block had the allocator hand it back to the system and take it
    // again, a page fault for every 4 KiB written.
    static constexpr size_t kSpareBlocks = kBacklog / kBlockSize + 2;

    uint64_t maxPending_;

    Reporter &reporter_;
    uint64_t pending_ = 0;
    struct Block {
        std::unique_ptr<char[]> data;
        size_t size = 0, capacity = 0;
    };
    void AddBlock(size_t minSize);
    void RemoveFront();

    std::deque<Block> blocks_; // whole lines, in order
    std::vector<std::unique_ptr<char[]>> spare_; // drained blocks of kBlockSize, at most kSpareBlocks
    char *begun_ = nullptr;    // the line Begin gave room for
    size_t frontOffset_ = 0;         // bytes of the front block already written
    uint64_t dropped_ = 0;           // lines, in all
    uint64_t droppedReported_ = 0;
    uint64_t unwritten_ = 0;         // lines abandoned at the end
    bool failed_ = false;
    bool closed_ = false;
    bool live_ = false;
};
