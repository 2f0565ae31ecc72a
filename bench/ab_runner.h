#pragma once
// ApacheBench (ab) runs for the intake benchmarks: one run of POST
// /event/alarm.cgi with the body in <folder>/alarm.json, and its figures.

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "foundation/string_util.h"
#include "support/temp_folder.h"

namespace bench {

struct Figures {
    double requestsPerSecond = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    long completed = 0;
    long failed = 0;
    long non2xx = 0;
    double cpuMsPer1000 = 0;  // user + system time of the server per 1,000 requests
    int peakThreads = 0;      // the agent's, while measured
};

inline std::string RunAndRead(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    ::pclose(pipe);
    return output;
}

inline double NumberAfter(const std::string& text, const std::string& label) {
    const size_t at = text.find(label);
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + label.size());
}

// One ab run of `seconds` at `concurrency` against `port` ("https": over
// TLS, a full handshake per request, the certificate taken unchecked); the
// percentiles come from ab's CSV table (milliseconds with three decimals).
inline Figures RunAb(const std::string& ab, const std::string& folder, uint16_t port, int seconds,
                     int concurrency, const char* scheme = "http") {
    const std::string csv = folder + "/percentiles.csv";
    const std::string command = FormatString(
        "%s -q -r -s 10 -t %d -n 10000000 -c %d -p %s/alarm.json -T application/json -e %s "
        "%s://127.0.0.1:%u/event/alarm.cgi 2>&1",
        ab.c_str(), seconds, concurrency, folder.c_str(), csv.c_str(), scheme, port);
    const std::string output = RunAndRead(command);
    Figures figures;
    figures.requestsPerSecond = NumberAfter(output, "Requests per second:");
    figures.completed = static_cast<long>(NumberAfter(output, "Complete requests:"));
    figures.failed = static_cast<long>(NumberAfter(output, "Failed requests:"));
    const double non2xx = NumberAfter(output, "Non-2xx responses:");
    figures.non2xx = non2xx < 0 ? 0 : static_cast<long>(non2xx);
    std::istringstream table(ReadWholeFile(csv));
    std::string line;
    while (std::getline(table, line)) {
        if (line.rfind("50,", 0) == 0) {
            figures.p50Ms = std::atof(line.c_str() + 3);
        } else if (line.rfind("99,", 0) == 0) {
            figures.p99Ms = std::atof(line.c_str() + 3);
        }
    }
    if (figures.requestsPerSecond < 0) {
        std::fprintf(stderr, "ab gave no figures:\n%s\n", output.c_str());
    }
    return figures;
}

inline void Print(const char* name, const Figures& f) {
    std::printf(
        "  %-10s %10.0f req/s   p50 %7.3f ms   p99 %7.3f ms   (%ld requests, %ld failed, "
        "%ld not 2xx)\n",
        name, f.requestsPerSecond, f.p50Ms, f.p99Ms, f.completed, f.failed, f.non2xx);
}

}  // namespace bench
