/*
 * Holds the one list of formats and the lookups over it. FindFormat matches a name exactly, and
 * FormatNames joins the matching names as prose for messages. StartSideFile writes a format's side
 * file into a recording folder and records it among the kept files.
 */
#include "Formats.h"

#include "DurableFile.h"

// Each format's file defines its entry.
extern const FormatEntry kTableFormat, kJsonlFormat, kCsvFormat, kHexFormat, kBidsFormat;

const std::vector<FormatEntry> &Formats()
{
    // The one list of the formats: a new one is its file (in the build's
    // list of sources) and a row here.
    static const std::vector<FormatEntry> formats = {kTableFormat, kJsonlFormat, kCsvFormat, kHexFormat,
                                                     kBidsFormat};
    return formats;
}

const FormatEntry *FindFormat(std::string_view name)
{
    for (const FormatEntry &f : Formats())
        if (name == f.name)
            return &f;
    return nullptr;
}

std::string FormatNames(const std::function<bool(const FormatEntry &)> &has, const char *conjunction)
{
    std::vector<const char *> names;
    for (const FormatEntry &f : Formats())
        if (has(f))
            names.push_back(f.name);
    std::string text;
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? std::string(" ") + conjunction + " " : ", ") +
                std::string(names[i]);
    return text;
}

std::unique_ptr<DurableFile> StartSideFile(platform::Backend &io, Reporter &reporter, const SideFile &file,
                                           const std::string &dir, const FormatSettings &settings,
                                           std::vector<KeptFile> &kept, bool overwrite)
{
    const std::string path = dir + "/" + file.name;
    // The place is checked against the kept files before anything is created there.
    CheckTarget(io, std::string("the ") + file.what, path, kept, overwrite);
    auto written = std::make_unique<DurableFile>(DurableFile::Replacing(io, reporter, path));
    const std::string text = file.contents(settings);
    written->Write(text.data(), text.size());
    // Added only after the text is written, so later checks of other files see this path as taken.
    kept.push_back({std::string("the recording's ") + file.what, std::nullopt, path});
    return written;
}
