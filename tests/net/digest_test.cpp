/*
 * Tests both sides of HTTP Digest authentication: the hash helpers, the client and the server. On
 * the client side, CMyHttp::CheckDigestAuth reads a 401 response into a DigestContext.
 * BuildDigestAuthorization then computes the answer, stores the response and cnonce back in that
 * context, and returns the header line. On the server side, ParseDigestAuthorization turns such a
 * header value into DigestCredentials, and VerifyDigestResponse checks them against nonces this
 * process issued through MakeDigestNonce. Per-nonce counts must grow between verified answers, and
 * CDigestNonceStore shows the lifetime, capacity and count rules behind that check.
 */
#include "net/http_digest.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "foundation/string_util.h"
#include "net/my_http.h"
#include "net/sock.h"
#include "support/fake_event_server.h"
#include "support/log_capture.h"

namespace {

using testing::HasSubstr;
using testing::Not;

TEST(DigestHashTest, Rfc2617WorkedExample) {
    // HA1 takes the algorithm name, user, realm, password, nonce and cnonce, in that order. The
    // nonce and cnonce appear here because the helper is shared with the session form.
    const std::string ha1 = DigestHA1Md5("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life",
                                         "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b");
    // The response takes HA1, nonce, an eight-digit count, cnonce, qop, method and URI. The final
    // argument is left empty in every call in this file.
    EXPECT_EQ(DigestResponseMd5(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b",
                                "auth", "GET", "/dir/index.html", ""),
              "6629fae49393a05397450978507c4ef1");
}

// One nonce and cnonce feed both algorithms, so each of the two expected digests checks only the
// hash family.
TEST(DigestHashTest, Rfc7616Examples) {
    const char* nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
    const char* cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
    const std::string sha = DigestHA1Sha256("SHA-256", "Mufasa", "http-auth@example.org",
                                            "Circle of Life", nonce, cnonce);
    EXPECT_EQ(
        DigestResponseSha256(sha, nonce, "00000001", cnonce, "auth", "GET", "/dir/index.html", ""),
        "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
    const std::string md5 =
        DigestHA1Md5("MD5", "Mufasa", "http-auth@example.org", "Circle of Life", nonce, cnonce);
    EXPECT_EQ(
        DigestResponseMd5(md5, nonce, "00000001", cnonce, "auth", "GET", "/dir/index.html", ""),
        "8ca523f5e9506fed4657c9700eebdbec");
}

// The session form is chosen by the exact spelling: "md5-sess" and "SHA-256-sess" change HA1,
// while "MD5-sess" and "sha-256-sess" hash like the plain names.
TEST(DigestHashTest, SessionVariantOnlyForItsExactName) {
    auto md5 = [](const char* algorithm) {
        return DigestHA1Md5(algorithm, "u", "r", "p", "n", "c");
    };
    auto sha = [](const char* algorithm) {
        return DigestHA1Sha256(algorithm, "u", "r", "p", "n", "c");
    };
    EXPECT_NE(md5("md5-sess"), md5("MD5"));
    EXPECT_EQ(md5("MD5-sess"), md5("MD5"));
    EXPECT_NE(sha("SHA-256-sess"), sha("SHA-256"));
    EXPECT_EQ(sha("sha-256-sess"), sha("SHA-256"));
    // Digests are lower-case hex text, so the length is twice the hash size: 16 bytes give 32
    // characters and 32 bytes give 64.
    EXPECT_EQ(md5("MD5").size(), 32u);
    EXPECT_EQ(sha("SHA-256").size(), 64u);
}

// A challenge response as a server sends it.
std::string Challenge(const std::string& value) {
    // A Date header comes before WWW-Authenticate, so the parser has to find the header among
    // others rather than on the first line.
    return "HTTP/1.1 401 Unauthorized\r\nDate: Sun, 13 Dec 2026 00:00:00 GMT\r\n"
           "WWW-Authenticate: " +
           value + "\r\nContent-Length: 0\r\n\r\n";
}

TEST(DigestClientTest, AnswersChallenges) {
    // Each case checks the algorithm the answer names and the response length: 32 for MD5 and 64
    // for SHA-256. A missing algorithm gives MD5. A lower-case "sha-256" is echoed as sent but
    // still hashed with SHA-256.
    struct Case {
        const char* label;
        std::string challenge;
        std::string algorithm;  // named in the answer
        size_t responseLength;
        std::string qop;  // empty: no qop, nc, cnonce in the answer
    } cases[] = {
        {"SHA-256 followed by a comma",
         "Digest algorithm=SHA-256, realm=\"KSR\", qop=\"auth\", nonce=\"abc\", opaque=\"0042\"",
         "SHA-256", 64, "auth"},
        {"algorithm last", "Digest realm=\"KSR\", qop=\"auth\", nonce=\"abc\", algorithm=SHA-256",
         "SHA-256", 64, "auth"},
        {"algorithm last, quoted",
         "Digest realm=\"KSR\", qop=\"auth\", nonce=\"abc\", algorithm=\"SHA-256\"", "SHA-256", 64,
         "auth"},
        {"unquoted values, any order, blanks",
         "Digest nonce=abc ,qop=auth,algorithm = sha-256, realm=KSR", "sha-256", 64, "auth"},
        {"commas and escapes inside quotes",
         "Digest opaque=\"a,b\", realm=\"K\\SR\", nonce=\"abc\", qop=\"auth-int, auth\"", "MD5", 32,
         "auth"},
        {"no algorithm", "Digest realm=\"KSR\", nonce=\"abc\"", "MD5", 32, ""},
        {"qop list", "Digest realm=\"KSR\", qop=\"auth,auth-int\", nonce=\"abc\"", "MD5", 32,
         "auth"},
    };
    // Among the cases, the quoted realm "K\SR" must come out unescaped as KSR, and a qop list
    // containing "auth" is answered with plain "auth" even when "auth-int" comes first.
    for (const auto& c : cases) {
        DigestContext context;
        ASSERT_TRUE(CMyHttp::CheckDigestAuth(Challenge(c.challenge), context)) << c.label;
        EXPECT_TRUE(IsDigestChallengeSupported(context)) << c.label;
        EXPECT_EQ(context.scheme, "Digest") << c.label;
        EXPECT_EQ(context.realm, "KSR") << c.label;
        EXPECT_EQ(context.nonce, "abc") << c.label;
        // This call fills context.response and context.cnonce, and the checks below compare the
        // line against those stored values.
        const std::string line =
            BuildDigestAuthorization(context, "POST", "admin", "secret", "/api/x");
        EXPECT_EQ(context.response.size(), c.responseLength) << c.label;
        // The fields must appear in this fixed order, whichever order the challenge used.
        EXPECT_THAT(line, HasSubstr("Authorization: Digest algorithm=" + c.algorithm +
                                    ", username=\"admin\", realm=\"KSR\", nonce=\"abc\", "
                                    "uri=\"/api/x\""))
            << c.label;
        if (c.qop.empty()) {
            EXPECT_THAT(line, Not(HasSubstr("qop="))) << c.label;
            EXPECT_THAT(line, Not(HasSubstr("cnonce="))) << c.label;
            // No qop: H(HA1 ":" nonce ":" HA2).
            const std::string ha1 = DigestHA1Md5("Digest", "admin", "KSR", "secret", "abc", "");
            EXPECT_EQ(context.response,
                      DigestResponseMd5(ha1, "abc", "", "", "", "POST", "/api/x", ""));
        } else {
            // The first answer on a nonce carries nc=00000001, and qop is written unquoted.
            EXPECT_THAT(line,
                        HasSubstr(", qop=" + c.qop + ", nc=00000001, cnonce=\"" + context.cnonce +
                                  "\", response=\"" + context.response + "\""))
                << c.label;
        }
        // The returned line includes its own CRLF, so callers append it as a whole header.
        EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    }
}

// A 200 response, a 401 without WWW-Authenticate, and a Digest offer missing either realm or nonce
// are all refused.
TEST(DigestClientTest, NotAChallenge) {
    DigestContext context;
    EXPECT_FALSE(CMyHttp::CheckDigestAuth("HTTP/1.1 200 OK\r\n\r\n", context));
    EXPECT_FALSE(CMyHttp::CheckDigestAuth("HTTP/1.1 401 Unauthorized\r\n\r\n", context));
    EXPECT_FALSE(CMyHttp::CheckDigestAuth(Challenge("Digest nonce=\"abc\""), context));
    EXPECT_FALSE(CMyHttp::CheckDigestAuth(Challenge("Digest realm=\"KSR\""), context));
    // The Digest header is appended after the whole text Challenge builds, behind a Basic offer,
    // and is still found; its nonce replaces nothing else.
    EXPECT_TRUE(CMyHttp::CheckDigestAuth(
        Challenge("Basic realm=\"x\"") + "WWW-Authenticate: Digest realm=\"KSR\", nonce=\"n\"\r\n",
        context))
        << "a Digest offer after a Basic one";
    EXPECT_EQ(context.nonce, "n");
}

// The client answers only what it can compute; a challenge it cannot answer
// is described for the log by what the server offered.
TEST(DigestClientTest, TellsTheChallengesItCannotAnswer) {
    const std::string base = "Digest realm=\"KSR\", nonce=\"abc\"";
    // The name is 72 characters long. The description keeps its first 64 raw characters (X, the
    // escape byte shown as \x1b, and 62 Ys), then adds "...".
    const std::string longName = "X\x1b" + std::string(70, 'Y');
    // Unsupported here means any algorithm other than MD5 or SHA-256, in either case, including
    // both -sess spellings, or a qop list without plain auth. The description says "none" for an
    // absent field and trims blanks around the qop list.
    struct Case {
        std::string params;  // after the realm and nonce
        bool supported;
        std::string description;
    } cases[] = {
        {", algorithm=SHA-512-256, qop=\"auth-int\"", false, "algorithm SHA-512-256, qop auth-int"},
        {", algorithm=SHA-512-256, qop=\"auth\"", false, "algorithm SHA-512-256, qop auth"},
        {", algorithm=MD5-sess, qop=\"auth\"", false, "algorithm MD5-sess, qop auth"},
        {", algorithm=SHA-256-sess, qop=\"auth\"", false, "algorithm SHA-256-sess, qop auth"},
        {", qop=\"auth-int\"", false, "algorithm none, qop auth-int"},
        {", algorithm=MD5, qop=\" auth-int, auth-conf \"", false,
         "algorithm MD5, qop auth-int, auth-conf"},
        {", algorithm=\"" + longName + "\"", false,
         "algorithm X\\x1b" + std::string(62, 'Y') + "..., qop none"},
        {"", true, "algorithm none, qop none"},
        {", algorithm=md5, qop=\"auth-int,auth\"", true, "algorithm md5, qop auth-int,auth"},
        {", algorithm=SHA-256, qop=\"auth\"", true, "algorithm SHA-256, qop auth"},
        {", algorithm=sha-256", true, "algorithm sha-256, qop none"},
    };
    for (const auto& c : cases) {
        DigestContext context;
        ASSERT_TRUE(CMyHttp::CheckDigestAuth(Challenge(base + c.params), context)) << c.params;
        EXPECT_EQ(IsDigestChallengeSupported(context), c.supported) << c.params;
        EXPECT_EQ(DescribeDigestChallenge(context), c.description) << c.params;
    }
}

// Against a server whose challenge the client cannot answer, the post fails
// after the first request, with one ERROR line naming what was offered; no
// answer goes out.
TEST(DigestClientTest, AnUnsupportedChallengeIsLoggedAndNotAnswered) {
    // For each case: the fake server's extra arguments, whether the post succeeds, how many
    // requests the server should see, and the exact captured log text.
    struct Case {
        const char* label;
        std::vector<std::string> arguments;  // of the fake server
        bool posted;
        size_t requests;
        std::string log;
    } cases[] = {
        {"SHA-512-256 with auth-int",
         {"--digest-algorithm", "SHA-512-256", "--digest-qop", "auth-int"},
         false,
         1,
         "[CMyHttp::PostUriUsingDigestAuth]ERROR - Digest challenge of 127.0.0.1 not supported "
         "(algorithm SHA-512-256, qop auth-int)\r\n"},
        {"auth-int alone",
         {"--digest-algorithm", "", "--digest-qop", "auth-int"},
         false,
         1,
         "[CMyHttp::PostUriUsingDigestAuth]ERROR - Digest challenge of 127.0.0.1 not supported "
         "(algorithm none, qop auth-int)\r\n"},
        {"MD5 with auth", {}, true, 2, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = {"--auth", "digest", "--lifetime", "60"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        FakeEventServer server(arguments);
        // These tests depend on the fake Python event server, so a machine without it skips the
        // test rather than failing it.
        if (!server.Started()) {
            GTEST_SKIP() << "python3 is not installed or the fake server did not start";
        }
        LogCapture log;
        CMyHttp http;
        ASSERT_TRUE(http.Connect("127.0.0.1", server.Port(), 2, false)) << c.label;
        std::string response;
        EXPECT_EQ(http.PostUriUsingDigestAuth("/api/event/send-vca", "operator", "s3cret",
                                              CMyHttp::kContentType, "{}", response, 2),
                  c.posted)
            << c.label;
        http.Close();
        // Refused challenges leave only the first, unauthenticated request. The supported MD5 case
        // adds a second request, which is the authorized retry.
        const auto requests = server.WaitForRequests(c.requests);
        EXPECT_EQ(requests.size(), c.requests) << c.label;
        // "?" stands in when no request arrived, so that case fails the comparison instead of
        // indexing an empty vector.
        EXPECT_EQ(requests.empty() ? "?" : requests[0].Header("Authorization"), "") << c.label;
        EXPECT_EQ(log.Lines(), c.log) << c.label;
    }
}

// The value of an Authorization line as the server's parser gets it.
std::string HeaderValue(const std::string& line) {
    // This strips the 15-character "Authorization: " prefix and the trailing CRLF that
    // BuildDigestAuthorization appends.
    const std::string prefix = "Authorization: ";
    return line.substr(prefix.size(), line.size() - prefix.size() - 2);
}

TEST(DigestServerTest, AcceptsAnswersToItsOwnChallenges) {
    for (const char* algorithm : {"SHA-256", "MD5"}) {
        std::string nonce;
        std::string opaque;
        // The issued nonce is recorded for this process, which is what lets VerifyDigestResponse
        // accept it below. The opaque value is 8 characters long.
        MakeDigestNonce(nonce, opaque);
        EXPECT_EQ(opaque.size(), 8u);
        const std::string challenge = FormatString(
            "Digest algorithm=%s, realm=\"KSR\", qop=\"auth\", nonce=\"%s\", opaque=\"%s\"",
            algorithm, nonce.c_str(), opaque.c_str());
        DigestContext context;
        ASSERT_TRUE(CMyHttp::CheckDigestAuth(Challenge(challenge), context));
        const std::string line =
            BuildDigestAuthorization(context, "POST", "admin", "secret", "/event/alarm.cgi");

        DigestCredentials credentials;
        ASSERT_TRUE(ParseDigestAuthorization(HeaderValue(line), credentials)) << line;
        EXPECT_EQ(credentials.nonce, nonce);
        EXPECT_EQ(credentials.opaque, opaque);
        // nc=00000001 is read as the count 1.
        EXPECT_EQ(credentials.nonceCount, 1);
        EXPECT_TRUE(VerifyDigestResponse(credentials, "POST", "secret")) << algorithm;
        EXPECT_FALSE(VerifyDigestResponse(credentials, "POST", "wrong")) << algorithm;
        // The method enters the hash through HA2, so the same password answered for GET does not
        // verify a POST.
        EXPECT_FALSE(VerifyDigestResponse(credentials, "GET", "secret")) << algorithm;

        // Hex digits are compared exactly as written, so the same digest in upper case is refused.
        std::string upper = credentials.response;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        credentials.response = upper;
        EXPECT_FALSE(VerifyDigestResponse(credentials, "POST", "secret")) << "upper-case hex";
    }
}

// The client computes a correct answer for a nonce the server never issued. Verification must
// still fail, because the nonce is unknown.
TEST(DigestServerTest, RejectsNoncesItDidNotIssue) {
    // A correct response over a nonce this process never issued.
    DigestContext context;
    ASSERT_TRUE(CMyHttp::CheckDigestAuth(
        Challenge("Digest algorithm=SHA-256, realm=\"KSR\", qop=\"auth\", nonce=\"forged\""),
        context));
    const std::string line = BuildDigestAuthorization(context, "POST", "admin", "secret", "/x");
    DigestCredentials credentials;
    ASSERT_TRUE(ParseDigestAuthorization(HeaderValue(line), credentials));
    EXPECT_FALSE(VerifyDigestResponse(credentials, "POST", "secret"));
}

TEST(DigestServerTest, NoncesExpire) {
    using namespace std::chrono_literals;
    // The store is built with a 300 s lifetime and room for 3 nonces.
    CDigestNonceStore store(300s, 3);
    const auto t0 = CDigestNonceStore::Clock::now();
    store.Add("a", t0);
    EXPECT_TRUE(store.IsLive("a", t0 + 299s));
    EXPECT_FALSE(store.IsLive("b", t0));
    // A nonce is live from its add time up to, but not including, add time plus lifetime: it is
    // live at 299 s and gone at 300 s.
    EXPECT_FALSE(store.IsLive("a", t0 + 300s));
    // Beyond its size limit the store forgets the oldest first.
    store.Add("1", t0);
    store.Add("2", t0 + 1s);
    store.Add("3", t0 + 2s);
    store.Add("4", t0 + 3s);
    EXPECT_FALSE(store.IsLive("1", t0 + 4s));
    EXPECT_TRUE(store.IsLive("4", t0 + 4s));
}

TEST(DigestServerTest, NonceCountsMustGrowAndExpiredNoncesAreStale) {
    using namespace std::chrono_literals;
    using Use = CDigestNonceStore::Use;
    // The cases run in order against one store, so each count is judged against the counts
    // accepted before it.
    CDigestNonceStore store(300s, 10);
    const auto t0 = CDigestNonceStore::Clock::now();
    store.Add("n", t0);
    struct Case {
        const char* label;
        std::string nonce;
        long count;
        std::chrono::seconds at;
        Use use;
    } cases[] = {
        {"first count", "n", 1, 1s, Use::kAccepted},
        {"the same again", "n", 1, 2s, Use::kReplayed},
        {"a lower one", "n", 0, 3s, Use::kReplayed},
        {"a higher one, gaps allowed", "n", 5, 4s, Use::kAccepted},
        {"never issued", "x", 1, 5s, Use::kUnknown},
        {"expired", "n", 6, 300s, Use::kStale},
        {"expired long ago", "n", 7, 600s, Use::kUnknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store.UseCount(c.nonce, c.count, t0 + c.at), c.use) << c.label;
    }
}

TEST(DigestServerTest, VerifiedAnswersSpendTheirCount) {
    std::string nonce;
    std::string opaque;
    MakeDigestNonce(nonce, opaque);
    DigestContext context;
    ASSERT_TRUE(CMyHttp::CheckDigestAuth(
        Challenge("Digest algorithm=SHA-256, realm=\"KSR\", qop=\"auth\", nonce=\"" + nonce + "\""),
        context));
    // Each call builds a fresh line, and BuildDigestAuthorization raises context.nonceCount before
    // writing nc. Setting the count to 0 therefore makes the next answer use count 1, and setting
    // it to 9 makes it use count 10.
    auto verify = [&](const std::string& password, bool* stale = nullptr) {
        const std::string line = BuildDigestAuthorization(context, "POST", "admin", password, "/x");
        DigestCredentials credentials;
        EXPECT_TRUE(ParseDigestAuthorization(HeaderValue(line), credentials));
        return VerifyDigestResponse(credentials, "POST", "secret", stale);
    };
    // A failed verification leaves count 1 unspent, so the correct answer with count 1 just after
    // it is still accepted.
    EXPECT_FALSE(verify("guess")) << "count 1, wrong password: the count is not spent";
    context.nonceCount = 0;
    EXPECT_TRUE(verify("secret")) << "count 1";
    context.nonceCount = 0;
    EXPECT_FALSE(verify("secret")) << "count 1 replayed";
    context.nonceCount = 9;
    bool stale = true;
    // A successful verification sets the stale flag to false, overwriting the true it was given.
    EXPECT_TRUE(verify("secret", &stale)) << "count 10 (nc=0000000a)";
    EXPECT_FALSE(stale);
}

TEST(DigestServerTest, ParsesAuthorizationValues) {
    const std::string base =
        "Digest username=\"admin\", realm=\"KSR\", nonce=\"n1\", uri=\"/x\", response=\"abc\"";
    // When an Authorization value lacks algorithm it parses as "md5", when it lacks nc it parses
    // as count 0, and nc is read as hex: 00000010 gives 16.
    struct Case {
        const char* label;
        std::string value;
        bool ok;
        int count;
        std::string algorithm;
        std::string nonce;
    } cases[] = {
        {"minimal", base, true, 0, "md5", "n1"},
        {"no quoted response",
         "Digest username=\"admin\", realm=\"KSR\", nonce=\"n1\", uri=\"/x\", response=abc", false,
         0, "", ""},
        {"count in hex", base + ", qop=auth, nc=00000010, cnonce=\"c\"", true, 16, "md5", "n1"},
        {"hex letters", base + ", qop=auth, nc=0000000a, cnonce=\"c\"", true, 10, "md5", "n1"},
        {"algorithm last, unquoted", base + ", algorithm=SHA-256", true, 0, "SHA-256", "n1"},
        {"algorithm quoted", "Digest algorithm=\"MD5-sess\", " + base.substr(7), true, 0,
         "MD5-sess", "n1"},
        {"cnonce before nonce",
         "Digest username=\"admin\", cnonce=\"c9\", realm=\"KSR\", nonce=\"n1\", uri=\"/x\", "
         "response=\"abc\"",
         true, 0, "md5", "n1"},
        {"empty username",
         "Digest username=\"\", realm=\"KSR\", nonce=\"n1\", uri=\"/x\", response=\"abc\"", false,
         0, "", ""},
        {"username too long", "Digest username=\"" + std::string(32, 'u') + "\"" + base.substr(23),
         false, 0, "", ""},
        {"username at its limit",
         "Digest username=\"" + std::string(31, 'u') + "\"" + base.substr(23), true, 0, "md5",
         "n1"},
    };
    for (const auto& c : cases) {
        DigestCredentials credentials;
        EXPECT_EQ(ParseDigestAuthorization(c.value, credentials), c.ok) << c.label;
        if (!c.ok)
            continue;
        EXPECT_EQ(credentials.nonceCount, c.count) << c.label;
        EXPECT_EQ(credentials.algorithm, c.algorithm) << c.label;
        EXPECT_EQ(credentials.nonce, c.nonce) << c.label;
        EXPECT_EQ(credentials.realm, "KSR") << c.label;
    }
}

TEST(DigestServerTest, SendsTheChallengeDocument) {
    int pair[2];
    // A connected socket pair gives a real descriptor to send on and a peer to read the exact
    // bytes from.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    sock::SocketHandle server(pair[0]);
    sock::SocketHandle client(pair[1]);
    const std::string body = "<Result><Code>401</Code></Result>";
    const int sent =
        SendDigestChallenge(server.Get(), "401 Unauthorized", "Digest realm=\"KSR\"", body);
    // An EUC-KR XML declaration is prepended to a body that has none, and Content-Length counts
    // the declaration plus the body.
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"EUC-KR\"?>\r\n";
    const std::string expected =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"KSR\"\r\n"
        "Content-Type: text/xml; charset=euc-kr\r\nContent-Length: " +
        std::to_string(declaration.size() + body.size()) + "\r\n\r\n" + declaration + body;
    EXPECT_EQ(sent, static_cast<int>(expected.size()));
    // The buffer is 10 bytes larger than expected, so any stray extra bytes would show up in the
    // comparison.
    std::string received(expected.size() + 10, '\0');
    const ssize_t n = read(client.Get(), received.data(), received.size());
    received.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
    EXPECT_EQ(received, expected);

    // A body that starts with its own declaration gets no second one.
    const std::string declared = "<?xml version=\"1.0\"?><R/>";
    SendDigestChallenge(server.Get(), "401 Unauthorized", "x", declared);
    received.assign(512, '\0');
    received.resize(static_cast<size_t>(read(client.Get(), received.data(), received.size())));
    EXPECT_THAT(received, HasSubstr("\r\n\r\n" + declared));
    // Upper-case "EUC-KR" appears only in the prepended declaration, because the Content-Type
    // charset is written in lower case.
    EXPECT_THAT(received, Not(HasSubstr("EUC-KR")));
}

}  // namespace
