#pragma once
// --box N=zmq+tcp://HOST:PORT[/BOX]: a box read from another kqmon that
// publishes its raw bytes (--publish --publish-raw), BOX being the box
// there (N when left out). The bytes keep the arrival times the publisher
// gave them, so a recording here is the publisher's session. A sequence
// number that jumps (messages lost), the publisher's run ending, or six
// seconds without a word from it (it says hello every two) is a gap, as
// for any network box; the box is back with the next bytes. A handshake
// the publisher refuses (a key not in its allow file, CURVE on one side
// only) is said once, and the box keeps trying.
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ChunkFeed.h"
#include "MessageSocket.h"
#include "Messages.h"

struct SubscriptionAddress {
    std::string endpoint; // tcp://HOST:PORT
    unsigned box = 0;     // the box at the publisher
};

// The address `text` names for box `box`, or nothing when it names none (a
// path, another source). A text that starts like one but is not one is a
// usage Error saying why.
std::optional<SubscriptionAddress> ParseSubscription(const std::string &text, unsigned box);

class SubscriptionFeed : public ChunkFeed {
public:
    // A box that goes, comes back or is refused is said to `reporter`;
    // silence is timed on `backend`'s clock.
    SubscriptionFeed(platform::Backend &backend, Reporter &reporter) : backend_(backend), reporter_(reporter) {}
    // Subscribes box `box` to `address`, with CURVE when `keys` are given;
    // `name` is the source as given. Throws a start Error.
    void Add(unsigned box, const std::string &name, const SubscriptionAddress &address,
             const std::optional<SubscribeKeys> &keys);
    bool Empty() const { return boxes_.empty(); }

    std::vector<unsigned> Boxes() const override;
    bool Live() const override { return true; }
    std::chrono::milliseconds WaitBefore(platform::Clock::time_point now) override;
    bool Next(::Chunk &chunk) override;

private:
    struct Box {
        unsigned box, remoteBox;
        std::string name;
        std::unique_ptr<SubscribeSocket> socket;
        std::optional<uint64_t> seq;      // of the last raw/ message
        std::optional<int64_t> lastUs;    // the last arrival it gave
        platform::Clock::time_point heard; // when anything last came
        bool gone = false, rawMissingTold = false;
        bool ended = false; // its end came, and no bytes since
        std::set<std::string> refusalsTold; // since it was last let in: a few at most
        std::set<std::string> refusedTold;  // kinds of message refused: a few at most
    };
    void Take(Box &b, const std::vector<std::string> &message, platform::Clock::time_point now);
    void Gone(Box &b, UtcMicros time, const std::string &reason);
    // A message that is not what a kqmon sends: dropped, said once a kind.
    void Refuse(Box &b, const std::string &kind, const std::string &what);

    platform::Backend &backend_;
    Reporter &reporter_;
    std::vector<Box> boxes_;
    std::deque<::Chunk> ready_; // what the last messages made, a few at most
};
