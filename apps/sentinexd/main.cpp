// sentinexd: the headless agent. It runs the alarm pipeline with a window that
// shows nothing until SIGTERM or SIGINT, then shuts down in order and exits 0.
// SIGHUP, or "Reload" from sentinexctl, re-reads the settings while it runs;
// sentinexctl gets the result. Under systemd it reports readiness, reloads,
// stopping and feeds the watchdog.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <vector>

#include "app/agent_controller.h"
#include "app/agent_view.h"
#include "app/sentinex_app.h"
#include "app/service_notifier.h"
#include "foundation/string_util.h"
#include "intake/event_server.h"

namespace {

constexpr long kIdleWaitMs = 1000;  // longest wait of the main loop
// How long a reload asked for through the control socket may take.
constexpr std::chrono::seconds kReloadAnswerWait{60};

constexpr const char* kUsage =
    "Usage: sentinexd [--start] [--hide] [--home DIR] [--check] [--encrypt-password]\n"
    "\n"
    "The headless Sentinex agent: it takes alarms on its HTTP port (HttpPort in\n"
    "Settings/Hidden.xml, default 85) and forwards them to the configured targets.\n"
    "Options take one dash or two (-start, --start); -home=DIR works too.\n"
    "\n"
    "  --start             forward at once (without it alarms are answered, not queued)\n"
    "  --hide              accepted for the desktop agent's command line; no effect here\n"
    "  --home DIR          base folder (default: SENTINEX_HOME, else the program's folder)\n"
    "  --check             check Settings/AppSettings.xml and Settings/Hidden.xml, print\n"
    "                      each fault as FILE:LINE: message; exit 0 when clean, else 1\n"
    "  --encrypt-password  print the stored form of each password line read from stdin\n"
    "  --help, --version   this text, the version\n"
    "\n"
    "Signals: SIGTERM/SIGINT stop in order; SIGHUP re-reads the settings (a file with\n"
    "a fault is not applied). Configure targets and mappings with sentinexctl.\n"
    "Exit status: 0, 1 on failure, 2 on a usage error.\n";

timespec Milliseconds(long ms) {
    return timespec{ms / 1000, (ms % 1000) * 1000000L};
}

// Reloads asked for through the control socket. The listener thread asks
// and waits; the main thread runs the reload (on SIGHUP) and hands its
// answer to everyone who asked before it.
class CReloadRequests {
  public:
    // Listener thread: the reload's answer, "OK ..." or "ERROR ...".
    std::string Ask() {
        std::future<std::string> answer;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (closed_) {
                return "ERROR the agent is stopping";
            }
            waiting_.emplace_back();
            answer = waiting_.back().get_future();
        }
        ::kill(::getpid(), SIGHUP);
        if (answer.wait_for(kReloadAnswerWait) != std::future_status::ready) {
            return "ERROR the agent did not finish the reload in time";
        }
        return answer.get();
    }
    // Main thread. `last`: no reload runs after this one.
    void Answer(const std::string& text, bool last = false) {
        std::lock_guard<std::mutex> guard(lock_);
        closed_ = closed_ || last;
        for (std::promise<std::string>& waiting : waiting_) {
            waiting.set_value(text);
        }
        waiting_.clear();
    }

  private:
    std::mutex lock_;
    std::vector<std::promise<std::string>> waiting_;  // guarded by lock_
    bool closed_ = false;                             // guarded by lock_
};

// Waits for signals until a termination signal; SIGHUP reloads. Reports
// readiness at once, saying whether the alarm port is bound yet (a taken
// port is retried: the start must not hang on it), and feeds the watchdog.
void RunMainLoop(const sigset_t& signals, CAgentController& controller, CEventServer& eventServer,
                 CReloadRequests& reloads) {
    CServiceNotifier notifier;
    const CHttpServer& httpServer = eventServer.GetHttpServer();
    bool listening = httpServer.GetPort() != 0;
    notifier.Ready(
        listening ? FormatString("alarms on port %u", static_cast<unsigned>(httpServer.GetPort()))
                  : std::string("waiting for the alarm port (see the log)"));
    for (;;) {
        if (!listening && httpServer.GetPort() != 0) {
            listening = true;
            notifier.Status(
                FormatString("alarms on port %u", static_cast<unsigned>(httpServer.GetPort())));
        }
        notifier.Alive();
        long waitMs = kIdleWaitMs;
        if (notifier.GetAliveIntervalMs() > 0 &&
            static_cast<uint64_t>(waitMs) > notifier.GetAliveIntervalMs()) {
            waitMs = static_cast<long>(notifier.GetAliveIntervalMs());
        }
        const timespec wait = Milliseconds(waitMs);
        const int received = sigtimedwait(&signals, nullptr, &wait);
        if (received == SIGHUP) {
            notifier.Reloading();
            const ReloadResult result = controller.Reload();
            const std::string text = result.applied
                                         ? (result.summary.empty() ? "reloaded, no change"
                                                                   : "reloaded: " + result.summary)
                                         : "reload refused: " + result.summary;
            notifier.Reloaded(text);
            reloads.Answer((result.applied ? "OK " : "ERROR ") + text);
        } else if (received == SIGTERM || received == SIGINT) {
            break;
        }
    }
    reloads.Answer("ERROR the agent is stopping", true);
    notifier.Stopping();
}

}  // namespace

int main(int argc, char** argv) {
    const CAppCommandLine line = CAppCommandLine::Parse(argc, argv);
    if (const int code = line.HandleInformation("sentinexd", kUsage); code >= 0) {
        return code;
    }
    if (line.check) {
        return CSentinexApp::CheckSettings(line);
    }
    if (line.encryptPassword) {
        return CSentinexApp::EncryptPasswords(line, stdin, stdout);
    }

    // Termination and control signals are blocked in every thread (threads
    // inherit the mask) and taken by the main thread alone, outside any
    // signal handler: SIGHUP reloads, SIGUSR1 and SIGUSR2 are ignored.
    const sigset_t signals = CAgentSignals::Block();
    // A peer that closes early must fail a send, not end the agent.
    std::signal(SIGPIPE, SIG_IGN);

    CReloadRequests reloads;
    CSentinexApp app;
    // "Reload" arrives on the control socket's thread: the main loop does
    // the work and the answer goes back to whoever asked.
    app.SetReloadHandler([&reloads] { return reloads.Ask(); });
    const int exitCode =
        app.Run(argc, argv, [&](CSentinexApp& agent, const CAppCommandLine& arguments) {
            CNullAgentView view;
            CAgentController controller(view, agent.GetSettings(), agent.GetHiddenSettings(),
                                        agent.GetEventServer(), &agent.GetLanguage());
            controller.SetHideAtStart(arguments.hide);
            controller.SetAutoStart(arguments.start);
            controller.Initialize();
            controller.CompleteStartup();
            RunMainLoop(signals, controller, agent.GetEventServer(), reloads);
            controller.Shutdown();
        });
    if (!app.GetRunningAgent().empty()) {
        std::fprintf(stderr, "sentinexd: %s; this launch ends\n", app.GetRunningAgent().c_str());
    }
    return exitCode;
}
