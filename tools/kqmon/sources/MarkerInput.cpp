/*
 * Takes markers from the socket into the run without letting them crowd out the boxes. The
 * constructor asks the backend to watch each of the socket's handles. Each Take first lets the
 * socket admit peers, then refills a token bucket by the time since the last pass. It then drains
 * at most kBatch messages, stamps each, refuses bad kinds and over-rate markers, and hands the
 * rest to the caller. more_ links Take and WaitAtMost: a pass that stopped at its bound makes the
 * loop come back without waiting, and Account sums up the counts at the end.
 */
#include "MarkerInput.h"

#include <algorithm>

using namespace std::chrono_literals;

namespace {

// Messages taken in one pass of the loop, refused ones included: a
// flooding sender gets a few hundred microseconds a pass, the boxes the rest.
constexpr size_t kBatch = 64;
// Where the backend cannot wait on the engine: how often it is looked at.
constexpr auto kLookEvery = 1ms;

// Indexed by Refusal, so the order must stay Malformed, Oversized, TooFast, Multipart.
const char *const kNames[] = {"malformed", "oversized", "too fast", "multipart"};

} // namespace

MarkerInput::MarkerInput(platform::Backend &backend, Reporter &reporter, std::unique_ptr<MarkerSocket> socket,
                         unsigned rate)
    : backend_(backend), reporter_(reporter), socket_(std::move(socket)), rate_(rate), tokens_(rate),
      filled_(backend.Elapsed())
{
    // One handle the backend cannot watch empties the whole list, so the loop looks every
    // kLookEvery rather than waiting on only some of the handles.
    for (intptr_t handle : socket_->Handles()) {
        const std::optional<size_t> source = backend_.Watch(handle);
        if (!source) {
            watched_.clear();
            break;
        }
        watched_.push_back(*source);
    }
}

std::chrono::milliseconds MarkerInput::WaitAtMost() const
{
    if (more_)
        return 0ms;
    return watched_.empty() ? std::chrono::duration_cast<std::chrono::milliseconds>(kLookEvery) : 1000ms;
}

void MarkerInput::Take(const std::function<void(const MarkerSeen &)> &seen)
{
    socket_->Admit();
    const platform::Monotonic::time_point now = backend_.Elapsed();
    // Refill by elapsed seconds, capped at one second's worth: at rate 5000, a gap of 2 ms adds 10
    // tokens, and no gap can raise the total above 5000.
    tokens_ = std::min(rate_, tokens_ + rate_ * std::chrono::duration<double>(now - filled_).count());
    filled_ = now;
    more_ = false;
    for (size_t n = 0; n < kBatch; ++n) {
        std::optional<WireMarker> m = socket_->Receive();
        if (!m)
            return;
        // Stamped as it is taken, so markers queued behind a long pass share nearly the same
        // arrival.
        const UtcMicros arrival = std::chrono::floor<std::chrono::microseconds>(backend_.Now());
        switch (m->kind) {
        case WireMarker::Malformed:
            Refuse(Malformed, m->why);
            continue;
        case WireMarker::Oversized:
            Refuse(Oversized, m->why + " (" + std::to_string(kMaxMarkerBytes) + " at most)");
            continue;
        case WireMarker::Multipart:
            Refuse(Multipart, m->why + " (a marker is one frame)");
            continue;
        case WireMarker::Marker:
            break;
        }
        // A marker refused for rate spends no token, so the bucket refills as if it had not come.
        if (tokens_ < 1) {
            Refuse(TooFast, "markers coming faster than --marker-rate " + std::to_string(unsigned(rate_)) +
                                " a second");
            continue;
        }
        tokens_ -= 1;
        ++taken_;
        seen(MarkerSeen{arrival, m->sentUs, std::move(m->label), std::move(m->fields)});
    }
    // Reached only after kBatch messages with none left unread, so messages may still be waiting.
    more_ = true;
}

void MarkerInput::Refuse(Refusal why, const std::string &what)
{
    ++refused_[why];
    // told_ is kept per kind: each kind is reported on its first refusal only, while refused_ goes
    // on counting.
    if (!told_[why]) {
        told_[why] = true;
        reporter_.Report("markers: refused " + what + "; such markers are dropped and counted (said once)");
    }
}

uint64_t MarkerInput::refusedAll() const
{
    uint64_t all = 0;
    for (uint64_t n : refused_)
        all += n;
    return all;
}

const char *MarkerInput::Name(Refusal why)
{
    return kNames[why];
}

std::string MarkerInput::Account() const
{
    std::string text = "markers on " + Endpoint() + ": " + std::to_string(taken_) + " taken, " +
                       std::to_string(refusedAll()) + " refused";
    std::string reasons;
    for (size_t why = 0; why < kRefusals; ++why)
        if (refused_[why] > 0)
            reasons += (reasons.empty() ? "" : ", ") + std::to_string(refused_[why]) + " " + kNames[why];
    return text + (reasons.empty() ? "" : " (" + reasons + ")");
}
