#pragma once
// A TCP connection to a serial server, made and used without ever blocking
// the loop: connect runs while the loop waits, and bytes to send wait in a
// small queue until the socket takes them.
#include <string>
#include <vector>

#include <sys/socket.h>

#include "../Types.h"
#include "Descriptor.h"

namespace platform {

class TcpConnection {
public:
    // Resolves `host` and `port` (this may wait for a name server) and
    // starts connecting to the first address. Throws StartError, naming the
    // source as `name`, when the host cannot be found.
    TcpConnection(const std::string &host, const std::string &port, const std::string &name);

    int Fd() const { return fd_.Get(); }
    // What poll should wait for.
    short Events() const;
    FileIdentity Identity() const { return identity_; }
    bool Connected() const { return connected_; }

    // After poll reported the socket: finishes connecting (trying the next
    // address when one fails), sends what waits, reads what came. A refused
    // or lost connection is Gone, with the reason.
    ReadResult Read(unsigned char *buffer, size_t capacity);
    // Queues bytes for the server; "" or why they cannot be sent.
    std::string Send(const unsigned char *bytes, size_t size);

private:
    void ConnectNext();
    std::string Flush();

    std::vector<sockaddr_storage> addresses_;
    std::vector<socklen_t> lengths_;
    size_t next_ = 0;
    Descriptor fd_;
    bool connected_ = false;
    std::string lastError_;
    std::vector<unsigned char> unsent_;
    FileIdentity identity_;
};

} // namespace platform
