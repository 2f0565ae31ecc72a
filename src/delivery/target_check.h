#pragma once
// CTargetCheck answers "does this publish target work?" the way delivery
// would use it: a TCP connection, the TLS handshake when the target uses TLS,
// then a real login and logout with the target's stored account. The result
// says what failed in plain words: the server cannot be reached, its TLS
// certificate was rejected (and why), or it refused the login (with its code).
//
// A check is a one-shot, blocking call for a control command; it shares
// nothing and may run on any thread.

#include <string>

class CAlarmEventPublisherItem;
class CMultiLang;

struct TargetCheckResult {
    bool ok = false;
    std::string reason;  // "OK", or what failed
};

class CTargetCheck {
  public:
    static constexpr int kConnectTimeoutMs = 3000;

    static TargetCheckResult Run(const CAlarmEventPublisherItem& target);

    // The plain-words reason for a login answer that was refused (exposed
    // for tests): the HTTP status, and the server's own code and message
    // when its JSON body carries them.
    static std::string DescribeLoginRefusal(const std::string& response);
};
