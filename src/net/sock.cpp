/*
 * Wraps POSIX sockets for IPv4 and IPv6: name resolution, a non-blocking connect with a bounded
 * wait, time-bounded sending and receiving, listening sockets, and addresses as text. Every wait
 * goes through PollOne, which restarts poll after signals with what is left of the timeout, and
 * LimitToDeadline shortens a timeout to an optional steady-clock deadline. While a function sets a
 * socket up, a SocketHandle owns it, so every early return closes it and only Release hands it to
 * the caller. Failures come back as kInvalidSocket, kResolveFailed, -1 or 0; the listening
 * functions keep errno from the failing call or set EINVAL.
 */
#include "net/sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/logger.h"

namespace sock {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Whole milliseconds since start, rounded down.
int ElapsedMs(SteadyClock::time_point start) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
}

// poll on one descriptor, restarted after signals with the remaining time.
// Returns the revents (> 0), 0 on time-out, -1 on failure.
int PollOne(Socket s, short events, int timeoutMs) {
    const auto start = SteadyClock::now();
    // A negative timeout becomes 0, so poll is never given -1 and never waits without end.
    int remaining = std::max(timeoutMs, 0);
    for (;;) {
        pollfd pfd{s, events, 0};
        int rc = poll(&pfd, 1, remaining);
        if (rc > 0)
            return pfd.revents != 0 ? pfd.revents : events;
        if (rc == 0)
            return 0;
        if (errno != EINTR)
            return -1;
        // After a signal the wait resumes with what is left, e.g. a 500 ms timeout interrupted at
        // 320 ms polls again for 180 ms.
        remaining = std::max(timeoutMs, 0) - ElapsedMs(start);
        if (remaining <= 0)
            return 0;
    }
}

bool IsDottedAddress(const std::string& host) {
    // True for an empty string too, which Resolve rejects itself; short forms such as "1.2.3"
    // count as dotted as well.
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

int LimitToDeadline(int timeoutMs, const Deadline& deadline) {
    // Without a deadline the timeout is returned as given, even a negative one.
    if (!deadline)
        return timeoutMs;
    // Rounding up keeps a fraction of a millisecond from becoming 0, and the result is clamped to
    // between 0 and the timeout, e.g. a timeout of 5000 with 1200.3 ms left gives 1201.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, std::max(timeoutMs, 0)));
}

bool DeadlinePassed(const Deadline& deadline) {
    // An empty deadline never passes.
    return deadline && SteadyClock::now() >= *deadline;
}

void SocketHandle::Reset(Socket fd) {
    // Resetting to the descriptor already held does not close it; any other held descriptor is
    // closed before the new one is taken.
    if (fd_ != kInvalidSocket && fd_ != fd)
        close(fd_);
    fd_ = fd;
}

void CloseSocket(Socket s) {
    if (s != kInvalidSocket)
        close(s);
}

bool SetNonBlock(Socket s, bool nonBlocking) {
    // The current flags are read first so that only O_NONBLOCK changes.
    int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0)
        return false;
    flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(s, F_SETFL, flags) == 0;
}

uint32_t Resolve(const std::string& host) {
    // Only digits and dots go to inet_aton; anything else, IPv6 text included, goes to
    // getaddrinfo.
    if (IsDottedAddress(host)) {
        in_addr address{};
        // inet_aton accepts the same short forms as inet_addr ("127.1").
        if (host.empty() || inet_aton(host.c_str(), &address) == 0)
            return kResolveFailed;
        // s_addr is in network byte order, as is the getaddrinfo result below.
        return address.s_addr;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return kResolveFailed;
    // Stays kResolveFailed when no entry is IPv4; otherwise the first IPv4 entry wins.
    uint32_t result = kResolveFailed;
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
            result = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
            break;
        }
    }
    freeaddrinfo(found);
    return result;
}

bool Resolve6(const std::string& host, in6_addr& address) {
    // A URL writes an IPv6 address in brackets; the address is what is inside.
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    if (name.empty())
        return false;
    // Literal IPv6 text is parsed without a lookup.
    if (inet_pton(AF_INET6, name.c_str(), &address) == 1)
        return true;
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    bool resolved = false;
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET6 && entry->ai_addr != nullptr) {
            address = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
            resolved = true;
            break;
        }
    }
    freeaddrinfo(found);
    return resolved;
}

Socket ConnectStart(const std::string& host, uint16_t port, bool& pending) {
    pending = false;
    if (port == 65535)
        return kInvalidSocket;
    sockaddr_storage peer{};
    socklen_t peerLength = 0;
    // IPv4 is tried first and IPv6 only when it fails, so a name with both kinds of address
    // connects over IPv4.
    const uint32_t address = Resolve(host);
    if (address != kResolveFailed) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&peer);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = address;
        peerLength = sizeof(sockaddr_in);
    } else {
        in6_addr address6{};
        if (!Resolve6(host, address6))
            return kInvalidSocket;
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&peer);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        v6->sin6_addr = address6;
        peerLength = sizeof(sockaddr_in6);
    }
    // SOCK_CLOEXEC keeps the socket out of child processes, and the handle closes it on every
    // early return below.
    SocketHandle s(socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!s.IsValid() || !SetNonBlock(s.Get(), true))
        return kInvalidSocket;

    // A non-blocking connect usually returns EINPROGRESS; the socket is then handed out with
    // pending true, and WaitConnected must finish it.
    pending = true;
    if (connect(s.Get(), reinterpret_cast<const sockaddr*>(&peer), peerLength) == 0) {
        // A connect that completes at once leaves nothing to wait for.
        pending = false;
        return s.Release();
    }
    if (errno == EINPROGRESS || errno == EAGAIN)
        return s.Release();
    pending = false;
    return kInvalidSocket;
}

bool WaitConnected(Socket s, int timeoutMs) {
    // Writability means the connect has ended, well or not; SO_ERROR tells which.
    int revents = PollOne(s, POLLOUT, timeoutMs);
    if (revents <= 0)
        return false;
    int error = 0;
    socklen_t length = sizeof(error);
    // False when the time runs out, poll fails, or the connect itself failed.
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return false;
    return error == 0;
}

Socket Connect(const std::string& host, uint16_t port, int timeoutMs) {
    // Port 0 is refused here, besides the port ConnectStart refuses.
    if (port == 0)
        return kInvalidSocket;
    bool pending = false;
    SocketHandle s(ConnectStart(host, port, pending));
    if (!s.IsValid())
        return kInvalidSocket;
    // On failure the handle closes the half-connected socket.
    if (pending && !WaitConnected(s.Get(), timeoutMs))
        return kInvalidSocket;
    return s.Release();
}

int SendAll(Socket s, const void* data, size_t length, int limitMs) {
    const auto start = SteadyClock::now();
    const char* bytes = static_cast<const char*>(data);
    size_t sent = 0;
    while (sent < length) {
        // MSG_DONTWAIT keeps the time bound on blocking sockets as well.
        ssize_t n = send(s, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        // A send of 0 bytes is treated like a would-block and waited on.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            SX_LOG_AS("sock::SendAll", "err: %d\n", errno);
            return -1;
        }
        // Each wait ends at most 1 ms past the limit, e.g. a limit of 200 with 150 elapsed polls
        // for min(kSendAllPauseMs, 51) ms; once the limit has passed, the count sent so far is
        // returned instead of -1.
        const int elapsed = ElapsedMs(start);
        if (elapsed > limitMs)
            break;
        // Wait for room rather than sleeping blindly; the pause bounds each wait.
        if (PollOne(s, POLLOUT, std::min(kSendAllPauseMs, limitMs + 1 - elapsed)) < 0) {
            SX_LOG_AS("sock::SendAll", "err: %d\n", errno);
            return -1;
        }
    }
    return static_cast<int>(sent);
}

int WaitReadable(Socket s, int timeoutMs) {
    if (s == kInvalidSocket)
        return -1;
    int revents = PollOne(s, POLLIN, timeoutMs);
    // -1 is a poll failure, 0 a time-out.
    if (revents < 0)
        return -1;
    if (revents == 0)
        return 0;
    // A hang-up or error still counts as readable: recv reports it.
    return 1;
}

int Recv(Socket s, void* buffer, size_t size, int flags, int timeoutMs) {
    int ready = WaitReadable(s, timeoutMs);
    // A time-out returns 0 and a failure -1 without calling recv.
    if (ready <= 0)
        return ready;
    for (;;) {
        ssize_t n = recv(s, buffer, size, flags | MSG_NOSIGNAL);
        if (n > 0)
            return static_cast<int>(n);
        if (n < 0 && errno == EINTR)
            continue;
        // A readable socket that yields nothing was closed or failed; a spurious
        // wake-up on a non-blocking socket counts as a time-out.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        return -1;
    }
}

Socket Listen(uint16_t port) {
    // IPv4 only, on every local address; ListenOn handles IPv6 and a chosen bind address.
    SocketHandle s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!s.IsValid())
        return kInvalidSocket;
    int reuse = 1;
    // SO_REUSEADDR lets the port be bound again while old connections on it linger in TIME_WAIT.
    if (setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0)
        return kInvalidSocket;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0)
        return kInvalidSocket;
    if (listen(s.Get(), kListenBacklog) != 0)
        return kInvalidSocket;
    return s.Release();
}

namespace {

// Binds and listens; false with errno set on failure.
bool BindAndListen(Socket s, const sockaddr* address, socklen_t length, int backlog) {
    int reuse = 1;
    // A failed step skips the ones after it, and errno is that step's.
    return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) == 0 &&
           bind(s, address, length) == 0 && listen(s, backlog) == 0;
}

Socket ListenFamily(int family, const sockaddr* address, socklen_t length, int backlog,
                    bool dualStack) {
    SocketHandle s(socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!s.IsValid())
        return kInvalidSocket;
    if (family == AF_INET6) {
        // IPV6_V6ONLY is set either way, so the choice does not depend on the system's default: 0
        // also accepts IPv4 clients as mapped addresses, 1 only IPv6.
        int v6Only = dualStack ? 0 : 1;
        if (setsockopt(s.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof(v6Only)) != 0)
            return kInvalidSocket;
    }
    if (!BindAndListen(s.Get(), address, length, backlog)) {
        // Closing the socket may change errno, so it is saved and restored for the caller.
        const int error = errno;
        s.Reset();
        errno = error;
        return kInvalidSocket;
    }
    return s.Release();
}

}  // namespace

Socket ListenOn(const std::string& bindAddress, uint16_t port, int backlog) {
    // The brackets of a URL-style IPv6 address are removed, e.g. "[::1]" becomes "::1".
    std::string text = bindAddress;
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);

    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);

    // No bind address: one dual-stack IPv6 socket on every address serves both families.
    if (text.empty()) {
        v6.sin6_addr = in6addr_any;
        const Socket s = ListenFamily(AF_INET6, reinterpret_cast<const sockaddr*>(&v6), sizeof(v6),
                                      backlog, true);
        // Only when the system lacks IPv6 (EAFNOSUPPORT or EADDRNOTAVAIL) does it fall back to
        // IPv4 on every address; other failures, such as a port in use, are returned as they are.
        if (s != kInvalidSocket || (errno != EAFNOSUPPORT && errno != EADDRNOTAVAIL))
            return s;
        v4.sin_addr.s_addr = htonl(INADDR_ANY);
        return ListenFamily(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof(v4), backlog,
                            false);
    }
    // IPv4 text is tried before IPv6, and a literal address listens only in its own family,
    // without dual stack.
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1)
        return ListenFamily(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof(v4), backlog,
                            false);
    if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1)
        return ListenFamily(AF_INET6, reinterpret_cast<const sockaddr*>(&v6), sizeof(v6), backlog,
                            false);
    // Only literal addresses are accepted here, not host names.
    errno = EINVAL;
    return kInvalidSocket;
}

// 0 when getsockname fails or the family is neither IPv4 nor IPv6.
uint16_t GetLocalPort(Socket s) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return 0;
}

std::string GetAddressText(const sockaddr* address, uint16_t& port) {
    // The text stays empty for other families or when inet_ntop fails, and the port stays 0 for
    // other families.
    char text[INET6_ADDRSTRLEN] = "";
    port = 0;
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        port = ntohs(v4->sin_port);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        port = ntohs(v6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof(text));
        } else {
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
        }
    }
    return text;
}

std::string GetPeerAddressText(Socket s) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // Empty when the socket has no peer or getpeername fails; the port is dropped.
    if (getpeername(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::string();
    }
    uint16_t port = 0;
    return GetAddressText(reinterpret_cast<sockaddr*>(&address), port);
}

}  // namespace sock
