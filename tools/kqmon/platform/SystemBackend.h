/*
 * Declares the operating system's backend: free functions for files, connections and ports, and
 * System, a Backend whose file, port and socket methods pass straight to those functions. Its
 * source, wait, read and standard-stream methods keep their state behind the opaque State pointer.
 * Each source is named by the index that Opened returns, and ClaimLine, Wait, Read, Send and Close
 * take that index back.
 */
#pragma once
// The operating system's backend, declared once: linux/ and windows/ each
// define it (their Backend.cpp) from units of the same names and concerns
// (Process, Files, Ports, SerialLine, TcpConnection).
#include "Backend.h"

namespace platform::os {

// Files.cpp
std::optional<FileIdentity> IdentifyPath(const std::string &path);
std::unique_ptr<RecordFile> NewFile(const std::string &path, bool overwrite);
// Sets name to the temporary file it created, for PutFileInPlace to rename onto path or RemoveFile
// to discard; on Linux, process 42 writing logs/run.txt first tries logs/.run.txt.kqmon-42-0.
std::unique_ptr<RecordFile> NewFileBeside(const std::string &path, std::string &name);
// Empty on success, else the reason the rename or the folder's sync failed.
std::string PutFileInPlace(const std::string &from, const std::string &to);
void RemoveFile(const std::string &path);
bool Locked(const std::string &path);
// Returns "exists" when anything already has the name and an empty string on success; secret gives
// the file mode 0600 from its creation.
std::string NewKeyFile(const std::string &path, const std::string &text, bool secret);
// TcpConnection.cpp
std::vector<std::string> HostAddresses(const std::string &host);
// True only for a socket whose connect is refused, so nothing listens on it.
bool StaleSocket(const std::string &path);

// Ports.cpp
std::vector<std::string> ListPorts();
std::vector<std::string> OtherHolders(const std::string &path);

// Backend.cpp
class System final : public Backend {
public:
    System();
    ~System() override;
    // Copying is deleted: one System owns the sources, and its destructor closes each of them.
    System(const System &) = delete;
    System &operator=(const System &) = delete;

    Clock::time_point Now() override;
    Monotonic::time_point Elapsed() override { return Monotonic::now(); }
    std::optional<FileIdentity> Identify(const std::string &path) override { return IdentifyPath(path); }
    Opened OpenStandardInput() override;
    Opened Open(const std::string &path) override;
    // Marks the source claimed, and Close restores the saved line settings only for a claimed
    // source that owns its descriptor.
    LineSettings ClaimLine(size_t source, unsigned baud) override;
    // The source is typed Pipe with an empty identity; Resolved gives the server's identity once
    // the connection knows it.
    Opened Connect(const std::string &host, const std::string &port) override;
    std::optional<FileIdentity> Resolved(size_t source) override;
    bool Connected(size_t source) override;
    std::string Send(size_t source, const unsigned char *bytes, size_t size) override;
    Wake Wait(const std::vector<size_t> &sources, bool wantOutput, bool wantErrors,
              std::chrono::milliseconds timeout) override;
    ReadResult Read(size_t source, unsigned char *buffer, size_t capacity) override;
#ifndef _WIN32
    // Windows kqmon has no messaging engine whose handle it would wait on.
    std::optional<size_t> Watch(intptr_t handle) override;
#endif
    std::optional<Error> Close(size_t source) override;
    Written WriteOutput(const char *bytes, size_t size) override;
    Written WriteErrors(const char *bytes, size_t size) override;
    bool OutputIsTerminal() override;
    bool OutputTakesColour() override;
    bool ErrorsToTerminal() override;
    unsigned ErrorColumns() override;
    bool OutputSharesErrorTerminal() override;
    std::unique_ptr<RecordFile> NewFile(const std::string &path, bool overwrite) override
    {
        return os::NewFile(path, overwrite);
    }
    std::unique_ptr<RecordFile> NewFileBeside(const std::string &path, std::string &name) override
    {
        return os::NewFileBeside(path, name);
    }
    std::string PutFileInPlace(const std::string &from, const std::string &to) override
    {
        return os::PutFileInPlace(from, to);
    }
    void RemoveFile(const std::string &path) override { os::RemoveFile(path); }
    bool Locked(const std::string &path) override { return os::Locked(path); }
    std::string NewKeyFile(const std::string &path, const std::string &text, bool secret) override
    {
        return os::NewKeyFile(path, text, secret);
    }
    bool StaleSocket(const std::string &path) override { return os::StaleSocket(path); }
    std::vector<std::string> HostAddresses(const std::string &host) override { return os::HostAddresses(host); }
    std::vector<std::string> ListPorts() override { return os::ListPorts(); }
    std::vector<std::string> OtherHolders(const std::string &path) override { return os::OtherHolders(path); }

private:
    // Each system defines State in its own Backend.cpp, so this header needs none of its types.
    struct State; // each system's
    std::unique_ptr<State> state_;
};

} // namespace platform::os
