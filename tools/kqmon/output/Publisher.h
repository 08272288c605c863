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
//   marker/               a marker an experiment sent (--markers): its
//                         label, fields and the sender's clock
//   end                   the run is over
// Every JSON frame carries "seq", counted per topic from 0, so a subscriber
// tells what it lost. A live run never waits: a subscriber that falls
// behind loses messages once its queue is full, counted (dropped); reading,
// recording and the other subscribers go on. A run that can wait (a replay,
// a capture) waits for such a subscriber instead, as it waits for standard
// output: it holds the messages back (Holding) and reads on once they went.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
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
    // `wait`: every box of the run can wait for its subscribers (a replay,
    // a capture file); else messages are dropped for a subscriber whose
    // queue is full.
    Publisher(MessageSocket &socket, PublishedRun run, bool raw, bool wait);
    void Chunk(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size) override;
    unsigned takes() const override { return kSlips; }
    void Slip(unsigned box, UtcMicros arrival, const ::Slip &slip) override;
    void Stamp(unsigned box, UtcMicros arrival, uint32_t stamp) override;
    void Event(unsigned box, UtcMicros arrival, uint32_t code, uint32_t value) override;
    void SourceGone(unsigned box, UtcMicros time, const std::string &reason) override;
    void SourceBack(unsigned box, UtcMicros time) override;
    void Marker(const MarkerSeen &marker) override;
    void Tick(platform::Clock::time_point now) override;
    bool Holding() const override { return !held_.empty(); }
    void CatchUp(std::chrono::milliseconds wait) override;
    bool Finish() override;

    uint64_t published() const { return published_; }
    // Messages some subscriber did not get (its queue was full), or none.
    uint64_t dropped() const { return dropped_; }

private:
    // Room for an event's, a time stamp's or a chunk's JSON frame.
    static constexpr size_t kFrameSize = 384;

    // Ends the JSON frame from `body` to `end` (an open object, written
    // into `frame_` or `text_`) with the topic's sequence number and sends
    // it, with `bytes` as a third frame when given.
    void Send(std::string_view topic, uint64_t &seq, char *body, char *end, const std::string_view *bytes = nullptr);
    // The same for a frame of any length, built in `text_`.
    void SendText(std::string_view topic, uint64_t &seq, const std::string_view *bytes = nullptr);
    // Sends what was held back, in order, waiting up to `waitMs` for the first.
    void SendHeld(int waitMs);
    void Hello();
    // Counts a message that no subscriber would get, instead of making it.
    bool Unheard(uint64_t &seq);
    // "time":"...Z","arrival_us":N
    char *Arrival(char *p, int64_t us);
    std::string_view BoxTopic(const char *kind, unsigned box);

    MessageSocket &socket_;
    PublishedRun run_;
    bool raw_, wait_;
    bool helloDue_ = false; // one was due while messages were held back
    bool listened_ = true;  // some subscriber asks for something
    // Each topic's next sequence number.
    uint64_t helloSeq_ = 0, endSeq_ = 0, markerSeq_ = 0;
    std::array<uint64_t, 5> stampSeq_{}, sourceSeq_{}, slipSeq_{}, rawSeq_{};
    std::array<uint64_t, 5 * 8 * 4> eventSeq_{}; // by box, kind and line
    // Reused from message to message, so that publishing allocates nothing
    // for an event or a time stamp.
    char frame_[kFrameSize];
    char topic_[32];
    std::string text_;
    // The date and time to the second last written, made once a second,
    // and the last arrival's fields whole.
    int64_t second_ = 0, arrivalUs_ = 0;
    char date_[32], arrival_[96];
    size_t dateSize_ = 0, arrivalSize_ = 0;
    // A run that waits: the messages a subscriber's full queue held back,
    // in order. The loop reads nothing more until they went, so they are
    // at most a chunk's.
    struct Held {
        std::string topic, body, bytes;
        bool hasBytes;
    };
    std::deque<Held> held_;
    std::optional<platform::Clock::time_point> nextHello_;
    uint64_t published_ = 0, dropped_ = 0;
};
