// A soak of the day's log: alarms at 100 a second for 8 minutes (or
// SENTINEX_SOAK_SECONDS) to two targets that fail pass after pass, one
// answering 500 and one on a closed port. The failures and drops must not
// use up the day's log: it stays under its cap and still holds each target's
// first failure, the summaries and the Stop line. Run by scripts/load.sh.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "foundation/logger.h"
#include "foundation/string_util.h"
#include "load/load_agent_setup.h"
#include "peers/http_client_peer_process.h"
#include "support/agent_process.h"
#include "support/fake_event_server.h"
#include "support/temp_folder.h"

namespace {

constexpr const char* kAlarm =
    R"([{"Address":"192.168.0.21","Channel":"2","Status":"1","EventTime":"2024-03-07 09:05:00"}])";

CAlarmEventPublisherItem Target(int id, uint16_t port) {
    CAlarmEventPublisherItem target = load_setup::Target(port);
    target.SetID(id);
    return target;
}

size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

TEST(LogSoakLoadTest, FailingTargetsDoNotUseUpTheDaysLog) {
    if (std::getenv("SENTINEX_LOAD_TESTS") == nullptr) {
        GTEST_SKIP() << "a load test: run by scripts/load.sh (SENTINEX_LOAD_TESTS=1)";
    }
    if (peer::FindTool("python3").empty()) {
        GTEST_SKIP() << "python3 is not installed";
    }
    const char* seconds = std::getenv("SENTINEX_SOAK_SECONDS");
    const auto duration = std::chrono::seconds(seconds ? std::atoi(seconds) : 480);

    FakeEventServer failing({"--mode", "fail500"});
    ASSERT_TRUE(failing.Started());
    AgentProcess agent;
    agent.WriteSettings({Target(1, failing.Port()), Target(2, FindFreePort())},
                        load_setup::OneCamera());
    TempFolder folder;
    const std::string stderrPath = folder / "stderr.txt";
    {
        const int fd = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        agent.SetStderr(fd);
        ASSERT_TRUE(agent.Start());
        ::close(fd);
    }

    // 100 alarms a second, one per connection, paced against the clock.
    const auto begin = std::chrono::steady_clock::now();
    int answered = 0;
    for (int i = 0; std::chrono::steady_clock::now() - begin < duration; ++i) {
        answered += PostAlarm(agent.Port(), kAlarm).rfind("HTTP/1.1 200", 0) == 0;
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(10 * (i + 1)));
    }
    EXPECT_EQ(agent.Stop(), 0);

    const std::string log = agent.Log();
    const off_t stderrBytes = [&] {
        struct stat info {};
        return ::stat(stderrPath.c_str(), &info) == 0 ? info.st_size : off_t{-1};
    }();
    std::cout << "[ soak   ] " << duration.count() << " s, " << answered
              << " alarms answered; day log " << log.size() << " bytes, stderr " << stderrBytes
              << " bytes\n";
    RecordProperty("answered", answered);
    RecordProperty("log_bytes", static_cast<int>(log.size()));
    RecordProperty("stderr_bytes", static_cast<int>(stderrBytes));
    EXPECT_GT(answered, static_cast<int>(duration.count()) * 90);
    EXPECT_LT(log.size(), static_cast<size_t>(CGenericLogger::kDefaultMaxFileSize));
    EXPECT_LT(stderrBytes, CGenericLogger::kDefaultMaxFileSize);
    // Each target's first failure, its repeats summarised, its drops counted
    // in summaries, and the end of the run.
    EXPECT_NE(log.find("Response error return : 500"), std::string::npos);
    EXPECT_NE(log.find("ERROR - Can't connect to MIREL event server"), std::string::npos);
    if (duration >= std::chrono::seconds(120)) {
        EXPECT_GE(CountOf(log, "ERROR - Delivery to target 1 still fails"), 1u);
        EXPECT_GE(CountOf(log, "ERROR - Delivery to target 2 still fails"), 1u);
        EXPECT_LE(CountOf(log, "ERROR - Delivery to target 2 still fails"),
                  static_cast<size_t>(duration.count() / 60 + 1));
    }
    EXPECT_GE(CountOf(log, "events of target 1 (refused) in the last minute"), 1u);
    EXPECT_GE(CountOf(log, "events of target 2 (send_failed) in the last minute"), 1u);
    EXPECT_LE(CountOf(log, "events of target 2 (send_failed) in the last minute"),
              static_cast<size_t>(duration.count() / 60 + 2));
    EXPECT_NE(log.find("Stop Program"), std::string::npos) << log.substr(log.size() - 2000);
}
