// sentinexd as a service: readiness, reload, watchdog and stop reported to a
// notify socket like systemd's, SIGHUP re-reading the settings, and the
// programs' --help and --version.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "foundation/string_util.h"
#include "support/agent_process.h"
#include "support/fake_event_server.h"
#include "support/temp_folder.h"

namespace {

using testing::HasSubstr;

// A datagram socket standing in for systemd's notify socket; the agent finds
// it through NOTIFY_SOCKET (and the watchdog period through WATCHDOG_USEC)
// while this object lives.
class NotifySocket {
  public:
    NotifySocket() {
        path_ = folder_ / "notify";
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
        ::setenv("WATCHDOG_USEC", "400000", 1);
    }
    ~NotifySocket() {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
        ::close(fd_);
    }
    bool Bound() const { return bound_; }
    // The messages received until one contains `text` (bounded); the last
    // one is the message with `text`, or none came.
    std::vector<std::string> WaitFor(const std::string& text,
                                     std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        std::vector<std::string> messages;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd readable{fd_, POLLIN, 0};
            if (::poll(&readable, 1, 100) != 1) {
                continue;
            }
            char buffer[1024];
            const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (n > 0) {
                messages.emplace_back(buffer, static_cast<size_t>(n));
                if (messages.back().find(text) != std::string::npos) {
                    break;
                }
            }
        }
        return messages;
    }

  private:
    TempFolder folder_;
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

bool EndsWith(const std::vector<std::string>& messages, const std::string& text) {
    return !messages.empty() && messages.back().find(text) != std::string::npos;
}

// The whole output of a command line (stdout and stderr) and its exit code.
std::pair<int, std::string> RunCommand(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(("timeout 30 " + command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return {-1, output};
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace

TEST(SentinexdServiceTest, ReadinessReloadWatchdogAndStopAreReported) {
    NotifySocket notify;
    ASSERT_TRUE(notify.Bound());
    AgentProcess agent;
    agent.WriteHidden(FindFreePort());
    agent.WriteSettings({}, {});
    ASSERT_TRUE(agent.Start({"-start"}, false));

    const auto ready = notify.WaitFor("READY=1");
    ASSERT_TRUE(EndsWith(ready, "READY=1")) << testing::PrintToString(ready);
    EXPECT_THAT(ready.back(), HasSubstr(FormatString("STATUS=alarms on port %u", agent.Port())));
    // Ready means the port answers.
    EXPECT_THAT(PostAlarm(agent.Port(), "[]"), HasSubstr("<Code>200</Code>"));
    // The watchdog (400 ms) is fed at half its period.
    EXPECT_TRUE(EndsWith(notify.WaitFor("WATCHDOG=1", std::chrono::seconds(2)), "WATCHDOG=1"));

    // SIGHUP re-reads the settings.
    CAlarmMappingItem row;
    row.SetID(1);
    row.SetAlarmDeviceAddress("10.0.0.1");
    row.SetAlarmChannel(1);
    row.SetDeviceKey("CAM");
    agent.WriteSettings({}, {row});
    ASSERT_EQ(::kill(agent.Pid(), SIGHUP), 0);
    EXPECT_TRUE(EndsWith(notify.WaitFor("RELOADING=1"), "RELOADING=1"));
    EXPECT_TRUE(agent.WaitForLog("INFO - Settings reloaded: mappings 0 -> 1 rows"));
    EXPECT_TRUE(EndsWith(notify.WaitFor("READY=1"), "READY=1"));

    ::kill(agent.Pid(), SIGTERM);
    EXPECT_TRUE(EndsWith(notify.WaitFor("STOPPING=1"), "STOPPING=1"));
    EXPECT_EQ(agent.Stop(), 0);
}

TEST(ProgramInformationTest, HelpAndVersionAnswerAndExit) {
    struct Case {
        std::string program;
        std::string argument;
        std::string expected;
    };
    const Case cases[] = {
        {"sentinexd", "--version", "sentinexd " SENTINEX_TEST_VERSION "\n"},
        {"sentinexd", "--help", "Usage: sentinexd [-start] [-hide] [-home=DIR]"},
        {"sentinexctl", "--version", "sentinexctl " SENTINEX_TEST_VERSION "\n"},
        {"sentinexctl", "--help", "target"},
        {"sentinex", "--version", "sentinex " SENTINEX_TEST_VERSION "\n"},
        {"sentinex", "--help", "Usage: sentinex [-start] [-hide] [-home=DIR]"},
    };
    for (const Case& c : cases) {
        const std::string path = std::string(SENTINEX_BIN_DIR) + "/" + c.program;
        if (!std::filesystem::exists(path)) {
            continue;  // the desktop agent is not built without Qt
        }
        const auto [exitCode, output] = RunCommand("'" + path + "' " + c.argument);
        EXPECT_EQ(exitCode, 0) << c.program << " " << c.argument;
        EXPECT_THAT(output, HasSubstr(c.expected)) << c.program << " " << c.argument;
    }
}
