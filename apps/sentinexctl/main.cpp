// sentinexctl: the control command of the headless agent. It lists and changes
// the publish targets, the alarm-mapping table and the alarm devices' accounts
// of a base folder through the same settings code as the option dialog (each
// change under the settings folder's lock), checks the settings files, has the
// running agent test a target with a real login and logout, shows the delivery
// status, and tells a running agent to reload after a change.
//
// Exit status: 0 success, 1 failure, 2 usage error, 3 no agent answers
// (status, reload).

#include <json/json.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/sentinex_app.h"
#include "app/single_instance.h"
#include "config/folder_lock.h"
#include "config/intake_device_account.h"
#include "config/local_app_settings.h"
#include "config/settings_check.h"
#include "config/settings_editor.h"
#include "config/xml_cfg.h"
#include "data/xml_serializer.h"
#include "delivery/alarm_event_publisher.h"
#include "delivery/alarm_event_publisher_item_status.h"
#include "delivery/target_check.h"
#include "foundation/logger.h"
#include "foundation/password_cipher.h"
#include "foundation/process_info.h"
#include "foundation/string_util.h"
#include "foundation/text_codec.h"
#include "net/secure_sock.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kAgentNames[] = {"sentinexd", "sentinex"};
// The runtime folder of the packaged service (RuntimeDirectory=sentinex).
constexpr const char* kServiceRuntimeFolder = "/run/sentinex";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoAgent = 3;
// A reload or a target test runs in the agent; this is how long it may take.
constexpr std::chrono::seconds kAgentAnswerWait{70};

const std::map<std::string, int> kAuthMethods = {
    {"query", CAlarmEventPublisherItem::kAuthQuery},
    {"basic", CAlarmEventPublisherItem::kAuthBasic},
    {"digest", CAlarmEventPublisherItem::kAuthDigest},
};

std::string AuthName(int method) {
    for (const auto& [name, value] : kAuthMethods) {
        if (value == method) {
            return name;
        }
    }
    return "query";
}

// What a status's error code means.
std::string ErrorMeaning(int code) {
    switch (code) {
        case CAlarmEventPublisher::kErrorNone:
            return "delivered";
        case CAlarmEventPublisher::kErrorPostFailed:
            return "a post failed (no answer); the rest of the batch was dropped";
        case CAlarmEventPublisher::kErrorBadAnswer:
            return "the event server answered with a status other than 200";
        default:
            return "unknown";
    }
}

// Stored (ANSI) text for the terminal and JSON, which are UTF-8.
std::string Shown(const std::string& stored) {
    return MbcsToUtf8(stored);
}

void PrintJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    std::cout << Json::writeString(builder, value) << "\n";
}

// A readable table: a header row and rows, columns as wide as their texts.
void PrintTable(const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths(header.size());
    for (size_t c = 0; c < header.size(); ++c) {
        widths[c] = header[c].size();
        for (const auto& row : rows) {
            widths[c] = std::max(widths[c], row[c].size());
        }
    }
    auto print = [&widths](const std::vector<std::string>& row) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) {
                line += std::string(widths[c] - row[c].size() + 2, ' ');
            }
        }
        std::cout << line << "\n";
    };
    print(header);
    for (const auto& row : rows) {
        print(row);
    }
}

// One line from standard input, or from the terminal without echo after a
// prompt, as typed (UTF-8). Empty at end of input.
std::string ReadPasswordLine() {
    const bool terminal = ::isatty(STDIN_FILENO) != 0;
    termios saved{};
    if (terminal) {
        std::fprintf(stderr, "Password: ");
        std::fflush(stderr);
        if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
    }
    std::string password;
    std::getline(std::cin, password);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fprintf(stderr, "\n");
    }
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    return password;
}

// ReadPasswordLine in the stored form.
std::string ReadPassword() {
    return Utf8ToMbcs(ReadPasswordLine());
}

// `utf8` in the stored (ANSI code page) form; false when a character has no
// place in it (a device would send what the file cannot hold).
bool ToStoredExactly(const std::string& utf8, std::string& stored) {
    return ConvertCodePage(utf8, "UTF-8", GetAnsiCodePage().c_str(), stored);
}

// The control sockets where an agent on the current base folder may listen:
// the desktop agent's and the headless agent's of this user, and the
// packaged service's.
std::vector<std::string> AgentSockets() {
    std::vector<std::string> paths;
    auto add = [&paths](const std::vector<std::string>& more) {
        for (const std::string& path : more) {
            if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
                paths.push_back(path);
            }
        }
    };
    for (const char* name : kAgentNames) {
        add(CSingleInstance::SocketPathsFor(name, GetBaseFolder()));
    }
    add(CSingleInstance::SocketPathsFor(kAgentNames[0], GetBaseFolder(), kServiceRuntimeFolder));
    return paths;
}

// The answer of the first agent that takes `command`; nothing when no agent
// of this base folder listens.
std::optional<std::string> AskAgent(const std::string& command) {
    for (const std::string& path : AgentSockets()) {
        std::optional<std::string> answer =
            CSingleInstance::SendCommand(path, command, kAgentAnswerWait);
        if (answer) {
            return answer;
        }
    }
    return std::nullopt;
}

// The base folder and its settings, opened the way the agent opens them.
class CBaseFolder {
  public:
    // False (with a message) when the folder does not exist.
    bool Open(const std::string& home) {
        if (!home.empty()) {
            SetBaseFolder(home);
        }
        std::error_code ec;
        if (!fs::is_directory(GetBaseFolder(), ec)) {
            std::cerr << "sentinexctl: the base folder " << GetBaseFolder() << " does not exist\n";
            return false;
        }
        if (hidden_.LoadFile(GetHiddenSettingsPath())) {
            SetPasswordKey(GetHiddenPasswordKey(hidden_));
            CSecureSock::SetVerifyPeer(GetTlsVerifyPeer(hidden_));
            CSecureSock::SetCaFile(GetTlsCaFile(hidden_));
        }
        return true;
    }

    // Loads AppSettings.xml to read it (AppSettings_Default.xml while the
    // agent has not made it yet). Every fault goes to stderr; false when the
    // file cannot be read whole.
    bool LoadForReading() {
        std::error_code ec;
        const std::string path =
            !fs::exists(GetAppSettingsPath(), ec) && fs::exists(GetDefaultAppSettingsPath(), ec)
                ? GetDefaultAppSettingsPath()
                : GetAppSettingsPath();
        return ReportFaults(path) && settings_.Load(path);
    }

    // Takes the settings folder's lock, then loads AppSettings.xml for a
    // change; as at the agent's start, a missing file is first copied from
    // AppSettings_Default.xml. False (with the reason) when the folder cannot
    // be written or locked, or the file cannot be read whole: nothing may be
    // written over it then.
    bool LoadForChange() {
        std::error_code ec;
        fs::create_directories(GetSettingsFolder(), ec);
        if (::access(GetSettingsFolder().c_str(), W_OK) != 0) {
            std::cerr << "sentinexctl: " << GetSettingsFolder()
                      << " cannot be written: " << std::strerror(errno) << "\n";
            return false;
        }
        lock_ = std::make_unique<CFolderLock>(GetSettingsFolder());
        if (!lock_->IsLocked()) {
            std::cerr << "sentinexctl: " << GetSettingsFolder()
                      << " cannot be locked: " << lock_->GetError() << "\n";
            return false;
        }
        CopyDefaultAppSettings();
        if (!ReportFaults(GetAppSettingsPath())) {
            std::cerr << "sentinexctl: nothing was changed\n";
            return false;
        }
        if (!settings_.Load(GetAppSettingsPath())) {
            std::cerr << "sentinexctl: " << GetAppSettingsPath() << " cannot be read\n";
            return false;
        }
        return true;
    }

    // After a change: the file keeps the owner of its folder (root editing
    // the service's folder must not lock the agent out), the lock is given
    // up, and a running agent is told to reload. The exit code: 1 when the
    // agent refused the reload.
    int Changed() {
        struct stat folder {};
        if (::geteuid() == 0 && ::stat(GetSettingsFolder().c_str(), &folder) == 0) {
            [[maybe_unused]] const int ignored =
                ::chown(GetAppSettingsPath().c_str(), folder.st_uid, folder.st_gid);
        }
        lock_.reset();  // the agent reads the file under the same lock
        const std::optional<std::string> answer = AskAgent(CSingleInstance::kReloadCommand);
        if (!answer) {
            std::cerr << "No running agent found; the change applies at its next start.\n";
            return 0;
        }
        if (answer->rfind("OK", 0) == 0) {
            std::cerr << "The running agent reloaded its settings.\n";
            return 0;
        }
        std::cerr << "sentinexctl: the change was saved, but the running agent did not apply "
                     "it: "
                  << Shown(answer->substr(answer->find(' ') + 1)) << "\n";
        return kExitFailure;
    }

    CLocalAppSettings& Settings() { return settings_; }
    const CXmlCfg& Hidden() const { return hidden_; }

  private:
    // Prints every fault of `path` on stderr; false when one of them means
    // the file cannot be read whole.
    static bool ReportFaults(const std::string& path) {
        bool whole = true;
        for (const SettingsFault& fault : CSettingsCheck::CheckAppSettings(path)) {
            std::cerr << "sentinexctl: " << Shown(fault.Format()) << "\n";
            whole = whole && !fault.damage;
        }
        return whole;
    }

    CLocalAppSettings settings_;
    CXmlCfg hidden_;
    std::unique_ptr<CFolderLock> lock_;
};

// The running agent's counters, from the page GET /metrics answers with,
// asked for on the control socket (whatever guards the alarm port): every
// sample line "name value" or "name{labels} value". Empty when no agent
// answers; `running` tells whether one answered at all.
std::vector<std::pair<std::string, std::string>> ReadCounters(bool& running) {
    std::vector<std::pair<std::string, std::string>> counters;
    const std::optional<std::string> answer = AskAgent(CSentinexApp::kMetricsCommand);
    running = answer.has_value();
    if (!answer || answer->rfind("OK\n", 0) != 0) {
        return counters;  // an agent without counters
    }
    std::istringstream lines(answer->substr(3));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const size_t space = line.rfind(' ');
        if (space == std::string::npos || space == 0) {
            continue;
        }
        const std::string value = line.substr(space + 1);
        char* end = nullptr;
        std::strtod(value.c_str(), &end);
        if (end == value.c_str() || *end != '\0') {
            continue;
        }
        counters.emplace_back(TrimString(line.substr(0, space)), value);
    }
    return counters;
}

struct Options {
    std::string home;
    bool json = false;
    bool verbose = false;
    // target
    int id = 0;
    std::optional<std::string> url;
    std::optional<std::string> login;
    std::optional<std::string> auth;
    std::optional<bool> tls;
    bool password = false;
    // mapping
    std::string address;
    int channel = 0;
    std::string key;
    std::string file;
    // device
    std::string deviceLogin;
    std::string description;
};

// A new target's fields: basic authentication unless --auth says otherwise.
TargetFields FieldsFrom(const Options& options, bool readPassword, bool newTarget) {
    TargetFields fields;
    if (newTarget && !options.auth) {
        fields.authMethod = CAlarmEventPublisherItem::kAuthBasic;
    }
    if (options.url) {
        fields.url = Utf8ToMbcs(*options.url);
    }
    if (options.login) {
        fields.loginID = Utf8ToMbcs(*options.login);
    }
    if (options.auth) {
        fields.authMethod = kAuthMethods.at(*options.auth);
        if (*options.auth == "query") {
            std::cerr << "sentinexctl: warning: with --auth query the password travels in the "
                         "event URL, where proxies and server logs may keep it; basic or digest "
                         "keep it out\n";
        }
    }
    fields.useTls = options.tls;
    if (readPassword) {
        fields.password = ReadPassword();
    }
    return fields;
}

// The ID of a new target or row: the number alone, or {"id": N}.
void PrintNewID(int id, bool json) {
    if (id <= 0) {
        return;
    }
    if (json) {
        Json::Value answer;
        answer["id"] = id;
        PrintJson(answer);
    } else {
        std::cout << id << "\n";
    }
}

int TargetList(CBaseFolder& base, const Options& options) {
    const CAlarmEventPublisherItems items = base.Settings().Option_GetAlarmEventPublisherItems();
    if (options.json) {
        Json::Value list(Json::arrayValue);
        for (const auto& item : items.GetItems()) {
            Json::Value entry;
            entry["id"] = item.GetID();
            entry["url"] = Shown(item.GetTargetUrl());
            entry["login"] = Shown(item.GetTargetLoginID());
            entry["auth"] = AuthName(item.GetTargetAuthMethod());
            entry["tls"] = item.GetTargetUseSecureSession();
            list.append(entry);
        }
        PrintJson(list);
        return 0;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& item : items.GetItems()) {
        rows.push_back({std::to_string(item.GetID()), Shown(item.GetTargetUrl()),
                        Shown(item.GetTargetLoginID()), AuthName(item.GetTargetAuthMethod()),
                        item.GetTargetUseSecureSession() ? "yes" : "no"});
    }
    PrintTable({"ID", "URL", "LOGIN", "AUTH", "TLS"}, rows);
    return 0;
}

// The target check, run by the agent of this base folder (as its user, with
// its CA file and network rules), or here when no agent runs.
int TargetTest(CBaseFolder& base, const Options& options) {
    const CAlarmEventPublisherItems items = base.Settings().Option_GetAlarmEventPublisherItems();
    const auto& list = items.GetItems();
    const auto target = std::find_if(list.begin(), list.end(), [&options](const auto& item) {
        return item.GetID() == options.id;
    });
    if (target == list.end()) {
        std::cerr << "sentinexctl: there is no target " << options.id << "\n";
        return kExitFailure;
    }
    TargetCheckResult result;
    const std::optional<std::string> answer =
        AskAgent(FormatString("%s %d", CSentinexApp::kTestCommand, options.id));
    if (answer && (answer->rfind("OK ", 0) == 0 || answer->rfind("FAIL ", 0) == 0)) {
        result.ok = answer->rfind("OK ", 0) == 0;
        result.reason = answer->substr(answer->find(' ') + 1);
    } else {
        std::cerr << "No running agent answered; testing from this process, as this user.\n";
        result = CTargetCheck::Run(*target);
    }
    if (options.json) {
        Json::Value json;
        json["id"] = options.id;
        json["ok"] = result.ok;
        json["reason"] = result.reason;
        json["by_agent"] = answer.has_value();
        PrintJson(json);
    } else {
        std::cout << result.reason << "\n";
    }
    return result.ok ? 0 : kExitFailure;
}

// Asks the running agent to re-read its settings and waits for the result.
int Reload(const Options& options) {
    const std::optional<std::string> answer = AskAgent(CSingleInstance::kReloadCommand);
    const bool ok = answer && answer->rfind("OK", 0) == 0;
    const std::string text = answer
                                 ? answer->substr(std::min(answer->size(), answer->find(' ') + 1))
                                 : std::string("no agent answers");
    if (options.json) {
        Json::Value json;
        json["ok"] = ok;
        json["agent_running"] = answer.has_value();
        json["result"] = Shown(text);
        PrintJson(json);
    } else {
        (ok ? std::cout : std::cerr) << (ok ? "" : "sentinexctl: ") << Shown(text) << "\n";
    }
    if (!answer) {
        return kExitNoAgent;
    }
    return ok ? 0 : kExitFailure;
}

int MappingList(CBaseFolder& base, const Options& options) {
    const CAlarmMappingItems items = base.Settings().Option_GetAlarmMappingItems();
    if (options.json) {
        Json::Value list(Json::arrayValue);
        for (const auto& item : items.GetItems()) {
            Json::Value entry;
            entry["id"] = item.GetID();
            entry["address"] = Shown(item.GetAlarmDeviceAddress());
            entry["channel"] = item.GetAlarmChannel();
            entry["key"] = Shown(item.GetDeviceKey());
            list.append(entry);
        }
        PrintJson(list);
        return 0;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& item : items.GetItems()) {
        rows.push_back({std::to_string(item.GetID()), Shown(item.GetAlarmDeviceAddress()),
                        std::to_string(item.GetAlarmChannel()), Shown(item.GetDeviceKey())});
    }
    PrintTable({"ID", "ADDRESS", "CHANNEL", "DEVICE KEY"}, rows);
    return 0;
}

int DeviceList(CBaseFolder& base, const Options& options) {
    const CIntakeDeviceAccounts accounts = base.Settings().Option_GetIntakeDeviceAccounts();
    if (options.json) {
        Json::Value list(Json::arrayValue);
        for (const auto& account : accounts.GetItems()) {
            Json::Value entry;
            entry["login"] = Shown(account.GetLogin());
            entry["description"] = Shown(account.GetDescription());
            list.append(entry);
        }
        PrintJson(list);
        return 0;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& account : accounts.GetItems()) {
        rows.push_back({Shown(account.GetLogin()), Shown(account.GetDescription())});
    }
    PrintTable({"LOGIN", "DESCRIPTION"}, rows);
    return 0;
}

// The new device account's login and password in the stored form, the
// password read as `target add` reads it. False (with the reason on stderr)
// when either cannot be stored; the login is checked before the password is
// asked for.
bool ReadDeviceAccount(const Options& options, bool newAccount, std::string& login,
                       std::string& password) {
    std::string problem;
    if (!ToStoredExactly(options.deviceLogin, login)) {
        problem = "the login has characters that the settings' code page " + GetAnsiCodePage() +
                  " cannot hold";
    } else if (newAccount) {
        problem = CSettingsEditor::CheckDeviceLogin(login);
    }
    if (problem.empty() && !ToStoredExactly(ReadPasswordLine(), password)) {
        problem = "the password has characters that the settings' code page " + GetAnsiCodePage() +
                  " cannot hold";
    }
    if (problem.empty()) {
        problem = CSettingsEditor::CheckDevicePassword(password);
    }
    if (!problem.empty()) {
        std::cerr << "sentinexctl: " << Shown(problem) << "\n";
        return false;
    }
    return true;
}

int MappingImport(CBaseFolder& base, const Options& options) {
    std::ifstream in(options.file, std::ios::binary);
    if (!in) {
        std::cerr << "sentinexctl: cannot read " << options.file << "\n";
        return kExitFailure;
    }
    std::stringstream text;
    text << in.rdbuf();
    CSettingsEditor editor(base.Settings());
    int added = 0;
    const std::vector<CsvRowError> errors = editor.ImportMappings(text.str(), added);
    if (!errors.empty()) {
        for (const CsvRowError& error : errors) {
            std::cerr << options.file << ":" << error.line << ": " << error.message << "\n";
        }
        std::cerr << "sentinexctl: nothing imported\n";
        return kExitFailure;
    }
    std::cout << "Imported " << added << " mapping rows.\n";
    return added > 0 ? base.Changed() : 0;
}

int Status(CBaseFolder& base, const Options& options) {
    const CAlarmEventPublisherItems items = base.Settings().Option_GetAlarmEventPublisherItems();
    bool running = false;
    const auto counters = ReadCounters(running);
    Json::Value answer;
    std::vector<std::vector<std::string>> rows;
    answer["agent_running"] = running;
    answer["targets"] = Json::Value(Json::arrayValue);
    for (const auto& item : items.GetItems()) {
        CAlarmEventPublisherItemStatus status;
        const std::string path =
            JoinPath(GetDataFolder(), CAlarmEventPublisher::GetStatusFileName(item));
        std::error_code ec;
        const bool known = fs::exists(path, ec) && CXmlSerializer::FromXmlFile(path, &status);
        const std::string executed = known ? status.GetLastDateTimeExecutedLocal() : std::string();
        // A status saved before the first delivery pass says nothing yet.
        const bool delivered = known && !executed.empty();
        Json::Value entry;
        entry["id"] = item.GetID();
        entry["url"] = Shown(item.GetTargetUrl());
        entry["last_executed"] = delivered ? Json::Value(executed) : Json::Value();
        entry["last_error_code"] =
            delivered ? Json::Value(status.GetLastErrorCode()) : Json::Value();
        entry["last_error"] = delivered ? ErrorMeaning(status.GetLastErrorCode()) : "never run";
        answer["targets"].append(entry);
        rows.push_back({std::to_string(item.GetID()), Shown(item.GetTargetUrl()),
                        delivered ? executed : "never",
                        delivered ? std::to_string(status.GetLastErrorCode()) + " " +
                                        ErrorMeaning(status.GetLastErrorCode())
                                  : "-"});
    }
    Json::Value counterValues(Json::objectValue);
    for (const auto& [name, value] : counters) {
        counterValues[name] = value;
    }
    answer["counters"] = counterValues;
    const int code = running ? 0 : kExitNoAgent;
    if (options.json) {
        PrintJson(answer);
        return code;
    }
    PrintTable({"ID", "URL", "LAST EXECUTED", "LAST ERROR"}, rows);
    std::cout << "\nAgent: " << (running ? "running" : "not answering on its control socket")
              << "\n";
    for (const auto& [name, value] : counters) {
        std::cout << "  " << name << " " << value << "\n";
    }
    return code;
}

// CLI11 takes long options with two dashes; the agents' "-home=DIR" form is
// accepted too.
std::vector<std::string> NormalisedArguments(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = argc - 1; i >= 1; --i) {  // CLI11 wants them in reverse order
        std::string argument = argv[i];
        if (argument.rfind("-home=", 0) == 0) {
            argument = "-" + argument;
        }
        arguments.push_back(argument);
    }
    return arguments;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{"sentinexctl: configure and check the Sentinex agent of a base folder."};
    app.set_version_flag("--version", std::string("sentinexctl ") + SENTINEX_VERSION);
    app.require_subcommand(1);
    const std::string defaultHome = std::string(SENTINEX_DEFAULT_HOME).empty()
                                        ? std::string("the program's folder")
                                        : std::string(SENTINEX_DEFAULT_HOME);
    app.add_option("--home", options.home,
                   "base folder (default: SENTINEX_HOME, else " + defaultHome + ")");
    app.add_flag("--json", options.json, "JSON output for scripts");
    app.add_flag("-v,--verbose", options.verbose, "log lines on stderr");

    auto addTargetFields = [&options](CLI::App* command) {
        command->add_option("--url", options.url, "event server URL, e.g. http://host:8080");
        command->add_option("--login", options.login, "login ID");
        command
            ->add_option("--auth", options.auth,
                         "basic (default for a new target), digest, or query (the password "
                         "goes into the URL)")
            ->check(CLI::IsMember({"query", "basic", "digest"}));
        command->add_flag("--tls,!--no-tls", options.tls, "use TLS (HTTPS)");
    };
    CLI::App* target = app.add_subcommand("target", "publish targets");
    target->require_subcommand(1);
    CLI::App* targetList = target->add_subcommand("list", "list the targets");
    CLI::App* targetAdd =
        target->add_subcommand("add", "add a target; the password is read from stdin or a prompt");
    addTargetFields(targetAdd);
    targetAdd->get_option("--url")->required();
    CLI::App* targetSet = target->add_subcommand("set", "change the options given of target ID");
    targetSet->add_option("ID", options.id, "target ID")->required();
    addTargetFields(targetSet);
    targetSet->add_flag("--password", options.password,
                        "read a new password from stdin or a prompt");
    CLI::App* targetRemove = target->add_subcommand("remove", "remove target ID");
    targetRemove->add_option("ID", options.id, "target ID")->required();
    CLI::App* targetTest = target->add_subcommand("test", "log in to and out of target ID");
    targetTest->add_option("ID", options.id, "target ID")->required();

    CLI::App* mapping = app.add_subcommand("mapping", "alarm-mapping table");
    mapping->require_subcommand(1);
    CLI::App* mappingList = mapping->add_subcommand("list", "list the mapping rows");
    CLI::App* mappingAdd = mapping->add_subcommand("add", "add a mapping row");
    mappingAdd->add_option("--address", options.address, "alarm device address")->required();
    mappingAdd->add_option("--channel", options.channel, "alarm channel (1 to 1000)")->required();
    mappingAdd->add_option("--key", options.key, "camera device key")->required();
    CLI::App* mappingRemove = mapping->add_subcommand("remove", "remove mapping row ID");
    mappingRemove->add_option("ID", options.id, "mapping row ID")->required();
    CLI::App* mappingImport = mapping->add_subcommand(
        "import", "add the rows of a CSV file (header Address,Channel,DeviceKey)");
    mappingImport->add_option("FILE", options.file, "CSV file")->required();
    CLI::App* mappingExport = mapping->add_subcommand("export", "print the table as CSV");

    CLI::App* device = app.add_subcommand(
        "device",
        "the accounts alarm devices log in with (a running agent reloads after a change)");
    device->require_subcommand(1);
    CLI::App* deviceList =
        device->add_subcommand("list", "list the accounts' logins and descriptions");
    CLI::App* deviceAdd = device->add_subcommand(
        "add", "add an account; the password is read from stdin or a prompt");
    deviceAdd->add_option("LOGIN", options.deviceLogin, "the device's login")->required();
    deviceAdd->add_option("--description", options.description, "which device, where");
    CLI::App* devicePassword = device->add_subcommand(
        "set-password", "give account LOGIN a new password, read from stdin or a prompt");
    devicePassword->add_option("LOGIN", options.deviceLogin, "the device's login")->required();
    CLI::App* deviceRemove = device->add_subcommand("remove", "remove account LOGIN");
    deviceRemove->add_option("LOGIN", options.deviceLogin, "the device's login")->required();

    CLI::App* status =
        app.add_subcommand("status", "per target: last delivery and its result; agent counters");
    CLI::App* check = app.add_subcommand(
        "check", "check Settings/AppSettings.xml and Settings/Hidden.xml as the agent would");
    CLI::App* reload =
        app.add_subcommand("reload", "have the running agent re-read its settings; its result");
    CLI::App* encrypt = app.add_subcommand(
        "encrypt-password", "print the stored form of each password line read from stdin");

    try {
        app.parse(NormalisedArguments(argc, argv));
    } catch (const CLI::ParseError& e) {
        // --help and --version end with 0; every usage error with 2.
        return app.exit(e) == 0 ? 0 : kExitUsage;
    }

    // The control command writes no log files into the agent's folder.
    if (options.verbose) {
        if (CGenericLogger* logger = GetProcessLogger()) {
            logger->SetLevelFlags(1, LOGF_DEBUGGER | LOGF_FUNCTION);
        }
    } else {
        ShutdownProcessLogger();
    }

    std::string home = options.home;
    if (home.empty() && std::getenv("SENTINEX_HOME") == nullptr &&
        std::string(SENTINEX_DEFAULT_HOME).size() > 0) {
        home = SENTINEX_DEFAULT_HOME;
    }
    if (*encrypt) {
        CAppCommandLine line;
        line.home = home;
        return CSentinexApp::EncryptPasswords(line, stdin, stdout);
    }

    CAppCommandLine line;
    line.home = home;
    if (*check) {
        return CSentinexApp::CheckSettings(line);
    }

    CBaseFolder base;
    if (!base.Open(home)) {
        return kExitFailure;
    }
    if (*reload) {
        return Reload(options);
    }
    const bool changing = *targetAdd || *targetSet || *targetRemove || *mappingAdd ||
                          *mappingRemove || *mappingImport || *deviceAdd || *devicePassword ||
                          *deviceRemove;
    // A password is typed before the settings folder is locked for the change.
    TargetFields fields;
    if (*targetAdd || *targetSet) {
        const bool adding = targetAdd->parsed();
        fields = FieldsFrom(options, adding || options.password, adding);
    }
    std::string deviceLogin;
    std::string devicePasswordText;
    if ((*deviceAdd || *devicePassword) &&
        !ReadDeviceAccount(options, deviceAdd->parsed(), deviceLogin, devicePasswordText)) {
        return kExitFailure;
    }
    if (changing ? !base.LoadForChange() : !base.LoadForReading()) {
        return kExitFailure;
    }
    CSettingsEditor editor(base.Settings());
    std::string error;
    auto changed = [&base](bool done, const std::string& what) {
        if (!done) {
            std::cerr << "sentinexctl: " << Shown(what) << "\n";
            return kExitFailure;
        }
        return base.Changed();
    };

    if (*targetList) {
        return TargetList(base, options);
    }
    if (*targetAdd) {
        const int id = editor.AddTarget(fields, error);
        PrintNewID(id, options.json);
        return changed(id > 0, error);
    }
    if (*targetSet) {
        return changed(editor.SetTarget(options.id, fields, error), error);
    }
    if (*targetRemove) {
        return changed(editor.RemoveTarget(options.id, error), error);
    }
    if (*targetTest) {
        return TargetTest(base, options);
    }
    if (*mappingList) {
        return MappingList(base, options);
    }
    if (*mappingAdd) {
        const int id = editor.AddMapping(Utf8ToMbcs(options.address), options.channel,
                                         Utf8ToMbcs(options.key), error);
        PrintNewID(id, options.json);
        return changed(id > 0, error);
    }
    if (*mappingRemove) {
        return changed(editor.RemoveMapping(options.id, error), error);
    }
    if (*mappingImport) {
        return MappingImport(base, options);
    }
    if (*mappingExport) {
        std::cout << editor.ExportMappings();
        return 0;
    }
    if (*deviceList) {
        return DeviceList(base, options);
    }
    if (*deviceAdd) {
        return changed(editor.AddDevice(deviceLogin, devicePasswordText,
                                        Utf8ToMbcs(options.description), error),
                       error);
    }
    if (*devicePassword) {
        return changed(editor.SetDevicePassword(deviceLogin, devicePasswordText, error), error);
    }
    if (*deviceRemove) {
        return changed(editor.RemoveDevice(Utf8ToMbcs(options.deviceLogin), error), error);
    }
    if (*status) {
        return Status(base, options);
    }
    return kExitFailure;
}
