// sentinexd as a service: readiness, reload, watchdog and stop reported to a
// notify socket like systemd's, SIGHUP re-reading the settings, and the
// programs' --help and --version.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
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
        {"sentinexd", "--help", "Usage: sentinexd [--start] [--hide] [--home DIR] [--check]"},
        {"sentinexctl", "--version", "sentinexctl " SENTINEX_TEST_VERSION "\n"},
        {"sentinexctl", "--help", "target"},
        {"sentinex", "--version", "sentinex " SENTINEX_TEST_VERSION "\n"},
        {"sentinex", "--help", "Usage: sentinex [--start] [--hide] [--home DIR] [--check]"},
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

// A mistyped option must not start an agent that forwards nothing or runs on
// the wrong folder: usage on stderr, exit 2.
TEST(ProgramInformationTest, UnknownOptionsAreRefused) {
    TempFolder home;
    for (const char* program : {"sentinexd", "sentinex"}) {
        const std::string path = std::string(SENTINEX_BIN_DIR) + "/" + program;
        if (!std::filesystem::exists(path)) {
            continue;
        }
        for (const char* arguments : {"-strat", "-t", "-bogus", "--home", "stray", "-home"}) {
            const auto [exitCode, output] =
                RunCommand("env SENTINEX_HOME='" + home.Path() + "' '" + path + "' " + arguments);
            EXPECT_EQ(exitCode, 2) << program << " " << arguments << "\n" << output;
            EXPECT_THAT(output, HasSubstr("Usage: ")) << program << " " << arguments;
        }
    }
    // The accepted forms of a base folder, seen through --check.
    std::filesystem::create_directories(home / "Settings");
    WriteWholeFile(home / "Settings/AppSettings.xml",
                   "<Settings>\n<Setting><Category>1</Category><Name>X</Nmae>\n");
    const std::string sentinexd = std::string(SENTINEX_BIN_DIR) + "/sentinexd";
    for (const std::string& form :
         {"-home=" + home.Path(), "--home=" + home.Path(), "--home " + home.Path(),
          "-home " + home.Path(), "/home=" + home.Path()}) {
        const auto [exitCode, output] = RunCommand("'" + sentinexd + "' --check " + form);
        EXPECT_EQ(exitCode, 1) << form << "\n" << output;
        EXPECT_THAT(output, HasSubstr(home / "Settings/AppSettings.xml:2:")) << form;
    }
    WriteWholeFile(home / "Settings/AppSettings.xml", "<Settings></Settings>\n");
    EXPECT_EQ(RunCommand("'" + sentinexd + "' --check --home " + home.Path()).first, 0);
}

// A taken port must not hold up a notify service: ready at once, saying it
// waits for the port, and listening as soon as the port is free.
TEST(SentinexdServiceTest, ATakenPortIsReportedNotWaitedFor) {
    NotifySocket notify;
    ASSERT_TRUE(notify.Bound());
    const uint16_t port = FindFreePort();
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    AgentProcess agent;
    agent.WriteHidden(port);
    agent.WriteSettings({}, {});
    ASSERT_TRUE(agent.Start({"-start"}, false));

    const auto ready = notify.WaitFor("READY=1", std::chrono::seconds(5));
    ASSERT_TRUE(EndsWith(ready, "READY=1")) << testing::PrintToString(ready);
    EXPECT_THAT(ready.back(), HasSubstr("STATUS=waiting for the alarm port"));
    ::close(taken);
    EXPECT_TRUE(EndsWith(notify.WaitFor(FormatString("STATUS=alarms on port %u", port)),
                         FormatString("STATUS=alarms on port %u", port)));
    EXPECT_EQ(agent.Stop(), 0);
}

// Settings read only in part at the start: loaded as far as they read, but
// said loudly, in the log, on /healthz and in /metrics.
TEST(SentinexdServiceTest, DamagedSettingsAtStartAreReportedEverywhere) {
    AgentProcess agent;
    agent.WriteHidden(FindFreePort());
    WriteWholeFile(agent.Home() + "/Settings/AppSettings.xml",
                   "<Settings>\n<Setting><Category>1</Category><Name>X</Nmae>\n");
    ASSERT_TRUE(agent.Start({"-start"}));
    EXPECT_TRUE(agent.WaitForLog("ERROR - Settings fault: " + agent.Home() +
                                 "/Settings/AppSettings.xml:2:"));
    EXPECT_TRUE(agent.WaitForLog("ERROR - The agent runs with what it could read"));
    const std::string health = PostAlarm(agent.Port(), "", "/healthz");
    EXPECT_THAT(health, HasSubstr("503"));
    EXPECT_THAT(health, HasSubstr("settings damaged: "));
    EXPECT_THAT(PostAlarm(agent.Port(), "", "/metrics"), HasSubstr("sentinex_config_damaged 1\n"));
    EXPECT_EQ(agent.Stop(), 0);
}

// One agent per base folder: two folders run side by side; a second launch
// on the same folder names the running agent and ends.
TEST(SentinexdServiceTest, OneAgentPerBaseFolder) {
    AgentProcess first;
    first.WriteHidden(FindFreePort());
    first.WriteSettings({}, {});
    ASSERT_TRUE(first.Start({}));
    AgentProcess second;
    second.WriteHidden(FindFreePort());
    second.WriteSettings({}, {});
    // The same runtime folder as the first agent: only the base folder differs.
    const std::string sentinexd = std::string(SENTINEX_BIN_DIR) + "/sentinexd";
    const std::string runtime = first.Home() + "/run";
    const auto [exitCode, output] = RunCommand("env XDG_RUNTIME_DIR='" + runtime + "' '" +
                                               sentinexd + "' --home " + first.Home());
    EXPECT_EQ(exitCode, 0);
    EXPECT_THAT(output, HasSubstr(FormatString("sentinexd: an agent already runs on %s (pid %d)",
                                               first.Home().c_str(), first.Pid())));
    // Another base folder with the same runtime folder runs until it is told
    // to stop (timeout's 124), and answers meanwhile.
    const auto [secondExit, secondOutput] =
        RunCommand("timeout -s TERM 3 env XDG_RUNTIME_DIR='" + runtime + "' '" + sentinexd +
                   "' --home " + second.Home());
    EXPECT_EQ(secondExit, 124) << secondOutput;
    EXPECT_TRUE(second.WaitForLog("Start Program"));
    EXPECT_THAT(PostAlarm(first.Port(), "[]"), HasSubstr("<Code>200</Code>"));
    EXPECT_EQ(first.Stop(), 0);
}
