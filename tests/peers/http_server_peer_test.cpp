// The embedded HTTP server against curl: Content-Length and chunked uploads,
// paths in other letter cases, the greeting, forwarded client addresses, Digest
// authentication (curl answers the server's SHA-256 challenge), the body cap,
// Expect: 100-continue and IPv6.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "net/http_server.h"
#include "net/http_server_test_support.h"
#include "peers/http_client_peer_process.h"
#include "support/temp_folder.h"

namespace {

using namespace http_server_test;

// The answer body the tests expect whenever a request reaches a handler; each passing case
// compares curl's saved body with it byte for byte.
const std::string kDocument200 =
    "<?xml version=\"1.0\" encoding=\"EUC-KR\"?>\r\n"
    "<Result>\r\n\t<Code>200</Code>\r\n\t<Comment>OK</Comment>\r\n"
    "</Result>";

// Password callback for Digest checks: only a lookup for user "admin" fills in query.password, so
// any other mode or user leaves the query as the server passed it.
void Passwords(int mode, CHttpServer::PasswordQuery& query) {
    if (mode == CHttpServer::kPasswordLookup && query.userName == "admin") {
        query.password = "s3cret";
    }
}

// Each test gets a fresh server on a system-chosen port with two routes, both recorded by
// recorder_; the tests show that the route flagged true ("secure/door.cgi") answers with a Digest
// challenge and the other does not.
class HttpServerPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp also skips the test body, so a machine without curl reports skipped
        // tests, not failures.
        curl_ = peer::FindTool("curl");
        if (curl_.empty()) {
            GTEST_SKIP() << "curl is not installed";
        }
        server_.SetPasswordCallback(&Passwords, nullptr);
        // CurlGets413ForABodyOverTheLimit probes this cap from both sides, at 4096 and at 4097
        // bytes.
        server_.SetMaxRequestBytes(4096);
        // Port 0 lets the server take any free port; GetPort is polled until it is nonzero because
        // Curl builds every URL from it.
        ASSERT_TRUE(server_.Start(0,
                                  {{"event", "alarm.cgi", &Recorder::Handler, false},
                                   {"secure", "door.cgi", &Recorder::Handler, true}},
                                  &recorder_));
        ASSERT_TRUE(WaitUntil([this] { return server_.GetPort() != 0; }));
    }
    void TearDown() override { server_.Shutdown(); }

    // curl's -D file collects every header block of one run, e.g. a 401 and then a 200 in the
    // Digest test, or 100 Continue followed by 200.
    struct Answer {
        int exitCode = -1;
        std::string headers;  // every response's header block, as curl dumped them
        std::string body;     // the last response's body
    };

    // Runs curl on `path` of the server with `options`; the request body, when
    // given, comes from a file.
    Answer Curl(const std::string& path, std::vector<std::string> options,
                const std::string& uploadBody = std::string(),
                const std::string& host = "127.0.0.1") {
        // -s hides progress output; --max-time bounds curl itself at 10 s, and peer::Run's 30 s
        // limit bounds the process from outside.
        std::vector<std::string> args = {
            curl_, "-s", "--max-time", "10", "-o", folder_ / "body", "-D", folder_ / "headers"};
        // curl's own Expect header is off unless a test sets one.
        if (std::none_of(options.begin(), options.end(),
                         [](const std::string& o) { return o.rfind("Expect:", 0) == 0; })) {
            // An empty "Expect:" header stops curl adding its own Expect line; the rfind(..., 0)
            // prefix test keeps a caller's "Expect: 100-continue" instead.
            args.insert(args.end(), {"-H", "Expect:"});
        }
        args.insert(args.end(), options.begin(), options.end());
        if (!uploadBody.empty()) {
            // --data-binary with @file sends the bytes unchanged and makes curl POST; an empty
            // uploadBody adds no body option, so curl sends a GET, as the "get without body" case
            // needs.
            WriteWholeFile(folder_ / "upload", uploadBody);
            args.push_back("--data-binary");
            args.push_back("@" + (folder_ / "upload"));
        }
        // host goes into the URL as given, so an IPv6 literal must arrive bracketed, as "[::1]",
        // together with curl's -g option.
        args.push_back("http://" + host + ":" + std::to_string(server_.GetPort()) + path);
        // Deleting the previous call's files keeps a failed run from being judged on an earlier
        // call's output.
        std::remove((folder_ / "body").c_str());
        std::remove((folder_ / "headers").c_str());
        Answer answer;
        answer.exitCode = peer::Run(args, std::chrono::seconds(30));
        answer.headers = ReadWholeFile(folder_ / "headers");
        answer.body = ReadWholeFile(folder_ / "body");
        return answer;
    }

    LogCapture log_;
    TempFolder folder_;
    Recorder recorder_;
    CHttpServer server_;
    std::string curl_;
};

TEST_F(HttpServerPeerTest, CurlPostsReachTheHandler) {
    struct Case {
        const char* label;
        std::string path;
        std::vector<std::string> options;
        std::string body;
        std::string script;
        std::string query;
        std::string clientAddress;
    } cases[] = {
        {"content length",
         "/event/alarm.cgi",
         {},
         "{\"Alarm\":[{\"Address\":\"1\"}]}",
         "alarm.cgi",
         "",
         "127.0.0.1"},
        {"chunked",
         "/event/alarm.cgi",
         {"-H", "Transfer-Encoding: chunked"},
         "{\"x\":\"chunked\"}",
         "alarm.cgi",
         "",
         "127.0.0.1"},
        {"other letter case", "/Event/ALARM.Cgi?X=1", {}, "{}", "alarm.cgi", "X=1", "127.0.0.1"},
        {"get without body", "/event/alarm.cgi?a=b", {}, "", "alarm.cgi", "a=b", "127.0.0.1"},
        {"forwarded",
         "/event/alarm.cgi",
         {"-H", "X-Forwarded-For: 10.1.1.1, 10.2.2.2"},
         "{}",
         "alarm.cgi",
         "",
         "10.1.1.1"},
    };
    // The count taken before each call proves exactly one handler call per request; the recorded
    // body matching the upload in the chunked case shows the server removed the chunk framing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const size_t before = recorder_.Count();
        const Answer answer = Curl(c.path, c.options, c.body);
        EXPECT_EQ(answer.exitCode, 0);
        // rfind(x, 0) == 0 is a prefix test: the first header block must start with the 200 status
        // line.
        EXPECT_EQ(answer.headers.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.headers;
        EXPECT_EQ(answer.body, kDocument200);
        ASSERT_EQ(recorder_.Count(), before + 1);
        const Request got = recorder_.Requests().back();
        EXPECT_EQ(got.category, "event");
        EXPECT_EQ(got.script, c.script);
        EXPECT_EQ(got.query, c.query);
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.clientAddress, c.clientAddress);
    }
}

// The request goes to a path with no route, so the recorder must stay empty; --http0.9 lets curl
// accept an answer without a status line and save it whole as the body.
TEST_F(HttpServerPeerTest, CurlGetsTheGreetingForOtherPaths) {
    // The greeting has no status line: curl takes it as an HTTP/0.9 answer.
    const Answer answer = Curl("/unknown/page.cgi", {"--http0.9"});
    EXPECT_EQ(answer.exitCode, 0);
    EXPECT_EQ(answer.body, "Welcome to Qelt!!!\r\n\r\n");
    EXPECT_EQ(recorder_.Count(), 0u);
}

TEST_F(HttpServerPeerTest, CurlAnswersTheDigestChallenge) {
    // curl offers SHA-256 because the challenge names it; MD5 is checked
    // against the server's own counterpart in the unit tests.
    const std::string body = "{\"door\":\"3\"}";
    // One curl run makes two requests: the first, sent without credentials, gets the 401
    // challenge, and curl retries with an Authorization header, so both header blocks land in
    // post.headers.
    Answer post = Curl("/secure/door.cgi", {"--digest", "-u", "admin:s3cret"}, body);
    EXPECT_EQ(post.exitCode, 0);
    EXPECT_NE(post.headers.find("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest "
                                "algorithm=SHA-256, realm=\"KSR\", qop=\"auth\", nonce=\""),
              std::string::npos)
        << post.headers;
    EXPECT_NE(post.headers.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << post.headers;
    EXPECT_EQ(post.body, kDocument200);
    ASSERT_EQ(recorder_.Count(), 1u);
    // After authentication the server adds the credentials to the JSON object: {"door":"3"}
    // reaches the handler as {"door":"3","id":"admin","password":"s3cret"}.
    EXPECT_EQ(recorder_.Requests()[0].body,
              "{\"door\":\"3\",\"id\":\"admin\",\"password\":\"s3cret\"}");

    Answer get = Curl("/secure/door.cgi?door=4", {"--digest", "-u", "admin:s3cret"});
    EXPECT_EQ(get.exitCode, 0);
    EXPECT_EQ(get.body, kDocument200);
    ASSERT_EQ(recorder_.Count(), 2u);
    // A GET carries no body, so the credentials are appended to the query instead: "door=4"
    // becomes "door=4&id=admin&password=s3cret".
    EXPECT_EQ(recorder_.Requests()[1].query, "door=4&id=admin&password=s3cret");

    Answer wrong = Curl("/secure/door.cgi", {"--digest", "-u", "admin:guess"});
    // Without --fail curl exits 0 even on a 401; only the headers and the count still at 2 show
    // the request was refused.
    EXPECT_EQ(wrong.exitCode, 0);
    EXPECT_EQ(wrong.headers.find("HTTP/1.1 200"), std::string::npos) << wrong.headers;
    EXPECT_NE(wrong.headers.find("HTTP/1.1 401 Unauthorized\r\n"), std::string::npos);
    EXPECT_EQ(recorder_.Count(), 2u);
}

TEST_F(HttpServerPeerTest, CurlGets413ForABodyOverTheLimit) {
    // 4097 bytes is one byte over the cap: the answer must start with 413 and announce that the
    // connection closes, and no handler may run.
    const Answer answer = Curl("/event/alarm.cgi", {}, std::string(4097, 'x'));
    EXPECT_EQ(answer.headers.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << answer.headers;
    EXPECT_NE(answer.headers.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(recorder_.Count(), 0u);

    // The limit itself passes.
    const Answer fits = Curl("/event/alarm.cgi", {}, std::string(4096, 'y'));
    EXPECT_EQ(fits.exitCode, 0);
    EXPECT_EQ(fits.body, kDocument200);
    EXPECT_EQ(recorder_.Count(), 1u);
}

TEST_F(HttpServerPeerTest, CurlWaitsForNoSecondWithExpectContinue) {
    // Without the interim answer curl would wait 1 s before sending the body.
    const auto started = std::chrono::steady_clock::now();
    // 3000 bytes stays under the 4096-byte cap; curl sends the headers and waits for the interim
    // 100 answer before sending the body.
    const Answer answer =
        Curl("/event/alarm.cgi", {"-H", "Expect: 100-continue"}, std::string(3000, 'e'));
    // Staying under 900 ms shows the server sent 100 Continue, not that curl gave up its wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    EXPECT_EQ(answer.exitCode, 0);
    EXPECT_NE(answer.headers.find("HTTP/1.1 100 Continue\r\n"), std::string::npos)
        << answer.headers;
    EXPECT_EQ(answer.body, kDocument200);
    ASSERT_EQ(recorder_.Count(), 1u);
    EXPECT_EQ(recorder_.Requests()[0].body, std::string(3000, 'e'));
}

TEST_F(HttpServerPeerTest, CurlPostsOverIpv6) {
    // -g keeps curl from reading the brackets of "[::1]" as a URL glob; exit code 7 is curl's
    // failure to connect, taken here to mean the host has no IPv6 loopback.
    const Answer answer = Curl("/event/alarm.cgi", {"-g"}, "{}", "[::1]");
    if (answer.exitCode == 7) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    EXPECT_EQ(answer.exitCode, 0);
    EXPECT_EQ(answer.body, kDocument200);
    ASSERT_EQ(recorder_.Count(), 1u);
    // The recorded client address is the bare form "::1", without brackets.
    EXPECT_EQ(recorder_.Requests()[0].clientAddress, "::1");
}

}  // namespace
