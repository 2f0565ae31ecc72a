// CTargetCheck against the fake event server: each way a target can fail is
// told apart in plain words.

#include "delivery/target_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/alarm_event_publisher_item.h"
#include "foundation/string_util.h"
#include "net/secure_sock.h"
#include "support/fake_event_server.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;

// Builds a publisher item for the loopback address on the given port; the tls flag sets both the
// https scheme and the secure session, so the two always agree. The credentials are fixed: the
// tests vary the server and the URL instead.
CAlarmEventPublisherItem Target(uint16_t port, bool tls = false) {
    CAlarmEventPublisherItem target;
    target.SetID(1);
    target.SetTargetUrl(FormatString("%s://127.0.0.1:%u/", tls ? "https" : "http", port));
    target.SetTargetLoginID("operator");
    target.SetPlainPassword("s3cret");
    target.SetTargetUseSecureSession(tls);
    return target;
}

// Each test that uses this fixture needs python3 and is skipped when peer::FindTool cannot find
// it.
class TargetCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (peer::FindTool("python3").empty()) {
            GTEST_SKIP() << "python3 is not installed";
        }
    }
};

}  // namespace

// A working check sends exactly two requests, login and then logout; WaitForRequests(2) collects
// them so method and path can be compared as one ordered list.
TEST_F(TargetCheckTest, ALoginAndLogoutThatWorkGiveOk) {
    FakeEventServer server;
    ASSERT_TRUE(server.Started());
    const TargetCheckResult result = CTargetCheck::Run(Target(server.Port()));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.reason, "OK");
    std::vector<std::string> methods;
    for (const RecordedRequest& request : server.WaitForRequests(2)) {
        methods.push_back(request.method + " " + request.path);
    }
    EXPECT_EQ(methods, (std::vector<std::string>{"GET /api/login", "DELETE /api/logout"}));
}

// Each case runs the same check and compares the whole reason text, so any change of wording shows
// up here.
TEST_F(TargetCheckTest, FailuresSayWhatFailed) {
    FakeEventServer refusing({"--mode", "refuse-login"});
    ASSERT_TRUE(refusing.Started());
    // A port found free and then left without a listener gives a refused connection, and its
    // number is part of the expected text.
    const uint16_t closedPort = FindFreePort();

    struct Case {
        const char* name;
        CAlarmEventPublisherItem target;
        std::string reason;
    };
    // Target(1) only fills the other fields; the URL is replaced next, so port 1 is never
    // contacted.
    CAlarmEventPublisherItem noHost = Target(1);
    noHost.SetTargetUrl("");
    CAlarmEventPublisherItem wrappedPort = Target(1);
    // 95917 is above 65535, and the URL check rejects it before any connection is tried; 95917 -
    // 65536 would be 30381.
    wrappedPort.SetTargetUrl("http://127.0.0.1:95917/");
    const Case cases[] = {
        {"refused login", Target(refusing.Port()),
         "login refused: the answer carries no valid login (server code 401)"},
        {"closed port", Target(closedPort),
         FormatString("unreachable: no connection to 127.0.0.1:%u (Connection refused)",
                      closedPort)},
        {"no URL", noHost,
         "the target URL cannot be used: the URL must begin with http:// or https://"},
        // Taken modulo 65536 it would be another server's port.
        {"port out of range", wrappedPort,
         "the target URL cannot be used: the port \"95917\" is not a number from 1 to 65535"},
    };
    // The case name goes into each failure message to show which case failed.
    for (const Case& c : cases) {
        const TargetCheckResult result = CTargetCheck::Run(c.target);
        EXPECT_FALSE(result.ok) << c.name;
        EXPECT_EQ(result.reason, c.reason) << c.name;
    }
}

// One server is checked twice: with no CA file the handshake must be refused, and with the test CA
// file the same target must pass.
TEST_F(TargetCheckTest, AnUntrustedCertificateIsNamedAsTheReason) {
    TempFolder certificates;
    std::string ca, cert, key;
    if (!MakeTestCertificates(certificates, ca, cert, key)) {
        GTEST_SKIP() << "openssl cannot make the test certificates";
    }
    FakeEventServer server({"--cert", cert, "--key", key});
    ASSERT_TRUE(server.Started());
    // These setters are static on CSecureSock, so they outlast this test; the CA file is set back
    // to empty after the trusted run.
    CSecureSock::SetVerifyPeer(true);
    CSecureSock::SetCaFile("");  // the system store does not know the test CA
    const TargetCheckResult rejected = CTargetCheck::Run(Target(server.Port(), true));
    EXPECT_FALSE(rejected.ok);
    // Only the start of the reason is fixed; the text after "TLS certificate rejected: " is not
    // compared.
    EXPECT_THAT(rejected.reason,
                StartsWith(FormatString("TLS failed with 127.0.0.1:%u: TLS certificate rejected: ",
                                        server.Port())));

    CSecureSock::SetCaFile(ca);
    const TargetCheckResult trusted = CTargetCheck::Run(Target(server.Port(), true));
    CSecureSock::SetCaFile("");
    EXPECT_TRUE(trusted.ok) << trusted.reason;
}

// DescribeLoginRefusal is given raw HTTP responses with no server. A bare status gives "HTTP 403",
// a JSON body adds its code and quoted message, and a 200 whose body is not JSON counts as a
// refusal with no status named.
TEST(TargetCheckRefusalTest, TheServersStatusCodeAndMessageAreShown) {
    struct Case {
        std::string response;
        std::string reason;
    };
    const Case cases[] = {
        {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "login refused: HTTP 403"},
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 40\r\n\r\n"
         "{\"code\": 401, \"message\": \"bad password\"}",
         "login refused: HTTP 401; code 401 \"bad password\""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nnot json",
         "login refused: the answer carries no valid login"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CTargetCheck::DescribeLoginRefusal(c.response), c.reason);
    }
}
