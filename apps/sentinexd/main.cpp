// sentinexd: the headless agent. It runs the alarm pipeline with a window that
// shows nothing until SIGTERM or SIGINT, then shuts down in order and exits 0.
// SIGHUP, SIGUSR1 and SIGUSR2 do not end it.

#include <csignal>

#include "agent/agent_controller.h"
#include "agent/agent_view.h"
#include "agent/sentinex_app.h"

int main(int argc, char** argv) {
    const CAppCommandLine line = CAppCommandLine::Parse(argc, argv);
    if (line.encryptPassword) {
        return CSentinexApp::EncryptPasswords(line, stdin, stdout);
    }

    // Termination and control signals are blocked in every thread (threads
    // inherit the mask) and taken by the main thread alone, outside any
    // signal handler.
    const sigset_t signals = CAgentSignals::Block();
    // A peer that closes early must fail a send, not end the agent.
    std::signal(SIGPIPE, SIG_IGN);

    CSentinexApp app;
    return app.Run(argc, argv, [&signals](CSentinexApp& agent, const CAppCommandLine& line) {
        CNullAgentView view;
        CAgentController controller(view, agent.GetSettings(), agent.GetHiddenSettings(),
                                    agent.GetEventServer(), &agent.GetLanguage());
        controller.SetHideAtStart(line.hide);
        controller.SetAutoStart(line.start);
        controller.Initialize();
        controller.CompleteStartup();
        CAgentSignals::WaitForTermination(signals);
        controller.Shutdown();
    });
}
