/*
 * Holds output lines in a deque of character blocks and writes them to standard output as fast as
 * it takes them. Drain writes from the front block onward, tracking in frontOffset_ and pending_
 * how much has gone. A write error discards everything from then on, and Abandon turns what is
 * left into a count of unwritten lines. ReportDropped prints drop counts to standard error,
 * piecewise during the run and as totals at the end.
 */
#include "OutputQueue.h"

#include <algorithm>
#include <cstdio>

#include "LoopIo.h"

void OutputQueue::AddBlock(size_t minSize)
{
    // A request larger than 64 KiB gets one block of exactly that size instead of being split.
    const size_t capacity = std::max(kBlockSize, minSize);
    Block &b = blocks_.emplace_back();
    b.data.reset(new char[capacity]); // left unset: lines are written over it
    b.capacity = capacity;
}

std::string OutputQueue::Contents() const
{
    std::string text;
    for (const Block &b : blocks_)
        text.append(b.data.get() + (&b == &blocks_.front() ? frontOffset_ : 0),
                    b.data.get() + b.size);
    return text;
}

void OutputQueue::Drain(LoopIo &io)
{
    bool wrote = false;
    while (!blocks_.empty() && !failed_) {
        const Block &front = blocks_.front();
        // An empty front block that is not the last one holds nothing to write and is discarded.
        if (front.size == 0 && blocks_.size() > 1) {
            blocks_.pop_front(); // its lines were dropped
            continue;
        }
        if (front.size == frontOffset_)
            break; // the last block, kept for the next lines
        std::string error;
        const size_t n = io.WriteOutput(front.data.get() + frontOffset_, front.size - frontOffset_, error);
        if (!error.empty()) {
            std::fprintf(stderr, "kqmon: cannot write output: %s\n", error.c_str());
            failed_ = true;
            blocks_.clear();
            pending_ = 0;
            return;
        }
        // Standard output takes nothing now; the rest waits for the next Drain.
        if (n == 0)
            break;
        wrote = true;
        frontOffset_ += n;
        pending_ -= n;
        if (frontOffset_ == front.size) {
            blocks_.pop_front();
            frontOffset_ = 0;
        }
    }
    // Drops are reported only once output moves again, so the message does not repeat while
    // standard output is stuck.
    if (wrote)
        ReportDropped(false);
}

void OutputQueue::Abandon()
{
    for (const Block &b : blocks_)
        unwritten_ += uint64_t(std::count(b.data.get() + (&b == &blocks_.front() ? frontOffset_ : 0),
                                          b.data.get() + b.size, '\n'));
    blocks_.clear();
    pending_ = 0;
    frontOffset_ = 0;
}

void OutputQueue::ReportDropped(bool atEnd)
{
    if (atEnd && unwritten_ > 0) {
        std::fprintf(stderr, "kqmon: %llu output lines were not written: standard output took nothing more\n",
                     (unsigned long long)unwritten_);
        failed_ = true;
    }
    // Returns when nothing new was dropped, except at the end with any drop, when the total is
    // always printed. Example: with 12 dropped and 5 already reported, a mid-run report says 7 and
    // the final one says 12.
    if (dropped_ == droppedReported_ && !(atEnd && dropped_ > 0))
        return;
    if (atEnd)
        std::fprintf(stderr, "kqmon: %llu output lines dropped in all: standard output was slower than the input "
                             "(--max-pending)\n", (unsigned long long)dropped_);
    else
        std::fprintf(stderr, "kqmon: %llu output lines dropped: standard output was slower than the input "
                             "(--max-pending)\n", (unsigned long long)(dropped_ - droppedReported_));
    droppedReported_ = dropped_;
}
