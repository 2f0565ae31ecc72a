/*
 * Starts and stops the agent process. Run parses the command line and runs InitInstance. It hands
 * the app to the main-window runner only when start-up succeeded, and it ends with ExitInstance
 * whether or not start-up succeeded. InitInstance sets the umask and signal dispositions first,
 * then takes the single-instance lock, creates the base folder, installs the crash dumper, loads
 * the hidden and app settings, configures the logger and seeds the ID generator. EncryptPasswords
 * is a separate path that encrypts each input line with the hidden settings' key, and
 * CAgentSignals::Block masks the termination and control signals in the calling thread.
 */
#include "agent/sentinex_app.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "agent/mini_dumper.h"
#include "agent/single_instance.h"
#include "foundation/id_creater.h"
#include "foundation/logger.h"
#include "foundation/password_cipher.h"
#include "foundation/process_info.h"
#include "foundation/str_list.h"
#include "foundation/string_util.h"
#include "net/secure_sock.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kInitFunction = "CSentinexApp::InitInstance";
constexpr const char* kExitFunction = "CSentinexApp::ExitInstance";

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
    // Searching from index 1 skips the leading "/" of an absolute path. For "/a/b" it creates
    // "/a", then "/a/b": npos makes substr take the whole string, and the loop ends after that
    // last mkdir.
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        // An existing folder (EEXIST) is not an error; the first other failure is logged and stops
        // the walk.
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
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        // Raises the soft limit to the hard limit; a failing setrlimit is ignored.
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

// Only options count. The name is the text before the first "=", so "start=x" still sets start.
// The third parameter is unused.
void CAppCommandLine::ParseParam(const std::string& text, bool isOption, bool) {
    if (!isOption) {
        return;
    }
    CStrList pieces;
    pieces.Split(text, "=");
    const std::string name = pieces.GetCount() > 0 ? pieces[0] : std::string();
    if (name == "start") {
        start = true;
    } else if (name == "hide") {
        hide = true;
    } else if (name == "encrypt-password") {
        encryptPassword = true;
    } else if (name == "home") {
        const size_t equals = text.find('=');
        // Everything after the first "=" is kept, so "home=/opt/a=b" gives "/opt/a=b"; "home"
        // alone gives an empty path.
        home = equals == std::string::npos ? std::string() : text.substr(equals + 1);
    }
}

bool CAppCommandLine::PrintInformation(int argc, const char* const* argv, const char* program,
                                       const char* usage) {
    // The first of "--help", "-h" or "--version" in argument order decides what is printed; true
    // means something was printed.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usage, stdout);
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s %s\n", program, SENTINEX_VERSION);
            return true;
        }
    }
    return false;
}

CAppCommandLine CAppCommandLine::Parse(int argc, const char* const* argv) {
    CAppCommandLine line;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i] ? argv[i] : "";
        // Only one leading "-" or "/" is stripped, so "--start" reaches ParseParam as "-start" and
        // matches no option.
        const bool isOption = !argument.empty() && (argument[0] == '-' || argument[0] == '/');
        line.ParseParam(isOption ? argument.substr(1) : argument, isOption, i == argc - 1);
    }
    return line;
}

CSentinexApp::CSentinexApp() = default;
CSentinexApp::~CSentinexApp() = default;

int CSentinexApp::Run(int argc, const char* const* argv, const MainWindowRunner& runMainWindow) {
    const CAppCommandLine line = CAppCommandLine::Parse(argc, argv);
    if (InitInstance(line) && runMainWindow) {
        runMainWindow(*this, line);
    }
    return ExitInstance();
}

bool CSentinexApp::InitInstance(const CAppCommandLine& line) {
    // Before any file, folder or thread exists.
    ::umask(kProcessUmask);
    struct sigaction ignore {};
    ignore.sa_handler = IgnoreSignal;
    sigemptyset(&ignore.sa_mask);
    // SA_RESTART makes system calls interrupted by these signals resume instead of failing with
    // EINTR.
    ignore.sa_flags = SA_RESTART;
    for (const int signal : kControlSignals) {
        // A handler the program installed for itself (the desktop agent ends
        // on SIGHUP, the end of its session) stays; only the default action,
        // which would end the process, is replaced.
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            sigaction(signal, &ignore, nullptr);
        }
    }

    executableFolder_ = ::GetExecutableFolder();
    executableName_ = ::GetExecutableName();
    if (!line.home.empty()) {
        // The base folder must be set before GetBaseFolder is read below.
        SetBaseFolder(line.home);
    }
    instance_ = std::make_unique<CSingleInstance>(executableName_);
    // The lambdas read openHandler_ and reloadHandler_ when a command arrives, on the listener's
    // thread, not when they are set here.
    instance_->SetOpenHandler([this] {
        if (openHandler_) {
            openHandler_();
        }
    });
    instance_->SetReloadHandler([this] {
        if (reloadHandler_) {
            reloadHandler_();
        }
    });
    if (!instance_->Acquire()) {
        // Run then skips the main window and calls ExitInstance; started_ stays false, so no stop
        // line is logged.
        return false;  // the running agent was told to show itself
    }

    const std::string base = GetBaseFolder();
    std::error_code ec;
    CreateFolders(base, kFolderMode);

    // Created only after the lock is held, so a launch that hands over to the running agent
    // neither installs crash handlers nor prunes dumps.
    crashDumper_ = std::make_unique<CMiniDumper>();
    crashDumper_->SetDumpFolder(JoinPath(base, "Dump"));
    crashDumper_->PruneDumps(kKeptDumps);

    CreateFolders(GetSettingsFolder(), kFolderMode);
    // Hidden settings are loaded before the TLS options below are read from them.
    LoadHiddenSettings(hiddenSettings_);
    ApplyHiddenPasswordKey(hiddenSettings_);
    CSecureSock::SetVerifyPeer(GetTlsVerifyPeer(hiddenSettings_));
    CSecureSock::SetCaFile(GetTlsCaFile(hiddenSettings_));

    // The defaults are copied only when the app settings file is missing and a default exists;
    // skip_existing keeps a file that appeared in between. A failed copy is logged, and loading
    // still goes on.
    if (!fs::exists(GetAppSettingsPath(), ec) && fs::exists(GetDefaultAppSettingsPath(), ec)) {
        fs::copy_file(GetDefaultAppSettingsPath(), GetAppSettingsPath(),
                      fs::copy_options::skip_existing, ec);
        if (ec) {
            SX_LOG_AS(kInitFunction,
                      "ERROR - Error raised when copy default AppSettings.xml file. The error "
                      "code is %u\r\n",
                      static_cast<unsigned>(ec.value()));
        }
    }
    settings_.Load(GetAppSettingsPath());
    SelectLanguage(settings_.Option_GetUILanguage());

    CGenericLogger* logger = GetProcessLogger();
    if (logger) {
        logger->SetLevelFlags(1, kLoggerFlags);
        logger->SetLevelFlags(logger->GetDefaultLevel(), kLoggerFlags);
        logger->SetMaxFileSize(GetLogMaxDayBytes(hiddenSettings_));
    }
    SX_LOG_AS(kInitFunction, "Start Program -----------------------------------------\r\n");
    // Tells ExitInstance to log the matching stop line.
    started_ = true;

    CIDCreater* ids = CIDCreater::GetInstance();
    // The generator is seeded with the last item IDs stored in the app settings.
    ids->SetID("SENTINEX_ID", settings_.Option_GetLastAlarmEventPublisherItemID());
    ids->SetID("ALARMMAPPING_ID", settings_.Option_GetLastAlarmMappingItemID());

    RaiseOpenFileLimit();
    return true;
}

// Each step checks what InitInstance got to, so this also runs after a failed or partial start-up;
// it always returns 0.
int CSentinexApp::ExitInstance() {
    if (started_) {
        SX_LOG_AS(kExitFunction, "Stop Program -----------------------------------------\r\n");
    }
    if (instance_) {
        instance_->Release();
    }
    CIDCreater::DestroyInstance();
    ShutdownProcessLogger();
    return 0;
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
    // When there is no hidden settings file at all (not loaded and not damaged), the built-in key
    // stays in use.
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
    // fgets keeps at most 4095 bytes per read, so a longer line is encrypted as several passwords.
    // An empty line encrypts an empty password.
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
    // Threads created after this call inherit the mask; the returned set names exactly the blocked
    // signals.
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    return blocked;
}

void CSentinexApp::SelectLanguage(const std::string& setting) {
    language_.Select(GetLanguageFolder(), kLanguageBaseName, LanguageCodeFromSetting(setting));
}

std::string CSentinexApp::GetMainWindowTitle() const {
    const std::string title = language_.GetText(0);
    // Text 0 of the selected language is the title; the built-in title is used when it is missing.
    return title.empty() ? kDefaultWindowTitle : title;
}
