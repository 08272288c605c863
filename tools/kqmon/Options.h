#pragma once
#include <optional>
#include <string>
#include <vector>

#include <termios.h>

enum class Format { Table, Jsonl, Csv };

struct BoxSource {
    unsigned box;     // 0 to 4
    std::string path; // "-" for standard input
};

struct Options {
    std::vector<BoxSource> boxes;
    speed_t speed = B9600;
    Format format = Format::Table;
    std::optional<std::string> recordDir;
    bool stamps = false;
    bool showTime = true;
    bool help = false;
};

// Thrown for a command line that cannot be used; the message says why.
struct UsageError {
    std::string message;
};

Options ParseOptions(int argc, char **argv);
std::optional<speed_t> SpeedForBaud(unsigned baud);
extern const char *const kHelpText;
