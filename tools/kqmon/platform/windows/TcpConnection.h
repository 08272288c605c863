#pragma once
// A TCP connection to a serial server (Winsock), used by one reader thread
// that connects and receives, and by the loop, which sends. Every wait is
// short, so the reader sees a request to end within a moment.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <winsock2.h>
#include <ws2tcpip.h>

#include "Backend.h"

namespace platform {

class TcpConnection {
public:
    // Keeps `host` and `port` for Resolve; never waits.
    TcpConnection(const std::string &host, const std::string &port);
    ~TcpConnection();
    TcpConnection(const TcpConnection &) = delete;
    TcpConnection &operator=(const TcpConnection &) = delete;

    // The server's identity, once Resolve found it.
    std::optional<FileIdentity> Identity();

    // On the reader thread. Looks the name up (this may wait for a name
    // server): "" or why it was not found.
    std::string Resolve();
    // On the reader thread. `quit` is asked between short waits.
    // Connects to each address in turn; "" or why none took the connection.
    std::string Connect(const std::function<bool()> &quit);
    // Waits for bytes: their number, 0 when the server closed the
    // connection or `quit` held, -1 with `error` when it failed.
    int Receive(unsigned char *buffer, int capacity, const std::function<bool()> &quit, std::string &error);

    // From the loop: sends at once when connected, else when connected.
    // "" or why the bytes cannot be sent.
    std::string Send(const unsigned char *bytes, size_t size);

private:
    std::string FlushLocked();

    std::string host_, port_;
    std::vector<sockaddr_storage> addresses_; // written by Resolve, then read by the reader alone
    std::vector<int> lengths_;
    std::mutex lock_; // guards what follows, shared by the reader and the loop
    std::optional<FileIdentity> identity_;
    SOCKET socket_ = INVALID_SOCKET;
    bool connected_ = false;
    std::vector<unsigned char> unsent_;
};

} // namespace platform
