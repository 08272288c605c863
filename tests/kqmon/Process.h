#pragma once
// Test helpers for kqmon: the program run as a child process whose output is
// read while it runs, and a pseudo-terminal standing in for a serial device.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kqmon_test {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

// Appends what `fd` has within `timeoutMs`; false when nothing came.
inline bool ReadSome(int fd, std::string &into, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return false;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0)
        return false;
    into.append(buffer, size_t(n));
    return true;
}

class Kqmon {
public:
    // Standard output goes to a pipe read by ReadLines, or to `stdoutFd`;
    // standard error to a pipe read by Errors, or to `stderrFd`.
    explicit Kqmon(std::vector<std::string> args, int stdoutFd = -1, int stderrFd = -1)
    {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(stdoutFd >= 0 ? stdoutFd : out[1], STDOUT_FILENO);
            dup2(stderrFd >= 0 ? stderrFd : err[1], STDERR_FILENO);
            std::vector<char *> argv{const_cast<char *>(KQMON_FILE)};
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(KQMON_FILE, argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Kqmon()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    // Reads standard output until `count` lines have come or the deadline
    // passes; returns all lines so far.
    std::vector<std::string> ReadLines(size_t count, std::chrono::milliseconds limit = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (CountLines(outText_) < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadSome(out_, outText_, int(left.count())))
                break;
        }
        return Split(outText_);
    }

    // Waits for the program to end; returns its exit status, or -1.
    int Wait(std::chrono::milliseconds limit = 10s)
    {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        pid_t done;
        while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        if (done != pid_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        pid_ = -1;
        while (ReadSome(out_, outText_, 1000)) {
        }
        while (ReadSome(err_, errText_, 1000)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Reads standard error until it holds `fragment` or the limit passes.
    bool WaitForErrors(const std::string &fragment, std::chrono::milliseconds limit = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (errText_.find(fragment) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadSome(err_, errText_, int(left.count())))
                return false;
        }
        return true;
    }
    // Sends `signal` once kqmon has taken it over (caught or ignored): a
    // signal sent before then ends a starting kqmon by the default action,
    // which tests nothing of kqmon's own (seen under a loaded sanitizer build).
    void Signal(int signal)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (signal != SIGKILL && !Handles(signal) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        kill(pid_, signal);
    }
    const std::string &Errors() const { return errText_; }

private:
    // Whether /proc says the process catches or ignores `signal`.
    bool Handles(int signal) const
    {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        const uint64_t bit = uint64_t(1) << (signal - 1);
        std::string line;
        bool handled = false;
        while (std::getline(status, line))
            if (line.rfind("SigCgt:", 0) == 0 || line.rfind("SigIgn:", 0) == 0)
                handled |= (std::stoull(line.substr(7), nullptr, 16) & bit) != 0;
        return handled;
    }
    static size_t CountLines(const std::string &s) { return size_t(std::count(s.begin(), s.end(), '\n')); }
    static std::vector<std::string> Split(const std::string &s)
    {
        std::vector<std::string> lines;
        size_t start = 0, end;
        while ((end = s.find('\n', start)) != std::string::npos) {
            lines.push_back(s.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string outText_, errText_;
};

// A pseudo-terminal standing in for one serial device. As with a real
// port, nothing holds the device open until someone opens it (Slave()
// here, to use it as a terminal or to read its settings): kqmon says when
// another program has its line open.
class Pty {
public:
    Pty()
    {
        termios raw;
        cfmakeraw(&raw);
        char name[256];
        if (openpty(&master_, &slave_, name, &raw, nullptr) != 0)
            throw std::runtime_error("openpty");
        // kqmon must not inherit the master, or closing it here is no hang-up.
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        close(slave_); // the device stays while the master is open, settings and bytes sent included
        slave_ = -1;
        device = name;
    }
    ~Pty()
    {
        HangUp();
        if (slave_ >= 0)
            close(slave_);
    }
    void Send(const Bytes &bytes)
    {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        sent.insert(sent.end(), bytes.begin(), bytes.end());
    }
    // Appends to `shown` what kqmon wrote to the terminal, until `shown`
    // holds `fragment` (empty: nothing in particular) or `limit` passes.
    void ReadShown(std::string &shown, const std::string &fragment, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while ((fragment.empty() || shown.find(fragment) == std::string::npos) &&
               std::chrono::steady_clock::now() < deadline)
            ReadSome(master_, shown, 100);
    }
    void HangUp()
    {
        if (master_ >= 0)
            close(master_);
        master_ = -1;
    }

    int Master() const { return master_; }
    int Slave()
    {
        if (slave_ < 0)
            slave_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        return slave_;
    }

    std::string device;
    Bytes sent;

private:
    int master_ = -1, slave_ = -1;
};

} // namespace kqmon_test
