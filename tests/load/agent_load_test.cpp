// The real sentinexd under load (over plain HTTP and over HTTPS) and against
// failing event servers: every alarm is still answered correctly, its threads and memory stay
// bounded and SIGTERM still ends it in time. These tests take about 90 s, one after another, and
// run only with SENTINEX_LOAD_TESTS set: scripts/load.sh.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/string_util.h"
#include "load/load_agent_setup.h"
#include "load/process_figures.h"
#include "net/http_server.h"
#include "net/secure_sock.h"
#include "net/sock.h"
#include "support/agent_process.h"
#include "support/fake_event_server.h"
#include "support/temp_folder.h"
#include "support/test_certificates.h"

namespace {

using load_setup::OneCamera;
using load_setup::RaiseDescriptorLimit;
using load_setup::Target;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kAlarm =
    R"([{"Address":"192.168.0.21","Channel":"2","Status":"1","EventTime":"2024-03-07 09:05:00"}])";

// The agent's fixed threads (main, logger, listener, publisher, status saver,
// single instance, ...) stay well under this; the HTTP workers grow by ten at a
// time only while every worker is busy, and the sender pool is fixed.
constexpr int kIdleThreadLimit = 48;
// What a sentinexd may grow to under load: its fixed threads plus the HTTP
// worker limit (a pool grows by ten whenever no worker is idle at the moment
// a request arrives, which a loaded machine makes common).
constexpr int kLoadedThreadLimit = kIdleThreadLimit + CHttpServer::kDefaultMaxWorkers;
// Resident size bound of a release build (sanitized builds carry their shadow
// memory and are not measured).
constexpr long kResidentLimitKiB = 64 * 1024;
// SIGTERM to exit. The publisher would wait up to 30 s for a delivery still
// running, but every wait of a delivery is bounded (connect 2 s, TLS handshake
// 2 s, each read 3 s), so a delivery in flight ends within a few seconds; the
// rest is room for a loaded machine. A wait without a bound shows as 30 s.
constexpr auto kStopLimit = 10s;

// Set (to anything) to run these tests; scripts/load.sh does.
constexpr const char* kEnableVariable = "SENTINEX_LOAD_TESTS";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

// Clients posting alarms until a deadline or a count, keeping the worst
// figures of the agent seen meanwhile.
class AlarmTraffic {
  public:
    // The first answer is the reference: a 200 whose every copy must match it.
    AlarmTraffic(uint16_t port, pid_t agent, bool tls = false)
        : port_(port), agent_(agent), tls_(tls), expected_(Post()) {}

    const std::string& Expected() const { return expected_; }

    // `clients` threads post until `duration` has passed or `perClient` alarms
    // each have been answered; the caller's thread samples the agent.
    void Run(int clients, std::chrono::milliseconds duration, int perClient) {
        const Clock::time_point deadline = Clock::now() + duration;
        std::atomic<int> running{clients};
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&] {
                for (int i = 0; i < perClient && Clock::now() < deadline; ++i) {
                    const std::string answer = Post();
                    std::lock_guard<std::mutex> guard(lock_);
                    ++answered_;
                    if (answer != expected_ && wrong_.size() < 5) {
                        wrong_.push_back(answer);
                    }
                    wrongCount_ += answer != expected_;
                }
                --running;
            });
        }
        while (running > 0) {
            Sample();
            std::this_thread::sleep_for(100ms);
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }

    void Sample() {
        const ProcessFigures now = ReadProcessFigures(agent_);
        peak_.threads = std::max(peak_.threads, now.threads);
        peak_.residentKiB = std::max(peak_.residentKiB, now.residentKiB);
    }

    int Answered() const { return answered_; }
    int WrongCount() const { return wrongCount_; }
    const std::vector<std::string>& Wrong() const { return wrong_; }
    const ProcessFigures& Peak() const { return peak_; }

  private:
    std::string Post() const { return PostAlarm(port_, kAlarm, "/event/alarm.cgi", tls_); }

    uint16_t port_;
    pid_t agent_;
    bool tls_;
    std::string expected_;
    std::mutex lock_;
    int answered_ = 0;
    int wrongCount_ = 0;
    std::vector<std::string> wrong_;  // the first few wrong answers
    ProcessFigures peak_;
};

// Ends the agent with SIGTERM and checks it exits with 0 within kStopLimit.
void ExpectStopsInTime(AgentProcess& agent) {
    const Clock::time_point begin = Clock::now();
    EXPECT_EQ(agent.Stop(kStopLimit), 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
    ::testing::Test::RecordProperty("stop_ms", static_cast<int>(took.count()));
}

class LoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // They load both cores for a minute and would make the timing of
        // tests running beside them in ctest -j2 flaky.
        if (std::getenv(kEnableVariable) == nullptr) {
            GTEST_SKIP() << "a load test: run by scripts/load.sh (" << kEnableVariable << "=1)";
        }
        if (peer::FindTool("python3").empty()) {
            GTEST_SKIP() << "python3 is not installed";
        }
    }

    // Starts the agent with `target` and one mapped camera, its alarm port on
    // HTTPS with `https`; its pid.
    pid_t StartAgent(const CAlarmEventPublisherItem& target, bool https = false) {
        agent_.WriteSettings({target}, OneCamera());
        if (https) {
            std::string ca;
            std::string certificate;
            std::string key;
            if (!MakeTestCertificates(certificates_, ca, certificate, key)) {
                return -1;
            }
            agent_.WriteHidden(agent_.Port(), std::string(),
                               "<Intake><TlsCertificate>" + certificate +
                                   "</TlsCertificate><TlsKey>" + key + "</TlsKey></Intake>");
            CSecureSock::SetCaFile(ca);  // the test's clients check the agent's certificate
        }
        if (!agent_.Start()) {
            return -1;
        }
        return agent_.Pid();
    }
    void TearDown() override { CSecureSock::SetCaFile(std::string()); }

    TempFolder certificates_;
    AgentProcess agent_;
};

// The same load over plain HTTP and over HTTPS.
class AgentLoadTest : public LoadTest, public testing::WithParamInterface<bool> {};

}  // namespace

// 50 clients post alarms one per connection for 30 s; every answer is the
// agent's 200 answer, and the threads stay bounded.
TEST_P(AgentLoadTest, FiftyClientsForThirtySecondsAreAllAnsweredCorrectly) {
    FakeEventServer server;
    ASSERT_TRUE(server.Started());
    const pid_t pid = StartAgent(Target(server.Port()), GetParam());
    ASSERT_GT(pid, 0);

    AlarmTraffic traffic(agent_.Port(), pid, GetParam());
    ASSERT_THAT(traffic.Expected(), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    traffic.Run(50, 30s, 1 << 30);
    RecordProperty("answered", traffic.Answered());
    RecordProperty("peak_threads", traffic.Peak().threads);
    RecordProperty("peak_rss_kib", static_cast<int>(traffic.Peak().residentKiB));
    EXPECT_GT(traffic.Answered(), 500);
    EXPECT_EQ(traffic.WrongCount(), 0) << testing::PrintToString(traffic.Wrong());
    EXPECT_LE(traffic.Peak().threads, kLoadedThreadLimit);
    if (kMeasuresMemory) {
        EXPECT_LE(traffic.Peak().residentKiB, kResidentLimitKiB);
    }
    // Still forwarding after the load.
    EXPECT_TRUE(agent_.WaitForLog("Login successed"));
    ExpectStopsInTime(agent_);
}

// 2,000 connections that never send a byte take no worker: alarms posted
// meanwhile are answered, and the thread count stays where it was idle.
TEST_P(AgentLoadTest, TwoThousandIdleConnectionsDoNotStopTheAlarms) {
    constexpr int kIdleConnections = 2000;
    if (!RaiseDescriptorLimit(3 * kIdleConnections)) {
        GTEST_SKIP() << "the descriptor limit is too low for " << kIdleConnections
                     << " connections";
    }
    FakeEventServer server;
    ASSERT_TRUE(server.Started());
    const pid_t pid = StartAgent(Target(server.Port()), GetParam());
    ASSERT_GT(pid, 0);
    const int idleThreads = ReadProcessFigures(pid).threads;
    EXPECT_LE(idleThreads, kIdleThreadLimit);

    std::vector<sock::Socket> idle;
    for (int i = 0; i < kIdleConnections; ++i) {
        const sock::Socket fd = sock::Connect("127.0.0.1", agent_.Port(), 2000);
        if (fd < 0) {
            break;
        }
        idle.push_back(fd);
    }
    ASSERT_EQ(idle.size(), static_cast<size_t>(kIdleConnections));

    AlarmTraffic traffic(agent_.Port(), pid, GetParam());
    ASSERT_THAT(traffic.Expected(), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    traffic.Run(4, 20s, 100);
    EXPECT_EQ(traffic.Answered(), 400);
    EXPECT_EQ(traffic.WrongCount(), 0) << testing::PrintToString(traffic.Wrong());
    // Four clients at a time need at most one batch of extra workers.
    EXPECT_LE(traffic.Peak().threads, idleThreads + 10);

    // The agent holds them all the while (they end only after a minute of silence).
    EXPECT_GE(OpenDescriptorCount(pid), kIdleConnections);

    for (const sock::Socket fd : idle) {
        ::close(fd);
    }
    ExpectStopsInTime(agent_);
}

INSTANTIATE_TEST_SUITE_P(Transport, AgentLoadTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Https" : "Http";
                         });

namespace {

// A TLS target that accepts connections and never says a word: the client's
// handshake waits for a ServerHello that does not come.
class SilentListener {
  public:
    SilentListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::listen(listener_, 64) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
            thread_ = std::thread([this] {
                for (;;) {
                    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (client < 0) {
                        return;
                    }
                    accepted_.push_back(client);
                }
            });
        }
    }
    ~SilentListener() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) {
            thread_.join();
        }
        for (const int fd : accepted_) {
            ::close(fd);
        }
        ::close(listener_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    uint16_t Port() const { return port_; }

  private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::vector<int> accepted_;  // touched by the thread only until it is joined
};

struct FaultCase {
    const char* name;
    std::vector<std::string> serverArguments;  // of the fake event server
    enum Kind { kFakeServer, kDown, kSilentTls } kind = kFakeServer;
    const char* logLine;  // what the agent reports for the failed delivery
};

std::string FaultName(const testing::TestParamInfo<FaultCase>& info) {
    return info.param.name;
}

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FaultCase& fault, std::ostream* out) {
    *out << fault.name;
}

class LoadFaultTest : public LoadTest, public testing::WithParamInterface<FaultCase> {};

}  // namespace

// While the event server fails in each way, alarms keep being answered, the
// thread count and memory stay bounded, and SIGTERM ends the agent in time.
TEST_P(LoadFaultTest, AlarmsAreAnsweredWhileTheEventServerFails) {
    const FaultCase& fault = GetParam();
    std::unique_ptr<FakeEventServer> server;
    std::unique_ptr<SilentListener> silent;
    CAlarmEventPublisherItem target;
    switch (fault.kind) {
        case FaultCase::kFakeServer:
            server = std::make_unique<FakeEventServer>(fault.serverArguments);
            ASSERT_TRUE(server->Started());
            target = Target(server->Port());
            break;
        case FaultCase::kDown:
            target = Target(FindFreePort());
            break;
        case FaultCase::kSilentTls:
            silent = std::make_unique<SilentListener>();
            ASSERT_GT(silent->Port(), 0);
            target = Target(silent->Port(), true);
            break;
    }
    const pid_t pid = StartAgent(target);
    ASSERT_GT(pid, 0);
    const ProcessFigures idle = ReadProcessFigures(pid);

    AlarmTraffic traffic(agent_.Port(), pid);
    ASSERT_THAT(traffic.Expected(), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    traffic.Run(8, 8s, 1 << 30);
    EXPECT_GT(traffic.Answered(), 50);
    EXPECT_EQ(traffic.WrongCount(), 0) << testing::PrintToString(traffic.Wrong());
    EXPECT_TRUE(agent_.WaitForLog(fault.logLine)) << agent_.Log().substr(0, 2000);
    traffic.Sample();
    EXPECT_LE(traffic.Peak().threads, kLoadedThreadLimit);
    if (kMeasuresMemory) {
        EXPECT_LE(traffic.Peak().residentKiB, kResidentLimitKiB);
    }
    RecordProperty("idle_threads", idle.threads);
    RecordProperty("peak_threads", traffic.Peak().threads);
    RecordProperty("peak_rss_kib", static_cast<int>(traffic.Peak().residentKiB));
    ExpectStopsInTime(agent_);
}

INSTANTIATE_TEST_SUITE_P(
    EventServer, LoadFaultTest,
    testing::Values(
        FaultCase{"Down", {}, FaultCase::kDown, "ERROR - Can't connect to MIREL event server"},
        FaultCase{"Slow",
                  {"--mode", "slow", "--delay", "5"},
                  FaultCase::kFakeServer,
                  "ERROR - Error raised when post uri"},
        FaultCase{"Answers500",
                  {"--mode", "fail500"},
                  FaultCase::kFakeServer,
                  "ERROR - Error raised when post uri (Response error return : 500 "},
        FaultCase{"AnswersGarbage",
                  {"--mode", "garbage"},
                  FaultCase::kFakeServer,
                  "ERROR - Error raised when post uri"},
        FaultCase{"ClosesMidAnswer",
                  {"--mode", "close"},
                  FaultCase::kFakeServer,
                  "ERROR - Error raised when post uri"},
        FaultCase{"TlsHandshakeNeverEnds",
                  {},
                  FaultCase::kSilentTls,
                  "ERROR - Can't connect to MIREL event server"}),
    FaultName);
