#include "BaudProbe.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "BaudRates.h"
#include "Messages.h"
#include "RateJudge.h"
#include "Error.h"

using namespace std::chrono_literals;
using platform::Clock;
using platform::ReadResult;

namespace {

// The rates instruments of this kind are most often set to, most common
// first.
constexpr unsigned kCommonRates[] = {9600, 115200, 57600, 19200, 38400};
// How long a rate is listened to: without a byte (a box sends its time
// stamps several times a second, so one that sends has sent by then)...
constexpr std::chrono::milliseconds kSilence{2000};
// ...and from the first byte on: enough for RateJudge's stamps in a row
// from a box that stamps twice a second.
constexpr std::chrono::milliseconds kListen{2500};
// How often a device that is not there (or went away) is looked for.
constexpr auto kRetry = 500ms;
constexpr size_t kChunk = 4096;

std::string Named(const BoxSource &b) { return "box " + std::to_string(b.box) + " (" + SourceName(b) + ")"; }

// "9600, 115200 and 57600"
std::string RateList(const std::vector<unsigned> &rates)
{
    std::string list;
    for (size_t i = 0; i < rates.size(); ++i)
        list += (i == 0 ? "" : i + 1 == rates.size() ? " and " : ", ") + std::to_string(rates[i]);
    return list;
}

// Finds the rate of one box's line.
class Probe {
public:
    Probe(platform::Backend &io, Reporter &reporter, const BoxSource &given, bool wait)
        : io_(io), reporter_(reporter), given_(given), wait_(wait)
    {
    }

    unsigned Find()
    {
        std::vector<unsigned> tried;
        std::optional<std::pair<unsigned, RateJudge>> best;
        for (unsigned rate : ProbeOrder()) {
            const RateJudge judge = Listen(rate);
            switch (judge.Judge(true)) {
            case RateJudge::Clean:
                reporter_.Report(Named(given_) + ": --baud auto chose " + std::to_string(rate) + " baud (" +
                                 judge.Describe() + (tried.empty() ? "" : "; " + RateList(tried) + " did not frame") +
                                 ")");
                return rate;
            case RateJudge::Silent:
                throw Error{ErrorCategory::Start, Named(given_) + ": nothing came in " +
                                                      std::to_string(kSilence.count() / 1000) + " s" + " at " +
                                                      std::to_string(rate) +
                                                      " baud, so --baud auto cannot tell its rate; is the box on "
                                                      "and sending? (--wait waits until it sends)"};
            case RateJudge::Listening:
            case RateJudge::Garbled:
                break;
            }
            tried.push_back(rate);
            if (!best || judge.Score() > best->second.Score())
                best.emplace(rate, judge);
        }
        throw Error{ErrorCategory::Start, Named(given_) + ": its bytes frame cleanly at no rate (--baud auto tried " +
                                              RateList(tried) + "); the best, " + std::to_string(best->first) +
                                              " baud: " + best->second.Describe() +
                                              ". Give --baud RATE to read it at a rate anyway"};
    }

private:
    // The line's bytes at `rate` until they are judged or its window is
    // over. With --wait a line that sends nothing yet, or that is not there
    // (or goes away), is waited for.
    RateJudge Listen(unsigned rate)
    {
        while (true) {
            const OpenSource line = Open(rate);
            DiscardWaiting(line.io);
            RateJudge judge;
            Clock::time_point deadline = io_.Now() + kSilence;
            std::string gone;
            while (true) {
                const Clock::time_point now = io_.Now();
                const bool waiting = wait_ && judge.bytes() == 0;
                if (waiting && now >= deadline && !saidWaiting_) {
                    reporter_.Report(Named(given_) + ": nothing sent yet; its rate is found once its bytes come "
                                                     "(--wait; Ctrl-C stops)");
                    saidWaiting_ = true;
                }
                if (judge.Judge(!waiting && now >= deadline) != RateJudge::Listening)
                    break;
                const auto timeout = waiting ? std::chrono::milliseconds(1000)
                                             : std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
                const platform::Wake wake = Wait({line.io}, timeout);
                if (wake.stop) {
                    Close(line.io);
                    Stopped();
                }
                if (wake.readable.empty())
                    continue;
                unsigned char buffer[kChunk];
                const ReadResult r = io_.Read(line.io, buffer, sizeof buffer);
                if (r.kind == ReadResult::Bytes) {
                    const Clock::time_point arrival = io_.Now();
                    if (judge.bytes() == 0)
                        deadline = arrival + kListen;
                    judge.Take(buffer, r.size,
                               std::chrono::duration_cast<std::chrono::microseconds>(arrival.time_since_epoch())
                                   .count());
                } else if (r.kind != ReadResult::Nothing) {
                    gone = r.error.empty() ? "the line ended" : r.error;
                    break;
                }
            }
            Close(line.io);
            if (gone.empty())
                return judge;
            if (!wait_)
                throw Error{ErrorCategory::Start,
                            Named(given_) + ": " + gone + " while --baud auto tried " + std::to_string(rate) + " baud"};
            reporter_.Report(Named(given_) + ": " + gone + "; waiting for it to come back (--wait)");
        }
    }

    // A line whose settings could not be put back is said.
    void Close(size_t source)
    {
        if (const std::optional<Error> error = io_.Close(source))
            reporter_.Report(Named(given_) + ": " + error->message);
    }

    // The line set to `rate`; with --wait a device that is not there yet is
    // looked for until it is.
    OpenSource Open(unsigned rate)
    {
        bool said = false;
        while (true) {
            try {
                return OpenBoxSource(io_, given_, rate, {});
            } catch (const Error &e) {
                if (io_.Identify(given_.path))
                    throw;
                if (!wait_)
                    throw Error{ErrorCategory::Start, e.message + " (--wait waits for it)"};
                if (!said)
                    reporter_.Report(e.message + "; waiting for it (--wait)");
                said = true;
            }
            const Clock::time_point until = io_.Now() + kRetry;
            for (Clock::time_point now = io_.Now(); now < until; now = io_.Now())
                if (Wait({}, std::chrono::ceil<std::chrono::milliseconds>(until - now)).stop)
                    Stopped();
        }
    }

    // Bytes that wait already were sent before the line was set to the
    // rate being tried.
    void DiscardWaiting(size_t source)
    {
        unsigned char buffer[kChunk];
        for (int i = 0; i < 16 && io_.Read(source, buffer, sizeof buffer).kind == ReadResult::Bytes; ++i) {
        }
    }

    // Waits for `sources` while standard error is written as it takes it.
    platform::Wake Wait(const std::vector<size_t> &sources, std::chrono::milliseconds timeout)
    {
        const platform::Wake wake = io_.Wait(sources, false, reporter_.Pending(), timeout);
        if (wake.errorsReady)
            reporter_.Drain();
        return wake;
    }

    [[noreturn]] void Stopped()
    {
        throw Error{ErrorCategory::Start,
                    "stopped while --baud auto looked for the rate of " + Named(given_) + "; nothing was read"};
    }

    platform::Backend &io_;
    Reporter &reporter_;
    const BoxSource &given_;
    const bool wait_;
    bool saidWaiting_ = false;
};

} // namespace

std::vector<unsigned> ProbeOrder()
{
#define KQMON_PROBE_RATE(rate) rate,
    static constexpr unsigned kTable[] = {KQMON_BAUD_RATES(KQMON_PROBE_RATE)};
#undef KQMON_PROBE_RATE
    std::vector<unsigned> order;
    for (unsigned rate : kCommonRates)
        if (IsSupportedBaud(rate))
            order.push_back(rate);
    for (unsigned rate : kTable)
        if (std::find(order.begin(), order.end(), rate) == order.end())
            order.push_back(rate);
    return order;
}

std::array<unsigned, 5> FindBauds(platform::Backend &io, Reporter &reporter, const std::vector<BoxSource> &boxes,
                                  bool wait)
{
    // A file or pipe is refused at once, before lines are tried for
    // seconds; a device that is not there yet is looked at when it is.
    for (const BoxSource &b : boxes) {
        if (!io.Identify(b.path))
            continue;
        const platform::Opened opened = io.Open(b.path);
        (void)io.Close(opened.source); // only opened, not claimed: nothing to put back
        const char *what = opened.type == platform::NodeType::File   ? "a file"
                           : opened.type == platform::NodeType::Pipe ? "a pipe"
                                                                     : nullptr;
        if (what)
            throw Error{ErrorCategory::Usage, "--baud auto tries rates on serial lines only: " + Named(b) + " is " +
                                                  what + ", whose rate is not kqmon's to set; give --baud RATE"};
    }
    std::array<unsigned, 5> rates{};
    for (const BoxSource &b : boxes)
        rates[b.box] = Probe(io, reporter, b, wait).Find();
    return rates;
}
