#include "Formats.h"

// Each format's file defines its maker.
std::unique_ptr<Formatter> MakeTableFormat(const FormatSettings &settings);
std::unique_ptr<Formatter> MakeJsonlFormat(const FormatSettings &settings);
std::unique_ptr<Formatter> MakeCsvFormat(const FormatSettings &settings);
std::unique_ptr<Formatter> MakeHexFormat(const FormatSettings &settings);
std::unique_ptr<Formatter> MakeBidsFormat(const FormatSettings &settings);

const std::vector<FormatEntry> &Formats()
{
    // The first is the default.
    static const std::vector<FormatEntry> formats = {
        {"table", "aligned columns for reading", MakeTableFormat},
        {"jsonl", "one JSON object a line", MakeJsonlFormat},
        {"csv", "comma-separated values under a header line", MakeCsvFormat},
        {"hex", "the bytes as they arrive, frames and noise marked", MakeHexFormat},
        {"bids", "a BIDS events.tsv (onset in seconds from the first byte)", MakeBidsFormat},
    };
    return formats;
}

const FormatEntry *FindFormat(std::string_view name)
{
    for (const FormatEntry &f : Formats())
        if (name == f.name)
            return &f;
    return nullptr;
}
