// The real sentinexd's daily log under load: the day's bound stops the
// routine lines, while failures and the stop line stay visible.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "foundation/string_util.h"
#include "support/agent_process.h"

namespace {

using testing::HasSubstr;

constexpr int kMaxDayBytes = 6000;

TEST(SentinexdLogTest, ErrorsAndTheStopLineOutliveTheDayBound) {
    AgentProcess agent;
    WriteWholeFile(agent.Home() + "/Settings/Hidden.xml",
                   FormatString("<Hidden>\r\n\t<EventServer>\r\n\t\t<HttpPort>%u</HttpPort>\r\n"
                                "\t</EventServer>\r\n\t<Log>\r\n\t\t<MaxDayBytes>%d</MaxDayBytes>"
                                "\r\n\t</Log>\r\n</Hidden>\r\n",
                                agent.Port(), kMaxDayBytes));
    ASSERT_TRUE(agent.Start({}));
    // Each request logs one INFO line of about 90 bytes: far past the bound.
    for (int i = 0; i < 150; ++i) {
        PostAlarm(
            agent.Port(),
            R"([{"Address":"10.0.0.1","Channel":"1","Status":"1","EventTime":"2024-03-07 09:05:00"}])");
    }
    ASSERT_TRUE(agent.WaitForLog("INFO lines are dropped until the next day")) << agent.Log();
    PostAlarm(agent.Port(), "abc");
    EXPECT_TRUE(agent.WaitForLog("ERROR - Error rarised when parse json data.")) << agent.Log();
    EXPECT_EQ(agent.Stop(), 0);
    const std::string log = agent.Log();
    EXPECT_THAT(log, HasSubstr("]Stop Program ----"));
    EXPECT_LE(log.size(), static_cast<size_t>(kMaxDayBytes + kMaxDayBytes / 10));
}

// With stderr on a pipe that nobody reads, the agent answers every alarm and
// stops on SIGTERM: the stderr copy drops what the pipe cannot take.
TEST(SentinexdLogTest, AStuckStderrDoesNotStopIntake) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    AgentProcess agent;
    agent.SetStderr(ends[1]);
    const bool started = agent.Start({});
    close(ends[1]);
    ASSERT_TRUE(started);
    // About 100 bytes of stderr each: several times what the pipe holds.
    constexpr int kRequests = 2000;
    int answered = 0;
    for (int i = 0; i < kRequests; ++i) {
        const std::string answer =
            PostAlarm(agent.Port(), R"([{"Address":"10.0.0.1","Channel":"1","Status":"1",)"
                                    R"("EventTime":"2024-03-07 09:05:00"}])");
        if (answer.rfind("HTTP/1.1 200", 0) != 0) {
            break;
        }
        ++answered;
    }
    EXPECT_EQ(answered, kRequests);
    EXPECT_EQ(agent.Stop(), 0);
    EXPECT_THAT(agent.Log(), HasSubstr("]Stop Program ----"));
    close(ends[0]);
}

}  // namespace
