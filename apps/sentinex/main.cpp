// sentinex: the desktop agent. The same start-up and shutdown as sentinexd,
// with the Qt main window as the view: a second launch hands "Open" to the
// running agent, which shows its window; SIGTERM, SIGINT, SIGHUP and the end
// of the desktop session end the agent in order, like the Exit command (which
// also closes any modal window that is open).

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSessionManager>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "app/sentinex_app.h"
#include "ui/sentinex_dlg.h"

namespace {

// The write end of the self-pipe that turns a termination signal into an
// event of the UI thread.
int g_signalPipeWrite = -1;

void OnTerminationSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipeWrite, &byte, 1);
    errno = saved;
}

// The signals that end the agent: SIGHUP comes when the session ends.
constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Routes the termination signals into the pipe; false when the pipe cannot be made.
bool InstallTerminationPipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    g_signalPipeWrite = fds[1];
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : kTerminationSignals) {
        sigaction(signalNumber, &action, nullptr);
    }
    return true;
}

constexpr const char* kUsage =
    "Usage: sentinex [--start] [--hide] [--home DIR] [--check] [--encrypt-password]\n"
    "\n"
    "The Sentinex desktop agent: the alarm-forwarding agent with its window and\n"
    "notification-area icon. Options take one dash or two (-start, --start);\n"
    "-home=DIR works too, and so do Qt's own options (-platform, -style, ...).\n"
    "\n"
    "  --start             start forwarding at once\n"
    "  --hide              start hidden in the notification area\n"
    "  --home DIR          base folder (default: SENTINEX_HOME, else the program's folder)\n"
    "  --check             check the settings files, print each fault; exit 0 when clean\n"
    "  --encrypt-password  print the stored form of each password line read from stdin\n"
    "  --help, --version   this text, the version\n"
    "\n"
    "Signals: SIGTERM, SIGINT and SIGHUP (the end of the session) end it in order.\n"
    "Changes made with sentinexctl are reloaded at once (after the option dialog closes).\n"
    "Exit status: 0, 1 on failure, 2 on a usage error.\n";

// Qt's own command-line options, which QApplication takes out of the line
// (true: the option takes the next argument).
const std::map<std::string, bool> kQtOptions = {
    {"platform", true},      {"platformpluginpath", true},
    {"platformtheme", true}, {"plugin", true},
    {"qmljsdebugger", true}, {"qwindowgeometry", true},
    {"qwindowicon", true},   {"qwindowtitle", true},
    {"reverse", false},      {"session", true},
    {"style", true},         {"stylesheet", true},
    {"widgetcount", false},  {"display", true},
    {"geometry", true},      {"name", true},
    {"title", true},         {"visual", true},
    {"nograb", false},       {"dograb", false},
    {"sync", false},
};

}  // namespace

int main(int argc, char** argv) {
    const CAppCommandLine line = CAppCommandLine::Parse(argc, argv, kQtOptions);
    if (const int code = line.HandleInformation("sentinex", kUsage); code >= 0) {
        return code;
    }
    if (line.check) {
        return CSentinexApp::CheckSettings(line);
    }
    if (line.encryptPassword) {
        return CSentinexApp::EncryptPasswords(line, stdin, stdout);
    }
    // A peer that closes early must fail a send, not end the agent.
    std::signal(SIGPIPE, SIG_IGN);

    QApplication application(argc, argv);
    // Closing the window hides it; the agent ends only through Exit.
    QApplication::setQuitOnLastWindowClosed(false);

    int signalPipe[2] = {-1, -1};
    const bool signalsRouted = InstallTerminationPipe(signalPipe);

    // Both are touched on the UI thread only.
    CSentinexDlg* window = nullptr;
    bool openPending = false;
    bool exitPending = false;

    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    signalNotifier.setEnabled(signalsRouted);
    const auto requestExit = [&] {
        if (window) {
            window->ExitAgent();
        } else {
            exitPending = true;
        }
    };
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&] {
        char bytes[16];
        while (::read(signalPipe[0], bytes, sizeof(bytes)) > 0) {
        }
        requestExit();
    });
    // The session manager announces the end of the session: end in order now,
    // before the display goes away under the window.
    QObject::connect(&application, &QGuiApplication::commitDataRequest,
                     [&](QSessionManager&) { requestExit(); });

    CSentinexApp app;
    // The hand-over arrives on the single-instance listener's thread.
    app.SetOpenHandler([&] {
        QMetaObject::invokeMethod(
            &application,
            [&] {
                if (window) {
                    window->OpenWindow();
                } else {
                    openPending = true;
                }
            },
            Qt::QueuedConnection);
    });

    // So does a reload asked for by sentinexctl; the window defers it while
    // the option dialog is open, so the answer only says it was taken (the
    // log has the result).
    app.SetReloadHandler([&] {
        QMetaObject::invokeMethod(
            &application,
            [&] {
                if (window) {
                    window->RequestReload();
                }
            },
            Qt::QueuedConnection);
        return std::string("OK the desktop agent reloads (after its option dialog is closed)");
    });

    const int exitCode = app.Run(argc, argv, [&](CSentinexApp& agent, const CAppCommandLine& args) {
        CSentinexDlg dialog(agent, args);
        window = &dialog;
        if (openPending) {
            dialog.OpenWindow();
        }
        if (exitPending) {
            dialog.ExitAgent();
        }
        dialog.Run();
        window = nullptr;
    });

    signalNotifier.setEnabled(false);
    if (signalsRouted) {
        for (const int signalNumber : kTerminationSignals) {
            std::signal(signalNumber, SIG_DFL);
        }
        g_signalPipeWrite = -1;
        ::close(signalPipe[0]);
        ::close(signalPipe[1]);
    }
    return exitCode;
}
