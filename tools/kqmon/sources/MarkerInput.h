#pragma once
// --markers: what experiments push into the run, stamped on arrival with
// the clock the boxes' bytes are stamped with, and handed to the observers
// in order with the chunks. A sender that floods or sends what a marker is
// not never stops the run nor holds up the boxes: each pass of the loop
// takes a bounded number of messages, beyond --marker-rate a marker is
// refused, and each kind of refusal is counted and said once.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Backend.h"
#include "MessageSocket.h"
#include "Messages.h"
#include "Observations.h"

// --marker-rate's default: far more than any experiment marks, far less
// than what would crowd the boxes' bytes out of a recording.
constexpr unsigned kDefaultMarkerRate = 5000;

class MarkerInput {
public:
    // Why a marker was refused, as counted.
    enum Refusal { Malformed, Oversized, TooFast, Multipart, kRefusals };

    // Takes up to `rate` markers a second (a bucket holding one second's
    // worth); refusals are said to `reporter`, times read from `backend`.
    MarkerInput(platform::Backend &backend, Reporter &reporter, std::unique_ptr<MarkerSocket> socket, unsigned rate);

    std::string Endpoint() const { return socket_->Endpoint(); }
    // What the loop waits on with its sources: each a source number of the
    // backend. Empty where the backend cannot wait on the engine's handles;
    // the loop then looks every WaitAtMost().
    const std::vector<size_t> &Watched() const { return watched_; }
    std::chrono::milliseconds WaitAtMost() const;
    // Takes what came, up to a pass's bound, each marker handed to `seen`.
    void Take(const std::function<void(const MarkerSeen &)> &seen);

    uint64_t taken() const { return taken_; }
    uint64_t refused(Refusal why) const { return refused_[why]; }
    uint64_t refusedAll() const;
    static const char *Name(Refusal why);
    // "N markers taken, M refused (a malformed, b too fast ...)".
    std::string Account() const;

private:
    void Refuse(Refusal why, const std::string &what);

    platform::Backend &backend_;
    Reporter &reporter_;
    std::unique_ptr<MarkerSocket> socket_;
    std::vector<size_t> watched_;
    double rate_;
    double tokens_;
    platform::Monotonic::time_point filled_;
    bool more_ = false; // the last pass stopped at its bound with messages left
    uint64_t taken_ = 0;
    std::array<uint64_t, kRefusals> refused_{};
    std::array<bool, kRefusals> told_{};
};
