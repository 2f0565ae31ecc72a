/*
 * Tests the event sender against small loopback servers. CannedServer hands each accepted
 * connection the next prepared reply and records the request it read, so a test fixes the server's
 * answers in advance and then inspects what the sender sent. The tests check which login answers
 * are accepted and what each one logs, how the token is percent-encoded in the post URI, the exact
 * login request, failure on port 0, the exchange time limit against a stalling server, re-login
 * after a failed post or a 401, the kept login's lifetime under an injected clock, event body
 * escaping and time shifting, and how tokens are masked in log text.
 */
#include "delivery/mirel_event_sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "delivery/alarm_event_data.h"
#include "foundation/logger.h"
#include "foundation/multi_lang.h"
#include "foundation/string_util.h"
#include "net/simple_http_parser.h"
#include "support/log_capture.h"
#include "support/scoped_time_zone.h"
#include "support/stalling_server.h"
#include "support/temp_folder.h"

namespace {

using testing::HasSubstr;

// Answers each connection with the next canned response, then closes it.
class CannedServer {
  public:
    // Binds to port 0 on loopback and reads back the port. The serving thread starts at once and
    // takes one connection per response, in order, ending after the last one.
    explicit CannedServer(std::vector<std::string> responses) : responses_(std::move(responses)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(listener_, 8);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    // Shutting down the listener makes a pending accept fail, so Serve returns and the join does
    // not hang when fewer connections came than responses.
    ~CannedServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    uint16_t Port() const { return port_; }
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }

  private:
    void Serve() {
        for (const std::string& response : responses_) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) {
                return;
            }
            std::string request;
            char buffer[4096];
            // Reads only until the end of the header block, so a recorded request holds the head
            // plus whatever body bytes arrived in the same reads.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
                if (n <= 0) {
                    break;
                }
                request.append(buffer, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> guard(lock_);
                requests_.push_back(request);
            }
            ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    std::vector<std::string> responses_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> requests_;
};

std::string JsonAnswer(const std::string& json) {
    return FormatString("HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n%s", json.size(),
                        json.c_str());
}

const std::string kGoodLogin = JsonAnswer(
    R"({"success":true,"code":200,"results":{"auth_token":"secret-token-42","api_serial":1,)"
    R"("vms_id":2,"user_serial":3,"utc":1}})");

// FakeClock ignores its argument and returns g_now. Tests move g_now forward and it stays moved
// for later tests.
time_t g_now = 1000000;
time_t FakeClock(time_t*) {
    return g_now;
}

class MirelEventSenderTest : public ::testing::Test {
  protected:
    std::string Log() const { return log_.Text(); }
    static HttpTarget Account(uint16_t port) {
        HttpTarget target;
        target.host = "127.0.0.1";
        target.port = port;
        target.loginId = "operator";
        target.password = "s3cret";
        return target;
    }

    LogCapture log_;
};

}  // namespace

// Each case gets a fresh server and sender, but the captured log builds up across cases, so the
// final check covers every case's output.
TEST_F(MirelEventSenderTest, LoginAnswersAreCheckedStrictly) {
    struct Case {
        const char* name;
        std::string answer;
        bool accepted;
        const char* logLine;
    } cases[] = {
        {"good", kGoodLogin, true,
         "[CMirelEventSender::Login]INFO - Login successed. auth_token=secr..., api_serial=1, "
         "vms_id=2, user_serial=3, utc=1\r\n"},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n0\r\n\r\n", false,
         "[CMirelEventSender::Login]ERROR - Login reponse code error.\r\n"},
        {"status 401", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\n\r\n{}", false,
         "[CMirelEventSender::Login]ERROR - Login reponse code error.\r\n"},
        {"no vms_id",
         JsonAnswer(R"({"success":true,"code":200,"results":{"auth_token":"t","api_serial":1,)"
                    R"("user_serial":3}})"),
         false, "ERROR - Error raised when parse response fromm MIREL event server [127.0.0.1:"},
        {"success as text",
         JsonAnswer(R"({"SUCCESS":"yes","Code":200,"Results":{"AUTH_TOKEN":"tok1","api_serial":0,)"
                    R"("vms_id":0,"user_serial":0}})"),
         true, "auth_token=****, api_serial=0"},
        {"code not a number",
         JsonAnswer(R"({"success":true,"code":"abc","results":{"auth_token":"t","api_serial":1,)"
                    R"("vms_id":2,"user_serial":3}})"),
         false, "ERROR - Error raised when parse response fromm"},
        {"not json", JsonAnswer("<html>"), false,
         "[CMirelEventSender::Login]ERROR - Error rarised when parse json data.("},
        {"token with CR LF",
         JsonAnswer(R"({"success":true,"code":200,"results":{"auth_token":"ab\r\nX: 1",)"
                    R"("api_serial":1,"vms_id":2,"user_serial":3}})"),
         false, "ERROR - Login answer from MIREL event server [127.0.0.1:"},
        {"token with a NUL byte",
         JsonAnswer(R"({"success":true,"code":200,"results":{"auth_token":"ab\u0000cd",)"
                    R"("api_serial":1,"vms_id":2,"user_serial":3}})"),
         false, "holds an auth token with control bytes.\r\n"},
        // A refused login's answer stays on one log line.
        {"forged log line in a refusal",
         "HTTP/1.1 403 Forbidden\r\nContent-Length: 40\r\n\r\n"
         "no\r\n[CMirelEventSender::Login]Stop Program",
         false, "resp=HTTP/1.1 403 Forbidden\\r\\nContent-Length: 40\\r\\n\\r\\nno\\r\\n["},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CannedServer server({c.answer});
        CMirelEventSender sender(Account(server.Port()));
        EXPECT_EQ(sender.Login(), c.accepted);
        EXPECT_EQ(sender.IsLoggedIn(), c.accepted);
        EXPECT_THAT(Log(), HasSubstr(c.logLine));
    }
    // The good login's token must never appear whole anywhere in the log.
    EXPECT_THAT(Log(), testing::Not(HasSubstr("secret-token-42")));
}

TEST_F(MirelEventSenderTest, TokenBytesOutsideTheUriSafeSetArePercentEncoded) {
    struct Case {
        const char* token;  // as JSON writes it
        const char* inUri;
    } cases[] = {
        {"a b&c#d", "a%20b%26c%23d"},
        {"x+y/z=", "x%2By%2Fz%3D"},
        {"safe-_.~09AZ", "safe-_.~09AZ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        const std::string login =
            JsonAnswer(FormatString(R"({"success":true,"code":200,"results":{"auth_token":"%s",)"
                                    R"("api_serial":1,"vms_id":2,"user_serial":3}})",
                                    c.token));
        // Replies in order: the login, then a bare 200 for the post.
        CannedServer server({login, "HTTP/1.1 200 OK\r\n\r\n", ""});
        CMirelEventSender sender(Account(server.Port()));
        CAlarmEventData event;
        EXPECT_TRUE(sender.SendAlarmEvent(event));
        const auto requests = server.Requests();
        ASSERT_GE(requests.size(), 2u);
        // Only a prefix is compared, since the recorded request may hold more of the URI and body.
        EXPECT_THAT(requests[1],
                    testing::StartsWith(FormatString(
                        "POST /api/event/send-vca?auth-token=%s&api-serial=2&", c.inUri)));
    }
}

TEST_F(MirelEventSenderTest, LoginRequestCarriesTheAccount) {
    CannedServer server({kGoodLogin});
    CMirelEventSender sender(Account(server.Port()));
    ASSERT_TRUE(sender.Login());
    // The account fields from HttpTarget travel as headers, and Host carries no port.
    EXPECT_EQ(server.Requests().at(0),
              FormatString("GET /api/login HTTP/1.1\r\nx-account-id: operator\r\nx-account-pass: "
                           "s3cret\r\nx-account-group: group1\r\nx-client-type: alarm-agent\r\n"
                           "Accept: */*\r\nUser-Agent: Qelt\r\nHost: 127.0.0.1\r\nConnection: "
                           "Keep-Alive\r\n\r\n"));
    EXPECT_EQ(sender.GetAuthToken(), "secret-token-42");
}

// Fails while connecting, with no server involved; the log names host and port.
TEST_F(MirelEventSenderTest, APortOfZeroFailsAtOnce) {
    CMirelEventSender sender(Account(0));
    CAlarmEventData event;
    EXPECT_FALSE(sender.SendAlarmEvent(event));
    EXPECT_THAT(Log(), HasSubstr("[CMirelEventSender::Login]ERROR - Can't connect to MIREL event "
                                 "server [127.0.0.1:0]\r\n"));
}

// A login is one exchange under the target's overall limit: a server that
// takes the request and never answers, or trickles its answer, holds it no
// longer than that.
TEST_F(MirelEventSenderTest, ALoginEndsAtTheExchangeLimit) {
    using std::chrono::milliseconds;
    // Each behaviour runs with a 1.5 s exchange limit. The 1.2 to 3.5 s window shows the sender
    // waited close to the limit instead of failing early or hanging. One request read shows the
    // login was not retried.
    for (const auto behaviour :
         {StallingServer::Behaviour::kSilent, StallingServer::Behaviour::kTrickleChunks}) {
        SCOPED_TRACE(static_cast<int>(behaviour));
        StallingServer server({behaviour});
        HttpTarget target = Account(server.Port());
        target.exchangeTimeoutMs = 1500;
        CMirelEventSender sender(target);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(sender.Login());
        const auto took =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_GE(took, milliseconds(1200));
        EXPECT_LE(took, milliseconds(3500));
        EXPECT_EQ(server.RequestsRead(), 1);
        EXPECT_THAT(Log(), HasSubstr(FormatString("ERROR - Exchange with 127.0.0.1:%u took longer "
                                                  "than 1.5 s; given up\r\n",
                                                  static_cast<unsigned>(server.Port()))));
    }
}

// A post that fails drops the login: the next event logs in afresh rather
// than offering a token the server may have forgotten.
TEST_F(MirelEventSenderTest, AFailedPostDropsTheLogin) {
    // Replies: a login, a post closed unanswered, a second login, and another post closed
    // unanswered. The second send must start with a login, which is request index 2.
    CannedServer server({kGoodLogin, "", kGoodLogin, ""});
    CMirelEventSender sender(Account(server.Port()));
    CAlarmEventData event;
    event.SetDeviceKey("CAM");
    EXPECT_FALSE(sender.SendAlarmEvent(event));
    EXPECT_FALSE(sender.IsLoggedIn());
    EXPECT_FALSE(sender.SendAlarmEvent(event));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_THAT(requests[2], testing::StartsWith("GET /api/login HTTP/1.1\r\n"));
}

// A server that restarted answers the old token with 401: one fresh login and
// one more post, and the event is delivered.
TEST_F(MirelEventSenderTest, AStaleTokenGetsOneFreshLogin) {
    // "x" is a spare reply beyond the expected exchanges. SendAlarmEvent returns true in both
    // cases; only the last answer's status tells them apart, and exactly two logins show that a
    // second 401 brings no third login.
    const std::string unauthorized = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\n\r\n{}";
    const std::string accepted = JsonAnswer(R"({"success":true})");
    const struct Case {
        const char* what;
        std::vector<std::string> answers;
        int status;  // of the last post
        size_t logins;
    } cases[] = {
        {"taken after a fresh login",
         {kGoodLogin, unauthorized, kGoodLogin, accepted, "x"},
         200,
         2},
        {"refused twice", {kGoodLogin, unauthorized, kGoodLogin, unauthorized, "x"}, 401, 2},
    };
    for (const Case& c : cases) {
        CannedServer server(c.answers);
        CMirelEventSender sender(Account(server.Port()));
        CAlarmEventData event;
        event.SetDeviceKey("CAM");
        EXPECT_TRUE(sender.SendAlarmEvent(event)) << c.what;
        EXPECT_EQ(CSimpleHttpParser(sender.GetLastResponse()).GetStatusCode(), c.status) << c.what;
        size_t logins = 0;
        for (const std::string& request : server.Requests()) {
            logins += request.rfind("GET /api/login ", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(logins, c.logins) << c.what;
    }
}

// A kept login is reused for 600 seconds; at 601 seconds the next use logs in
// again.
TEST_F(MirelEventSenderTest, AKeptLoginLivesAtMost601Seconds) {
    CannedServer server({kGoodLogin, kGoodLogin});
    CMirelEventSender sender(Account(server.Port()));
    sender.SetClock(&FakeClock);
    // The first login asks the server. At +600 s the kept login is reused without a request; at
    // +601 s a new request is made.
    ASSERT_TRUE(sender.Login());
    g_now += 600;
    ASSERT_TRUE(sender.Login());
    EXPECT_EQ(server.Requests().size(), 1u);
    g_now += 1;
    ASSERT_TRUE(sender.Login());
    EXPECT_EQ(server.Requests().size(), 2u);
    g_now += CMirelEventSender::kLoginLifetimeSec;
    EXPECT_TRUE(sender.Logout());  // 601 seconds old: cleared without a request
    EXPECT_FALSE(sender.IsLoggedIn());
    EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(MirelEventSenderTest, EventBodyTextsAreEscapedAndTimesFollowTheServersClock) {
    // The POSIX zone "KST-9" is nine hours ahead of UTC, so local 09:00:00 becomes 18:00:00.
    const ScopedTimeZone korea("KST-9");

    TempFolder languages;
    // "t0", then 41 empty lines, put the raised text on the 43rd line of the file and the cleared
    // text on the 44th.
    WriteWholeFile(languages / "Sentinex_ENG.txt",
                   "t0\n" + std::string(41, '\n') + "Alarm \"raised\"\nAlarm cleared\n");
    CMultiLang texts;
    texts.Select(languages.Path(), "Sentinex", kLanguageEnglish);

    // Port 1 is never contacted; only the body and time builders are used.
    CMirelEventSender sender(Account(1), &texts);
    CAlarmEventData event;
    event.SetDeviceKey("CAM \"1\"\\");
    event.SetEventTime("2024-03-07 09:00:00");
    event.SetAlarm(true);
    // The login said utc 0 (the default before a login): local fields are
    // moved by the local offset.
    EXPECT_EQ(sender.BuildEventTime(event), "2024-03-07 18:00:00");
    // Quotes and backslashes in the device key and message are escaped, the time gains ".000", and
    // event_status is 1 for a raised alarm.
    EXPECT_EQ(sender.BuildEventBody(event),
              "{\r\n\t\"camera_id\": \"CAM \\\"1\\\"\\\\\",\r\n\t\"event_id\": 206,\r\n\t"
              "\"event_time\": \"2024-03-07 18:00:00.000\",\r\n\t\"event_msg\": \"Alarm "
              "\\\"raised\\\"\",\r\n\t\"event_status\": 1\r\n}");
    event.SetAlarm(false);
    EXPECT_THAT(sender.BuildEventBody(event), HasSubstr("\"event_msg\": \"Alarm cleared\""));
    EXPECT_THAT(sender.BuildEventBody(event), HasSubstr("\"event_status\": 0"));
}

// Each case gives the text, a known token (empty when none) and the expected masked result. A
// nine-character token keeps its first four characters plus "...", while shorter ones such as "xy"
// or "12" become one asterisk per character. The known token is masked even when it appears
// escaped or percent-encoded.
TEST(MaskAuthTokenTest, TokensNeverReachTheLogWhole) {
    struct Case {
        const char* text;
        const char* token;
        const char* masked;
    } cases[] = {
        {R"({"results":{"auth_token":"abcdef123"}})", "",
         R"({"results":{"auth_token":"abcd..."}})"},
        {R"({"auth_token" : "xy"})", "", R"({"auth_token" : "**"})"},
        {"uri?auth-token=abcdef123&x", "abcdef123", "uri?auth-token=abcd...&x"},
        {"no token here", "", "no token here"},
        // Whatever the key's case, spelling or escaping.
        {R"({"AUTH_TOKEN":"abcdef123"})", "", R"({"AUTH_TOKEN":"abcd..."})"},
        {R"({"Auth-Token" : "abcdef123"})", "", R"({"Auth-Token" : "abcd..."})"},
        {R"({"results":{"auth_token":"abc\"def123"}})", "",
         R"({"results":{"auth_token":"abc\..."}})"},
        {R"({"auth\u005Ftoken":"abcdef123"})", "", R"({"auth_token":"abcd..."})"},
        {R"({"detail":"{\"auth_token\":\"abcdef123\"}"})", "",
         R"({"detail":"{\"auth_token\":\"abcd...\"}"})"},
        {"x-auth-token: abcdef123\r\nHost: h", "", "x-auth-token: abcd...\r\nHost: h"},
        {"uri?AUTH-TOKEN=abcdef123&x", "", "uri?AUTH-TOKEN=abcd...&x"},
        {R"({"auth_token":12})", "", R"({"auth_token":**})"},
        // The known token also when a server escaped or encoded it.
        {R"(echo "ab\"cdefg")", "ab\"cdefg", R"(echo "ab"c...")"},
        {"echo ab%20cdefg", "ab cdefg", "echo ab c..."},
        // The rest of the answer stays as it was, line ends and all.
        {"{\"auth_token\":\n \"abcdef123\"}\r\n", "", "{\"auth_token\":\n \"abcd...\"}\r\n"},
        {R"({"detail":"auth_token:","x":1})", "", R"({"detail":"auth_token:","x":1})"},
        {R"({"auth_token":["abcdef123"]})", "", R"({"auth_token":"[\"ab..."})"},
        {"{\"auth\\u005Ftoken\":\"abcdef123\"}\n", "", "{\"auth_token\":\"abcd...\"}\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MaskAuthToken(c.text, c.token), c.masked) << c.text;
    }
}
