/*
 * Keeps queued lines in a deque of blocks, written from frontOffset_ in the front block; a line
 * larger than a block gets a block of its own size. Drained blocks of the standard size go to a
 * spare pool that AddBlock takes from, so a steady stream reuses the same memory. Drain stops at
 * the first write that takes nothing or fails, and reports dropped lines only after some output
 * went through.
 */
#include "OutputQueue.h"

#include <algorithm>

#include "Backend.h"

void OutputQueue::AddBlock(size_t minSize)
{
    // Example: a 100 KiB line gets a 100 KiB block, which is freed on removal, since only
    // kBlockSize blocks are kept spare.
    const size_t capacity = std::max(kBlockSize, minSize);
    Block &b = blocks_.emplace_back();
    if (capacity == kBlockSize && !spare_.empty()) {
        b.data = std::move(spare_.back());
        spare_.pop_back();
    } else {
        b.data.reset(new char[capacity]); // left unset: lines are written over it
    }
    b.capacity = capacity;
}

void OutputQueue::RemoveFront()
{
    Block &front = blocks_.front();
    if (front.capacity == kBlockSize && spare_.size() < kSpareBlocks)
        spare_.push_back(std::move(front.data));
    blocks_.pop_front();
}

std::string OutputQueue::Contents() const
{
    std::string text;
    for (const Block &b : blocks_)
        text.append(b.data.get() + (&b == &blocks_.front() ? frontOffset_ : 0),
                    b.data.get() + b.size);
    return text;
}

void OutputQueue::Drain(platform::Backend &io)
{
    if (pending_ > 0 && !reporter_.MakeWayForOutput())
        return;
    bool wrote = false;
    while (!blocks_.empty() && !failed_) {
        const Block &front = blocks_.front();
        // An empty block is kept while it is the only one, as it takes the next lines. It is
        // removed once a later block follows it.
        if (front.size == 0 && blocks_.size() > 1) {
            RemoveFront(); // its lines were dropped
            continue;
        }
        if (front.size == frontOffset_)
            break; // the last block, kept for the next lines
        const platform::Written w = io.WriteOutput(front.data.get() + frontOffset_, front.size - frontOffset_);
        if (w.closed || !w.error.empty()) {
            // A reader that went away (`| head`) wants no more and hears no
            // complaint; any other failure is said once.
            if (w.closed)
                closed_ = true;
            else
                reporter_.Report("cannot write output: " + w.error);
            failed_ = true;
            // Nothing queued is kept after a failure, and End takes no more lines because failed_
            // is set.
            blocks_.clear();
            pending_ = 0;
            return;
        }
        const size_t n = w.size;
        if (n == 0)
            break;
        wrote = true;
        frontOffset_ += n;
        pending_ -= n;
        if (frontOffset_ == front.size) {
            RemoveFront();
            frontOffset_ = 0;
        }
    }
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
        reporter_.Report(std::to_string(unwritten_) + " output lines were not written: standard output took "
                                                      "nothing more");
        failed_ = true;
    }
    // Between writes, only drops not yet said are reported; at the end, the total is said whenever
    // any line was dropped. Example: 120 dropped with 100 said before gives 20 now, or 120 in all
    // at the end.
    if (dropped_ == droppedReported_ && !(atEnd && dropped_ > 0))
        return;
    if (atEnd)
        reporter_.Report(std::to_string(dropped_) + " output lines dropped in all: standard output was slower "
                                                    "than the input (--max-pending)");
    else
        reporter_.Report(std::to_string(dropped_ - droppedReported_) + " output lines dropped: standard output "
                                                                       "was slower than the input (--max-pending)");
    droppedReported_ = dropped_;
}
