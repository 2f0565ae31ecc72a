#pragma once
// CMirelEventSender delivers alarm events to one video-management event
// server: it logs in with the target's account for an auth token, posts each
// event as JSON to the event endpoint, and logs out again. A post that fails
// drops the login (the token may be what failed), and a post answered 401
// (a server that restarted forgets its tokens) gets one fresh login and one
// more try. A login that is kept lives at most 601 seconds.
//
// Login and logout go over TLS when the target uses TLS, like the post. The
// auth token never reaches the log in clear, and a token holding a control
// byte is refused as a failed login; in the event URI it is percent-encoded.
//
// A sender has no lock: one thread at a time (the publisher's worker serving
// its target) uses it.

#include <cstdint>
#include <ctime>
#include <string>

#include "net/http_target.h"

class CAlarmEventData;
class CMultiLang;
class CMyHttp;

class CMirelEventSender {
  public:
    static constexpr int kLoginLifetimeSec = 601;
    // A post answered with this status is tried once more after a new login.
    static constexpr int kStaleTokenStatus = 401;
    static constexpr int kPostAttempts = 2;
    static constexpr int kConnectTimeoutSec = 2;
    static constexpr int kRawRequestTimeoutSec = 3;
    static constexpr int kEventId = 206;
    static constexpr int kAlarmRaisedText = 42;
    static constexpr int kAlarmClearedText = 43;
    static constexpr const char* kLoginPath = "/api/login";
    static constexpr const char* kEventPathFormat =
        "/api/event/send-vca?auth-token=%s&api-serial=%d";
    static constexpr const char* kLogoutPath = "/api/logout";

    // `texts`, when given, supplies the event messages (texts 42 and 43); it
    // must outlive the sender.
    explicit CMirelEventSender(HttpTarget target, const CMultiLang* texts = nullptr);
    virtual ~CMirelEventSender() = default;

    // Logs in when needed, posts the event and logs out. True when the post
    // produced a complete HTTP response of any status (read it with
    // GetLastResponse); false when the login or the exchange failed.
    bool SendAlarmEvent(CAlarmEventData event);

    bool Login();
    bool Logout();

    // Sends a request without body on an open connection and reads the whole
    // answer into `response`. False when sending or reading fails.
    bool SendRawRequest(CMyHttp& connection, const std::string& method, const std::string& path,
                        const std::string& extraHeaders, std::string& response);

    const std::string& GetLastResponse() const { return lastResponse_; }
    // The whole answer of the last login request (empty when none arrived).
    const std::string& GetLastLoginResponse() const { return lastLoginResponse_; }
    // Why the last SendAlarmEvent failed: the HTTP code of a refused login,
    // or kTransportFailure (no connection, no answer, the post failed).
    static constexpr int kTransportFailure = -1;
    int GetLastFailureCode() const { return lastFailureCode_; }
    // Whether the last SendAlarmEvent's post request reached the server (it
    // may have taken the event even though the exchange failed).
    bool PostReachedServer() const { return postReachedServer_; }
    // Whether the last SendAlarmEvent failed because the server answered the
    // login with a refusal (its code in GetLastFailureCode when not 200).
    bool LoginWasRefused() const { return loginRefused_; }
    const std::string& GetAuthToken() const { return authToken_; }
    int GetApiSerial() const { return apiSerial_; }
    bool IsLoggedIn() const { return loggedIn_; }
    const HttpTarget& GetTarget() const { return target_; }
    // "MIREL event server [host:port]".
    std::string GetDisplayName() const;

    // The event JSON for `event` as the server receives it (UTF-8).
    std::string BuildEventBody(const CAlarmEventData& event) const;
    // The event time text for `event`: local fields moved by the local offset
    // from UTC unless the server works in UTC.
    std::string BuildEventTime(const CAlarmEventData& event) const;

    // Replaces the clock (tests of the login lifetime).
    void SetClock(time_t (*clock)(time_t*)) { clock_ = clock; }

  private:
    void ClearLogin();
    bool Connect(CMyHttp& connection);

    bool loggedIn_ = false;
    time_t loginTime_ = 0;
    std::string authToken_;
    int apiSerial_ = -1;
    int vmsId_ = -1;
    int userSerial_ = -1;
    bool utc_ = false;
    std::string lastResponse_;
    std::string lastLoginResponse_;
    int lastFailureCode_ = kTransportFailure;
    bool postReachedServer_ = false;
    bool loginRefused_ = false;
    HttpTarget target_;
    const CMultiLang* texts_ = nullptr;
    time_t (*clock_)(time_t*) = &::time;
};

// `text` with every auth token in it cut to its first four characters, for
// the log: `token` wherever it occurs (also JSON-escaped or percent-encoded),
// and the value of every auth-token key ("auth_token", "AUTH-TOKEN",
// "x-auth-token", ... in any case) in a JSON member, however escaped, a query
// parameter or a header line.
std::string MaskAuthToken(const std::string& text, const std::string& token = std::string());
