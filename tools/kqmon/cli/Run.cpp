#include "Run.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "BaudProbe.h"
#include "Messages.h"
#include "NetworkAddress.h"
#include "UtcTime.h"
#include "kqlib.h"

namespace {

// What a run reads and where it records, for the terminal it starts on, in
// pieces that a line may break between. `rates`: the rate --baud auto
// found for each box.
std::vector<std::string> Banner(const Options &options, const std::array<unsigned, 5> &rates)
{
    std::vector<std::string> pieces;
    const auto add = [&](const std::string &separator, const std::string &piece) {
        if (!pieces.empty())
            pieces.back() += separator;
        pieces.push_back(piece);
    };
    if (options.replayDir)
        add(";", (options.follow ? "following " : "replaying ") + *options.replayDir);
    for (const BoxSource &b : options.boxes)
        add(",", "box " + std::to_string(b.box) + " " + (b.path == "-" ? "standard input" : b.path) +
                     (options.autoBaud ? " at " + std::to_string(rates[b.box]) + " baud" : ""));
    if (!options.boxes.empty() && !options.autoBaud)
        add("", "(serial lines at " + std::to_string(options.baud) + " baud)");
    if (options.recordDir)
        add(";", "recording into " + *options.recordDir);
    add(";", "Ctrl-C ends");
    return pieces;
}

// Says `pieces`, joined by blanks, on as few lines as keep each within
// `columns` (with the "kqmon: " of each); a piece wider than that has a
// line of its own. A terminal that wraps a line breaks what a user copies
// from it.
void ReportWithin(Reporter &reporter, const std::vector<std::string> &pieces, size_t columns)
{
    const size_t width = columns - std::min<size_t>(columns, std::string("kqmon: ").size());
    std::string line;
    for (const std::string &piece : pieces) {
        if (!line.empty() && line.size() + 1 + piece.size() > width) {
            reporter.Report(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + piece;
    }
    if (!line.empty())
        reporter.Report(line);
}

// `text` as a word of a shell command: quoted where a shell would split or
// expand it. Single quotes suit a POSIX shell and PowerShell alike; '\'
// stands as it is, for the Windows paths that hold it.
std::string ShellWord(const std::string &text)
{
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum((unsigned char)c) || std::strchr("_-./:@%+=,\\", c);
    });
    if (plain)
        return text;
    std::string word = "'";
    for (char c : text)
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// The boxes read here rather than subscribed to from another kqmon.
std::vector<BoxSource> LocalBoxes(const Options &options)
{
    std::vector<BoxSource> local;
    for (const BoxSource &b : options.boxes)
        if (!ParseSubscription(b.path, b.box))
            local.push_back(b);
    return local;
}

// A source that may simply not be there yet: a device path that names
// nothing, or a serial server (which may not answer yet).
bool MayComeLater(platform::Backend &io, const BoxSource &b)
{
    return ParseNetworkAddress(b.path) || (b.path != "-" && !io.Identify(b.path));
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
        if (replay)
            for (const SessionBox &b : replay->header().boxes)
                session(*options.recordDir, "box" + std::to_string(b.box) + ".bin", "a file of the recording");
    }
    return kept;
}

// A replay recorded is a copy of its session, or of the window: the boxes
// and their sources, the rate, the note (unless given again) and the box
// clocks are the session's, and the header says where it came from.
SessionHeader SessionHeaderOf(const Options &options, UtcMicros start, const SessionReplay *replay,
                              const ReplayWindow &window)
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
    if (replay) {
        header.baud = replay->header().baud;
        header.boxes = replay->header().boxes;
        if (header.note.empty())
            header.note = replay->header().note;
        header.cut = SessionHeader::Cut{window.fromUs, window.toUs, *options.replayDir};
        // A cut of a run that took markers keeps them, and says so.
        if (header.markers.empty())
            header.markers = replay->header().markers;
    }
    return header;
}

// What --publish's hello tells of the run.
PublishedRun PublishedRunOf(const Options &options, const Monitor &monitor, UtcMicros start)
{
    PublishedRun run;
    run.startUs = start.time_since_epoch().count();
    run.replay = options.replayDir.value_or("");
    for (unsigned box : monitor.Boxes().all) {
        std::string source = "recording";
        for (const BoxSource &b : options.boxes)
            if (b.box == box)
                source = SourceName(b);
        run.boxes.push_back({box, source});
    }
    return run;
}

} // namespace

void Run::Build()
{
    // Pieces of a split recording each have a folder: named for its start.
    if (options_.split.kind != SplitRule::None && options_.recordDir->find('%') == std::string::npos)
        options_.recordDir = *options_.recordDir + "/%Y-%m-%d_%H%M%S";
    if (options_.recordDir)
        recordPattern_ = *options_.recordDir;
    if (options_.replayDir)
        ReadReplay();
    if (options_.recordDir && options_.recordDir->find('%') != std::string::npos) {
        // A replay recorded is named for what it replays.
        options_.recordDir = FolderForDate(
            *options_.recordDir, replay_ ? UtcMicros(std::chrono::microseconds(
                                               window_.fromUs.value_or(replay_->header().startUs)))
                                         : UtcOf(io_.Now()));
        // A pattern names a new folder for each run; one that names an
        // earlier run's was not meant to replace it.
        if (io_.Identify(*options_.recordDir))
            throw Error{ErrorCategory::Start, "cannot record into " + *options_.recordDir +
                                                  ": it exists (a --record pattern names a new folder each run)"};
    }
    MakeOutput();
    // Numbering four boxes 1 to 4 is an easy mistake, and the fourth would
    // go unseen.
    for (const BoxSource &b : options_.boxes)
        if (b.box == 4)
            reporter_.Report("box 4: kqlib keeps its time stamps but hands out none of its events");
    if (replay_) {
        feed_ = std::make_unique<SessionFeed>(io_, *replay_, options_.replaySpeed, options_.maxPause, window_);
        if (options_.follow)
            feed_->Follow();
        monitor_->SetFeed(feed_.get());
    }
    if (options_.autoBaud) {
        const std::vector<BoxSource> local = LocalBoxes(options_);
        rates_ = FindBauds(io_, reporter_, local, options_.wait);
        // The session keeps one rate: the first box's, where they differ.
        options_.baud = rates_[local.front().box];
    }
    const std::vector<BoxIdentity> sources = OpenSources();
    // One time zero for the run: a live run's start (its recording's),
    // a replay's session start or window start. --time relative and the
    // BIDS onsets count from it, as the session's readers do.
    start_ = replay_ ? UtcMicros(std::chrono::microseconds(window_.fromUs.value_or(replay_->header().startUs)))
                     : UtcOf(io_.Now());
    time_->Start(start_);
    Subscribe();
    if (options_.publish)
        Publish(sources);
    if (options_.markers)
        TakeMarkers(sources);
    CreateFiles(sources);
    Observe();
    // Someone watches the terminal: say what runs, and keep a status line.
    if (io_.ErrorsToTerminal() && !options_.quiet)
        ShowStatus();
}

// A replay's session is read first: it may hold the box clocks.
void Run::ReadReplay()
{
    const std::string index = *options_.replayDir + "/" + kSessionIndexName;
    while (true) {
        try {
            replay_ = std::make_unique<SessionReplay>(*options_.replayDir);
            break;
        } catch (const Error &) {
            // A recorder writes the header a moment after it has created
            // and locked the index: a follower started with it waits.
            if (!options_.follow || !io_.Locked(index))
                throw;
        }
        if (io_.Wait({}, false, false, SessionFeed::kFollowEvery).stop)
            throw Error{ErrorCategory::Start, "stopped while --follow waited for the header of " + index};
    }
    // A recording still going is not one cut short.
    replay_->SetLive(io_.Locked(replay_->indexPath()));
    if (options_.from)
        window_.fromUs = ResolveBound(*options_.replayDir, replay_->header(), *options_.from);
    if (options_.to)
        window_.toUs = ResolveBound(*options_.replayDir, replay_->header(), *options_.to);
    if (window_.fromUs && window_.toUs && *window_.toUs <= *window_.fromUs)
        throw Error{ErrorCategory::Usage, options_.to->text + " (" + FormatUtc(*window_.toUs, 6) + ") is not after " +
                                              options_.from->text + " (" + FormatUtc(*window_.fromUs, 6) + ")"};
    options_.boxClocks = ClocksWithStored(options_.boxClocks, replay_->header());
    if (!replay_->header().note.empty()) {
        // One line, whatever the note holds: the reporter writes out its
        // line breaks and other control characters.
        reporter_.Report("session note: " + replay_->header().note);
    }
    if (options_.time == TimeMode::Box &&
        std::none_of(options_.boxClocks.begin(), options_.boxClocks.end(),
                     [](const std::optional<double> &hz) { return hz.has_value(); }))
        throw Error{ErrorCategory::Usage, "--time box needs the box clock's rate, and the session keeps none: give "
                                          "--box-clock N=HZ (or HZ for every box)"};
}

void Run::MakeOutput()
{
    out_ = std::make_unique<OutputQueue>(options_.maxPending, reporter_);
    time_ = std::make_unique<TimeText>(options_.time, options_.boxClocks);
    formatEntry_ = &*FindFormat(options_.format);
    const char *noColor = std::getenv("NO_COLOR");
    const bool terminalColour = options_.color == ColorMode::Always ||
                                (options_.color == ColorMode::Auto && !(noColor && *noColor) &&
                                 io_.OutputTakesColour());
    const bool colour = terminalColour && formatEntry_->color;
    settings_ = FormatSettings{options_.showTime, time_->Width(), colour, options_.boxClocks, options_.labels,
                               options_.zero};
    // A replay of a run that took markers shows their columns, as that run did.
    settings_.markers = options_.markers.has_value() || (replay_ && !replay_->header().markers.empty());
    format_ = formatEntry_->make(settings_);
    printer_ = std::make_unique<Printer>(*out_, *format_, options_.showTime ? time_.get() : nullptr, options_.only,
                                         options_.showStamps);
    monitor_ = std::make_unique<Monitor>(io_, *out_);
    // The clock fits and the slips' places are for --summary and --plot
    // alone (--time box and BIDS use the rate given, not a fitted one); a
    // run without them follows only what the slip warning needs.
    analyse_ = options_.summary || options_.plotFile;
    summary_ = std::make_unique<Summary>(options_.boxClocks, analyse_);
    // With --summary the events are counted, not printed.
    if (!options_.summary) {
        format_->Header(*out_);
        monitor_->AddObserver(printer_.get());
    }
}

// Opens every source at its rate (`rates_`, with --baud auto), refusing one
// that another box already reads; with --wait, one that is not there yet is
// waited for instead. A serial line that another program holds open without
// a lock cannot be kept from it: that program takes bytes kqmon then never
// sees, so it is said, and the run goes on.
std::vector<BoxIdentity> Run::OpenSources()
{
    std::vector<BoxIdentity> opened;
    for (const BoxSource &b : LocalBoxes(options_)) {
        OpenSource source;
        try {
            source = OpenBoxSource(io_, b, options_.autoBaud ? rates_[b.box] : options_.baud, opened);
        } catch (Error &e) {
            // A line whose rate was found a moment ago is not awaited at
            // some other rate.
            if (!MayComeLater(io_, b) || options_.autoBaud)
                throw;
            if (!options_.wait) {
                e.message += " (--wait waits for it)";
                throw;
            }
            source.kind = ParseNetworkAddress(b.path) ? SourceKind::Network : SourceKind::SerialLine;
            reporter_.Report(e.message + "; waiting for it (--wait)");
            monitor_->AddAwaitedSource(b, source.kind);
            local_.push_back({b, source});
            continue;
        }
        if (source.kind == SourceKind::SerialLine) {
            std::string holders;
            for (const std::string &holder : io_.OtherHolders(b.path))
                holders += (holders.empty() ? "" : ", ") + holder;
            if (!holders.empty())
                reporter_.Report("box " + std::to_string(b.box) + " (" + b.path + "): another program has the line "
                                 "open too, without a lock kqmon could see: " + holders +
                                 "; the bytes it reads never reach kqmon");
        }
        opened.push_back({b.box, source.identity});
        local_.push_back({b, source});
        monitor_->AddSource(b, source);
    }
    return opened;
}

// The zmq+tcp:// boxes, from other kqmons.
void Run::Subscribe()
{
    std::optional<SubscribeKeys> subscribeKeys;
    if (options_.subscribeKey)
        subscribeKeys = SubscribeKeys{*options_.subscribeKey, *options_.publisherKey};
    for (const BoxSource &b : options_.boxes)
        if (const auto address = ParseSubscription(b.path, b.box))
            subscriptions_.Add(b.box, b.path, *address, subscribeKeys);
    if (!subscriptions_.Empty())
        monitor_->SetFeed(&subscriptions_);
}

// Where a socket binds, as PublishEndpoint made `endpoint`: an ipc:// path
// is checked against the files the run keeps; a host name is bound at each
// of its addresses, the first as `endpoint`, the others in `alsoHosts`.
// `doing` names what binds ("publish", "take markers") in its errors.
void Run::BindPlace(const std::vector<BoxIdentity> &sources, const std::string &doing, std::string &endpoint,
                    std::vector<std::string> &alsoHosts)
{
    if (endpoint.rfind("ipc://", 0) == 0) {
        const std::string path = endpoint.substr(6);
        // ZeroMQ picks a path of its own for *; @ names an abstract socket,
        // which is no file.
        if (path != "*" && path[0] != '@')
            CheckBindPlace(io_, endpoint, path, KeptFiles(io_, options_, replay_.get(), sources));
    } else {
        // tcp://HOST:PORT, as PublishEndpoint checked it. ZeroMQ binds
        // addresses and interface names, not host names ("No such
        // device"): a name is bound at each of its addresses.
        const std::string rest = endpoint.substr(6);
        const std::string host = rest.substr(0, rest.rfind(':')), port = rest.substr(rest.rfind(':'));
        if (host != "*" && host[0] != '[' && host.find_first_not_of("0123456789.") != std::string::npos) {
            std::vector<std::string> found;
            try {
                found = io_.HostAddresses(host);
            } catch (const Error &e) {
                throw Error{e.category, "cannot " + doing + " on " + endpoint + ": " + e.message};
            }
            for (std::string &a : found)
                if (a.find(':') != std::string::npos)
                    a = "[" + a + "]";
            endpoint = "tcp://" + found.front() + port;
            alsoHosts.assign(found.begin() + 1, found.end());
        }
    }
}

// --markers: bound before the recording is made, whose header names it.
void Run::TakeMarkers(const std::vector<BoxIdentity> &sources)
{
    MarkerSettings settings;
    settings.endpoint = *options_.markers;
    BindPlace(sources, "take markers", settings.endpoint, settings.alsoHosts);
    settings.keyFile = options_.markersKey;
    settings.allowFile = options_.markersAllow;
    markers_ = std::make_unique<MarkerInput>(io_, reporter_, OpenMarkerSocket(settings),
                                             options_.markerRate.value_or(kDefaultMarkerRate));
    monitor_->SetMarkers(markers_.get());
    reporter_.Report("taking markers on " + markers_->Endpoint());
}

void Run::Publish(const std::vector<BoxIdentity> &sources)
{
    PublishSettings publishing;
    publishing.endpoint = *options_.publish;
    BindPlace(sources, "publish", publishing.endpoint, publishing.alsoHosts);
    publishing.highWaterMark = int(options_.publishQueue.value_or(publishing.highWaterMark));
    publishing.keyFile = options_.publishKey;
    publishing.allowFile = options_.publishAllow;
    publishSocket_ = OpenMessageSocket(publishing);
    // A replay or a capture loses nothing by waiting for a subscriber that
    // is behind; a live box would lose its bytes.
    publisher_ = std::make_unique<Publisher>(*publishSocket_, PublishedRunOf(options_, *monitor_, start_),
                                             options_.publishRaw, monitor_->Boxes().live.empty());
    reporter_.Report("publishing on " + publishSocket_->Endpoint());
}

// The recording, the side file and the plot. Everything the run reads and
// records is open or created before anything existing is changed: the
// files written whole are checked against all of it, and written beside
// their place.
void Run::CreateFiles(const std::vector<BoxIdentity> &sources)
{
    if (options_.recordDir && replay_) {
        // A copy never goes over what it copies, whatever --overwrite says.
        std::vector<std::string> files{kSessionIndexName};
        for (const SessionBox &b : replay_->header().boxes)
            files.push_back("box" + std::to_string(b.box) + ".bin");
        const auto folder = io_.Identify(*options_.recordDir);
        for (const std::string &file : files) {
            const auto id = io_.Identify(*options_.recordDir + "/" + file);
            if ((folder && folder == io_.Identify(*options_.replayDir)) ||
                (id && id == io_.Identify(*options_.replayDir + "/" + file)))
                throw Error{ErrorCategory::Start, "cannot record into " + *options_.recordDir + "/" + file +
                                                      ": it is a file of the session being replayed"};
        }
    }
    if (options_.recordDir) {
        SessionHeader header = SessionHeaderOf(options_, start_, replay_.get(), window_);
        if (markers_)
            header.markers = markers_->Endpoint();
        recording_ = std::make_unique<Recording>(io_, reporter_, *options_.recordDir, header, sources,
                                                 options_.overwrite);
    }
    std::vector<KeptFile> kept = KeptFiles(io_, options_, replay_.get(), sources);
    std::unique_ptr<DurableFile> sideFile;
    if (options_.recordDir && formatEntry_->sideFile)
        sideFile = StartSideFile(io_, reporter_, *formatEntry_->sideFile, *options_.recordDir, settings_, kept,
                                 options_.overwrite);
    if (!options_.bids.dir.empty())
        bids_ = std::make_unique<BidsWriter>(io_, reporter_, options_.bids, settings_, options_.only, start_, kept,
                                             options_.overwrite);
    if (options_.plotFile) {
        CheckTarget(io_, "the plot", *options_.plotFile, kept, options_.overwrite);
        plot_ = std::make_unique<DurableFile>(DurableFile::Replacing(io_, reporter_, *options_.plotFile));
    }
    if (sideFile && sideFile->failed())
        throw Error{ErrorCategory::Io, ""}; // which said so itself
    if (recording_ && options_.split.kind != SplitRule::None)
        recording_->Split(options_.split, [pattern = recordPattern_](int64_t us) {
            return FolderForDate(pattern, UtcMicros(std::chrono::microseconds(us)));
        });
    if (recording_)
        recording_->Commit();
    if (sideFile && !sideFile->Finish())
        throw Error{ErrorCategory::Io, ""};
}

// The summary, its counter (which also tells a live box's framing slips as
// they happen), the plot, the recording and the publisher see the bytes.
void Run::Observe()
{
    boxes_ = monitor_->Boxes();
    summary_->SetBoxes(boxes_);
    // On a live box the counter runs without analysis too: counts and a
    // slip detector per box, nothing that grows.
    counter_ = std::make_unique<SummaryCounter>(*summary_, reporter_, boxes_.live);
    for (const Local &l : local_)
        if (l.source.kind == SourceKind::SerialLine || l.given.path.rfind("rfc2217://", 0) == 0)
            counter_->SetRateAdvice(l.given.box, "--baud (the line is at " +
                                                     std::to_string(l.source.baud ? l.source.baud : options_.baud) +
                                                     " baud)");
    if (analyse_ || !boxes_.live.empty())
        monitor_->AddObserver(counter_.get());
    if (plot_)
        monitor_->AddObserver(&plotRecorder_);
    if (recording_)
        monitor_->AddObserver(recording_.get());
    if (publisher_)
        monitor_->AddObserver(publisher_.get());
    if (bids_)
        monitor_->AddObserver(bids_.get());
}

void Run::ShowStatus()
{
    ReportWithin(reporter_, Banner(options_, rates_), Columns());
    status_ = std::make_unique<StatusLine>(boxes_.all, io_, reporter_);
    if (replay_) {
        // A window is what the replay goes through; a recording followed
        // has no end yet to count the way to.
        const std::optional<int64_t> maxPauseUs =
            options_.maxPause ? std::optional<int64_t>(options_.maxPause->count()) : std::nullopt;
        status_->SetReplay(options_.follow ? std::nullopt : replay_->Length(maxPauseUs, window_.fromUs, window_.toUs), options_.replaySpeed,
                           maxPauseUs);
    }
    monitor_->AddObserver(status_.get());
}

int Run::Refuse(const Error &error)
{
    if (!error.message.empty())
        reporter_.Report(error.message);
    reporter_.Flush(false);
    return ExitStatus(error.category);
}

int Run::Go()
{
    monitor_->SetReconnect(options_.reconnect, options_.baud);
    monitor_->EndAfter(options_.duration, options_.count);
    monitor_->SetOutputOptional(recording_ != nullptr);
    bool ok = monitor_->Run();
    // A terminal echoes Ctrl-C as ^C where its cursor stands: the lines
    // that follow start on a line of their own.
    if (monitor_->Stopped() && io_.OutputIsTerminal())
        out_->Push("\n");
    ok = Account() && ok;
    ok = format_->Finish(*out_) && ok;
    if (recording_ && feed_)
        recording_->EndAt(feed_->EndUs());
    ok = monitor_->Finish() && ok;
    if (publisher_ && (options_.summary || publisher_->dropped() > 0))
        reporter_.Report("published " + std::to_string(publisher_->published()) + " messages on " +
                         publishSocket_->Endpoint() + ", " + std::to_string(publisher_->dropped()) +
                         " dropped (not handed to every subscriber: a queue was full)");
    // Refusals are said once each as they happen; what they came to is
    // said at the end, as for whoever watches the terminal what was taken.
    if (markers_ && (options_.summary || status_ || markers_->refusedAll() > 0))
        reporter_.Report(markers_->Account());
    reporter_.Flush(monitor_->Stopped());
    return ok ? 0 : 1;
}

// The end of the run: what the replay noted, the last time stamps, the
// summary and the plot. False where something is missing or not written.
bool Run::Account()
{
    bool ok = true;
    if (replay_) {
        for (const std::string &note : replay_->notes())
            reporter_.Report(note);
        if (replay_->incomplete())
            ok = false;
    }
    if (feed_ && feed_->error()) {
        reporter_.Report(feed_->error()->message);
        ok = false;
    }
    if (replay_)
        for (unsigned box : boxes_.all)
            summary_->SetMissing(box, replay_->missingBytes(box));
    if (options_.stamps)
        for (unsigned box : boxes_.all)
            if (options_.only.MatchesBox(box))
                format_->Stamp(*out_, "", box, Get_TStamp(box), StampLine::Last);
    counter_->EndGaps(feed_ ? std::nullopt : std::optional<UtcMicros>(UtcOf(io_.Now())));
    if (markers_)
        for (size_t why = 0; why < MarkerInput::kRefusals; ++why)
            if (const uint64_t n = markers_->refused(MarkerInput::Refusal(why)))
                summary_->MarkersRefused(MarkerInput::Name(MarkerInput::Refusal(why)), n);
    if (analyse_)
        summary_->FitClocks();
    if (options_.summary)
        format_->Summary(*out_, *summary_);
    if (plot_) {
        // Only a whole picture replaces what the path held.
        const std::string svg = plotRecorder_.Svg(*summary_);
        plot_->Write(svg.data(), svg.size());
        ok = plot_->Finish() && ok;
    }
    // Whoever stopped a live run at the terminal sees what it amounted to.
    if (status_ && monitor_->Stopped() && !replay_ && (analyse_ || !boxes_.live.empty()))
        SayWhatItAmountedTo();
    return ok;
}

void Run::SayWhatItAmountedTo()
{
    std::vector<std::string> received;
    for (unsigned box : boxes_.all) {
        const BoxTally &t = summary_->box(box);
        if (!received.empty())
            received.back() += ";";
        received.push_back((received.empty() ? "received box " : "box ") + std::to_string(box) + ": " +
                           std::to_string(t.bytes) + " bytes, " +
                           (box == 4 ? std::to_string(t.eventFrames) + " event frames (not handed out)"
                                     : std::to_string(t.handedOut) + (t.handedOut == 1 ? " event" : " events")));
    }
    ReportWithin(reporter_, received, Columns());
    // The command to replay it, on a line of its own to be copied whole.
    if (recording_ && recording_->folders().size() > 1)
        ReportWithin(reporter_,
                     {"recorded in " + std::to_string(recording_->folders().size()) + " sessions,",
                      recording_->folders().front(), "to " + recording_->folders().back()},
                     Columns());
    else if (recording_) {
        ReportWithin(reporter_, {"recorded in " + *options_.recordDir + ";", "to replay it:"}, Columns());
        reporter_.Say("  kqmon --replay " + ShellWord(*options_.recordDir));
    } else
        reporter_.Report("nothing recorded (--record DIR keeps a session)");
}

// The width the banner and the account keep to: 80 columns, or the
// terminal's where it is narrower.
size_t Run::Columns()
{
    const unsigned columns = io_.ErrorColumns();
    return columns > 0 && columns < 80 ? columns : 80;
}
