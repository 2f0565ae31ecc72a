/*
 * Drives the agent process from command line to exit. CAppCommandLine::Parse turns argv into
 * flags, a home folder and the first usage error, and Run hands that line to InitInstance, then to
 * the caller's main-window runner, then to ExitInstance. InitInstance runs first on the main
 * thread: it sets the umask and the control-signal actions, takes the single-instance lock,
 * creates folders, and configures the logger, crash dumper, TLS and settings. ExitInstance
 * releases what start-up took and returns exitCode_. CheckSettings and EncryptPasswords are
 * static, so they serve command-line modes without starting an agent. HandleCommand answers
 * control commands that arrive through the single-instance channel.
 */
#include "app/sentinex_app.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "app/mini_dumper.h"
#include "app/single_instance.h"
#include "config/settings_check.h"
#include "delivery/target_check.h"
#include "foundation/id_creater.h"
#include "foundation/logger.h"
#include "foundation/password_cipher.h"
#include "foundation/process_info.h"
#include "foundation/string_util.h"
#include "intake/metrics_page.h"
#include "net/secure_sock.h"

namespace {

constexpr const char* kInitFunction = "CSentinexApp::InitInstance";
constexpr const char* kExitFunction = "CSentinexApp::ExitInstance";

// InitInstance gives these three the do-nothing handler in place of their default action, and
// CAgentSignals::Block blocks them together with the termination signals.
constexpr int kControlSignals[] = {SIGHUP, SIGUSR1, SIGUSR2};
constexpr int kTerminationSignals[] = {SIGTERM, SIGINT};

// Does nothing: a control signal that reaches a thread which does not wait for
// it must not end the process, as its default action would.
void IgnoreSignal(int) {}

// Creates `folder` and the missing folders above it with `mode`; folders that
// exist keep theirs.
void CreateFolders(const std::string& folder, mode_t mode) {
    if (folder.empty()) {
        return;
    }
    // The search starts at index 1 so the leading "/" of an absolute path never yields an empty
    // first part. Each pass creates the prefix up to the next slash: "/a/b" tries "/a", then
    // "/a/b", where slash is npos and substr takes the whole string.
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        // EEXIST counts as success, so existing folders keep their mode. Any other error stops the
        // walk before deeper folders are tried.
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
            SX_LOG("ERROR - Error raised when create '%s' folder. The error code is %d\r\n",
                   part.c_str(), errno);
            return;
        }
        if (slash == std::string::npos) {
            return;
        }
    }
}

// Idle alarm connections each hold a descriptor: allow as many as the system
// lets this process have.
void RaiseOpenFileLimit() {
    rlimit limit{};
    // The soft limit is raised only when it is below the hard limit; a failing setrlimit is
    // ignored.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

void CAppCommandLine::ParseParam(const std::string& text, bool isOption, bool) {
    // Plain words such as "foo", and a lone "-" or "/", end up here. Only the first error is kept.
    if (!isOption) {
        if (error.empty()) {
            error = "unexpected argument '" + text + "'";
        }
        return;
    }
    // The name is the text before '=', and the flags ignore any value, so "start=x" still sets
    // start. "home" without '=' is an error: for example a final "--home" with no folder after it.
    const size_t equals = text.find('=');
    const std::string name = text.substr(0, equals);
    if (name == "start") {
        start = true;
    } else if (name == "hide") {
        hide = true;
    } else if (name == "encrypt-password") {
        encryptPassword = true;
    } else if (name == "check") {
        check = true;
    } else if (name == "help" || name == "h") {
        help = true;
    } else if (name == "version") {
        version = true;
    } else if (name == "home" && equals != std::string::npos) {
        home = text.substr(equals + 1);
    } else if (error.empty()) {
        error = name == "home" ? "the option home needs a folder (--home=DIR)"
                               : "unknown option '" + text + "'";
    }
}

CAppCommandLine CAppCommandLine::Parse(int argc, const char* const* argv,
                                       const std::map<std::string, bool>& passThrough) {
    CAppCommandLine line;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i] ? argv[i] : "";
        // "/start" is an option; a single "-" or "/" is not.
        const bool isOption = argument.size() > 1 && (argument[0] == '-' || argument[0] == '/');
        if (!isOption) {
            line.ParseParam(argument, false, i == argc - 1);
            continue;
        }
        // "--start" loses two characters; "-start" and "/start" lose one.
        const bool twoDashes = argument.compare(0, 2, "--") == 0;
        const std::string text = argument.substr(twoDashes ? 2 : 1);
        const auto through = passThrough.find(text);
        // Pass-through applies only to dash forms, not "/" ones. A true value also skips the
        // following argument: with {"style": true}, "-style fusion" consumes both.
        if (argument[0] == '-' && through != passThrough.end()) {
            i += through->second ? 1 : 0;
            continue;
        }
        // "--home DIR" and "-home DIR": the folder is the next argument.
        if (text == "home" && argument[0] == '-' && i + 1 < argc) {
            ++i;
            line.ParseParam(text + "=" + (argv[i] ? argv[i] : ""), true, i == argc - 1);
            continue;
        }
        // This path also takes "--home=DIR", because its text is not exactly "home".
        line.ParseParam(text, true, i == argc - 1);
    }
    return line;
}

// Checked in order error, help, version, so "--help --bogus" prints the usage error on stderr and
// returns kUsageExit.
int CAppCommandLine::HandleInformation(const char* program, const char* usage) const {
    if (!error.empty()) {
        std::fprintf(stderr, "%s: %s\n\n%s", program, error.c_str(), usage);
        return kUsageExit;
    }
    if (help) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (version) {
        std::printf("%s %s\n", program, SENTINEX_VERSION);
        return 0;
    }
    return -1;
}

CSentinexApp::CSentinexApp() = default;
CSentinexApp::~CSentinexApp() = default;

// A usage error returns before any start-up, and nothing is printed here. ExitInstance runs even
// when InitInstance fails, so a second launch still releases its lock object and shuts the logger
// down.
int CSentinexApp::Run(int argc, const char* const* argv, const MainWindowRunner& runMainWindow) {
    const CAppCommandLine line = CAppCommandLine::Parse(argc, argv);
    if (!line.error.empty()) {
        return CAppCommandLine::kUsageExit;
    }
    if (InitInstance(line) && runMainWindow) {
        runMainWindow(*this, line);
    }
    return ExitInstance();
}

bool CSentinexApp::InitInstance(const CAppCommandLine& line) {
    // Before any file, folder or thread exists.
    ::umask(kProcessUmask);
    // Unlike SIG_IGN, a real handler leaves the signal generated and pending while it is blocked,
    // so a thread waiting with sigwait still receives it. Processes started by exec get the
    // default action back.
    struct sigaction ignore {};
    ignore.sa_handler = IgnoreSignal;
    sigemptyset(&ignore.sa_mask);
    // A thread that does take the signal has its interrupted system calls restarted instead of
    // failing with EINTR.
    ignore.sa_flags = SA_RESTART;
    for (const int signal : kControlSignals) {
        // A handler the program installed for itself (the desktop agent ends
        // on SIGHUP, the end of its session) stays; only the default action,
        // which would end the process, is replaced.
        struct sigaction current {};
        // A failed query leaves the action untouched.
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            sigaction(signal, &ignore, nullptr);
        }
    }

    executableFolder_ = ::GetExecutableFolder();
    executableName_ = ::GetExecutableName();
    // The home folder is applied before the lock, so the lock, folders and settings all refer to
    // the chosen base folder.
    if (!line.home.empty()) {
        SetBaseFolder(line.home);
    }
    instance_ = std::make_unique<CSingleInstance>(executableName_, GetBaseFolder());
    // The lambda reads openHandler_ when it is called, so a handler set after InitInstance is
    // still used.
    instance_->SetOpenHandler([this] {
        if (openHandler_) {
            openHandler_();
        }
    });
    instance_->SetCommandHandler(
        [this](const std::string& command) { return HandleCommand(command); });
    switch (instance_->Acquire()) {
        case CSingleInstance::AcquireResult::kAcquired:
            break;
        // exitCode_ stays 0 here, so this launch ends with exit code 0.
        case CSingleInstance::AcquireResult::kOtherRuns:
            // The running agent was told to show itself.
            runningAgent_ = FormatString("an agent already runs on %s (pid %d)",
                                         instance_->GetRunningBaseFolder().c_str(),
                                         static_cast<int>(instance_->GetRunningPid()));
            return false;
        // Printed on stderr because the logger has not been configured yet.
        case CSingleInstance::AcquireResult::kFailed:
            std::fprintf(stderr, "%s: the single-instance lock cannot be taken: %s\n",
                         executableName_.c_str(), instance_->GetError().c_str());
            exitCode_ = kNoLockExit;
            return false;
    }

    const std::string base = GetBaseFolder();
    // The base folder is created only after the lock is held.
    CreateFolders(base, kFolderMode);
    // The log takes lines from here on: what the settings files hold wrong
    // reaches the day's file and stderr.
    CGenericLogger* logger = GetProcessLogger();
    if (logger) {
        logger->SetLevelFlags(1, kLoggerFlags);
        logger->SetLevelFlags(logger->GetDefaultLevel(), kLoggerFlags);
    }

    // The dumper is created after the lock, so a launch that hands over never installs crash
    // handlers. Its folder starts as the executable's folder; it is then moved to "<base>/Dump"
    // and pruned to the five newest dumps.
    crashDumper_ = std::make_unique<CMiniDumper>();
    crashDumper_->SetDumpFolder(JoinPath(base, "Dump"));
    crashDumper_->PruneDumps(kKeptDumps);

    // Logged only now, once the logger has its flags.
    if (!instance_->GetNotice().empty()) {
        SX_LOG_AS(kInitFunction, "WARN - %s\r\n", instance_->GetNotice().c_str());
    }

    CreateFolders(GetSettingsFolder(), kFolderMode);
    // Faults of the files as they are, before a missing or unreadable
    // Hidden.xml is replaced with the defaults.
    const std::vector<SettingsFault> faults = CSettingsCheck::CheckBaseFolder();
    LoadHiddenSettings(hiddenSettings_);
    ApplyHiddenPasswordKey(hiddenSettings_);
    // The TLS rules from Hidden.xml are set before anything can open a connection.
    CSecureSock::SetVerifyPeer(GetTlsVerifyPeer(hiddenSettings_));
    CSecureSock::SetCaFile(GetTlsCaFile(hiddenSettings_));
    if (logger) {
        logger->SetMaxFileSize(GetLogMaxDayBytes(hiddenSettings_));
    }

    CopyDefaultAppSettings();
    settings_.Load(GetAppSettingsPath());
    // The language comes from the freshly loaded settings, before the faults are logged.
    SelectLanguage(settings_.Option_GetUILanguage());
    ReportSettingsFaults(faults);

    SX_LOG_AS(kInitFunction, "Start Program -----------------------------------------\r\n");
    // started_ gates the "Stop Program" line, so a launch that handed over or failed logs no stop.
    started_ = true;

    // The ID counters are seeded with the last publisher and mapping IDs stored in the settings.
    CIDCreater* ids = CIDCreater::GetInstance();
    ids->SetID("SENTINEX_ID", settings_.Option_GetLastAlarmEventPublisherItemID());
    ids->SetID("ALARMMAPPING_ID", settings_.Option_GetLastAlarmMappingItemID());

    RaiseOpenFileLimit();
    return true;
}

void CSentinexApp::ReportSettingsFaults(const std::vector<SettingsFault>& faults) {
    for (const SettingsFault& fault : faults) {
        SX_LOG_AS(kInitFunction, "ERROR - Settings fault: %s\r\n",
                  EscapeForLog(fault.Format()).c_str());
    }
    if (!faults.empty()) {
        SX_LOG_AS(kInitFunction,
                  "ERROR - The agent runs with what it could read of its settings; fix the "
                  "files (sentinexctl check) and reload\r\n");
    }
    CConfigState state;
    // Only the first fault reaches the status pages. With two faults, both are logged, damage
    // holds the first, lastReloadSuccessful is false and lastReloadTime is 0.
    state.damage = faults.empty() ? std::string() : faults.front().Format();
    state.lastReloadSuccessful = faults.empty();
    state.lastReloadTime = faults.empty() ? static_cast<int64_t>(std::time(nullptr)) : 0;
    CMetricsPage::SetConfigState(state);
}

int CSentinexApp::CheckSettings(const CAppCommandLine& line, std::FILE* out) {
    if (!line.home.empty()) {
        SetBaseFolder(line.home);
    }
    // Only checks; nothing is loaded or created, and no lock is taken.
    const std::vector<SettingsFault> faults = CSettingsCheck::CheckBaseFolder();
    for (const SettingsFault& fault : faults) {
        std::fprintf(out, "%s\n", fault.Format().c_str());
    }
    if (faults.empty()) {
        std::fprintf(out, "%s and %s: OK\n", GetAppSettingsPath().c_str(),
                     GetHiddenSettingsPath().c_str());
    }
    return faults.empty() ? 0 : kSettingsFaultExit;
}

// The logger shuts down last, so the earlier steps can still log.
int CSentinexApp::ExitInstance() {
    if (started_) {
        SX_LOG_AS(kExitFunction, "Stop Program -----------------------------------------\r\n");
    }
    if (instance_) {
        instance_->Release();
    }
    CIDCreater::DestroyInstance();
    ShutdownProcessLogger();
    return exitCode_;
}

std::string CSentinexApp::HandleCommand(const std::string& command) {
    // Commands must match exactly, including case.
    if (command == CSingleInstance::kReloadCommand) {
        return reloadHandler_ ? reloadHandler_() : std::string("ERROR this agent cannot reload");
    }
    if (command == kMetricsCommand) {
        return "OK\n" + eventServer_.RenderMetrics();
    }
    const std::string testPrefix = std::string(kTestCommand) + " ";
    if (command.rfind(testPrefix, 0) == 0) {
        // atoi reads the leading number: "Test 3" gives 3, while "Test abc" gives 0 and so looks
        // for target 0.
        const int id = std::atoi(command.c_str() + testPrefix.size());
        const CAlarmEventPublisherItems targets = settings_.Option_GetAlarmEventPublisherItems();
        for (const CAlarmEventPublisherItem& target : targets.GetItems()) {
            if (target.GetID() == id) {
                const TargetCheckResult result = CTargetCheck::Run(target);
                return (result.ok ? "OK " : "FAIL ") + result.reason;
            }
        }
        return FormatString("FAIL there is no target %d", id);
    }
    return "ERROR unknown command";
}

int CSentinexApp::EncryptPasswords(const CAppCommandLine& line, std::FILE* in, std::FILE* out,
                                   std::FILE* err) {
    if (!line.home.empty()) {
        SetBaseFolder(line.home);
    }
    // Encrypting with the built-in key when the operator meant another one
    // would store passwords anyone can decrypt: refuse instead.
    const std::string path = GetHiddenSettingsPath();
    CXmlCfg hidden;
    // When Hidden.xml is missing (not loaded and not damaged), neither refusal applies and the
    // passwords are encrypted with the key already in effect.
    if (hidden.LoadFile(path)) {
        if (!ApplyHiddenPasswordKey(hidden)) {
            std::fprintf(err,
                         "-encrypt-password: the PasswordKey in '%s' is not %zu bytes long; "
                         "nothing was encrypted.\n",
                         path.c_str(), kDefaultPasswordKey.size());
            return kBadPasswordKeyExit;
        }
    } else if (hidden.IsFileDamaged()) {
        std::fprintf(err,
                     "-encrypt-password: '%s' cannot be read, so its PasswordKey is unknown; "
                     "nothing was encrypted.\n",
                     path.c_str());
        return kBadPasswordKeyExit;
    }
    char buffer[4096];
    // Lines are read in chunks of at most 4095 bytes. Trailing CR and LF are stripped, so Windows
    // line ends do not enter the password.
    while (std::fgets(buffer, sizeof(buffer), in)) {
        std::string password = buffer;
        while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
            password.pop_back();
        }
        std::fprintf(out, "%s\n", EncryptPassword(password).c_str());
    }
    return 0;
}

sigset_t CAgentSignals::Block() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal : kTerminationSignals) {
        sigaddset(&blocked, signal);
    }
    for (const int signal : kControlSignals) {
        sigaddset(&blocked, signal);
    }
    // Threads created later inherit this mask, so only a thread that unblocks or waits for these
    // signals gets them. The returned set holds the five signals.
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    return blocked;
}

void CSentinexApp::SelectLanguage(const std::string& setting) {
    language_.Select(GetLanguageFolder(), kLanguageBaseName, LanguageCodeFromSetting(setting));
}

std::string CSentinexApp::GetMainWindowTitle() const {
    const std::string title = language_.GetText(0);
    return title.empty() ? kDefaultWindowTitle : title;
}
