#pragma once
// The table of output formats: --format's choices, the list in --help, the
// parse error's list and what the manual-page test checks all come from it.
#include <memory>
#include <vector>

#include "Formatter.h"

struct FormatEntry {
    const char *name;
    const char *description; // one line, for --help
    std::unique_ptr<Formatter> (*make)(const FormatSettings &settings);
};

const std::vector<FormatEntry> &Formats();
// The entry named `name`, or nullptr.
const FormatEntry *FindFormat(std::string_view name);
