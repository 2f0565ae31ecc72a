// The real sentinexd's alarm intake against slow, idle and many senders: alarms
// posted meanwhile are answered quickly, the thread count does not grow, every
// one of 5,000 concurrent posts is answered, and the request time limits hold.
// They take about a minute and run only with SENTINEX_LOAD_TESTS set:
// scripts/load.sh.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/string_util.h"
#include "load/load_agent_setup.h"
#include "load/process_figures.h"
#include "net/sock.h"
#include "support/agent_process.h"
#include "support/fake_event_server.h"

namespace {

using load_setup::OneCamera;
using load_setup::RaiseDescriptorLimit;
using load_setup::Target;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Posted by SetUp and by the tests. The answer SetUp gets for it is the reference that every later
// answer must match byte for byte.
constexpr const char* kAlarm =
    R"([{"Address":"192.168.0.21","Channel":"2","Status":"1","EventTime":"2024-03-07 09:05:00"}])";
constexpr const char* kEnableVariable = "SENTINEX_LOAD_TESTS";

// The bounds of the intake under attack.
constexpr auto kAlarmP99Limit = 50ms;
// The limit on agent threads under load, counted above the number read before any load is applied.
constexpr int kExtraThreadsLimit = 4;  // over the idle count
constexpr int kSlowSenders = 1000;
constexpr int kIdleConnections = 1000;
constexpr auto kTrickleEvery = 5s;
constexpr int kConcurrentPosts = 5000;
// The server's default limits, counted from the first byte.
constexpr auto kHeaderTimeLimit = 10s;

// Content-Length is the byte length of kAlarm, so the header always matches the body that follows.
std::string AlarmRequest() {
    return FormatString(
        "POST /event/alarm.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: %zu\r\n\r\n%s",
        std::char_traits<char>::length(kAlarm), kAlarm);
}

// A blocking loopback connection over IPv4 or IPv6; invalid when refused.
sock::SocketHandle Connect(uint16_t port, bool v6 = false) {
    // SOCK_CLOEXEC closes the socket across exec, so a program started later does not inherit
    // these connections.
    sock::SocketHandle s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int result = -1;
    if (v6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        result = ::connect(s.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        result = ::connect(s.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // Any connect failure, including one caused by a failed socket call, gives an invalid handle;
    // callers check IsValid.
    return result == 0 ? std::move(s) : sock::SocketHandle();
}

bool Send(const sock::SocketHandle& s, const std::string& text) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE. A
    // partial send counts as failure, with no retry.
    return ::send(s.Get(), text.data(), text.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(text.size());
}

// What the peer sends until it closes or `limit` passes; `reset` tells
// whether the connection was reset instead of closed.
std::string ReadAll(const sock::SocketHandle& s, std::chrono::milliseconds limit,
                    bool* reset = nullptr) {
    std::string got;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        pollfd p{s.Get(), POLLIN, 0};
        // Polls in 100 ms slices so that the deadline is checked even when no data comes.
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::recv(s.Get(), buffer, sizeof buffer, 0);
        // recv returns 0 on an orderly close and less than 0 on an error such as a reset; only
        // this case sets *reset. If the deadline passes first, *reset keeps its old value.
        if (n <= 0) {
            if (reset != nullptr) {
                *reset = n < 0;
            }
            break;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

class IntakeLoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv(kEnableVariable) == nullptr) {
            GTEST_SKIP() << "a load test: run by scripts/load.sh (" << kEnableVariable << "=1)";
        }
        if (peer::FindTool("python3").empty()) {
            GTEST_SKIP() << "python3 is not installed";
        }
        // Each test starts from a running agent with one target and one camera. SetUp also proves
        // that a plain alarm gets a 200 answer.
        ASSERT_TRUE(server_.Started());
        agent_.WriteSettings({Target(server_.Port())}, OneCamera());
        ASSERT_TRUE(agent_.Start());
        pid_ = agent_.Pid();
        ASSERT_GT(pid_, 0);
        expected_ = PostAlarm(agent_.Port(), kAlarm);
        ASSERT_THAT(expected_, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    }
    void TearDown() override {
        // pid_ is set only once Start has succeeded, so a skipped or failed SetUp leaves nothing
        // to stop.
        if (pid_ > 0) {
            EXPECT_EQ(agent_.Stop(std::chrono::seconds(10)), 0);
        }
    }

    FakeEventServer server_;
    AgentProcess agent_;
    pid_t pid_ = -1;
    std::string expected_;
};

}  // namespace

// 1,000 connections sending one body byte every 5 s and 1,000 idle ones: alarms
// posted meanwhile are answered with p99 under 50 ms, and the agent makes no
// thread beyond its idle count plus 4.
TEST_F(IntakeLoadTest, SlowAndIdleConnectionsDoNotDelayAlarms) {
    // The test is skipped, not failed, when the process cannot get this many descriptors.
    if (!RaiseDescriptorLimit(3 * (kSlowSenders + kIdleConnections) + 200)) {
        GTEST_SKIP() << "the descriptor limit is too low";
    }
    // Read before any connection is opened, to serve as the baseline for the thread limit.
    const int idleThreads = ReadProcessFigures(pid_).threads;

    std::vector<sock::SocketHandle> idle;
    std::vector<sock::SocketHandle> slow;
    for (int i = 0; i < kIdleConnections; ++i) {
        idle.push_back(Connect(agent_.Port()));
        ASSERT_TRUE(idle.back().IsValid()) << i;
    }
    for (int i = 0; i < kSlowSenders; ++i) {
        slow.push_back(Connect(agent_.Port()));
        ASSERT_TRUE(slow.back().IsValid()) << i;
        // The request announces a 100,000-byte body but sends one byte, so the agent must keep
        // each of these requests open without finishing it.
        ASSERT_TRUE(
            Send(slow.back(), "POST /event/alarm.cgi HTTP/1.1\r\nContent-Length: 100000\r\n\r\n{"));
    }

    std::atomic<bool> done{false};
    std::thread trickler([&] {
        auto next = Clock::now() + kTrickleEvery;
        while (!done) {
            std::this_thread::sleep_for(100ms);
            if (Clock::now() < next) {
                continue;
            }
            next += kTrickleEvery;
            for (const auto& s : slow) {
                // Sends one more byte per connection every 5 s, so each slow request keeps making
                // progress and never completes during the test.
                Send(s, " ");
            }
        }
    });

    std::mutex lock;
    std::vector<double> latenciesMs;
    int wrong = 0;
    int peakThreads = 0;
    std::vector<std::thread> clients;
    const auto until = Clock::now() + 15s;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&] {
            while (Clock::now() < until) {
                const auto started = Clock::now();
                // The measured time includes the connect as well as the answer.
                const std::string answer = PostAlarm(agent_.Port(), kAlarm);
                const double ms =
                    std::chrono::duration<double, std::milli>(Clock::now() - started).count();
                std::lock_guard<std::mutex> guard(lock);
                latenciesMs.push_back(ms);
                // Any answer that differs from the reference counts as wrong, whatever its status.
                wrong += answer != expected_;
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    while (Clock::now() < until) {
        // Polls the agent's thread count every 200 ms and keeps the highest value seen.
        peakThreads = std::max(peakThreads, ReadProcessFigures(pid_).threads);
        std::this_thread::sleep_for(200ms);
    }
    for (auto& client : clients) {
        client.join();
    }
    // The trickler stops only after the clients are done, so the slow connections stay active for
    // the whole measurement.
    done = true;
    trickler.join();

    ASSERT_FALSE(latenciesMs.empty());
    std::sort(latenciesMs.begin(), latenciesMs.end());
    // For 1000 samples this picks index 990 of the sorted list.
    const double p99 = latenciesMs[latenciesMs.size() * 99 / 100];
    RecordProperty("alarms", static_cast<int>(latenciesMs.size()));
    // Stored in microseconds because RecordProperty is given an int here.
    RecordProperty("p99_us", static_cast<int>(p99 * 1000));
    RecordProperty("idle_threads", idleThreads);
    RecordProperty("peak_threads", peakThreads);
    std::printf("alarms %zu, p50 %.2f ms, p99 %.2f ms, threads idle %d peak %d\n",
                latenciesMs.size(), latenciesMs[latenciesMs.size() / 2], p99, idleThreads,
                peakThreads);
    EXPECT_EQ(wrong, 0);
    const double p99LimitMs = std::chrono::duration<double, std::milli>(kAlarmP99Limit).count();
    EXPECT_LT(p99, p99LimitMs);
    EXPECT_LE(peakThreads, idleThreads + kExtraThreadsLimit);
}

// 5,000 connections open at once, each posting one alarm: every one gets the
// 200 answer and none is reset.
TEST_F(IntakeLoadTest, FiveThousandConcurrentPostsAreAllAnswered) {
    if (!RaiseDescriptorLimit(3 * kConcurrentPosts + 200)) {
        GTEST_SKIP() << "the descriptor limit is too low";
    }
    const std::string request = AlarmRequest();
    std::vector<sock::SocketHandle> clients;
    clients.reserve(kConcurrentPosts);
    // Every connection is opened and its request sent before any answer is read, so the agent
    // holds all 5,000 at once.
    for (int i = 0; i < kConcurrentPosts; ++i) {
        clients.push_back(Connect(agent_.Port()));
        ASSERT_TRUE(clients.back().IsValid()) << i;
        ASSERT_TRUE(Send(clients.back(), request)) << i;
    }
    int answered = 0;
    int resets = 0;
    const auto deadline = Clock::now() + 60s;
    for (const auto& client : clients) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        bool reset = false;
        // All reads share one 60 s deadline. The 1 ms floor still lets a late socket return an
        // answer that has already arrived.
        const std::string answer = ReadAll(client, std::max(left, 1ms), &reset);
        answered += answer == expected_;
        resets += reset;
    }
    RecordProperty("answered", answered);
    EXPECT_EQ(answered, kConcurrentPosts);
    EXPECT_EQ(resets, 0);
}

// A header sent in pieces 2 s apart is answered; one still incomplete 10 s
// after its first byte gets 408.
TEST_F(IntakeLoadTest, HeaderTimeLimitCountsFromTheFirstByte) {
    const std::string request = AlarmRequest();
    const size_t headerEnd = request.find("\r\n\r\n");
    // Splits the request into the first 20 bytes, the rest of the header up to the blank line, and
    // the blank line with the body. The two 2 s gaps make 4 s in total, inside the 10 s limit.
    const std::string pieces[] = {request.substr(0, 20), request.substr(20, headerEnd - 20),
                                  request.substr(headerEnd)};
    sock::SocketHandle patient = Connect(agent_.Port());
    ASSERT_TRUE(patient.IsValid());
    for (const std::string& piece : pieces) {
        ASSERT_TRUE(Send(patient, piece));
        if (&piece != &pieces[2]) {
            std::this_thread::sleep_for(2s);
        }
    }
    EXPECT_EQ(ReadAll(patient, 10s), expected_);

    sock::SocketHandle stalled = Connect(agent_.Port());
    // Only the first piece is sent, so this header never completes.
    ASSERT_TRUE(Send(stalled, pieces[0]));
    const auto started = Clock::now();
    // The read is allowed 5 s beyond the limit, so a late 408 can still be read.
    const std::string answer = ReadAll(stalled, kHeaderTimeLimit + 5s);
    const auto took = Clock::now() - started;
    EXPECT_THAT(answer, testing::StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
    // The clock starts after the first byte is sent, so the 408 should come close to 10 s later.
    // 200 ms of slack is allowed before the limit and 2 s after it.
    EXPECT_GE(took, kHeaderTimeLimit - 200ms);
    EXPECT_LE(took, kHeaderTimeLimit + 2s);
    EXPECT_TRUE(agent_.WaitForLog("refused with 408 (header not complete in time)"));
}

// An alarm posted to [::1] is answered like one posted to 127.0.0.1.
TEST_F(IntakeLoadTest, AnAlarmPostedOverIpv6IsAnswered) {
    sock::SocketHandle s = Connect(agent_.Port(), true);
    // A failed connect to ::1 means there is no IPv6 loopback, which skips the test rather than
    // failing it.
    if (!s.IsValid()) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_TRUE(Send(s, AlarmRequest()));
    EXPECT_EQ(ReadAll(s, 10s), expected_);
    // The log line must give the peer as ::1, showing that the request came in over IPv6.
    EXPECT_TRUE(agent_.WaitForLog("INFO - Request command : event/alarm.cgi (::1)"));
}
