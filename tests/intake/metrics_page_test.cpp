/*
 * These tests check the metrics page two ways: as text built by CMetricsPage::Render from fixed
 * counter values, and as live /healthz and /metrics answers from a running CEventServer. The first
 * test compares the whole rendered page, which fixes the order of the metric families, their HELP
 * and TYPE lines and the zero samples for counters never set. StatusPagesTest fetches the pages
 * with curl, or with a raw socket exchange for HEAD. CMetricsPage keeps process-wide switches
 * (metrics enabled, agent stopping, config state), so the fixture resets them before and after
 * each test to keep one test's state out of the next.
 */
#include "intake/metrics_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "delivery/alarm_event_publisher.h"
#include "delivery/delivery_counters.h"
#include "intake/event_server.h"
#include "net/sock.h"
#include "peers/http_client_peer_process.h"
#include "support/agent_process.h"
#include "support/fake_event_server.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

}  // namespace

// The expected text shows that every family is printed even when its value is zero, such as store
// failures, the auth and throttled refusals, resent events and five of the seven drop reasons, so
// a page always has the same lines.
TEST(MetricsPageTest, PageIsTheTextFormatWithTargetIdsOnly) {
    // Samples come out in map order, so the page lists codes 0, 200, 400, 418; by the HELP text,
    // code 0 counts answers that had no status line.
    const std::map<int, uint64_t> answers = {{0, 1}, {200, 2}, {400, 1}, {418, 1}};
    CIntakeCounters intake;
    intake.alarmsReceived = 5;
    intake.alarmsUnmapped = 1;
    intake.alarmsForeign = 2;
    // Only peer and tls are set; the page still lists peer, auth, throttled and tls in that order,
    // with 0 for the two left unset.
    intake.refused[static_cast<size_t>(IntakeRefusal::kPeer)] = 7;
    intake.refused[static_cast<size_t>(IntakeRefusal::kTls)] = 3;
    auto target = std::make_shared<CTargetCounters>();
    target->queued = 9;
    target->delivered = 7;
    target->failedAttempts = 3;
    target->waiting = 2;
    target->lastSuccessTime = 1700000000;
    target->lastErrorCode = 503;
    // Four drops for age show as reason="age" 4; the other six reasons still get a line each with
    // 0.
    target->CountDrop(DropReason::kAge, 4);
    CProcessFigures process;
    process.residentBytes = 4096;
    process.threads = 12;
    process.openFiles = 9;
    process.startTime = 1699999999;

    CConfigState config;
    config.lastReloadSuccessful = false;
    config.lastReloadTime = 1700000100;
    // A non-empty damage string turns sentinex_config_damaged to 1, but the text itself never
    // reaches this page; here it appears only on /healthz, as the later test shows.
    config.damage = "AppSettings.xml:3: mismatched tag";
    config.deliveryMode = "durable";

    // The target is passed only as an id paired with its counters, so every per-target line
    // carries just target="3". The true argument gives sentinex_forwarding 1.
    const std::string page =
        CMetricsPage::Render(answers, intake, {{3, target}}, true, config, process);
    EXPECT_EQ(page,
              "# HELP sentinex_http_requests_total Requests answered by the agent, by answer code "
              "(0: answers without a status line).\n"
              "# TYPE sentinex_http_requests_total counter\n"
              "sentinex_http_requests_total{code=\"0\"} 1\n"
              "sentinex_http_requests_total{code=\"200\"} 2\n"
              "sentinex_http_requests_total{code=\"400\"} 1\n"
              "sentinex_http_requests_total{code=\"418\"} 1\n"
              "# HELP sentinex_alarms_received_total Alarm objects read from reports.\n"
              "# TYPE sentinex_alarms_received_total counter\n"
              "sentinex_alarms_received_total 5\n"
              "# HELP sentinex_alarms_unmapped_total Alarms whose address and channel have no "
              "mapping.\n"
              "# TYPE sentinex_alarms_unmapped_total counter\n"
              "sentinex_alarms_unmapped_total 1\n"
              "# HELP sentinex_alarm_store_failures_total Reports answered 400 because their "
              "events could not be stored.\n"
              "# TYPE sentinex_alarm_store_failures_total counter\n"
              "sentinex_alarm_store_failures_total 0\n"
              "# HELP sentinex_alarms_foreign_total Alarms dropped because their Address was "
              "not their sender's.\n"
              "# TYPE sentinex_alarms_foreign_total counter\n"
              "sentinex_alarms_foreign_total 2\n"
              "# HELP sentinex_intake_refused_total Connections and requests the intake turned "
              "away, by reason.\n"
              "# TYPE sentinex_intake_refused_total counter\n"
              "sentinex_intake_refused_total{reason=\"peer\"} 7\n"
              "sentinex_intake_refused_total{reason=\"auth\"} 0\n"
              "sentinex_intake_refused_total{reason=\"throttled\"} 0\n"
              "sentinex_intake_refused_total{reason=\"tls\"} 3\n"
              "# HELP sentinex_forwarding 1 while events are forwarded to the targets.\n"
              "# TYPE sentinex_forwarding gauge\n"
              "sentinex_forwarding 1\n"
              "# HELP sentinex_events_queued_total Events accepted for delivery to the target.\n"
              "# TYPE sentinex_events_queued_total counter\n"
              "sentinex_events_queued_total{target=\"3\"} 9\n"
              "# HELP sentinex_events_delivered_total Events the target's server answered with "
              "200.\n"
              "# TYPE sentinex_events_delivered_total counter\n"
              "sentinex_events_delivered_total{target=\"3\"} 7\n"
              "# HELP sentinex_event_attempts_failed_total Exchanges with the target's server "
              "that failed.\n"
              "# TYPE sentinex_event_attempts_failed_total counter\n"
              "sentinex_event_attempts_failed_total{target=\"3\"} 3\n"
              "# HELP sentinex_events_resent_total Events delivered after an attempt that may "
              "have reached the server.\n"
              "# TYPE sentinex_events_resent_total counter\n"
              "sentinex_events_resent_total{target=\"3\"} 0\n"
              "# HELP sentinex_events_dropped_total Events given up, by reason.\n"
              "# TYPE sentinex_events_dropped_total counter\n"
              "sentinex_events_dropped_total{target=\"3\",reason=\"queue_full\"} 0\n"
              "sentinex_events_dropped_total{target=\"3\",reason=\"age\"} 4\n"
              "sentinex_events_dropped_total{target=\"3\",reason=\"spool_full\"} 0\n"
              "sentinex_events_dropped_total{target=\"3\",reason=\"refused\"} 0\n"
              "sentinex_events_dropped_total{target=\"3\",reason=\"removed\"} 0\n"
              "sentinex_events_dropped_total{target=\"3\",reason=\"send_failed\"} 0\n"
              "sentinex_events_dropped_total{target=\"3\",reason=\"stopped\"} 0\n"
              "# HELP sentinex_events_waiting Events waiting in the target's queue or spool.\n"
              "# TYPE sentinex_events_waiting gauge\n"
              "sentinex_events_waiting{target=\"3\"} 2\n"
              "# HELP sentinex_last_success_timestamp_seconds When the target's server last "
              "answered 200 (0: not yet).\n"
              "# TYPE sentinex_last_success_timestamp_seconds gauge\n"
              "sentinex_last_success_timestamp_seconds{target=\"3\"} 1700000000\n"
              "# HELP sentinex_last_error_code HTTP code of the target's last failed exchange "
              "(-1: transport, 0: none).\n"
              "# TYPE sentinex_last_error_code gauge\n"
              "sentinex_last_error_code{target=\"3\"} 503\n"
              "# HELP sentinex_delivery_mode 1 for the delivery mode this run uses.\n"
              "# TYPE sentinex_delivery_mode gauge\n"
              "sentinex_delivery_mode{mode=\"durable\"} 1\n"
              "# HELP sentinex_build_info The agent's version.\n"
              "# TYPE sentinex_build_info gauge\n"
              "sentinex_build_info{version=\"" SENTINEX_TEST_VERSION
              "\"} 1\n"
              "# HELP sentinex_config_last_reload_successful 1 when the last load of the "
              "settings (the start or a reload) applied them whole.\n"
              "# TYPE sentinex_config_last_reload_successful gauge\n"
              "sentinex_config_last_reload_successful 0\n"
              "# HELP sentinex_config_last_reload_timestamp_seconds When settings were last "
              "applied, in seconds since 1970.\n"
              "# TYPE sentinex_config_last_reload_timestamp_seconds gauge\n"
              "sentinex_config_last_reload_timestamp_seconds 1700000100\n"
              "# HELP sentinex_config_damaged 1 while the agent runs with settings that it could "
              "read only in part.\n"
              "# TYPE sentinex_config_damaged gauge\n"
              "sentinex_config_damaged 1\n"
              "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
              "# TYPE process_resident_memory_bytes gauge\n"
              "process_resident_memory_bytes 4096\n"
              "# HELP process_threads Threads of the process.\n"
              "# TYPE process_threads gauge\n"
              "process_threads 12\n"
              "# HELP process_open_fds Open file descriptors.\n"
              "# TYPE process_open_fds gauge\n"
              "process_open_fds 9\n"
              "# HELP process_start_time_seconds Start time of the process since 1970 in "
              "seconds.\n"
              "# TYPE process_start_time_seconds gauge\n"
              "process_start_time_seconds 1699999999\n");
}

// ReadSelf reads the figures of the running test binary, so the bounds are loose: any live process
// has memory, a thread and open streams.
TEST(MetricsPageTest, ProcessFiguresAreThisProcesses) {
    const CProcessFigures figures = CProcessFigures::ReadSelf();
    EXPECT_GT(figures.residentBytes, 0);
    EXPECT_GE(figures.threads, 1);
    EXPECT_GE(figures.openFiles, 3);  // at least the standard streams
    const int64_t now = static_cast<int64_t>(time(nullptr));
    // The start time must lie within the last day and at most one second ahead, which leaves room
    // for rounding to whole seconds.
    EXPECT_GT(figures.startTime, now - 24 * 3600);
    EXPECT_LE(figures.startTime, now + 1);
}

namespace {

// Drives a real CEventServer over loopback and reads its status pages; the members hold curl's
// output files and the captured log.
class StatusPagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp skips the test body as well.
        if (peer::FindTool("curl").empty()) {
            GTEST_SKIP() << "curl is not installed";
        }
        // Process-wide switches: an agent controller's shutdown in an earlier
        // test leaves "stopping" set.
        CMetricsPage::SetMetricsEnabled(true);
        CMetricsPage::SetAgentStopping(false);
    }
    // The reset is repeated on the way out because a test that switches metrics off or marks the
    // agent stopping would otherwise leave that for the next test.
    void TearDown() override {
        CMetricsPage::SetMetricsEnabled(true);
        CMetricsPage::SetAgentStopping(false);
    }
    // curl's whole answer (header block, then body) for `path` on `port`; the
    // server's listener may take a moment to open the port after Start.
    std::string Curl(uint16_t port, const std::string& path) const {
        // Each attempt that comes back empty is retried every 50 ms until 10 s have passed, so the
        // first fetch after Start can wait out the listener. A server that never answers costs
        // about 10 s plus one curl timeout.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string answer = CurlOnce(port, path);
        while (answer.empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            answer = CurlOnce(port, path);
        }
        return answer;
    }
    // Sends `request` as it is and reads the answer until the server closes
    // (the socket is non-blocking: each read waits for bytes first).
    static std::string ExchangeRaw(uint16_t port, const std::string& request) {
        const int fd = sock::Connect("127.0.0.1", port, 2000);
        // An empty answer signals a failed connect, the same as a failed curl run.
        if (fd < 0) {
            return std::string();
        }
        sock::SendAll(fd, request.data(), request.size());
        std::string answer;
        char buffer[4096];
        // Reading stops on a timeout or error from WaitReadable, when recv reports a close (0) or
        // an error, or after 1000 reads (at most about 4 MB).
        for (int reads = 0; reads < 1000 && sock::WaitReadable(fd, 5000) == 1; ++reads) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                break;
            }
            answer.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
        return answer;
    }
    std::string CurlOnce(uint16_t port, const std::string& path) const {
        // Every call writes to the same two files in the fixture's folder, so each fetch
        // overwrites the answer before it.
        const std::string headers = folder_ / "headers";
        const std::string body = folder_ / "body";
        // -s hides progress, -D saves the header block and -o the body. Any non-zero exit, such as
        // a refused connection or the 10 s limit, gives an empty string, which Curl reads as "try
        // again".
        if (peer::Run({peer::FindTool("curl"), "-s", "--max-time", "10", "-o", body, "-D", headers,
                       "http://127.0.0.1:" + std::to_string(port) + path}) != 0) {
            return std::string();
        }
        // Headers first, so the result starts with the status line that the StartsWith checks
        // match.
        return ReadWholeFile(headers) + ReadWholeFile(body);
    }

    TempFolder folder_;
    // SwitchedOffMetricsGetTheGreeting reads this capture to check what the server logged.
    LogCapture log_;
};

}  // namespace

TEST_F(StatusPagesTest, CurlReadsMetricsAndHealth) {
    TempFolder folder;
    CAlarmEventPublisherItems targets;
    CAlarmEventPublisherItem target;
    target.SetID(4);
    // The URL path and the login are set so the test can show that neither appears on the metrics
    // page.
    target.SetTargetUrl("http://127.0.0.1:1/secret-path");
    target.SetTargetLoginID("operator");
    target.SetPlainPassword("s3cret");
    targets.SetItems({target});
    CAlarmEventPublisher publisher([&] { return targets; }, folder / "Data");
    CEventServer server;
    server.SetPublisher(&publisher);
    const uint16_t port = FindFreePort();
    server.Start(port);

    // Before publisher.Start the health body reports forwarding off; the memory delivery mode
    // comes from the publisher's settings.
    std::string health = Curl(port, "/healthz");
    EXPECT_THAT(health, StartsWith("HTTP/1.1 200 OK"));
    EXPECT_THAT(health, HasSubstr("ok\nforwarding off\ndelivery memory\n"));
    // Starting the publisher flips both the health line and the sentinex_forwarding gauge to on.
    publisher.Start();
    EXPECT_THAT(Curl(port, "/healthz"), HasSubstr("ok\nforwarding on\ndelivery memory\n"));

    const std::string metrics = Curl(port, "/metrics");
    EXPECT_THAT(metrics, StartsWith("HTTP/1.1 200 OK"));
    EXPECT_THAT(metrics, HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8"));
    // Target 4 is listed with 0 delivered even though no alarm was sent, so a configured target
    // shows up before any traffic.
    EXPECT_THAT(metrics, HasSubstr("sentinex_events_delivered_total{target=\"4\"} 0\n"));
    EXPECT_THAT(metrics, HasSubstr("sentinex_forwarding 1\n"));
    EXPECT_THAT(metrics, Not(HasSubstr("secret-path")));
    EXPECT_THAT(metrics, Not(HasSubstr("operator")));
    // Every sample line is "name{labels} value" under its TYPE line.
    const std::string body = metrics.substr(metrics.find("\r\n\r\n") + 4);
    std::istringstream lines(body);
    // A sample is a lowercase name, optionally one or more key="value" labels joined by commas, a
    // space and a whole number that may be negative; a fractional value would fail this check.
    // Lines starting with "# " are HELP and TYPE lines and are skipped.
    const std::regex sample(R"(^[a-z_]+(\{[a-z_]+="[^"]*"(,[a-z_]+="[^"]*")*\})? -?[0-9]+$)");
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("# ", 0) != 0) {
            EXPECT_TRUE(std::regex_match(line, sample)) << line;
        }
    }

    // HEAD: the status line and headers of the page, without its body.
    const std::string head = "HEAD /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // A raw exchange is used so the exact bytes can be checked: the answer must end at the blank
    // line after the headers, with no body bytes.
    const std::string headAnswer = ExchangeRaw(port, head);
    EXPECT_THAT(headAnswer, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(headAnswer, testing::EndsWith("\r\n\r\n"));

    CConfigState damaged;
    damaged.damage = "AppSettings.xml:3: mismatched tag";
    // Damaged settings turn /healthz into a 503 that names the damage. The state is cleared right
    // after so the stopping check below sees only the stopping switch.
    CMetricsPage::SetConfigState(damaged);
    health = Curl(port, "/healthz");
    EXPECT_THAT(health, StartsWith("HTTP/1.1 503 Service Unavailable"));
    EXPECT_THAT(health, HasSubstr("settings damaged: AppSettings.xml:3: mismatched tag\n"));
    CMetricsPage::SetConfigState(CConfigState());

    // Stopping also gives 503, and the body still says forwarding on because the publisher has not
    // been stopped yet.
    CMetricsPage::SetAgentStopping(true);
    health = Curl(port, "/healthz");
    EXPECT_THAT(health, StartsWith("HTTP/1.1 503 Service Unavailable"));
    EXPECT_THAT(health, HasSubstr("stopping\nforwarding on\n"));
    // The publisher is stopped before the server is taken down.
    publisher.Stop();
    server.UnregisterAll();
    server.GetHttpServer().Shutdown();
}

TEST_F(StatusPagesTest, SwitchedOffMetricsGetTheGreeting) {
    // With metrics switched off, /metrics gets the same greeting answer as an unknown path, and
    // the log must show no "Not found", so the page is not treated as missing.
    CMetricsPage::SetMetricsEnabled(false);
    CEventServer server;
    const uint16_t port = FindFreePort();
    server.Start(port);
    for (const char* path : {"/metrics", "/other"}) {
        EXPECT_EQ(PostAlarm(port, "", path), "Welcome to Qelt!!!\r\n\r\n") << path;
    }
    EXPECT_FALSE(log_.Contains("Not found"));
    server.UnregisterAll();
    server.GetHttpServer().Shutdown();
}
