// libFuzzer target: a session folder as a replay reads it, from a damaged or
// hostile copy. The input is the folder packed into one string:
//
//   five 2-byte little-endian sizes, one per box file box0.bin to box4.bin
//   (0xFFFF: the file is absent), then the files' bytes in that order, then
//   the rest: session.idx.
//
// Each input is written to a folder of this process's own and replayed to
// the end, every chunk summed up and every summary field formatted, as
// kqmon --replay DIR --summary would. A session Error is a refusal and
// fine; anything else the sanitizers or the checks below catch is a fault.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "SessionReplay.h"
#include "Summary.h"
#include "SummaryFeed.h"
#include "UtcTime.h"

namespace {

constexpr size_t kBoxes = 5;
constexpr uint16_t kAbsent = 0xFFFF;

const std::string &Folder()
{
    static const std::string folder = [] {
        const char *shm = "/dev/shm";
        std::string pattern = std::string(std::filesystem::is_directory(shm) ? shm : "/tmp") + "/kqmon_fuzz_XXXXXX";
        if (!mkdtemp(pattern.data()))
            std::abort();
        return pattern;
    }();
    return folder;
}

void Put(const std::string &path, const uint8_t *data, size_t size)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data), std::streamsize(size));
}

void Check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "session_fuzzer: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 * kBoxes)
        return 0;
    const std::string &dir = Folder();
    size_t at = 2 * kBoxes;
    uint64_t boxBytes = 0;
    for (size_t box = 0; box < kBoxes; ++box) {
        const std::string path = dir + "/box" + std::to_string(box) + ".bin";
        const uint16_t declared = uint16_t(data[2 * box] | data[2 * box + 1] << 8);
        std::remove(path.c_str());
        if (declared == kAbsent)
            continue;
        const size_t length = std::min<size_t>(declared, size - at);
        Put(path, data + at, length);
        at += length;
        boxBytes += length;
    }
    Put(dir + "/" + kSessionIndexName, data + at, size - at);

    try {
        SessionReplay replay(dir);
        Summary summary;
        SummaryFeed feed(summary);
        ReplayChunk chunk;
        uint64_t replayed = 0;
        while (replay.Next(chunk)) {
            Check(IsRealTime(chunk.timeUs), "a replayed time is no real time");
            Check(chunk.box < kBoxes, "a replayed box does not exist");
            if (chunk.kind != IndexRecord::Chunk)
                continue;
            Check(!chunk.bytes.empty(), "an empty chunk was handed on");
            replayed += chunk.bytes.size();
            Check(replayed <= boxBytes, "more bytes replayed than the box files hold");
            feed.Bytes(chunk.box, chunk.timeUs, chunk.bytes.data(), chunk.bytes.size());
        }
        for (const SummaryField &field : Summary::Fields(true))
            for (unsigned box : summary.Boxes())
                (void)field.text(summary.box(box));
    } catch (const Error &e) {
        if (e.category != ErrorCategory::Session)
            throw;
    }
    return 0;
}
