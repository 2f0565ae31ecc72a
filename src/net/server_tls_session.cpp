/*
 * Drives one server-side TLS session over a non-blocking socket through a custom BIO whose
 * callbacks call recv and send directly and record end of input in the session's Transport. Create
 * ties the BIO to that Transport and puts the SSL object in accept state. Read completes the
 * handshake step by step before it reads records, and TakeBuffered drains what OpenSSL has already
 * decrypted. TrySend, SendAll and Shutdown act only on a session that is established and has not
 * failed. The flags established_, failed_ and wantsWrite_ carry state between calls, and the
 * thread's error queue is cleared around OpenSSL calls so that SSL_get_error sees only the latest
 * call's errors.
 */
#include "net/server_tls_session.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/string_util.h"
#include "net/server_tls.h"

namespace {

using Transport = CServerTlsSession::Transport;

// Decrypted bytes TakeBuffered moves at a time, and at most in all: OpenSSL
// reads one record at a time (no read-ahead), so what it holds is the rest
// of one record, 16 KiB at most.
constexpr size_t kBufferedChunk = 4096;
constexpr size_t kMaxBufferedBytes = 64 * 1024;

// The session's BIO: recv and send on the socket. OpenSSL's own socket BIO
// writes with write(), which raises SIGPIPE towards a client that has gone.
int TransportWrite(BIO* bio, const char* data, int length) {
    // The BIO's data is the session's own Transport member, attached by Create; the session cannot
    // be copied, so that address stays valid for the BIO's life.
    auto* transport = static_cast<Transport*>(BIO_get_data(bio));
    // Clearing first means a failed send without EAGAIN leaves no retry flag, so SSL_get_error
    // reports a fatal error rather than a would-block.
    BIO_clear_retry_flags(bio);
    for (;;) {
        // A negative length from OpenSSL becomes a send of 0 bytes; MSG_NOSIGNAL turns a write to
        // a closed peer into EPIPE instead of a signal.
        const ssize_t n =
            ::send(transport->socket, data, static_cast<size_t>(std::max(length, 0)), MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<int>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        // Only would-block sets the retry flag, which SSL_get_error turns into
        // SSL_ERROR_WANT_WRITE; any other errno becomes a fatal error.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_write(bio);
        }
        return -1;
    }
}

int TransportRead(BIO* bio, char* data, int length) {
    auto* transport = static_cast<Transport*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n =
            ::recv(transport->socket, data, static_cast<size_t>(std::max(length, 0)), 0);
        if (n > 0) {
            return static_cast<int>(n);
        }
        if (n == 0) {
            // Only a real read of zero bytes marks the close, since recv with length 0 also
            // returns 0 while the client is still there; BIO_CTRL_EOF and FailureReason read this
            // flag.
            transport->endOfInput = length > 0;
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        // The retry flag makes SSL_get_error report SSL_ERROR_WANT_READ, which Read and
        // TakeBuffered treat as no bytes yet rather than as an end.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_read(bio);
        }
        return -1;
    }
}

// Only flush and end-of-file are answered; every other command gets 0.
long TransportControl(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;  // nothing is held back
        case BIO_CTRL_EOF:
            return static_cast<Transport*>(BIO_get_data(bio))->endOfInput ? 1 : 0;
        default:
            return 0;
    }
}

// Marks the BIO ready at once; Create attaches its data pointer afterwards, and the BIO owns
// nothing that would need a destroy callback.
int TransportCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// One method table for every session, made on first use and kept for the
// process's life: sessions on detached workers may use it until the end.
const BIO_METHOD* TransportMethod() {
    // A function-local static is initialised once even when the first calls race; if BIO_meth_new
    // fails, null is kept and every later Create returns null.
    static const BIO_METHOD* const method = [] {
        BIO_METHOD* made =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sentinex server socket");
        if (made != nullptr) {
            BIO_meth_set_write(made, &TransportWrite);
            BIO_meth_set_read(made, &TransportRead);
            BIO_meth_set_ctrl(made, &TransportControl);
            BIO_meth_set_create(made, &TransportCreate);
        }
        return made;
    }();
    return method;
}

// Waits up to `timeoutMs` for the readiness OpenSSL asked for. <0: failed.
int WaitFor(sock::Socket socket, bool forWrite, int timeoutMs) {
    // POLLOUT answers SSL_ERROR_WANT_WRITE, POLLIN every other want.
    pollfd entry{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, timeoutMs);
        // A signal restarts poll with the same timeout; 0 means the time ran out, a positive value
        // that the socket is ready.
        if (ready >= 0 || errno != EINTR) {
            return ready;
        }
    }
}

}  // namespace

void CServerTlsSession::SslFree::operator()(SSL* ssl) const {
    SSL_free(ssl);
}

CServerTlsSession::CServerTlsSession(MakeKey, sock::Socket socket) {
    transport_.socket = socket;
}

CServerTlsSession::~CServerTlsSession() = default;

std::unique_ptr<CServerTlsSession> CServerTlsSession::Create(const CServerTlsContext& context,
                                                             sock::Socket socket) {
    const BIO_METHOD* method = TransportMethod();
    if (method == nullptr) {
        return nullptr;
    }
    auto session = std::make_unique<CServerTlsSession>(MakeKey{}, socket);
    // A null result from SSL_new is checked together with the BIO below.
    session->ssl_.reset(SSL_new(context.GetSslContext()));
    BIO* bio = BIO_new(method);
    if (!session->ssl_ || bio == nullptr) {
        // BIO_free accepts null, so this covers either failure; clearing drops the allocation
        // errors from this thread's queue.
        BIO_free(bio);
        ERR_clear_error();
        return nullptr;
    }
    BIO_set_data(bio, &session->transport_);
    SSL_set_bio(session->ssl_.get(), bio, bio);  // the session owns the BIO now
    // In accept state the first SSL_do_handshake waits for the client's hello.
    SSL_set_accept_state(session->ssl_.get());
    return session;
}

bool CServerTlsSession::HasReceived() const {
    // Counts every byte the BIO's read callback returned, including those of a handshake that
    // failed.
    return BIO_number_read(SSL_get_rbio(ssl_.get())) > 0;
}

std::string CServerTlsSession::FailureReason() const {
    std::string reason;
    // The last queued error is taken as the most specific; Read calls this before it clears the
    // queue.
    const unsigned long error = ERR_peek_last_error();
    if (const char* text = error != 0 ? ERR_reason_error_string(error) : nullptr) {
        reason = text;
    } else if (transport_.endOfInput) {
        reason = "closed by the client";
    } else {
        // With nothing queued the failure came from the socket, and errno, restored by Read to its
        // value right after the handshake call, names it.
        reason = error != 0 ? "unknown error" : std::strerror(errno);
    }
    // A failed client-certificate check leaves a verify result other than X509_V_OK; the
    // verifier's text is appended after ": ".
    const long verification = SSL_get_verify_result(ssl_.get());
    if (verification != X509_V_OK) {
        reason += FormatString(": %s", X509_verify_cert_error_string(verification));
    }
    ERR_clear_error();
    return reason;
}

ssize_t CServerTlsSession::Read(char* buffer, size_t size) {
    // Reset on each call so WantsWrite speaks only of this call.
    wantsWrite_ = false;
    if (failed_) {
        return -1;
    }
    SSL* ssl = ssl_.get();
    if (!established_) {
        ERR_clear_error();
        const int result = SSL_do_handshake(ssl);
        if (result != 1) {
            // Saved at once because SSL_get_error and HasReceived may change errno, which
            // FailureReason falls back on when OpenSSL queued nothing.
            const int savedErrno = errno;
            switch (SSL_get_error(ssl, result)) {
                case SSL_ERROR_WANT_READ:
                    // Returning 0 lets the epoll loop wait for more bytes; the next Read resumes
                    // the handshake where it stopped.
                    return 0;
                case SSL_ERROR_WANT_WRITE:
                    wantsWrite_ = true;
                    return 0;
                default:
                    failed_ = true;
                    // A client that closed without a byte never tried.
                    if (HasReceived()) {
                        errno = savedErrno;
                        handshakeFailure_ = FailureReason();
                    }
                    ERR_clear_error();
                    return -1;
            }
        }
        // Later Reads skip the handshake; the read below runs in this same call, so application
        // data that came with the handshake's last message is read without another epoll event.
        established_ = true;
    }
    ERR_clear_error();
    size_t got = 0;
    // Decrypted bytes left over from a record stay inside OpenSSL, where epoll cannot see them;
    // TakeBuffered collects them.
    const int result = SSL_read_ex(ssl, buffer, size, &got);
    if (result == 1) {
        return static_cast<ssize_t>(got);
    }
    switch (SSL_get_error(ssl, result)) {
        case SSL_ERROR_WANT_READ:
            return 0;
        case SSL_ERROR_WANT_WRITE:
            wantsWrite_ = true;
            return 0;
        case SSL_ERROR_ZERO_RETURN:
            return -1;  // the client's close_notify: it sends nothing more
        default:
            // failed_ makes every later Read return -1 at once and keeps Shutdown from sending
            // close_notify.
            failed_ = true;
            ERR_clear_error();
            return -1;
    }
}

void CServerTlsSession::TakeBuffered(std::string& bytes) {
    SSL* ssl = ssl_.get();
    size_t taken = 0;
    // The loop ends when OpenSSL holds nothing more, after about kMaxBufferedBytes, or at the
    // first unsuccessful read.
    while (established_ && !failed_ && taken < kMaxBufferedBytes && SSL_has_pending(ssl) == 1) {
        const size_t at = bytes.size();
        // The string grows by a whole chunk to read into place and is cut back to what was read,
        // e.g. 1000 bytes read onto a string of 200 leave 1200.
        bytes.resize(at + kBufferedChunk);
        size_t got = 0;
        ERR_clear_error();
        const int result = SSL_read_ex(ssl, bytes.data() + at, kBufferedChunk, &got);
        bytes.resize(at + (result == 1 ? got : 0));
        if (result != 1) {
            const int error = SSL_get_error(ssl, result);
            // A want-read, want-write or close_notify ends the loop without failing the session;
            // only other errors set failed_.
            wantsWrite_ = error == SSL_ERROR_WANT_WRITE;
            failed_ = error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE &&
                      error != SSL_ERROR_ZERO_RETURN;
            ERR_clear_error();
            return;
        }
        taken += got;
    }
}

bool CServerTlsSession::TrySend(std::string_view bytes) {
    // Writes are refused until Read has completed the handshake.
    if (!established_ || failed_) {
        return false;
    }
    ERR_clear_error();
    size_t written = 0;
    const int result = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written);
    if (result == 1) {
        // A success with fewer bytes than asked counts as false, like a would-block.
        return written == bytes.size();
    }
    const int error = SSL_get_error(ssl_.get(), result);
    // A would-block in either direction leaves the session usable; any other error marks it
    // failed.
    failed_ = error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ;
    ERR_clear_error();
    return false;
}

int CServerTlsSession::SendAll(const void* data, size_t length, int limitMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const char* bytes = static_cast<const char*>(data);
    size_t sent = 0;
    while (sent < length) {
        if (!established_ || failed_) {
            return -1;
        }
        ERR_clear_error();
        size_t written = 0;
        const int result = SSL_write_ex(ssl_.get(), bytes + sent, length - sent, &written);
        if (result == 1) {
            // sent advances by what OpenSSL reports, and the loop writes the rest.
            sent += written;
            continue;
        }
        const int error = SSL_get_error(ssl_.get(), result);
        ERR_clear_error();
        // Only a would-block in either direction is waited for; any other error marks the session
        // failed.
        if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) {
            failed_ = true;
            return -1;
        }
        // OpenSSL wants the same bytes again once there is room.
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        // When the limit has passed, the count sent so far is returned rather than -1, as
        // sock::SendAll does.
        if (elapsed > limitMs) {
            break;
        }
        // Each wait lasts at most sock::kSendAllPauseMs and ends at most 1 ms past the limit, e.g.
        // a limit of 1000 with 990 elapsed waits min(pause, 11) ms.
        const int wait =
            static_cast<int>(std::min<long long>(sock::kSendAllPauseMs, limitMs + 1 - elapsed));
        // A want-read during a write waits for readability instead of room.
        if (WaitFor(transport_.socket, error == SSL_ERROR_WANT_WRITE, wait) < 0) {
            return -1;
        }
    }
    return static_cast<int>(sent);
}

void CServerTlsSession::Shutdown() {
    if (!established_ || failed_) {
        return;  // no close_notify on a broken or half-done session
    }
    ERR_clear_error();
    // One SSL_shutdown sends the server's close_notify and does not wait for the client's.
    if (SSL_shutdown(ssl_.get()) < 0) {
        // No room for the alert, or the client is gone: the close goes on.
    }
    ERR_clear_error();
}
