// sentinexd: the headless agent. It runs the alarm pipeline with a window that
// shows nothing until SIGTERM or SIGINT, then shuts down in order and exits 0.
// SIGHUP, or "Reload" from sentinexctl, re-reads the settings while it runs.
// Under systemd it reports readiness, reloads, stopping and feeds the watchdog.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "agent/agent_controller.h"
#include "agent/agent_view.h"
#include "agent/event_server.h"
#include "agent/sentinex_app.h"
#include "agent/service_notifier.h"
#include "foundation/string_util.h"

namespace {

constexpr long kStartupPollMs = 100;  // how often readiness is checked
constexpr long kIdleWaitMs = 1000;    // longest wait of the main loop otherwise

constexpr const char* kUsage =
    "Usage: sentinexd [-start] [-hide] [-home=DIR] [-encrypt-password]\n"
    "\n"
    "The headless Sentinex agent: it takes alarms on its HTTP port (HttpPort in\n"
    "Settings/Hidden.xml, default 85) and forwards them to the configured targets.\n"
    "\n"
    "  -start             forward at once (without it alarms are answered, not queued)\n"
    "  -hide              accepted for the desktop agent's command line; no effect here\n"
    "  -home=DIR          base folder (default: SENTINEX_HOME, else the program's folder)\n"
    "  -encrypt-password  print the stored form of each password line read from stdin\n"
    "  --help, --version  this text, the version\n"
    "\n"
    "Signals: SIGTERM/SIGINT stop in order; SIGHUP re-reads Settings/AppSettings.xml.\n"
    "Configure targets and mappings with sentinexctl.\n";

timespec Milliseconds(long ms) {
    return timespec{ms / 1000, (ms % 1000) * 1000000L};
}

// Waits for signals until a termination signal; SIGHUP reloads. Reports
// readiness once the alarm port is bound and feeds the watchdog meanwhile.
void RunMainLoop(const sigset_t& signals, CAgentController& controller, CEventServer& eventServer) {
    CServiceNotifier notifier;
    bool ready = false;
    for (;;) {
        if (!ready && eventServer.GetHttpServer().GetPort() != 0) {
            ready = true;
            notifier.Ready(FormatString(
                "alarms on port %u", static_cast<unsigned>(eventServer.GetHttpServer().GetPort())));
        }
        notifier.Alive();
        long waitMs = ready ? kIdleWaitMs : kStartupPollMs;
        if (notifier.GetAliveIntervalMs() > 0 &&
            static_cast<uint64_t>(waitMs) > notifier.GetAliveIntervalMs()) {
            waitMs = static_cast<long>(notifier.GetAliveIntervalMs());
        }
        const timespec wait = Milliseconds(waitMs);
        const int received = sigtimedwait(&signals, nullptr, &wait);
        if (received == SIGHUP) {
            notifier.Reloading();
            const std::string summary = controller.Reload();
            notifier.Reloaded(summary.empty() ? "reloaded, no change" : "reloaded: " + summary);
        } else if (received == SIGTERM || received == SIGINT) {
            break;
        }
    }
    notifier.Stopping();
}

}  // namespace

int main(int argc, char** argv) {
    if (CAppCommandLine::PrintInformation(argc, argv, "sentinexd", kUsage)) {
        return 0;
    }
    const CAppCommandLine line = CAppCommandLine::Parse(argc, argv);
    if (line.encryptPassword) {
        return CSentinexApp::EncryptPasswords(line, stdin, stdout);
    }

    // Termination and control signals are blocked in every thread (threads
    // inherit the mask) and taken by the main thread alone, outside any
    // signal handler: SIGHUP reloads, SIGUSR1 and SIGUSR2 are ignored.
    const sigset_t signals = CAgentSignals::Block();
    // A peer that closes early must fail a send, not end the agent.
    std::signal(SIGPIPE, SIG_IGN);

    CSentinexApp app;
    // "Reload" arrives on the hand-over thread: the main loop does the work.
    app.SetReloadHandler([] { ::kill(::getpid(), SIGHUP); });
    return app.Run(argc, argv, [&signals](CSentinexApp& agent, const CAppCommandLine& line) {
        CNullAgentView view;
        CAgentController controller(view, agent.GetSettings(), agent.GetHiddenSettings(),
                                    agent.GetEventServer(), &agent.GetLanguage());
        controller.SetHideAtStart(line.hide);
        controller.SetAutoStart(line.start);
        controller.Initialize();
        controller.CompleteStartup();
        RunMainLoop(signals, controller, agent.GetEventServer());
        controller.Shutdown();
    });
}
