// Writes the sample capture: what boxes 0, 1 and 4 sent in one session, as
// raw received bytes (boxN.bin), and the events that kqmon must print for
// it with --format jsonl --no-time --stamps (expected.jsonl), worked out
// from the frames written here.
//
//   make_sample OUTPUT_DIR
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Box {
    explicit Box(unsigned n) : number(n) {}

    unsigned number;
    std::vector<uint8_t> bytes;
    std::vector<std::string> events;
    uint32_t stamp = 1000; // each box is opened before its first byte
    bool noticeSent = false;

    void Value(uint8_t start, uint32_t value)
    {
        bytes.push_back(start);
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(uint8_t(value >> shift));
    }
    void Noise(std::vector<uint8_t> idle) { bytes.insert(bytes.end(), idle.begin(), idle.end()); }
    void Stamp(uint32_t value)
    {
        Value(0xFF, value);
        stamp = value;
    }
    void Event(uint8_t start, uint32_t value)
    {
        Value(start, value);
        if (number == 4)
            return; // box 4's events are never handed out
        const unsigned kind = start >= 0xEC ? 3 : 2, line = start & 3, box = number & 3;
        if (!noticeSent) {
            Line(4, box, 0, stamp, "start");
            noticeSent = true;
        }
        Line(kind, box, line, value, kind == 2 ? "event2" : "event3");
    }
    void Line(unsigned kind, unsigned box, unsigned line, uint32_t value, const char *name)
    {
        events.push_back("{\"box\":" + std::to_string(box) + ",\"kind\":" + std::to_string(kind) +
                         ",\"line\":" + std::to_string(line) + ",\"code\":" +
                         std::to_string(kind * 256 + box * 4 + line) + ",\"value\":" +
                         std::to_string(value) + ",\"event\":\"" + name + "\"}");
    }
};

bool Write(const std::string &path, const void *data, size_t size)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sample OUTPUT_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];

    Box box0{0};
    box0.Noise({0x00, 0x13, 0x7F, 0xA5}); // line noise before the first frame
    box0.Stamp(5000);
    box0.Event(0xE8, 1);
    box0.Noise({0x0D, 0x0A});
    box0.Event(0xEE, 0xDEADBEEF);
    box0.Stamp(5250);
    box0.Event(0xEB, 300);
    box0.Event(0xED, 0x00FFE8FF); // start bytes inside the value are payload

    Box box1{1};
    box1.Event(0xEC, 42); // before any time stamp: the notice carries 1000
    box1.Noise({0x10, 0x42, 0xF5, 0xE7, 0xF0});
    box1.Stamp(0x00ABCDEF);
    box1.Event(0xE9, 7);
    box1.Event(0xEF, 0xFFFFFFFF);

    Box box4{4};
    box4.Stamp(123456);
    box4.Event(0xEA, 99);
    box4.Noise({0x55});

    std::string expected;
    for (const Box *b : {&box0, &box1, &box4}) {
        if (!Write(dir + "/box" + std::to_string(b->number) + ".bin", b->bytes.data(), b->bytes.size())) {
            std::perror(dir.c_str());
            return 1;
        }
        for (const std::string &line : b->events)
            expected += line + "\n";
    }
    for (const Box *b : {&box0, &box1, &box4})
        expected += "{\"box\":" + std::to_string(b->number) + ",\"value\":" + std::to_string(b->stamp) +
                    ",\"event\":\"stamp\"}\n";
    if (!Write(dir + "/expected.jsonl", expected.data(), expected.size())) {
        std::perror(dir.c_str());
        return 1;
    }
    return 0;
}
