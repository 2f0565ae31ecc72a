// The alarm endpoint's credential check: Basic and Digest answers (the Digest
// ones built by the client side of net/http_digest.h, so both sides meet),
// the back-off per address on a fake clock, the bounded address table, the
// log lines, and checks running while the settings change.

#include "intake/intake_auth.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base64.h"
#include "foundation/string_util.h"
#include "net/http_digest.h"
#include "net/my_http.h"
#include "support/log_capture.h"

namespace {

using Outcome = IntakeAuthOutcome;
using std::chrono::seconds;

// The one URI every check in this file names, both in Check and in the Digest answers; the
// "digest: another URI" case answers for a different path so the two disagree.
constexpr const char* kUri = "/alarm/event?type=1";
// Compared as a prefix of the WWW-Authenticate value (rfind at 0), so the Basic refusals must
// start with exactly this text.
constexpr const char* kBasicChallenge = "Basic realm=\"Sentinex intake\", charset=\"UTF-8\"";
// Ends with the opening quote of the nonce, so ChallengeOver can append a nonce and close it.
constexpr const char* kDigestChallengeStart =
    "Digest algorithm=SHA-256, realm=\"Sentinex intake\", qop=\"auth\", nonce=\"";
// Passwords no log line may hold.
constexpr const char* kGatePassword = "G4te-Secret!";
// Refused by every account in kAccounts, and also checked against the log so it never appears
// there.
constexpr const char* kWrongPassword = "Wr0ng-Guess?";

// Two accounts; the cases log in as "gate" or "door", and "nobody" stands for a login absent from
// this map.
const std::map<std::string, std::string> kAccounts = {{"gate", kGatePassword},
                                                      {"door", "D00r-Secret"}};

std::string Basic(const std::string& login, const std::string& password) {
    return "Basic " + Base64Encode(login + ":" + password);
}

// The client's reading of a WWW-Authenticate value.
DigestContext ReadChallenge(const std::string& challenge) {
    // Wraps the bare header value into a whole 401 response, because the client parser reads
    // responses, not single values; if it cannot read the challenge, the EXPECT fails the case
    // that asked.
    DigestContext context;
    EXPECT_TRUE(CMyHttp::CheckDigestAuth(
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + challenge + "\r\n\r\n", context));
    return context;
}

// The client's Authorization value answering the challenge in `context`.
std::string Answer(DigestContext& context, const std::string& login, const std::string& password,
                   const std::string& uri = kUri) {
    // The builder returns a complete header line. The next two lines check that it starts with the
    // header name, then keep only the value between that name and the two line-end characters.
    const std::string line = BuildDigestAuthorization(context, "POST", login, password, uri);
    const std::string prefix = "Authorization: ";
    // rfind with position 0 only matches at the start, so this is a starts-with test.
    EXPECT_EQ(line.rfind(prefix, 0), 0u);
    return line.substr(prefix.size(), line.size() - prefix.size() - 2);
}

// A challenge over a nonce of our own making: registered as issued `age`
// ago, or never when `age` is negative.
std::string ChallengeOver(const std::string& nonce, seconds age) {
    // A negative age leaves the nonce unregistered, which is how the "never given" case makes a
    // nonce the store does not know.
    if (age >= seconds(0)) {
        // Registered in the process-wide store, timed against that store's own clock, not the
        // fixture's fake now_, so the age is counted back from the real present.
        CDigestNonceStore::Process().Add(nonce, CDigestNonceStore::Clock::now() - age);
    }
    // The fixed opaque keeps the challenge's shape; the client copies it into its answer.
    return std::string(kDigestChallengeStart) + nonce + "\", opaque=\"00000001\"";
}

class IntakeAuthTest : public ::testing::Test {
  protected:
    // The authenticator reads the time only through this lambda, so each test moves time by
    // changing now_. now_ is declared before auth_, so it is set before auth_ is built.
    IntakeAuthTest() : auth_([this] { return now_; }) {}

  public:  // for the cases' makers
    // Every check here is a POST to kUri; only the Authorization value and the peer address vary.
    IntakeAuthVerdict Check(const std::string& authorization, const std::string& address) {
        return auth_.Check("POST", kUri, authorization, address);
    }
    // The challenge a request without credentials gets.
    std::string ChallengeFor(const std::string& address) {
        // An empty Authorization must draw a challenge. When no header comes back the result is
        // empty and the following ReadChallenge fails its own expectation.
        const IntakeAuthVerdict verdict = Check("", address);
        EXPECT_EQ(verdict.outcome, Outcome::kChallenge);
        return verdict.headers.empty() ? std::string() : verdict.headers[0].second;
    }

  protected:
    // Declared before auth_, so it is in place before any check can write a line.
    LogCapture log_;
    // Starts one hour past the clock's epoch; the tests only ever move it forward.
    CIntakeAuthenticator::Clock::time_point now_ =
        CIntakeAuthenticator::Clock::time_point() + std::chrono::hours(1);
    // Declared after now_ so the clock lambda above never reads an unset time.
    CIntakeAuthenticator auth_;
};

}  // namespace

// Each case runs under its own mode and Basic permission against a fresh address, so one case's
// refusals never slow down the next.
TEST_F(IntakeAuthTest, BasicAndDigestCredentials) {
    using Make = std::function<std::string(IntakeAuthTest&, const std::string& address)>;
    // One row of the table: the settings to apply, how to build the Authorization value, and the
    // verdict expected.
    struct Case {
        const char* label;
        IntakeAuthMode mode;
        bool basicAllowed;
        Make authorization;
        Outcome outcome;
        // Matched against verdict.login on a pass and verdict.reason otherwise.
        const char* detail;     // kPass: the login; kRefused: the reason
        const char* challenge;  // how the WWW-Authenticate value starts; "" for none
        bool stale;
    };
    // No Authorization at all.
    const Make none = [](IntakeAuthTest&, const std::string&) { return std::string(); };
    // A Digest answer to a fresh challenge; `adjust` changes the client's
    // choices before it answers.
    auto digest = [](std::string login, std::string password, std::string uri = kUri,
                     std::function<void(DigestContext&)> adjust = {}) -> Make {
        // Asks the authenticator under test for a challenge at the same address first, so the
        // answer carries a nonce the server really issued. That extra request is itself a check
        // and comes back as kChallenge.
        return [=](IntakeAuthTest& test, const std::string& address) {
            DigestContext context = ReadChallenge(test.ChallengeFor(address));
            if (adjust) {
                adjust(context);
            }
            return Answer(context, login, password, uri);
        };
    };
    auto digestOver = [](seconds age, std::string password) -> Make {
        // Skips the authenticator's challenge and answers one made in ChallengeOver, so the
        // nonce's age (or whether it was registered at all) is set by the case.
        return [=](IntakeAuthTest&, const std::string&) {
            std::string nonce;
            std::string opaque;
            MakeDigestNonce(nonce, opaque);  // a fresh random text
            // The prefix makes the text differ from anything MakeDigestNonce returns, so the store
            // only knows it if ChallengeOver registers it.
            nonce = "X" + nonce;             // ... that this process did not give out
            DigestContext context = ReadChallenge(ChallengeOver(nonce, age));
            return Answer(context, "gate", password);
        };
    };
    // Sends a right answer once, checking that it passes, and returns the very same text, so the
    // loop sends the same nonce count a second time.
    const Make replayed = [](IntakeAuthTest& test, const std::string& address) {
        DigestContext context = ReadChallenge(test.ChallengeFor(address));
        const std::string answer = Answer(context, "gate", kGatePassword);
        EXPECT_EQ(test.Check(answer, address).outcome, Outcome::kPass);
        return answer;
    };
    const auto kDigest = IntakeAuthMode::kDigest;
    const auto kBasic = IntakeAuthMode::kBasic;
    // Both Basic and Digest refusals carry a fresh challenge of the configured mode. A stale nonce
    // with the right password is answered with a new challenge marked stale, not a refusal. The
    // same stale nonce with a wrong password is refused outright with no stale mark. In kBasic
    // mode with Basic not allowed, a Digest answer over an unregistered nonce still passes, as the
    // "right, to a Basic challenge" case expects.
    const Case cases[] = {
        {"no check", IntakeAuthMode::kNone, false,
         [](IntakeAuthTest&, const std::string&) { return std::string("Basic !!"); },
         Outcome::kPass, "", "", false},
        {"basic: none", kBasic, true, none, Outcome::kChallenge, "", kBasicChallenge, false},
        {"basic: right", kBasic, true,
         [](IntakeAuthTest&, const std::string&) { return Basic("gate", kGatePassword); },
         Outcome::kPass, "gate", "", false},
        {"basic: scheme in lower case, blanks around", kBasic, true,
         [](IntakeAuthTest&, const std::string&) {
             return "  basic   " + Base64Encode(std::string("door:D00r-Secret")) + " ";
         },
         Outcome::kPass, "door", "", false},
        {"basic: wrong password", kBasic, true,
         [](IntakeAuthTest&, const std::string&) { return Basic("gate", kWrongPassword); },
         Outcome::kRefused, "wrong password", kBasicChallenge, false},
        {"basic: a password with a colon is whole", kBasic, true,
         [](IntakeAuthTest&, const std::string&) {
             return Basic("gate", std::string(kGatePassword) + ":x");
         },
         Outcome::kRefused, "wrong password", kBasicChallenge, false},
        {"basic: unknown user", kBasic, true,
         [](IntakeAuthTest&, const std::string&) { return Basic("nobody", kGatePassword); },
         Outcome::kRefused, "unknown user", kBasicChallenge, false},
        {"basic: not Base64", kBasic, true,
         [](IntakeAuthTest&, const std::string&) { return std::string("Basic !!!"); },
         Outcome::kRefused, "malformed credentials", kBasicChallenge, false},
        {"basic: no colon", kBasic, true,
         [](IntakeAuthTest&, const std::string&) { return "Basic " + Base64Encode("gate"); },
         Outcome::kRefused, "malformed credentials", kBasicChallenge, false},
        {"basic: not allowed, even with the right password", kBasic, false,
         [](IntakeAuthTest&, const std::string&) { return Basic("gate", kGatePassword); },
         Outcome::kRefused, "Basic is not allowed over plain HTTP", kBasicChallenge, false},
        {"basic to a digest challenge", kDigest, true,
         [](IntakeAuthTest&, const std::string&) { return Basic("gate", kGatePassword); },
         Outcome::kPass, "gate", "", false},
        {"another scheme", kDigest, true,
         [](IntakeAuthTest&, const std::string&) { return std::string("Bearer abc"); },
         Outcome::kRefused, "unsupported authorization scheme", kDigestChallengeStart, false},
        {"digest: none", kDigest, false, none, Outcome::kChallenge, "", kDigestChallengeStart,
         false},
        {"digest: right (SHA-256)", kDigest, false, digest("gate", kGatePassword), Outcome::kPass,
         "gate", "", false},
        {"digest: right (MD5)", kDigest, false,
         digest("door", "D00r-Secret", kUri, [](DigestContext& c) { c.algorithm = "MD5"; }),
         Outcome::kPass, "door", "", false},
        {"digest: right, to a Basic challenge", kBasic, false,
         [](IntakeAuthTest&, const std::string&) {
             std::string nonce;
             std::string opaque;
             MakeDigestNonce(nonce, opaque);
             DigestContext context = ReadChallenge(ChallengeOver(nonce, seconds(-1)));
             return Answer(context, "gate", kGatePassword);
         },
         Outcome::kPass, "gate", "", false},
        {"digest: wrong password", kDigest, false, digest("gate", kWrongPassword),
         Outcome::kRefused, "wrong password", kDigestChallengeStart, false},
        {"digest: unknown user", kDigest, false, digest("nobody", kGatePassword), Outcome::kRefused,
         "unknown user", kDigestChallengeStart, false},
        {"digest: another URI", kDigest, false, digest("gate", kGatePassword, "/alarm/other"),
         Outcome::kRefused, "Digest answer for another URI", kDigestChallengeStart, false},
        {"digest: another realm", kDigest, false,
         digest("gate", kGatePassword, kUri, [](DigestContext& c) { c.realm = "KSR"; }),
         Outcome::kRefused, "Digest answer for another realm", kDigestChallengeStart, false},
        {"digest: auth-int", kDigest, false,
         digest("gate", kGatePassword, kUri, [](DigestContext& c) { c.qop = "auth-int"; }),
         Outcome::kRefused, "unsupported Digest algorithm or qop", kDigestChallengeStart, false},
        {"digest: fields missing", kDigest, false,
         [](IntakeAuthTest&, const std::string&) {
             return std::string("Digest username=\"gate\", realm=\"Sentinex intake\"");
         },
         Outcome::kRefused, "malformed credentials", kDigestChallengeStart, false},
        {"digest: replayed nonce count", kDigest, false, replayed, Outcome::kRefused,
         "replayed Digest nonce count", kDigestChallengeStart, false},
        {"digest: stale nonce, right password", kDigest, false,
         digestOver(kDigestNonceLifetime + seconds(1), kGatePassword), Outcome::kChallenge, "",
         kDigestChallengeStart, true},
        {"digest: stale nonce, wrong password", kDigest, false,
         digestOver(kDigestNonceLifetime + seconds(1), kWrongPassword), Outcome::kRefused,
         "wrong password", kDigestChallengeStart, false},
        // An agent that restarted knows none of the nonces it gave out.
        {"digest: nonce never given, right password", kDigest, false,
         digestOver(seconds(-1), kGatePassword), Outcome::kChallenge, "", kDigestChallengeStart,
         true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string address = FormatString("10.0.%d.1", ++index);
        // Configured before the maker runs, because the Digest makers request their challenge
        // under the settings of this case.
        auth_.Configure(c.mode, kAccounts, c.basicAllowed);
        const std::string authorization = c.authorization(*this, address);
        const IntakeAuthVerdict verdict = Check(authorization, address);
        EXPECT_EQ(verdict.outcome, c.outcome);
        // A challenge is a 401 too; only a pass carries no status (0).
        EXPECT_EQ(verdict.statusCode, c.outcome == Outcome::kPass ? 0 : 401);
        EXPECT_EQ(c.outcome == Outcome::kPass ? verdict.login : verdict.reason, c.detail);
        // An empty challenge prefix means the verdict must carry no header at all.
        if (std::string(c.challenge).empty()) {
            EXPECT_TRUE(verdict.headers.empty());
            continue;
        }
        ASSERT_EQ(verdict.headers.size(), 1u);
        EXPECT_EQ(verdict.headers[0].first, "WWW-Authenticate");
        const std::string& value = verdict.headers[0].second;
        EXPECT_EQ(value.rfind(c.challenge, 0), 0u) << value;
        // A stale challenge carries this mark as its last parameter. The size test keeps compare
        // from starting before the beginning of a short value.
        const std::string staleMark = ", stale=true";
        EXPECT_EQ(
            value.size() > staleMark.size() &&
                value.compare(value.size() - staleMark.size(), staleMark.size(), staleMark) == 0,
            c.stale)
            << value;
        // HeaderLines renders each header as "name: value" followed by CRLF.
        EXPECT_EQ(verdict.HeaderLines(), "WWW-Authenticate: " + value + "\r\n");
    }
    // A refusal says why and for whom, but never what was sent.
    const std::string lines = log_.Lines();
    // The fifth case's refusal names the user but not the password.
    EXPECT_NE(lines.find("[CIntakeAuthenticator::Check]WARN - Alarm request from 10.0.5.1 "
                         "refused: wrong password (user 'gate')\r\n"),
              std::string::npos)
        << lines;
    // A malformed header yields no user, so this line has no user part.
    EXPECT_NE(lines.find("WARN - Alarm request from 10.0.8.1 refused: malformed credentials\r\n"),
              std::string::npos)
        << lines;
    // The Base64 of a right Basic login, which must not be logged either.
    const std::string basicValue = Basic("gate", kGatePassword).substr(6);
    // The "username=" and "response=" fields belong to Digest answers; their absence shows no
    // Digest header reaches the log.
    for (const std::string& secret :
         {std::string(kGatePassword), std::string(kWrongPassword), std::string("D00r-Secret"),
          basicValue, std::string("username="), std::string("response=")}) {
        EXPECT_EQ(lines.find(secret), std::string::npos) << secret << "\n" << lines;
    }
}

// Refused logins make their address wait longer and longer, up to a bound;
// a waiting address is answered 429 without a check; a pass or a quiet
// period starts it afresh; the log gets one line per address and minute.
TEST_F(IntakeAuthTest, BackOffGrowsToItsBoundAndAPassClearsIt) {
    // Basic allowed, so each check here goes straight to the password and the tests can count
    // refusals directly.
    auth_.Configure(IntakeAuthMode::kBasic, kAccounts, true);
    const std::string address = "192.0.2.7";
    const std::string wrong = Basic("gate", kWrongPassword);
    const std::string right = Basic("gate", kGatePassword);
    // As the timeline below shows, this is four refusals at the same instant; the last of them
    // starts the back-off.
    for (int i = 0; i < CIntakeAuthenticator::kFreeFailures + 1; ++i) {
        EXPECT_EQ(Check(wrong, address).outcome, Outcome::kRefused) << i;
    }
    // The wait doubles with each failure and stops at 60 s; the last two rounds show the bound
    // holding.
    const int expected[] = {1, 2, 4, 8, 16, 32, 60, 60};
    for (const int wait : expected) {
        // Even the right password waits: nothing is checked.
        const IntakeAuthVerdict throttled = Check(right, address);
        EXPECT_EQ(throttled.outcome, Outcome::kThrottled) << wait;
        EXPECT_EQ(throttled.statusCode, 429);
        EXPECT_EQ(throttled.HeaderLines(), FormatString("Retry-After: %d\r\n", wait));
        // One millisecond before the wait ends, the address is still held back.
        now_ += seconds(wait) - std::chrono::milliseconds(1);
        EXPECT_EQ(Check(right, address).outcome, Outcome::kThrottled) << wait;
        // At exactly the wait, the wrong password is checked again; its refusal doubles the next
        // wait.
        now_ += std::chrono::milliseconds(1);
        EXPECT_EQ(Check(wrong, address).outcome, Outcome::kRefused) << wait;
    }
    // Another address is not held back.
    EXPECT_EQ(Check(right, "192.0.2.8").outcome, Outcome::kPass);

    // The last wait ended at 183 s, so this moves to 243 s, where the right password passes and
    // the record is cleared.
    now_ += CIntakeAuthenticator::kMaxBackOff;
    EXPECT_EQ(Check(right, address).outcome, Outcome::kPass);
    for (int i = 0; i < CIntakeAuthenticator::kFreeFailures + 1; ++i) {
        EXPECT_EQ(Check(wrong, address).outcome, Outcome::kRefused) << "after the pass " << i;
    }
    // After the pass the address counts from zero, so the same number of failures brings it back
    // to throttling.
    EXPECT_EQ(Check(wrong, address).outcome, Outcome::kThrottled);

    // Failures spread wider than the quiet period never add up.
    const std::string slow = "192.0.2.9";
    // Each round stops one failure short of throttling, then waits out kRecordExpiry so the record
    // is gone before the next round.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < CIntakeAuthenticator::kFreeFailures; ++i) {
            EXPECT_EQ(Check(wrong, slow).outcome, Outcome::kRefused) << round << " " << i;
        }
        // After this wait the next failure starts a new record.
        now_ += CIntakeAuthenticator::kRecordExpiry;
    }

    const IntakeAuthCounters& counters = auth_.GetCounters();
    EXPECT_EQ(counters.passes.load(), 2u);
    EXPECT_EQ(counters.failures.load(), 4u + 8u + 4u + 9u);
    EXPECT_EQ(counters.throttled.load(), 16u + 1u);
    EXPECT_EQ(counters.challenges.load(), 0u);

    // 192.0.2.7 failed at 0 s (4 times), 1, 3, 7, 15, 31, 63, 123 and 183 s,
    // and after its pass at 243 s 4 times more, as a new address; 192.0.2.9
    // three times, each time as a new address.
    const std::string refused =
        "[CIntakeAuthenticator::Check]WARN - Alarm request from 192.0.2.7 refused: wrong password "
        "(user 'gate')";
    // Written once, when an address starts to wait; it appears a second time when the cleared
    // address starts over.
    const std::string slowedDown =
        "[CIntakeAuthenticator::Check]WARN - Alarm requests from 192.0.2.7 slowed down: 4 failed "
        "logins, next try in 1 s\r\n";
    // Each slow round is a new record, so each round's first refusal is logged and its other two
    // are not.
    const std::string slowRefused =
        "[CIntakeAuthenticator::Check]WARN - Alarm request from 192.0.2.9 refused: wrong password "
        "(user 'gate')\r\n";
    // One refused line per address per minute. The line at 63 s counts the 8 held back since 0 s:
    // three more at 0 s and those at 1, 3, 7, 15 and 31 s. The lines at 123 and 183 s come a
    // minute apart with nothing held back between. The line at 243 s is the first for the address
    // as a new one.
    EXPECT_EQ(log_.Lines(), refused + "\r\n" + slowedDown + refused +
                                " and 8 more since the last line\r\n" + refused + "\r\n" + refused +
                                "\r\n" + refused + "\r\n" + slowedDown + slowRefused + slowRefused +
                                slowRefused);
}

// A login from the wire reaches the log escaped and cut short; an address
// that goes on failing is written once a minute, with the count between.
TEST_F(IntakeAuthTest, LoggedLoginsAreEscapedAndCut) {
    // Basic not allowed, so even the right password is refused and the login reaches the log line.
    auth_.Configure(IntakeAuthMode::kBasic, kAccounts, false);
    // A CR and LF from the wire that could end a log line, followed by enough padding to go past
    // the cut.
    const std::string login = "evil\r\nINFO - forged line " + std::string(40, 'x');
    EXPECT_EQ(Check(Basic(login, kGatePassword), "198.51.100.1").outcome, Outcome::kRefused);
    // The login is cut to its first 32 characters (4 of "evil", CR, LF, 19 of the text, 7 x's),
    // then written with CR and LF as \r and \n and with "..." appended.
    EXPECT_EQ(
        log_.Lines(),
        "[CIntakeAuthenticator::Check]WARN - Alarm request from 198.51.100.1 refused: Basic "
        "is not allowed over plain HTTP (user 'evil\\r\\nINFO - forged line xxxxxxx...')\r\n");
}

// However many addresses fail, the table keeps kAddressLimit of them and
// lets go of the one whose last failure is oldest first.
TEST_F(IntakeAuthTest, TheAddressTableIsBounded) {
    // Basic allowed, so each wrong login counts as a failure against its address.
    auth_.Configure(IntakeAuthMode::kBasic, kAccounts, true);
    const std::string wrong = Basic("gate", kWrongPassword);
    // Both addresses are driven into throttling, .1 before .2, so .1 holds the oldest last
    // failure.
    for (const char* address : {"203.0.113.1", "203.0.113.2"}) {
        for (int i = 0; i < CIntakeAuthenticator::kFreeFailures + 1; ++i) {
            ASSERT_EQ(Check(wrong, address).outcome, Outcome::kRefused);
        }
        ASSERT_EQ(Check(wrong, address).outcome, Outcome::kThrottled);
    }
    // Two kept, and kAddressLimit - 1 more push out exactly the oldest one.
    for (size_t i = 0; i + 1 < CIntakeAuthenticator::kAddressLimit; ++i) {
        // Distinct addresses for up to 65 536 values of i: the third octet is i / 256 and the
        // fourth i % 256.
        ASSERT_EQ(Check(wrong, FormatString("10.%zu.%zu.1", i / 256, i % 256)).outcome,
                  Outcome::kRefused);
    }
    // .2 is checked first. Checking .1 first would add it as a new failing address and, by the
    // oldest-first rule, push out .2.
    EXPECT_EQ(Check(wrong, "203.0.113.2").outcome, Outcome::kThrottled);
    // Refused rather than throttled, so .1 was let go and now counts as new.
    EXPECT_EQ(Check(wrong, "203.0.113.1").outcome, Outcome::kRefused);
}

// Workers check while the owner swaps the settings: every check sees one
// whole setting, and every verdict is counted once.
TEST_F(IntakeAuthTest, ChecksRunWhileTheSettingsChange) {
    // A separate authenticator on the real clock, so workers need not share the fixture's now_.
    CIntakeAuthenticator auth;  // the real clock
    auth.Configure(IntakeAuthMode::kBasic, kAccounts, true);
    constexpr int kThreads = 4;
    constexpr int kChecksPerThread = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        // Each worker uses 8 addresses of its own, and every check passes, so the back-off never
        // takes part.
        workers.emplace_back([&auth, t] {
            for (int i = 0; i < kChecksPerThread; ++i) {
                const IntakeAuthVerdict verdict =
                    auth.Check("POST", kUri, Basic("gate", kGatePassword),
                               FormatString("10.9.%d.%d", t, i % 8));
                // Either setting lets the right password through.
                EXPECT_EQ(verdict.outcome, Outcome::kPass);
            }
        });
    }
    // The settings flip 100 times while the workers run.
    for (int i = 0; i < 50; ++i) {
        auth.Configure(IntakeAuthMode::kDigest, kAccounts, true);
        auth.Configure(IntakeAuthMode::kBasic, kAccounts, true);
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    // 4 threads × 200 checks gives 800, so no pass is lost or counted twice during the swaps.
    EXPECT_EQ(auth.GetCounters().passes.load(), static_cast<uint64_t>(kThreads * kChecksPerThread));
}
