// --markers' taking, on the scripted clock with a socket that holds what
// the test queues: the bound on a pass, the rate's bucket, the arrival
// stamp, each refusal counted and said once.
#include <deque>
#include <gtest/gtest.h>

#include "MarkerInput.h"
#include "Scripted.h"

using namespace std::chrono_literals;

namespace {

// A MarkerSocket that gives out only what the test pushed into queued, oldest first; it offers no
// handles to wait on, and Admit does nothing.
class QueuedSocket : public MarkerSocket {
public:
    std::deque<WireMarker> queued;
    std::string Endpoint() const override { return "tcp://127.0.0.1:5560"; }
    std::optional<WireMarker> Receive() override
    {
        // An empty queue gives nullopt; otherwise the front marker is copied out before it is
        // popped, so the copy outlives the pop.
        if (queued.empty())
            return std::nullopt;
        WireMarker m = queued.front();
        queued.pop_front();
        return m;
    }
    std::vector<intptr_t> Handles() override { return {}; }
    void Admit() override {}
};

// Each valid marker carries n in both sentUs and fields, so the order of taking can be checked
// afterwards: Valid(3) has sentUs 3 and fields {"n":3}.
WireMarker Valid(int n)
{
    WireMarker m;
    m.label = "trial";
    m.fields = "{\"n\":" + std::to_string(n) + "}";
    m.sentUs = n;
    return m;
}

// Only kind and why are set; label, fields and sentUs keep their defaults.
WireMarker Bad(WireMarker::Kind kind, const std::string &why)
{
    WireMarker m;
    m.kind = kind;
    m.why = why;
    return m;
}

struct Taking {
    // io must stay declared before reporter: members are built in declaration order, and
    // reporter{io} takes the backend.
    platform::ScriptedBackend io;
    Reporter reporter{io};
    QueuedSocket *socket = nullptr;
    std::unique_ptr<MarkerInput> input;
    std::vector<MarkerSeen> seen;

    explicit Taking(unsigned rate)
    {
        auto s = std::make_unique<QueuedSocket>();
        // The raw pointer is taken before the move, since s is empty afterwards; the tests use it
        // to fill the queue once input owns the socket.
        socket = s.get();
        input = std::make_unique<MarkerInput>(io, reporter, std::move(s), rate);
    }
    // One pass of the loop: how many were handed on.
    size_t Pass()
    {
        // Counting from the size before the call gives only what this one Take handed on, not the
        // total.
        const size_t before = seen.size();
        input->Take([this](const MarkerSeen &m) { seen.push_back(m); });
        return seen.size() - before;
    }
    std::string Said()
    {
        // Flushed first, so that everything the reporter has said is in io.errors when it is read.
        reporter.Flush(false);
        return io.errors;
    }
};

size_t Count(const std::string &text, const std::string &what)
{
    // The search resumes one past each match, so overlapping matches count: "aa" in "aaa" gives 2.
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(Markers, APassTakesABoundedNumberAndTheRestComeNextPass)
{
    Taking t(100000);
    for (int n = 0; n < 150; ++n)
        t.socket->queued.push_back(Valid(n));
    // The scripted backend has no handle to wait on: it is looked at often.
    EXPECT_EQ(t.input->WaitAtMost(), 1ms);
    // With 150 queued and at most 64 per pass, the passes give 64, 64, then 150 - 128 = 22; a rate
    // of 100000 refuses none of them.
    EXPECT_EQ(t.Pass(), 64u);
    EXPECT_EQ(t.input->WaitAtMost(), 0ms) << "a pass that stopped at its bound is followed at once";
    EXPECT_EQ(t.Pass(), 64u);
    EXPECT_EQ(t.Pass(), 22u);
    EXPECT_EQ(t.input->WaitAtMost(), 1ms);
    ASSERT_EQ(t.seen.size(), 150u);
    for (int n = 0; n < 150; ++n) {
        EXPECT_EQ(t.seen[size_t(n)].sentUs, n);
        EXPECT_EQ(t.seen[size_t(n)].fields, "{\"n\":" + std::to_string(n) + "}");
    }
}

TEST(Markers, ArrivalIsTheBackendsClockAtTaking)
{
    Taking t(100);
    t.socket->queued.push_back(Valid(1));
    // The clock moves 1500 µs after queueing, so the stamp must come from the moment of taking.
    t.io.Pass(1500us);
    t.Pass();
    ASSERT_EQ(t.seen.size(), 1u);
    EXPECT_EQ(t.seen[0].arrival, std::chrono::floor<std::chrono::microseconds>(t.io.now));
    EXPECT_EQ(t.seen[0].label, "trial");
}

TEST(Markers, TheRateTakesASecondsWorthThenRefills)
{
    Taking t(100);
    for (int n = 0; n < 250; ++n)
        t.socket->queued.push_back(Valid(n));
    while (!t.socket->queued.empty())
        t.Pass();
    // At 100 a second the full bucket takes 100 of the 250, and the other 150 are refused as too
    // fast.
    EXPECT_EQ(t.input->taken(), 100u);
    EXPECT_EQ(t.input->refused(MarkerInput::TooFast), 150u);
    // Half a second refills half a second's worth, never more than a second's.
    t.io.Pass(500ms);
    for (int n = 0; n < 80; ++n)
        t.socket->queued.push_back(Valid(n));
    while (!t.socket->queued.empty())
        t.Pass();
    // 500 ms refill 50 of the 80 queued: 100 + 50 = 150.
    EXPECT_EQ(t.input->taken(), 150u);
    t.io.Pass(10s);
    for (int n = 0; n < 150; ++n)
        t.socket->queued.push_back(Valid(n));
    while (!t.socket->queued.empty())
        t.Pass();
    // Ten seconds refill only up to a second's worth, 100 of the 150 queued, giving 250; the many
    // refusals still bring a single mention of the rate.
    EXPECT_EQ(t.input->taken(), 250u);
    EXPECT_EQ(Count(t.Said(), "--marker-rate 100"), 1u);
}

TEST(Markers, EachRefusalIsCountedAndSaidOnce)
{
    Taking t(5000);
    for (int round = 0; round < 3; ++round) {
        t.socket->queued.push_back(Bad(WireMarker::Malformed, "a message that is no JSON object in UTF-8"));
        t.socket->queued.push_back(Bad(WireMarker::Malformed, "a marker without a label"));
        t.socket->queued.push_back(Bad(WireMarker::Oversized, "a marker of 2000 bytes"));
        t.socket->queued.push_back(Bad(WireMarker::Multipart, "a message of 2 frames"));
        t.socket->queued.push_back(Valid(round));
    }
    // Fifteen markers fit within one pass's bound of 64 and a rate of 5000.
    t.Pass();
    EXPECT_EQ(t.seen.size(), 3u);
    const std::string said = t.Said();
    EXPECT_EQ(Count(said, "refused"), 3u) << said;
    EXPECT_EQ(Count(said, "(said once)"), 3u) << said;
    // Two malformed reasons each round give 6 malformed over three rounds, and 12 refused in all.
    EXPECT_EQ(t.input->Account(),
              "markers on tcp://127.0.0.1:5560: 3 taken, 12 refused (6 malformed, 3 oversized, 3 multipart)");
}
