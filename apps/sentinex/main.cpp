// sentinex: the desktop agent. The same start-up and shutdown as sentinexd,
// with the Qt main window as the view.

#include <QApplication>

#include "agent/sentinex_app.h"

int main(int argc, char** argv) {
    const CAppCommandLine line = CAppCommandLine::Parse(argc, argv);
    if (line.encryptPassword) {
        return CSentinexApp::EncryptPasswords(line, stdin, stdout);
    }
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    CSentinexApp app;
    return app.Run(argc, argv, [](CSentinexApp&, const CAppCommandLine&) { QApplication::exec(); });
}
