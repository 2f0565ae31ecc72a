/*
 * Checks the application and hidden settings files against the agent's rules and returns every
 * problem as a SettingsFault (file, line, message) instead of stopping at the first. CheckFile
 * reads a file, skipping a missing one, and hands the text to CheckAppSettingsText or
 * CheckHiddenSettingsText. Both parse the text with CXmlCfg and check the root element before
 * anything else. Application settings are loaded into a CLocalAppSettings store, so their JSON
 * lists are read through its typed calls. Hidden settings are matched against the
 * GetHiddenSettingRules table. The parser yields paths, not positions, so lines are found by
 * searching the raw text for start tags.
 */
#include "config/settings_check.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "config/alarm_event_publisher_item.h"
#include "config/alarm_mapping_item.h"
#include "config/intake_device_account.h"
#include "config/intake_options.h"
#include "config/local_app_settings.h"
#include "config/settings_editor.h"
#include "config/xml_cfg.h"
#include "data/json_serializer.h"
#include "foundation/password_cipher.h"
#include "foundation/string_util.h"
#include "net/address_list.h"
#include "net/url_formatter.h"

namespace {

// Named to the parser as repeatable, so each <Setting> gets its own 1-based index in its paths.
constexpr const char* kSettingElement = "Setting";

// Reads the whole file; false with the system's reason when it cannot.
bool ReadWholeFile(const std::string& path, std::string& text, std::string& reason) {
    // Binary mode keeps every byte, so offsets in the text map straight to lines in LineAt.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        reason = std::strerror(errno);
        return false;
    }
    std::ostringstream bytes;
    // Copies the whole stream; bad() afterwards catches a read that failed part-way.
    bytes << in.rdbuf();
    if (in.bad()) {
        reason = std::strerror(errno);
        return false;
    }
    text = bytes.str();
    return true;
}

// The 1-based line of byte `offset` of `text`.
int LineAt(const std::string& text, size_t offset) {
    int line = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        line += text[i] == '\n' ? 1 : 0;
    }
    return line;
}

// The line of the `number`th (1-based) start tag `<name>` or `<name ...>`; 0
// when the text has fewer.
int LineOfStartTag(const std::string& text, const std::string& name, int number, size_t from = 0) {
    const std::string open = "<" + name;
    for (size_t at = text.find(open, from); at != std::string::npos;
         at = text.find(open, at + open.size())) {
        // The next character must end the name, so a search for "<Setting" skips "<Settings>"
        // (next is 's') but matches "<Setting>", "<Setting id=...>" and "<Setting/>". Only these
        // real matches count `number` down.
        const char next = at + open.size() < text.size() ? text[at + open.size()] : '\0';
        if ((next == '>' || next == ' ' || next == '\t' || next == '\r' || next == '\n' ||
             next == '/') &&
            --number == 0) {
            return LineAt(text, at);
        }
    }
    return 0;
}

// The line of the first start tag `<leaf>` after the first `<section>` (a
// hidden setting "Section/Leaf").
int LineOfHiddenSetting(const std::string& text, const std::string& name) {
    // The section runs up to the first '/' and the leaf follows the last one: "Delivery/Mode"
    // searches for "<Mode" from the first "<Delivery". With no slash, or no such section, the
    // search starts at the beginning.
    const size_t slash = name.rfind('/');
    size_t from = 0;
    if (slash != std::string::npos) {
        std::string section = "<";
        section.append(name, 0, name.find('/'));
        const size_t at = text.find(section);
        from = at == std::string::npos ? 0 : at;
    }
    const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    return LineOfStartTag(text, leaf, 1, from);
}

// The parser's "[error near line N]: message" taken apart.
SettingsFault ParseFault(const std::string& file, const std::string& error) {
    SettingsFault fault{file, 0, error, true};
    const std::string prefix = "[error near line ";
    if (error.rfind(prefix, 0) == 0) {
        const size_t close = error.find("]: ", prefix.size());
        if (close != std::string::npos) {
            fault.line = std::atoi(error.c_str() + prefix.size());
            fault.message = error.substr(close + 3);
        }
    }
    return fault;
}

// Reads `text` into `cfg`; adds the faults of the XML itself. False when
// nothing could be read.
bool ParseInto(CXmlCfg& cfg, const std::string& file, const std::string& text,
               const std::vector<std::string>& repeated, std::vector<SettingsFault>& faults) {
    // Whitespace-only text is reported without parsing.
    if (TrimString(text).empty()) {
        faults.push_back({file, 0, "the file is empty", true});
        return false;
    }
    const bool parsed = cfg.ToCfg(text, repeated);
    // A parse error is reported even if ToCfg still returned true; the caller then goes on
    // checking whatever was read.
    if (!cfg.GetParseError().empty()) {
        faults.push_back(ParseFault(file, cfg.GetParseError()));
    } else if (!parsed) {
        faults.push_back({file, 0, "the file holds no XML element", true});
    }
    return parsed;
}

// True only when the trimmed text is one whole decimal number: " 42 " gives 42, while "42s",
// "4.0", "+5" and an out-of-range number fail, since from_chars takes no '+'.
bool ParseWhole(const std::string& text, long long& value) {
    const std::string trimmed = TrimString(text);
    const char* end = trimmed.data() + trimmed.size();
    const auto [stop, error] = std::from_chars(trimmed.data(), end, value);
    return !trimmed.empty() && error == std::errc() && stop == end;
}

bool IsAddress(const std::string& text) {
    // Sized for an IPv6 address, which also holds an IPv4 one; inet_pton returns 1 only for a
    // complete address of that family.
    unsigned char bytes[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

// Why `value` does not fit `kind`; empty when it does.
std::string CheckHiddenValue(HiddenValueKind kind, const std::string& value) {
    long long number = 0;
    // Parsed once here for every numeric kind below. Example: kPort rejects "0" and "70000" but
    // accepts "8080".
    const bool whole = ParseWhole(value, number);
    switch (kind) {
        case HiddenValueKind::kPort:
            return whole && number >= 1 && number <= 65535 ? std::string()
                                                           : "is not a port number from 1 to 65535";
        case HiddenValueKind::kPositive:
            return whole && number > 0 ? std::string() : "is not a whole number above 0";
        case HiddenValueKind::kNonNegative:
            return whole && number >= 0 ? std::string() : "is not a whole number of 0 or more";
        case HiddenValueKind::kSwitch:
            return whole && (number == 0 || number == 1) ? std::string() : "is not 0 or 1";
        case HiddenValueKind::kConcurrency:
            return whole && number >= 1 && number <= 16 ? std::string()
                                                        : "is not a whole number from 1 to 16";
        case HiddenValueKind::kMode: {
            const std::string mode = TrimString(value);
            return EqualsNoCase(mode, "memory") || EqualsNoCase(mode, "durable")
                       ? std::string()
                       : "is not memory or durable";
        }
        case HiddenValueKind::kAddress: {
            const std::string address = TrimString(value);
            // An empty address is accepted.
            return address.empty() || IsAddress(address) ? std::string()
                                                         : "is not an IPv4 or IPv6 address";
        }
        case HiddenValueKind::kKey:
            // Only the length is compared with the default key's length; empty is accepted.
            return value.empty() || value.size() == kDefaultPasswordKey.size()
                       ? std::string()
                       : FormatString("has %zu characters instead of %zu", value.size(),
                                      kDefaultPasswordKey.size());
        case HiddenValueKind::kAddressList: {
            CAddressList list;
            std::string entry;
            // On failure, the entry that Parse left in `entry` is quoted in the message.
            return list.Parse(value, entry) ? std::string()
                                            : "has \"" + EscapeForLog(entry) +
                                                  "\", which is not an IPv4 or IPv6 address or "
                                                  "range";
        }
        case HiddenValueKind::kAuth: {
            IntakeAuthMode mode = IntakeAuthMode::kNone;
            return ReadIntakeAuthMode(value, mode) ? std::string() : "is not none, basic or digest";
        }
        case HiddenValueKind::kText:
            return std::string();
    }
    // Reached only for a value outside the listed kinds, which then passes.
    return std::string();
}

// The faults of one stored target or mapping list.
template <typename Items, typename CheckItem>
void CheckList(CLocalAppSettings& settings, const char* option, const std::string& file, int line,
               const char* what, std::vector<SettingsFault>& faults, CheckItem check) {
    // Every fault of the list carries the line of the <Setting> that holds it. A list that does
    // not deserialize gives one fault, and its items are not examined.
    const std::string text = settings.GetString(kSettingsCategoryLists, option, std::string());
    if (text.empty()) {
        return;
    }
    Items items;
    if (!CJsonSerializer::Deserialize(text, &items)) {
        faults.push_back(
            {file, line, FormatString("%s is not a valid %s list", option, what), true});
        return;
    }
    std::set<int> ids;
    for (const auto& item : items.GetItems()) {
        // An ID below 1 never enters the set, so two items with ID 0 give two "ID 0" faults but no
        // duplicate fault.
        if (item.GetID() < 1) {
            faults.push_back(
                {file, line,
                 FormatString("a %s has the ID %d (IDs start at 1)", what, item.GetID())});
        } else if (!ids.insert(item.GetID()).second) {
            faults.push_back(
                {file, line, FormatString("two %ss have the ID %d", what, item.GetID())});
        }
        // The item-specific problem from `check` is escaped and prefixed with the kind and ID, as
        // in "target 3: TargetUrl ...".
        const std::string problem = check(item);
        if (!problem.empty()) {
            faults.push_back(
                {file, line,
                 FormatString("%s %d: %s", what, item.GetID(), EscapeForLog(problem).c_str())});
        }
    }
}

// The faults of the stored device accounts: the list must read, each login
// keep the editor's rules and be unique, each account have a password.
void CheckDeviceAccounts(CLocalAppSettings& settings, const std::string& file, int line,
                         std::vector<SettingsFault>& faults) {
    const std::string text =
        settings.GetString(kSettingsCategoryLists, kOptionIntakeDeviceAccounts, std::string());
    if (text.empty()) {
        return;
    }
    CIntakeDeviceAccounts accounts;
    if (!CJsonSerializer::Deserialize(text, &accounts)) {
        faults.push_back(
            {file, line,
             FormatString("%s is not a valid device account list", kOptionIntakeDeviceAccounts),
             true});
        return;
    }
    std::set<std::string> logins;
    for (const CIntakeDeviceAccount& account : accounts.GetItems()) {
        const std::string shown = EscapeForLog(account.GetLogin());
        // Only a login that passes the editor's rule enters the duplicate check; the password
        // check runs for every account.
        const std::string problem = CSettingsEditor::CheckDeviceLogin(account.GetLogin());
        if (!problem.empty()) {
            faults.push_back({file, line, "device account: " + problem});
        } else if (!logins.insert(account.GetLogin()).second) {
            faults.push_back(
                {file, line,
                 FormatString("two device accounts have the login \"%s\"", shown.c_str())});
        }
        if (account.GetPassword().empty()) {
            faults.push_back(
                {file, line, FormatString("device account \"%s\" has no password", shown.c_str())});
        }
    }
}

}  // namespace

std::string SettingsFault::Format() const {
    // Example: "app.xml:7: a <Setting> has no <Name>", or "app.xml: the file is empty" when the
    // line is 0.
    return line > 0 ? FormatString("%s:%d: %s", file.c_str(), line, message.c_str())
                    : FormatString("%s: %s", file.c_str(), message.c_str());
}

const std::vector<HiddenSettingRule>& GetHiddenSettingRules() {
    using K = HiddenValueKind;
    // Built once, on first call. Each rule pairs a parser path with the name shown in messages;
    // LineOfHiddenSetting also uses that name to find the line, so its parts must match the
    // element names. The table order sets the order of value faults.
    static const std::vector<HiddenSettingRule> rules = {
        {kHiddenHttpPortPath, "EventServer/HttpPort", K::kPort, false},
        {kHiddenBindAddressPath, "EventServer/BindAddress", K::kAddress, false},
        {kHiddenMaxWorkersPath, "EventServer/MaxWorkers", K::kPositive, false},
        {kHiddenWorkerThreadsPath, "EventServer/WorkerThreads", K::kPositive, false},
        {kHiddenMaxRequestBytesPath, "EventServer/MaxRequestBytes", K::kPositive, false},
        {kHiddenHeaderSecondsPath, "EventServer/HeaderSeconds", K::kPositive, false},
        {kHiddenRequestSecondsPath, "EventServer/RequestSeconds", K::kPositive, false},
        {kHiddenKeepAliveSecondsPath, "EventServer/KeepAliveSeconds", K::kNonNegative, false},
        {kHiddenTlsVerifyPeerPath, "Tls/VerifyPeer", K::kSwitch, true},
        {kHiddenTlsCaFilePath, "Tls/CaFile", K::kText, true},
        {kHiddenPasswordKeyPath, "Security/PasswordKey", K::kKey, false},
        {kHiddenLogMaxDayBytesPath, "Log/MaxDayBytes", K::kPositive, true},
        {kHiddenDeliveryModePath, "Delivery/Mode", K::kMode, false},
        {kHiddenDeliveryConcurrencyPath, "Delivery/Concurrency", K::kConcurrency, false},
        {kHiddenDeliveryRetryInitialPath, "Delivery/RetryInitialMs", K::kPositive, false},
        {kHiddenDeliveryRetryMaxPath, "Delivery/RetryMaxMs", K::kPositive, false},
        {kHiddenDeliveryMaxSpoolPath, "Delivery/MaxSpoolEvents", K::kPositive, false},
        {kHiddenDeliveryMaxAgePath, "Delivery/MaxEventAgeSeconds", K::kNonNegative, false},
        {kHiddenDeliveryExchangeTimeoutPath, "Delivery/ExchangeTimeoutSeconds", K::kPositive,
         false},
        {kHiddenMetricsEnabledPath, "Metrics/Enabled", K::kSwitch, true},
        {kHiddenMetricsAllowedPeersPath, "Metrics/AllowedPeers", K::kAddressList, true},
        {kHiddenIntakeAllowedPeersPath, "Intake/AllowedPeers", K::kAddressList, true},
        {kHiddenIntakeMatchPeerPath, "Intake/MatchPeerAddress", K::kSwitch, true},
        {kHiddenIntakeGatewaysPath, "Intake/Gateways", K::kAddressList, true},
        {kHiddenIntakeAuthPath, "Intake/Auth", K::kAuth, true},
        {kHiddenIntakeBasicOverHttpPath, "Intake/AllowBasicOverHttp", K::kSwitch, true},
        {kHiddenIntakeTrustProxyPath, "Intake/TrustProxy", K::kSwitch, true},
        {kHiddenIntakeTlsCertificatePath, "Intake/TlsCertificate", K::kText, true},
        {kHiddenIntakeTlsKeyPath, "Intake/TlsKey", K::kText, true},
        {kHiddenIntakeTlsClientCaPath, "Intake/TlsClientCa", K::kText, true},
    };
    return rules;
}

namespace {

// The faults `checkText` finds in the file at `path`; none when it is missing.
std::vector<SettingsFault> CheckFile(const std::string& path,
                                     std::vector<SettingsFault> (*checkText)(const std::string&,
                                                                             const std::string&)) {
    std::string text;
    std::string reason;
    // Only a file that does not exist is skipped; any other access failure falls through to the
    // read, which reports the reason.
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
        return {};
    }
    if (!ReadWholeFile(path, text, reason)) {
        return {{path, 0, "cannot be read: " + reason, true}};
    }
    return checkText(path, text);
}

}  // namespace

std::vector<SettingsFault> CSettingsCheck::CheckAppSettings(const std::string& path) {
    return CheckFile(path, &CSettingsCheck::CheckAppSettingsText);
}

std::vector<SettingsFault> CSettingsCheck::CheckHiddenSettings(const std::string& path) {
    return CheckFile(path, &CSettingsCheck::CheckHiddenSettingsText);
}

std::vector<SettingsFault> CSettingsCheck::CheckBaseFolder() {
    // Application faults come first, then hidden ones.
    std::vector<SettingsFault> faults = CheckAppSettings(GetAppSettingsPath());
    for (SettingsFault& fault : CheckHiddenSettings(GetHiddenSettingsPath())) {
        faults.push_back(std::move(fault));
    }
    return faults;
}

std::vector<SettingsFault> CSettingsCheck::CheckAppSettingsText(const std::string& file,
                                                                const std::string& text) {
    std::vector<SettingsFault> faults;
    CXmlCfg cfg;
    if (!ParseInto(cfg, file, text, {kSettingElement}, faults)) {
        return faults;
    }
    // The first recorded path must be the root "$Settings$"; otherwise nothing more is checked.
    if (cfg.GetTokenCount() == 0 || cfg.GetTokenPath(0) != "$Settings$") {
        faults.push_back({file, 1, "the root element must be <Settings>", true});
        return faults;
    }
    // Every setting: a name, a whole-number category. The settings go into a
    // store of the agent's own kind, which reads the lists below.
    CLocalAppSettings settings;  // loaded from no file: never saved
    // The open batch makes each SetValue return without trying to save; with no path loaded,
    // EndUpdate writes nothing either.
    settings.BeginUpdate();
    const int count = cfg.GetRepeatCount("$Settings$$Setting$");
    int listsLine[2] = {0, 0};
    int accountsLine = 0;
    for (int i = 1; i <= count; ++i) {
        const std::string setting = FormatString("$Settings$$Setting%%%d$", i);
        // Assumes the i-th <Setting> tag in the text is the i-th parsed entry. The line is 0 when
        // no tag is found, and Format then leaves it out.
        const int line = LineOfStartTag(text, kSettingElement, i);
        std::string name;
        // A setting without a name is reported and not stored.
        if (!cfg.Lookup(setting + "$Name$", name) || name.empty()) {
            faults.push_back({file, line, "a <Setting> has no <Name>", true});
            continue;
        }
        std::string category;
        long long number = 0;
        // A missing category leaves `number` at 0, so the setting goes into category 0; a
        // malformed one is reported, but the setting is still stored.
        if (cfg.Lookup(setting + "$Category$", category) && !ParseWhole(category, number)) {
            faults.push_back({file, line,
                              FormatString("the <Category> of %s is not a whole number",
                                           EscapeForLog(name).c_str())});
        }
        settings.SetValue(static_cast<int32_t>(number), name, cfg.Lookup(setting + "$Value$"));
        // Records where each list sits for its later faults; when a name repeats, the later
        // setting's line and value win.
        if (name == kOptionAlarmEventPubItems) {
            listsLine[0] = line;
        } else if (name == kOptionAlarmMappingItems) {
            listsLine[1] = line;
        } else if (name == kOptionIntakeDeviceAccounts) {
            accountsLine = line;
        } else if (name == kOptionLastAlarmEventPubItemID ||
                   name == kOptionLastAlarmMappingItemID) {
            const std::string value = cfg.Lookup(setting + "$Value$");
            // An empty value is allowed; any other must be a whole number of 0 or more.
            if (!value.empty() && (!ParseWhole(value, number) || number < 0)) {
                faults.push_back(
                    {file, line,
                     FormatString("%s is not a whole number of 0 or more", name.c_str())});
            }
        }
    }
    settings.EndUpdate();
    // The lists are checked after the loop, from the values the store ends up holding.
    CheckList<CAlarmEventPublisherItems>(
        settings, kOptionAlarmEventPubItems, file, listsLine[0], "target", faults,
        [](const CAlarmEventPublisherItem& target) {
            // A URL problem returns at once, so this check gives at most one problem per target.
            const std::string url = CheckServerUrl(target.GetTargetUrl());
            if (!url.empty()) {
                return "TargetUrl \"" + target.GetTargetUrl() + "\": " + url;
            }
            const int auth = target.GetTargetAuthMethod();
            // The accepted auth methods are the range from kAuthQuery to kAuthDigest inclusive.
            if (auth < CAlarmEventPublisherItem::kAuthQuery ||
                auth > CAlarmEventPublisherItem::kAuthDigest) {
                return FormatString("TargetAuthMethod %d is not 0, 1 or 2", auth);
            }
            return std::string();
        });
    CheckList<CAlarmMappingItems>(settings, kOptionAlarmMappingItems, file, listsLine[1], "mapping",
                                  faults, [](const CAlarmMappingItem& row) {
                                      return CSettingsEditor::CheckMapping(
                                          row.GetAlarmDeviceAddress(), row.GetAlarmChannel(),
                                          row.GetDeviceKey());
                                  });
    // accountsLine stays 0 when no accounts setting was seen; the stored text is then empty and
    // nothing is checked.
    CheckDeviceAccounts(settings, file, accountsLine, faults);
    return faults;
}

std::vector<SettingsFault> CSettingsCheck::CheckHiddenSettingsText(const std::string& file,
                                                                   const std::string& text) {
    std::vector<SettingsFault> faults;
    CXmlCfg cfg;
    // No element of this file is repeatable.
    if (!ParseInto(cfg, file, text, {}, faults)) {
        return faults;
    }
    // The first recorded path must be the root "$Hidden$".
    if (cfg.GetTokenCount() == 0 || cfg.GetTokenPath(0) != "$Hidden$") {
        faults.push_back({file, 1, "the root element must be <Hidden>", true});
        return faults;
    }
    const std::vector<HiddenSettingRule>& rules = GetHiddenSettingRules();
    // Every recorded path is checked, the root and section elements included. The root counts as
    // known because it starts every rule path.
    for (size_t i = 0; i < cfg.GetTokenCount(); ++i) {
        const std::string path = cfg.GetTokenPath(i);
        bool known = false;
        for (const HiddenSettingRule& rule : rules) {
            const std::string rulePath = rule.path;
            // A section ("$Hidden$$Tls$") is the start of a setting's path.
            if (rulePath == path ||
                (rulePath.rfind(path, 0) == 0 && rulePath[path.size()] == '$')) {
                known = true;
                break;
            }
        }
        if (!known) {
            // "$Hidden$$Tls$$Verify$" is shown as "Tls/Verify".
            const std::string inner = path.size() > 2 ? path.substr(1, path.size() - 2) : path;
            // Each part after a "$$" becomes one name part, so the root before the first "$$" is
            // dropped.
            std::string shown;
            size_t start = inner.find("$$");
            while (start != std::string::npos) {
                const size_t next = inner.find("$$", start + 2);
                if (!shown.empty()) {
                    shown.push_back('/');
                }
                const size_t length = next == std::string::npos ? inner.size() : next;
                shown.append(inner, start + 2, length - start - 2);
                start = next;
            }
            faults.push_back(
                {file, LineOfHiddenSetting(text, shown), "unknown setting " + EscapeForLog(shown)});
        }
    }
    for (const HiddenSettingRule& rule : rules) {
        std::string value;
        // Only settings present in the file are checked, in rule order.
        if (!cfg.Lookup(rule.path, value)) {
            continue;
        }
        const std::string problem = CheckHiddenValue(rule.kind, value);
        if (!problem.empty()) {
            // Example: EventServer/HttpPort "0" is not a port number from 1 to 65535.
            faults.push_back({file, LineOfHiddenSetting(text, rule.name),
                              FormatString("%s \"%s\" %s", rule.name, EscapeForLog(value).c_str(),
                                           problem.c_str())});
        }
    }
    if (faults.empty()) {
        // Settings that only make sense together.
        CIntakeOptions intake;
        std::string error;
        // Runs only when every single setting passed, so GetIntakeOptions sees values of the right
        // form; its error is placed at the line of <Intake>.
        if (!GetIntakeOptions(cfg, intake, error)) {
            faults.push_back({file, LineOfHiddenSetting(text, "Intake"), error});
        }
    }
    return faults;
}
