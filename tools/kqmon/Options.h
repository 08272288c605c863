#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class Format { Table, Jsonl, Csv };

struct BoxSource {
    unsigned box;     // 0 to 4
    std::string path; // "-" for standard input
};

struct Options {
    std::vector<BoxSource> boxes;
    unsigned baud = 9600;
    Format format = Format::Table;
    std::optional<std::string> recordDir;
    std::optional<std::string> replayDir; // a folder written by --record
    double replaySpeed = 0;               // times the recorded pace; 0: as fast as possible
    std::optional<std::chrono::microseconds> maxPause; // a longer recorded pause is cut to this
    bool summary = false;
    bool stamps = false;
    bool showTime = true;
    bool overwrite = false;             // --overwrite: an existing recording may be replaced
    uint64_t maxPending = 256ull << 20; // bytes of output held while standard output is slow
    bool list = false;
    bool help = false;
    bool version = false;
};

// Thrown for a command line that cannot be used; the message says why.
struct UsageError {
    std::string message;
};

Options ParseOptions(int argc, char **argv);
std::string HelpText();
