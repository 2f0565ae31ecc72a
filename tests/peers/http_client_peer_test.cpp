// The HTTP client against python3's http.server (plain TCP).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http_target.h"
#include "net/my_http.h"
#include "net/url_formatter.h"
#include "peers/http_client_peer_process.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;

class HttpClientPeerTest : public ::testing::Test {
  protected:
    void SetUp() override { StartPeer({}); }

    // Starts the python server with `options` after its script.
    void StartPeer(const std::vector<std::string>& options) {
        const std::string python = peer::FindTool("python3");
        if (python.empty())
            GTEST_SKIP() << "python3 is not installed";
        const std::string script = folder_ / "echo_server.py";
        WriteWholeFile(script, peer::kEchoServerScript);
        std::vector<std::string> command = {python, script};
        command.insert(command.end(), options.begin(), options.end());
        ASSERT_TRUE(server_.Start(command));
        port_ = static_cast<uint16_t>(std::atoi(server_.ReadLine().c_str()));
        ASSERT_GT(port_, 0) << "the python server did not start";
    }

    HttpTarget Target(int authMethod, const std::string& loginId, const std::string& password) {
        HttpTarget target;
        target.host = host_;
        target.port = port_;
        target.loginId = loginId;
        target.password = password;
        target.authMethod = authMethod;
        return target;
    }

    TempFolder folder_;
    peer::Process server_;
    uint16_t port_ = 0;
    std::string host_ = "127.0.0.1";
};

// The same server listening on the IPv6 loopback address only.
class HttpClientPeerIpv6Test : public HttpClientPeerTest {
  protected:
    void SetUp() override {
        host_ = "::1";
        StartPeer({"ipv6"});
    }
};

TEST_F(HttpClientPeerTest, PostsWithEachAuthentication) {
    struct Case {
        const char* label;
        int authMethod;
        std::string uri;
        std::string loginId;
        std::string echo;  // expected part of the server's echo
    } cases[] = {
        {"content length", 0, "/api/event", "",
         R"({"path": "/api/event", "auth": "", "body": "{\"camera_id\": 1}"})"},
        {"chunked", 0, "/chunked/x", "",
         R"({"path": "/chunked/x", "auth": "", "body": "{\"camera_id\": 1}"})"},
        {"basic", HttpTarget::kAuthBasic, "/api/event", "admin",
         R"("auth": "Basic YWRtaW46cyAmZWNyZXQ=")"},
        {"query", 0, "/api/event?x=1", "admin",
         R"("path": "/api/event?x=1&id=admin&password=s+%26ecret")"},
        {"digest sha-256", HttpTarget::kAuthDigest, "/digest/sha-256", "admin",
         R"("path": "/digest/sha-256", "auth": "Digest algorithm=SHA-256, username=\"admin\")"},
        {"digest md5", HttpTarget::kAuthDigest, "/digest/md5", "admin",
         R"("path": "/digest/md5", "auth": "Digest algorithm=MD5, username=\"admin\")"},
    };
    for (const auto& c : cases) {
        // The Digest peer knows the password "secret"; the others echo "s &ecret".
        const std::string password = c.loginId.empty()                         ? ""
                                     : c.authMethod == HttpTarget::kAuthDigest ? "secret"
                                                                               : "s &ecret";
        std::string response;
        EXPECT_TRUE(
            Target(c.authMethod, c.loginId, password).Post(c.uri, R"({"camera_id": 1})", response))
            << c.label;
        EXPECT_THAT(response, StartsWith("HTTP/1.1 200 OK\r\n")) << c.label;
        EXPECT_THAT(response, HasSubstr(c.echo)) << c.label;
    }
}

TEST_F(HttpClientPeerTest, DigestWithAWrongPasswordFails) {
    std::string response;
    EXPECT_FALSE(
        Target(HttpTarget::kAuthDigest, "admin", "wrong").Post("/digest/sha-256", "{}", response));
    EXPECT_THAT(response, StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
}

TEST_F(HttpClientPeerTest, ReadsTheResponseOnTheConnection) {
    CMyHttp http;
    ASSERT_TRUE(http.Connect("127.0.0.1", port_, 3, false));
    const std::string request =
        "POST /chunked HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nab";
    ASSERT_EQ(http.Send(request.data(), static_cast<int>(request.size())),
              static_cast<int>(request.size()));
    std::string header;
    long length = -1;
    ASSERT_GT(http.RecvHeader(header, length, 3), 0);
    EXPECT_EQ(length, 0);
    std::string body;
    ASSERT_TRUE(http.RecvBodyChunked(body, 3));
    EXPECT_EQ(body, R"({"path": "/chunked", "auth": "", "body": "ab"})");
}

TEST_F(HttpClientPeerTest, DigestChallengeParametersAreReadInAnyOrder) {
    for (const char* path : {"/digest-last/sha-256", "/digest-last/md5"}) {
        std::string response;
        EXPECT_TRUE(Target(HttpTarget::kAuthDigest, "admin", "secret").Post(path, "{}", response))
            << path;
        EXPECT_THAT(response, StartsWith("HTTP/1.1 200 OK\r\n")) << path;
    }
}

TEST_F(HttpClientPeerTest, EndlessAnswersFailWithinTheResponseLimits) {
    struct Case {
        const char* path;
        const char* logLine;
    } cases[] = {
        {"/endless/header", "Header block larger than 65536 bytes"},
        {"/endless/length", "Body of 10737418240 bytes is larger than 1048576 bytes"},
        {"/endless/chunked", "makes the body larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        std::string response;
        EXPECT_FALSE(Target(0, "", "").Post(c.path, "{}", response)) << c.path;
        // What was kept stays within the limits, however long the server goes on.
        EXPECT_LE(response.size(), CMyHttp::kResponseHeaderMax + CMyHttp::kResponseBodyMax)
            << c.path;
        EXPECT_THAT(log.Text(), HasSubstr(c.logLine)) << c.path;
    }
}

TEST_F(HttpClientPeerIpv6Test, PostsToAnIpv6Target) {
    CUrlFormatter url;
    url.SetUrl("http://[::1]:" + std::to_string(port_) + "/api");
    ASSERT_EQ(url.GetHost(), "::1");
    ASSERT_EQ(url.GetPort(), port_);
    std::string response;
    EXPECT_TRUE(Target(0, "", "").Post("/host", "{}", response));
    EXPECT_THAT(response, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(response, HasSubstr(R"("host": "[::1]")"));
}

}  // namespace
