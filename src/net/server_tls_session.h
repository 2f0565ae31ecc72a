#pragma once
// CServerTlsSession: the TLS session of one connection the HTTP server
// accepted, on its non-blocking socket. Nothing here waits for the client
// except SendAll, which is bounded like sock::SendAll: the handshake and the
// reads go as far as the bytes that have arrived allow and then say what they
// need next (more bytes, or room to write), so that the server's epoll sets
// drive them as they drive plain connections.
//
// The session reads and writes the socket with recv and send (MSG_NOSIGNAL),
// so a client that has gone never raises SIGPIPE. It holds its own reference
// to the OpenSSL context; the socket stays the caller's, and must outlive the
// session.
//
// Used by one thread at a time: whichever owns the connection.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/http_result.h"
#include "net/sock.h"

class CServerTlsContext;
struct ssl_st;

class CServerTlsSession final : public CHttpAnswerSink {
    struct MakeKey {
        explicit MakeKey() = default;
    };

  public:
    // The socket as the session's OpenSSL BIO sees it (server_tls_session.cpp).
    struct Transport {
        sock::Socket socket = sock::kInvalidSocket;
        bool endOfInput = false;  // recv gave 0: the client closed its side
    };

    // A session in the server role on `socket` (non-blocking); null when
    // OpenSSL cannot make one (out of memory).
    [[nodiscard]] static std::unique_ptr<CServerTlsSession> Create(const CServerTlsContext& context,
                                                                   sock::Socket socket);

    CServerTlsSession(MakeKey, sock::Socket socket);
    ~CServerTlsSession();
    CServerTlsSession(const CServerTlsSession&) = delete;
    CServerTlsSession& operator=(const CServerTlsSession&) = delete;

    // Completes the handshake as far as the bytes at hand allow, then reads
    // decrypted bytes into `buffer`. Returns their count; 0 when it needs
    // more bytes, or room to write when WantsWrite; -1 when the connection
    // ended (the client closed it, or the handshake or a record failed).
    [[nodiscard]] ssize_t Read(char* buffer, size_t size);
    // Appends to `bytes` what OpenSSL has already taken off the socket and
    // not given out yet: bytes that epoll no longer shows.
    void TakeBuffered(std::string& bytes);

    bool IsEstablished() const { return established_; }
    // Whether any byte of the client came (a client that connects and closes
    // without a word has not tried a handshake).
    bool HasReceived() const;
    // Whether the last Read stopped for room to write (a handshake message
    // that did not fit into the socket's buffer) rather than for bytes.
    bool WantsWrite() const { return wantsWrite_; }
    // Why the handshake failed, in OpenSSL's words; empty while it has not.
    const std::string& GetHandshakeFailure() const { return handshakeFailure_; }

    // One try to send `bytes` (a small answer into an empty buffer), never a
    // wait; false when not all of them went out.
    [[nodiscard]] bool TrySend(std::string_view bytes);
    // CHttpAnswerSink: waits for room up to `limitMs` in all.
    int SendAll(const void* data, size_t length, int limitMs) override;
    // Sends the close_notify alert when the session is sound; never waits.
    void Shutdown();

  private:
    struct SslFree {
        void operator()(ssl_st* ssl) const;
    };
    // Why the last call of this session failed, in OpenSSL's words.
    std::string FailureReason() const;

    Transport transport_;
    std::unique_ptr<ssl_st, SslFree> ssl_;
    bool established_ = false;
    bool wantsWrite_ = false;
    bool failed_ = false;  // no close_notify after a fatal error
    std::string handshakeFailure_;
};
