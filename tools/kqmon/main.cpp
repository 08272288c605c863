// kqmon: a host for kqlib. Reads the bytes of up to five boxes from serial
// devices, captures or standard input, hands them to the library one by one
// and prints the events it hands out.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "BaudProbe.h"
#include "DurableFile.h"
#include "Messages.h"
#include "Monitor.h"
#include "NetworkAddress.h"
#include "Options.h"
#include "StatusLine.h"
#include "OutputQueue.h"
#include "Publisher.h"
#include "Recording.h"
#include "Session.h"
#include "SessionReplay.h"
#include "Subscription.h"
#include "Summary.h"
#include "UtcTime.h"
#include "kqlib.h"
#include "output/Formats.h"
#include "output/Printer.h"
#include "platform/Backend.h"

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
// `rates`: the rate --baud auto found for each box.
std::string Banner(const Options &options, const std::array<unsigned, 5> &rates)
{
    std::string text;
    if (options.replayDir)
        text = "replaying " + *options.replayDir;
    for (const BoxSource &b : options.boxes)
        text += (text.empty() ? "box " : ", box ") + std::to_string(b.box) + " " +
                (b.path == "-" ? "standard input" : b.path) +
                (options.autoBaud ? " at " + std::to_string(rates[b.box]) + " baud" : "");
    if (!options.boxes.empty() && !options.autoBaud)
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

// Says why the run ends before it began, once standard error takes it, and
// gives the exit status.
int Refused(platform::Backend &io, const std::string &message, int status)
{
    if (!message.empty())
        messages::Report(message);
    messages::Flush(io, false);
    return status;
}

// A source that may simply not be there yet: a device path that names
// nothing, or a serial server (which may not answer yet).
bool MayComeLater(platform::Backend &io, const BoxSource &b)
{
    std::string error;
    return ParseNetworkAddress(b.path, error) || (b.path != "-" && !io.Identify(b.path));
}

// Opens every source at its rate (`rates`, with --baud auto), refusing one
// that another box already reads; with --wait, one that is not there yet is
// waited for instead. A serial line that another program holds open without
// a lock cannot be kept from it: that program takes bytes kqmon then never
// sees, so it is said, and the run goes on.
std::vector<BoxIdentity> OpenSources(platform::Backend &io, Monitor &monitor, const Options &options,
                                     const std::array<unsigned, 5> &rates, std::vector<OpenSource> &kinds)
{
    std::vector<BoxIdentity> opened;
    for (const BoxSource &b : LocalBoxes(options)) {
        OpenSource source;
        try {
            source = OpenBoxSource(io, b, options.autoBaud ? rates[b.box] : options.baud, opened);
        } catch (Error &e) {
            // A line whose rate was found a moment ago is not awaited at
            // some other rate.
            if (!MayComeLater(io, b) || options.autoBaud)
                throw;
            if (!options.wait) {
                e.message += " (--wait waits for it)";
                throw;
            }
            std::string error;
            source.kind = ParseNetworkAddress(b.path, error) ? SourceKind::Network : SourceKind::SerialLine;
            messages::Report(e.message + "; waiting for it (--wait)");
            monitor.AddAwaitedSource(b, source.kind);
            kinds.push_back(source);
            continue;
        }
        if (source.kind == SourceKind::SerialLine) {
            std::string holders;
            for (const std::string &holder : io.OtherHolders(b.path))
                holders += (holders.empty() ? "" : ", ") + holder;
            if (!holders.empty())
                messages::Report("box " + std::to_string(b.box) + " (" + b.path + "): another program has the line "
                                 "open too, without a lock kqmon could see: " + holders +
                                 "; the bytes it reads never reach kqmon");
        }
        opened.push_back({b.box, source.identity});
        kinds.push_back(source);
        monitor.AddSource(b, source);
    }
    return opened;
}

// --record sessions/%Y-%m-%d_%H%M: the folder named at the start, in UTC,
// as strftime names it.
std::string FolderForDate(const std::string &pattern, UtcMicros start)
{
    const int64_t s = std::chrono::floor<std::chrono::seconds>(start).time_since_epoch().count();
    const int64_t days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
    const CivilDate date = CivilFromDays(days);
    std::tm t{};
    t.tm_year = int(date.year - 1900);
    t.tm_mon = int(date.month - 1);
    t.tm_mday = int(date.day);
    t.tm_hour = int(s - days * 86400) / 3600;
    t.tm_min = int(s - days * 86400) / 60 % 60;
    t.tm_sec = int(s - days * 86400) % 60;
    t.tm_wday = int((days % 7 + 11) % 7); // 1970-01-01 was a Thursday
    t.tm_yday = int(days - DaysFromCivil({date.year, 1, 1}));
    char name[4096];
    const size_t n = std::strftime(name, sizeof name, pattern.c_str(), &t);
    return n > 0 ? std::string(name, n) : pattern;
}

// What a file written whole must never replace: the sources, and the files
// of the session replayed or recorded (the recording's own are created by
// now, so they have an identity).
std::vector<KeptFile> KeptFiles(platform::Backend &io, const Options &options, const SessionReplay *replay,
                                const std::vector<BoxIdentity> &sources)
{
    std::vector<KeptFile> kept;
    for (const BoxIdentity &s : sources)
        kept.push_back({"the source of box " + std::to_string(s.box), s.identity, ""});
    const auto session = [&](const std::string &dir, const std::string &file, const std::string &what) {
        const std::string path = dir + "/" + file;
        kept.push_back({what, io.Identify(path), path});
    };
    if (replay) {
        session(*options.replayDir, kSessionIndexName, "a file of the session being replayed");
        for (const SessionBox &b : replay->header().boxes)
            session(*options.replayDir, "box" + std::to_string(b.box) + ".bin", "a file of the session being replayed");
    }
    if (options.recordDir) {
        session(*options.recordDir, kSessionIndexName, "a file of the recording");
        for (const BoxSource &b : options.boxes)
            session(*options.recordDir, "box" + std::to_string(b.box) + ".bin", "a file of the recording");
    }
    return kept;
}

SessionHeader SessionHeaderOf(const Options &options, UtcMicros start)
{
    SessionHeader header;
    header.kqmonVersion = KQMON_VERSION;
    header.libraryVersion = KQLIB_VERSION;
    header.baud = options.baud;
    header.startUs = start.time_since_epoch().count();
    header.note = options.note;
    header.boxClocks = options.boxClocks;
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
    } catch (const Error &e) {
        Report(e.message);
        std::fprintf(stderr, "Try 'kqmon --help'.\n");
        return 2;
    }
    if (options.help) {
        std::fputs(HelpText().c_str(), stdout);
        return FinishPrinting();
    }
    if (options.list) {
        // The backend made and dropped first: standard output stays as it is.
        for (const std::string &port : platform::SystemBackend()->ListPorts())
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
        } catch (const Error &e) {
            Report(e.message);
            return 1;
        }
        return FinishPrinting();
    }

    const std::unique_ptr<platform::Backend> backend = platform::SystemBackend();
    platform::Backend &io = *backend;
    if (options.recordDir && options.recordDir->find('%') != std::string::npos) {
        options.recordDir = FolderForDate(*options.recordDir, UtcNow());
        // A pattern names a new folder for each run; one that names an
        // earlier run's was not meant to replace it.
        if (io.Identify(*options.recordDir))
            return Refused(io,
                           "cannot record into " + *options.recordDir +
                               ": it exists (a --record pattern names a new folder each run)",
                           1);
    }
    // A replay's session is read first: it may hold the box clocks.
    std::unique_ptr<SessionReplay> replay;
    if (options.replayDir) {
        try {
            replay = std::make_unique<SessionReplay>(*options.replayDir);
        } catch (const Error &e) {
            return Refused(io, e.message, ExitStatus(e.category));
        }
        options.boxClocks = ClocksWithStored(options.boxClocks, replay->header());
        if (!replay->header().note.empty()) {
            // One line, whatever the note holds.
            std::string note = replay->header().note;
            for (size_t at = note.find('\n'); at != std::string::npos; at = note.find('\n', at + 2))
                note.replace(at, 1, "\\n");
            messages::Report("session note: " + note);
        }
        if (options.time == TimeMode::Box &&
            std::none_of(options.boxClocks.begin(), options.boxClocks.end(),
                         [](const std::optional<double> &hz) { return hz.has_value(); }))
            return Refused(io,
                           "--time box needs the box clock's rate, and the session keeps none: give --box-clock "
                           "N=HZ (or HZ for every box)",
                           2);
    }
    OutputQueue out(options.maxPending);
    TimeText time(options.time, options.boxClocks);
    const FormatEntry &formatEntry = *FindFormat(options.format);
    const char *noColor = std::getenv("NO_COLOR");
    const bool terminalColour = options.color == ColorMode::Always ||
                                (options.color == ColorMode::Auto && !(noColor && *noColor) &&
                                 io.OutputTakesColour());
    const bool colour = terminalColour && formatEntry.color;
    const FormatSettings settings{options.showTime, time.Width(), colour, options.boxClocks, options.labels,
                                  options.zero};
    const std::unique_ptr<Formatter> format = formatEntry.make(settings);
    Printer printer(out, *format, options.showTime ? &time : nullptr, options.only, options.showStamps);
    Monitor monitor(io, out);
    // The clock fits and the slips' places are for --summary and --plot
    // alone (--time box and BIDS use the rate given, not a fitted one); a
    // run without them follows only what the slip warning needs.
    const bool analyse = options.summary || options.plotFile;
    Summary summary(options.boxClocks, analyse);
    // With --summary the events are counted, not printed.
    if (!options.summary) {
        format->Header(out);
        monitor.AddObserver(&printer);
    }

    // Numbering four boxes 1 to 4 is an easy mistake, and the fourth would
    // go unseen.
    for (const BoxSource &b : options.boxes)
        if (b.box == 4)
            messages::Report("box 4: kqlib keeps its time stamps but never hands out its events; "
                             "boxes 0 to 3 give events");

    std::unique_ptr<SessionFeed> feed;
    std::unique_ptr<Recording> recording;
    std::unique_ptr<DurableFile> plot;
    SubscriptionFeed subscriptions;
    std::unique_ptr<MessageSocket> publishSocket;
    std::unique_ptr<Publisher> publisher;
    std::vector<OpenSource> opened;
    std::array<unsigned, 5> rates{}; // --baud auto: each box's rate
    try {
        if (replay) {
            feed = std::make_unique<SessionFeed>(io, *replay, options.replaySpeed, options.maxPause);
            monitor.SetFeed(feed.get());
        }
        if (options.autoBaud) {
            const std::vector<BoxSource> local = LocalBoxes(options);
            rates = FindBauds(io, local, options.wait);
            // The session keeps one rate: the first box's, where they differ.
            options.baud = rates[local.front().box];
        }
        const std::vector<BoxIdentity> sources = OpenSources(io, monitor, options, rates, opened);
        std::optional<SubscribeKeys> subscribeKeys;
        if (options.subscribeKey)
            subscribeKeys = SubscribeKeys{*options.subscribeKey, *options.publisherKey};
        for (const BoxSource &b : options.boxes) {
            std::string error;
            if (const auto address = ParseSubscription(b.path, b.box, error))
                subscriptions.Add(b.box, b.path, *address, subscribeKeys);
        }
        if (!subscriptions.Empty())
            monitor.SetFeed(&subscriptions);
        if (options.publish) {
            PublishSettings publishing;
            publishing.endpoint = *options.publish;
            publishing.highWaterMark = int(options.publishQueue.value_or(publishing.highWaterMark));
            publishing.keyFile = options.publishKey;
            publishing.allowFile = options.publishAllow;
            publishSocket = OpenMessageSocket(publishing);
            publisher =
                std::make_unique<Publisher>(*publishSocket, PublishedRunOf(options, monitor), options.publishRaw);
            messages::Report("publishing on " + publishSocket->Endpoint());
        }
        if (options.recordDir)
            recording = std::make_unique<Recording>(io, *options.recordDir, SessionHeaderOf(options, UtcNow()),
                                                    sources, options.overwrite);
        // Everything the run reads and records is open or created, nothing
        // existing is changed yet: the files written whole are checked
        // against all of it, and written beside their place.
        std::vector<KeptFile> kept = KeptFiles(io, options, replay.get(), sources);
        std::unique_ptr<DurableFile> sideFile;
        if (options.recordDir && formatEntry.sideFile)
            sideFile = StartSideFile(io, *formatEntry.sideFile, *options.recordDir, settings, kept, options.overwrite);
        if (options.plotFile) {
            CheckTarget(io, "the plot", *options.plotFile, kept, options.overwrite);
            plot = std::make_unique<DurableFile>(DurableFile::Replacing(io, *options.plotFile));
        }
        if (sideFile && sideFile->failed())
            throw Error{ErrorCategory::Io, ""}; // which said so itself
        if (recording)
            recording->Commit();
        if (sideFile && !sideFile->Finish())
            throw Error{ErrorCategory::Io, ""};
    } catch (const Error &e) {
        return Refused(io, e.message, ExitStatus(e.category));
    }
    for (unsigned box : feed ? feed->Boxes() : std::vector<unsigned>{})
        summary.AddBox(box);
    for (const BoxSource &b : options.boxes)
        summary.AddBox(b.box);
    // The summary's counter also sees framing slips; on a live box they are
    // told as they happen, so it runs whenever a box is live (without
    // analysis: counts and a slip detector per box, nothing that grows).
    std::vector<unsigned> live;
    const std::vector<BoxSource> local = LocalBoxes(options); // in the order of `opened`
    for (size_t i = 0; i < opened.size(); ++i) {
        if (opened[i].kind == SourceKind::Capture) {
            summary.SetUntimed(local[i].box);
            monitor.SetUntimed(local[i].box);
        } else
            live.push_back(local[i].box);
    }
    for (unsigned box : subscriptions.Boxes())
        live.push_back(box);
    SummaryCounter counter(summary, live);
    for (size_t i = 0; i < opened.size(); ++i)
        if (opened[i].kind == SourceKind::SerialLine || options.boxes[i].path.rfind("rfc2217://", 0) == 0)
            counter.SetRateAdvice(options.boxes[i].box,
                                  "--baud (the line is at " +
                                      std::to_string(opened[i].baud ? opened[i].baud : options.baud) + " baud)");
    if (analyse || !live.empty())
        monitor.AddObserver(&counter);
    PlotRecorder plotRecorder;
    if (plot)
        monitor.AddObserver(&plotRecorder);
    if (recording)
        monitor.AddObserver(recording.get());
    if (publisher)
        monitor.AddObserver(publisher.get());

    // Someone watches the terminal: say what runs, and keep a status line.
    std::unique_ptr<StatusLine> status;
    if (io.ErrorsToTerminal() && !options.quiet) {
        messages::Report(Banner(options, rates));
        status = std::make_unique<StatusLine>(monitor.Boxes(), io);
        if (replay)
            status->SetReplay(*replay, options.replaySpeed);
        monitor.AddObserver(status.get());
    }
    monitor.SetReconnect(options.reconnect, options.baud);
    monitor.EndAfter(options.duration, options.count);
    monitor.SetOutputOptional(recording != nullptr);
    bool ok = monitor.Run();
    // A terminal echoes Ctrl-C as ^C where its cursor stands: the lines
    // that follow start on a line of their own.
    if (monitor.Stopped() && io.OutputIsTerminal())
        out.Push("\n");
    if (replay) {
        for (const std::string &note : replay->notes())
            messages::Report(note);
        if (replay->missingBytes())
            ok = false;
    }
    if (feed && !feed->error().empty()) {
        messages::Report(feed->error());
        ok = false;
    }
    if (replay)
        for (unsigned box : summary.Boxes())
            summary.SetMissing(box, replay->missingBytes(box));
    if (options.stamps)
        for (unsigned box : monitor.Boxes())
            if (options.only.MatchesBox(box))
                format->Stamp(out, "", box, Get_TStamp(box), StampLine::Last);
    counter.EndGaps(feed ? std::nullopt : std::optional<UtcMicros>(UtcNow()));
    if (analyse)
        summary.FitClocks();
    if (options.summary)
        format->Summary(out, summary);
    if (plot) {
        // Only a whole picture replaces what the path held.
        const std::string svg = plotRecorder.Svg(summary);
        plot->Write(svg.data(), svg.size());
        ok = plot->Finish() && ok;
    }
    // Whoever stopped a live run at the terminal sees what it amounted to.
    if (status && monitor.Stopped() && !replay && (analyse || !live.empty())) {
        std::string received;
        for (unsigned box : summary.Boxes()) {
            const BoxTally &t = summary.box(box);
            received += (received.empty() ? "box " : "; box ") + std::to_string(box) + ": " +
                        std::to_string(t.bytes) + " bytes, " +
                        (box == 4 ? std::to_string(t.eventFrames) + " event frames (not handed out)"
                                  : std::to_string(t.handedOut) + (t.handedOut == 1 ? " event" : " events"));
        }
        messages::Report("received " + received);
        messages::Report(recording ? "recorded in " + *options.recordDir + " (kqmon --replay " + *options.recordDir + ")"
                                   : "nothing recorded (--record DIR keeps a session)");
    }
    ok = format->Finish(out) && ok;
    ok = monitor.Finish() && ok;
    if (publisher && (options.summary || publisher->dropped() > 0))
        messages::Report("published " + std::to_string(publisher->published()) + " messages on " +
                         publishSocket->Endpoint() + ", " + std::to_string(publisher->dropped()) +
                         " dropped (not taken by the socket)");
    messages::Flush(io, monitor.Stopped());
    return ok ? 0 : 1;
}
