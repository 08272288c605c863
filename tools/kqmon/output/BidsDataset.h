#pragma once
// --bids DIR: the run's events as a file of a BIDS dataset, beside whatever
// standard output shows. The events file holds the bytes --format bids
// prints; its sidecar and the dataset's description are those the session
// library's to_bids writes, so a dataset may hold runs written by either.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EventFilter.h"
#include "Formatter.h"
#include "Observations.h"
#include "OutputQueue.h"
#include "Printer.h"
#include "TimeText.h"

struct KeptFile;
class DurableFile;
namespace platform {
class Backend;
}

// The dataset's folder and the entities that name the files; empty: not
// given.
struct BidsTarget {
    std::string dir, subject, session, task, acquisition, run;
};

// A BIDS label: ASCII letters and digits (a run: digits), never empty.
bool IsBidsLabel(const std::string &text, bool number);

// Where the files go: DIR/sub-S[/ses-X]/beh and, in it,
// sub-S[_ses-X]_task-T[_acq-A][_run-R]_events.tsv and .json.
struct BidsPaths {
    std::string folder, events, sidecar, description;
};
BidsPaths PathsOf(const BidsTarget &target);

// DIR/dataset_description.json, named for DIR's last component as the
// absolute path has it.
std::string DatasetDescription(const std::string &dir);

class BidsWriter : public ChunkObserver {
public:
    // Checks the files' places (CheckTarget: a usage Error), creates the
    // folders and starts the files beside their places; they are put there
    // by Finish. `settings` gives the clocks, labels and zero; the onsets
    // count from `start`, the run's time zero.
    BidsWriter(platform::Backend &io, Reporter &reporter, const BidsTarget &target, const FormatSettings &settings,
               const EventFilter &only, UtcMicros start, std::vector<KeptFile> &kept, bool overwrite);
    ~BidsWriter() override;

    void Chunk(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size) override
    {
        printer_->Chunk(box, arrival, bytes, size);
    }
    void Stamp(unsigned box, UtcMicros arrival, uint32_t stamp) override { printer_->Stamp(box, arrival, stamp); }
    void State(unsigned box, UtcMicros time, const BoxState &state) override { printer_->State(box, time, state); }
    void Event(unsigned box, UtcMicros arrival, uint32_t code, uint32_t value) override;
    void Marker(const MarkerSeen &marker) override;

    // The end of the run: the files in place. False when one failed, or
    // when the events are not whole (--zero's trigger never came) and no
    // file is put in place; either was said.
    bool Finish() override;

private:
    void Flush();
    void RemoveCreated();

    OutputQueue out_;
    TimeText time_;
    FormatSettings settings_;
    std::unique_ptr<Formatter> format_;
    std::unique_ptr<Printer> printer_;
    std::unique_ptr<DurableFile> events_, sidecar_, description_;
    std::vector<std::string> created_; // the folders made, outermost first
    bool placed_ = false;              // Finish put the files in place
};
