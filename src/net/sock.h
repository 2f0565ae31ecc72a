#pragma once
// The lowest network layer: TCP sockets (IPv4 connects; IPv4 and IPv6 listening) as plain file
// descriptors, plus an owning wrapper (sock::SocketHandle) that closes its descriptor exactly once.
//
// Every time limit here is in milliseconds, and every wait for readiness is a
// poll on the one socket. None of these functions locks; a socket is used by
// one thread at a time. None of them raises SIGPIPE: sends use MSG_NOSIGNAL.

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct sockaddr;

namespace sock {

// A socket descriptor; kInvalidSocket (-1) marks "no socket".
using Socket = int;
inline constexpr Socket kInvalidSocket = -1;

// The address Resolve gives for a host it cannot resolve (255.255.255.255,
// which therefore cannot be connected to).
inline constexpr uint32_t kResolveFailed = 0xFFFFFFFFu;

// The longest SendAll keeps trying towards a peer that does not read, and the
// pause between its tries.
inline constexpr int kSendAllLimitMs = 9999;
inline constexpr int kSendAllPauseMs = 100;

// Backlog of a listening socket.
inline constexpr int kListenBacklog = 20;

// The moment by which a whole exchange must be over; none: each wait keeps
// only its own limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// `timeoutMs` shortened to what is left until `deadline`, rounded up to whole
// milliseconds so that a wait that runs out really is past it; 0 once it has
// passed. Without a deadline, `timeoutMs` itself.
int LimitToDeadline(int timeoutMs, const Deadline& deadline);

// Whether `deadline` is set and has passed.
bool DeadlinePassed(const Deadline& deadline);

// Owns one socket descriptor: closes it when destroyed or reset. Move-only.
class SocketHandle {
  public:
    SocketHandle() = default;
    explicit SocketHandle(Socket fd) : fd_(fd) {}
    ~SocketHandle() { Reset(); }
    SocketHandle(SocketHandle&& other) noexcept : fd_(other.Release()) {}
    SocketHandle& operator=(SocketHandle&& other) noexcept {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;

    Socket Get() const { return fd_; }
    bool IsValid() const { return fd_ != kInvalidSocket; }
    // Gives up ownership without closing.
    Socket Release() {
        Socket fd = fd_;
        fd_ = kInvalidSocket;
        return fd;
    }
    // Closes the current descriptor (if any) and takes `fd`.
    void Reset(Socket fd = kInvalidSocket);

  private:
    Socket fd_ = kInvalidSocket;
};

// Closes a descriptor that no SocketHandle owns; invalid sockets are ignored.
void CloseSocket(Socket s);

// Starts a non-blocking connect to host:port. Returns the socket (in
// non-blocking mode) or kInvalidSocket; `pending` tells whether the connect is
// still in progress (finish it with WaitConnected). Port 65535 fails at once.
// A host is tried as IPv4 first (Resolve); one without an IPv4 address, such
// as "fd00::5" or "[::1]", is connected to over IPv6.
Socket ConnectStart(const std::string& host, uint16_t port, bool& pending);

// Waits up to `timeoutMs` for a pending connect; true only when it completed
// without error.
bool WaitConnected(Socket s, int timeoutMs);

// Connects to host:port within `timeoutMs`. Port 0 fails at once. The socket
// returned is in non-blocking mode; the caller owns it.
Socket Connect(const std::string& host, uint16_t port, int timeoutMs);

// Sends all `length` bytes, whatever the socket's blocking mode. Returns
// `length` when everything was sent, a smaller count when the bytes did not
// all go out within about `limitMs` (the peer stopped reading), -1 on an error
// (logged as "err: %d\n").
int SendAll(Socket s, const void* data, size_t length, int limitMs = kSendAllLimitMs);

// Waits up to `timeoutMs` for readability. Returns 1 when readable (or closed
// by the peer), 0 on time-out, -1 on a failed wait.
int WaitReadable(Socket s, int timeoutMs);

// Waits up to `timeoutMs` for data, then one recv with `flags` (MSG_PEEK to
// look without consuming). Returns the count received, 0 on time-out, -1 when
// the wait failed, the peer closed or recv failed.
int Recv(Socket s, void* buffer, size_t size, int flags, int timeoutMs);

// The IPv4 address of `host` in network byte order, kResolveFailed when it
// cannot be resolved. A host made only of digits and dots is taken as a
// dotted address; any other is looked up (first IPv4 address).
uint32_t Resolve(const std::string& host);

// The IPv6 address of `host` (an address, bracketed or not, or a name looked
// up for its first IPv6 address); false when there is none.
bool Resolve6(const std::string& host, in6_addr& address);

// A blocking TCP socket bound to every local address at `port` (SO_REUSEADDR),
// listening; kInvalidSocket on any failure. The caller owns it.
Socket Listen(uint16_t port);

// A listening TCP socket (SO_REUSEADDR, close-on-exec, `backlog`) at
// `bindAddress`:`port`; kInvalidSocket on any failure, with errno telling why.
// An empty address means every local address of both families: one IPv6
// socket that takes IPv4 peers too (an IPv4 one on a host without IPv6).
// Otherwise the address is a literal IPv4 or IPv6 address ("[...]" allowed);
// host names are not looked up. The caller owns the socket.
Socket ListenOn(const std::string& bindAddress, uint16_t port, int backlog);

// The port `s` is bound to; 0 when it cannot be told.
uint16_t GetLocalPort(Socket s);

// The text of a peer's address as accept() gave it: dotted IPv4, IPv6 text,
// and the IPv4 text for an IPv4-mapped IPv6 address. `port` gets the port.
std::string GetAddressText(const sockaddr* address, uint16_t& port);
// The connected peer's address as GetAddressText gives it; empty when the
// socket has no peer.
std::string GetPeerAddressText(Socket s);

// Switches the blocking mode; false on failure.
bool SetNonBlock(Socket s, bool nonBlocking);

}  // namespace sock
