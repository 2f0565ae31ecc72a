#pragma once
// The agent's status pages on the alarm port: GET /metrics (the counters in
// the Prometheus text exposition format, version 0.0.4) and GET /healthz.
// The handlers themselves are CEventServer::OnMetrics and OnHealth (defined
// in metrics_page.cpp); what they show is built here.
//
// Labels carry target IDs only, never URLs or accounts. The switches are
// process-wide: SetMetricsEnabled before the event server starts, and
// SetAgentStopping when shutdown begins; any thread may read them.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class CIntakeCounters;
class CTargetCounters;

// Figures of the running process, read from /proc (0 when unknown).
struct CProcessFigures {
    int64_t residentBytes = 0;
    int64_t threads = 0;
    int64_t openFiles = 0;
    int64_t startTime = 0;  // seconds since 1970

    static CProcessFigures ReadSelf();
};

// What the status pages say about the settings the agent runs with.
struct CConfigState {
    // Empty, or the first fault of settings that were read only in part at
    // the start ("FILE:LINE: message"); cleared by a reload that applies.
    std::string damage;
    bool lastReloadSuccessful = true;     // the last load (the start or a reload) applied whole
    int64_t lastReloadTime = 0;           // seconds since 1970 of the last load that applied
    std::string deliveryMode = "memory";  // the delivery mode this run uses
};

class CMetricsPage {
  public:
    static constexpr const char* kMetricsScript = "metrics";
    static constexpr const char* kHealthScript = "healthz";
    static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

    // The whole page: the HTTP server's answers by code (0: answers without a
    // status line), intake counters, every target's counters, whether
    // forwarding runs, the version and the settings' state, and the process
    // figures.
    static std::string Render(const std::map<int, uint64_t>& answers, const CIntakeCounters& intake,
                              const std::map<int, std::shared_ptr<const CTargetCounters>>& targets,
                              bool forwarding, const CConfigState& config,
                              const CProcessFigures& process);

    // Sends "HTTP/1.1 <status line>" with Content-Type, Content-Length,
    // Connection (close, or keep-alive when the server keeps the connection)
    // and the body (none for HEAD) on `socket`, and records the answer for the
    // server's counts and its keep-alive decision.
    static void SendPage(int socket, int code, const std::string& contentType,
                         const std::string& body);

    static void SetMetricsEnabled(bool enabled);
    static bool IsMetricsEnabled();
    static void SetAgentStopping(bool stopping);
    static bool IsAgentStopping();
    // The settings' state shown by both pages.
    static void SetConfigState(const CConfigState& state);
    static CConfigState GetConfigState();
};
