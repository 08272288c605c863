#include "Messages.h"

#include <deque>

#include "Backend.h"

using namespace std::chrono_literals;

namespace messages {

namespace {

// Past this much unwritten text, new messages are counted instead: a
// standard error nobody reads must not eat the memory.
constexpr size_t kMaxPending = 64 * 1024;

struct Queue {
    std::string writing;   // bytes handed to standard error, not all taken yet
    size_t written = 0;    // of `writing`
    std::deque<std::string> lines;
    size_t pending = 0;    // bytes in `lines`
    uint64_t dropped = 0;  // messages that did not fit
    std::string status;    // the status line wanted
    std::string shown;     // the status line on the terminal now
    unsigned columns = 0;  // the terminal's width when it was drawn (0: unknown)
    bool statusDirty = false;
    bool failed = false;   // standard error is gone: nothing more is written
};

Queue &queue()
{
    static Queue q;
    return q;
}

// The status line as it fits the terminal: a line that wraps could not be
// written over, and the last column would wrap on some terminals.
std::string Fitted(const std::string &status, unsigned columns)
{
    return columns > 1 && status.size() >= columns ? status.substr(0, columns - 1) : status;
}

// Puts the next bytes to write together: the status line taken away, the
// messages, the status line back.
bool Compose(Queue &q, platform::Backend &io)
{
    if (q.written < q.writing.size())
        return true;
    q.writing.clear();
    q.written = 0;
    if (!q.status.empty() && io.ErrorColumns() != q.columns) {
        q.columns = io.ErrorColumns();
        q.statusDirty = true;
    }
    if (q.lines.empty() && q.dropped == 0 && !q.statusDirty)
        return false;
    const bool messages = !q.lines.empty() || q.dropped > 0;
    if (!q.shown.empty() && (messages || q.status.empty()))
        q.writing += "\r\033[K";
    for (const std::string &line : q.lines)
        q.writing += line;
    q.lines.clear();
    q.pending = 0;
    if (q.dropped > 0) {
        q.writing += "kqmon: " + std::to_string(q.dropped) + " messages left out: standard error was not read\n";
        q.dropped = 0;
    }
    if (!q.status.empty() && (messages || q.status != q.shown))
        q.writing += "\r" + Fitted(q.status, q.columns) + "\033[K";
    q.shown = q.status;
    q.statusDirty = false;
    return !q.writing.empty();
}

} // namespace

void Report(const std::string &text)
{
    Queue &q = queue();
    if (q.failed)
        return;
    std::string line = "kqmon: " + text + "\n";
    if (q.pending + line.size() > kMaxPending) {
        ++q.dropped;
        return;
    }
    q.pending += line.size();
    q.lines.push_back(std::move(line));
}

void SetStatus(const std::string &line)
{
    Queue &q = queue();
    if (line != q.status) {
        q.status = line;
        q.statusDirty = true;
    }
}

bool Pending()
{
    const Queue &q = queue();
    return !q.failed && (q.written < q.writing.size() || !q.lines.empty() || q.dropped > 0 || q.statusDirty);
}

void Drain(platform::Backend &io)
{
    Queue &q = queue();
    while (!q.failed && Compose(q, io)) {
        const platform::Written w = io.WriteErrors(q.writing.data() + q.written, q.writing.size() - q.written);
        if (w.closed || !w.error.empty())
            q.failed = true; // nowhere left to say anything
        q.written += w.size;
        if (w.size == 0)
            return;
    }
}

bool MakeWayForOutput(platform::Backend &io)
{
    Queue &q = queue();
    if (q.failed || q.shown.empty() || !io.OutputSharesErrorTerminal())
        return true;
    Drain(io); // what was begun goes first, and with it the messages
    if (q.written < q.writing.size())
        return false;
    q.writing = "\r\033[K";
    q.written = 0;
    const platform::Written w = io.WriteErrors(q.writing.data(), q.writing.size());
    if (w.closed || !w.error.empty())
        q.failed = true;
    q.written = w.size;
    if (q.written < q.writing.size())
        return false;
    q.shown.clear();
    q.statusDirty = !q.status.empty();
    return true;
}

void Flush(platform::Backend &io, bool stopped)
{
    Drain(io);
    while (Pending()) {
        const platform::Wake wake = io.Wait({}, false, true, stopped ? 250ms : 1000ms);
        stopped = stopped || wake.stop;
        if (wake.errorsReady)
            Drain(io);
        else if (stopped)
            return;
    }
}

} // namespace messages
