/*
 * Checks the Authorization header of alarm requests against the configured accounts, using Basic
 * or Digest, and keeps per-address failure records that throttle a peer with a doubling back-off.
 * Configure swaps in a whole Settings snapshot under settingsLock_; Check copies that pointer,
 * asks IsThrottled, runs Evaluate, and then either clears the peer's record, records a failure, or
 * builds a 401 through Challenge. Unknown logins and accounts without a password are compared
 * against a random dummy password, so their checks cost as much as real ones. The failure table
 * has its own mutex and a list that orders addresses by their last failure.
 */
#include "intake/intake_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <list>
#include <random>
#include <unordered_map>

#include "foundation/base64.h"
#include "foundation/logger.h"
#include "foundation/string_util.h"
#include "net/http_digest.h"

namespace {

// Reasons of a refusal, as logged.
constexpr const char* kReasonMalformed = "malformed credentials";
constexpr const char* kReasonScheme = "unsupported authorization scheme";
constexpr const char* kReasonBasicNotAllowed = "Basic is not allowed over plain HTTP";
constexpr const char* kReasonUnknownUser = "unknown user";
constexpr const char* kReasonWrongPassword = "wrong password";
constexpr const char* kReasonNoPassword = "the account has no password";
constexpr const char* kReasonRealm = "Digest answer for another realm";
constexpr const char* kReasonUri = "Digest answer for another URI";
constexpr const char* kReasonAlgorithm = "unsupported Digest algorithm or qop";
constexpr const char* kReasonReplayed = "replayed Digest nonce count";

// 16 random bytes, which become a 32-character hex password.
constexpr size_t kDummyPasswordBytes = 16;
constexpr int kUnauthorized = 401;
constexpr int kTooManyRequests = 429;

// Because blockedUntil never lies more than kMaxBackOff past lastFailure, DropExpired cannot
// remove a peer that is still blocked.
static_assert(CIntakeAuthenticator::kMaxBackOff < CIntakeAuthenticator::kRecordExpiry,
              "a record must outlive its back-off");

// Returns the raw digest bytes, or an empty string when hashing fails; an empty string never
// matches in SameBytes.
std::string Sha256(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
}

bool SameBytes(const std::string& a, const std::string& b) {
    // The comparison runs in constant time. An empty value never matches, so an account whose hash
    // is empty can never pass Basic.
    return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string RandomPassword() {
    unsigned char random[kDummyPasswordBytes];
    if (RAND_bytes(random, sizeof(random)) != 1) {
        // Used only when OpenSSL cannot supply random bytes.
        std::random_device device;
        for (unsigned char& byte : random) {
            byte = static_cast<unsigned char>(device());
        }
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    // Each byte becomes two hex digits, high nibble first; for example, 0x3f becomes "3f".
    for (unsigned char byte : random) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

// A login from the wire as it may appear in a log line.
std::string LoggedLogin(const std::string& login) {
    // A login longer than kLoggedLoginMax bytes is cut to that length and shown with "...".
    if (login.size() <= CIntakeAuthenticator::kLoggedLoginMax) {
        return EscapeForLog(login);
    }
    return EscapeForLog(std::string_view(login).substr(0, CIntakeAuthenticator::kLoggedLoginMax)) +
           "...";
}

IntakeAuthVerdict Passed(std::string login) {
    IntakeAuthVerdict verdict;
    verdict.outcome = IntakeAuthOutcome::kPass;
    // Status code 0: the request goes on and nothing needs to be sent.
    verdict.statusCode = 0;
    verdict.login = std::move(login);
    return verdict;
}

}  // namespace

std::string IntakeAuthVerdict::HeaderLines() const {
    std::string lines;
    for (const auto& [name, value] : headers) {
        // Produces one "Name: value\r\n" line per header, or an empty string when there are none.
        lines += name + ": " + value + "\r\n";
    }
    return lines;
}

struct CIntakeAuthenticator::Settings {
    struct Account {
        std::string password;  // in clear; empty: the account never passes
        std::string hash;      // SHA-256 of the password, for the Basic comparison
    };
    IntakeAuthMode mode = IntakeAuthMode::kNone;
    bool basicAllowed = false;
    // The transparent comparator lets find take the login without building another key.
    std::map<std::string, Account, std::less<>> accounts;
};

// What the credentials of one request came to, before the back-off.
struct CIntakeAuthenticator::Attempt {
    IntakeAuthOutcome outcome = IntakeAuthOutcome::kChallenge;
    bool stale = false;  // kChallenge: the Digest nonce is to be renewed
    std::string login;   // as the device sent it; empty when none could be read
    std::string reason;  // kRefused
};

// The failure records of the peer addresses, oldest last failure first.
struct CIntakeAuthenticator::PeerTable {
    struct Peer {
        int failures = 0;  // since the record began
        Clock::time_point lastFailure;
        Clock::time_point blockedUntil;  // no check before this
        bool logged = false;             // a failure line was written ...
        Clock::time_point lastLine;      // ... at this time
        int unlogged = 0;                // failures since that line, not written
        // This peer's node in `order`, which lets ClearPeer remove it and RecordFailure move it in
        // constant time.
        std::list<std::string>::iterator order;
    };

    // Forgets the records with no failure for kRecordExpiry.
    void DropExpired(Clock::time_point now) {
        // RecordFailure moves every failing address to the end, so `order` stays sorted by
        // lastFailure and the loop can stop at the first record that has not expired. Every
        // address in `order` also has an entry in `peers`, so at() finds it.
        while (!order.empty() && now - peers.at(order.front()).lastFailure >= kRecordExpiry) {
            peers.erase(order.front());
            order.pop_front();
        }
    }

    std::mutex lock;  // guards peers and order
    std::unordered_map<std::string, Peer> peers;
    std::list<std::string> order;  // addresses by last failure, oldest first
};

// A null clock falls back to Clock::now. The dummy password is drawn once for each authenticator.
CIntakeAuthenticator::CIntakeAuthenticator(std::function<Clock::time_point()> clock)
    : clock_(clock ? std::move(clock) : std::function<Clock::time_point()>(&Clock::now)),
      dummyPassword_(RandomPassword()),
      dummyHash_(Sha256(dummyPassword_)),
      settings_(std::make_shared<const Settings>()),
      peers_(std::make_unique<PeerTable>()) {}

CIntakeAuthenticator::~CIntakeAuthenticator() = default;

void CIntakeAuthenticator::Configure(IntakeAuthMode mode,
                                     std::map<std::string, std::string> passwordsByLogin,
                                     bool basicAllowed) {
    auto settings = std::make_shared<Settings>();
    settings->mode = mode;
    settings->basicAllowed = basicAllowed;
    for (auto& [login, password] : passwordsByLogin) {
        Settings::Account account;
        // An empty password gets an empty hash, so that account never passes Basic.
        account.hash = password.empty() ? std::string() : Sha256(password);
        account.password = std::move(password);
        settings->accounts.emplace(login, std::move(account));
    }
    // The snapshot is fully built before the lock is taken; a Check already running keeps the old
    // one.
    std::lock_guard<std::mutex> guard(settingsLock_);
    settings_ = std::move(settings);
}

IntakeAuthVerdict CIntakeAuthenticator::Check(const std::string& method, const std::string& uri,
                                              const std::string& authorization,
                                              const std::string& peerAddress) {
    std::shared_ptr<const Settings> settings;
    {
        std::lock_guard<std::mutex> guard(settingsLock_);
        settings = settings_;
    }
    // In kNone mode the request passes before any failure record is consulted.
    if (settings->mode == IntakeAuthMode::kNone) {
        return Passed(std::string());
    }
    const Clock::time_point now = clock_();
    std::chrono::seconds wait{0};
    // A blocked peer's credentials are not even evaluated, and the attempt is not recorded as a
    // failure.
    if (IsThrottled(peerAddress, now, wait)) {
        counters_.throttled.fetch_add(1, std::memory_order_relaxed);
        IntakeAuthVerdict verdict;
        verdict.outcome = IntakeAuthOutcome::kThrottled;
        verdict.statusCode = kTooManyRequests;
        verdict.headers.emplace_back("Retry-After", std::to_string(wait.count()));
        return verdict;
    }

    Attempt attempt = Evaluate(*settings, method, uri, authorization);
    switch (attempt.outcome) {
        case IntakeAuthOutcome::kPass: {
            // A successful login erases the peer's record, which resets both its failure count and
            // its back-off.
            ClearPeer(peerAddress);
            counters_.passes.fetch_add(1, std::memory_order_relaxed);
            return Passed(std::move(attempt.login));
        }
        case IntakeAuthOutcome::kRefused: {
            counters_.failures.fetch_add(1, std::memory_order_relaxed);
            // The lines are built while the table lock is held, and written here after it is
            // released.
            for (const std::string& line :
                 RecordFailure(peerAddress, now, attempt.reason, attempt.login)) {
                SX_LOG("%s", line.c_str());
            }
            IntakeAuthVerdict verdict = Challenge(*settings, IntakeAuthOutcome::kRefused, false);
            verdict.reason = std::move(attempt.reason);
            return verdict;
        }
        // Evaluate never returns kThrottled, so only kChallenge actually arrives here. A challenge
        // is not a failure and leaves no record.
        case IntakeAuthOutcome::kChallenge:
        case IntakeAuthOutcome::kThrottled:
            break;
    }
    counters_.challenges.fetch_add(1, std::memory_order_relaxed);
    return Challenge(*settings, IntakeAuthOutcome::kChallenge, attempt.stale);
}

CIntakeAuthenticator::Attempt CIntakeAuthenticator::Evaluate(
    const Settings& settings, const std::string& method, const std::string& uri,
    const std::string& authorization) const {
    Attempt attempt;
    const std::string text = TrimString(authorization);
    if (text.empty()) {
        // The outcome is still the default kChallenge.
        return attempt;  // no credentials: the challenge
    }
    attempt.outcome = IntakeAuthOutcome::kRefused;
    // The scheme is the text up to the first blank or tab, and the rest is trimmed; "Digest  a=b"
    // gives the scheme "Digest" and the rest "a=b".
    const size_t schemeEnd = text.find_first_of(" \t");
    const std::string_view scheme = std::string_view(text).substr(0, schemeEnd);
    const std::string rest =
        schemeEnd == std::string::npos ? std::string() : TrimString(text.substr(schemeEnd));

    if (EqualsNoCase(scheme, "Basic")) {
        std::string decoded;
        // The login ends at the first colon, so a password may itself contain colons; "cam:pa:ss"
        // gives the login "cam" and the password "pa:ss".
        const size_t colon =
            Base64Decode(rest, decoded) < 0 ? std::string::npos : decoded.find(':');
        if (colon == std::string::npos) {
            attempt.reason = kReasonMalformed;
            return attempt;
        }
        attempt.login = decoded.substr(0, colon);
        if (!settings.basicAllowed) {
            // Over plain HTTP the password is in the clear on the wire: it is
            // not even compared, so that nobody can try passwords this way.
            attempt.reason = kReasonBasicNotAllowed;
            return attempt;
        }
        const auto found = settings.accounts.find(attempt.login);
        const bool known = found != settings.accounts.end();
        // An unknown login is compared against a password nobody knows, so
        // that it takes as long as a known one.
        const std::string& stored = known ? found->second.hash : dummyHash_;
        // The hash is computed whether or not the login is known, so both cases cost alike.
        const bool same = SameBytes(Sha256(std::string_view(decoded).substr(colon + 1)), stored);
        if (same && known) {
            attempt.outcome = IntakeAuthOutcome::kPass;
            return attempt;
        }
        // An account without a password has an empty hash, so it always ends up here with
        // kReasonNoPassword.
        attempt.reason = !known                           ? kReasonUnknownUser
                         : found->second.password.empty() ? kReasonNoPassword
                                                          : kReasonWrongPassword;
        return attempt;
    }

    if (!EqualsNoCase(scheme, "Digest")) {
        attempt.reason = kReasonScheme;
        return attempt;
    }
    DigestCredentials credentials;
    // The whole header is passed to the parser, scheme included.
    if (!ParseDigestAuthorization(text, credentials)) {
        attempt.reason = kReasonMalformed;
        return attempt;
    }
    attempt.login = credentials.username;
    // An answer made for another realm or another request target is no answer
    // for this one. Only what our challenge offers is taken: an auth-int or a
    // session answer would be checked against hashes it was not made from.
    if (credentials.realm != kRealm) {
        attempt.reason = kReasonRealm;
        return attempt;
    }
    if (credentials.uri != uri) {
        attempt.reason = kReasonUri;
        return attempt;
    }
    if (!(EqualsNoCase(credentials.algorithm, "md5") ||
          EqualsNoCase(credentials.algorithm, "sha-256")) ||
        !(credentials.qop.empty() || EqualsNoCase(credentials.qop, "auth"))) {
        attempt.reason = kReasonAlgorithm;
        return attempt;
    }
    const auto found = settings.accounts.find(credentials.username);
    const bool usable = found != settings.accounts.end() && !found->second.password.empty();
    // Logins that are unknown or have no password are checked against the dummy password.
    const std::string& password = usable ? found->second.password : dummyPassword_;
    bool stale = false;
    // Also reports whether the nonce is stale; the request passes only for a usable account.
    if (VerifyDigestResponse(credentials, method, password, &stale) && usable) {
        attempt.outcome = IntakeAuthOutcome::kPass;
        return attempt;
    }
    // Both kinds of login pay for the second hash, so that their failures
    // cost alike.
    const bool matches = DigestResponseMatches(credentials, method, password) && usable;
    // The checks run in this order: unusable account, then wrong password, then a matching
    // response over a nonce that is not stale yet still live (so its count was replayed). What is
    // left is the right password over a dead nonce.
    if (!usable) {
        attempt.reason = found == settings.accounts.end() ? kReasonUnknownUser : kReasonNoPassword;
    } else if (!matches) {
        attempt.reason = kReasonWrongPassword;
    } else if (!stale && CDigestNonceStore::Process().IsLive(credentials.nonce,
                                                             CDigestNonceStore::Clock::now())) {
        attempt.reason = kReasonReplayed;
    } else {
        // The right password over a nonce that expired or that this process
        // never gave (the agent restarted): a fresh nonce, no failure.
        attempt.outcome = IntakeAuthOutcome::kChallenge;
        attempt.stale = true;
    }
    return attempt;
}

IntakeAuthVerdict CIntakeAuthenticator::Challenge(const Settings& settings,
                                                  IntakeAuthOutcome outcome, bool stale) const {
    IntakeAuthVerdict verdict;
    verdict.outcome = outcome;
    verdict.statusCode = kUnauthorized;
    // A stale renewal always gets a Digest challenge, because the device answered with Digest,
    // even in Basic mode; every mode other than kBasic also gets Digest.
    if (settings.mode == IntakeAuthMode::kBasic && !stale) {
        verdict.headers.emplace_back("WWW-Authenticate",
                                     FormatString("Basic realm=\"%s\", charset=\"UTF-8\"", kRealm));
        return verdict;
    }
    verdict.headers.emplace_back("WWW-Authenticate", MakeDigestChallenge(kRealm, stale));
    return verdict;
}

bool CIntakeAuthenticator::IsThrottled(const std::string& address, Clock::time_point now,
                                       std::chrono::seconds& wait) {
    std::lock_guard<std::mutex> guard(peers_->lock);
    const auto found = peers_->peers.find(address);
    // The peer is not throttled if it has no record or its block has already ended.
    if (found == peers_->peers.end() || now >= found->second.blockedUntil) {
        return false;
    }
    // Whole seconds, rounded up: a client that waits as told is let through.
    wait = std::chrono::ceil<std::chrono::seconds>(found->second.blockedUntil - now);
    return true;
}

void CIntakeAuthenticator::ClearPeer(const std::string& address) {
    std::lock_guard<std::mutex> guard(peers_->lock);
    const auto found = peers_->peers.find(address);
    if (found != peers_->peers.end()) {
        // The address is removed from both containers, keeping `order` and `peers` in step.
        peers_->order.erase(found->second.order);
        peers_->peers.erase(found);
    }
}

std::vector<std::string> CIntakeAuthenticator::RecordFailure(const std::string& address,
                                                             Clock::time_point now,
                                                             const std::string& reason,
                                                             const std::string& login) {
    std::vector<std::string> lines;
    std::lock_guard<std::mutex> guard(peers_->lock);
    PeerTable& table = *peers_;
    // Expired records go first, so they do not count toward kAddressLimit.
    table.DropExpired(now);
    auto found = table.peers.find(address);
    if (found == table.peers.end()) {
        if (table.peers.size() >= kAddressLimit) {
            // At the limit, the address whose last failure is oldest is evicted.
            table.peers.erase(table.order.front());
            table.order.pop_front();
        }
        found = table.peers.emplace(address, PeerTable::Peer()).first;
        found->second.order = table.order.insert(table.order.end(), address);
    } else {
        // splice moves the node to the end without invalidating the iterator stored in the record.
        table.order.splice(table.order.end(), table.order, found->second.order);
    }
    PeerTable::Peer& peer = found->second;
    ++peer.failures;
    peer.lastFailure = now;

    const std::string shownAddress = EscapeForLog(address);
    // A line is written for the first failure and again once kLogInterval has passed since the
    // last line. Failures in between only raise `unlogged`, which the next line reports.
    if (!peer.logged || now - peer.lastLine >= kLogInterval) {
        std::string line = FormatString("WARN - Alarm request from %s refused: %s",
                                        shownAddress.c_str(), reason.c_str());
        if (!login.empty()) {
            line += " (user '" + LoggedLogin(login) + "')";
        }
        if (peer.unlogged > 0) {
            line += FormatString(" and %d more since the last line", peer.unlogged);
        }
        lines.push_back(line + "\r\n");
        peer.logged = true;
        peer.lastLine = now;
        peer.unlogged = 0;
    } else {
        ++peer.unlogged;
    }

    // The first kFreeFailures failures cost nothing. Failure kFreeFailures+1 waits
    // kInitialBackOff, the next one twice that, then four times, and so on.
    if (peer.failures > kFreeFailures) {
        std::chrono::seconds backOff = kInitialBackOff;
        // The loop stops once kMaxBackOff is reached, so a long run of failures cannot overflow
        // the duration; std::min then trims the last doubling.
        for (int i = kFreeFailures + 1; i < peer.failures && backOff < kMaxBackOff; ++i) {
            backOff *= 2;
        }
        backOff = std::min(backOff, kMaxBackOff);
        peer.blockedUntil = now + backOff;
        // Written only when the record first becomes blocked. A record reset by ClearPeer or
        // expiry starts counting again and can write this line once more.
        if (peer.failures == kFreeFailures + 1) {
            lines.push_back(FormatString(
                "WARN - Alarm requests from %s slowed down: %d failed logins, next try in %lld "
                "s\r\n",
                shownAddress.c_str(), peer.failures, static_cast<long long>(backOff.count())));
        }
    }
    return lines;
}
