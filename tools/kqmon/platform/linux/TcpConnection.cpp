/*
 * Connects to a TCP server without ever blocking the caller's loop. The host name is looked up on
 * a detached thread that signals the end of the lookup through a pipe; then each address found is
 * tried in turn with a non-blocking connect. Fd and Events tell the poll loop what to watch: the
 * pipe while the lookup runs, then the socket. Read moves the connection forward one step per
 * call: it takes the lookup result, finishes a pending connect, flushes bytes queued by Send, then
 * receives. Each failure ends in a Gone result that carries lastError_.
 */
#include "TcpConnection.h"

#include "ServerIdentity.h"
#include "SystemBackend.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

namespace platform {

namespace {

// Answers to negotiation are a few bytes each; a server that makes kqmon
// queue more than this without reading is not served.
constexpr size_t kMaxUnsent = 64 * 1024;

// Builds the identity from the family, the raw address bytes and the port as stored. Any family
// other than IPv4 or IPv6 gives no bytes and a size of 0.
FileIdentity IdentityOf(const sockaddr_storage &address)
{
    const unsigned char *bytes = nullptr;
    size_t size = 0;
    uint16_t port = 0;
    if (address.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(address);
        bytes = reinterpret_cast<const unsigned char *>(&in.sin_addr);
        size = sizeof in.sin_addr;
        port = in.sin_port;
    } else if (address.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(address);
        bytes = reinterpret_cast<const unsigned char *>(&in6.sin6_addr);
        size = sizeof in6.sin6_addr;
        port = in6.sin6_port;
    }
    return ServerIdentity(address.ss_family, bytes, size, port);
}

} // namespace

// Written by the looking-up thread, which holds it as long as it runs, so
// a connection closed while its name is being looked up never waits for
// the name server: the thread finishes alone and the last owner closes the
// pipe.
struct TcpConnection::Lookup {
    // Guards done, error, addresses and lengths between the lookup thread and the owner.
    std::mutex lock;
    bool done = false;
    std::string error; // the name was not found: why
    // Parallel to lengths: index i of each describes the same address.
    std::vector<sockaddr_storage> addresses;
    std::vector<socklen_t> lengths;
    Descriptor readEnd, writeEnd; // a byte when done, for poll

    void Run(const std::string &host, const std::string &port)
    {
        addrinfo hints = {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        // The port must be numeric, so no service name is looked up.
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo *found = nullptr;
        const int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
        // Saved before locking, because EAI_SYSTEM leaves its detail only in errno.
        const int saved = errno;
        std::lock_guard<std::mutex> hold(lock);
        if (status != 0)
            error = status == EAI_SYSTEM ? std::string(std::strerror(saved)) : gai_strerror(status);
        for (const addrinfo *a = found; a; a = a->ai_next) {
            sockaddr_storage address = {};
            std::memcpy(&address, a->ai_addr, a->ai_addrlen);
            addresses.push_back(address);
            lengths.push_back(a->ai_addrlen);
        }
        if (found)
            freeaddrinfo(found);
        // A lookup that succeeds but yields nothing is still treated as a failure.
        if (status == 0 && addresses.empty())
            error = "the name has no address";
        // Set under the lock before the byte is written, so an owner woken by the pipe finds done
        // true.
        done = true;
        const char byte = 1;
        (void)!write(writeEnd.Get(), &byte, 1);
    }
};

TcpConnection::TcpConnection(const std::string &host, const std::string &port) : lookup_(std::make_shared<Lookup>())
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        lastError_ = std::strerror(errno);
        lookup_.reset();
        return;
    }
    lookup_->readEnd = Descriptor(ends[0]);
    lookup_->writeEnd = Descriptor(ends[1]);
    try {
        // The lambda holds its own share of Lookup, so destroying this connection mid-lookup
        // neither waits for the thread nor frees what it writes.
        std::thread([lookup = lookup_, host, port] { lookup->Run(host, port); }).detach();
    } catch (const std::system_error &e) {
        lastError_ = e.what();
        // With no lookup, Fd returns the invalid socket and Read reports Gone with this error.
        lookup_.reset();
    }
}

int TcpConnection::Fd() const { return lookup_ ? lookup_->readEnd.Get() : fd_.Get(); }

// Takes the lookup's result once it is there: true when it was.
bool TcpConnection::TakeLookup()
{
    // Nothing pending: the result was already taken, or the lookup never started.
    if (!lookup_)
        return true;
    {
        std::lock_guard<std::mutex> hold(lookup_->lock);
        if (!lookup_->done)
            return false;
        addresses_ = std::move(lookup_->addresses);
        lengths_ = std::move(lookup_->lengths);
        lastError_ = lookup_->error;
    }
    // Drops this side's share; the pipe closes when the thread's share also goes.
    lookup_.reset();
    if (!addresses_.empty()) {
        // Identity comes from the first address, before any connect; while the lookup is pending
        // it stays empty.
        identity_ = IdentityOf(addresses_.front());
        ConnectNext();
    }
    return true;
}

std::optional<FileIdentity> TcpConnection::Identity()
{
    TakeLookup();
    return identity_;
}

// Resumes at next_, so each call tries the following address. If every address fails, fd_ is left
// invalid and lastError_ holds the last failure.
void TcpConnection::ConnectNext()
{
    fd_.Reset();
    while (next_ < addresses_.size()) {
        const sockaddr_storage &address = addresses_[next_];
        const socklen_t length = lengths_[next_];
        ++next_;
        fd_ = Descriptor(socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
        if (!fd_.Valid()) {
            lastError_ = std::strerror(errno);
            continue;
        }
        // A box's bytes are few and should not wait for more.
        const int on = 1;
        setsockopt(fd_.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // EINPROGRESS means the connect is still pending; Read learns its outcome later.
        if (connect(fd_.Get(), reinterpret_cast<const sockaddr *>(&address), length) == 0 || errno == EINPROGRESS)
            return;
        lastError_ = std::strerror(errno);
        fd_.Reset();
    }
}

short TcpConnection::Events() const
{
    if (lookup_)
        return POLLIN;
    if (!fd_.Valid())
        return 0;
    // POLLOUT while connecting, since writability marks the connect's end, and while queued bytes
    // wait.
    return short(POLLIN | (!connected_ || !unsent_.empty() ? POLLOUT : 0));
}

std::string TcpConnection::Send(const unsigned char *bytes, size_t size)
{
    // The limit is checked before anything is appended, so a refused send queues nothing.
    if (unsent_.size() + size > kMaxUnsent)
        return "the server does not take what kqmon sends";
    unsent_.insert(unsent_.end(), bytes, bytes + size);
    // Before the connect completes, bytes only queue; Read flushes them afterwards.
    return connected_ ? Flush() : "";
}

std::string TcpConnection::Flush()
{
    while (!unsent_.empty()) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE here rather than SIGPIPE. A partial send
        // drops only the n bytes sent, and on EAGAIN the rest waits for a later Read.
        const ssize_t n = send(fd_.Get(), unsent_.data(), unsent_.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        if (n < 0)
            return std::strerror(errno);
        unsent_.erase(unsent_.begin(), unsent_.begin() + n);
    }
    return "";
}

ReadResult TcpConnection::Read(unsigned char *buffer, size_t capacity)
{
    ReadResult r;
    auto gone = [&](const std::string &why) {
        r.kind = ReadResult::Gone;
        r.error = why;
        // Closing the socket makes Fd return an invalid descriptor from then on.
        fd_.Reset();
        return r;
    };
    if (!TakeLookup())
        return r; // the name is still being looked up
    if (!fd_.Valid())
        return gone(lastError_);
    if (!connected_) {
        pollfd p{fd_.Get(), POLLOUT, 0};
        // A zero-timeout poll: not yet writable means the connect is still pending.
        if (poll(&p, 1, 0) <= 0)
            return r; // still connecting
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(fd_.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            error = errno;
        if (error != 0) {
            lastError_ = std::strerror(error);
            // For example, with two addresses and the first refused, the second is tried here and
            // this read returns nothing.
            ConnectNext();
            if (!fd_.Valid())
                return gone(lastError_);
            return r;
        }
        connected_ = true;
    }
    const std::string sendError = Flush();
    if (!sendError.empty())
        return gone("the connection failed: " + sendError);
    const ssize_t n = recv(fd_.Get(), buffer, capacity, 0);
    if (n > 0) {
        r.kind = ReadResult::Bytes;
        r.size = size_t(n);
    } else if (n == 0) {
        return gone("the server closed the connection");
    } else if (errno != EAGAIN && errno != EINTR) {
        return gone("the connection failed: " + std::string(std::strerror(errno)));
    }
    return r;
}

namespace os {

// Resolves the host without a port and returns each distinct numeric address text once, in
// resolver order. Throws a start Error when resolution fails or nothing is found.
std::vector<std::string> HostAddresses(const std::string &host)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status != 0)
        throw Error{ErrorCategory::Start, "cannot find the address of " + host + ": " +
                                              (status == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(status))};
    std::vector<std::string> addresses;
    for (const addrinfo *a = found; a; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0 &&
            std::find(addresses.begin(), addresses.end(), text) == addresses.end())
            addresses.push_back(text);
    }
    freeaddrinfo(found);
    if (addresses.empty())
        throw Error{ErrorCategory::Start, "cannot find the address of " + host + ": the name has no address"};
    return addresses;
}

} // namespace os

} // namespace platform
