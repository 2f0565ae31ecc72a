// The secured intake as an integrator sets it up: sentinexd with <Intake>
// settings in Hidden.xml, device accounts made with sentinexctl, and curl as
// the devices, the strangers and the monitoring host, from several loopback
// addresses (127.0.0.0/8 all reach the agent's port).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "config/alarm_mapping_item.h"
#include "foundation/string_util.h"
#include "peers/http_client_peer_process.h"
#include "support/agent_process.h"
#include "support/temp_folder.h"
#include "support/test_certificates.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// The intake path that every alarm POST here uses.
constexpr const char* kAlarmPath = "/event/alarm.cgi";

// What curl saw of one exchange.
struct Reply {
    int exitCode = -1;  // 0, or curl's error (7 refused, 35 TLS, 52 empty reply, 56 reset)
    int status = 0;     // the last answer's status code; 0 without one
    // The response header lines curl wrote to its dump file, empty without an answer.
    std::string headers;
};

// One alarm naming `address` on channel 2, the channel of every mapping row written in SetUp.
std::string OneAlarm(const std::string& address) {
    return R"([{"Address":")" + address + R"(","Channel":"2","Status":"1"}])";
}

// Each test starts the agent under its own Hidden.xml, drives it with curl from chosen loopback
// sources, and reads the result from status codes, the agent's log and its /metrics page.
class IntakeSecurityTest : public ::testing::Test {
  protected:
    // Skips rather than fails on a host without curl or openssl.
    void SetUp() override {
        if (peer::FindTool("curl").empty() || peer::FindTool("openssl").empty()) {
            GTEST_SKIP() << "curl and openssl are needed";
        }
        // Produces the CA, the server certificate and its key that curl checks HTTPS against.
        ASSERT_TRUE(MakeTestCertificates(certs_, ca_, server_, serverKey_));
        std::string clientCaKey;
        std::string strangerCaKey;
        ASSERT_TRUE(MakeTestCa(certs_, "devices-ca", "Devices CA", clientCa_, clientCaKey));
        ASSERT_TRUE(MakeTestCertificate(certs_, "camera", "camera-1",
                                        "extendedKeyUsage=clientAuth\n", clientCa_, clientCaKey,
                                        clientCert_, clientKey_));
        // A second CA whose certificate has the same subject as the device's, so the only
        // difference is the CA that issued it.
        ASSERT_TRUE(MakeTestCa(certs_, "other-ca", "Other CA", strangerCa_, strangerCaKey));
        ASSERT_TRUE(MakeTestCertificate(certs_, "stranger", "camera-1",
                                        "extendedKeyUsage=clientAuth\n", strangerCa_, strangerCaKey,
                                        strangerCert_, strangerKey_));
        std::vector<CAlarmMappingItem> rows;
        int id = 1;
        for (const char* address : {"127.0.0.1", "127.0.0.2", "192.168.0.21"}) {
            CAlarmMappingItem row;
            row.SetID(id);
            row.SetAlarmDeviceAddress(address);
            row.SetAlarmChannel(2);
            row.SetDeviceKey("CAM-" + std::to_string(id++));
            rows.push_back(row);
        }
        agent_.WriteSettings({}, rows);
    }

    // Writes Hidden.xml with `intake` inside <Intake> (and `more` after it).
    void WriteHidden(const std::string& intake, const std::string& more = std::string()) {
        // Written with the agent's port; `more` follows the <Intake> element as a sibling, as the
        // metrics settings do.
        agent_.WriteHidden(agent_.Port(), std::string(), "<Intake>" + intake + "</Intake>" + more);
    }
    // The client CA is added only when the intake is to ask for client certificates.
    std::string TlsSettings(bool clientCertificates = false) const {
        return "<TlsCertificate>" + server_ + "</TlsCertificate><TlsKey>" + serverKey_ +
               "</TlsKey>" +
               (clientCertificates ? "<TlsClientCa>" + clientCa_ + "</TlsClientCa>" : "");
    }
    // sentinexctl on the agent's base folder, `input` on its stdin.
    CommandResult Ctl(const std::string& arguments, const std::string& input = std::string()) {
        // Passes `input` on stdin, which is how the device commands below receive a password.
        return RunSentinexctl(agent_.Home(), arguments, input);
    }
    // The running agent reads its settings again; true when it applied them.
    bool Reload() {
        // Fails the calling test through the EXPECT as well as through the result.
        const CommandResult result = Ctl("reload");
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return result.exitCode == 0;
    }
    // curl from `source` to `path` of the agent with `options`; a POST of
    // `body` when one is given.
    Reply Curl(const std::string& source, const std::string& path,
               const std::string& options = std::string(), const std::string& body = std::string(),
               bool https = false) {
        // The header file is deleted first, so an exchange that writes no headers cannot show
        // those of the previous call.
        const std::string headers = certs_ / "headers";
        std::remove(headers.c_str());
        // The body is discarded, headers are dumped to the file, and only the status code is
        // printed. --interface sets the source address, and %% gives a literal percent sign after
        // formatting.
        std::string command = FormatString(
            "curl -s -o /dev/null -D '%s' -w '%%{http_code}' --max-time 10 --interface %s %s",
            headers.c_str(), source.c_str(), options.c_str());
        // Trusts only the test CA, so a wrong server certificate fails the exchange.
        if (https) {
            command += " --cacert '" + ca_ + "'";
        }
        if (!body.empty()) {
            command += " -H 'Content-Type: application/json' --data-binary '" + body + "'";
        }
        // The host is "localhost", the name the server certificate is checked against.
        command += FormatString(" '%s://localhost:%u%s'", https ? "https" : "http",
                                static_cast<unsigned>(agent_.Port()), path.c_str());
        const CommandResult result = RunShellCommand(command);
        Reply reply;
        reply.exitCode = result.exitCode;
        // curl prints 000 when no answer came, which atoi turns into a status of 0.
        reply.status = std::atoi(result.output.c_str());
        reply.headers = ReadWholeFile(headers);
        return reply;
    }
    Reply PostAlarm(const std::string& source, const std::string& options,
                    const std::string& address = "127.0.0.1", bool https = false) {
        return Curl(source, kAlarmPath, options, OneAlarm(address), https);
    }
    // One counter of the agent's /metrics page, read from `source` (over
    // HTTPS when `https`).
    long long Counter(const std::string& sample, bool https = false,
                      const std::string& source = "127.0.0.1") {
        // The page is fetched from `source`, because /metrics may only be allowed to certain
        // peers.
        const std::string page = certs_ / "metrics";
        const CommandResult fetched = RunShellCommand(FormatString(
            "curl -s --max-time 10 --interface %s -o '%s' %s '%s://localhost:%u/metrics'",
            source.c_str(), page.c_str(), https ? ("--cacert '" + ca_ + "'").c_str() : "",
            https ? "https" : "http", static_cast<unsigned>(agent_.Port())));
        EXPECT_EQ(fetched.exitCode, 0);
        const std::string text = ReadWholeFile(page);
        // Searching for a newline before the name and a blank after it matches only a whole sample
        // name at the start of a line.
        const size_t at = text.find("\n" + sample + " ");
        EXPECT_NE(at, std::string::npos) << sample << " not in " << text.substr(0, 200);
        // Steps over the newline, the name and the blank to the value, so "\nsentinex_x 2" gives
        // 2; a missing sample gives −1.
        return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + sample.size() + 2);
    }

    // Also holds the scratch files for headers and the metrics page.
    TempFolder certs_;
    std::string ca_, server_, serverKey_, clientCa_, clientCert_, clientKey_;
    std::string strangerCa_, strangerCert_, strangerKey_;
    AgentProcess agent_;
};

TEST_F(IntakeSecurityTest, DevicesPostWithTheirCredentialsOverHttps) {
    // Digest is required and the port speaks TLS only.
    WriteHidden("<Auth>digest</Auth>" + TlsSettings());
    // The password is read from stdin.
    ASSERT_EQ(Ctl("device add cam-1", "Right-Pass-1\n").exitCode, 0);
    ASSERT_TRUE(agent_.Start());

    struct Case {
        const char* label;
        std::string options;
        int status;
    } cases[] = {
        {"no credentials", "", 401},
        {"digest", "--digest -u cam-1:Right-Pass-1", 200},
        {"basic over TLS", "--basic -u cam-1:Right-Pass-1", 200},
        {"wrong password", "--digest -u cam-1:Wrong-Pass", 401},
        {"unknown device", "--digest -u cam-9:Right-Pass-1", 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Reply reply = PostAlarm("127.0.0.1", c.options, "127.0.0.1", true);
        EXPECT_EQ(reply.exitCode, 0);
        EXPECT_EQ(reply.status, c.status) << reply.headers;
        // Each 401 carries the Digest challenge, even when the refused answer was Basic.
        if (c.status == 401) {
            EXPECT_THAT(reply.headers,
                        HasSubstr("WWW-Authenticate: Digest algorithm=SHA-256, realm=\"Sentinex "
                                  "intake\""));
        }
    }
    // Plain HTTP on the TLS port gets no HTTP answer at all.
    const Reply plain = PostAlarm("127.0.0.1", "--digest -u cam-1:Right-Pass-1");
    // The TLS port never produces an HTTP answer to a plaintext request.
    EXPECT_NE(plain.exitCode, 0);
    EXPECT_EQ(plain.status, 0);

    // The digest and Basic cases are the two alarms taken in. The wrong password and the unknown
    // device are the two auth refusals; the bare request's challenge is not counted as one.
    EXPECT_EQ(Counter("sentinex_alarms_received_total", true), 2);
    EXPECT_EQ(Counter("sentinex_intake_refused_total{reason=\"auth\"}", true), 2);
    EXPECT_GE(Counter("sentinex_intake_refused_total{reason=\"tls\"}", true), 1);
    const std::string log = agent_.Log();
    EXPECT_THAT(log, HasSubstr("INFO - Alarm intake over HTTPS: CN=localhost"));
    EXPECT_THAT(log, HasSubstr("refused: wrong password (user 'cam-1')"));
    EXPECT_THAT(log, Not(HasSubstr("Right-Pass-1")));
    EXPECT_THAT(log, Not(HasSubstr("Wrong-Pass")));
}

TEST_F(IntakeSecurityTest, BasicGoesOverPlainHttpOnlyWhenAllowed) {
    // Basic with no TLS and no permission for plain HTTP.
    WriteHidden("<Auth>basic</Auth>");
    ASSERT_EQ(Ctl("device add cam-1", "Right-Pass-1\n").exitCode, 0);
    ASSERT_TRUE(agent_.Start());
    EXPECT_EQ(PostAlarm("127.0.0.1", "").status, 401);
    // Refused even with the right password, and an ERROR line says why.
    EXPECT_EQ(PostAlarm("127.0.0.1", "--basic -u cam-1:Right-Pass-1").status, 401);
    EXPECT_THAT(agent_.Log(), HasSubstr("ERROR - Intake/Auth is basic on plain HTTP"));

    // The same setting with Basic allowed over plain HTTP, taken in by a reload.
    WriteHidden("<Auth>basic</Auth><AllowBasicOverHttp>1</AllowBasicOverHttp>");
    ASSERT_TRUE(Reload());
    EXPECT_EQ(PostAlarm("127.0.0.1", "--basic -u cam-1:Right-Pass-1").status, 200);
    // A device added while the agent runs logs in after the reload sentinexctl asks for.
    ASSERT_EQ(Ctl("device add cam-2", "Second-Pass\n").exitCode, 0);
    // No reload is called by the test itself between adding the device and its login.
    EXPECT_EQ(PostAlarm("127.0.0.1", "--basic -u cam-2:Second-Pass").status, 200);
    ASSERT_EQ(Ctl("device remove cam-2").exitCode, 0);
    // Removing the device ends its logins straight away.
    EXPECT_EQ(PostAlarm("127.0.0.1", "--basic -u cam-2:Second-Pass").status, 401);
}

TEST_F(IntakeSecurityTest, AGuessingLoopIsSlowedDown) {
    // Plain HTTP, and each guess goes to the password check through a full Digest exchange.
    WriteHidden("<Auth>digest</Auth>");
    ASSERT_EQ(Ctl("device add cam-1", "Right-Pass-1\n").exitCode, 0);
    ASSERT_TRUE(agent_.Start());
    // Each guess is a whole Digest exchange: a challenge, then the answer.
    std::vector<int> statuses;
    std::string retryAfter;
    for (int guess = 0; guess < 8; ++guess) {
        const Reply reply =
            PostAlarm("127.0.0.2", "--digest -u cam-1:guess-" + std::to_string(guess));
        statuses.push_back(reply.status);
        // Keeps the headers of the first 429 for the Retry-After check.
        if (reply.status == 429 && retryAfter.empty()) {
            retryAfter = reply.headers;
        }
    }
    // The first failures are free; then every try waits (a second, doubling),
    // and the guesser mostly hears 429 without its guess being checked.
    const std::string seen = ::testing::PrintToString(statuses);
    // The first four wrong guesses are refused normally before any waiting starts.
    EXPECT_EQ(std::vector<int>(statuses.begin(), statuses.begin() + 4),
              (std::vector<int>{401, 401, 401, 401}))
        << seen;
    // Timing on a real clock varies, so only the lower bound is fixed: at least two throttled
    // tries, the last among them.
    EXPECT_GE(std::count(statuses.begin(), statuses.end(), 429), 2) << seen;
    EXPECT_EQ(statuses.back(), 429) << seen;
    EXPECT_THAT(retryAfter, HasSubstr("Retry-After: "));
    // Even the right password waits; another address does not.
    EXPECT_EQ(PostAlarm("127.0.0.2", "--digest -u cam-1:Right-Pass-1", "127.0.0.2").status, 429);
    EXPECT_EQ(PostAlarm("127.0.0.1", "--digest -u cam-1:Right-Pass-1").status, 200);
    EXPECT_GE(Counter("sentinex_intake_refused_total{reason=\"throttled\"}"), 4);
    EXPECT_THAT(agent_.Log(), HasSubstr("WARN - Alarm requests from 127.0.0.2 slowed down"));
}

TEST_F(IntakeSecurityTest, OnlyListedPeersConnectAndAlarmsMustNameTheirSender) {
    WriteHidden(
        "<AllowedPeers>127.0.0.1 127.0.0.2</AllowedPeers><MatchPeerAddress>1</MatchPeerAddress>",
        "<Metrics><AllowedPeers>127.0.0.3</AllowedPeers></Metrics>");
    // No TLS and no auth, so only the peer rules decide.
    ASSERT_TRUE(agent_.Start());
    struct Case {
        const char* label;
        const char* source;
        std::string path;
        std::string body;
        int exitCode;
        int status;
    } cases[] = {
        {"a device, its own alarm", "127.0.0.2", kAlarmPath, OneAlarm("127.0.0.2"), 0, 200},
        {"a device, a forged address", "127.0.0.2", kAlarmPath, OneAlarm("192.168.0.21"), 0, 200},
        {"a stranger", "127.0.0.4", kAlarmPath, OneAlarm("127.0.0.4"), 52, 0},
        {"the monitoring host's scrape", "127.0.0.3", "/metrics", "", 0, 200},
        {"the monitoring host posting", "127.0.0.3", kAlarmPath, OneAlarm("127.0.0.3"), 0, 403},
        {"a device scraping", "127.0.0.1", "/metrics", "", 0, 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Plain HTTP, with a body only for the alarm posts.
        const Reply reply = Curl(c.source, c.path, "", c.body);
        // A refused connection is closed before any byte is read: curl sees
        // an empty reply, or a reset while it still sends.
        if (c.exitCode == 52) {
            // The reset appears while curl is still sending its request.
            EXPECT_THAT(reply.exitCode, testing::AnyOf(52, 56));
        } else {
            EXPECT_EQ(reply.exitCode, c.exitCode);
        }
        // A closed connection gives no status, so the stranger's row expects 0.
        EXPECT_EQ(reply.status, c.status);
    }
    const std::string log = agent_.Log();
    // The stranger's connection is logged with the reason.
    EXPECT_THAT(log, HasSubstr("WARN - Refused a connection from 127.0.0.4: not in the allowed "
                               "peers"));
    // The forged alarm is answered 200 but dropped, and the line names the first address it
    // claimed.
    EXPECT_THAT(log, HasSubstr("WARN - Dropped 1 alarm(s) from 127.0.0.2 that name another "
                               "device (the first: '192.168.0.21')"));
    // The operator's status reads them over the control socket, whatever guards the port.
    const CommandResult status = Ctl("status");
    EXPECT_EQ(status.exitCode, 0) << status.output;
    EXPECT_THAT(status.output, HasSubstr("sentinex_alarms_foreign_total 1\n"));
    // Counted where the monitoring host can see it.
    EXPECT_EQ(Counter("sentinex_alarms_foreign_total", false, "127.0.0.3"), 1);
    // The refusals are the stranger's connection, the monitoring host's post and the device's
    // scrape.
    EXPECT_EQ(Counter("sentinex_intake_refused_total{reason=\"peer\"}", false, "127.0.0.3"), 3);
    // Both device posts count as received, the forged one included.
    EXPECT_EQ(Counter("sentinex_alarms_received_total", false, "127.0.0.3"), 2);
}

TEST_F(IntakeSecurityTest, TheRealPeerIsAlwaysLogged) {
    // An empty <Intake>, so the default trust of X-Forwarded-For is what this test exercises.
    WriteHidden("");
    ASSERT_TRUE(agent_.Start());
    // A forwarded address that no peer in this test has.
    const std::string forged = "-H 'X-Forwarded-For: 10.6.6.6'";
    EXPECT_EQ(PostAlarm("127.0.0.2", forged, "127.0.0.2").status, 200);
    // The claimed address is logged with the real peer after "via".
    EXPECT_TRUE(
        agent_.WaitForLog("INFO - Request command : event/alarm.cgi (10.6.6.6 via "
                          "127.0.0.2)"));
    WriteHidden("<TrustProxy>0</TrustProxy>");
    ASSERT_TRUE(Reload());
    const size_t from = agent_.Log().size();
    EXPECT_EQ(PostAlarm("127.0.0.2", forged, "127.0.0.2").status, 200);
    // Only the real peer is named now, and the line ends right after it.
    EXPECT_TRUE(agent_.WaitForLog("INFO - Request command : event/alarm.cgi (127.0.0.2)\r\n",
                                  std::chrono::seconds(15), from));
    // The forwarded address no longer shows up anywhere after the reload.
    EXPECT_EQ(agent_.Log().find("10.6.6.6", from), std::string::npos);
}

TEST_F(IntakeSecurityTest, ClientCertificatesWhenTheIntakeAsksForThem) {
    // TLS with the devices' CA as client CA, and no password check.
    WriteHidden(TlsSettings(true));
    ASSERT_TRUE(agent_.Start());
    struct Case {
        const char* label;
        std::string options;
        bool served;
    } cases[] = {
        {"no certificate", "", false},
        {"a device's certificate", "--cert '" + clientCert_ + "' --key '" + clientKey_ + "'", true},
        {"a certificate of another CA",
         "--cert '" + strangerCert_ + "' --key '" + strangerKey_ + "'", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Reply reply = PostAlarm("127.0.0.1", c.options, "127.0.0.1", true);
        // Refused exchanges fail during the TLS handshake and never reach HTTP.
        EXPECT_EQ(reply.status == 200, c.served) << reply.exitCode;
        EXPECT_EQ(reply.exitCode == 0, c.served);
    }
}

TEST_F(IntakeSecurityTest, ACertificateIsReadAgainOnReloadAndABadOneChangesNothing) {
    WriteHidden(TlsSettings());
    ASSERT_TRUE(agent_.Start());
    // The key of the test CA, used to sign the renewed certificate.
    std::string caKey = certs_ / "ca.key";
    std::string renewed;
    std::string renewedKeyFile;
    // Signed by the CA curl already trusts and valid for localhost, so HTTPS keeps working under
    // the new name.
    ASSERT_TRUE(MakeTestCertificate(certs_, "renewed", "renewed.localhost",
                                    "subjectAltName=DNS:localhost,IP:127.0.0.1\n", ca_, caKey,
                                    renewed, renewedKeyFile));
    // A renewed certificate under the same file names: taken at the reload.
    std::rename(renewed.c_str(), server_.c_str());
    // Both files are replaced under the names Hidden.xml points to, so the reload reads the new
    // pair.
    std::rename(renewedKeyFile.c_str(), serverKey_.c_str());
    ASSERT_TRUE(Reload());
    // The new subject in the log shows the new certificate is in use.
    EXPECT_TRUE(agent_.WaitForLog("INFO - Alarm intake over HTTPS: CN=renewed.localhost"));
    EXPECT_EQ(PostAlarm("127.0.0.1", "", "127.0.0.1", true).status, 200);

    // A damaged file: an ERROR line, and the port goes on with the certificate it has.
    WriteWholeFile(server_, "-----BEGIN CERTIFICATE-----\nnot base64\n");
    ASSERT_TRUE(Reload());
    // The reload still succeeds, but the certificate is kept as it was and an ERROR is logged.
    EXPECT_TRUE(agent_.WaitForLog("ERROR - Intake certificate not reloaded: "));
    // The port still serves with the certificate it had before.
    EXPECT_EQ(PostAlarm("127.0.0.1", "", "127.0.0.1", true).status, 200);

    // At the next start the same file keeps the port shut, with a line that says why.
    ASSERT_EQ(agent_.Stop(), 0);
    // The same damaged file is in place at this start.
    ASSERT_TRUE(agent_.Start({"-start"}, false));
    EXPECT_TRUE(agent_.WaitForLog("ERROR - The alarm intake does not listen: "));
    // Exit code 7 means the connection was refused: nothing is listening on the port.
    EXPECT_EQ(PostAlarm("127.0.0.1", "", "127.0.0.1", true).exitCode, 7);  // refused
}

}  // namespace
