/*
 * Talks TCP to a serial server over non-blocking Winsock sockets. The reader thread calls Resolve,
 * then Connect, then Receive in a loop, while the loop thread may call Send at any time. Outgoing
 * bytes wait in a bounded unsent_ buffer under lock_. Send pushes what the socket takes; Connect
 * flushes what was queued before a connection existed, and each Receive pass retries the rest.
 * HostAddresses separately turns a host name into its distinct numeric addresses.
 */
#include "TcpConnection.h"

#include <algorithm>

#include "ServerIdentity.h"
#include "SystemBackend.h"

#include "WinError.h"

namespace platform {

namespace {

// Answers to negotiation are a few bytes each; a server that makes kqmon
// queue more than this without reading is not served.
constexpr size_t kMaxUnsent = 64 * 1024;
// Each select waits at most 200 ms, which bounds how long quit goes unasked in Connect and
// Receive.
constexpr long kWaitMicroseconds = 200 * 1000;

void StartWinsock()
{
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started; // a failure shows in the first socket call
}

// Builds the server's identity from its address bytes and port, as the socket address holds them,
// with the port in network byte order. A family other than IPv4 or IPv6 gives null bytes, size 0
// and port 0.
FileIdentity IdentityOf(const sockaddr_storage &address)
{
    const unsigned char *bytes = nullptr;
    size_t size = 0;
    unsigned short port = 0;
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

// Waits a moment for `s` to be readable (or writable); true when it is.
bool Ready(SOCKET s, bool write, bool &failed)
{
    fd_set set, errors;
    FD_ZERO(&set);
    FD_ZERO(&errors);
    FD_SET(s, &set);
    FD_SET(s, &errors);
    timeval wait{0, kWaitMicroseconds};
    const int n = select(0, write ? nullptr : &set, write ? &set : nullptr, &errors, &wait);
    // A hit in the error set, which is how Winsock reports a failed non-blocking connect, counts
    // as failed, and so does a select failure.
    failed = n < 0 || FD_ISSET(s, &errors);
    return n > 0;
}

} // namespace

TcpConnection::TcpConnection(const std::string &host, const std::string &port) : host_(host), port_(port) {}

std::optional<FileIdentity> TcpConnection::Identity()
{
    std::lock_guard<std::mutex> guard(lock_);
    return identity_;
}

// AI_NUMERICSERV makes port_ a number only, with no service-name lookup. Every address found is
// kept in order for Connect to try.
std::string TcpConnection::Resolve()
{
    StartWinsock();
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const int error = getaddrinfo(host_.c_str(), port_.c_str(), &hints, &found);
    if (error != 0)
        return ErrorText(DWORD(error));
    for (const addrinfo *a = found; a; a = a->ai_next) {
        sockaddr_storage address = {};
        memcpy(&address, a->ai_addr, a->ai_addrlen);
        addresses_.push_back(address);
        lengths_.push_back(int(a->ai_addrlen));
    }
    freeaddrinfo(found);
    if (addresses_.empty())
        return "the name has no address";
    std::lock_guard<std::mutex> guard(lock_);
    // The identity is set under lock_ because Identity may be called from the loop while the
    // reader runs here.
    identity_ = IdentityOf(addresses_.front());
    return "";
}

TcpConnection::~TcpConnection()
{
    if (socket_ != INVALID_SOCKET)
        closesocket(socket_);
}

// Tries each address until one connects, keeping the last failure's text as the reason. quit stops
// the attempts between addresses and between waits.
std::string TcpConnection::Connect(const std::function<bool()> &quit)
{
    std::string why = "no address";
    for (size_t i = 0; i < addresses_.size() && !quit(); ++i) {
        SOCKET s = socket(addresses_[i].ss_family, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET) {
            why = ErrorText(WSAGetLastError());
            continue;
        }
        u_long nonBlocking = 1;
        ioctlsocket(s, FIONBIO, &nonBlocking);
        // A box's bytes are few and should not wait for more.
        const BOOL on = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
        int result = connect(s, reinterpret_cast<const sockaddr *>(&addresses_[i]), lengths_[i]);
        int error = result == 0 ? 0 : WSAGetLastError();
        // A non-blocking connect reports WSAEWOULDBLOCK, and the outcome is read from SO_ERROR
        // once the socket is writable or failed. A failure with SO_ERROR 0 counts as refused, and
        // quitting first reports WSAEINTR.
        if (error == WSAEWOULDBLOCK) {
            bool failed = false;
            while (!quit() && !Ready(s, true, failed) && !failed) {
            }
            int soError = 0;
            int size = sizeof soError;
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&soError), &size);
            error = failed ? (soError ? soError : WSAECONNREFUSED) : soError;
            if (!failed && quit())
                error = WSAEINTR;
        }
        if (error != 0) {
            why = ErrorText(DWORD(error));
            closesocket(s);
            continue;
        }
        // Bytes that Send queued before the connection was up go out now, under the same lock that
        // Send takes.
        std::lock_guard<std::mutex> guard(lock_);
        socket_ = s;
        connected_ = true;
        return FlushLocked();
    }
    return why;
}

int TcpConnection::Receive(unsigned char *buffer, int capacity, const std::function<bool()> &quit,
                           std::string &error)
{
    // Each pass also flushes unsent_, so bytes Send could not push at once go out within about 200
    // ms. A recv result of 0 means the server closed the connection.
    while (!quit()) {
        bool failed = false;
        bool readable = Ready(socket_, false, failed);
        {
            std::lock_guard<std::mutex> guard(lock_);
            error = FlushLocked(); // what the server did not take at once
            if (!error.empty())
                return -1;
        }
        if (!readable && !failed)
            continue;
        const int n = recv(socket_, reinterpret_cast<char *>(buffer), capacity, 0);
        if (n >= 0)
            return n;
        const int code = WSAGetLastError();
        if (code == WSAEWOULDBLOCK)
            continue;
        error = "the connection failed: " + ErrorText(DWORD(code));
        return -1;
    }
    return 0;
}

std::string TcpConnection::Send(const unsigned char *bytes, size_t size)
{
    std::lock_guard<std::mutex> guard(lock_);
    // The queue is capped at 64 KiB. With 65,000 bytes waiting, 1,000 more make 66,000, which is
    // over 65,536, so they are refused whole and nothing is appended.
    if (unsent_.size() + size > kMaxUnsent)
        return "the server does not take what kqmon sends";
    unsent_.insert(unsent_.end(), bytes, bytes + size);
    return connected_ ? FlushLocked() : "";
}

// The caller holds lock_. Sends what the socket takes, drops each accepted part from the front,
// and stops quietly at WSAEWOULDBLOCK with the rest left queued.
std::string TcpConnection::FlushLocked()
{
    while (!unsent_.empty()) {
        const int n = send(socket_, reinterpret_cast<const char *>(unsent_.data()), int(unsent_.size()), 0);
        if (n < 0) {
            const int code = WSAGetLastError();
            if (code == WSAEWOULDBLOCK)
                break; // the reader sends the rest
            return "the connection failed: " + ErrorText(DWORD(code));
        }
        unsent_.erase(unsent_.begin(), unsent_.begin() + n);
    }
    return "";
}

namespace os {

// Returns the numeric text of every address the name resolves to, in lookup order with repeats
// dropped. Throws a start Error when there is none.
std::vector<std::string> HostAddresses(const std::string &host)
{
    StartWinsock();
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status != 0)
        throw Error{ErrorCategory::Start, "cannot find the address of " + host + ": " + ErrorText(DWORD(status))};
    std::vector<std::string> addresses;
    for (const addrinfo *a = found; a; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(a->ai_addr, socklen_t(a->ai_addrlen), text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0 &&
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
