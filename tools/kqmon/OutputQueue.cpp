#include "OutputQueue.h"

#include <algorithm>
#include <cstdio>

#include "LoopIo.h"

void OutputQueue::Push(const std::string &line)
{
    if (failed_)
        return;
    if (pending_ + line.size() > maxPending_) {
        ++dropped_;
        return;
    }
    if (blocks_.empty() || blocks_.back().size() + line.size() > kBlockSize)
        blocks_.emplace_back().reserve(std::max(kBlockSize, line.size()));
    blocks_.back() += line;
    pending_ += line.size();
}

void OutputQueue::Drain(LoopIo &io)
{
    bool wrote = false;
    while (!blocks_.empty() && !failed_) {
        const std::string &front = blocks_.front();
        std::string error;
        const size_t n = io.WriteOutput(front.data() + frontOffset_, front.size() - frontOffset_, error);
        if (!error.empty()) {
            std::fprintf(stderr, "kqmon: cannot write output: %s\n", error.c_str());
            failed_ = true;
            blocks_.clear();
            pending_ = 0;
            return;
        }
        if (n == 0)
            break;
        wrote = true;
        frontOffset_ += n;
        pending_ -= n;
        if (frontOffset_ == front.size()) {
            blocks_.pop_front();
            frontOffset_ = 0;
        }
    }
    if (wrote)
        ReportDropped(false);
}

void OutputQueue::Abandon()
{
    for (const std::string &block : blocks_)
        unwritten_ += uint64_t(std::count(block.begin() + (&block == &blocks_.front() ? frontOffset_ : 0),
                                          block.end(), '\n'));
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
