// Memory: the resident size and thread count of the real sentinexd, idle and
// after each batch of alarms forwarded to a local event server. The second
// batch shows whether the first one left growth behind.
//
//   bench_memory [alarms per batch] [batches]      (default 20000 2)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/string_util.h"
#include "load/process_figures.h"
#include "local_event_server.h"
#include "support/agent_process.h"

namespace {

using namespace std::chrono_literals;

// Its Address and Channel match the mapping row written in main, so each alarm maps to CAM-1 and
// is forwarded to the event server.
constexpr const char* kAlarm =
    R"([{"Address":"192.168.0.21","Channel":"2","Status":"1","EventTime":"2024-03-07 09:05:00"}])";
constexpr int kClients = 4;
// 16 MiB in KiB, the idle target that is printed.
constexpr long kIdleTargetKiB = 16 * 1024;

// Waits until no event post has arrived for `quiet` (at most `limit`).
void WaitForQuiet(LocalEventServer& vms, std::chrono::milliseconds quiet,
                  std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t seen = vms.PostCount();
    auto lastChange = std::chrono::steady_clock::now();
    // Polls every 100 ms and returns once the count has stayed the same for longer than `quiet`;
    // with 2 s that takes about 21 polls in a row without change. Posts that keep trickling in
    // make it give up at the deadline instead.
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        const size_t now = vms.PostCount();
        if (now != seen) {
            seen = now;
            lastChange = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastChange > quiet) {
            return;
        }
    }
}

// Posts `alarms` alarms from kClients clients; the number answered with 200.
int PostAlarms(uint16_t port, int alarms) {
    std::atomic<int> next{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            // The shared post-increment hands out exactly `alarms` tickets across the clients;
            // later increments only push the counter past the end.
            while (next++ < alarms) {
                // Only answers whose status line is 200 count as answered.
                if (PostAlarm(port, kAlarm).rfind("HTTP/1.1 200 OK\r\n", 0) == 0) {
                    ++answered;
                }
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    return answered;
}

}  // namespace

int main(int argc, char** argv) {
    // A zero or unreadable count still gives 1.
    const int alarms = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
    const int batches = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;

    LocalEventServer vms;
    // Nothing here calls NextArrival, so kept times would only pile up.
    vms.KeepArrivals(false);
    AgentProcess agent;
    CAlarmEventPublisherItem target;
    target.SetID(1);
    target.SetTargetUrl(FormatString("http://127.0.0.1:%u/", vms.Port()));
    target.SetTargetLoginID("bench");
    target.SetPlainPassword("bench");
    // Without this mapping the alarms would not reach the event server.
    CAlarmMappingItem row;
    row.SetID(1);
    row.SetAlarmDeviceAddress("192.168.0.21");
    row.SetAlarmChannel(2);
    row.SetDeviceKey("CAM-1");
    agent.WriteSettings({target}, {row});
    if (!agent.Start()) {
        std::fprintf(stderr, "sentinexd did not start\n");
        return 1;
    }
    const pid_t pid = agent.Pid();
    // Gives the agent time to settle before the idle figures are read.
    std::this_thread::sleep_for(2s);
    const ProcessFigures idle = ReadProcessFigures(pid);
    std::printf("memory of sentinexd (pid %d):\n", pid);
    std::printf(
        "  idle                       %6ld KiB resident (%.1f MiB, target < 16 MiB%s), "
        "%d threads\n",
        idle.residentKiB, idle.residentKiB / 1024.0,
        idle.residentKiB < kIdleTargetKiB ? "" : ", MISSED", idle.threads);

    ProcessFigures previous = idle;
    ProcessFigures first;
    int failures = 0;
    for (int batch = 1; batch <= batches; ++batch) {
        // Taken before the batch, so the delivered count printed below covers this batch only.
        const size_t postsBefore = vms.PostCount();
        const int answered = PostAlarms(agent.Port(), alarms);
        WaitForQuiet(vms, 2s, 120s);
        // The publisher's status save and the HTTP workers' idle periods pass.
        std::this_thread::sleep_for(3s);
        const ProcessFigures after = ReadProcessFigures(pid);
        std::printf(
            "  after %6d alarms (x%d)   %6ld KiB resident (%+ld KiB), %d threads; "
            "%d answered 200, %zu events delivered\n",
            alarms, batch, after.residentKiB, after.residentKiB - previous.residentKiB,
            after.threads, answered, vms.PostCount() - postsBefore);
        // Only alarms that failed to get 200 make the exit code 1; fewer events delivered than
        // alarms sent do not.
        failures += alarms - answered;
        previous = after;
        if (batch == 1) {
            first = after;
        }
    }
    // Compares the last batch with the first, leaving out the growth the first batch causes.
    if (batches > 1) {
        std::printf("  growth after the first batch: %+ld KiB resident, %+d threads\n",
                    previous.residentKiB - first.residentKiB, previous.threads - first.threads);
    }
    agent.Stop();
    return failures == 0 ? 0 : 1;
}
