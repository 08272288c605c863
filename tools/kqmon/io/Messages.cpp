#include "Messages.h"

#include "Backend.h"
#include "Printable.h"

using namespace std::chrono_literals;

namespace {

// Past this much unwritten text, new messages are counted instead: a
// standard error nobody reads must not eat the memory.
constexpr size_t kMaxPending = 64 * 1024;

// The status line as it fits the terminal: a line that wraps could not be
// written over, and the last column would wrap on some terminals.
std::string Fitted(const std::string &status, unsigned columns)
{
    return columns > 1 && status.size() >= columns ? status.substr(0, columns - 1) : status;
}

} // namespace

bool Reporter::Compose()
{
    if (written_ < writing_.size())
        return true;
    writing_.clear();
    written_ = 0;
    if (!status_.empty() && io_.ErrorColumns() != columns_) {
        columns_ = io_.ErrorColumns();
        statusDirty_ = true;
    }
    if (lines_.empty() && dropped_ == 0 && !statusDirty_)
        return false;
    const bool messages = !lines_.empty() || dropped_ > 0;
    if (!shown_.empty() && (messages || status_.empty()))
        writing_ += "\r\033[K";
    for (const std::string &line : lines_)
        writing_ += line;
    lines_.clear();
    pending_ = 0;
    if (dropped_ > 0) {
        writing_ += "kqmon: " + std::to_string(dropped_) + " messages left out: standard error was not read\n";
        dropped_ = 0;
    }
    if (!status_.empty() && (messages || status_ != shown_))
        writing_ += "\r" + Fitted(status_, columns_) + "\033[K";
    shown_ = status_;
    statusDirty_ = false;
    return !writing_.empty();
}

void Reporter::Report(const std::string &text) { Say("kqmon: " + text); }

void Reporter::Say(const std::string &text)
{
    if (failed_)
        return;
    // Much of what is said quotes text from files and servers: shown with
    // its control characters written out, it can neither command the
    // terminal nor break the line.
    std::string line = Printable(text) + "\n";
    if (pending_ + line.size() > kMaxPending) {
        ++dropped_;
        return;
    }
    pending_ += line.size();
    lines_.push_back(std::move(line));
}

void Reporter::SetStatus(const std::string &line)
{
    if (line != status_) {
        status_ = line;
        statusDirty_ = true;
    }
}

bool Reporter::Pending() const
{
    return !failed_ && (written_ < writing_.size() || !lines_.empty() || dropped_ > 0 || statusDirty_);
}

void Reporter::Drain()
{
    while (!failed_ && Compose()) {
        const platform::Written w = io_.WriteErrors(writing_.data() + written_, writing_.size() - written_);
        if (w.closed || !w.error.empty())
            failed_ = true; // nowhere left to say anything
        written_ += w.size;
        if (w.size == 0)
            return;
    }
}

bool Reporter::MakeWayForOutput()
{
    if (failed_ || shown_.empty() || !io_.OutputSharesErrorTerminal())
        return true;
    Drain(); // what was begun goes first, and with it the messages
    if (written_ < writing_.size())
        return false;
    writing_ = "\r\033[K";
    written_ = 0;
    const platform::Written w = io_.WriteErrors(writing_.data(), writing_.size());
    if (w.closed || !w.error.empty())
        failed_ = true;
    written_ = w.size;
    if (written_ < writing_.size())
        return false;
    shown_.clear();
    statusDirty_ = !status_.empty();
    return true;
}

void Reporter::Flush(bool stopped)
{
    Drain();
    while (Pending()) {
        const platform::Wake wake = io_.Wait({}, false, true, stopped ? 250ms : 1000ms);
        stopped = stopped || wake.stop;
        if (wake.errorsReady)
            Drain();
        else if (stopped)
            return;
    }
}
