#pragma once
// A TCP connection to a serial server (Winsock), used by one reader thread
// that connects and receives, and by the loop, which sends. Every wait is
// short, so the reader sees a request to end within a moment.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <winsock2.h>
#include <ws2tcpip.h>

#include "../Types.h"

namespace platform {

class TcpConnection {
public:
    // Resolves `host` and `port` (this may wait for a name server). Throws
    // StartError, naming the source as `name`, when the host cannot be
    // found.
    TcpConnection(const std::string &host, const std::string &port, const std::string &name);
    ~TcpConnection();
    TcpConnection(const TcpConnection &) = delete;
    TcpConnection &operator=(const TcpConnection &) = delete;

    FileIdentity Identity() const { return identity_; }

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

    std::vector<sockaddr_storage> addresses_;
    std::vector<int> lengths_;
    FileIdentity identity_;
    std::mutex lock_; // guards what follows, shared by the reader and the loop
    SOCKET socket_ = INVALID_SOCKET;
    bool connected_ = false;
    std::vector<unsigned char> unsent_;
};

} // namespace platform
