// The real sentinexd in the durable delivery mode against event servers that
// go away, and killed with SIGKILL while alarms arrive: every event of every
// alarm answered 200 reaches the server (at least once), and the bounds and
// counters hold. Each test has a quick form, run with the ordinary tests, and
// the full form (a minute of outage, 20 kills, a burst of 5,000) that
// scripts/load.sh runs with SENTINEX_LOAD_TESTS set.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/string_util.h"
#include "load/load_agent_setup.h"
#include "support/agent_process.h"
#include "support/fake_event_server.h"

namespace {

using load_setup::OneCamera;
using load_setup::Target;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// SetUp does not check this variable, so every test here runs in its quick form without it;
// FullRun only switches the sizes to the full form.
constexpr const char* kEnableVariable = "SENTINEX_LOAD_TESTS";

bool FullRun() {
    return std::getenv(kEnableVariable) != nullptr;
}

// The event time of alarm number `n`: it tells its event apart from all others
// (the fake server works in UTC, so the time reaches it unchanged).
std::string EventTime(int n) {
    // Seconds are taken modulo one day and whole days move the date, so each n gives its own time;
    // n = 90061 gives day 2 and second 3661, that is "2024-03-02 01:01:01".
    const int second = n % 86400;
    return FormatString("2024-03-%02d %02d:%02d:%02d", 1 + n / 86400, second / 3600,
                        second / 60 % 60, second % 60);
}

// The alarm body differs from one alarm to the next only in its EventTime, so a delivered event
// can be traced back to the n it came from.
std::string Alarm(int n) {
    return R"([{"Address":"192.168.0.21","Channel":"2","Status":"1","EventTime":")" + EventTime(n) +
           R"("}])";
}

// rfind with position 0 is a prefix test, so only an answer that begins with this status line
// counts.
bool Answered200(const std::string& answer) {
    return answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
}

// The value of one sample of the agent's /metrics page; -1 when absent.
long long Metric(uint16_t port, const std::string& sample) {
    // The sample must start a line and be followed by a space, so a name that is only the prefix
    // of a longer sample does not match.
    const std::string page = PostAlarm(port, "", "/metrics");
    const size_t at = page.find("\n" + sample + " ");
    // The offset skips the leading newline, the sample name and the space (the +2). A line
    // "\nsentinex_events_waiting{target=\"1\"} 50" gives 50.
    return at == std::string::npos ? -1 : std::atoll(page.c_str() + at + sample.size() + 2);
}

// The POSTed event bodies the server recorded: how many, and how many distinct.
struct Deliveries {
    // The difference between posts and distinct bodies is the number of repeated deliveries that
    // at-least-once delivery allows.
    size_t posts = 0;
    std::set<std::string> distinct;
};
Deliveries Delivered(const FakeEventServer& server) {
    Deliveries result;
    for (const RecordedRequest& request : server.Requests()) {
        if (request.method == "POST") {
            ++result.posts;
            result.distinct.insert(request.body);
        }
    }
    return result;
}

template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // The predicate is always checked at least once, and the deadline is checked only after a
    // failed check, so a condition that is already true returns at once.
    while (!predicate()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::string DeliveryXml(const std::string& mode, int concurrency, const std::string& extra = "") {
    // Any extra elements are put just before the closing tag. Retries start at 200 ms and grow to
    // at most 2000 ms, which keeps the recovery waits in these tests short.
    return FormatString(
        "\t<Delivery>\r\n\t\t<Mode>%s</Mode>\r\n\t\t<Concurrency>%d</Concurrency>\r\n"
        "\t\t<RetryInitialMs>200</RetryInitialMs>\r\n\t\t<RetryMaxMs>2000</RetryMaxMs>\r\n%s"
        "\t</Delivery>\r\n",
        mode.c_str(), concurrency, extra.c_str());
}

class DurableLoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skips the whole fixture when python3 is not found, in the quick form as well as the full
        // one.
        if (peer::FindTool("python3").empty()) {
            GTEST_SKIP() << "python3 is not installed";
        }
    }
    // Writes one target at the given port and one camera, and gives the agent its own port plus
    // the delivery block. It must be called before Start for the settings to take effect.
    void Configure(uint16_t serverPort, const std::string& deliveryXml) {
        agent_.WriteSettings({Target(serverPort)}, OneCamera());
        agent_.WriteHidden(agent_.Port(), std::string(), deliveryXml);
    }

    AgentProcess agent_;
};

}  // namespace

TEST_F(DurableLoadTest, EveryEventArrivesAfterTheServerWasDown) {
    // Nothing listens on serverPort for this long, because the fake server is only started after
    // the posting loop.
    const auto outage = FullRun() ? 60s : 3s;
    constexpr auto kPeriod = 10ms;  // 100 alarms a second
    const uint16_t serverPort = FindFreePort();
    Configure(serverPort, DeliveryXml("durable", 1));
    ASSERT_TRUE(agent_.Start());

    int answered = 0;
    const Clock::time_point end = Clock::now() + outage;
    // The schedule advances by a fixed step, so a post that runs late does not lower the rate;
    // sleep_until returns at once when the loop is behind.
    for (Clock::time_point next = Clock::now(); Clock::now() < end; next += kPeriod) {
        // The alarm number is the count of alarms answered so far. A refused post is retried with
        // the same number, so the answered alarms are exactly 0 to answered-1.
        answered += Answered200(PostAlarm(agent_.Port(), Alarm(answered))) ? 1 : 0;
        std::this_thread::sleep_until(next + kPeriod);
    }
    ASSERT_GT(answered, 0);
    // With no server, nothing can have been delivered, and every answered alarm must still be
    // waiting in the spool.
    EXPECT_EQ(Metric(agent_.Port(), "sentinex_events_delivered_total{target=\"1\"}"), 0);
    EXPECT_EQ(Metric(agent_.Port(), "sentinex_events_waiting{target=\"1\"}"), answered);

    // Binds the port the agent has been retrying. The lifetime is set to 600 so the server stays
    // up for the longest wait below.
    FakeEventServer server({"--port", std::to_string(serverPort), "--lifetime", "600"});
    ASSERT_TRUE(server.Started());
    const auto back = Clock::now();
    ASSERT_TRUE(
        WaitUntil([&] { return Delivered(server).distinct.size() >= size_t(answered); }, 120s));
    const Deliveries delivered = Delivered(server);
    // Waiting for at least as many distinct bodies and then checking equality also catches events
    // that were never posted as alarms.
    EXPECT_EQ(delivered.distinct.size(), static_cast<size_t>(answered));
    EXPECT_TRUE(WaitUntil(
        [&] { return Metric(agent_.Port(), "sentinex_events_waiting{target=\"1\"}") == 0; }, 10s));
    std::cout << "[ outage ] " << answered << " alarms during "
              << std::chrono::duration_cast<std::chrono::seconds>(outage).count()
              << " s, all delivered "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count()
              << " ms after the server was back; duplicates: "
              << delivered.posts - delivered.distinct.size() << "\n";
    EXPECT_EQ(agent_.Stop(), 0);
}

TEST_F(DurableLoadTest, AnsweredAlarmsSurviveSigkill) {
    // Each round starts the agent, lets it live for a random 300 to 1500 ms while alarms arrive,
    // then kills it with SIGKILL.
    const int rounds = FullRun() ? 20 : 3;
    FakeEventServer server({"--lifetime", "600"});
    ASSERT_TRUE(server.Started());
    Configure(server.Port(), DeliveryXml("durable", 2));
    // A fixed seed makes the kill times the same on every run.
    std::mt19937 random(20240307);
    std::uniform_int_distribution<int> lifeMs(300, 1500);
    // The alarm numbers continue across rounds, so an alarm from an earlier life is never posted
    // again under the same time.
    int next = 0;
    std::set<int> answered;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(agent_.Start());
        std::atomic<bool> stop{false};
        // Guards next and answered while the poster thread runs; the main thread reads them only
        // after join.
        std::mutex lock;
        std::thread poster([&] {
            while (!stop) {
                int n = 0;
                {
                    std::lock_guard<std::mutex> guard(lock);
                    n = next++;
                }
                // Only a 200 answer puts n in answered. Posts refused or cut off by the kill are
                // left out, even if their event reaches the server later.
                if (Answered200(PostAlarm(agent_.Port(), Alarm(n)))) {
                    std::lock_guard<std::mutex> guard(lock);
                    answered.insert(n);
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(lifeMs(random)));
        agent_.Kill();
        // The stop flag is set only after the kill, so the poster may keep failing to reach the
        // dead agent until it sees the flag.
        stop = true;
        poster.join();
    }
    // One more life to deliver what the kills left in the spool. Alarms the
    // kill cut off before their answer may be delivered too; they do not count.
    ASSERT_TRUE(agent_.Start());
    auto missing = [&] {
        std::set<std::string> times;
        for (const std::string& body : Delivered(server).distinct) {
            // The event body uses the key event_time, whose marker including the opening quote is
            // 15 characters. The 19 characters that follow are a full "YYYY-MM-DD HH:MM:SS" time,
            // the same form EventTime produces.
            const size_t at = body.find("\"event_time\": \"");
            if (at != std::string::npos) {
                times.insert(body.substr(at + 15, 19));
            }
        }
        int count = 0;
        for (int n : answered) {
            // Counts the answered alarms whose time appears in no delivered event.
            count += times.count(EventTime(n)) == 0 ? 1 : 0;
        }
        return count;
    };
    const bool allArrived = WaitUntil([&] { return missing() == 0; }, 120s);
    EXPECT_TRUE(allArrived);
    if (!allArrived) {
        // What the agent said about dropping, refusing or failing, for the cause.
        std::istringstream lines(agent_.Log());
        int shown = 0;
        // Prints at most 40 matching lines, so a long log does not flood the output.
        for (std::string line; std::getline(lines, line) && shown < 40;) {
            if (line.find("Dropped") != std::string::npos ||
                line.find("refused") != std::string::npos ||
                line.find("ERROR") != std::string::npos) {
                std::cout << "  agent: " << line << "\n";
                ++shown;
            }
        }
    }
    // Checked again after the log dump so that the failure message shows the actual count.
    EXPECT_EQ(missing(), 0);
    const Deliveries delivered = Delivered(server);
    std::cout << "[ sigkill ] " << rounds << " kills, " << answered.size()
              << " alarms answered 200, " << delivered.distinct.size()
              << " distinct events delivered, duplicates: "
              << delivered.posts - delivered.distinct.size() << "\n";
    EXPECT_EQ(agent_.Stop(), 0);
}

TEST_F(DurableLoadTest, BoundsDropTheOldestAndTheCountersSayIt) {
    const uint16_t serverPort = FindFreePort();
    // Nothing listens on serverPort, so every event stays in the spool, and the spool holds at
    // most 50 events.
    Configure(serverPort, DeliveryXml("durable", 1, "\t\t<MaxSpoolEvents>50</MaxSpoolEvents>\r\n"));
    ASSERT_TRUE(agent_.Start());
    for (int n = 0; n < 80; ++n) {
        ASSERT_TRUE(Answered200(PostAlarm(agent_.Port(), Alarm(n))));
    }
    // 80 alarms go into a 50-event spool, so the oldest 30 (alarms 0 to 29) are dropped and 50
    // remain.
    EXPECT_EQ(Metric(agent_.Port(), "sentinex_events_waiting{target=\"1\"}"), 50);
    EXPECT_EQ(
        Metric(agent_.Port(), "sentinex_events_dropped_total{target=\"1\",reason=\"spool_full\"}"),
        30);
    EXPECT_EQ(Metric(agent_.Port(), "sentinex_alarms_received_total"), 80);
    EXPECT_TRUE(
        agent_.WaitForLog("WARN - Dropped 1 events of target 1 (spool_full) in the last minute"));

    FakeEventServer server({"--port", std::to_string(serverPort)});
    ASSERT_TRUE(server.Started());
    // Once the server is up, the 50 spooled events can be delivered.
    ASSERT_TRUE(WaitUntil([&] { return Delivered(server).distinct.size() >= 50; }, 60s));
    // The server records a post before it answers; the agent counts it after.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Metric(agent_.Port(), "sentinex_events_delivered_total{target=\"1\"}") == 50;
        },
        10s));
    // The newest 50 went out: alarm 30 is there, alarm 29 is not.
    const std::set<std::string> bodies = Delivered(server).distinct;
    auto contains = [&](const std::string& time) {
        for (const std::string& body : bodies) {
            if (body.find(time) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    // Checks the boundary: alarm 30 is the oldest one kept and alarm 29 the newest one dropped.
    EXPECT_TRUE(contains(EventTime(30)));
    EXPECT_FALSE(contains(EventTime(29)));
    EXPECT_EQ(agent_.Stop(), 0);

    // The age bound: events older than a second are given up.
    Configure(serverPort,
              DeliveryXml("durable", 1, "\t\t<MaxEventAgeSeconds>1</MaxEventAgeSeconds>\r\n"));
    // The server is stopped again so the new events cannot be delivered and can only age out.
    server.Stop();
    ASSERT_TRUE(agent_.Start());
    for (int n = 100; n < 110; ++n) {
        ASSERT_TRUE(Answered200(PostAlarm(agent_.Port(), Alarm(n))));
    }
    EXPECT_TRUE(WaitUntil(
        [&] {
            // After one second without a server, all ten alarms (100 to 109) must be dropped for
            // age.
            return Metric(agent_.Port(),
                          "sentinex_events_dropped_total{target=\"1\",reason=\"age\"}") == 10;
        },
        30s));
    // Events dropped for age no longer count as waiting.
    EXPECT_EQ(Metric(agent_.Port(), "sentinex_events_waiting{target=\"1\"}"), 0);
    EXPECT_EQ(agent_.Stop(), 0);
}

TEST_F(DurableLoadTest, ABurstAgainstASlowServer) {
    const int burst = FullRun() ? 5000 : 300;
    constexpr int kClients = 8;
    struct Case {
        const char* mode;
        int concurrency;
    } cases[] = {{"memory", 1}, {"durable", 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        AgentProcess agent;
        // Every request to the server takes 5 ms more.
        FakeEventServer server({"--latency", "0.005", "--lifetime", "600"});
        ASSERT_TRUE(server.Started());
        agent.WriteSettings({Target(server.Port())}, OneCamera());
        agent.WriteHidden(agent.Port(), std::string(), DeliveryXml(c.mode, c.concurrency));
        ASSERT_TRUE(agent.Start());

        const Clock::time_point begin = Clock::now();
        std::atomic<int> next{0};
        std::atomic<int> answered{0};
        std::atomic<long long> maxWaiting{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&] {
                // The post-increment on the atomic hands each number to exactly one client, and a
                // client stops once the numbers pass the burst size.
                for (int n = next++; n < burst; n = next++) {
                    answered += Answered200(PostAlarm(agent.Port(), Alarm(n))) ? 1 : 0;
                }
            });
        }
        // Samples the waiting gauge every 20 ms until every number has been handed out, which is
        // before the last answers arrive.
        while (next < burst) {
            const long long waiting = Metric(agent.Port(), "sentinex_events_waiting{target=\"1\"}");
            maxWaiting = std::max<long long>(maxWaiting, waiting);
            std::this_thread::sleep_for(20ms);
        }
        for (auto& client : clients) {
            client.join();
        }
        // Every post must get a 200 in both modes; best-effort delivery drops events after it has
        // answered.
        EXPECT_EQ(answered, burst);
        if (std::string(c.mode) == "memory") {
            // Best effort keeps its bound: the queue never holds more than its
            // limit, and the batch the slot is sending (waiting too, at most
            // a full queue's worth) comes on top.
            EXPECT_LE(maxWaiting, 2 * 1000 + kClients);
            // The pause gives the agent time to settle before the drop counter is read.
            std::this_thread::sleep_for(1s);
            std::cout << "[ burst  ] memory: " << burst << " alarms, dropped "
                      << Metric(agent.Port(),
                                "sentinex_events_dropped_total{target=\"1\",reason=\"queue_full\"}")
                      << " for a full queue, most waiting " << maxWaiting << "\n";
        } else {
            ASSERT_TRUE(WaitUntil(
                [&] { return Delivered(server).distinct.size() >= size_t(burst); }, 300s));
            // Measured from the first post, so the time covers both taking the burst and
            // delivering it.
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
            std::cout << "[ burst  ] durable, concurrency 8: " << burst << " alarms delivered in "
                      << took.count() << " ms\n";
            ::testing::Test::RecordProperty("durable_burst_ms", static_cast<int>(took.count()));
        }
        EXPECT_EQ(agent.Stop(), 0);
    }
}
