// kqmon: a host for kqlib. Reads the bytes of up to five boxes from serial
// devices, captures or standard input, hands them to the library one by one
// and prints the events it hands out.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "EventPrinter.h"
#include "Monitor.h"
#include "Options.h"
#include "OutputQueue.h"
#include "Recorder.h"
#include "platform/Platform.h"

namespace {

void Report(const std::string &message) { std::fprintf(stderr, "kqmon: %s\n", message.c_str()); }

std::string SourceName(const BoxSource &b) { return b.path == "-" ? "standard input" : b.path; }

// Opens every source, refusing one that another box already reads.
std::vector<Recorder::Source> OpenSources(platform::Io &io, Monitor &monitor, const Options &options)
{
    std::vector<Recorder::Source> opened;
    for (const BoxSource &b : options.boxes) {
        const size_t source = io.Open(b.path, options.baud);
        const platform::FileIdentity identity = io.Identity(source);
        for (const Recorder::Source &other : opened)
            if (other.identity == identity)
                throw platform::StartError{"cannot read " + SourceName(b) + " for box " + std::to_string(b.box) +
                                           ": it is already the source of box " + std::to_string(other.box)};
        opened.push_back({b.box, identity});
        monitor.AddSource(source, b.box, SourceName(b));
    }
    return opened;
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
        std::fputs(kHelpText, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (options.list) {
        for (const std::string &port : platform::ListPorts())
            std::printf("%s\n", port.c_str());
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    platform::Io io;
    OutputQueue out(options.maxPending);
    EventPrinter printer(out, options.format, options.showTime);
    Monitor monitor(io, out, printer);
    std::unique_ptr<Recorder> recorder;
    try {
        const std::vector<Recorder::Source> sources = OpenSources(io, monitor, options);
        if (options.recordDir)
            recorder = std::make_unique<Recorder>(*options.recordDir, sources, options.overwrite);
    } catch (const platform::StartError &e) {
        Report(e.message);
        return 1;
    }
    if (recorder)
        monitor.AddObserver(recorder.get());

    bool ok = monitor.Run();
    if (options.stamps)
        monitor.QueueStamps();
    ok = monitor.Finish() && ok;
    return ok ? 0 : 1;
}
