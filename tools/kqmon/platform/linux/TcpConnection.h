#pragma once
// A TCP connection to a serial server, made and used without ever blocking
// the loop: the name is looked up on a thread of its own, connect runs
// while the loop waits, and bytes to send wait in a small queue until the
// socket takes them.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "Backend.h"
#include "Descriptor.h"

namespace platform {

class TcpConnection {
public:
    // Starts looking up `host` and `port`; never waits.
    TcpConnection(const std::string &host, const std::string &port);

    // What poll should wait on, and for what: the lookup's end, then the
    // socket.
    int Fd() const;
    short Events() const;
    // The server's identity, once its name is found.
    std::optional<FileIdentity> Identity();
    bool Connected() const { return connected_; }

    // After poll reported it: takes the addresses found and starts
    // connecting, finishes connecting (trying the next address when one
    // fails), sends what waits, reads what came. A name not found, a
    // refused or lost connection is Gone, with the reason.
    ReadResult Read(unsigned char *buffer, size_t capacity);
    // Queues bytes for the server; "" or why they cannot be sent.
    std::string Send(const unsigned char *bytes, size_t size);

    struct Lookup; // shared with the thread that looks the name up

private:
    bool TakeLookup();
    void ConnectNext();
    std::string Flush();

    std::shared_ptr<Lookup> lookup_; // until its result is taken
    std::vector<sockaddr_storage> addresses_;
    std::vector<socklen_t> lengths_;
    size_t next_ = 0;
    Descriptor fd_;
    bool connected_ = false;
    std::string lastError_;
    std::vector<unsigned char> unsent_;
    std::optional<FileIdentity> identity_;
};

} // namespace platform
