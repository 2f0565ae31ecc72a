// Intake: requests per second and the p50/p99 latency of POST
// /event/alarm.cgi with one request per connection (ApacheBench, `ab`), for the
// real sentinexd and, in the same run on the same machine, for nginx answering
// a fixed body of the same size as the agent's answer. Prints both and the
// agent's share of nginx's rate.
//
//   bench_intake [seconds] [concurrency] [rounds]      (default 10 50 2)
//
// Each round measures nginx, then the agent, for `seconds` each; the best
// round of each counts, so a neighbour's burst on a shared machine does not.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ab_runner.h"
#include "foundation/string_util.h"
#include "load/process_figures.h"
#include "net/sock.h"
#include "peers/http_client_peer_process.h"
#include "support/agent_process.h"
#include "support/fake_event_server.h"

namespace {

using bench::Figures;
using bench::Print;
using bench::RunAb;

constexpr const char* kAlarm =
    R"([{"Address":"192.168.0.21","Channel":"2","Status":"1","EventTime":"2024-03-07 09:05:00"}])";
constexpr double kTargetRatio = 0.7;

bool WaitForPort(uint16_t port) {
    for (int i = 0; i < 500; ++i) {
        const int fd = sock::Connect("127.0.0.1", port, 200);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string FindNginx() {
    std::string nginx = peer::FindTool("nginx");
    if (nginx.empty() && ::access("/usr/sbin/nginx", X_OK) == 0) {
        nginx = "/usr/sbin/nginx";
    }
    return nginx;
}

// nginx in `folder` with its own configuration, pid file and logs, answering
// every request with 200 and `body`. Its access log stays on, as the agent
// logs every request too.
std::string WriteNginxConfig(const std::string& folder, uint16_t port, const std::string& body) {
    const std::string path = folder + "/nginx.conf";
    WriteWholeFile(
        path, FormatString(R"(worker_processes auto;
daemon off;
pid %s/nginx.pid;
error_log %s/error.log;
events { worker_connections 4096; }
http {
    access_log %s/access.log;
    server {
        listen 127.0.0.1:%u;
        location / {
            default_type text/xml;
            return 200 '%s';
        }
    }
}
)",
                           folder.c_str(), folder.c_str(), folder.c_str(), port, body.c_str()));
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int concurrency = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
    const std::string ab = peer::FindTool("ab");
    const std::string nginx = FindNginx();
    if (ab.empty() || nginx.empty()) {
        std::fprintf(stderr, "bench_intake needs ab (apache2-utils) and nginx\n");
        return 2;
    }

    TempFolder folder;
    WriteWholeFile(folder / "alarm.json", kAlarm);

    // The agent: one mapped camera and no target, so the figures are those of
    // the intake (parse, map, queue) and not of the deliveries.
    AgentProcess agent;
    CAlarmMappingItem row;
    row.SetID(1);
    row.SetAlarmDeviceAddress("192.168.0.21");
    row.SetAlarmChannel(2);
    row.SetDeviceKey("CAM-1");
    agent.WriteSettings({}, {row});
    if (!agent.Start()) {
        std::fprintf(stderr, "sentinexd did not start\n");
        return 1;
    }
    const std::string answer = PostAlarm(agent.Port(), kAlarm);
    const size_t bodyAt = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || bodyAt == std::string::npos) {
        std::fprintf(stderr, "sentinexd did not answer the alarm: %s\n", answer.c_str());
        return 1;
    }
    // The same number of bytes, without quotes or line ends for nginx's string.
    const std::string body(answer.size() - bodyAt - 4, 'x');

    const uint16_t nginxPort = FindFreePort();
    peer::Process nginxProcess;
    const std::string config = WriteNginxConfig(folder.Path(), nginxPort, body);
    if (!nginxProcess.Start(
            {nginx, "-p", folder.Path(), "-e", folder / "error.log", "-c", config}) ||
        !WaitForPort(nginxPort)) {
        std::fprintf(stderr, "nginx did not start (see %s)\n", (folder / "error.log").c_str());
        return 1;
    }

    Figures bestNginx, bestAgent;
    for (int round = 0; round < rounds; ++round) {
        const Figures n = RunAb(ab, folder.Path(), nginxPort, seconds, concurrency);
        const Figures a = RunAb(ab, folder.Path(), agent.Port(), seconds, concurrency);
        if (n.requestsPerSecond > bestNginx.requestsPerSecond) {
            bestNginx = n;
        }
        if (a.requestsPerSecond > bestAgent.requestsPerSecond) {
            bestAgent = a;
        }
    }
    const ProcessFigures after = ReadProcessFigures(agent.Pid());
    nginxProcess.Stop();
    agent.Stop();

    std::printf(
        "intake, POST /event/alarm.cgi, one request per connection, ab -c %d, %d s, "
        "best of %d:\n",
        concurrency, seconds, rounds);
    Print("nginx", bestNginx);
    Print("sentinexd", bestAgent);
    const double ratio = bestNginx.requestsPerSecond > 0
                             ? bestAgent.requestsPerSecond / bestNginx.requestsPerSecond
                             : 0;
    std::printf(
        "  ratio sentinexd/nginx %.2f (target >= %.1f)%s; agent afterwards: %ld KiB "
        "resident, %d threads\n",
        ratio, kTargetRatio, ratio >= kTargetRatio ? "" : "  MISSED", after.residentKiB,
        after.threads);
    return bestAgent.failed == 0 && bestAgent.non2xx == 0 ? 0 : 1;
}
