// The real sentinexd against a fake video-management event server: what it
// sends for each alarm, with every kind of credentials, over TCP and TLS, and
// how it starts, refuses a second instance and stops.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "foundation/string_util.h"
#include "support/agent_process.h"
#include "support/fake_event_server.h"

namespace {

using testing::HasSubstr;
using testing::Not;

constexpr const char* kOneAlarm =
    R"([{"Address":"192.168.0.21","Channel":"2","Status":"1","EventTime":"2024-03-07 09:05:00"}])";
constexpr const char* kToken = "tok-0123456789abcdef";

CAlarmEventPublisherItem Target(uint16_t port, int authMethod, bool tls = false,
                                const std::string& host = "127.0.0.1") {
    CAlarmEventPublisherItem target;
    target.SetID(1);
    target.SetTargetUrl(FormatString("%s://%s:%u/", tls ? "https" : "http", host.c_str(), port));
    target.SetTargetLoginID("operator");
    target.SetPlainPassword("s3cret");
    target.SetTargetAuthMethod(authMethod);
    target.SetTargetUseSecureSession(tls);
    return target;
}

std::vector<CAlarmMappingItem> TwoCameras() {
    std::vector<CAlarmMappingItem> mappings(2);
    for (int i = 0; i < 2; ++i) {
        mappings[i].SetID(i + 1);
        mappings[i].SetAlarmDeviceAddress("192.168.0.21");
        mappings[i].SetAlarmChannel(2);
        mappings[i].SetDeviceKey(FormatString("CAM-%d", i + 1));
    }
    return mappings;
}

std::string EventBody(const char* camera) {
    return FormatString(
        "{\r\n\t\"camera_id\": \"%s\",\r\n\t\"event_id\": 206,\r\n\t\"event_time\": "
        "\"2024-03-07 09:05:00.000\",\r\n\t\"event_msg\": \"Alarm raised\",\r\n\t\"event_status\": "
        "1\r\n}",
        camera);
}

std::vector<RecordedRequest> Only(const std::vector<RecordedRequest>& requests,
                                  const std::string& method) {
    std::vector<RecordedRequest> matching;
    for (const auto& request : requests) {
        if (request.method == method) {
            matching.push_back(request);
        }
    }
    return matching;
}

class SentinexdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (peer::FindTool("python3").empty()) {
            GTEST_SKIP() << "python3 is not installed";
        }
    }
    AgentProcess agent_;
};

}  // namespace

TEST_F(SentinexdTest, EachAlarmIsLoginEventLogoutPerCamera) {
    FakeEventServer server;
    ASSERT_TRUE(server.Started());
    agent_.WriteSettings({Target(server.Port(), CAlarmEventPublisherItem::kAuthQuery)},
                         TwoCameras());
    ASSERT_TRUE(agent_.Start());

    const std::string answer = PostAlarm(agent_.Port(), kOneAlarm);
    EXPECT_THAT(answer, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    const auto requests = server.WaitForRequests(6);
    ASSERT_EQ(requests.size(), 6u);

    const std::string host = "127.0.0.1";
    for (int i = 0; i < 2; ++i) {
        const RecordedRequest& login = requests[3 * i];
        const RecordedRequest& event = requests[3 * i + 1];
        const RecordedRequest& logout = requests[3 * i + 2];
        EXPECT_EQ(login.requestLine, "GET /api/login HTTP/1.1");
        const std::vector<std::pair<std::string, std::string>> loginHeaders = {
            {"x-account-id", "operator"},
            {"x-account-pass", "s3cret"},
            {"x-account-group", "group1"},
            {"x-client-type", "alarm-agent"},
            {"Accept", "*/*"},
            {"User-Agent", "Qelt"},
            {"Host", host},
            {"Connection", "Keep-Alive"}};
        EXPECT_EQ(login.headers, loginHeaders);

        // The login answered api_serial 1: the post carries 2.
        EXPECT_EQ(event.requestLine,
                  FormatString("POST /api/event/send-vca?auth-token=%s&api-serial=2&id=operator&"
                               "password=s3cret HTTP/1.1",
                               kToken));
        EXPECT_EQ(event.body, EventBody(i == 0 ? "CAM-1" : "CAM-2"));
        EXPECT_EQ(event.Header("Content-Length"), std::to_string(event.body.size()));

        EXPECT_EQ(logout.requestLine, "DELETE /api/logout HTTP/1.1");
        const std::vector<std::pair<std::string, std::string>> logoutHeaders = {
            {"x-auth-token", kToken}, {"Host", host}};
        EXPECT_EQ(logout.headers, logoutHeaders);
    }

    // The status file is written by the 10-second save.
    const std::string statusFile = agent_.Home() + "/Data/AlarmEvent_127_0_0_1_Status_1.dat";
    for (int i = 0; i < 300 && !std::filesystem::exists(statusFile); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string status = ReadWholeFile(statusFile);
    EXPECT_THAT(status, HasSubstr("<AlarmEventPubItemStatus>"));
    EXPECT_THAT(status, HasSubstr("<ID>1</ID>"));
    EXPECT_THAT(status, HasSubstr("<LastErrorCode>0</LastErrorCode>"));

    EXPECT_EQ(agent_.Stop(), 0);
    const std::string log = agent_.Log();
    EXPECT_THAT(log, HasSubstr("[CSentinexApp::InitInstance]Start Program ---------------------"
                               "--------------------\r\n"));
    EXPECT_THAT(log, HasSubstr("[CHttpServer::CWorkerThread::Service]INFO - Request command : "
                               "event/alarm.cgi (127.0.0.1)\r\n"));
    EXPECT_THAT(log, HasSubstr("[CMirelEventSender::Login]INFO - Login successed. "
                               "auth_token=tok-..., api_serial=1, vms_id=2, user_serial=3, "
                               "utc=1\r\n"));
    EXPECT_THAT(log, Not(HasSubstr(kToken)));
    EXPECT_THAT(log, testing::EndsWith("[CSentinexApp::ExitInstance]Stop Program "
                                       "-----------------------------------------\r\n"));
}

TEST_F(SentinexdTest, CredentialsGoWhereTheTargetSays) {
    struct Case {
        const char* name;
        int authMethod;
        const char* auth;
    } cases[] = {{"basic", CAlarmEventPublisherItem::kAuthBasic, "basic"},
                 {"digest", CAlarmEventPublisherItem::kAuthDigest, "digest"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentProcess agent;
        FakeEventServer server({"--auth", c.auth});
        ASSERT_TRUE(server.Started());
        agent.WriteSettings({Target(server.Port(), c.authMethod)}, TwoCameras());
        ASSERT_TRUE(agent.Start());
        PostAlarm(agent.Port(), kOneAlarm);
        // Digest posts twice per event: the challenge, then the answer.
        const size_t expected = c.authMethod == CAlarmEventPublisherItem::kAuthDigest ? 8 : 6;
        const auto posts = Only(server.WaitForRequests(expected), "POST");
        ASSERT_EQ(posts.size(), expected - 4);
        const std::string uri =
            FormatString("/api/event/send-vca?auth-token=%s&api-serial=2", kToken);
        if (c.authMethod == CAlarmEventPublisherItem::kAuthBasic) {
            for (const auto& post : posts) {
                EXPECT_EQ(post.path, uri);
                EXPECT_EQ(post.Header("Authorization"), "Basic b3BlcmF0b3I6czNjcmV0");
            }
        } else {
            EXPECT_EQ(posts[0].Header("Authorization"), "");
            EXPECT_THAT(posts[1].Header("Authorization"),
                        testing::StartsWith("Digest algorithm=MD5, username=\"operator\""));
            EXPECT_THAT(posts[1].Header("Authorization"), HasSubstr("uri=\"" + uri + "\""));
            EXPECT_EQ(posts[1].body, EventBody("CAM-1"));
        }
        EXPECT_FALSE(agent.WaitForLog("ERROR", std::chrono::milliseconds(200)));
        EXPECT_EQ(agent.Stop(), 0);
    }
}

TEST_F(SentinexdTest, FailuresAreLoggedAndNotRetried) {
    struct Case {
        const char* mode;
        size_t requests;  // what the server receives; a failed login drops the batch
        const char* logLine;
    } cases[] = {
        {"fail500", 6, "ERROR - Error raised when post uri (Response error return : 500 "},
        {"refuse-login", 1, "ERROR - Error raised when parse response fromm MIREL event server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        AgentProcess agent;
        FakeEventServer server({"--mode", c.mode});
        ASSERT_TRUE(server.Started());
        agent.WriteSettings({Target(server.Port(), CAlarmEventPublisherItem::kAuthQuery)},
                            TwoCameras());
        ASSERT_TRUE(agent.Start());
        PostAlarm(agent.Port(), kOneAlarm);
        EXPECT_TRUE(agent.WaitForLog(c.logLine));
        // Nothing is sent again.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(server.Requests().size(), c.requests);
        EXPECT_EQ(agent.Stop(), 0);
    }
}

TEST_F(SentinexdTest, AnUnreachableTargetLosesTheFailedBatchOnly) {
    const uint16_t port = FindFreePort();
    agent_.WriteSettings({Target(port, CAlarmEventPublisherItem::kAuthQuery)}, TwoCameras());
    ASSERT_TRUE(agent_.Start());
    PostAlarm(agent_.Port(), kOneAlarm);
    EXPECT_TRUE(agent_.WaitForLog(
        FormatString("ERROR - Can't connect to MIREL event server [127.0.0.1:%u]\r\n", port)));
    EXPECT_TRUE(agent_.WaitForLog("ERROR - Error raised when post uri (1)\r\n"));

    FakeEventServer server({"--port", std::to_string(port)});
    ASSERT_TRUE(server.Started());
    PostAlarm(agent_.Port(),
              R"([{"Address":"192.168.0.21","Channel":"2","Status":"0","EventTime":"x"}])");
    const auto posts = Only(server.WaitForRequests(6), "POST");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(Only(server.Requests(), "POST").size(), 2u);
    EXPECT_THAT(posts[0].body, HasSubstr("\"event_status\": 0"));
    EXPECT_THAT(posts[0].body, HasSubstr("\"event_msg\": \"Alarm cleared\""));
    EXPECT_EQ(agent_.Stop(), 0);
}

TEST_F(SentinexdTest, TlsTargetIsReachedWithTheConfiguredCa) {
    TempFolder certificates;
    std::string ca, cert, key;
    if (!MakeTestCertificates(certificates, ca, cert, key)) {
        GTEST_SKIP() << "openssl is not installed";
    }
    FakeEventServer server({"--cert", cert, "--key", key, "--auth", "basic"});
    ASSERT_TRUE(server.Started());
    agent_.WriteHidden(agent_.Port(), ca);
    agent_.WriteSettings(
        {Target(server.Port(), CAlarmEventPublisherItem::kAuthBasic, true, "localhost")},
        TwoCameras());
    ASSERT_TRUE(agent_.Start());
    PostAlarm(agent_.Port(), kOneAlarm);
    const auto requests = server.WaitForRequests(6);
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0].requestLine, "GET /api/login HTTP/1.1");
    EXPECT_EQ(requests[1].body, EventBody("CAM-1"));
    EXPECT_EQ(requests[2].requestLine, "DELETE /api/logout HTTP/1.1");
    EXPECT_EQ(agent_.Stop(), 0);
}

TEST_F(SentinexdTest, ASecondLaunchEndsAtOnceWithoutALogLine) {
    ASSERT_TRUE(agent_.Start({}));
    ASSERT_TRUE(agent_.WaitForLog("Start Program"));
    // Let the first agent finish its own start-up lines.
    std::string before = agent_.Log();
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string now = agent_.Log();
        if (now == before) {
            break;
        }
        before = now;
    }
    EXPECT_EQ(agent_.RunSecondLaunch(), 0);
    EXPECT_EQ(agent_.Log(), before);
    EXPECT_EQ(agent_.Stop(), 0);
}

TEST_F(SentinexdTest, SigtermDuringTrafficStopsCleanly) {
    FakeEventServer server;
    ASSERT_TRUE(server.Started());
    agent_.WriteSettings({Target(server.Port(), CAlarmEventPublisherItem::kAuthQuery)},
                         TwoCameras());
    ASSERT_TRUE(agent_.Start());
    std::atomic<bool> posting{true};
    std::thread client([&] {
        for (int i = 0; i < 2000 && posting; ++i) {
            PostAlarm(agent_.Port(), kOneAlarm);
        }
    });
    server.WaitForRequests(3);
    EXPECT_EQ(agent_.Stop(), 0);
    posting = false;
    client.join();
    EXPECT_THAT(agent_.Log(), testing::EndsWith("[CSentinexApp::ExitInstance]Stop Program "
                                                "-----------------------------------------\r\n"));
}
