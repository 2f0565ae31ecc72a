#pragma once
// CServerTlsContext: what a TLS listening port presents and accepts — its
// certificate (with the chain the file holds), the private key, and
// optionally the CA that client certificates must chain to. The HTTP server
// makes one TLS session per accepted connection from it (CServerTlsSession).
//
// Sessions use TLS 1.2 or 1.3 only (no SSL 3.0, TLS 1.0 or 1.1), without
// compression and without renegotiation, with the server's cipher order;
// sessions may be resumed (cache and tickets). With a client CA, a client must
// present a certificate that chains to it, or its handshake fails.
//
// Loaded once and never changed: a new certificate is a new context, which the
// server takes for the connections it accepts afterwards while the open ones
// keep theirs. Any thread may use a loaded context; it lives as long as the
// last shared_ptr to it (each session holds its own reference to the
// OpenSSL context as well).

#include <memory>
#include <string>

// OpenSSL's SSL_CTX, declared here so that users of this header need no
// OpenSSL headers.
struct ssl_ctx_st;

class CServerTlsContext {
    // Only Load makes contexts (the constructor is public for make_shared).
    struct LoadKey {
        explicit LoadKey() = default;
    };

  public:
    // Days before the certificate's end that Describe starts to mention it.
    static constexpr int kExpiryWarningDays = 30;

    // Reads the PEM files: `certificateFile` (the server's certificate first,
    // then any intermediate certificates), `keyFile` (its private key; empty:
    // the key is in the certificate file) and `clientCaFile` (empty: clients
    // need no certificate). Null, with one line in `error` naming the file and
    // the reason (the system's or OpenSSL's, never the key's content), when a
    // file cannot be read or holds no PEM, the key does not match the
    // certificate, or an encrypted key would need a passphrase.
    [[nodiscard]] static std::shared_ptr<const CServerTlsContext> Load(
        const std::string& certificateFile, const std::string& keyFile,
        const std::string& clientCaFile, std::string& error);

    explicit CServerTlsContext(LoadKey) {}
    ~CServerTlsContext();
    CServerTlsContext(const CServerTlsContext&) = delete;
    CServerTlsContext& operator=(const CServerTlsContext&) = delete;

    // Whether clients must present a certificate of the client CA.
    bool RequiresClientCertificate() const { return requiresClientCertificate_; }
    // One line for the log: the certificate's subject and issuer, when it
    // ends, whether it has ended or ends soon, and whether clients need a
    // certificate, e.g. "CN=intake.example, issued by CN=Example CA, valid
    // until 2026-05-01 12:00:00 UTC".
    std::string Describe() const { return description_; }
    // The OpenSSL context, for the server's sessions; valid while this lives.
    ssl_ctx_st* GetSslContext() const { return context_.get(); }

  private:
    struct SslCtxFree {
        void operator()(ssl_ctx_st* context) const;
    };
    std::unique_ptr<ssl_ctx_st, SslCtxFree> context_;
    bool requiresClientCertificate_ = false;
    std::string description_;
};
