// Writes a recorded session whose timing is known (SyntheticSession.h):
// box 0 a 1000 Hz clock running 50 ppm fast with ten time stamps a second,
// box 1 a 32768 Hz clock running 120 ppm slow with two, both with bursty,
// heavy-tailed arrival delays and events at random; box 1's source goes
// away for a few seconds in the middle.
//
//   make_timing_session DIR [SECONDS] [DROP_AT]
//
// DROP_AT: a byte of box 0 (an offset into what it sent) lost on the way.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "SessionIndex.h"
#include "SyntheticSession.h"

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

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: make_timing_session DIR [SECONDS] [DROP_AT]\n");
        return 2;
    }
    const std::string dir = argv[1];
    SyntheticParams p0;
    p0.seconds = argc > 2 ? std::atof(argv[2]) : 600;
    if (argc > 3)
        p0.dropAt = {std::strtoull(argv[3], nullptr, 10)};
    SyntheticParams p1 = p0;
    p1.dropAt.clear();
    p1.hz = 32768;
    p1.ppm = -120;
    p1.stampTicks = 16384;
    p1.eventsPerS = 1.5;
    p1.seed = 7;
    p1.startUs += 40'000; // its first bytes a little later
    const SyntheticBox boxes[2] = {MakeSyntheticBox(p0), MakeSyntheticBox(p1)};

    SessionHeader header;
    header.kqmonVersion = header.libraryVersion = "1.0.0";
    header.baud = 9600;
    header.startUs = p0.startUs;
    header.boxes = {{0, "/dev/ttyUSB0"}, {1, "/dev/ttyUSB1"}};
    SessionIndexWriter writer;
    std::string index = writer.Header(header);
    // Box 1's line is gone for five seconds from the middle of the run:
    // what it sent then is lost.
    const int64_t goneUs = p0.startUs + int64_t(p0.seconds * 5e5), backUs = goneUs + 5'000'000;
    std::string lost1;
    std::vector<unsigned char> kept1;
    size_t next[2] = {0, 0}, at1 = 0;
    bool gone = false, back = false;
    int64_t lastUs = p0.startUs;
    while (next[0] < boxes[0].pieces.size() || next[1] < boxes[1].pieces.size()) {
        const bool take0 = next[1] >= boxes[1].pieces.size() ||
                           (next[0] < boxes[0].pieces.size() &&
                            boxes[0].pieces[next[0]].arrivalUs <= boxes[1].pieces[next[1]].arrivalUs);
        const unsigned box = take0 ? 0 : 1;
        const SyntheticBox::Piece &piece = boxes[box].pieces[next[box]++];
        lastUs = piece.arrivalUs;
        if (box == 1) {
            if (!gone && piece.arrivalUs >= goneUs) {
                writer.SourceGone(index, 1, goneUs, "device hung up");
                gone = true;
            }
            if (gone && !back && piece.arrivalUs >= backUs) {
                writer.SourceBack(index, 1, backUs);
                back = true;
            }
            if (gone && !back) {
                at1 += piece.length;
                continue;
            }
            kept1.insert(kept1.end(), boxes[1].bytes.begin() + int64_t(at1),
                         boxes[1].bytes.begin() + int64_t(at1 + piece.length));
            at1 += piece.length;
        }
        writer.Chunk(index, box, piece.arrivalUs, piece.length);
    }
    writer.End(index, lastUs + 1000, "");
    return Write(dir + "/box0.bin", boxes[0].bytes.data(), boxes[0].bytes.size()) &&
                   Write(dir + "/box1.bin", kept1.data(), kept1.size()) &&
                   Write(dir + "/" + kSessionIndexName, index.data(), index.size())
               ? 0
               : 1;
}
