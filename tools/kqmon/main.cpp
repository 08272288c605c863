// kqmon: a host for kqlib. Reads the bytes of up to five boxes from serial
// devices, captures or standard input, hands them to the library one by one
// and prints the events it hands out.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Messages.h"
#include "Monitor.h"
#include "Options.h"
#include "StatusLine.h"
#include "OutputQueue.h"
#include "Publisher.h"
#include "Recording.h"
#include "Session.h"
#include "SessionReplay.h"
#include "Subscription.h"
#include "Summary.h"
#include "kqlib.h"
#include "output/Bids.h"
#include "output/Formats.h"
#include "output/Printer.h"
#include "platform/Platform.h"

namespace {

void Report(const std::string &message) { std::fprintf(stderr, "kqmon: %s\n", message.c_str()); }

// Ends --help, --version and --list: what could not be written is said,
// unless the reader went away (`| head -1`), which wants nothing more.
int FinishPrinting()
{
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return 0;
    if (errno == EPIPE)
        return 0;
    Report(std::string("cannot write output: ") + std::strerror(errno));
    return 1;
}

// What a run reads and where it records, for the terminal it starts on.
std::string Banner(const Options &options)
{
    std::string text;
    if (options.replayDir)
        text = "replaying " + *options.replayDir;
    for (const BoxSource &b : options.boxes)
        text += (text.empty() ? "box " : ", box ") + std::to_string(b.box) + " " +
                (b.path == "-" ? "standard input" : b.path);
    if (!options.boxes.empty())
        text += " (serial lines at " + std::to_string(options.baud) + " baud)";
    if (options.recordDir)
        text += "; recording into " + *options.recordDir;
    return text + "; Ctrl-C ends";
}

// The boxes read here rather than subscribed to from another kqmon.
std::vector<BoxSource> LocalBoxes(const Options &options)
{
    std::vector<BoxSource> local;
    std::string error;
    for (const BoxSource &b : options.boxes)
        if (!ParseSubscription(b.path, b.box, error))
            local.push_back(b);
    return local;
}

// Opens every source, refusing one that another box already reads.
std::vector<BoxIdentity> OpenSources(LoopIo &io, Monitor &monitor, const Options &options,
                                     std::vector<OpenSource> &kinds)
{
    std::vector<BoxIdentity> opened;
    for (const BoxSource &b : LocalBoxes(options)) {
        const OpenSource source = OpenBoxSource(io, b, options.baud, opened);
        opened.push_back({b.box, source.identity});
        kinds.push_back(source);
        monitor.AddSource(b, source);
    }
    return opened;
}

SessionHeader SessionHeaderOf(const Options &options, UtcMicros start)
{
    SessionHeader header;
    header.kqmonVersion = KQMON_VERSION;
    header.libraryVersion = KQLIB_VERSION;
    header.baud = options.baud;
    header.startUs = start.time_since_epoch().count();
    for (const BoxSource &b : options.boxes)
        header.boxes.push_back({b.box, b.path});
    return header;
}

// What --publish's hello tells of the run.
PublishedRun PublishedRunOf(const Options &options, const Monitor &monitor)
{
    PublishedRun run;
    run.startUs = UtcNow().time_since_epoch().count();
    run.replay = options.replayDir.value_or("");
    for (unsigned box : monitor.Boxes()) {
        std::string source = "recording";
        for (const BoxSource &b : options.boxes)
            if (b.box == box)
                source = SourceName(b);
        run.boxes.push_back({box, source});
    }
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    platform::PrepareProcess();
    Options options;
    try {
        options = ParseOptions(argc, argv);
    } catch (const UsageError &e) {
        Report(e.message);
        std::fprintf(stderr, "Try 'kqmon --help'.\n");
        return 2;
    }
    if (options.help) {
        std::fputs(HelpText().c_str(), stdout);
        return FinishPrinting();
    }
    if (options.list) {
        for (const std::string &port : platform::ListPorts())
            std::printf("%s\n", port.c_str());
        return FinishPrinting();
    }

    if (options.version) {
        std::printf("kqmon %s\nkqlib %s (the version kqmon was built with)\n", KQMON_VERSION, KQLIB_VERSION);
        return FinishPrinting();
    }

    if (options.makeKeys) {
        try {
            const std::string publicKey = MakeKeyPair(*options.makeKeys);
            std::printf("wrote %s/kqmon.key (secret: keep it to this machine) and %s/kqmon.pub\npublic-key = %s\n",
                        options.makeKeys->c_str(), options.makeKeys->c_str(), publicKey.c_str());
        } catch (const platform::StartError &e) {
            Report(e.message);
            return 1;
        }
        return FinishPrinting();
    }

    platform::Io io;
    OutputQueue out(options.maxPending);
    TimeText time(options.time, options.boxClocks);
    const char *noColor = std::getenv("NO_COLOR");
    const bool colour = options.color == ColorMode::Always ||
                        (options.color == ColorMode::Auto && !(noColor && *noColor) && platform::OutputTakesColour());
    const std::unique_ptr<Formatter> format =
        FindFormat(options.format)->make({options.showTime, time.Width(), colour, options.boxClocks});
    Printer printer(out, *format, options.showTime ? &time : nullptr, options.only, options.showStamps);
    Monitor monitor(io, out);
    Summary summary(options.boxClocks);
    // With --summary the events are counted, not printed.
    if (!options.summary) {
        format->Header(out);
        monitor.AddObserver(&printer);
    }

    std::unique_ptr<SessionReplay> replay;
    std::unique_ptr<SessionFeed> feed;
    std::unique_ptr<Recording> recording;
    std::unique_ptr<std::ofstream> plot;
    SubscriptionFeed subscriptions;
    std::unique_ptr<MessageSocket> publishSocket;
    std::unique_ptr<Publisher> publisher;
    std::vector<OpenSource> opened;
    try {
        if (options.replayDir) {
            replay = std::make_unique<SessionReplay>(*options.replayDir);
            feed = std::make_unique<SessionFeed>(*replay, options.replaySpeed, options.maxPause);
            monitor.SetFeed(feed.get());
        }
        if (options.plotFile) {
            plot = std::make_unique<std::ofstream>(*options.plotFile, std::ios::binary | std::ios::trunc);
            if (!*plot)
                throw platform::StartError{"cannot write the plot " + *options.plotFile};
        }
        const std::vector<BoxIdentity> sources = OpenSources(io, monitor, options, opened);
        for (const BoxSource &b : options.boxes) {
            std::string error;
            if (const auto address = ParseSubscription(b.path, b.box, error))
                subscriptions.Add(b.box, b.path, *address);
        }
        if (!subscriptions.Empty())
            monitor.SetFeed(&subscriptions);
        if (options.publish) {
            PublishSettings settings;
            settings.endpoint = *options.publish;
            settings.highWaterMark = int(options.publishQueue.value_or(settings.highWaterMark));
            settings.keyFile = options.publishKey;
            settings.allowFile = options.publishAllow;
            publishSocket = OpenMessageSocket(settings);
            publisher =
                std::make_unique<Publisher>(*publishSocket, PublishedRunOf(options, monitor), options.publishRaw);
            messages::Report("publishing on " + publishSocket->Endpoint());
        }
        if (options.recordDir) {
            recording = std::make_unique<Recording>(*options.recordDir, SessionHeaderOf(options, UtcNow()), sources,
                                                    options.overwrite);
            // BIDS keeps the description of its columns beside the data.
            const std::string sidecar = *options.recordDir + "/events.json";
            if (options.format == "bids" && !options.overwrite && std::ifstream(sidecar))
                throw platform::StartError{"cannot record into " + sidecar +
                                           ": it exists (--overwrite replaces it)"};
            recording->Commit();
            if (options.format == "bids") {
                std::ofstream json(sidecar, std::ios::binary | std::ios::trunc);
                json << BidsSidecar(options.boxClocks);
                json.close();
                if (!json)
                    throw platform::StartError{"cannot write " + sidecar};
            }
        }
    } catch (const platform::StartError &e) {
        messages::Report(e.message);
        messages::Flush(io, false);
        return 1;
    } catch (const SessionIndexError &e) {
        messages::Report(e.message);
        messages::Flush(io, false);
        return 1;
    }
    for (unsigned box : feed ? feed->Boxes() : std::vector<unsigned>{})
        summary.AddBox(box);
    for (const BoxSource &b : options.boxes)
        summary.AddBox(b.box);
    // The summary's counter also sees framing slips; on a live box they are
    // told as they happen, so it runs whenever a box is live.
    std::vector<unsigned> live;
    const std::vector<BoxSource> local = LocalBoxes(options); // in the order of `opened`
    for (size_t i = 0; i < opened.size(); ++i) {
        if (opened[i].kind == SourceKind::Capture)
            summary.SetUntimed(local[i].box);
        else
            live.push_back(local[i].box);
    }
    for (unsigned box : subscriptions.Boxes())
        live.push_back(box);
    SummaryCounter counter(summary, live);
    if (options.summary || plot || !live.empty())
        monitor.AddObserver(&counter);
    PlotRecorder plotRecorder;
    if (plot)
        monitor.AddObserver(&plotRecorder);
    if (recording)
        monitor.AddObserver(recording.get());
    if (publisher) {
        for (size_t i = 0; i < opened.size(); ++i)
            if (opened[i].kind == SourceKind::Capture)
                publisher->SetUntimed(local[i].box);
        monitor.AddObserver(publisher.get());
    }

    // Someone watches the terminal: say what runs, and keep a status line.
    std::unique_ptr<StatusLine> status;
    if (io.ErrorsToTerminal() && !options.quiet) {
        messages::Report(Banner(options));
        status = std::make_unique<StatusLine>(monitor.Boxes());
        if (replay)
            status->SetReplay(*replay, options.replaySpeed);
        monitor.AddObserver(status.get());
    }
    monitor.SetReconnect(options.reconnect, options.baud);
    monitor.SetOutputOptional(recording != nullptr);
    bool ok = monitor.Run();
    // A terminal echoes Ctrl-C as ^C where its cursor stands: the lines
    // that follow start on a line of their own.
    if (monitor.Stopped() && platform::OutputIsTerminal())
        out.Push("\n");
    if (replay)
        for (const std::string &note : replay->notes())
            messages::Report(note);
    if (feed && !feed->error().empty()) {
        messages::Report(feed->error());
        ok = false;
    }
    if (options.stamps)
        for (unsigned box : monitor.Boxes())
            if (options.only.MatchesBox(box))
                format->LastStamp(out, box, Get_TStamp(box));
    counter.EndGaps(feed ? std::nullopt : std::optional<UtcMicros>(UtcNow()));
    summary.FitClocks();
    if (options.summary)
        format->Summary(out, summary);
    if (plot) {
        *plot << plotRecorder.Svg(summary);
        plot->close();
        if (!*plot) {
            messages::Report("cannot write the plot " + *options.plotFile);
            ok = false;
        }
    }
    format->Footer(out);
    ok = monitor.Finish() && ok;
    if (publisher && (options.summary || publisher->dropped() > 0))
        messages::Report("published " + std::to_string(publisher->published()) + " messages on " +
                         publishSocket->Endpoint() + ", " + std::to_string(publisher->dropped()) +
                         " dropped (not taken by the socket)");
    messages::Flush(io, monitor.Stopped());
    return ok ? 0 : 1;
}
