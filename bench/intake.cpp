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

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
using bench::NumberAfter;
using bench::RunAb;
using bench::RunAndRead;

// User plus system clock ticks of `pid` (0 when it is gone).
long CpuTicks(pid_t pid) {
    const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; fields >> field; ++i) {  // field 3 is the state
        if (i == 14) {
            utime = std::atol(field.c_str());
        } else if (i == 15) {
            stime = std::atol(field.c_str());
            break;
        }
    }
    return utime + stime;
}

// CPU ticks of `root` and of its direct children (nginx's workers).
long TreeCpuTicks(pid_t root) {
    long ticks = CpuTicks(root);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string stat = ReadWholeFile(entry.path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long parent = 0;
        fields >> state >> parent;
        if (parent == root) {
            ticks += CpuTicks(static_cast<pid_t>(std::atol(name.c_str())));
        }
    }
    return ticks;
}

// Runs `measure` while sampling `server`'s CPU time and, for the agent, its
// thread count; fills the CPU per 1,000 requests and the peak threads.
template <typename Measure>
Figures Measured(pid_t server, bool sampleThreads, Measure measure) {
    std::atomic<bool> done{false};
    std::atomic<int> peak{0};
    std::thread sampler([&] {
        while (!done) {
            if (sampleThreads) {
                peak = std::max(peak.load(), ReadProcessFigures(server).threads);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const long before = TreeCpuTicks(server);
    Figures figures = measure();
    const long after = TreeCpuTicks(server);
    done = true;
    sampler.join();
    const double ms = static_cast<double>(after - before) * 1000.0 / ::sysconf(_SC_CLK_TCK);
    figures.cpuMsPer1000 = figures.completed > 0 ? ms * 1000.0 / figures.completed : 0;
    figures.peakThreads = peak;
    return figures;
}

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
    keepalive_requests 100;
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

// The figures with the server's CPU time per 1,000 requests.
void PrintWithCpu(const char* name, const Figures& f) {
    std::printf(
        "  %-10s %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms  CPU %6.1f ms/1000 req  (%ld requests, "
        "%ld failed, %ld not 2xx)\n",
        name, f.requestsPerSecond, f.p50Ms, f.p99Ms, f.cpuMsPer1000, f.completed, f.failed,
        f.non2xx);
}

struct Ratios {
    double rate = 0;
    double cpu = 0;
};

Ratios RatiosOf(const Figures& nginx, const Figures& agent) {
    return {nginx.requestsPerSecond > 0 ? agent.requestsPerSecond / nginx.requestsPerSecond : 0,
            nginx.cpuMsPer1000 > 0 ? agent.cpuMsPer1000 / nginx.cpuMsPer1000 : 0};
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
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
    const std::string nginx = FindNginx();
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
    const std::string config = WriteNginxConfig(folder.Path(), nginxPort, body);
    if (!nginxProcess.Start(
            {nginx, "-p", folder.Path(), "-e", folder / "error.log", "-c", config}) ||
        !WaitForPort(nginxPort)) {
        std::fprintf(stderr, "nginx did not start (see %s)\n", (folder / "error.log").c_str());
        return 1;
    }
    // nginx's master, whose children are the workers.
    pid_t nginxPid = 0;
    for (int i = 0; i < 100 && nginxPid <= 0; ++i) {
        nginxPid = static_cast<pid_t>(std::atol(ReadWholeFile(folder / "nginx.pid").c_str()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int idleThreads = ReadProcessFigures(agent.Pid()).threads;

    bool clean = true;
    bool met = true;
    for (const int concurrency : kConcurrencies) {
        std::vector<Figures> nginxRounds;
        std::vector<Figures> agentRounds;
        std::vector<double> rateRatios;
        std::vector<double> cpuRatios;
        int peakThreads = 0;
        for (int round = 0; round < rounds; ++round) {
            auto measureNginx = [&] {
                return Measured(nginxPid, false, [&] {
                    return RunAb(ab, folder.Path(), nginxPort, seconds, concurrency);
                });
            };
            auto measureAgent = [&] {
                return Measured(agent.Pid(), true, [&] {
                    return RunAb(ab, folder.Path(), agent.Port(), seconds, concurrency);
                });
            };
            Figures n;
            Figures a;
            if (round % 2 == 0) {
                n = measureNginx();
                a = measureAgent();
            } else {
                a = measureAgent();
                n = measureNginx();
            }
            peakThreads = std::max(peakThreads, a.peakThreads);
            const Ratios r = RatiosOf(n, a);
            std::printf(
                "  round %d: nginx %6.0f req/s, CPU %5.1f ms/1000; sentinexd %6.0f req/s, "
                "CPU %5.1f ms/1000; rate %.2f, CPU %.2f\n",
                round + 1, n.requestsPerSecond, n.cpuMsPer1000, a.requestsPerSecond, a.cpuMsPer1000,
                r.rate, r.cpu);
            nginxRounds.push_back(n);
            agentRounds.push_back(a);
            rateRatios.push_back(r.rate);
            cpuRatios.push_back(r.cpu);
            clean = clean && a.failed == 0 && a.non2xx == 0;
        }
        // The round whose rate ratio is the median stands for the run.
        const Ratios median{Median(rateRatios), Median(cpuRatios)};
        size_t typical = 0;
        for (size_t i = 0; i < rateRatios.size(); ++i) {
            if (std::abs(rateRatios[i] - median.rate) <
                std::abs(rateRatios[typical] - median.rate)) {
                typical = i;
            }
        }
        Figures typicalAgent = agentRounds[typical];
        typicalAgent.peakThreads = peakThreads;
        std::printf(
            "intake, POST /event/alarm.cgi, one request per connection, ab -c %d, %d s, %d "
            "rounds; the median round, and the medians of the rounds' ratios:\n",
            concurrency, seconds, rounds);
        met = Compare(nginxRounds[typical], typicalAgent, idleThreads, true, &median) && met;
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
