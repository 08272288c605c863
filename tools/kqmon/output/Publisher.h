#pragma once
// --publish ENDPOINT: what the loop sees, as messages any number of
// subscribers on any machine filter by topic. Each message is a topic frame
// and a JSON frame (a third frame of bytes for raw/):
//   hello                 what the run reads (at the start, every 2 s and
//                         when a subscriber joins)
//   event/BOX/KIND/LINE   an event: --format jsonl's fields, the arrival in
//                         microseconds and the box's last time stamp
//   stamp/BOX             a time-stamp frame
//   source/BOX            the box's source went away or came back
//   slip/BOX              a framing slip
//   raw/BOX               the bytes as they arrived (--publish-raw)
//   end                   the run is over
// Every JSON frame carries "seq", counted per topic from 0, so a subscriber
// tells what it lost. Sending never waits: a subscriber that falls behind
// loses messages once its queue is full; reading, recording and the other
// subscribers go on.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Observations.h"
#include "MessageSocket.h"

// The endpoint --publish binds for `text`: a port alone is on 127.0.0.1
// (any other address must be named, such as tcp://*:5556); PORT may be *,
// a free port the system picks. Nothing, with `error` saying why, for a
// text that is none.
std::optional<std::string> PublishEndpoint(const std::string &text, std::string &error);

// What hello tells of the run.
struct PublishedRun {
    std::vector<std::pair<unsigned, std::string>> boxes; // box and its source's name
    std::string replay;                                  // the folder replayed, or empty
    int64_t startUs = 0;
};

class Publisher : public ChunkObserver {
public:
    Publisher(MessageSocket &socket, PublishedRun run, bool raw);
    void Chunk(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size) override;
    unsigned takes() const override { return kSlips; }
    void Slip(unsigned box, UtcMicros arrival, const ::Slip &slip) override;
    void Stamp(unsigned box, UtcMicros arrival, uint32_t stamp) override;
    void Event(unsigned box, UtcMicros arrival, uint32_t code, uint32_t value) override;
    void SourceGone(unsigned box, UtcMicros time, const std::string &reason) override;
    void SourceBack(unsigned box, UtcMicros time) override;
    void Tick(platform::Clock::time_point now) override;
    bool Finish() override;

    uint64_t published() const { return published_; }
    uint64_t dropped() const { return dropped_; }

private:
    // Ends `body` (an open JSON object) with the topic's sequence number and
    // sends it, with `bytes` as a third frame when given.
    void Send(const std::string &topic, std::string &body, std::optional<std::string_view> bytes = std::nullopt);
    void Hello();

    MessageSocket &socket_;
    PublishedRun run_;
    bool raw_;
    std::map<std::string, uint64_t> sequence_; // by topic: at most a few dozen
    std::optional<platform::Clock::time_point> nextHello_;
    uint64_t published_ = 0, dropped_ = 0;
};
