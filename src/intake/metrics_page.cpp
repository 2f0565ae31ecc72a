/*
 * Builds the agent's Prometheus-style text metrics page and its plain-text health answer. Render
 * turns the HTTP answer counts, intake counters, per-target delivery counters, settings state and
 * process figures read from /proc into one text page. Each family gets its HELP and TYPE lines,
 * followed by its samples. CEventServer::RenderMetrics gathers those inputs from the publisher and
 * the HTTP server, and OnMetrics and OnHealth write their answers through SendPage. Process-wide
 * flags and the last settings state sit in file-scope atomics and a mutex-guarded copy, so one
 * thread can set them while request handlers read them.
 */
#include "intake/metrics_page.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include "config/local_app_settings.h"
#include "delivery/alarm_event_publisher.h"
#include "delivery/delivery_counters.h"
#include "delivery/event_spool.h"
#include "foundation/string_util.h"
#include "intake/event_server.h"
#include "net/http_result.h"
#include "net/sock.h"

namespace {

// Starts true. As an atomic, it can be set and read from different threads without a lock.
std::atomic<bool> metricsEnabled{true};
std::atomic<bool> agentStopping{false};
std::mutex configStateLock;
// Replaced and copied whole under configStateLock, so a reader never sees half of an old state and
// half of a new one.
CConfigState configState;  // guarded by configStateLock

// One metric family: its HELP and TYPE lines.
void Family(std::string& page, const char* name, const char* type, const char* help) {
    // The arguments go in name, help, name, type order. For example, ("process_threads", "gauge",
    // "Threads of the process.") appends "# HELP process_threads Threads of the process.\n# TYPE
    // process_threads gauge\n".
    page += FormatString("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// `labels` is already formatted text such as target="3". An empty one gives "name 5\n", any other
// gives "name{target="3"} 5\n".
void Sample(std::string& page, const char* name, const std::string& labels, long long value) {
    page += labels.empty() ? FormatString("%s %lld\n", name, value)
                           : FormatString("%s{%s} %lld\n", name, labels.c_str(), value);
}

std::string TargetLabel(int id) {
    return FormatString("target=\"%d\"", id);
}

// Each counter is loaded on its own with relaxed order, so the samples on one page are not a
// single snapshot taken at one moment.
long long Load(const std::atomic<uint64_t>& value) {
    return static_cast<long long>(value.load(std::memory_order_relaxed));
}

// A per-target family with one sample per target.
template <typename Getter>
void TargetFamily(std::string& page,
                  const std::map<int, std::shared_ptr<const CTargetCounters>>& targets,
                  const char* name, const char* type, const char* help, Getter get) {
    // The header is written once, then one sample per target in ascending id order, since the
    // targets come in a std::map.
    Family(page, name, type, help);
    for (const auto& [id, counters] : targets) {
        Sample(page, name, TargetLabel(id), get(*counters));
    }
}

}  // namespace

// A figure whose /proc source cannot be opened or parsed keeps the value CProcessFigures starts
// with.
CProcessFigures CProcessFigures::ReadSelf() {
    CProcessFigures figures;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // The line reads like "VmRSS:   1234 kB". atoll skips the spaces and stops at " kB",
            // so 1234 becomes 1263616 bytes.
            figures.residentBytes = std::atoll(line.c_str() + 6) * 1024;
        } else if (line.rfind("Threads:", 0) == 0) {
            figures.threads = std::atoll(line.c_str() + 8);
        }
    }
    // Skipping names that start with '.' leaves out the "." and ".." entries of the listing.
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(folder)) {
            if (entry->d_name[0] != '.') {
                ++figures.openFiles;
            }
        }
        closedir(folder);
        --figures.openFiles;  // the listing's own descriptor
    }
    // Field 22 of /proc/self/stat is the start in clock ticks after boot;
    // the name in field 2 may hold spaces, so count from its closing ")".
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // rfind takes the last ')', so a ')' inside the process name does not cut the text short.
    const size_t close = stat.rfind(')');
    long long bootTime = 0;
    std::ifstream systemStat("/proc/stat");
    for (std::string line; std::getline(systemStat, line);) {
        // btime is the boot time in seconds since 1970, which turns the tick count of field 22
        // into an absolute time.
        if (line.rfind("btime ", 0) == 0) {
            bootTime = std::atoll(line.c_str() + 6);
        }
    }
    // Unless both the ')' and a positive boot time were found, startTime is left as it was.
    if (close != std::string::npos && bootTime > 0) {
        // Skipping ") " makes the first token field 3, which is why the count starts at 3. For
        // example, with a btime of 1000 and a field 22 of 250000 ticks at 100 ticks per second,
        // the start is 1000 + 2500 = 3500.
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        for (int index = 3; index <= 22 && fields >> field; ++index) {
            if (index == 22) {
                figures.startTime = bootTime + std::atoll(field.c_str()) / sysconf(_SC_CLK_TCK);
            }
        }
    }
    return figures;
}

// Render only formats what it is given: it takes no lock and does no I/O, so callers decide where
// every value comes from.
std::string CMetricsPage::Render(
    const std::map<int, uint64_t>& answers, const CIntakeCounters& intake,
    const std::map<int, std::shared_ptr<const CTargetCounters>>& targets, bool forwarding,
    const CConfigState& config, const CProcessFigures& process) {
    std::string page;
    Family(page, "sentinex_http_requests_total", "counter",
           "Requests answered by the agent, by answer code (0: answers without a status line).");
    // One sample per answer code in ascending order. Code 0 counts answers without a status line.
    for (const auto& [code, count] : answers) {
        Sample(page, "sentinex_http_requests_total", FormatString("code=\"%d\"", code),
               static_cast<long long>(count));
    }
    Family(page, "sentinex_alarms_received_total", "counter", "Alarm objects read from reports.");
    Sample(page, "sentinex_alarms_received_total", "", Load(intake.alarmsReceived));
    Family(page, "sentinex_alarms_unmapped_total", "counter",
           "Alarms whose address and channel have no mapping.");
    Sample(page, "sentinex_alarms_unmapped_total", "", Load(intake.alarmsUnmapped));
    Family(page, "sentinex_alarm_store_failures_total", "counter",
           "Reports answered 400 because their events could not be stored.");
    Sample(page, "sentinex_alarm_store_failures_total", "", Load(intake.storeFailures));
    Family(page, "sentinex_alarms_foreign_total", "counter",
           "Alarms dropped because their Address was not their sender's.");
    Sample(page, "sentinex_alarms_foreign_total", "", Load(intake.alarmsForeign));
    Family(page, "sentinex_intake_refused_total", "counter",
           "Connections and requests the intake turned away, by reason.");
    // Every refusal reason is written, even at zero, so each labelled series exists from the first
    // scrape onward.
    for (int reason = 0; reason < kIntakeRefusalCount; ++reason) {
        Sample(page, "sentinex_intake_refused_total",
               FormatString("reason=\"%s\"", IntakeRefusalName(static_cast<IntakeRefusal>(reason))),
               Load(intake.refused[static_cast<size_t>(reason)]));
    }
    Family(page, "sentinex_forwarding", "gauge", "1 while events are forwarded to the targets.");
    Sample(page, "sentinex_forwarding", "", forwarding ? 1 : 0);

    TargetFamily(page, targets, "sentinex_events_queued_total", "counter",
                 "Events accepted for delivery to the target.",
                 [](const CTargetCounters& c) { return Load(c.queued); });
    TargetFamily(page, targets, "sentinex_events_delivered_total", "counter",
                 "Events the target's server answered with 200.",
                 [](const CTargetCounters& c) { return Load(c.delivered); });
    TargetFamily(page, targets, "sentinex_event_attempts_failed_total", "counter",
                 "Exchanges with the target's server that failed.",
                 [](const CTargetCounters& c) { return Load(c.failedAttempts); });
    TargetFamily(page, targets, "sentinex_events_resent_total", "counter",
                 "Events delivered after an attempt that may have reached the server.",
                 [](const CTargetCounters& c) { return Load(c.resent); });
    Family(page, "sentinex_events_dropped_total", "counter", "Events given up, by reason.");
    // This family is written by hand because it needs one sample per target and per drop reason,
    // with labels joined as target="2",reason="…".
    for (const auto& [id, counters] : targets) {
        for (int reason = 0; reason < kDropReasonCount; ++reason) {
            const auto which = static_cast<DropReason>(reason);
            Sample(page, "sentinex_events_dropped_total",
                   TargetLabel(id) + FormatString(",reason=\"%s\"", DropReasonName(which)),
                   static_cast<long long>(counters->GetDropped(which)));
        }
    }
    TargetFamily(page, targets, "sentinex_events_waiting", "gauge",
                 "Events waiting in the target's queue or spool.",
                 [](const CTargetCounters& c) { return c.waiting.load(); });
    TargetFamily(page, targets, "sentinex_last_success_timestamp_seconds", "gauge",
                 "When the target's server last answered 200 (0: not yet).",
                 [](const CTargetCounters& c) { return c.lastSuccessTime.load(); });
    TargetFamily(page, targets, "sentinex_last_error_code", "gauge",
                 "HTTP code of the target's last failed exchange (-1: transport, 0: none).",
                 [](const CTargetCounters& c) { return c.lastErrorCode.load(); });

    Family(page, "sentinex_delivery_mode", "gauge", "1 for the delivery mode this run uses.");
    // A single sample always valued 1, with the mode carried only in its label.
    Sample(page, "sentinex_delivery_mode", FormatString("mode=\"%s\"", config.deliveryMode.c_str()),
           1);
    Family(page, "sentinex_build_info", "gauge", "The agent's version.");
    Sample(page, "sentinex_build_info", FormatString("version=\"%s\"", SENTINEX_VERSION), 1);
    Family(page, "sentinex_config_last_reload_successful", "gauge",
           "1 when the last load of the settings (the start or a reload) applied them whole.");
    Sample(page, "sentinex_config_last_reload_successful", "", config.lastReloadSuccessful ? 1 : 0);
    Family(page, "sentinex_config_last_reload_timestamp_seconds", "gauge",
           "When settings were last applied, in seconds since 1970.");
    Sample(page, "sentinex_config_last_reload_timestamp_seconds", "", config.lastReloadTime);
    Family(page, "sentinex_config_damaged", "gauge",
           "1 while the agent runs with settings that it could read only in part.");
    // Only whether the damage text is empty goes on the page, never the text itself.
    Sample(page, "sentinex_config_damaged", "", config.damage.empty() ? 0 : 1);

    Family(page, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    Sample(page, "process_resident_memory_bytes", "", process.residentBytes);
    Family(page, "process_threads", "gauge", "Threads of the process.");
    Sample(page, "process_threads", "", process.threads);
    Family(page, "process_open_fds", "gauge", "Open file descriptors.");
    Sample(page, "process_open_fds", "", process.openFiles);
    Family(page, "process_start_time_seconds", "gauge",
           "Start time of the process since 1970 in seconds.");
    Sample(page, "process_start_time_seconds", "", process.startTime);
    return page;
}

void CMetricsPage::SendPage(int socket, int code, const std::string& contentType,
                            const std::string& body) {
    // The server's own answer writer: a HEAD request gets the header block alone.
    SendHttpAnswer(socket, CHttpResult(code).GetStatusLine(),
                   "Content-Type: " + contentType + "\r\n", body);
}

// A plain atomic store, which later IsMetricsEnabled calls on any thread will see.
void CMetricsPage::SetMetricsEnabled(bool enabled) {
    metricsEnabled = enabled;
}

bool CMetricsPage::IsMetricsEnabled() {
    return metricsEnabled;
}

void CMetricsPage::SetAgentStopping(bool stopping) {
    agentStopping = stopping;
}

bool CMetricsPage::IsAgentStopping() {
    return agentStopping;
}

// The caller's state is copied in whole, so the caller may change or drop its own object
// afterwards.
void CMetricsPage::SetConfigState(const CConfigState& state) {
    std::lock_guard<std::mutex> guard(configStateLock);
    configState = state;
}

CConfigState CMetricsPage::GetConfigState() {
    std::lock_guard<std::mutex> guard(configStateLock);
    return configState;
}

std::string CEventServer::RenderMetrics() {
    std::map<int, std::shared_ptr<const CTargetCounters>> targets;
    bool forwarding = false;
    // publisher_ is read once into a local, so both calls use the same publisher. Without one, the
    // per-target families have only their header lines and forwarding shows 0.
    if (CAlarmEventPublisher* publisher = publisher_) {
        targets = publisher->GetCounters();
        forwarding = publisher->IsRunning();
    }
    // Failed handshakes are the HTTP server's own count.
    GetIntakeCounters().refused[static_cast<size_t>(IntakeRefusal::kTls)].store(
        httpServer_.GetTlsHandshakeFailures(), std::memory_order_relaxed);
    // ReadSelf reads /proc again on every render. GetConfigState hands back a copy taken under its
    // lock.
    return CMetricsPage::Render(httpServer_.GetAnswerCounts(), GetIntakeCounters(), targets,
                                forwarding, CMetricsPage::GetConfigState(),
                                CProcessFigures::ReadSelf());
}

int CEventServer::OnMetrics(const CHttpRequest& request, const CTokenList&) {
    // The status is always 200 whatever the page holds. The health state is reported separately by
    // OnHealth.
    CMetricsPage::SendPage(request.socket, 200, CMetricsPage::kContentType, RenderMetrics());
    return 0;
}

int CEventServer::OnHealth(const CHttpRequest& request, const CTokenList&) {
    // Read once into a local, so the IsRunning and IsSpoolOpen calls below go to the same
    // publisher.
    CAlarmEventPublisher* publisher = publisher_;
    const bool forwarding = publisher && publisher->IsRunning();
    const CConfigState config = CMetricsPage::GetConfigState();
    // Settings read only in part may leave alarms unmapped or targets
    // missing: not healthy, though the agent runs.
    std::string state = "ok\n";
    // Only the first matching case is reported: stopping, then a spool that is not open while
    // forwarding, then damaged settings. An agent that is stopping with damaged settings therefore
    // reports only "stopping".
    if (CMetricsPage::IsAgentStopping()) {
        state = "stopping\n";
    } else if (forwarding && !publisher->IsSpoolOpen()) {
        // Alarms are refused until it opens.
        state = "event spool not open: " + JoinPath(GetDataFolder(), CEventSpool::kFileName) + "\n";
    } else if (!config.damage.empty()) {
        state = "settings damaged: " + config.damage + "\n";
    }
    // Any state other than "ok\n" gives 503. A healthy body reads "ok\nforwarding on\ndelivery
    // <mode>\n".
    const int code = state == "ok\n" ? 200 : 503;
    const std::string body =
        state + FormatString("forwarding %s\ndelivery %s\n", forwarding ? "on" : "off",
                             config.deliveryMode.c_str());
    CMetricsPage::SendPage(request.socket, code, "text/plain; charset=utf-8", body);
    return 0;
}
