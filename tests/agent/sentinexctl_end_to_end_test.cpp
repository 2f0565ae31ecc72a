// sentinexctl against a running sentinexd and a fake event server: a target
// added with its password on stdin, tested, mappings imported from CSV, an
// alarm delivered without restarting the agent, and the delivery in status.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "foundation/string_util.h"
#include "support/agent_process.h"
#include "support/fake_event_server.h"
#include "support/temp_folder.h"

namespace {

using testing::HasSubstr;

constexpr const char* kAlarm =
    R"([{"Address":"192.168.0.21","Channel":"2","Status":"1","EventTime":"2024-03-07 09:05:00"}])";

// exitCode stays -1 when popen fails or the command does not exit normally.
struct CtlResult {
    int exitCode = -1;
    std::string output;  // stdout and stderr
};

// Runs sentinexctl on `home` (the agent's runtime folder below it) with
// `input` on stdin, `environment` added and stderr sent to `stderrTo` (a
// shell redirection target); bounded by timeout(1).
CtlResult RunCtl(const std::string& home, const std::string& arguments,
                 const std::string& input = std::string(), const std::string& environment = "",
                 const std::string& stderrTo = "&1") {
    // The '%%s' becomes '%s' in the shell line, so printf writes the input without adding a
    // newline; because the input sits inside single quotes it must not contain one. The
    // environment text goes before env as shell assignments, and XDG_RUNTIME_DIR points at
    // home/run so sentinexctl uses the same runtime folder as the agent started on that home.
    const std::string command = FormatString(
        "printf '%%s' '%s' | %s env SENTINEX_HOME='%s' XDG_RUNTIME_DIR='%s/run' timeout 60 "
        "'%s/sentinexctl' %s 2>%s",
        input.c_str(), environment.c_str(), home.c_str(), home.c_str(), SENTINEX_BIN_DIR,
        arguments.c_str(), stderrTo.c_str());
    CtlResult result;
    // popen runs the line through the shell, which expands the redirection and any $(...) in the
    // environment text.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    size_t n = 0;
    // fread returns 0 only at end of file or on error, so the loop collects all output until the
    // command closes its stdout.
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        result.output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    // A command ended by a signal has no exit code and gives -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class SentinexctlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every test in this fixture is skipped when python3 is not found.
        if (peer::FindTool("python3").empty()) {
            GTEST_SKIP() << "python3 is not installed";
        }
    }
};

}  // namespace

TEST_F(SentinexctlTest, AddTestImportDeliverAndStatusWithoutRestart) {
    FakeEventServer server;
    ASSERT_TRUE(server.Started());
    AgentProcess agent;
    // Hidden.xml gets a free port for the agent's alarm intake.
    agent.WriteHidden(FindFreePort());
    // The agent starts with no targets and no mappings, so every later target and row comes from
    // sentinexctl.
    agent.WriteSettings({}, {});
    ASSERT_TRUE(agent.Start({"-start"}));
    const std::string home = agent.Home();

    // The password goes in on stdin rather than on the command line; the output should hold the
    // new target's ID, 1, on a line of its own.
    const CtlResult added =
        RunCtl(home,
               FormatString("target add --url http://127.0.0.1:%u/ --login operator --auth basic",
                            server.Port()),
               "s3cret\n");
    EXPECT_EQ(added.exitCode, 0) << added.output;
    EXPECT_THAT(added.output, HasSubstr("1\n"));
    EXPECT_THAT(added.output, HasSubstr("The running agent was told to reload."));
    // This log line shows the running agent took in the new target without a restart.
    EXPECT_TRUE(agent.WaitForLog("Settings reloaded: targets added 1"));

    const CtlResult tested = RunCtl(home, "target test 1");
    EXPECT_EQ(tested.exitCode, 0) << tested.output;
    EXPECT_EQ(tested.output, "OK\n");
    // The stored password reached the server's login.
    const auto logins = server.WaitForRequests(1);
    ASSERT_FALSE(logins.empty());
    // The fake server exposes the password the test sent as the x-account-pass header of its first
    // request.
    EXPECT_EQ(logins[0].Header("x-account-pass"), "s3cret");

    // Both rows share one address and channel, so one alarm maps to both device keys.
    WriteWholeFile(home + "/cameras.csv",
                   "Address,Channel,DeviceKey\n192.168.0.21,2,CAM-1\n192.168.0.21,2,CAM-2\n");
    const CtlResult imported = RunCtl(home, "mapping import '" + home + "/cameras.csv'");
    EXPECT_EQ(imported.exitCode, 0) << imported.output;
    EXPECT_THAT(imported.output, HasSubstr("Imported 2 mapping rows."));
    EXPECT_TRUE(agent.WaitForLog("Settings reloaded: mappings 0 -> 2 rows"));

    // Counting the requests first makes the wait ask for six more after the alarm; only the
    // send-vca requests are kept, one per delivered device key.
    const size_t before = server.Requests().size();
    EXPECT_THAT(PostAlarm(agent.Port(), kAlarm), HasSubstr("<Code>200</Code>"));
    std::vector<std::string> cameras;
    for (const RecordedRequest& request : server.WaitForRequests(before + 6)) {
        if (request.path.rfind("/api/event/send-vca", 0) == 0) {
            // Each send-vca body is sorted by whether it mentions CAM-1; the ordered comparison
            // below also requires CAM-1 to be delivered before CAM-2.
            cameras.push_back(request.body.find("CAM-1") != std::string::npos ? "CAM-1" : "CAM-2");
        }
    }
    EXPECT_EQ(cameras, (std::vector<std::string>{"CAM-1", "CAM-2"}));

    // The statuses reach their files every 10 seconds.
    CtlResult status;
    // Polls every half second for up to 30 seconds, so three status periods pass before the test
    // gives up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        status = RunCtl(home, "--json status");
    } while (status.output.find("\"last_error\" : \"delivered\"") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_THAT(status.output, HasSubstr("\"last_error\" : \"delivered\""));
    EXPECT_THAT(status.output, HasSubstr("\"last_error_code\" : 0"));
    EXPECT_THAT(status.output, HasSubstr("\"agent_running\" : true"));
    EXPECT_EQ(agent.Stop(), 0);
}

TEST_F(SentinexctlTest, JournalLinesCarryTheirPriority) {
    // In refuse-login mode the server turns down the login, which makes target test log an ERROR
    // line and end with exit code 1.
    FakeEventServer refusing({"--mode", "refuse-login"});
    ASSERT_TRUE(refusing.Started());
    TempFolder home;
    // This home has no running agent, yet target add must still succeed and store target 1.
    const CtlResult added = RunCtl(
        home.Path(), FormatString("target add --url http://127.0.0.1:%u/", refusing.Port()), "x\n");
    ASSERT_EQ(added.exitCode, 0) << added.output;

    // stderr is a file that JOURNAL_STREAM names, as systemd's journal stream.
    const std::string journal = home / "journal";
    WriteWholeFile(journal, "");
    // JOURNAL_STREAM is set to the device and inode of the same file stderr is sent to, as stat -c
    // %d:%i prints them. sentinexctl then starts each line with a syslog priority, <3> for an
    // error.
    const CtlResult tested =
        RunCtl(home.Path(), "-v target test 1", "",
               "JOURNAL_STREAM=$(stat -c %d:%i '" + journal + "')", ">'" + journal + "'");
    EXPECT_EQ(tested.exitCode, 1);
    const std::string lines = ReadWholeFile(journal);
    EXPECT_THAT(lines, HasSubstr("<3>[CMirelEventSender::Login] ERROR - "));
    // Without the journal no prefix.
    const CtlResult plain = RunCtl(home.Path(), "-v target test 1");
    EXPECT_THAT(plain.output, HasSubstr("\n[CMirelEventSender::Login] ERROR - "));
}
