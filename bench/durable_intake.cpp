// Durable against memory delivery: requests per second of POST
// /event/alarm.cgi (ApacheBench, one request per connection) for two real
// sentinexd in the same run, one in each delivery mode, both with one target
// whose server is down (so every event stays queued or spooled and delivery
// costs next to nothing). Prints both and durable's share of memory's rate;
// durable mode commits every request's events before answering, and its
// group commit is what keeps that share up.
//
//   bench_durable_intake [seconds] [concurrency] [rounds]      (default 10 50 2)
//
// Each round measures memory, then durable; the best round of each counts.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ab_runner.h"
#include "foundation/string_util.h"
#include "support/agent_process.h"
#include "support/fake_event_server.h"

namespace {

constexpr const char* kAlarm =
    R"([{"Address":"192.168.0.21","Channel":"2","Status":"1","EventTime":"2024-03-07 09:05:00"}])";
constexpr double kTargetRatio = 0.5;

// An agent with one mapped camera and one target nobody serves, in `mode`.
bool StartAgent(AgentProcess& agent, const char* mode, uint16_t deadPort) {
    CAlarmEventPublisherItem target;
    target.SetID(1);
    target.SetTargetUrl(FormatString("http://127.0.0.1:%u/", deadPort));
    CAlarmMappingItem row;
    row.SetID(1);
    row.SetAlarmDeviceAddress("192.168.0.21");
    row.SetAlarmChannel(2);
    row.SetDeviceKey("CAM-1");
    agent.WriteSettings({target}, {row});
    agent.WriteHidden(
        agent.Port(), std::string(),
        FormatString("\t<Delivery>\r\n\t\t<Mode>%s</Mode>\r\n\t</Delivery>\r\n", mode));
    return agent.Start() && PostAlarm(agent.Port(), kAlarm).rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int concurrency = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
    const std::string ab = peer::FindTool("ab");
    if (ab.empty()) {
        std::fprintf(stderr, "bench_durable_intake needs ab (apache2-utils)\n");
        return 2;
    }
    TempFolder folder;
    WriteWholeFile(folder / "alarm.json", kAlarm);
    const uint16_t deadPort = FindFreePort();
    AgentProcess memory;
    AgentProcess durable;
    if (!StartAgent(memory, "memory", deadPort) || !StartAgent(durable, "durable", deadPort)) {
        std::fprintf(stderr, "sentinexd did not start or answer\n");
        return 1;
    }

    bench::Figures bestMemory, bestDurable;
    for (int round = 0; round < rounds; ++round) {
        const bench::Figures m =
            bench::RunAb(ab, folder.Path(), memory.Port(), seconds, concurrency);
        const bench::Figures d =
            bench::RunAb(ab, folder.Path(), durable.Port(), seconds, concurrency);
        if (m.requestsPerSecond > bestMemory.requestsPerSecond) {
            bestMemory = m;
        }
        if (d.requestsPerSecond > bestDurable.requestsPerSecond) {
            bestDurable = d;
        }
    }
    memory.Stop();
    durable.Stop();

    std::printf(
        "intake by delivery mode, POST /event/alarm.cgi, one request per connection, ab -c %d, "
        "%d s, best of %d:\n",
        concurrency, seconds, rounds);
    bench::Print("memory", bestMemory);
    bench::Print("durable", bestDurable);
    const double ratio = bestMemory.requestsPerSecond > 0
                             ? bestDurable.requestsPerSecond / bestMemory.requestsPerSecond
                             : 0;
    std::printf("  ratio durable/memory %.2f (target >= %.1f)%s\n", ratio, kTargetRatio,
                ratio >= kTargetRatio ? "" : "  MISSED");
    return bestDurable.failed == 0 && bestDurable.non2xx == 0 ? 0 : 1;
}
