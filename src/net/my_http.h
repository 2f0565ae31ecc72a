#pragma once
// CMyHttp: a small HTTP/1.1 client for one connection (TCP or TLS) that posts a
// body and reads the whole response (header block, then a Content-Length or
// chunked body). Authentication: Basic (an extra header line), Digest
// (PostUriUsingDigestAuth) or credentials in the query (AddCredentialsToUri).
//
// The static Recv* readers do the same reading on a plain socket the caller
// owns; the embedded server and the VMS login use them. They take no lock.
//
// An instance may be shared between threads: Connect, Close and each exchange
// run under its lock. Most callers use HttpTarget::Post, which builds one
// CMyHttp per exchange.
//
// Each wait has its own time limit (connect, every read), which alone does not
// bound an exchange: a server that sends a byte now and then keeps every wait
// short. SetTimeLimit bounds all of it: past that moment every operation
// fails, and the first failure says so in one ERROR line.

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/lock.h"
#include "net/secure_sock.h"
#include "net/sock.h"

struct DigestContext;
struct HttpReaderLimits;

class CMyHttp {
  public:
    static constexpr int kExchangeTimeoutSec = 3;  // every wait of PostUri's reads
    // The largest response this client takes: a longer header block or body
    // fails the exchange (with a log line).
    static constexpr size_t kResponseHeaderMax = 64 * 1024;
    static constexpr size_t kResponseBodyMax = 1024 * 1024;
    static constexpr int kDigestReconnectPauseMs = 10;
    static constexpr const char* kContentType = "application/json; charset=utf-8";

    CMyHttp();
    virtual ~CMyHttp();  // closes the connection
    CMyHttp(const CMyHttp&) = delete;
    CMyHttp& operator=(const CMyHttp&) = delete;

    // Everything this client does from now on must be over within `limitMs`:
    // Connect (TCP and the TLS handshake), Send and every read, Digest's
    // second round and its new connection included, whatever their own time
    // limits. Past it they fail, and the first failure logs "ERROR - Exchange
    // with <host:port> took longer than <limit> s; given up". 0 or less: no
    // overall limit (the default).
    void SetTimeLimit(int limitMs);

    // Opens a connection (closing any open one first) within `timeoutSec`.
    // Returns whether a connection is open.
    bool Connect(const std::string& host, uint16_t port, int timeoutSec, bool useTls);
    // Closes the connection and clears the authenticated flag.
    void Close();
    bool IsConnected();
    // True once a Digest exchange was answered without a new challenge.
    bool IsAuthenticated() const { return authenticated_; }
    // Whether the last request (header block and body) went out whole: a
    // server may have acted on it even when no answer came. Connect clears it,
    // so after Digest's second round it tells about the second request.
    bool RequestSent() const { return requestSent_; }

    // Sends the block once: its length on success, less or -1 otherwise.
    int Send(const void* data, int length);

    // Posts `body` to `uri` with optional extra header lines (each ending in CR
    // LF) and reads the complete response (header block followed by the body)
    // into `response`. True when a complete response arrived, whatever its
    // status; `response` then holds what was read so far on failure.
    bool PostUri(const std::string& uri, const std::string& body, std::string& response,
                 const std::string& extraHeaders = std::string());

    // Posts with HTTP Digest: a first request without credentials; when it is
    // answered by a Digest challenge, a second one on a new connection with the
    // Authorization line. False when the second request is challenged again,
    // and (with one ERROR line naming what the server offered) when the
    // challenge is one this client cannot answer: no credentials are sent then.
    bool PostUriUsingDigestAuth(const std::string& uri, const std::string& loginId,
                                const std::string& password, const std::string& contentType,
                                const std::string& body, std::string& response, int timeoutSec);

    // Whether `response` (a header block) is a "401 Unauthorized" Digest
    // challenge; its fields go to `context` (which is reset first).
    static bool CheckDigestAuth(const std::string& response, DigestContext& context);

    // Reads a whole response on this connection: the header block, then a
    // Content-Length or chunked body (each wait limited to `timeoutSec`), within
    // kResponseHeaderMax and kResponseBodyMax. True when it arrived whole;
    // `response` holds what was read either way.
    bool RecvResponse(std::string& response, int timeoutSec);

    // Readers on this connection (TLS or plain), within the response limits;
    // each wait is limited to `timeoutSec`.
    int RecvHeader(std::string& header, long& contentLength, int timeoutSec);
    bool RecvBody(std::string& body, long length, int timeoutSec);
    bool RecvBodyChunked(std::string& body, int timeoutSec);

    // The same readers on a plain socket owned by the caller.
    static int RecvHeader(sock::Socket s, std::string& header, long& contentLength, int timeoutSec);
    static bool RecvBody(sock::Socket s, std::string& body, long length, int timeoutSec);
    static bool RecvBodyChunked(sock::Socket s, std::string& body, int timeoutSec);

    // The reader limits of every response this client reads.
    static HttpReaderLimits ResponseLimits();

  private:
    bool SendRequest(const std::string& headerBlock, const std::string& body);
    // Whether the overall limit has passed; the first time it is found so, the
    // ERROR line is logged. Asked before an operation and after one failed.
    bool LimitReached();

    sock::SocketHandle plainSocket_;  // the connection without TLS
    CLock lock_;                      // serialises Connect, Close and each exchange
    CSecureSock secureSock_;          // the connection with TLS
    std::string host_;                // also the Host header (IPv6 in brackets)
    uint16_t port_ = 80;
    int timeLimitSec_ = 5;
    sock::Deadline deadline_;  // SetTimeLimit's moment; none without a limit
    int limitMs_ = 0;          // the limit it stands for, for the log line
    bool limitLogged_ = false;
    bool authenticated_ = false;
    bool useTls_ = false;
    bool requestSent_ = false;
};

// "Authorization: Basic <base64 of id:password>\r\n"; empty when both are empty.
std::string MakeBasicAuthHeader(const std::string& loginId, const std::string& password);

// `uri` with "id=<login>&password=<password>" added to its query (both values
// percent-encoded as UTF-8), unless the query already has both parameters.
std::string AddCredentialsToUri(const std::string& uri, const std::string& loginId,
                                const std::string& password);
