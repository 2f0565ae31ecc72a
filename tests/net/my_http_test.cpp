#include "net/my_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_digest.h"
#include "net/http_reader.h"
#include "support/log_capture.h"
#include "net/http_stream.h"
#include "net/http_target.h"
#include "support/stalling_server.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// A loopback server that answers each connection with the next scripted
// response and records every request it read (header block and body).
class ScriptedServer {
  public:
    explicit ScriptedServer(std::vector<std::string> responses)
        : responses_(std::move(responses)), listener_(sock::Listen(0)) {
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedServer() { thread_.join(); }

    uint16_t Port() const { return port_; }
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }

  private:
    void Run() {
        for (const std::string& response : responses_) {
            if (sock::WaitReadable(listener_.Get(), 5000) <= 0)
                return;
            sock::SocketHandle connection(accept(listener_.Get(), nullptr, nullptr));
            if (!connection.IsValid())
                return;
            CSocketHttpStream stream(connection.Get());
            std::string header;
            std::string body;
            long length = 0;
            if (ReadHttpHeader(stream, header, length, 5) > 0 && length > 0)
                ReadHttpBody(stream, body, length, 5);
            {
                std::lock_guard<std::mutex> guard(lock_);
                requests_.push_back(header + body);
            }
            sock::SendAll(connection.Get(), response.data(), response.size());
            // Let the client read everything before the connection goes.
            char drain[256];
            sock::Recv(connection.Get(), drain, sizeof(drain), 0, 1000);
        }
    }

    std::vector<std::string> responses_;
    sock::SocketHandle listener_;
    uint16_t port_ = 0;
    std::mutex lock_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

std::string Challenge(const std::string& nonce) {
    return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest algorithm=SHA-256, "
           "realm=\"KSR\", qop=\"auth\", nonce=\"" +
           nonce + "\", opaque=\"00000007\"\r\nContent-Length: 4\r\n\r\nnope";
}

TEST(MyHttpTest, PostsAndReadsTheWholeResponse) {
    struct Case {
        const char* label;
        std::string answer;
        bool ok;
        std::string response;
    } cases[] = {
        {"content length", kOk, true, kOk},
        {"lower-case length", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhi", true,
         "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhi"},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         true, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nabcde"},
        {"header only", "HTTP/1.1 204 No Content\r\n\r\n", true, "HTTP/1.1 204 No Content\r\n\r\n"},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhel", false, ""},
    };
    for (const auto& c : cases) {
        ScriptedServer server({c.answer});
        CMyHttp http;
        ASSERT_TRUE(http.Connect("127.0.0.1", server.Port(), 2, false)) << c.label;
        std::string response;
        EXPECT_EQ(http.PostUri("/api/x", "{\"a\":1}", response), c.ok) << c.label;
        if (c.ok) {
            EXPECT_EQ(response, c.response) << c.label;
        }
        http.Close();
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u) << c.label;
        EXPECT_EQ(requests[0],
                  "POST /api/x HTTP/1.1\r\nAccept: */*\r\nUser-Agent: Qelt\r\nHost: "
                  "127.0.0.1\r\nContent-Type: application/json; charset=utf-8\r\n"
                  "Content-Length: 7\r\nConnection: Keep-Alive\r\n\r\n{\"a\":1}")
            << c.label;
    }
}

TEST(MyHttpTest, ConnectFailsCleanly) {
    CMyHttp http;
    EXPECT_FALSE(http.Connect("127.0.0.1", 0, 1, false));
    EXPECT_FALSE(http.IsConnected());
    std::string response;
    EXPECT_FALSE(
        http.PostUriUsingDigestAuth("/x", "u", "p", CMyHttp::kContentType, "", response, 1));
    EXPECT_EQ(http.Send("x", 1), -1);
}

TEST(MyHttpTest, DigestAnswersOneChallenge) {
    LogCapture log;
    ScriptedServer server({Challenge("n-1"), kOk});
    CMyHttp http;
    ASSERT_TRUE(http.Connect("127.0.0.1", server.Port(), 2, false));
    std::string response;
    EXPECT_TRUE(http.PostUriUsingDigestAuth("/api/x", "admin", "secret", CMyHttp::kContentType,
                                            "{}", response, 2));
    EXPECT_EQ(response, kOk);
    EXPECT_TRUE(http.IsAuthenticated());
    http.Close();

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_THAT(requests[0], Not(HasSubstr("Authorization:")));
    EXPECT_THAT(requests[1],
                HasSubstr("Connection: Keep-Alive\r\nAuthorization: Digest algorithm=SHA-256, "
                          "username=\"admin\", realm=\"KSR\", nonce=\"n-1\", uri=\"/api/x\", "
                          "qop=auth, nc=00000001, cnonce=\""));
    EXPECT_THAT(requests[1], HasSubstr("\", opaque=\"00000007\"\r\n\r\n{}"));
}

TEST(MyHttpTest, DigestGivesUpOnASecondChallenge) {
    ScriptedServer server({Challenge("n-1"), Challenge("n-2")});
    CMyHttp http;
    ASSERT_TRUE(http.Connect("127.0.0.1", server.Port(), 2, false));
    std::string response;
    EXPECT_FALSE(http.PostUriUsingDigestAuth("/api/x", "admin", "secret", CMyHttp::kContentType,
                                             "{}", response, 2));
    EXPECT_FALSE(http.IsAuthenticated());
    EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(MyHttpTest, DigestWithoutChallengeNeedsNoAuthentication) {
    ScriptedServer server({kOk});
    CMyHttp http;
    ASSERT_TRUE(http.Connect("127.0.0.1", server.Port(), 2, false));
    std::string response;
    EXPECT_TRUE(http.PostUriUsingDigestAuth("/api/x", "admin", "secret", CMyHttp::kContentType,
                                            "{}", response, 2));
    EXPECT_FALSE(http.IsAuthenticated());
}

TEST(HttpTargetTest, SendsTheAccountsCredentials) {
    struct Case {
        const char* label;
        int authMethod;
        std::string loginId;
        std::string password;
        std::string uri;
        std::string requestLine;    // expected
        std::string authorization;  // expected substring, empty: none
    } cases[] = {
        {"basic", HttpTarget::kAuthBasic, "admin", "secret", "/api/x", "POST /api/x HTTP/1.1",
         "Authorization: Basic YWRtaW46c2VjcmV0\r\n"},
        {"basic without credentials", HttpTarget::kAuthBasic, "", "", "/api/x",
         "POST /api/x HTTP/1.1", ""},
        {"query", 0, "ad min", "p&w=1", "/api/x",
         "POST /api/x?id=ad+min&password=p%26w%3d1 HTTP/1.1", ""},
        {"query after a query", 0, "a", "b", "/api/x?k=1",
         "POST /api/x?k=1&id=a&password=b HTTP/1.1", ""},
        {"query without credentials", 0, "", "", "/api/x", "POST /api/x HTTP/1.1", ""},
    };
    for (const auto& c : cases) {
        ScriptedServer server({kOk});
        HttpTarget target;
        target.host = "127.0.0.1";
        target.port = server.Port();
        target.loginId = c.loginId;
        target.password = c.password;
        target.authMethod = c.authMethod;
        std::string response;
        EXPECT_TRUE(target.Post(c.uri, "{}", response)) << c.label;
        EXPECT_EQ(response, kOk) << c.label;
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u) << c.label;
        EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), c.requestLine) << c.label;
        if (c.authorization.empty()) {
            EXPECT_THAT(requests[0], Not(HasSubstr("Authorization:"))) << c.label;
        } else {
            EXPECT_THAT(requests[0], HasSubstr(c.authorization)) << c.label;
        }
    }
}

TEST(HttpTargetTest, UnreachableTargetFails) {
    HttpTarget target;
    target.host = "127.0.0.1";
    target.port = 0;
    std::string response;
    EXPECT_FALSE(target.Post("/x", "{}", response));
}

// Servers that keep each single wait short, or never answer at all, hold a
// post no longer than the target's overall limit, and the log says why.
// An account on a loopback test server.
HttpTarget LoopbackTarget(uint16_t port, int authMethod, int exchangeTimeoutMs) {
    HttpTarget target;
    target.host = "127.0.0.1";
    target.port = port;
    target.loginId = "admin";
    target.password = "secret";
    target.authMethod = authMethod;
    target.exchangeTimeoutMs = exchangeTimeoutMs;
    return target;
}

TEST(HttpTargetTest, AnExchangeEndsAtItsTimeLimit) {
    using std::chrono::milliseconds;
    using B = StallingServer::Behaviour;
    struct Case {
        const char* label;
        std::vector<B> connections;
        int limitMs;
        const char* limitText;  // as the log line gives it
        int authMethod = 0;
        bool useTls = false;
        bool requestSent = true;
        milliseconds challengeDelay{0};
        milliseconds slack{2000};  // the longest the post may take beyond the limit
    } cases[] = {
        // Its slack stays below the 3 s one read waits without the limit.
        {.label = "never answered",
         .connections = {B::kSilent},
         .limitMs = 1000,
         .limitText = "1",
         .authMethod = HttpTarget::kAuthBasic,
         .slack = milliseconds(1500)},
        {.label = "chunks trickle for ever",
         .connections = {B::kTrickleChunks},
         .limitMs = 1500,
         .limitText = "1.5"},
        // The header reader gives up by itself after about a second of peeks
        // that find no blank line; a shorter limit must end it first.
        {.label = "header trickles",
         .connections = {B::kTrickleHeader},
         .limitMs = 600,
         .limitText = "0.6"},
        // Likewise below the 3 s of the handshake.
        {.label = "TLS handshake never answered",
         .connections = {B::kHoldOpen},
         .limitMs = 1000,
         .limitText = "1",
         .useTls = true,
         .requestSent = false,
         .slack = milliseconds(1500)},
        // The second round gets only what the first one left: a limit started
        // afresh with its new connection would take 1.8 s longer.
        {.label = "digest's second round never answered",
         .connections = {B::kDigestChallenge, B::kSilent},
         .limitMs = 2000,
         .limitText = "2",
         .authMethod = HttpTarget::kAuthDigest,
         .challengeDelay = milliseconds(1800),
         .slack = milliseconds(1000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture log;
        StallingServer server(c.connections, milliseconds(300), c.challengeDelay);
        HttpTarget target = LoopbackTarget(server.Port(), c.authMethod, c.limitMs);
        target.useTls = c.useTls;
        std::string response;
        bool sent = !c.requestSent;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(target.Post("/api/x", "{}", response, &sent));
        const auto took =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_GE(took, milliseconds(c.limitMs - 300));
        EXPECT_LE(took, milliseconds(c.limitMs) + c.slack);
        EXPECT_EQ(sent, c.requestSent);
        std::string line = "ERROR - Exchange with 127.0.0.1:";
        line.append(std::to_string(server.Port()))
            .append(" took longer than ")
            .append(c.limitText)
            .append(" s; given up\r\n");
        const std::string text = log.Text();
        const size_t first = text.find(line);
        EXPECT_NE(first, std::string::npos) << text;
        EXPECT_EQ(text.find("took longer than", first + line.size()), std::string::npos)
            << "logged twice";
    }
}

// Whether the request went out: not when nothing listens, and yes for every
// answered post, the limit set or not (Digest: the second request).
TEST(HttpTargetTest, TellsWhetherTheRequestWentOut) {
    HttpTarget refused;
    refused.host = "127.0.0.1";
    refused.port = ClosedLoopbackPort();
    std::string response;
    bool sent = true;
    EXPECT_FALSE(refused.Post("/x", "{}", response, &sent));
    EXPECT_FALSE(sent);

    struct Case {
        const char* label;
        std::vector<std::string> answers;
        int authMethod;
        int limitMs;
    } cases[] = {
        {"basic", {kOk}, HttpTarget::kAuthBasic, 1500},
        {"query", {kOk}, 0, 1500},
        {"digest", {Challenge("n-1"), kOk}, HttpTarget::kAuthDigest, 1500},
        {"no limit", {kOk}, HttpTarget::kAuthBasic, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedServer server(c.answers);
        const HttpTarget target = LoopbackTarget(server.Port(), c.authMethod, c.limitMs);
        sent = false;
        EXPECT_TRUE(target.Post("/api/x", "{}", response, &sent));
        EXPECT_EQ(response, kOk);
        EXPECT_TRUE(sent);
        EXPECT_EQ(server.Requests().size(), c.answers.size());
    }
}

TEST(MyHttpCredentialsTest, BasicHeaderAndQueryCredentials) {
    EXPECT_EQ(MakeBasicAuthHeader("", ""), "");
    EXPECT_EQ(MakeBasicAuthHeader("Aladdin", "open sesame"),
              "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
    EXPECT_EQ(MakeBasicAuthHeader("", "x"), "Authorization: Basic Ong=\r\n");

    struct Case {
        std::string uri;
        std::string expected;
    } cases[] = {
        {"/a", "/a?id=u&password=p%40ss"},           {"/a?x=1", "/a?x=1&id=u&password=p%40ss"},
        {"/a?x=1&", "/a?x=1&id=u&password=p%40ss"},  {"/a?id=1&password=2", "/a?id=1&password=2"},
        {"/a?id=1", "/a?id=1&id=u&password=p%40ss"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AddCredentialsToUri(c.uri, "u", "p@ss"), c.expected) << c.uri;
    }
}

}  // namespace
