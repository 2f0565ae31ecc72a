#pragma once
// The real sentinexd for end-to-end tests: a base folder of its own with
// settings, Hidden.xml and the language files, the process started with
// SENTINEX_HOME pointing there and ended by its pid.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/alarm_event_publisher_item.h"
#include "config/alarm_mapping_item.h"
#include "support/temp_folder.h"

class AgentProcess {
  public:
    AgentProcess();
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // Writes Settings/AppSettings.xml with these targets and mappings.
    void WriteSettings(const std::vector<CAlarmEventPublisherItem>& targets,
                       const std::vector<CAlarmMappingItem>& mappings);
    // Writes Settings/Hidden.xml with the event port and, when given, a CA
    // file and further elements of the root (`extraXml`, e.g. "<Delivery>...").
    void WriteHidden(uint16_t port, const std::string& caFile = std::string(),
                     const std::string& extraXml = std::string());

    // Gives the next started agent `fd` as its stderr (default /dev/null).
    // The caller keeps `fd` open until the agent has started.
    void SetStderr(int fd) { stderrFd_ = fd; }
    // Starts sentinexd with `arguments`; true once its port answers and, with
    // -start, its publisher runs (or at once, without `waitForPort`).
    bool Start(const std::vector<std::string>& arguments = {"-start"}, bool waitForPort = true);
    // Runs another sentinexd on the same base folder to its end; its exit code.
    int RunSecondLaunch(std::chrono::seconds limit = std::chrono::seconds(10));
    // SIGTERM, then waits (bounded) for the exit. The exit code, or -1 when the
    // agent did not end normally in time.
    int Stop(std::chrono::seconds limit = std::chrono::seconds(60));

    // SIGKILL and reap: the agent ends at once, without any shutdown.
    void Kill();

    uint16_t Port() const { return port_; }
    // The running agent's process id, -1 when none runs.
    pid_t Pid() const { return pid_; }
    const std::string& Home() const { return home_.Path(); }
    // The text of today's log file.
    std::string Log() const;
    // Waits until the log contains `text` at or after byte `from` (bounded).
    bool WaitForLog(const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(15),
                    size_t from = 0) const;

  private:
    pid_t Spawn(const std::vector<std::string>& arguments) const;

    TempFolder home_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    int stderrFd_ = -1;
};

// Posts `body` to /event/alarm.cgi on the loopback port, over HTTPS with
// `tls` (the server's certificate checked against CSecureSock's CA file); the
// whole answer.
std::string PostAlarm(uint16_t port, const std::string& body,
                      const std::string& path = "/event/alarm.cgi", bool tls = false);

// What a command printed on stdout, and its exit code (-1 when it did not end
// normally).
struct CommandResult {
    int exitCode = -1;
    std::string output;
};
// Runs a shell command line to its end.
CommandResult RunShellCommand(const std::string& command);
// Runs the built sentinexctl on the base folder `home` (its agent's runtime
// folder below it) with `input` on stdin, `environment` put before it (e.g.
// "env X=1" or a setpriv line) and stderr sent to `stderrTo` (a shell
// redirection target); bounded by timeout(1).
CommandResult RunSentinexctl(const std::string& home, const std::string& arguments,
                             const std::string& input = std::string(),
                             const std::string& environment = std::string(),
                             const std::string& stderrTo = "&1");
