// HTTPS intake: requests per second, p50/p99 and the CPU time per 1,000
// requests of POST /event/alarm.cgi over TLS, one request and so one full
// handshake per connection (ab -c 32 and -c 50, as bench_intake's plain
// comparison), for the agent's intake and, in the same run on the same
// machine, for nginx with TLS on the same certificate and key answering a
// body of the same size as the agent's answer.
//
// The agent is the real sentinexd with one mapped camera and no target, its
// alarm port on HTTPS through <Intake><TlsCertificate> and <TlsKey> in
// Hidden.xml; its log file gets every request's line, as nginx's access log
// does.
//
//   bench_https_intake [seconds] [rounds]      (default 6 7)
//
// Each round measures both servers back to back for `seconds` each (nginx
// first in even rounds, the agent first in odd ones); the medians of the
// rounds' ratios are reported. There is no target to meet: the figures say
// what TLS costs the agent next to what it costs nginx.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ab_runner.h"
#include "config/alarm_mapping_item.h"
#include "foundation/string_util.h"
#include "intake_comparison.h"
#include "net/secure_sock.h"
#include "peers/http_client_peer_process.h"
#include "support/agent_process.h"
#include "support/fake_event_server.h"
#include "support/test_certificates.h"

namespace {

constexpr const char* kAlarm =
    R"([{"Address":"192.168.0.21","Channel":"2","Status":"1","EventTime":"2024-03-07 09:05:00"}])";
constexpr int kConcurrencies[] = {32, 50};  // as bench_intake's

// One POST of the alarm over TLS, checked against `caFile`; the whole answer.
std::string PostOverTls(uint16_t port, const std::string& caFile) {
    CSecureSock::SetCaFile(caFile);
    CSecureSock connection;
    connection.SetUseTls(true);
    if (!connection.Connect("127.0.0.1", port, 5000)) {
        return connection.GetTlsFailure();
    }
    const std::string request = FormatString(
        "POST /event/alarm.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n%s",
        std::strlen(kAlarm), kAlarm);
    connection.Write(request.data(), static_cast<int>(request.size()));
    std::string answer;
    char buffer[4096];
    for (int n = 0; (n = connection.Read(buffer, sizeof buffer, 0, 5000)) > 0;) {
        answer.append(buffer, static_cast<size_t>(n));
    }
    return answer;
}

// What ab negotiated with the server on `port`: "TLSv1.3,TLS_AES_256_GCM_SHA384,..."
std::string Negotiated(const std::string& ab, const std::string& folder, uint16_t port) {
    const std::string output = bench::RunAndRead(FormatString(
        "%s -n 1 -p %s/alarm.json -T application/json https://127.0.0.1:%u/event/alarm.cgi 2>&1",
        ab.c_str(), folder.c_str(), port));
    const std::string label = "SSL/TLS Protocol:";
    const size_t at = output.find(label);
    if (at == std::string::npos) {
        return "?";
    }
    const size_t start = output.find_first_not_of(' ', at + label.size());
    return output.substr(start, output.find('\n', start) - start);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    const std::string ab = peer::FindTool("ab");
    const std::string nginx = bench::FindNginx();
    if (ab.empty() || nginx.empty()) {
        std::fprintf(stderr, "bench_https_intake needs ab (apache2-utils) and nginx\n");
        return 2;
    }

    TempFolder folder;
    WriteWholeFile(folder / "alarm.json", kAlarm);
    std::string caFile;
    std::string certificateFile;
    std::string keyFile;
    if (!MakeTestCertificates(folder, caFile, certificateFile, keyFile)) {
        std::fprintf(stderr, "bench_https_intake needs the openssl command\n");
        return 2;
    }
    AgentProcess agent;
    CAlarmMappingItem row;
    row.SetID(1);
    row.SetAlarmDeviceAddress("192.168.0.21");
    row.SetAlarmChannel(2);
    row.SetDeviceKey("CAM-1");
    agent.WriteSettings({}, {row});
    agent.WriteHidden(agent.Port(), std::string(),
                      "<Intake><TlsCertificate>" + certificateFile + "</TlsCertificate><TlsKey>" +
                          keyFile + "</TlsKey></Intake>");
    if (!agent.Start()) {
        std::fprintf(stderr, "sentinexd did not start\n");
        return 1;
    }
    const uint16_t agentPort = agent.Port();
    const std::string answer = PostOverTls(agentPort, caFile);
    const size_t bodyAt = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || bodyAt == std::string::npos) {
        std::fprintf(stderr, "the agent did not answer the alarm over TLS: %s\n", answer.c_str());
        return 1;
    }
    const std::string body(answer.size() - bodyAt - 4, 'x');

    const uint16_t nginxPort = FindFreePort();
    peer::Process nginxProcess;
    const pid_t nginxPid = bench::StartNginx(
        nginxProcess, nginx, folder,
        bench::WriteNginxConfig(folder.Path(), nginxPort, body, certificateFile, keyFile),
        nginxPort);
    if (nginxPid <= 0) {
        std::fprintf(stderr, "nginx did not start (see %s)\n", (folder / "error.log").c_str());
        return 1;
    }
    std::printf("TLS as ab negotiated it: nginx %s; the agent %s\n",
                Negotiated(ab, folder.Path(), nginxPort).c_str(),
                Negotiated(ab, folder.Path(), agentPort).c_str());

    bool clean = true;
    for (const int concurrency : kConcurrencies) {
        const bench::Rounds measured = bench::RunRounds(
            rounds, "agent",
            [&] {
                return bench::Measured(nginxPid, false, [&] {
                    return bench::RunAb(ab, folder.Path(), nginxPort, seconds, concurrency,
                                        "https");
                });
            },
            [&] {
                return bench::Measured(agent.Pid(), true, [&] {
                    return bench::RunAb(ab, folder.Path(), agentPort, seconds, concurrency,
                                        "https");
                });
            });
        clean = clean && measured.clean;
        std::printf(
            "HTTPS intake, POST /event/alarm.cgi, one request and handshake per connection, ab -c "
            "%d, %d s, %d rounds; the median round, and the medians of the rounds' ratios:\n",
            concurrency, seconds, rounds);
        bench::PrintWithCpu("nginx", measured.nginx);
        bench::PrintWithCpu("agent", measured.agent);
        std::printf("  ratio agent/nginx: rate %.2f, CPU per request %.2f (no target)\n",
                    measured.median.rate, measured.median.cpu);
    }
    nginxProcess.Stop();
    agent.Stop();
    const std::string log = agent.Log();
    size_t failed = 0;
    for (size_t at = log.find("TLS handshake from"); at != std::string::npos;
         at = log.find("TLS handshake from", at + 1)) {
        ++failed;
    }
    std::printf("TLS handshake failure lines in the agent's log: %zu\n", failed);
    return clean ? 0 : 1;
}
