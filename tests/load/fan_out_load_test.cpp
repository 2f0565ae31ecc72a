// One report may name thousands of alarms for an address mapped to many
// cameras: the memory the agent takes for it must follow the report's size
// and the queue bounds, not alarms times cameras. Runs only with
// SENTINEX_LOAD_TESTS set: scripts/load.sh.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/string_util.h"
#include "load/load_agent_setup.h"
#include "load/process_figures.h"
#include "support/agent_process.h"
#include "support/fake_event_server.h"
#include "support/temp_folder.h"

namespace {

constexpr int kCameras = 100;
constexpr int kConcurrentReports = 4;
// Above the agent's resident size when idle.
constexpr long kPeakGrowthLimitKiB = 100 * 1024;

// The peak resident size (VmHWM) of `pid` in KiB; -1 when unknown.
long PeakResidentKiB(pid_t pid) {
    std::ifstream status(FormatString("/proc/%d/status", static_cast<int>(pid)));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

}  // namespace

class FanOutLoadTest : public ::testing::TestWithParam<const char*> {};

TEST_P(FanOutLoadTest, ReportsMappedToManyCamerasTakeBoundedMemory) {
    if (std::getenv("SENTINEX_LOAD_TESTS") == nullptr) {
        GTEST_SKIP() << "set SENTINEX_LOAD_TESTS to run the load tests";
    }
    FakeEventServer server;
    ASSERT_TRUE(server.Started());
    AgentProcess agent;
    agent.WriteHidden(
        FindFreePort(), std::string(),
        FormatString("\t<Delivery>\r\n\t\t<Mode>%s</Mode>\r\n\t</Delivery>\r\n", GetParam()));
    std::vector<CAlarmMappingItem> cameras(kCameras);
    for (int i = 0; i < kCameras; ++i) {
        cameras[i].SetID(i + 1);
        cameras[i].SetAlarmDeviceAddress("192.168.0.21");
        cameras[i].SetAlarmChannel(2);
        cameras[i].SetDeviceKey(FormatString("CAM-%d", i));
    }
    agent.WriteSettings({load_setup::Target(server.Port())}, cameras);
    ASSERT_TRUE(agent.Start({"-start"}));
    const long idle = ReadProcessFigures(agent.Pid()).residentKiB;

    // Just under the 1 MiB body limit: about 12,000 alarms, 1.2 million events.
    const std::string alarm =
        R"({"Address":"192.168.0.21","Channel":"2","Status":"1","EventTime":"2024-03-07 09:05:00"})";
    std::string body = "[" + alarm;
    while (body.size() + alarm.size() + 2 < 1024 * 1024 - 16) {
        body += "," + alarm;
    }
    body += "]";
    // curl waits as long as a durable report takes to store (seconds).
    const std::string file = agent.Home() + "/report.json";
    WriteWholeFile(file, body);
    const std::string command = FormatString(
        "curl -s -o /dev/null -w '%%{http_code}' --max-time 120 --data-binary @'%s' "
        "http://127.0.0.1:%u/event/alarm.cgi",
        file.c_str(), agent.Port());
    std::vector<std::string> codes(kConcurrentReports);
    std::vector<std::thread> senders;
    for (int i = 0; i < kConcurrentReports; ++i) {
        senders.emplace_back([&, i] {
            if (FILE* pipe = ::popen(command.c_str(), "r")) {
                char code[8] = {};
                codes[i] = std::fgets(code, sizeof(code), pipe) ? code : "";
                ::pclose(pipe);
            }
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    for (const std::string& code : codes) {
        EXPECT_EQ(code, "200");
    }
    const long peak = PeakResidentKiB(agent.Pid());
    std::printf(
        "%s mode, agent resident: idle %ld KiB, peak %ld KiB with %d reports of %zu "
        "bytes\n",
        GetParam(), idle, peak, kConcurrentReports, body.size());
    EXPECT_LT(peak - idle, kPeakGrowthLimitKiB);
    EXPECT_EQ(agent.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, FanOutLoadTest, ::testing::Values("memory", "durable"));
