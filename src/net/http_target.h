#pragma once
// HttpTarget: one server account (host, port, credentials, auth method, TLS)
// and the one operation on it, Post. Each Post opens its own connection, so
// concurrent posts never share one; the record itself is a plain value.

#include <cstdint>
#include <string>

struct HttpTarget {
    static constexpr int kAuthBasic = 1;
    static constexpr int kAuthDigest = 2;  // any other value: credentials in the query
    static constexpr int kConnectTimeoutSec = 3;
    static constexpr int kDigestTimeoutSec = 3;
    static constexpr int kDefaultExchangeTimeoutMs = 10000;

    std::string host;
    uint16_t port = 0;
    std::string loginId;
    std::string password;  // in clear
    int authMethod = 0;
    bool useTls = false;
    // How long one Post may take in all: connect, TLS handshake, request and
    // the whole answer (Digest's two rounds together). The waits' own limits
    // alone let a server that trickles its answer hold a post for ever. 0 or
    // less: no overall limit.
    int exchangeTimeoutMs = kDefaultExchangeTimeoutMs;

    // Posts `body` (JSON) to `uri` with this account's authentication and reads
    // the whole response into `response`. True when a complete response
    // arrived, whatever its status (the caller reads it from the text).
    // `requestSent`, when given, tells whether the request that carried the
    // event (Digest: the answer to the challenge, when one came) was written
    // whole to the connection: false when connecting, the TLS handshake or the
    // sending failed, true when only the answer was missing or broken.
    bool Post(const std::string& uri, const std::string& body, std::string& response,
              bool* requestSent = nullptr) const;
};
