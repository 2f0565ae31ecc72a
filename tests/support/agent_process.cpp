/*
 * Runs the built sentinexd as a child process for end-to-end tests. The constructor gives each
 * instance a private home folder with Settings, an owner-only run folder and a copy of the
 * Language files, and writes Hidden.xml with a free loopback port. Spawn starts the binary with
 * SENTINEX_HOME and XDG_RUNTIME_DIR pointing into that folder. Start, Stop and Kill track the one
 * running agent through pid_, while RunSecondLaunch runs a separate process that it reaps itself.
 * Log and WaitForLog read today's log file. The free functions post alarms and run shell commands,
 * including the built sentinexctl.
 */
#include "support/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "config/local_app_settings.h"
#include "foundation/date_time.h"
#include "foundation/string_util.h"
#include "net/my_http.h"
#include "net/sock.h"
#include "support/fake_event_server.h"

extern char** environ;

namespace fs = std::filesystem;

AgentProcess::AgentProcess() {
    fs::create_directories(home_ / "Settings");
    fs::create_directory(home_ / "run");
    // The XDG base directory rules expect a runtime folder that only its owner may open.
    fs::permissions(home_ / "run", fs::perms::owner_all);
    fs::copy(std::string(SENTINEX_BIN_DIR) + "/Language", home_ / "Language",
             fs::copy_options::recursive);
    // The chosen port becomes the agent's event HTTP port through Hidden.xml and is what Start
    // polls.
    port_ = FindFreePort();
    WriteHidden(port_);
}

AgentProcess::~AgentProcess() {
    Kill();
}

// waitpid reaps the killed child, and pid_ = -1 turns a second call or the destructor's call into
// a no-op.
void AgentProcess::Kill() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

// Loads the existing file, replaces only the publisher targets and alarm mappings between
// BeginUpdate and EndUpdate, and saves to the same path.
void AgentProcess::WriteSettings(const std::vector<CAlarmEventPublisherItem>& targets,
                                 const std::vector<CAlarmMappingItem>& mappings) {
    CLocalAppSettings settings;
    const std::string path = home_ / "Settings/AppSettings.xml";
    settings.Load(path);
    CAlarmEventPublisherItems targetList;
    targetList.SetItems(targets);
    CAlarmMappingItems mappingList;
    mappingList.SetItems(mappings);
    settings.BeginUpdate();
    settings.Option_SetAlarmEventPublisherItems(targetList);
    settings.Option_SetAlarmMappingItems(mappingList);
    settings.EndUpdate();
    settings.Save(path);
}

// Rewrites the whole file each time: the EventServer element with the port, then a Tls element
// only when caFile is given, then extraXml verbatim before the closing tag.
void AgentProcess::WriteHidden(uint16_t port, const std::string& caFile,
                               const std::string& extraXml) {
    std::string text = FormatString(
        "<Hidden>\r\n\t<EventServer>\r\n\t\t<HttpPort>%u</HttpPort>\r\n\t</EventServer>\r\n", port);
    if (!caFile.empty()) {
        text += "\t<Tls>\r\n\t\t<CaFile>" + caFile + "</CaFile>\r\n\t</Tls>\r\n";
    }
    text += extraXml;
    text += "</Hidden>\r\n";
    WriteWholeFile(home_ / "Settings/Hidden.xml", text);
    // port_ follows the file, so Start polls whatever port was last written.
    port_ = port;
}

// argv and envp hold pointers into args and environment, which stay alive until posix_spawn
// returns; any inherited SENTINEX_HOME or XDG_RUNTIME_DIR is dropped so only this agent's values
// remain.
pid_t AgentProcess::Spawn(const std::vector<std::string>& arguments) const {
    std::vector<std::string> args = {std::string(SENTINEX_BIN_DIR) + "/sentinexd"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // The agent's own runtime folder: one agent per executable name runs per
    // runtime folder, and tests run side by side.
    std::vector<std::string> environment = {"SENTINEX_HOME=" + home_.Path(),
                                            "XDG_RUNTIME_DIR=" + home_ / "run"};
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        if (text.rfind("SENTINEX_HOME=", 0) != 0 && text.rfind("XDG_RUNTIME_DIR=", 0) != 0) {
            environment.emplace_back(*entry);
        }
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The agent's debugger lines go to stderr; the tests read the log file.
    if (stderrFd_ >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stderrFd_, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    // posix_spawn runs argv[0] by its full path without a PATH search; on failure pid is reset to
    // -1.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// logStart is measured before spawning, so WaitForLog finds the started line only if this run
// wrote it; the port is tried every 20 ms, each attempt bounded at 200 ms, for up to 15 s.
bool AgentProcess::Start(const std::vector<std::string>& arguments, bool waitForPort) {
    // A restarted agent appends to the same day's log: only what this life
    // writes tells that it forwards.
    const size_t logStart = Log().size();
    pid_ = Spawn(arguments);
    if (pid_ <= 0 || !waitForPort) {
        return pid_ > 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool listening = false;
    while (!listening && std::chrono::steady_clock::now() < deadline) {
        const int fd = sock::Connect("127.0.0.1", port_, 200);
        if (fd >= 0) {
            ::close(fd);
            listening = true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The port opens before the pipeline starts: alarms answered in between are
    // not queued. With -start, wait until the publisher runs (its status pool
    // starts last).
    const bool forwarding =
        std::find(arguments.begin(), arguments.end(), "-start") != arguments.end();
    return listening && (!forwarding || WaitForLog("[EVENT_PUBLISHER] Worker0 started",
                                                   std::chrono::seconds(15), logStart));
}

// Spawns a second agent with -start on the same home and polls it every 10 ms; after `limit` it is
// killed and -1 returned; pid_ is never touched.
int AgentProcess::RunSecondLaunch(std::chrono::seconds limit) {
    const pid_t pid = Spawn({"-start"});
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// On timeout pid_ keeps its value, so Kill or the destructor can still end and reap the agent.
int AgentProcess::Stop(std::chrono::seconds limit) {
    if (pid_ <= 0) {
        return -1;
    }
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return -1;  // the destructor kills it
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The folder name is year, month and day zero-padded by %04d%02d%02d, read in local time, so it
// always has eight digits.
std::string AgentProcess::Log() const {
    const SystemTime today = GetLocalSystemTime();
    return ReadWholeFile(
        home_ / FormatString("Log/%04d%02d%02d/sentinexd.log", today.year, today.month, today.day));
}

bool AgentProcess::WaitForLog(const std::string& text, std::chrono::milliseconds limit,
                              size_t from) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The whole file is reread every 20 ms; `from` is a byte offset, so text before it is ignored.
    while (Log().find(text, from) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Returns an empty string when the connection fails; the result of PostUri is ignored and whatever
// response it filled in is returned.
std::string PostAlarm(uint16_t port, const std::string& body, const std::string& path, bool tls) {
    CMyHttp http;
    std::string response;
    if (!http.Connect("127.0.0.1", port, 5, tls)) {
        return {};
    }
    http.PostUri(path, body, response);
    return response;
}

// Reads the command's stdout until end of file; if popen fails, output stays empty and exitCode
// stays -1.
CommandResult RunShellCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

CommandResult RunSentinexctl(const std::string& home, const std::string& arguments,
                             const std::string& input, const std::string& environment,
                             const std::string& stderrTo) {
    // %% leaves a literal %s for the shell's printf, which writes input without a trailing
    // newline; input, home and the binary path sit in single quotes, while arguments, environment
    // and stderrTo go in unquoted so callers can pass several words or a redirection such as "&1".
    return RunShellCommand(FormatString(
        "printf '%%s' '%s' | %s env SENTINEX_HOME='%s' XDG_RUNTIME_DIR='%s/run' timeout 60 "
        "'%s/sentinexctl' %s 2>%s",
        input.c_str(), environment.c_str(), home.c_str(), home.c_str(), SENTINEX_BIN_DIR,
        arguments.c_str(), stderrTo.c_str()));
}
