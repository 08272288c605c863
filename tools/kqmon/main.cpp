// kqmon: a host for kqlib. Reads the bytes of up to five boxes from serial
// devices, captures or standard input, hands them to the library one by one
// and prints the events it hands out.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "EventPrinter.h"
#include "Options.h"
#include "Sources.h"
#include "kqlib.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void OnStopSignal(int) { stopRequested = 1; }

void Report(const std::string &message) { std::fprintf(stderr, "kqmon: %s\n", message.c_str()); }

bool WriteAll(int fd, const unsigned char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

class Monitor {
public:
    Monitor(std::vector<Source> sources, EventPrinter &printer)
        : sources_(std::move(sources)), printer_(printer)
    {
    }

    // Runs until every source has ended or a stop signal arrives (which
    // SIGINT and SIGTERM deliver only inside ppoll). Returns false when a
    // source failed on the way.
    bool Run(const sigset_t &waitMask)
    {
        for (const Source &s : sources_)
            OpenBox(s.box, 0);
        printer_.Header();
        std::fflush(stdout);

        std::vector<pollfd> fds;
        std::vector<Source *> polled;
        while (!stopRequested) {
            fds.clear();
            polled.clear();
            for (Source &s : sources_)
                if (s.fd >= 0) {
                    fds.push_back({s.fd, POLLIN, 0});
                    polled.push_back(&s);
                }
            if (fds.empty())
                break;
            if (ppoll(fds.data(), fds.size(), nullptr, &waitMask) < 0) {
                if (errno == EINTR)
                    continue;
                Report(std::string("poll failed: ") + std::strerror(errno));
                return false;
            }
            for (size_t i = 0; i < fds.size(); ++i)
                if (fds[i].revents != 0)
                    Service(*polled[i], fds[i].revents);
            std::fflush(stdout);
        }
        return ok_;
    }

    void PrintStamps()
    {
        for (unsigned box = 0; box < KQ_BOX_COUNT; ++box)
            for (const Source &s : sources_)
                if (s.box == box)
                    printer_.Stamp(box, Get_TStamp(box));
    }

    void CloseAll()
    {
        for (Source &s : sources_)
            CloseSource(s);
    }

private:
    void Service(Source &s, short revents)
    {
        if (revents & POLLIN) {
            unsigned char buffer[4096];
            const ssize_t n = read(s.fd, buffer, sizeof buffer);
            if (n > 0) {
                Receive(s, buffer, size_t(n));
                return;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                return;
            if (n < 0 && !(s.device && errno == EIO)) {
                Fail(s, std::string("read error: ") + std::strerror(errno));
                return;
            }
            // End of input; on a serial line (EIO on a pseudo-terminal) a hang-up.
        }
        if (s.device)
            Fail(s, "device hung up");
        else
            CloseSource(s);
    }

    void Receive(Source &s, const unsigned char *bytes, size_t size)
    {
        timespec received;
        clock_gettime(CLOCK_REALTIME, &received);
        if (s.recordFd >= 0 && !WriteAll(s.recordFd, bytes, size)) {
            Report("box " + std::to_string(s.box) + ": cannot write recording: " + std::strerror(errno));
            close(s.recordFd);
            s.recordFd = -1;
            ok_ = false;
        }
        for (size_t i = 0; i < size; ++i)
            if (RX_data(s.box, bytes[i]) == KQ_RX_EVENT)
                PrintPending(received);
        PrintPending(received);
    }

    void PrintPending(const timespec &received)
    {
        KQEvent event;
        while (Get_Event(&event) == KQ_EVENT_OK)
            printer_.Event(received, event.Code, event.Data);
    }

    void Fail(Source &s, const std::string &why)
    {
        Report("box " + std::to_string(s.box) + " (" + s.name + "): " + why);
        CloseSource(s);
        ok_ = false;
    }

    std::vector<Source> sources_;
    EventPrinter &printer_;
    bool ok_ = true;
};

} // namespace

int main(int argc, char **argv)
{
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
        return 0;
    }

    // Stop signals wait until ppoll, so a byte is never half handled.
    sigset_t stopSignals, waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);

    std::vector<Source> sources;
    try {
        sources = OpenSources(options.boxes, options.speed);
        if (options.recordDir) {
            try {
                OpenRecordings(sources, *options.recordDir);
            } catch (...) {
                for (Source &s : sources)
                    CloseSource(s);
                throw;
            }
        }
    } catch (const SourceError &e) {
        Report(e.message);
        return 1;
    }

    EventPrinter printer(stdout, options.format, options.showTime);
    Monitor monitor(std::move(sources), printer);
    const bool ok = monitor.Run(waitMask);
    monitor.CloseAll();
    if (options.stamps)
        monitor.PrintStamps();
    if (std::fflush(stdout) != 0) {
        Report(std::string("cannot write output: ") + std::strerror(errno));
        return 1;
    }
    return ok ? 0 : 1;
}
