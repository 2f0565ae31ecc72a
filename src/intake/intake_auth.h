#pragma once
// CIntakeAuthenticator: the credential check of the alarm endpoint. The event
// server asks it about each alarm request (Check, on its HTTP workers, any
// number at once) and answers as the verdict says; the owner gives it the
// device accounts and the mode (Configure, from its own thread at any time: a
// check sees the old or the new settings whole, never a mix). The owner keeps
// the authenticator alive until no worker can call Check any more.
//
// Devices log in with HTTP Basic (where the owner allows it: over TLS, or
// over plain HTTP when the operator said so) or Digest (the server side of
// net/http_digest.h: nonces from MakeDigestNonce, growing nonce counts, stale
// nonces renewed without a failure). The mode picks the challenge a request
// without credentials gets; credentials of either scheme are checked.
//
// Guessing is made slow per peer address: after kFreeFailures refused logins
// each further one makes the address wait, kInitialBackOff at first, doubling
// up to kMaxBackOff; while it waits its requests are answered 429 unchecked. A
// pass clears the address; an address with no failure for kRecordExpiry is
// forgotten; at most kAddressLimit addresses are kept (the one whose last
// failure is oldest goes first), so a spread of addresses cannot grow memory.
//
// A failure is logged as a WARN line at most once per address and
// kLogInterval (the ones in between are counted into the next line), and once
// when an address starts to wait. Passwords and Authorization values never
// reach the log; logins from the wire are escaped and cut to kLoggedLoginMax.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/intake_options.h"

enum class IntakeAuthOutcome {
    kPass,       // the request goes on; the verdict names the account
    kChallenge,  // no credentials, or a Digest nonce to renew: answer 401 with the
                 // challenge; not a failure
    kRefused,    // credentials given but wrong: answer 401 with the challenge; a failure
    kThrottled,  // the address waits out its back-off: answer 429; nothing was checked
};

struct IntakeAuthVerdict {
    IntakeAuthOutcome outcome = IntakeAuthOutcome::kRefused;  // nothing passes by default
    int statusCode = 401;  // the status to answer: 401 or 429; 0 with kPass
    std::string login;     // kPass: the account's login as the device sent it (empty in kNone)
    std::string reason;    // kRefused: why, as logged (never a secret)
    // Header fields to send with the answer, in order: WWW-Authenticate with
    // 401, Retry-After (whole seconds) with 429.
    std::vector<std::pair<std::string, std::string>> headers;

    // `headers` as "Name: value\r\n" lines.
    std::string HeaderLines() const;
};

// What the authenticator did since it was made. Any thread may read them.
struct IntakeAuthCounters {
    std::atomic<uint64_t> passes{0};      // requests that passed a check (not in kNone)
    std::atomic<uint64_t> challenges{0};  // kChallenge verdicts
    std::atomic<uint64_t> failures{0};    // kRefused verdicts
    std::atomic<uint64_t> throttled{0};   // kThrottled verdicts
};

class CIntakeAuthenticator {
  public:
    using Clock = std::chrono::steady_clock;

    // The realm named in every challenge; Digest answers must carry it.
    static constexpr const char* kRealm = "Sentinex intake";
    // Refused logins of an address before it has to wait.
    static constexpr int kFreeFailures = 3;
    static constexpr std::chrono::seconds kInitialBackOff{1};
    static constexpr std::chrono::seconds kMaxBackOff{60};
    // An address with no failure for this long starts afresh.
    static constexpr std::chrono::seconds kRecordExpiry{600};
    // Most addresses with a failure record.
    static constexpr size_t kAddressLimit = 10000;
    // At most one failure line per address in this time.
    static constexpr std::chrono::seconds kLogInterval{60};
    // Bytes of a login from the wire put into a log line.
    static constexpr size_t kLoggedLoginMax = 32;

    // `clock` gives the time for the back-off and the log limit (tests pass a
    // fake one); steady_clock::now when empty. Starts in kNone mode.
    explicit CIntakeAuthenticator(std::function<Clock::time_point()> clock = {});
    ~CIntakeAuthenticator();
    CIntakeAuthenticator(const CIntakeAuthenticator&) = delete;
    CIntakeAuthenticator& operator=(const CIntakeAuthenticator&) = delete;

    // Replaces the settings for the checks that start after it returns.
    // `passwordsByLogin`: each account's login and password in clear, as
    // devices send them (CIntakeDeviceAccounts::GetPasswordsByLogin); an
    // account with an empty password never passes. With `basicAllowed` false
    // Basic credentials are refused unchecked (a failure, logged with that
    // reason): the owner passes false for a plain-HTTP port on which the
    // operator did not allow Basic. The back-off records are kept.
    void Configure(IntakeAuthMode mode, std::map<std::string, std::string> passwordsByLogin,
                   bool basicAllowed);

    // The verdict on one request: `method` and `uri` (the request target) as
    // sent, `authorization` the Authorization header's value (empty when there
    // is none), `peerAddress` the client's address as text. Safe on any
    // thread, concurrently.
    [[nodiscard]] IntakeAuthVerdict Check(const std::string& method, const std::string& uri,
                                          const std::string& authorization,
                                          const std::string& peerAddress);

    const IntakeAuthCounters& GetCounters() const { return counters_; }

  private:
    struct Settings;
    struct Attempt;
    struct PeerTable;

    Attempt Evaluate(const Settings& settings, const std::string& method, const std::string& uri,
                     const std::string& authorization) const;
    IntakeAuthVerdict Challenge(const Settings& settings, IntakeAuthOutcome outcome,
                                bool stale) const;
    // Whether `address` waits out a back-off at `now`; `wait` says how long.
    bool IsThrottled(const std::string& address, Clock::time_point now, std::chrono::seconds& wait);
    void ClearPeer(const std::string& address);
    // Notes a failure of `address`; the log lines it calls for, to be written
    // outside the table's lock.
    std::vector<std::string> RecordFailure(const std::string& address, Clock::time_point now,
                                           const std::string& reason, const std::string& login);

    const std::function<Clock::time_point()> clock_;
    // A password no device knows, checked for an unknown login so that it
    // costs what a known one does; and its hash.
    std::string dummyPassword_;
    std::string dummyHash_;

    std::mutex settingsLock_;  // guards settings_ (the pointer, not what it points to)
    std::shared_ptr<const Settings> settings_;
    std::unique_ptr<PeerTable> peers_;  // locks itself
    IntakeAuthCounters counters_;
};
