#pragma once
// kqmon's command line: one table of options (Options.cpp) gives the
// parsing, --help and the bash completion.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Error.h"
#include "EventFilter.h"
#include "Source.h"
#include "Labels.h"
#include "BidsDataset.h"
#include "Recording.h"
#include "SessionFeed.h"
#include "TimeText.h"

enum class ColorMode { Auto, Always, Never };

struct Options {
    std::vector<BoxSource> boxes;
    unsigned baud = 9600;
    bool autoBaud = false; // --baud auto: each serial line's rate is found by trying (BaudProbe.h)
    std::string format = "table"; // a name in output/Formats.cpp's table
    std::optional<std::string> recordDir;
    SplitRule split;                      // --split: the recording goes on in a new session
    std::optional<std::string> replayDir; // a folder written by --record
    bool follow = false;                  // --follow: the replay goes on with what the recording adds
    double replaySpeed = 0;               // times the recorded pace; 0: as fast as possible
    std::optional<ReplayBound> from, to;  // --from, --to: the replay's window
    std::optional<std::chrono::microseconds> maxPause; // a longer recorded pause is cut to this
    std::optional<std::chrono::microseconds> duration; // --duration: the run ends after this long
    std::optional<uint64_t> count;                      // --count: the run ends after this many events
    bool summary = false;
    bool stamps = false;
    bool showStamps = false;
    bool showTime = true;
    TimeMode time = TimeMode::Utc;
    ColorMode color = ColorMode::Auto;
    EventFilter only;
    std::array<std::optional<double>, 5> boxClocks; // --box-clock: each box's clock, ticks per second
    std::optional<std::string> plotFile; // --plot FILE.svg
    std::string note;                    // --note: kept in the recorded session
    EventLabels labels;                  // --label, --labels
    BidsZero zero;                       // --zero
    BidsTarget bids;                     // --bids DIR and the entities naming its files; dir empty: none
    bool reconnect = true; // serial lines that go away are waited for (--no-reconnect)
    bool wait = false;     // --wait: a line or server absent at start is waited for
    bool quiet = false;    // --quiet: no banner, no status line
    bool overwrite = false;             // --overwrite: an existing recording may be replaced
    uint64_t maxPending = 256ull << 20; // bytes of output held while standard output is slow
    std::optional<std::string> publish;   // --publish: the endpoint bound, as PublishEndpoint made it
    bool publishRaw = false;              // --publish-raw
    std::optional<unsigned> publishQueue; // --publish-queue: messages held for each subscriber
    std::optional<std::string> publishKey, publishAllow; // --publish-key, --publish-allow: CURVE
    std::optional<std::string> makeKeys;  // --make-keys DIR
    std::optional<std::string> subscribeKey, publisherKey; // --subscribe-key, --publisher-key: CURVE for zmq+tcp:// boxes
    std::optional<std::string> markers;               // --markers: the endpoint bound, as PublishEndpoint made it
    std::optional<std::string> markersKey, markersAllow; // --markers-key, --markers-allow: CURVE
    std::optional<unsigned> markerRate;               // --marker-rate: markers a second taken
    // --send-marker ENDPOINT LABEL [KEY=VALUE ...]: sends one and exits.
    struct SendMarker {
        std::string endpoint, label;
        std::vector<std::string> fields;
    };
    std::optional<SendMarker> sendMarker;
    std::optional<std::string> sendKey, sendServerKey; // --send-key, --send-server-key: CURVE
    bool list = false;
    bool help = false;
    bool version = false;
};

// Throws a usage Error for a command line that cannot be run; it says why.
Options ParseOptions(int argc, char **argv);
// --help's text, made from the table.
std::string HelpText();

// What the shell completes after an option.
enum class Completion {
    None,    // a flag: nothing follows
    Text,    // a value kqmon cannot guess
    Choices, // one of the option's choices
    Folder,
    File,
    Box,     // N=, then a serial port or a file
};

struct OptionChoice {
    std::string name, description; // a description is listed in --help
};

// One row of the table, as the completion sees it.
struct OptionInfo {
    const char *name;      // "--box"
    const char *shortName; // "-h", or nullptr
    const char *argument;  // "N=SOURCE", or nullptr for a flag
    Completion completion;
    std::vector<OptionChoice> (*choices)(); // for Completion::Choices
};
std::vector<OptionInfo> OptionList();
