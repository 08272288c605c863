#pragma once
// One run of kqmon as its command line asks. Build opens the sources,
// creates the recording and checks the files written whole, and attaches
// the output, the analyses, the publisher and the status line to the loop;
// Go runs the loop to its end and gives the account of the run.
#include <array>
#include <memory>
#include <vector>

#include "BidsDataset.h"
#include "DurableFile.h"
#include "Error.h"
#include "Messages.h"
#include "MarkerInput.h"
#include "Monitor.h"
#include "Options.h"
#include "OutputQueue.h"
#include "Publisher.h"
#include "Recording.h"
#include "PlotRecorder.h"
#include "SessionFeed.h"
#include "SessionReplay.h"
#include "StatusLine.h"
#include "Subscription.h"
#include "Summary.h"
#include "SummaryCounter.h"
#include "Formats.h"
#include "Printer.h"
#include "Backend.h"

class Run {
public:
    Run(platform::Backend &io, Options options) : io_(io), options_(std::move(options)), reporter_(io) {}
    // Throws an Error; nothing that existed has been changed then.
    void Build();
    // Says why the run ends before it began, once standard error takes it,
    // and gives the exit status.
    int Refuse(const Error &error);
    // The loop, to its end, and what the run amounted to; the exit status.
    int Go();

private:
    // A box read here rather than subscribed to, as opened (or awaited).
    struct Local {
        BoxSource given;
        OpenSource source;
    };
    void ReadReplay();
    void MakeOutput();
    std::vector<BoxIdentity> OpenSources();
    void Subscribe();
    void BindPlace(const std::vector<BoxIdentity> &sources, const std::string &doing, std::string &endpoint,
                   std::vector<std::string> &alsoHosts);
    void Publish(const std::vector<BoxIdentity> &sources);
    void TakeMarkers(const std::vector<BoxIdentity> &sources);
    void CreateFiles(const std::vector<BoxIdentity> &sources);
    void Observe();
    void ShowStatus();
    bool Account();
    void SayWhatItAmountedTo();
    size_t Columns();

    platform::Backend &io_;
    Options options_;
    Reporter reporter_; // what the run says on standard error
    std::unique_ptr<SessionReplay> replay_;
    ReplayWindow window_; // --from and --to, as times
    UtcMicros start_;     // the run's start: what its recording keeps, and its time zero
    std::string recordPattern_; // --record as given (a pattern names each piece of --split)
    std::unique_ptr<OutputQueue> out_;
    std::unique_ptr<TimeText> time_;
    const FormatEntry *formatEntry_ = nullptr;
    FormatSettings settings_;
    std::unique_ptr<Formatter> format_;
    std::unique_ptr<Printer> printer_;
    std::unique_ptr<Monitor> monitor_;
    bool analyse_ = false; // --summary or --plot: clock fits and the slips' places
    std::unique_ptr<Summary> summary_;
    std::unique_ptr<SessionFeed> feed_;
    std::unique_ptr<Recording> recording_;
    std::unique_ptr<DurableFile> plot_;
    std::unique_ptr<BidsWriter> bids_; // --bids DIR
    SubscriptionFeed subscriptions_{io_, reporter_};
    std::unique_ptr<MessageSocket> publishSocket_;
    std::unique_ptr<Publisher> publisher_;
    std::unique_ptr<MarkerInput> markers_; // --markers
    std::vector<Local> local_;
    std::array<unsigned, 5> rates_{}; // --baud auto: each box's rate
    RunBoxes boxes_; // which boxes the run reads, and which of them live
    std::unique_ptr<SummaryCounter> counter_;
    PlotRecorder plotRecorder_;
    std::unique_ptr<StatusLine> status_;
};
