// Writes a small recorded session with markers among the boxes' bytes, for
// the tests of how markers are replayed, printed, published and read:
//
//   make_marker_session DIR [LEAD_US]   (DIR created when missing)
//
// LEAD_US: a pause after a first record (a time stamp of box 1) at the
// session's start before the rest (for a subscriber to join a replay at
// --speed realtime, which keeps the pauses between records).
//
// Box 0 (a 1000 Hz clock) and box 1 each send a few frames; markers come
// before the first byte, between the chunks, with and without the sender's
// clock and fields, one with a label and fields that need escaping in every
// format, and one after the last chunk.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "SessionIndex.h"

namespace {

bool Write(const std::string &path, const std::string &data)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    const bool ok = f && std::fwrite(data.data(), 1, data.size(), f) == data.size();
    if (!f || std::fclose(f) != 0 || !ok) {
        std::perror(path.c_str());
        return false;
    }
    return true;
}

std::string Frame(unsigned char start, uint32_t value)
{
    std::string f(1, char(start));
    for (int shift = 0; shift < 32; shift += 8)
        f.push_back(char(uint8_t(value >> shift)));
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: make_marker_session DIR [LEAD_US]\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    const int64_t start = 1772442000000000; // 2026-03-02T09:00:00Z
    const int64_t s = start + (argc == 3 ? std::atoll(argv[2]) : 0);
    SessionHeader header;
    header.kqmonVersion = header.libraryVersion = "1.0.0";
    header.baud = 9600;
    header.startUs = start;
    header.boxes = {{0, "/dev/ttyUSB0"}, {1, "/dev/ttyUSB1"}};
    header.boxClocks[0] = 1000;
    header.markers = "tcp://127.0.0.1:5560";
    SessionIndexWriter w;
    std::string index = w.Header(header), box0, box1;
    const auto chunk = [&](unsigned box, int64_t us, const std::string &bytes) {
        (box == 0 ? box0 : box1) += bytes;
        w.Chunk(index, box, us, bytes.size());
    };
    if (s != start)
        chunk(1, start, Frame(0xFF, 7));
    w.Marker(index, s, std::nullopt, "before_any", "");
    chunk(0, s + 10'000, Frame(0xFF, 100) + Frame(0xE8, 1));
    w.Marker(index, s + 20'000, s + 19'000, "stim_on", R"({"trial":12,"side":"left"})");
    chunk(1, s + 30'000, Frame(0xEC, 2));
    w.Marker(index, s + 2'000'000, -5, "quote\"d,label", R"({"note":"a, \"b\"","ok":true,"x":null})");
    chunk(0, s + 2'500'000, Frame(0xFF, 300) + Frame(0xE9, 3));
    w.Marker(index, s + 3'000'000, s + 2'999'000, "stim_off", R"({"trial":12})");
    w.End(index, s + 3'500'000, "");
    return Write(dir + "/box0.bin", box0) && Write(dir + "/box1.bin", box1) &&
                   Write(dir + "/" + kSessionIndexName, index)
               ? 0
               : 1;
}
