#include "net/secure_sock.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "foundation/logger.h"
#include "foundation/string_util.h"

namespace {

// OpenSSL writes to the socket with write(), which raises SIGPIPE when the
// peer has gone. While a guard lives, SIGPIPE is blocked for the calling
// thread; one raised meanwhile is taken off the thread again, so the write
// just fails with EPIPE and the process lives on.
class SigPipeGuard {
  public:
    SigPipeGuard() {
        sigemptyset(&pipeOnly_);
        sigaddset(&pipeOnly_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
    }
    ~SigPipeGuard() {
        const int savedErrno = errno;
        if (!wasPending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec noWait{0, 0};
                sigtimedwait(&pipeOnly_, nullptr, &noWait);
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        errno = savedErrno;
    }
    SigPipeGuard(const SigPipeGuard&) = delete;
    SigPipeGuard& operator=(const SigPipeGuard&) = delete;

  private:
    sigset_t pipeOnly_;
    sigset_t previous_;
    bool wasPending_ = false;
};

using SteadyClock = std::chrono::steady_clock;

struct TlsSettings {
    std::mutex lock;
    bool verifyPeer = true;
    std::string caFile;
};

TlsSettings& Settings() {
    static TlsSettings settings;
    return settings;
}

int RemainingMs(SteadyClock::time_point start, int limitMs) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
    return static_cast<int>(std::max<int64_t>(0, limitMs - elapsed));
}

// Waits for the readiness OpenSSL asked for. >0 ready, 0 time-out, <0 failure.
int WaitFor(sock::Socket s, bool forWrite, int timeoutMs) {
    pollfd pfd{s, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    for (;;) {
        int rc = poll(&pfd, 1, timeoutMs);
        if (rc >= 0 || errno != EINTR)
            return rc;
    }
}

// An IPv4 or IPv6 address written as text (an IPv6 one without brackets).
bool IsIpLiteral(const std::string& host) {
    in_addr address{};
    in6_addr address6{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &address6) == 1;
}

// Why the CA certificates at `caFile` (empty: the system's store) did not
// load: the system's reason when the file cannot be read, else OpenSSL's.
std::string CaLoadFailure(const std::string& caFile) {
    if (!caFile.empty() && ::access(caFile.c_str(), R_OK) != 0) {
        return std::strerror(errno);
    }
    const unsigned long error = ERR_peek_last_error();
    const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
    ERR_clear_error();
    return reason ? reason : "no certificates found";
}

}  // namespace

void CSecureSock::SslCtxFree::operator()(SSL_CTX* ctx) const {
    SSL_CTX_free(ctx);
}
void CSecureSock::SslFree::operator()(SSL* ssl) const {
    SSL_free(ssl);
}

CSecureSock::CSecureSock() = default;

CSecureSock::~CSecureSock() {
    Close();
    CloseSocket();
}

void CSecureSock::SetVerifyPeer(bool verify) {
    std::lock_guard<std::mutex> guard(Settings().lock);
    Settings().verifyPeer = verify;
}

bool CSecureSock::GetVerifyPeer() {
    std::lock_guard<std::mutex> guard(Settings().lock);
    return Settings().verifyPeer;
}

void CSecureSock::SetCaFile(const std::string& path) {
    std::lock_guard<std::mutex> guard(Settings().lock);
    Settings().caFile = path;
}

std::string CSecureSock::GetCaFile() {
    std::lock_guard<std::mutex> guard(Settings().lock);
    return Settings().caFile;
}

bool CSecureSock::Connect(const std::string& host, uint16_t port, int timeoutMs) {
    // A connection the owner left open is ended first, never leaked.
    Close();
    CloseSocket();
    if (port == 0 || sock::DeadlinePassed(deadline_))
        return false;
    bool pending = false;
    sock::SocketHandle s(sock::ConnectStart(host, port, pending));
    if (!s.IsValid())
        return false;
    if (pending && !sock::WaitConnected(s.Get(), sock::LimitToDeadline(timeoutMs, deadline_)))
        return false;
    if (useTls_) {
        if (!sslConnect(s.Release(), host, timeoutMs)) {
            CloseSocket();
            return false;
        }
    } else {
        socket_ = std::move(s);
    }
    if (recvBufferSize_ > 0)
        setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVBUF, &recvBufferSize_, sizeof(int));
    if (sendBufferSize_ > 0)
        setsockopt(socket_.Get(), SOL_SOCKET, SO_SNDBUF, &sendBufferSize_, sizeof(int));
    return true;
}

bool CSecureSock::sslConnect(sock::Socket s, const std::string& host, int timeoutMs) {
    socket_.Reset(s);
    bool verifyPeer = true;
    std::string caFile;
    {
        std::lock_guard<std::mutex> guard(Settings().lock);
        verifyPeer = Settings().verifyPeer;
        caFile = Settings().caFile;
    }
    tlsFailure_.clear();
    auto fail = [this](const char* message) {
        tlsFailure_ = message;
        SX_LOG_AS("CSecureSock::sslConnect", "%s\r\n", message);
        Close();
        return false;
    };

    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_)
        return fail("SSL_CTX_new failed...");
    // Bug workarounds on; SSL 3.0 is below OpenSSL 3's floor anyway.
    SSL_CTX_set_options(ctx_.get(), SSL_OP_ALL | SSL_OP_NO_SSLv3);
    if (verifyPeer) {
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
        const int loaded = caFile.empty()
                               ? SSL_CTX_set_default_verify_paths(ctx_.get())
                               : SSL_CTX_load_verify_locations(ctx_.get(), caFile.c_str(), nullptr);
        if (loaded != 1) {
            const std::string why = CaLoadFailure(caFile);
            SX_LOG("ERROR - Cannot load the CA certificates '%s': %s\r\n",
                   caFile.empty() ? "(system store)" : caFile.c_str(), why.c_str());
            tlsFailure_ = "the CA certificates cannot be loaded: " + why;
            Close();
            return false;
        }
    }

    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_)
        return fail("SSL_new failed...");
    const bool ipHost = IsIpLiteral(host);
    // SNI carries host names only, never address literals.
    if (!ipHost && !host.empty())
        SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
    if (verifyPeer) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        const int set = ipHost ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                               : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        if (set != 1)
            return fail("X509_VERIFY_PARAM host setting failed...");
    }
    // The handshake runs on the non-blocking socket so that a server that never
    // answers cannot hold the caller beyond its time limit.
    if (!sock::SetNonBlock(socket_.Get(), true))
        return fail("sock::SetNonBlock failed(TRUE)...");
    if (SSL_set_fd(ssl_.get(), socket_.Get()) == 0)
        return fail("SSL_set_fd failed...");

    // A deadline that comes first shortens the handshake's limit.
    const int limitMs = sock::LimitToDeadline(timeoutMs, deadline_);
    const auto start = SteadyClock::now();
    for (;;) {
        ERR_clear_error();
        int ret = 0;
        {
            SigPipeGuard guard;
            ret = SSL_connect(ssl_.get());
        }
        if (ret == 1)
            return true;
        const int error = SSL_get_error(ssl_.get(), ret);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            const int remaining = RemainingMs(start, limitMs);
            const int ready = remaining > 0
                                  ? WaitFor(socket_.Get(), error == SSL_ERROR_WANT_WRITE, remaining)
                                  : 0;
            if (ready > 0)
                continue;
            SX_LOG("SSL_connect failed... (ret: %d, error_code: %d)\r\n", ret, error);
            SX_LOG("ERROR - TLS handshake with %s did not finish within %d ms\r\n", host.c_str(),
                   limitMs);
            tlsFailure_ = FormatString("the TLS handshake did not finish within %d ms", limitMs);
            ssl_.reset();  // no close-notify on a half-done handshake
            Close();
            return false;
        }
        SX_LOG("SSL_connect failed... (ret: %d, error_code: %d)\r\n", ret, error);
        const long verifyResult = SSL_get_verify_result(ssl_.get());
        tlsFailure_ = "the TLS handshake failed";
        if (verifyPeer && verifyResult != X509_V_OK) {
            tlsFailure_ = FormatString("TLS certificate rejected: %s",
                                       X509_verify_cert_error_string(verifyResult));
            SX_LOG("ERROR - TLS certificate of %s rejected: %s (%ld)\r\n", host.c_str(),
                   X509_verify_cert_error_string(verifyResult), verifyResult);
        }
        ssl_.reset();
        Close();
        return false;
    }
}

void CSecureSock::Close() {
    if (ssl_) {
        if (!fatalError_) {
            ERR_clear_error();
            SigPipeGuard guard;
            if (SSL_shutdown(ssl_.get()) == 0) {
                // Our close-notify is out; tell the peer we send nothing more and
                // give it one more chance to answer (non-blocking: no wait).
                shutdown(socket_.Get(), SHUT_WR);
                SSL_shutdown(ssl_.get());
            }
        }
        ssl_.reset();
    }
    ctx_.reset();
    readBuffer_.reset();
    readPos_ = 0;
    fill_ = 0;
}

int CSecureSock::Write(const void* data, int length) {
    if (!socket_.IsValid())
        return -1;
    if (sock::DeadlinePassed(deadline_))
        return 0;
    if (!useTls_) {
        return sock::SendAll(socket_.Get(), data, static_cast<size_t>(std::max(length, 0)),
                             sock::LimitToDeadline(sock::kSendAllLimitMs, deadline_));
    }
    if (!ssl_)
        return -1;
    const auto start = SteadyClock::now();
    for (;;) {
        ERR_clear_error();
        int ret = 0;
        {
            SigPipeGuard guard;
            ret = SSL_write(ssl_.get(), data, length);
        }
        if (ret == length)
            return length;
        const int error = SSL_get_error(ssl_.get(), ret);
        switch (error) {
            case SSL_ERROR_SSL:
            case SSL_ERROR_SYSCALL:
                fatalError_ = true;
                return -1;
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE: {
                // The socket is non-blocking: a large block may need room first.
                // OpenSSL wants the same arguments again for the retry.
                const int remaining =
                    sock::LimitToDeadline(RemainingMs(start, kWriteLimitMs), deadline_);
                if (remaining > 0 &&
                    WaitFor(socket_.Get(), error == SSL_ERROR_WANT_WRITE, remaining) > 0)
                    continue;
                return ret > 0 ? ret : 0;
            }
            case SSL_ERROR_NONE:
                return ret;
            default:
                return -1;
        }
    }
}

int CSecureSock::TakeBuffered(char* destination, int size, int flags) {
    if (!readBuffer_) {
        readBuffer_ = std::make_unique<char[]>(kReadBufferSize);
        readPos_ = 0;
        fill_ = 0;
        return 0;
    }
    const int buffered = fill_ - readPos_;
    if (buffered <= 0) {
        readPos_ = 0;
        fill_ = 0;
        return 0;
    }
    const int count = std::min(buffered, size);
    std::memcpy(destination, readBuffer_.get() + readPos_, static_cast<size_t>(count));
    if (flags & MSG_PEEK)
        return count;
    readPos_ += count;
    if (readPos_ == fill_) {
        readPos_ = 0;
        fill_ = 0;
    } else if (readPos_ >= kReadChunk) {
        std::memmove(readBuffer_.get(), readBuffer_.get() + readPos_,
                     static_cast<size_t>(fill_ - readPos_));
        fill_ -= readPos_;
        readPos_ = 0;
    }
    return count;
}

int CSecureSock::Read(void* buffer, int size, int flags, int timeoutMs) {
    if (!socket_.IsValid() || size < 0)
        return -1;
    if (sock::DeadlinePassed(deadline_))
        return 0;
    if (!useTls_) {
        return sock::Recv(socket_.Get(), buffer, static_cast<size_t>(size), flags,
                          sock::LimitToDeadline(timeoutMs, deadline_));
    }
    if (!ssl_)
        return -1;
    char* out = static_cast<char*>(buffer);
    const int n = TakeBuffered(out, size, flags);
    if (n < 0)
        return -1;
    if (n == size)
        return n;

    const auto start = SteadyClock::now();
    for (;;) {
        // OpenSSL may already hold decrypted bytes the socket no longer shows.
        if (SSL_pending(ssl_.get()) <= 0) {
            // Like recv, a read that already has bytes to give only takes what has
            // arrived; it waits only while it has nothing. Otherwise a peek at a
            // short buffered rest would sit out the whole limit.
            const int limitMs =
                n > 0 ? 0 : sock::LimitToDeadline(RemainingMs(start, timeoutMs), deadline_);
            const int ready = WaitFor(socket_.Get(), false, limitMs);
            if (ready < 0)
                return errno == EINTR ? 0 : -1;
            if (ready == 0)
                return n;
        }
        // Make room at the end: unconsumed bytes move to the start of the block.
        if (readPos_ > 0) {
            std::memmove(readBuffer_.get(), readBuffer_.get() + readPos_,
                         static_cast<size_t>(fill_ - readPos_));
            fill_ -= readPos_;
            readPos_ = 0;
        }
        const int room = std::min(kReadChunk, kReadBufferSize - fill_);
        if (room <= 0)
            return n;  // a full block of peeked bytes: nothing more fits

        ERR_clear_error();
        int r = 0;
        {
            SigPipeGuard guard;  // a read may have to send (key updates, alerts)
            r = SSL_read(ssl_.get(), readBuffer_.get() + fill_, room);
        }
        if (r > 0) {
            const int copied = std::min(r, size - n);
            std::memcpy(out + n, readBuffer_.get() + fill_, static_cast<size_t>(copied));
            fill_ += r;
            if (!(flags & MSG_PEEK)) {
                readPos_ += copied;
                if (readPos_ == fill_) {
                    readPos_ = 0;
                    fill_ = 0;
                }
            }
            return n + copied;
        }
        const int error = SSL_get_error(ssl_.get(), r);
        if (r == 0 && error == SSL_ERROR_ZERO_RETURN)
            return -1;
        switch (error) {
            case SSL_ERROR_SSL:
            case SSL_ERROR_SYSCALL:
                fatalError_ = true;
                return -1;
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE:
                if (n > 0 || sock::LimitToDeadline(RemainingMs(start, timeoutMs), deadline_) <= 0)
                    return n;
                continue;
            default:
                return -1;
        }
    }
}
