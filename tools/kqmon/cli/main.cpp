// kqmon: a host for kqlib. Reads the bytes of up to five boxes from serial
// devices, captures or standard input, hands them to the library one by one
// and prints the events it hands out.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "Options.h"
#include "Printable.h"
#include "MessageSocket.h"
#include "Run.h"
#include "kqlib.h"
#include "Backend.h"

namespace {

// How long --send-marker waits for a kqmon to take its marker.
constexpr int kSendWaitMs = 2000;

// --help, --list, --version and --make-keys, which run nothing. What could
// not be written is said, unless the reader went away (`| head -1`), which
// wants nothing more.
int Answer(const Options &options)
{
    if (options.help)
        std::fputs(HelpText().c_str(), stdout);
    else if (options.list) // the backend made and dropped first: standard output stays as it is
        for (const std::string &port : platform::SystemBackend()->ListPorts())
            std::printf("%s\n", port.c_str());
    else if (options.version)
        std::printf("kqmon %s\nkqlib %s (the version kqmon was built with)\n", KQMON_VERSION, KQLIB_VERSION);
    else {
        const std::string publicKey = MakeKeyPair(*platform::SystemBackend(), *options.makeKeys);
        std::printf("wrote %s/kqmon.key (secret: keep it to this machine) and %s/kqmon.pub\npublic-key = %s\n",
                    options.makeKeys->c_str(), options.makeKeys->c_str(), publicKey.c_str());
    }
    if ((std::fflush(stdout) == 0 && !std::ferror(stdout)) || errno == EPIPE)
        return 0;
    throw Error{ErrorCategory::Io, std::string("cannot write output: ") + std::strerror(errno)};
}

// --send-marker: one marker, stamped with this machine's clock as kqmon
// stamps arrivals.
int SendOne(const Options &options)
{
    const Options::SendMarker &send = *options.sendMarker;
    const int64_t sentUs =
        std::chrono::floor<std::chrono::microseconds>(platform::SystemBackend()->Now()).time_since_epoch().count();
    const std::string text = MarkerText(send.label, send.fields, sentUs);
    std::optional<SubscribeKeys> keys;
    if (options.sendKey)
        keys = SubscribeKeys{*options.sendKey, *options.sendServerKey};
    const std::string failure = SendMarker(send.endpoint, text, keys, kSendWaitMs);
    if (failure.empty())
        return 0;
    std::fprintf(stderr, "kqmon: %s\n", Printable(failure).c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    platform::PrepareProcess();
    try {
        const Options options = ParseOptions(argc, argv);
        if (options.help || options.list || options.version || options.makeKeys)
            return Answer(options);
        if (options.sendMarker)
            return SendOne(options);
        const std::unique_ptr<platform::Backend> backend = platform::SystemBackend();
        Run run(*backend, options);
        try {
            run.Build();
        } catch (const Error &e) {
            return run.Refuse(e);
        }
        return run.Go();
    } catch (const Error &e) {
        std::fprintf(stderr, "kqmon: %s\n", Printable(e.message).c_str());
        if (e.category == ErrorCategory::Usage)
            std::fprintf(stderr, "Try 'kqmon --help'.\n");
        return ExitStatus(e.category);
    } catch (const std::exception &e) {
        // Caught so that what the run made unwinds: no file of its own
        // (the picture's new file) is left behind.
        std::fprintf(stderr, "kqmon: %s\n", Printable(e.what()).c_str());
        return 1;
    }
}
