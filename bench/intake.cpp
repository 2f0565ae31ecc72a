// Intake: requests per second and the p50/p99 latency of POST
// /event/alarm.cgi with one request per connection (ApacheBench, `ab`, at
// concurrency 32 and 50), for the real sentinexd and, in the same run on the
// same machine, for nginx answering a fixed body of the same size as the
// agent's answer. Beside them: the CPU time per 1,000 requests of each (from
// /proc, nginx's workers included), the agent's thread count idle and at its
// peak under load, and keep-alive figures from wrk (the agent with its
// KeepAliveSeconds setting on, nginx with its own keep-alive).
//
//   bench_intake [seconds] [rounds]      (default 6 7)
//
// Each round measures both servers back to back for `seconds` each (nginx
// first in even rounds, the agent first in odd ones) and gives the agent's
// ratios to nginx for that round. The targets are judged on the median of
// the rounds' ratios: on a shared machine a neighbour's burst disturbs a
// round or two, and a ratio of two runs taken side by side is steadier than
// either run.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ab_runner.h"
#include "foundation/string_util.h"
#include "intake_comparison.h"
#include "load/process_figures.h"
#include "peers/http_client_peer_process.h"
#include "support/agent_process.h"
#include "support/fake_event_server.h"

namespace {

constexpr const char* kAlarm =
    R"([{"Address":"192.168.0.21","Channel":"2","Status":"1","EventTime":"2024-03-07 09:05:00"}])";
// Targets: the agent's rate at least nginx's, its CPU per request at most
// 1.5 times nginx's, and no thread beyond its idle count plus 4 under load.
constexpr double kTargetRatio = 1.0;
constexpr double kTargetCpuRatio = 1.5;
constexpr int kTargetExtraThreads = 4;
constexpr int kConcurrencies[] = {32, 50};
constexpr int kKeepAliveConnections = 32;
constexpr int kKeepAliveSeconds = 5;  // the agent's setting during the benchmark

using bench::Figures;
using bench::Measured;
using bench::NumberAfter;
using bench::PrintWithCpu;
using bench::Ratios;
using bench::RatiosOf;
using bench::RunAb;
using bench::RunAndRead;

// Milliseconds of a wrk latency percentile ("1.23ms", "450.00us", "1.02s"),
// read from the distribution: the thread statistics above it also hold
// percentages ("90.50%").
double WrkMilliseconds(const std::string& text, const std::string& label) {
    const size_t distribution = text.find("Latency Distribution");
    const size_t at =
        distribution == std::string::npos ? std::string::npos : text.find(label, distribution);
    if (at == std::string::npos) {
        return -1;
    }
    char* end = nullptr;
    const double value = std::strtod(text.c_str() + at + label.size(), &end);
    const std::string unit(end, std::min<size_t>(2, std::strlen(end)));
    if (unit == "us") {
        return value / 1000;
    }
    if (unit == "ms") {
        return value;
    }
    return unit[0] == 's' ? value * 1000 : value;
}

// One wrk run with keep-alive connections posting the alarm.
Figures RunWrk(const std::string& wrk, const std::string& folder, uint16_t port, int seconds) {
    const std::string command = FormatString(
        "%s -t 2 -c %d -d %ds --latency -s %s/post.lua http://127.0.0.1:%u/event/alarm.cgi 2>&1",
        wrk.c_str(), kKeepAliveConnections, seconds, folder.c_str(), port);
    const std::string output = RunAndRead(command);
    Figures figures;
    figures.requestsPerSecond = NumberAfter(output, "Requests/sec:");
    const size_t total = output.find(" requests in ");
    if (total != std::string::npos) {
        const size_t start = output.rfind('\n', total);
        figures.completed = std::atol(output.c_str() + (start == std::string::npos ? 0 : start));
    }
    const double errors = NumberAfter(output, "Non-2xx or 3xx responses:");
    figures.non2xx = errors < 0 ? 0 : static_cast<long>(errors);
    const double socketErrors = NumberAfter(output, "Socket errors:");
    figures.failed = socketErrors < 0 ? 0 : 1;
    figures.p50Ms = WrkMilliseconds(output, " 50% ");
    figures.p99Ms = WrkMilliseconds(output, " 99% ");
    if (figures.requestsPerSecond < 0) {
        std::fprintf(stderr, "wrk gave no figures:\n%s\n", output.c_str());
    }
    return figures;
}

// Prints the agent against nginx and the ratios (those given, or those of the
// two figures); with `judged`, against their targets, and false when one is
// missed.
bool Compare(const Figures& nginx, const Figures& agent, int idleThreads, bool judged,
             const Ratios* given = nullptr) {
    PrintWithCpu("nginx", nginx);
    PrintWithCpu("sentinexd", agent);
    const Ratios ratios = given != nullptr ? *given : RatiosOf(nginx, agent);
    if (!judged) {
        std::printf(
            "  ratio sentinexd/nginx: rate %.2f, CPU per request %.2f (no targets); agent threads "
            "idle %d, peak %d\n",
            ratios.rate, ratios.cpu, idleThreads, agent.peakThreads);
        return true;
    }
    const bool rateMet = ratios.rate >= kTargetRatio;
    const bool cpuMet = ratios.cpu <= kTargetCpuRatio;
    const bool threadsMet = agent.peakThreads <= idleThreads + kTargetExtraThreads;
    std::printf(
        "  ratio sentinexd/nginx: rate %.2f (target >= %.1f)%s, CPU per request %.2f (target <= "
        "%.1f)%s; agent threads idle %d, peak %d (target <= %d)%s\n",
        ratios.rate, kTargetRatio, rateMet ? "" : " MISSED", ratios.cpu, kTargetCpuRatio,
        cpuMet ? "" : " MISSED", idleThreads, agent.peakThreads, idleThreads + kTargetExtraThreads,
        threadsMet ? "" : " MISSED");
    return rateMet && cpuMet && threadsMet;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    const std::string ab = peer::FindTool("ab");
    const std::string wrk = peer::FindTool("wrk");
    const std::string nginx = bench::FindNginx();
    if (ab.empty() || nginx.empty()) {
        std::fprintf(stderr, "bench_intake needs ab (apache2-utils) and nginx\n");
        return 2;
    }

    TempFolder folder;
    WriteWholeFile(folder / "alarm.json", kAlarm);
    WriteWholeFile(folder / "post.lua",
                   FormatString("wrk.method = \"POST\"\nwrk.headers[\"Content-Type\"] = "
                                "\"application/json\"\nwrk.body = '%s'\n",
                                kAlarm));

    // The agent: one mapped camera and no target, so the figures are those of
    // the intake (parse, map, queue) and not of the deliveries. Keep-alive is
    // on for wrk; ab's HTTP/1.0 requests still take one connection each. Its
    // log file gets every request's line, as nginx's access log does; its
    // stderr is /dev/null (AgentProcess's default).
    AgentProcess agent;
    CAlarmMappingItem row;
    row.SetID(1);
    row.SetAlarmDeviceAddress("192.168.0.21");
    row.SetAlarmChannel(2);
    row.SetDeviceKey("CAM-1");
    agent.WriteSettings({}, {row});
    WriteWholeFile(agent.Home() + "/Settings/Hidden.xml",
                   FormatString("<Hidden>\r\n\t<EventServer>\r\n\t\t<HttpPort>%u</HttpPort>\r\n"
                                "\t\t<KeepAliveSeconds>%d</KeepAliveSeconds>\r\n"
                                "\t</EventServer>\r\n</Hidden>\r\n",
                                agent.Port(), kKeepAliveSeconds));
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
    // nginx's master, whose children are the workers.
    const pid_t nginxPid =
        bench::StartNginx(nginxProcess, nginx, folder,
                          bench::WriteNginxConfig(folder.Path(), nginxPort, body), nginxPort);
    if (nginxPid <= 0) {
        std::fprintf(stderr, "nginx did not start (see %s)\n", (folder / "error.log").c_str());
        return 1;
    }
    const int idleThreads = ReadProcessFigures(agent.Pid()).threads;

    bool clean = true;
    bool met = true;
    for (const int concurrency : kConcurrencies) {
        const bench::Rounds measured = bench::RunRounds(
            rounds, "sentinexd",
            [&] {
                return Measured(nginxPid, false, [&] {
                    return RunAb(ab, folder.Path(), nginxPort, seconds, concurrency);
                });
            },
            [&] {
                return Measured(agent.Pid(), true, [&] {
                    return RunAb(ab, folder.Path(), agent.Port(), seconds, concurrency);
                });
            });
        clean = clean && measured.clean;
        std::printf(
            "intake, POST /event/alarm.cgi, one request per connection, ab -c %d, %d s, %d "
            "rounds; the median round, and the medians of the rounds' ratios:\n",
            concurrency, seconds, rounds);
        met = Compare(measured.nginx, measured.agent, idleThreads, true, &measured.median) && met;
    }

    if (wrk.empty()) {
        std::printf("keep-alive: wrk is not installed (scripts/packages/bench.txt)\n");
    } else {
        const Figures n = Measured(nginxPid, false,
                                   [&] { return RunWrk(wrk, folder.Path(), nginxPort, seconds); });
        const Figures a = Measured(
            agent.Pid(), true, [&] { return RunWrk(wrk, folder.Path(), agent.Port(), seconds); });
        std::printf("keep-alive, wrk -t 2 -c %d, %d s (KeepAliveSeconds %d):\n",
                    kKeepAliveConnections, seconds, kKeepAliveSeconds);
        Compare(n, a, idleThreads, false);
        clean = clean && a.non2xx == 0;
    }
    nginxProcess.Stop();
    agent.Stop();
    std::printf("targets %s\n", met ? "met" : "MISSED");
    return clean ? 0 : 1;
}
