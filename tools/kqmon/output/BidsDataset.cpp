/*
 * Writes a run's events as files of a BIDS dataset. PathsOf turns the target's entities into a
 * folder and file names. BidsWriter checks those places, makes the missing folders and opens
 * replacing files for the events, the sidecar and, when none exists yet, the dataset description.
 * Observed events pass through a Printer into the bids Formatter's OutputQueue, which is flushed
 * into the events file when it backs up. Finish either finishes every file or, when the formatter
 * says its events are not whole, resets them unfinished; the destructor removes the folders it
 * made unless Finish placed the files.
 */
#include "BidsDataset.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "DurableFile.h"
#include "Formats.h"
#include "kqlib.h"

// Only its sideFile's contents and its make are used here.
extern const FormatEntry kBidsFormat;

namespace {

// JSON as Python's json.dump writes it by default (ASCII only: anything
// else as \uXXXX, in UTF-16), so that a name that is not ASCII gives the
// same bytes as the session library's file.
std::string JsonString(const std::string &text)
{
    std::string out = "\"";
    const auto escape = [&](unsigned unit) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "\\u%04x", unit);
        out += hex;
    };
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = (unsigned char)text[i];
        size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        unsigned point = length == 4 ? c & 0x07u : length == 3 ? c & 0x0Fu : length == 2 ? c & 0x1Fu : c;
        for (size_t k = 1; k < length; ++k) {
            if (i + k >= text.size() || ((unsigned char)text[i + k] & 0xC0) != 0x80) {
                length = 0; // not UTF-8: Python reads the byte as a lone surrogate
                break;
            }
            point = (point << 6) | ((unsigned char)text[i + k] & 0x3Fu);
        }
        if (length == 0 || (c >= 0x80 && c < 0xC0) || c >= 0xF8) {
            escape(c >= 0x80 ? 0xDC00 + c : c);
            ++i;
            continue;
        }
        i += length;
        // continue here moves on to the next character, skipping the escaping below; i has already
        // passed this one.
        switch (point) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        default: break;
        }
        // Beyond U+FFFF a UTF-16 surrogate pair is written. U+1F600 leaves 0xF600, giving 0xD83D
        // then 0xDE00.
        if (point >= 0x10000) {
            point -= 0x10000;
            escape(0xD800 + (point >> 10));
            escape(0xDC00 + (point & 0x3FF));
        } else if (point < 0x20 || point >= 0x7F) {
            escape(point);
        } else {
            out += char(point);
        }
    }
    return out + "\"";
}

std::string Join(const std::string &dir, const std::string &name)
{
    // A slash is added only between a non-empty dir and the name; an empty dir gives the bare
    // name.
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

} // namespace

bool IsBidsLabel(const std::string &text, bool number)
{
    // With number set only digits pass, otherwise ASCII letters and digits; empty text never
    // passes.
    return !text.empty() &&
           text.find_first_not_of(number ? "0123456789"
                                         : "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") ==
               std::string::npos;
}

BidsPaths PathsOf(const BidsTarget &t)
{
    // Entities go in the order sub, ses, task, acq, run. Subject 01, task rest and run 2 with no
    // session give DIR/sub-01/beh/sub-01_task-rest_run-2_events.tsv.
    std::string stem = "sub-" + t.subject;
    std::string folder = Join(t.dir, "sub-" + t.subject);
    if (!t.session.empty()) {
        stem += "_ses-" + t.session;
        folder += "/ses-" + t.session;
    }
    folder += "/beh";
    stem += "_task-" + t.task;
    if (!t.acquisition.empty())
        stem += "_acq-" + t.acquisition;
    if (!t.run.empty())
        stem += "_run-" + t.run;
    return {folder, folder + "/" + stem + "_events.tsv", folder + "/" + stem + "_events.json",
            Join(t.dir, "dataset_description.json")};
}

std::string DatasetDescription(const std::string &dir)
{
    namespace fs = std::filesystem;
    std::error_code error;
    // A trailing slash leaves no filename after normalising, so the parent is taken: "data/ds/" is
    // named "ds".
    fs::path path = fs::absolute(fs::path(dir), error).lexically_normal();
    if (!path.has_filename())
        path = path.parent_path();
    return "{\n"
           "  \"Name\": " +
           JsonString(path.filename().string()) +
           ",\n"
           "  \"BIDSVersion\": \"1.9.0\",\n"
           "  \"DatasetType\": \"raw\",\n"
           "  \"GeneratedBy\": [\n"
           "    {\n"
           "      \"Name\": \"kqlib\",\n"
           "      \"Version\": \"" KQMON_VERSION "\"\n"
           "    }\n"
           "  ]\n"
           "}\n";
}

BidsWriter::BidsWriter(platform::Backend &io, Reporter &reporter, const BidsTarget &target,
                       const FormatSettings &settings, const EventFilter &only, UtcMicros start,
                       std::vector<KeptFile> &kept, bool overwrite)
    : out_(uint64_t(1) << 40, reporter), time_(TimeMode::Relative, settings.boxClocks)
{
    time_.Start(start);
    settings_ = FormatSettings{true,           time_.Width(), false, settings.boxClocks, settings.labels,
                               settings.zero, settings.markers};
    const BidsPaths paths = PathsOf(target);
    // Every place is checked before any folder or file is made, so a refused place leaves nothing
    // behind.
    CheckTarget(io, "the BIDS events file", paths.events, kept, overwrite);
    CheckTarget(io, "the BIDS sidecar", paths.sidecar, kept, overwrite);
    // A dataset's own description is never replaced.
    const bool describe = !io.Identify(paths.description);
    if (describe)
        CheckTarget(io, "the BIDS dataset description", paths.description, kept, false);
    namespace fs = std::filesystem;
    std::error_code error;
    // Collects each missing ancestor of the folder, inserted at the front so created_ runs
    // outermost first. It stops at the root, whose parent is itself.
    for (fs::path p = fs::path(paths.folder); !p.empty() && !fs::exists(p, error); p = p.parent_path()) {
        created_.insert(created_.begin(), p.string());
        if (p == p.parent_path())
            break;
    }
    fs::create_directories(paths.folder, error);
    // Folders made before the failure are taken away again before throwing.
    if (error) {
        RemoveCreated();
        throw Error{ErrorCategory::Start, "cannot write the BIDS dataset into " + paths.folder + ": " + error.message()};
    }
    events_ = std::make_unique<DurableFile>(DurableFile::Replacing(io, reporter, paths.events));
    sidecar_ = std::make_unique<DurableFile>(DurableFile::Replacing(io, reporter, paths.sidecar));
    // The sidecar depends only on the settings, so it is written whole at once.
    const std::string sidecar = kBidsFormat.sideFile->contents(settings_);
    sidecar_->Write(sidecar.data(), sidecar.size());
    if (describe) {
        description_ = std::make_unique<DurableFile>(DurableFile::Replacing(io, reporter, paths.description));
        const std::string text = DatasetDescription(target.dir);
        description_->Write(text.data(), text.size());
    }
    // The dataset description is not listed among the kept files.
    kept.push_back({"the BIDS events file", std::nullopt, paths.events});
    kept.push_back({"the BIDS sidecar", std::nullopt, paths.sidecar});
    format_ = kBidsFormat.make(settings_);
    printer_ = std::make_unique<Printer>(out_, *format_, &time_, only, false);
    // The header goes into out_ before any event row.
    format_->Header(out_);
}

BidsWriter::~BidsWriter()
{
    // A run refused or failed leaves no folder it made: the files' new
    // names beside their places go first, with the files.
    events_.reset();
    sidecar_.reset();
    description_.reset();
    if (!placed_)
        RemoveCreated();
}

void BidsWriter::RemoveCreated()
{
    std::error_code error;
    // Innermost first, so each folder is already empty when its turn comes.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it)
        std::filesystem::remove(*it, error); // only an empty folder goes
    created_.clear();
}

void BidsWriter::Event(unsigned box, UtcMicros arrival, uint32_t code, uint32_t value)
{
    printer_->Event(box, arrival, code, value);
    // The queue is written out only when backlogged; the remaining rows wait for Finish.
    if (out_.Backlogged())
        Flush();
}

void BidsWriter::Marker(const MarkerSeen &marker)
{
    printer_->Marker(marker);
    if (out_.Backlogged())
        Flush();
}

void BidsWriter::Flush()
{
    out_.TakeAll([&](const char *bytes, size_t size) { events_->Write(bytes, size); });
    events_->Tick();
}

bool BidsWriter::Finish()
{
    // On this path placed_ stays false, so the destructor also removes the folders made.
    if (!format_->Finish(out_)) {
        // As the session library does: rows without their onsets make no
        // events file, and what the path held stays as it was.
        out_.reporter().Report("the BIDS events file " + events_->path() + " is not written: its events are not whole");
        events_.reset();
        sidecar_.reset();
        description_.reset();
        return false;
    }
    bool ok = true;
    Flush();
    // The call comes before && ok, so every file is finished even after one fails.
    ok = events_->Finish() && ok;
    ok = sidecar_->Finish() && ok;
    if (description_)
        ok = description_->Finish() && ok;
    // Set even when a file failed, so the folders holding the other files stay.
    placed_ = true;
    return ok;
}
