/*
 * Implements the HTTP client. A post is built from a printf-style header template and sent through
 * Send, which checks the overall deadline first. The response comes back through a
 * ConnectionStream that picks TLS or plain and cuts each wait to the deadline. Member methods take
 * lock_ and then call others that take it again, so they rely on CLock letting its holder
 * re-enter. Digest runs at most two rounds, reconnecting between them. The free helpers build
 * Basic and query credentials.
 */
#include "net/my_http.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/base64.h"
#include "foundation/logger.h"
#include "foundation/string_util.h"
#include "foundation/text_codec.h"
#include "net/http_digest.h"
#include "net/http_reader.h"
#include "net/http_stream.h"
#include "net/url_formatter.h"

namespace {

// Arguments are the target, the Host value, the content type, the body length and then
// extraHeaders. The extra headers go just before the Connection line, so each extra line must end
// in CR LF.
constexpr const char* kPostFormat =
    "POST %s HTTP/1.1\r\nAccept: */*\r\nUser-Agent: Qelt\r\nHost: %s\r\nContent-Type: "
    "%s\r\nContent-Length: %d\r\n%sConnection: Keep-Alive\r\n\r\n";
// Whatever the authorization holds is placed after the Connection line, and the format's final CR
// LF ends the block. An empty authorization therefore gives a request without credentials.
constexpr const char* kDigestPostFormat =
    "POST %s HTTP/1.1\r\nAccept: */*\r\nUser-Agent: Qelt\r\nHost: %s\r\nContent-Type: "
    "%s\r\nContent-Length: %d\r\nConnection: Keep-Alive\r\n%s\r\n";

int ToMs(int seconds) {
    return seconds * 1000;
}

// Query values are sent as UTF-8; a text that does not convert goes as it is.
std::string EncodeQueryValue(const std::string& text) {
    // An empty result from MbcsToUtf8 is taken as a failed conversion, and the original bytes are
    // percent-encoded instead.
    std::string utf8 = MbcsToUtf8(text);
    return UrlEncode(utf8.empty() ? text : utf8);
}

// Splits at `separator`, dropping empty pieces.
std::vector<std::string> SplitNonEmpty(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // The loop runs while start <= size, so a text that does not end in the separator still yields
    // its last piece. Example: "a&&b&" with '&' gives "a" and "b".
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// The connection a client reads from (TLS or plain), each wait cut short by
// the client's deadline. Borrows the socket and the TLS connection.
class ConnectionStream : public IHttpStream {
  public:
    // Both adapters are built, but bounded_ wraps only the one that useTls picks. The declaration
    // order puts plain_ and secure_ first, so both exist before bounded_ takes its reference.
    ConnectionStream(bool useTls, sock::Socket plain, CSecureSock& secure,
                     const sock::Deadline& deadline)
        : plain_(plain),
          secure_(secure),
          bounded_(useTls ? static_cast<IHttpStream&>(secure_) : plain_, deadline) {}
    int Read(char* buffer, size_t size, bool peek, int timeoutMs) override {
        return bounded_.Read(buffer, size, peek, timeoutMs);
    }

  private:
    CSocketHttpStream plain_;
    CSecureHttpStream secure_;
    CDeadlineHttpStream bounded_;
};

}  // namespace

// The body limit is set twice: as a long for a Content-Length body and separately for a chunked
// one.
HttpReaderLimits CMyHttp::ResponseLimits() {
    HttpReaderLimits limits;
    limits.headerPeekMax = kResponseHeaderMax;
    limits.bodyMax = static_cast<long>(kResponseBodyMax);
    limits.chunkedBodyMax = kResponseBodyMax;
    return limits;
}

CMyHttp::CMyHttp() = default;

CMyHttp::~CMyHttp() {
    Close();
}

void CMyHttp::SetTimeLimit(int limitMs) {
    std::lock_guard<CLock> guard(lock_);
    // Resetting first means a later call with 0 or less removes an earlier limit.
    deadline_.reset();
    if (limitMs > 0)
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    limitMs_ = limitMs;
    // Cleared so that the new limit logs its own ERROR line.
    limitLogged_ = false;
    // The TLS connection bounds its own waits (handshake, writes, reads).
    secureSock_.SetDeadline(deadline_);
}

bool CMyHttp::LimitReached() {
    std::lock_guard<CLock> guard(lock_);
    if (!sock::DeadlinePassed(deadline_))
        return false;
    // The line is logged once per limit; later checks past the deadline return true without
    // logging.
    if (!limitLogged_) {
        limitLogged_ = true;
        // With %g, a limitMs_ of 2500 prints as 2.5.
        SX_LOG("ERROR - Exchange with %s:%u took longer than %s s; given up\r\n",
               UrlHost(host_).c_str(), static_cast<unsigned>(port_),
               FormatString("%g", limitMs_ / 1000.0).c_str());
    }
    return true;
}

bool CMyHttp::Connect(const std::string& host, uint16_t port, int timeoutSec, bool useTls) {
    std::lock_guard<CLock> guard(lock_);
    // Reconnecting closes the old connection first, which also clears authenticated_.
    if (IsConnected())
        Close();
    host_ = host;
    port_ = port;
    timeLimitSec_ = timeoutSec;
    useTls_ = useTls;
    requestSent_ = false;
    // A limit that has already passed fails the connect before any socket is opened.
    if (LimitReached())
        return false;
    bool connected = false;
    if (useTls_) {
        secureSock_.SetUseTls(true);
        // With TLS this wait is the full timeoutSec; the deadline reaches the TLS connection
        // through SetDeadline in SetTimeLimit.
        connected =
            secureSock_.Connect(host, port, ToMs(timeoutSec)) && secureSock_.IsSocketValid();
    } else {
        // The plain connect waits for the smaller of timeoutSec and what is left of the deadline.
        // Example: 3 s with 1.2 s left waits 1.2 s.
        plainSocket_.Reset(
            sock::Connect(host, port, sock::LimitToDeadline(ToMs(timeoutSec), deadline_)));
        connected = plainSocket_.IsValid();
        // The connected socket is put in blocking mode for the sends and reads that follow.
        if (connected)
            sock::SetNonBlock(plainSocket_.Get(), false);
    }
    // LimitReached is called here only so that running out of time is logged as the cause.
    if (!connected)
        LimitReached();
    return connected;
}

void CMyHttp::Close() {
    std::lock_guard<CLock> guard(lock_);
    // useTls_ decides which connection is closed. It is reset afterwards, so a second Close goes
    // to the plain handle.
    if (useTls_) {
        secureSock_.Close();
        secureSock_.CloseSocket();
    } else {
        plainSocket_.Reset();
    }
    authenticated_ = false;
    useTls_ = false;
}

bool CMyHttp::IsConnected() {
    std::lock_guard<CLock> guard(lock_);
    if (useTls_) {
        // With TLS the socket must be valid and, when TLS is actually on, a session must be
        // established. A CSecureSock with TLS off counts on its socket alone.
        return secureSock_.IsSocketValid() &&
               (!secureSock_.GetUseTls() || secureSock_.HasTlsSession());
    }
    return plainSocket_.IsValid();
}

int CMyHttp::Send(const void* data, int length) {
    std::lock_guard<CLock> guard(lock_);
    // A negative length fails with -1 before the deadline is checked. A passed deadline returns 0,
    // meaning nothing was sent.
    if (!IsConnected() || length < 0)
        return -1;
    if (LimitReached())
        return 0;
    int sent = 0;
    if (useTls_) {
        sent = secureSock_.Write(data, length);
    } else {
        // SendAll rather than one send: it never raises SIGPIPE and never
        // blocks beyond its bound towards a server that stops reading.
        sent = sock::SendAll(plainSocket_.Get(), data, static_cast<size_t>(length),
                             sock::LimitToDeadline(sock::kSendAllLimitMs, deadline_));
    }
    // A short send may be the deadline cutting it off; LimitReached logs that case.
    if (sent < length)
        LimitReached();
    return sent;
}

bool CMyHttp::SendRequest(const std::string& headerBlock, const std::string& body) {
    std::lock_guard<CLock> guard(lock_);
    // Cleared first, so a header block that fails to go out leaves it false.
    requestSent_ = false;
    const int headerLength = static_cast<int>(headerBlock.size());
    if (Send(headerBlock.data(), headerLength) < headerLength)
        return false;
    const int bodyLength = static_cast<int>(body.size());
    // Set only when Send reports the body's whole length as sent.
    requestSent_ = Send(body.data(), bodyLength) == bodyLength;
    return requestSent_;
}

bool CMyHttp::RecvResponse(std::string& response, int timeoutSec) {
    std::lock_guard<CLock> guard(lock_);
    response.clear();
    long contentLength = 0;
    // RecvHeader returns 0 on failure, and whatever header text was read stays in `response`.
    if (RecvHeader(response, contentLength, timeoutSec) == 0)
        return false;
    std::string body;
    bool ok = true;
    // A positive Content-Length wins over chunked transfer. With neither, the response ends after
    // its header block.
    if (contentLength > 0)
        ok = RecvBody(body, contentLength, timeoutSec);
    else if (IsChunkedTransfer(response))
        ok = RecvBodyChunked(body, timeoutSec);
    // The body is appended even when its read failed, so the caller sees what arrived.
    response += body;
    return ok;
}

bool CMyHttp::PostUri(const std::string& uri, const std::string& body, std::string& response,
                      const std::string& extraHeaders) {
    std::lock_guard<CLock> guard(lock_);
    // The Host line is UrlHost(host_) alone, without the port.
    const std::string headerBlock =
        FormatString(kPostFormat, uri.c_str(), UrlHost(host_).c_str(), kContentType,
                     static_cast<int>(body.size()), extraHeaders.c_str());
    // Each wait of the response reads is kExchangeTimeoutSec, still cut by the overall deadline.
    return SendRequest(headerBlock, body) && RecvResponse(response, kExchangeTimeoutSec);
}

bool CMyHttp::PostUriUsingDigestAuth(const std::string& uri, const std::string& loginId,
                                     const std::string& password, const std::string& contentType,
                                     const std::string& body, std::string& response,
                                     int timeoutSec) {
    if (!IsConnected())
        return false;
    std::lock_guard<CLock> guard(lock_);
    std::string authorization;
    // The loop runs at most twice. retryLeft is cleared before the second round, so a second
    // challenge returns false.
    bool retryLeft = true;
    for (;;) {
        const std::string headerBlock =
            FormatString(kDigestPostFormat, uri.c_str(), UrlHost(host_).c_str(),
                         contentType.c_str(), static_cast<int>(body.size()), authorization.c_str());
        // In the first round `authorization` is empty, so the request goes without credentials.
        if (!SendRequest(headerBlock, body) || !RecvResponse(response, kExchangeTimeoutSec))
            return false;
        // A challenge is read from the header block alone.
        DigestContext context;
        const bool challenged =
            CheckDigestAuth(response.substr(0, response.find("\r\n\r\n") + 4), context);

        if (!challenged) {
            // Set only when credentials were sent and accepted; a first request that needs none
            // leaves it false.
            if (!authorization.empty())
                authenticated_ = true;
            return true;
        }
        if (!retryLeft)
            return false;
        if (!IsDigestChallengeSupported(context)) {
            // An answer could only be refused, so none is sent.
            SX_LOG("ERROR - Digest challenge of %s not supported (%s)\r\n",
                   EscapeForLog(host_).c_str(), DescribeDigestChallenge(context).c_str());
            return false;
        }
        retryLeft = false;
        authorization = BuildDigestAuthorization(context, "POST", loginId, password, uri);

        // The challenge's answer goes out on a fresh connection.
        const std::string host = host_;
        const uint16_t port = port_;
        const bool useTls = useTls_;
        Close();
        // After the pause, the reconnect uses the caller's timeoutSec, still cut by the overall
        // deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(kDigestReconnectPauseMs));
        if (!Connect(host, port, timeoutSec, useTls)) {
            SX_LOG("Connect failed...:'(\r\n");
            return false;
        }
    }
}

int CMyHttp::RecvHeader(std::string& header, long& contentLength, int timeoutSec) {
    std::lock_guard<CLock> guard(lock_);
    // The stream is built per call from the current connection, so it never outlives a Close; with
    // TLS off it reads plainSocket_.
    ConnectionStream stream(useTls_, plainSocket_.Get(), secureSock_, deadline_);
    const int length = ReadHttpHeader(stream, header, contentLength, timeoutSec, ResponseLimits());
    // A result of 0 means no header block arrived; LimitReached logs it when time ran out.
    if (length == 0)
        LimitReached();
    return length;
}

bool CMyHttp::RecvBody(std::string& body, long length, int timeoutSec) {
    std::lock_guard<CLock> guard(lock_);
    ConnectionStream stream(useTls_, plainSocket_.Get(), secureSock_, deadline_);
    const bool ok = ReadHttpBody(stream, body, length, timeoutSec, ResponseLimits());
    if (!ok)
        LimitReached();
    return ok;
}

bool CMyHttp::RecvBodyChunked(std::string& body, int timeoutSec) {
    std::lock_guard<CLock> guard(lock_);
    ConnectionStream stream(useTls_, plainSocket_.Get(), secureSock_, deadline_);
    const bool ok = ReadHttpBodyChunked(stream, body, timeoutSec, ResponseLimits());
    if (!ok)
        LimitReached();
    return ok;
}

// These static readers use no deadline and no lock, and the socket stays the caller's; only each
// wait's timeoutSec bounds them.
int CMyHttp::RecvHeader(sock::Socket s, std::string& header, long& contentLength, int timeoutSec) {
    CSocketHttpStream stream(s);
    return ReadHttpHeader(stream, header, contentLength, timeoutSec, ResponseLimits());
}

bool CMyHttp::RecvBody(sock::Socket s, std::string& body, long length, int timeoutSec) {
    CSocketHttpStream stream(s);
    return ReadHttpBody(stream, body, length, timeoutSec, ResponseLimits());
}

bool CMyHttp::RecvBodyChunked(sock::Socket s, std::string& body, int timeoutSec) {
    CSocketHttpStream stream(s);
    return ReadHttpBodyChunked(stream, body, timeoutSec, ResponseLimits());
}

std::string MakeBasicAuthHeader(const std::string& loginId, const std::string& password) {
    // When both are empty no Authorization line is sent. When only one is empty a header is still
    // made, e.g. login "a" with no password encodes "a:".
    if (loginId.empty() && password.empty())
        return std::string();
    const std::string credentials = loginId + ":" + password;
    return "Authorization: Basic " + Base64Encode(credentials) + "\r\n";
}

std::string AddCredentialsToUri(const std::string& uri, const std::string& loginId,
                                const std::string& password) {
    const std::string credentials =
        "id=" + EncodeQueryValue(loginId) + "&password=" + EncodeQueryValue(password);
    const size_t question = uri.find('?');
    // With no query yet, the credentials follow a '?', e.g. "/p" becomes "/p?id=u&password=w".
    if (question == std::string::npos)
        return uri + "?" + credentials;

    bool hasId = false;
    bool hasPassword = false;
    for (const std::string& item : SplitNonEmpty(uri.substr(question + 1), '&')) {
        // A name is the text before '='; an item without '=' is a name whole, so a bare "id"
        // counts as present.
        const std::string name = item.substr(0, item.find('='));
        hasId = hasId || name == "id";
        hasPassword = hasPassword || name == "password";
    }
    // The uri is left alone only when both names are present. With one present, both are appended,
    // so that name then appears twice.
    if (hasId && hasPassword)
        return uri;
    std::string result = uri;
    // An '&' is added unless the uri already ends in one, so "/p?" becomes "/p?&id=…".
    if (result.back() != '&')
        result += '&';
    return result + credentials;
}
