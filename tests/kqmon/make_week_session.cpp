// Writes a long, sparse session of three boxes (0, 1 and 2) for the cut and
// split tests: each box stamps every STAMP_S seconds and sends events at
// random between, its bytes handed over in pieces of 1 to 7 bytes a few
// milliseconds apart, with noise between frames now and then. At every
// hour boundary box 0 has an event frame and box 2 a time-stamp frame begun
// before it and ended after it, so every cut there splits frames. Box 1's
// source is away across one hour boundary near the middle.
//
//   make_week_session DIR [HOURS] [STAMP_S]
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "SessionIndex.h"

namespace {

bool Write(const std::string &path, const void *data, size_t size)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    const bool ok = f && std::fwrite(data, 1, size, f) == size;
    if (!f || std::fclose(f) != 0 || !ok) {
        std::perror(path.c_str());
        return false;
    }
    return true;
}

struct Piece {
    unsigned box;
    std::vector<unsigned char> bytes;
    // A source record instead: 1 away (with why), 2 back.
    int source = 0;
};

void Frame(std::vector<unsigned char> &out, uint8_t start, uint32_t value)
{
    out.push_back(start);
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(uint8_t(value >> shift));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: make_week_session DIR [HOURS] [STAMP_S]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int64_t hours = argc > 2 ? std::atoll(argv[2]) : 72;
    const double stampS = argc > 3 ? std::atof(argv[3]) : 60;
    const int64_t startUs = 1772442000000000 + 1'234'567; // 2026-03-02T09:00:01.234567Z
    const int64_t hourUs = 3'600'000'000, endUs = startUs + hours * hourUs;
    std::mt19937_64 random(2026);
    std::uniform_real_distribution<double> unit(0, 1);

    // Everything at its arrival time; pieces of one time keep their order.
    std::multimap<int64_t, Piece> pieces;
    const auto send = [&](unsigned box, int64_t us, const std::vector<unsigned char> &bytes) {
        // In pieces of 1 to 7 bytes, each a few milliseconds after the one before.
        for (size_t at = 0; at < bytes.size();) {
            const size_t n = std::min<size_t>(bytes.size() - at, size_t(1 + random() % 7));
            pieces.insert({us, {box, {bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + n)}}});
            at += n;
            us += 1000 + int64_t(random() % 4000);
        }
    };
    const uint32_t firstStamp[3] = {5000, 70000, 4000000000u}; // box 2's counter wraps
    for (unsigned box = 0; box < 3; ++box) {
        uint32_t count = 0;
        for (int64_t us = startUs + 100'000 * (box + 1); us < endUs; us += int64_t(stampS * 1e6)) {
            std::vector<unsigned char> bytes;
            if (unit(random) < 0.1)
                bytes.push_back(0x0D); // noise between frames
            Frame(bytes, 0xFF, firstStamp[box] + uint32_t((us - startUs) / 1000));
            const int events = int(random() % 3);
            for (int e = 0; e < events; ++e)
                Frame(bytes, uint8_t(0xE8 + random() % 8), ++count);
            send(box, us, bytes);
        }
    }
    // Frames across every hour boundary: two bytes before it, three after.
    const int64_t firstHour = (startUs / hourUs + 1) * hourUs;
    for (int64_t h = firstHour; h < endUs; h += hourUs) {
        std::vector<unsigned char> event, stamp;
        Frame(event, 0xE9, uint32_t(h / hourUs));
        Frame(stamp, 0xFF, firstStamp[2] + uint32_t((h - startUs) / 1000));
        for (auto [box, frame] : {std::make_pair(0u, event), std::make_pair(2u, stamp)}) {
            pieces.insert({h - 1500, {box, {frame.begin(), frame.begin() + 2}}});
            pieces.insert({h + 1500, {box, {frame.begin() + 2, frame.end()}}});
        }
    }
    // Box 1 away for ten minutes across the middle hour boundary: what it
    // sent then is lost.
    const int64_t middle = firstHour + (hours / 2) * hourUs;
    const int64_t goneUs = middle - 300'000'000, backUs = middle + 300'000'000;
    for (auto it = pieces.lower_bound(goneUs); it != pieces.end() && it->first < backUs;)
        it = it->second.box == 1 ? pieces.erase(it) : std::next(it);
    pieces.insert({goneUs, {1, {}, 1}});
    pieces.insert({backUs, {1, {}, 2}});

    SessionHeader header;
    header.kqmonVersion = header.libraryVersion = "1.0.0";
    header.baud = 9600;
    header.startUs = startUs;
    header.boxes = {{0, "/dev/ttyUSB0"}, {1, "/dev/ttyUSB1"}, {2, "/dev/ttyUSB2"}};
    header.boxClocks[0] = header.boxClocks[1] = header.boxClocks[2] = 1000;
    SessionIndexWriter writer;
    std::string index = writer.Header(header);
    std::vector<unsigned char> raw[3];
    int64_t lastUs = startUs;
    for (const auto &[us, piece] : pieces) {
        lastUs = us;
        if (piece.source == 1) {
            writer.SourceGone(index, piece.box, us, "device hung up");
        } else if (piece.source == 2) {
            writer.SourceBack(index, piece.box, us);
        } else {
            writer.Chunk(index, piece.box, us, piece.bytes.size());
            raw[piece.box].insert(raw[piece.box].end(), piece.bytes.begin(), piece.bytes.end());
        }
    }
    writer.End(index, lastUs + 1000, "");
    for (unsigned box = 0; box < 3; ++box)
        if (!Write(dir + "/box" + std::to_string(box) + ".bin", raw[box].data(), raw[box].size()))
            return 1;
    return Write(dir + "/" + kSessionIndexName, index.data(), index.size()) ? 0 : 1;
}
