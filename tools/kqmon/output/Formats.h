#pragma once
// The output formats and what each declares: --format's choices, the list in
// --help, the parse error's list and what the manual-page test checks, the
// refusals of options a format does not take, the help texts that name the
// formats, and the files a recording keeps beside it all come from here.
// Nothing outside this folder tests a format's name.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Formatter.h"
#include "TimeText.h"

struct KeptFile;
class DurableFile;
class Reporter;
namespace platform {
class Backend;
}

// A time form a format always takes (BIDS onsets: seconds from the first
// byte), and why, as the refusal of --time and --no-time says it.
struct FormatTime {
    TimeMode mode;
    const char *why; // "takes its onset from ..."
};

// A file a format keeps beside a recording (--record DIR), written whole at
// the start: the BIDS sidecar.
struct SideFile {
    const char *name; // in the recording's folder
    const char *what; // in messages: "BIDS sidecar"
    std::string (*contents)(const FormatSettings &settings);
};

// A format's file defines its entry, positionally (C++17):
//   name, description, make, time, color, labelColumn, zero, sideFile.
struct FormatEntry {
    const char *name;
    const char *description; // one line, for --help
    std::unique_ptr<Formatter> (*make)(const FormatSettings &settings);
    std::optional<FormatTime> time; // a time form it always takes; none: --time chooses
    bool color;                     // colours its lines by kind (--color)
    const char *labelColumn;        // where --label's names go ("label"); nullptr: it shows bytes, not events
    bool zero;                      // --zero sets where its onsets count from
    const SideFile *sideFile;       // kept beside a recording; nullptr: none
};

// In the order --help lists them; the first is the default.
const std::vector<FormatEntry> &Formats();
// The entry named `name`, or nullptr.
const FormatEntry *FindFormat(std::string_view name);

// The names of the formats that `has` holds for, as prose: "table and hex"
// (`conjunction` "and"), "bids".
std::string FormatNames(const std::function<bool(const FormatEntry &)> &has, const char *conjunction);

// Writes `file` into the recording's folder `dir` before the run: its place
// is checked against `kept` first (a usage Error), and it is then one of
// them. Finish() puts it in place once the recording is committed.
std::unique_ptr<DurableFile> StartSideFile(platform::Backend &io, Reporter &reporter, const SideFile &file,
                                           const std::string &dir, const FormatSettings &settings,
                                           std::vector<KeptFile> &kept, bool overwrite);
