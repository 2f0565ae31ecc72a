#pragma once
// CSecureSock: one client connection over TCP, with or without TLS (OpenSSL 3).
//
// Reused for successive connections: Connect → Read/Write → Close →
// CloseSocket → Connect again. Reads over TLS go through a 32 KiB buffer of
// decrypted bytes, which lets a reader peek (MSG_PEEK) at the start of a
// response and then consume exactly the part it wants.
//
// TLS verifies the server's certificate chain and its host name (or IP address)
// and sends the host name as SNI, unless verification is switched off
// process-wide with SetVerifyPeer(false). A failed verification logs the
// reason. The handshake is bounded by the Connect time limit.
//
// A deadline (SetDeadline) bounds every wait of Connect, the handshake, Write
// and Read besides their own limits; past it they fail without waiting.
//
// One thread at a time may use an instance (the HTTP client serialises with its
// own lock). The static TLS settings are safe on any thread; they apply to
// connections made after the change.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/sock.h"

// OpenSSL's SSL and SSL_CTX, declared here so that users of this header need
// no OpenSSL headers.
struct ssl_st;
struct ssl_ctx_st;

class CSecureSock {
  public:
    static constexpr int kReadChunk = 16384;  // most bytes one SSL_read adds
    // Decrypted bytes kept for Read: a peek must be able to see a whole
    // response header block of the HTTP client's 64 KiB limit.
    static constexpr int kReadBufferSize = 65536 + kReadChunk;
    static constexpr int kWriteLimitMs = 10000;  // Write waits this long for room

    CSecureSock();
    virtual ~CSecureSock();  // Close and CloseSocket
    CSecureSock(const CSecureSock&) = delete;
    CSecureSock& operator=(const CSecureSock&) = delete;

    // Process-wide TLS settings. Verification is on by default; an empty CA file
    // means the system's CA store.
    static void SetVerifyPeer(bool verify);
    static bool GetVerifyPeer();
    static void SetCaFile(const std::string& path);
    static std::string GetCaFile();

    // 1: Connect performs the TLS handshake.
    void SetUseTls(bool useTls) { useTls_ = useTls; }
    bool GetUseTls() const { return useTls_; }
    // Every later wait of this connection ends by `deadline` (none: only the
    // waits' own limits). Once it has passed, Connect and Write fail and Read
    // returns 0 as on a time-out, even with bytes at hand.
    void SetDeadline(const sock::Deadline& deadline) { deadline_ = deadline; }
    // Socket buffer sizes applied after connecting when positive (0: system default).
    void SetRecvBufferSize(int bytes) { recvBufferSize_ = bytes; }
    void SetSendBufferSize(int bytes) { sendBufferSize_ = bytes; }

    // Connects to host:port within `timeoutMs` (TCP connect and, with TLS, the
    // handshake each get that limit). Port 0 fails. On failure no socket is kept.
    bool Connect(const std::string& host, uint16_t port, int timeoutMs);

    // The TLS handshake on the connected socket `s` (which this object then
    // owns), checking the certificate against `host`. Logs and cleans up on failure.
    bool sslConnect(sock::Socket s, const std::string& host, int timeoutMs);

    // Ends the TLS session (close-notify unless a fatal error occurred) and frees
    // the TLS objects and the read buffer. The socket stays open.
    void Close();
    // Closes the socket.
    void CloseSocket() { socket_.Reset(); }

    sock::Socket GetSocket() const { return socket_.Get(); }
    bool IsSocketValid() const { return socket_.IsValid(); }
    // The TLS session exists (after a successful handshake, until Close).
    bool HasTlsSession() const { return ssl_ != nullptr; }
    // Why the last handshake failed, in plain words (a rejected certificate
    // names OpenSSL's reason); empty after a successful one.
    const std::string& GetTlsFailure() const { return tlsFailure_; }

    // Sends the whole block. Returns `length`, 0 when the peer took nothing in
    // time, a partial count, or -1 on an error.
    int Write(const void* data, int length);

    // Reads up to `size` bytes, waiting up to `timeoutMs` only while none has
    // arrived (like recv). With MSG_PEEK in `flags` the bytes stay unconsumed.
    // Returns the count (0 on time-out), -1 when the connection closed or
    // failed. Without TLS it is one sock::Recv.
    int Read(void* buffer, int size, int flags, int timeoutMs);

  private:
    struct SslCtxFree {
        void operator()(ssl_ctx_st* ctx) const;
    };
    struct SslFree {
        void operator()(ssl_st* ssl) const;
    };

    int TakeBuffered(char* destination, int size, int flags);

    bool useTls_ = false;
    sock::SocketHandle socket_;
    bool fatalError_ = false;  // cleared only at construction
    std::string tlsFailure_;
    int recvBufferSize_ = 0;
    int sendBufferSize_ = 0;
    sock::Deadline deadline_;
    std::unique_ptr<ssl_ctx_st, SslCtxFree> ctx_;  // one per connection
    std::unique_ptr<ssl_st, SslFree> ssl_;         // freed before ctx_
    std::unique_ptr<char[]> readBuffer_;           // kReadBufferSize bytes once allocated
    int readPos_ = 0;                              // first unconsumed byte
    int fill_ = 0;                                 // valid bytes from the start
};
