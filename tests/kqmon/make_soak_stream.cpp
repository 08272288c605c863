// Writes a long run of one box's bytes quickly, for the memory tests and
// the soak figures: a 1000 Hz box clock stamped ten times a second, events
// spread evenly between the stamps, and a byte lost in the middle of an
// event frame every 99 991 frames (a framing slip).
//
//   make_soak_stream [--noisy] STAMPS EVENTS       the bytes, on standard output
//   make_soak_stream [--noisy] STAMPS EVENTS DIR   a recorded session of them in DIR
//
// --noisy: a line with noise between frames, 0 to 2 bytes that open no
// frame after each one, so that framing slips come every few frames.
//
// A recorded session has one chunk a second, arrivals a little late and
// varying, and the line gone for half a minute every 100 000 chunks.
// Standard output going away (its reader ended) ends the program quietly.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "SessionIndex.h"

namespace {

constexpr uint64_t kSlipEvery = 99'991; // frames, never in step with the gaps
constexpr uint64_t kStampsPerChunk = 10;
constexpr uint64_t kGapEvery = 100'000; // chunks
constexpr int64_t kGapUs = 30'000'000;
constexpr int64_t kStartUs = 1772442000000000; // 2026-03-02T09:00:00Z

class Sink {
public:
    Sink(int fd, bool noisy) : fd_(fd), noisy_(noisy) { buffer_.reserve(kSize); }
    ~Sink() { Flush(); }
    void Frame(uint8_t start, uint32_t value, bool slip)
    {
        const uint8_t bytes[5] = {start, uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                                  uint8_t(value >> 24)};
        for (int i = 0; i < 5; ++i)
            if (!(slip && i == 2))
                buffer_.push_back(bytes[i]);
        if (noisy_) {
            random_ = random_ * 1103515245 + 12345;
            for (unsigned n = (random_ >> 16) % 3; n > 0; --n)
                buffer_.push_back(uint8_t((random_ >> (8 * n)) % 0xE8)); // below every start byte
        }
        if (buffer_.size() >= kSize)
            Flush();
    }
    uint64_t written() const { return written_ + buffer_.size(); }
    void Flush()
    {
        size_t done = 0;
        while (done < buffer_.size()) {
            const ssize_t n = write(fd_, buffer_.data() + done, buffer_.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (errno != EPIPE)
                    std::perror("make_soak_stream");
                std::exit(errno == EPIPE ? 0 : 1);
            }
            done += size_t(n);
        }
        written_ += buffer_.size();
        buffer_.clear();
    }

private:
    static constexpr size_t kSize = 1 << 20;
    int fd_;
    bool noisy_;
    uint32_t random_ = 2026;
    std::vector<uint8_t> buffer_;
    uint64_t written_ = 0;
};

} // namespace

int main(int argc, char **argv)
{
    const bool noisy = argc > 1 && std::string(argv[1]) == "--noisy";
    if (noisy) {
        --argc;
        ++argv;
    }
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: make_soak_stream [--noisy] STAMPS EVENTS [DIR]\n");
        return 2;
    }
    const uint64_t stamps = std::strtoull(argv[1], nullptr, 10);
    const uint64_t events = std::strtoull(argv[2], nullptr, 10);
    const bool session = argc == 4;
    const std::string dir = session ? argv[3] : "";
    FILE *index = nullptr;
    int out = 1;
    if (session) {
        out = ::creat((dir + "/box0.bin").c_str(), 0644);
        index = std::fopen((dir + "/" + kSessionIndexName).c_str(), "wb");
        if (out < 0 || !index) {
            std::perror(dir.c_str());
            return 1;
        }
    }
    signal(SIGPIPE, SIG_IGN);

    SessionIndexWriter writer;
    std::string record;
    if (session) {
        SessionHeader header;
        header.kqmonVersion = header.libraryVersion = "1.0.0";
        header.baud = 115200;
        header.startUs = kStartUs;
        header.boxes = {{0, "/dev/ttyUSB0"}};
        record = writer.Header(header);
    }
    Sink sink(out, noisy);
    uint64_t frames = 0, eventsSent = 0, chunkStart = 0, chunks = 0;
    // Time the line was gone so far: the box's clock went on meanwhile and
    // its stamps then were lost.
    int64_t goneUs = 0;
    uint32_t random = 12345;
    for (uint64_t i = 0; i < stamps; ++i) {
        sink.Frame(0xFF, uint32_t(123456 + i * 100 + uint64_t(goneUs) / 1000), ++frames % kSlipEvery == 0);
        // Events spread evenly: as many by stamp i as its share of them.
        while (eventsSent * stamps < events * (i + 1)) {
            sink.Frame(uint8_t(0xE8 + eventsSent % 8), uint32_t(eventsSent), ++frames % kSlipEvery == 0);
            ++eventsSent;
        }
        if (!session || (i + 1) % kStampsPerChunk != 0)
            continue;
        sink.Flush();
        random = random * 1103515245 + 12345;
        const int64_t arrivalUs = kStartUs + int64_t(i) * 100'000 + goneUs + 1000 + int64_t(random >> 16) % 2000;
        writer.Chunk(record, 0, arrivalUs, sink.written() - chunkStart);
        chunkStart = sink.written();
        if (++chunks % kGapEvery == 0) {
            writer.SourceGone(record, 0, arrivalUs + 1000, "the line went away");
            goneUs += kGapUs;
            writer.SourceBack(record, 0, arrivalUs + kGapUs);
        }
        std::fwrite(record.data(), 1, record.size(), index);
        record.clear();
    }
    sink.Flush();
    if (session) {
        if (sink.written() > chunkStart)
            writer.Chunk(record, 0, kStartUs + int64_t(stamps) * 100'000 + goneUs, sink.written() - chunkStart);
        writer.End(record, kStartUs + int64_t(stamps) * 100'000 + goneUs + 1000, "");
        std::fwrite(record.data(), 1, record.size(), index);
        if (std::fclose(index) != 0 || close(out) != 0) {
            std::perror(dir.c_str());
            return 1;
        }
    }
    return 0;
}
