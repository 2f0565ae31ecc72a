#pragma once
// What the intake benchmarks that measure an agent beside nginx share: the
// CPU time of a server while ab runs, nginx with a configuration of its own,
// and the ratios of two runs taken side by side.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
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
#include "support/temp_folder.h"

namespace bench {

// User plus system clock ticks of `pid`'s threads (0 when it is gone).
inline long CpuTicks(pid_t pid) {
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
inline long TreeCpuTicks(pid_t root) {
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

// Runs `measure` while sampling `server`'s CPU time and, with
// `sampleThreads`, its thread count; fills the CPU per 1,000 requests and
// the peak threads.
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
    // The server and its worker processes (nginx's).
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

inline bool WaitForPort(uint16_t port) {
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

inline std::string FindNginx() {
    std::string nginx = peer::FindTool("nginx");
    if (nginx.empty() && ::access("/usr/sbin/nginx", X_OK) == 0) {
        nginx = "/usr/sbin/nginx";
    }
    return nginx;
}

// nginx in `folder` with its own configuration, pid file and logs, answering
// every request with 200 and `body`; over TLS with the certificate chain and
// key given (TLS 1.2 and 1.3), else plain HTTP. Its access log stays on, as
// the agent logs every request too.
inline std::string WriteNginxConfig(const std::string& folder, uint16_t port,
                                    const std::string& body,
                                    const std::string& certificateFile = std::string(),
                                    const std::string& keyFile = std::string()) {
    const std::string path = folder + "/nginx.conf";
    const bool tls = !certificateFile.empty();
    const std::string tlsLines =
        tls ? FormatString(
                  "        ssl_certificate %s;\n        ssl_certificate_key %s;\n"
                  "        ssl_protocols TLSv1.2 TLSv1.3;\n",
                  certificateFile.c_str(), keyFile.c_str())
            : std::string();
    WriteWholeFile(path, FormatString(R"(worker_processes auto;
daemon off;
pid %s/nginx.pid;
error_log %s/error.log;
events { worker_connections 4096; }
http {
    access_log %s/access.log;
    keepalive_requests 100;
    server {
        listen 127.0.0.1:%u%s;
%s        location / {
            default_type text/xml;
            return 200 '%s';
        }
    }
}
)",
                                      folder.c_str(), folder.c_str(), folder.c_str(), port,
                                      tls ? " ssl" : "", tlsLines.c_str(), body.c_str()));
    return path;
}

// nginx started with `config` (see WriteNginxConfig), listening on `port`;
// its master's pid, 0 when it did not start.
inline pid_t StartNginx(peer::Process& process, const std::string& nginx, const TempFolder& folder,
                        const std::string& config, uint16_t port) {
    if (!process.Start({nginx, "-p", folder.Path(), "-e", folder / "error.log", "-c", config}) ||
        !WaitForPort(port)) {
        return 0;
    }
    pid_t pid = 0;
    for (int i = 0; i < 100 && pid <= 0; ++i) {
        pid = static_cast<pid_t>(std::atol(ReadWholeFile(folder / "nginx.pid").c_str()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pid;
}

// The figures with the server's CPU time per 1,000 requests.
inline void PrintWithCpu(const char* name, const Figures& f) {
    std::printf(
        "  %-10s %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms  CPU %6.1f ms/1000 req  (%ld requests, "
        "%ld failed, %ld not 2xx)\n",
        name, f.requestsPerSecond, f.p50Ms, f.p99Ms, f.cpuMsPer1000, f.completed, f.failed,
        f.non2xx);
}

// The agent's figures as shares of nginx's.
struct Ratios {
    double rate = 0;
    double cpu = 0;
};

inline Ratios RatiosOf(const Figures& nginx, const Figures& agent) {
    return {nginx.requestsPerSecond > 0 ? agent.requestsPerSecond / nginx.requestsPerSecond : 0,
            nginx.cpuMsPer1000 > 0 ? agent.cpuMsPer1000 / nginx.cpuMsPer1000 : 0};
}

inline double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The round whose rate ratio is nearest the median: it stands for the run.
inline size_t TypicalRound(const std::vector<double>& rateRatios, double median) {
    size_t typical = 0;
    for (size_t i = 0; i < rateRatios.size(); ++i) {
        if (std::abs(rateRatios[i] - median) < std::abs(rateRatios[typical] - median)) {
            typical = i;
        }
    }
    return typical;
}

// What RunRounds measured.
struct Rounds {
    Figures nginx;      // of the round whose rate ratio is nearest the median
    Figures agent;      // of that round, with the peak threads of every round
    Ratios median;      // the medians of the rounds' ratios
    bool clean = true;  // the agent completed requests, failed none and answered only 2xx
};

// Measures nginx and the agent back to back in each of `rounds` rounds
// (nginx first in even rounds, the agent first in odd ones, so neither always
// runs on a machine the other warmed), printing one line a round.
template <typename MeasureNginx, typename MeasureAgent>
Rounds RunRounds(int rounds, const char* agentName, MeasureNginx measureNginx,
                 MeasureAgent measureAgent) {
    std::vector<Figures> nginxRounds;
    std::vector<Figures> agentRounds;
    std::vector<double> rateRatios;
    std::vector<double> cpuRatios;
    Rounds result;
    int peakThreads = 0;
    for (int round = 0; round < rounds; ++round) {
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
            "  round %d: nginx %6.0f req/s, CPU %5.1f ms/1000; %s %6.0f req/s, CPU %5.1f ms/1000; "
            "rate %.2f, CPU %.2f\n",
            round + 1, n.requestsPerSecond, n.cpuMsPer1000, agentName, a.requestsPerSecond,
            a.cpuMsPer1000, r.rate, r.cpu);
        nginxRounds.push_back(n);
        agentRounds.push_back(a);
        rateRatios.push_back(r.rate);
        cpuRatios.push_back(r.cpu);
        result.clean = result.clean && a.failed == 0 && a.non2xx == 0 && a.completed > 0;
    }
    result.median = Ratios{Median(rateRatios), Median(cpuRatios)};
    const size_t typical = TypicalRound(rateRatios, result.median.rate);
    result.nginx = nginxRounds[typical];
    result.agent = agentRounds[typical];
    result.agent.peakThreads = peakThreads;
    return result;
}

}  // namespace bench
