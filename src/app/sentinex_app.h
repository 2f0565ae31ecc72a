#pragma once
// CSentinexApp is the process itself: between launch and end it keeps one
// agent per executable name (a second launch hands "Open" to the first and
// ends), installs the crash handler, prepares the folders and settings files
// below the base folder, loads the settings, selects the interface language,
// configures the logger, seeds the ID counters, runs the main window and tears
// the process-wide services down again. Start-up sets the umask to 077 and
// makes SIGHUP, SIGUSR1 and SIGUSR2 harmless, for the desktop agent too.
//
// The main window is supplied by the program: the desktop agent runs its Qt
// window, the headless agent a window that shows nothing and waits for a
// termination signal. Everything here runs on the main thread, before any
// other agent thread exists and after the last one has ended.

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/local_app_settings.h"
#include "config/xml_cfg.h"
#include "foundation/multi_lang.h"
#include "intake/event_server.h"

class CMiniDumper;
class CSingleInstance;
struct SettingsFault;

// The command line. Options take one dash, two dashes or (one-dash forms) a
// "/": "-start", "--start", "/start"; "-hide"; "-home=DIR", "--home=DIR",
// "--home DIR"; "-encrypt-password"; "--check"; "--help" ("-h"); "--version".
// Names are case-sensitive; "=value" is ignored for the flags. Anything else
// is a usage error.
class CAppCommandLine {
  public:
    // A usage error ends the program with this exit code.
    static constexpr int kUsageExit = 2;

    bool start = false;
    bool hide = false;
    bool encryptPassword = false;  // print the stored form of a password read from stdin
    bool check = false;            // check the settings files and end
    bool help = false;
    bool version = false;
    std::string home;   // base folder chosen on the command line
    std::string error;  // the first usage error; empty when the line is good

    // One argument; `isOption` when it began with "-" or "/" (`text` is then
    // the rest, without the dashes).
    void ParseParam(const std::string& text, bool isOption, bool isLast);
    // The whole line. `passThrough` names options of a toolkit that the
    // program lets through unread (true: the option takes the next argument).
    static CAppCommandLine Parse(int argc, const char* const* argv,
                                 const std::map<std::string, bool>& passThrough = {});

    // Prints `usage` (--help) or "<program> <version>" (--version) on stdout,
    // or the usage error and `usage` on stderr. The exit code the program
    // ends with then (0, or kUsageExit), or -1 when it should go on.
    int HandleInformation(const char* program, const char* usage) const;
};

// The signals the agent takes on its main thread. SIGTERM and SIGINT end it;
// SIGHUP, SIGUSR1 and SIGUSR2 never do: SIGHUP reloads the settings, the
// other two are ignored. Main thread only.
class CAgentSignals {
  public:
    // Blocks all five in the calling thread and so in every thread started
    // after it; call before any other thread exists.
    static sigset_t Block();
};

class CSentinexApp {
  public:
    static constexpr const char* kLanguageBaseName = "Sentinex";
    static constexpr const char* kDefaultWindowTitle = "Failure Management Agent";
    // The control command that runs a target check: "Test <target ID>".
    static constexpr const char* kTestCommand = "Test";
    // The control command answered with "OK", a line end and the counters
    // page of GET /metrics: the control command reads them whatever guards
    // the alarm port (TLS, allow-lists).
    static constexpr const char* kMetricsCommand = "Metrics";
    static constexpr int kKeptDumps = 5;
    static constexpr uint32_t kLoggerFlags = 0x103;  // function name, file, debugger output
    // Files and folders the agent creates are its own: settings hold passwords.
    static constexpr mode_t kProcessUmask = 077;
    static constexpr mode_t kFolderMode = 0700;

    // Runs the main window until it closes.
    using MainWindowRunner = std::function<void(CSentinexApp& app, const CAppCommandLine& line)>;

    CSentinexApp();
    ~CSentinexApp();
    CSentinexApp(const CSentinexApp&) = delete;
    CSentinexApp& operator=(const CSentinexApp&) = delete;

    // The whole life of the process: start-up, the main window, exit. Returns
    // the exit code: 0, also when another instance on the same base folder
    // took over; 1 when the single-instance lock cannot be taken; 2 for a
    // usage error.
    int Run(int argc, const char* const* argv, const MainWindowRunner& runMainWindow);

    // Prints the stored form of each line of `in` (with the password key of
    // the base folder's Hidden.xml), for writing targets into the settings by
    // hand. Returns the exit code: 0, or kBadPasswordKeyExit with a message on
    // `err` and nothing printed when Hidden.xml is present but cannot be read
    // or holds a PasswordKey the cipher refuses.
    static int EncryptPasswords(const CAppCommandLine& line, std::FILE* in, std::FILE* out,
                                std::FILE* err = stderr);
    static constexpr int kBadPasswordKeyExit = 2;

    // Checks both settings files of the base folder with the agent's own
    // rules and prints each fault ("FILE:LINE: message") on `out`, or one
    // line saying they are good. Returns the exit code: 0, or
    // kSettingsFaultExit.
    static int CheckSettings(const CAppCommandLine& line, std::FILE* out = stdout);
    static constexpr int kSettingsFaultExit = 1;
    static constexpr int kNoLockExit = 1;

    // Called (on the hand-over thread) when a later launch asks to be shown.
    void SetOpenHandler(std::function<void()> handler) { openHandler_ = std::move(handler); }
    // Called (on the hand-over thread) when a control command asks for a
    // reload of the settings; gives the answer sent back ("OK ..." or
    // "ERROR ...").
    void SetReloadHandler(std::function<std::string()> handler) {
        reloadHandler_ = std::move(handler);
    }
    // The answer to a control command ("Reload", "Test <target ID>"), on the
    // hand-over thread. "Test" runs the target check with the agent's own
    // settings, user and TLS rules: "OK <reason>" or "FAIL <reason>".
    std::string HandleCommand(const std::string& command);

    // After a launch that found an agent running on the same base folder:
    // which one ("an agent already runs on DIR (pid N)"); else empty.
    const std::string& GetRunningAgent() const { return runningAgent_; }

    // Chooses and loads the interface language for a "UILanguage" value.
    void SelectLanguage(const std::string& setting);
    // Language text 0, or "Failure Management Agent" when it is empty.
    std::string GetMainWindowTitle() const;

    CLocalAppSettings& GetSettings() { return settings_; }
    CXmlCfg& GetHiddenSettings() { return hiddenSettings_; }
    CMultiLang& GetLanguage() { return language_; }
    CEventServer& GetEventServer() { return eventServer_; }
    const std::string& GetExecutableFolder() const { return executableFolder_; }
    const std::string& GetExecutableName() const { return executableName_; }

  private:
    // Start-up up to the main window; false when another instance runs or
    // the single-instance lock cannot be taken (exitCode_ says which).
    bool InitInstance(const CAppCommandLine& line);
    int ExitInstance();
    // Logs the faults found in the settings files at start and shows them
    // on the status pages.
    void ReportSettingsFaults(const std::vector<SettingsFault>& faults);

    std::string executableFolder_;
    std::string executableName_;
    bool started_ = false;
    std::unique_ptr<CSingleInstance> instance_;
    std::function<void()> openHandler_;
    std::function<std::string()> reloadHandler_;
    std::string runningAgent_;
    int exitCode_ = 0;
    CLocalAppSettings settings_;
    std::unique_ptr<CMiniDumper> crashDumper_;
    CMultiLang language_;
    CXmlCfg hiddenSettings_;
    CEventServer eventServer_;
};
