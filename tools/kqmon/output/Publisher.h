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
//   batch/BOX             the box's event/, stamp/, slip/ and source/
//                         messages as JSON lines, many a message, made
//                         only while someone subscribes to batch/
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
    static constexpr unsigned kBoxes = 5;
    // A batch goes once it holds this much (a few hundred messages), and
    // at every tick, which the loop gives after each pass of reading: a
    // batch waits no longer than the pass that filled it.
    static constexpr size_t kBatchBytes = 64 * 1024;

    // Where a message goes: by itself to those subscribed to its topic
    // (`alone`), as a line of its box's batch (`batch`, the box), both or
    // neither. A message that goes nowhere is counted (its topic's
    // sequence number too, as a subscriber that joins later would see it)
    // but not made.
    struct Route {
        bool alone;
        int batch; // -1: none
        bool Nowhere() const { return !alone && batch < 0; }
    };
    Route RouteOf(bool heard, unsigned box) const
    {
        return {heard, box < kBoxes && batchHeard_[box] ? int(box) : -1};
    }
    // Ends the JSON frame from `body` to `end` (an open object, written
    // into `frame_`, `text_` or where Start said) with the topic's sequence
    // number and hands it on as `route` says, with `bytes` as a third frame
    // when given. `topic` is only looked at when the message goes alone.
    void Send(std::string_view topic, uint64_t &seq, char *body, char *end, Route route,
              const std::string_view *bytes = nullptr);
    // The same for a frame of any length, built in `text_`.
    void SendText(std::string_view topic, uint64_t &seq, Route route);
    // Hands one message of frames to the socket, or holds it back behind
    // those held; `lines` the messages it carries (a batch's), `counted`
    // whether published() counts it.
    void Deliver(std::string_view topic, std::string_view body, const std::string_view *bytes, uint64_t lines,
                 bool counted);
    void FlushBatches();
    // Sends what was held back, in order, waiting up to `waitMs` for the first.
    void SendHeld(int waitMs);
    void Hello();
    // Takes what the subscribers ask for now, and works out again who hears
    // which topic when that changed.
    void Listen();
    // "time":"...Z","arrival_us":N
    char *Arrival(char *p, int64_t us);
    std::string_view BoxTopic(const char *kind, unsigned box);

    MessageSocket &socket_;
    PublishedRun run_;
    bool raw_, wait_;
    bool helloDue_ = false; // one was due while messages were held back
    // Who hears what, as the subscriptions were when last worked out.
    uint64_t subscriptions_ = ~uint64_t(0);
    std::array<bool, kBoxes * 8 * 4> eventHeard_{}; // by box, kind and line
    std::array<bool, kBoxes> stampHeard_{}, slipHeard_{}, rawHeard_{};
    std::array<bool, kBoxes> batchHeard_{}; // batch/BOX asked for by name, not by a subscription to everything
    bool markerHeard_ = false;
    // Each box's batch: its lines (a message that goes only there is
    // written in place, not copied), how many, and the topic's sequence
    // number.
    struct Batch {
        std::unique_ptr<char[]> data;
        size_t size = 0, capacity = 0;
        uint64_t lines = 0, seq = 0;
        char *End() { return data.get() + size; }
        // Room for `n` more bytes at End().
        void Reserve(size_t n);
    };
    std::array<Batch, kBoxes> batch_;
    // Where a message that goes as `route` says is written: in place in its
    // batch when it goes nowhere else.
    char *Start(Route route);
    // Each topic's next sequence number.
    uint64_t helloSeq_ = 0, endSeq_ = 0, markerSeq_ = 0;
    std::array<uint64_t, kBoxes> stampSeq_{}, sourceSeq_{}, slipSeq_{}, rawSeq_{};
    std::array<uint64_t, kBoxes * 8 * 4> eventSeq_{}; // by box, kind and line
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
        uint64_t lines; // the messages it carries: 1, or a batch's
        bool counted;   // published() counts it once it goes
    };
    std::deque<Held> held_;
    std::optional<platform::Clock::time_point> nextHello_;
    uint64_t published_ = 0, dropped_ = 0;
};
