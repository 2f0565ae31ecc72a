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

    std::string host;
    uint16_t port = 0;
    std::string loginId;
    std::string password;  // in clear
    int authMethod = 0;
    bool useTls = false;

    // Posts `body` (JSON) to `uri` with this account's authentication and reads
    // the whole response into `response`. True when a complete response
    // arrived, whatever its status (the caller reads it from the text).
    bool Post(const std::string& uri, const std::string& body, std::string& response) const;
};
