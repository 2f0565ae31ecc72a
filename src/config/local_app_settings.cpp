/*
 * Gives the program's named options typed getters and setters on top of CLocalSettings, and reads
 * the hidden start-up settings from a CXmlCfg with range checks and defaults. The configuration
 * lists are stored as JSON text in the lists category through ReadList and WriteList. Storing
 * publisher or mapping items first raises the stored highest-ID value, so that value only grows,
 * and MergeValue keeps that rule when two saves meet. Passwords are stored encrypted and returned
 * in clear. Most hidden getters accept a value only when it parses and lies in range, and
 * otherwise return their default; only the port, the password key and the delivery mode log an
 * ERROR line.
 */
#include "config/local_app_settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "config/atomic_file.h"
#include "config/xml_cfg.h"
#include "data/json_serializer.h"
#include "data/serialization_info.h"
#include "foundation/logger.h"
#include "foundation/password_cipher.h"
#include "foundation/process_info.h"
#include "foundation/string_util.h"

namespace {

// Reads a stored list; an unreadable text leaves `items` empty.
template <typename Items>
bool ReadList(CLocalAppSettings& settings, const char* name, Items& items) {
    // A missing option and an empty stored text both count as an empty list, and `items` is left
    // as the caller passed it.
    const std::string text = settings.GetString(kSettingsCategoryLists, name, std::string());
    if (text.empty()) {
        return true;
    }
    // Parsing into a separate list leaves `items` unchanged when Deserialize fails.
    Items parsed;
    if (!CJsonSerializer::Deserialize(text, &parsed)) {
        return false;
    }
    items = std::move(parsed);
    return true;
}

template <typename Items>
bool WriteList(CLocalAppSettings& settings, const char* name, const Items& items) {
    CSerializationInfo info;
    info.SetArray(true);
    items.Serialize(info);
    std::string text;
    CJsonSerializer::Serialize(info, text);
    // SetString's result is returned as is, so a failed save reaches the Option_Set callers.
    return settings.SetString(kSettingsCategoryLists, name, text);
}

template <typename Items>
int LargestID(const Items& items) {
    // Starting at 0 means that an empty list, or one holding only IDs below 1, gives 0.
    int largest = 0;
    for (const auto& item : items.GetItems()) {
        largest = std::max(largest, item.GetID());
    }
    return largest;
}

constexpr const char* kBlanks = " \t\r\n";
constexpr int kMinPort = 1;
constexpr int kMaxPort = 65535;

// The file the hidden settings came from, for log lines.
std::string HiddenFileName(const CXmlCfg& hidden) {
    // When the store was not loaded from a file, the computed Hidden.xml path is used, so log
    // lines still name a file.
    return hidden.GetFilePath().empty() ? GetHiddenSettingsPath() : hidden.GetFilePath();
}

// The hidden value at `path` when the element exists and holds a decimal
// number (leading whitespace and a sign allowed).
bool LookupNumber(const CXmlCfg& hidden, const char* path, long long& number) {
    std::string text;
    if (!hidden.Lookup(path, text)) {
        return false;
    }
    const char* start = text.c_str();
    char* end = nullptr;
    // strtoll accepts leading whitespace and a sign and ignores trailing text, so "12abc" gives
    // 12; out-of-range values are clamped to the long long limits, and end == start means no digit
    // was read.
    number = std::strtoll(start, &end, 10);
    return end != start;
}

}  // namespace

std::string CLocalAppSettings::Option_GetUILanguage() {
    return GetString(kSettingsCategoryGeneral, kOptionUILanguage, kDefaultUILanguage);
}

std::string CLocalAppSettings::Option_GetDatabaseAddress() {
    return GetString(kSettingsCategoryGeneral, kOptionDatabaseAddress, kDefaultDatabaseAddress);
}

std::string CLocalAppSettings::Option_GetDatabaseLoginID() {
    return GetString(kSettingsCategoryGeneral, kOptionDatabaseLoginID, kDefaultDatabaseLoginID);
}

std::string CLocalAppSettings::Option_GetDatabaseName() {
    return GetString(kSettingsCategoryGeneral, kOptionDatabaseName, kDefaultDatabaseName);
}

std::string CLocalAppSettings::Option_GetSystemLoginID() {
    return GetString(kSettingsCategoryGeneral, kOptionSystemLoginID, kDefaultSystemLoginID);
}

std::string CLocalAppSettings::Option_GetDatabasePassword() {
    // The default is encrypted first, so a stored text and the default both take the same
    // DecryptPassword path.
    return DecryptPassword(GetString(kSettingsCategoryGeneral, kOptionDatabasePassword,
                                     EncryptPassword(kDefaultDatabasePassword)));
}

std::string CLocalAppSettings::Option_GetSystemPassword() {
    return DecryptPassword(GetString(kSettingsCategoryGeneral, kOptionSystemPassword,
                                     EncryptPassword(kDefaultSystemPassword)));
}

CAlarmEventPublisherItems CLocalAppSettings::Option_GetAlarmEventPublisherItems() {
    CAlarmEventPublisherItems items;
    // A damaged list is logged and returned empty, never in part.
    if (!ReadList(*this, kOptionAlarmEventPubItems, items)) {
        SX_LOG("ERROR - Error raised when deserialize data synchronizer items.\r\n");
    }
    return items;
}

CAlarmMappingItems CLocalAppSettings::Option_GetAlarmMappingItems() {
    CAlarmMappingItems items;
    if (!ReadList(*this, kOptionAlarmMappingItems, items)) {
        SX_LOG("ERROR - Error raised when deserialize data synchronizer items.\r\n");
    }
    return items;
}

CIntakeDeviceAccounts CLocalAppSettings::Option_GetIntakeDeviceAccounts() {
    CIntakeDeviceAccounts accounts;
    if (!ReadList(*this, kOptionIntakeDeviceAccounts, accounts)) {
        SX_LOG("ERROR - %s is not a valid device account list; no device account is used.\r\n",
               kOptionIntakeDeviceAccounts);
    }
    return accounts;
}

bool CLocalAppSettings::Option_SetIntakeDeviceAccounts(const CIntakeDeviceAccounts& accounts) {
    return WriteList(*this, kOptionIntakeDeviceAccounts, accounts);
}

bool CLocalAppSettings::Option_SetAlarmEventPublisherItems(const CAlarmEventPublisherItems& items) {
    // The highest-ID setting is raised before the list is written, so it stays raised even when
    // the write fails.
    RaiseLastID(kOptionLastAlarmEventPubItemID, LargestID(items));
    return WriteList(*this, kOptionAlarmEventPubItems, items);
}

bool CLocalAppSettings::Option_SetAlarmMappingItems(const CAlarmMappingItems& items) {
    RaiseLastID(kOptionLastAlarmMappingItemID, LargestID(items));
    return WriteList(*this, kOptionAlarmMappingItems, items);
}

int CLocalAppSettings::Option_GetLastAlarmEventPublisherItemID() {
    // The max also covers a list that was stored without its highest-ID setting: a stored 5 and a
    // largest item ID of 7 give 7.
    return std::max(GetInt(kSettingsCategoryLists, kOptionLastAlarmEventPubItemID, 0),
                    LargestID(Option_GetAlarmEventPublisherItems()));
}

int CLocalAppSettings::Option_GetLastAlarmMappingItemID() {
    return std::max(GetInt(kSettingsCategoryLists, kOptionLastAlarmMappingItemID, 0),
                    LargestID(Option_GetAlarmMappingItems()));
}

void CLocalAppSettings::RaiseLastID(const char* name, int id) {
    // The value is only ever raised: an id of 3 against a stored 5 leaves 5 in place.
    if (id > GetInt(kSettingsCategoryLists, name, 0)) {
        StoreValue(kSettingsCategoryLists, name, std::to_string(id));
    }
}

std::string CLocalAppSettings::MergeValue(int32_t category, const std::string& name,
                                          const std::string* theirs, const std::string& ours) {
    // Only the two highest-ID settings in the lists category are merged specially; every other
    // value keeps ours.
    const bool lastID =
        category == kSettingsCategoryLists &&
        (name == kOptionLastAlarmEventPubItemID || name == kOptionLastAlarmMappingItemID);
    // atoll reads non-numeric text as 0. A missing theirs, or a theirs that is not higher, keeps
    // ours, while theirs "9" against ours "7" gives "9".
    if (lastID && theirs != nullptr && std::atoll(theirs->c_str()) > std::atoll(ours.c_str())) {
        return *theirs;
    }
    return ours;
}

std::string GetSettingsFolder() {
    return JoinPath(GetBaseFolder(), "Settings");
}

std::string GetLogFolder() {
    return JoinPath(GetBaseFolder(), "Log");
}

std::string GetLanguageFolder() {
    return JoinPath(GetBaseFolder(), "Language");
}

std::string GetDataFolder() {
    return JoinPath(GetBaseFolder(), "Data");
}

std::string GetAppSettingsPath() {
    return JoinPath(GetSettingsFolder(), "AppSettings.xml");
}

std::string GetDefaultAppSettingsPath() {
    return JoinPath(GetSettingsFolder(), "AppSettings_Default.xml");
}

std::string GetHiddenSettingsPath() {
    return JoinPath(GetSettingsFolder(), "Hidden.xml");
}

bool CopyDefaultAppSettings() {
    std::error_code ec;
    // Succeeds without copying when AppSettings.xml already exists or there is no default to copy
    // from.
    if (std::filesystem::exists(GetAppSettingsPath(), ec) ||
        !std::filesystem::exists(GetDefaultAppSettingsPath(), ec)) {
        return true;
    }
    std::string text;
    if (!ReadTextFile(GetDefaultAppSettingsPath(), text) ||
        !WriteFileAtomically(GetAppSettingsPath(), text)) {
        SX_LOG(
            "ERROR - Error raised when copy default AppSettings.xml file. The error code is "
            "%d\r\n",
            errno);
        return false;
    }
    return true;
}

void LoadHiddenSettings(CXmlCfg& hidden) {
    const std::string path = GetHiddenSettingsPath();
    std::error_code ec;
    // exists with an error code returns false when the check fails, so a filesystem error is
    // handled like a missing file and the defaults are written.
    if (!std::filesystem::exists(path, ec)) {
        // A first start: no fault, so no ERROR line for the journal.
        SX_LOG("INFO - '%s' is missing: written with the defaults\r\n", path.c_str());
        hidden.ToCfg(kDefaultHiddenSettings);
        hidden.SaveFile(path);
        return;
    }
    if (hidden.LoadFile(path)) {
        return;
    }
    hidden.ToCfg(kDefaultHiddenSettings);
    hidden.SaveFile();
}

int GetEventServerHttpPort(const CXmlCfg& hidden) {
    std::string text;
    if (!hidden.Lookup(kHiddenHttpPortPath, text)) {
        return kDefaultEventServerHttpPort;
    }
    // The text is trimmed by hand because from_chars accepts neither leading blanks nor a '+'
    // sign. Requiring stop == end rejects "85x", and an all-blank text leaves first at npos and
    // reaches the ERROR line.
    const size_t first = text.find_first_not_of(kBlanks);
    const size_t last = text.find_last_not_of(kBlanks);
    int port = 0;
    if (first != std::string::npos) {
        const char* begin = text.data() + first;
        const char* end = text.data() + last + 1;
        const auto [stop, error] = std::from_chars(begin, end, port);
        if (error == std::errc() && stop == end && port >= kMinPort && port <= kMaxPort) {
            return port;
        }
    }
    SX_LOG(
        "ERROR - HttpPort '%s' in '%s' is not a port number from %d to %d; the default %d "
        "is used.\r\n",
        EscapeForLog(text).c_str(), HiddenFileName(hidden).c_str(), kMinPort, kMaxPort,
        kDefaultEventServerHttpPort);
    return kDefaultEventServerHttpPort;
}

bool GetTlsVerifyPeer(const CXmlCfg& hidden) {
    long long number = 0;
    // A missing or non-numeric element keeps verification on; only a number equal to 0 turns it
    // off, so "0" is off and "2" is on.
    return LookupNumber(hidden, kHiddenTlsVerifyPeerPath, number) ? number != 0 : true;
}

std::string GetTlsCaFile(const CXmlCfg& hidden) {
    return hidden.Lookup(kHiddenTlsCaFilePath);
}

int GetEventServerMaxWorkers(const CXmlCfg& hidden) {
    long long number = 0;
    if (LookupNumber(hidden, kHiddenMaxWorkersPath, number) && number > 0) {
        // Capping at INT_MAX keeps a value such as 5000000000 from wrapping in the cast.
        return static_cast<int>(std::min<long long>(number, std::numeric_limits<int>::max()));
    }
    return kDefaultEventServerMaxWorkers;
}

int64_t GetEventServerMaxRequestBytes(const CXmlCfg& hidden) {
    long long number = 0;
    if (LookupNumber(hidden, kHiddenMaxRequestBytesPath, number) && number > 0) {
        // Zero and negative numbers give the default; they do not remove the limit.
        return number;
    }
    return kDefaultEventServerMaxRequestBytes;
}

std::string GetHiddenPasswordKey(const CXmlCfg& hidden) {
    std::string key = hidden.Lookup(kHiddenPasswordKeyPath);
    // A blank result from Lookup selects kDefaultPasswordKey.
    return key.empty() ? std::string(kDefaultPasswordKey) : key;
}

bool ApplyHiddenPasswordKey(const CXmlCfg& hidden) {
    const std::string key = GetHiddenPasswordKey(hidden);
    if (SetPasswordKey(key)) {
        return true;
    }
    // Only the key's size is logged, beside the size of kDefaultPasswordKey, so the key text does
    // not reach the log.
    SX_LOG("ERROR - PasswordKey in '%s' has %zu bytes instead of %zu; it is not used.\r\n",
           HiddenFileName(hidden).c_str(), key.size(), kDefaultPasswordKey.size());
    return false;
}

int64_t GetLogMaxDayBytes(const CXmlCfg& hidden) {
    long long number = 0;
    if (LookupNumber(hidden, kHiddenLogMaxDayBytesPath, number) && number > 0) {
        return number;
    }
    return kDefaultLogMaxDayBytes;
}

namespace {

// A positive hidden number at `path` (capped to an int), else `fallback`.
int LookupPositive(const CXmlCfg& hidden, const char* path, int fallback) {
    long long number = 0;
    if (LookupNumber(hidden, path, number) && number > 0) {
        return static_cast<int>(std::min<long long>(number, std::numeric_limits<int>::max()));
    }
    return fallback;
}

}  // namespace

int GetEventServerWorkerThreads(const CXmlCfg& hidden) {
    return LookupPositive(hidden, kHiddenWorkerThreadsPath, kDefaultEventServerWorkerThreads);
}

int GetEventServerHeaderSeconds(const CXmlCfg& hidden) {
    return LookupPositive(hidden, kHiddenHeaderSecondsPath, kDefaultEventServerHeaderSeconds);
}

int GetEventServerRequestSeconds(const CXmlCfg& hidden) {
    return LookupPositive(hidden, kHiddenRequestSecondsPath, kDefaultEventServerRequestSeconds);
}

int GetEventServerKeepAliveSeconds(const CXmlCfg& hidden) {
    // A stored 0 or negative number gives the same 0 as a missing element.
    return LookupPositive(hidden, kHiddenKeepAliveSecondsPath, 0);
}

std::string GetEventServerBindAddress(const CXmlCfg& hidden) {
    return TrimString(hidden.Lookup(kHiddenBindAddressPath));
}

CDeliveryOptions GetDeliveryOptions(const CXmlCfg& hidden) {
    CDeliveryOptions options;
    const std::string mode = TrimString(hidden.Lookup(kHiddenDeliveryModePath));
    // The mode word is matched case-insensitively after trimming. Empty and "memory" keep the
    // default without a log line, and any other word keeps it with an ERROR line.
    if (EqualsNoCase(mode, "durable")) {
        options.mode = CDeliveryOptions::Mode::kDurable;
    } else if (!mode.empty() && !EqualsNoCase(mode, "memory")) {
        SX_LOG(
            "ERROR - Delivery Mode '%s' in '%s' is neither memory nor durable; memory is "
            "used.\r\n",
            EscapeForLog(mode).c_str(), HiddenFileName(hidden).c_str());
    }
    long long number = 0;
    // A number below kMinConcurrency or above kMaxConcurrency is dropped without a log line, and
    // the CDeliveryOptions default stays.
    if (LookupNumber(hidden, kHiddenDeliveryConcurrencyPath, number) &&
        number >= CDeliveryOptions::kMinConcurrency &&
        number <= CDeliveryOptions::kMaxConcurrency) {
        options.concurrency = static_cast<int>(number);
    }
    if (LookupNumber(hidden, kHiddenDeliveryRetryInitialPath, number) && number > 0 &&
        number <= std::numeric_limits<int32_t>::max()) {
        options.retryInitialMs = static_cast<uint32_t>(number);
    }
    if (LookupNumber(hidden, kHiddenDeliveryRetryMaxPath, number) && number > 0 &&
        number <= std::numeric_limits<int32_t>::max()) {
        options.retryMaxMs = static_cast<uint32_t>(number);
    }
    // This runs after both retry values are read, so a stored initial 5000 with a max of 2000
    // gives a max of 5000.
    options.retryMaxMs = std::max(options.retryMaxMs, options.retryInitialMs);
    if (LookupNumber(hidden, kHiddenDeliveryMaxSpoolPath, number) && number > 0) {
        options.maxSpoolEvents = number;
    }
    // Unlike the other numbers, 0 is accepted here; negative values keep the default.
    if (LookupNumber(hidden, kHiddenDeliveryMaxAgePath, number) && number >= 0) {
        options.maxEventAgeSeconds = number;
    }
    if (LookupNumber(hidden, kHiddenDeliveryExchangeTimeoutPath, number) && number > 0 &&
        number <= CDeliveryOptions::kMaxExchangeTimeoutSeconds) {
        options.exchangeTimeoutSeconds = static_cast<int>(number);
    }
    return options;
}

bool GetMetricsEnabled(const CXmlCfg& hidden) {
    long long number = 0;
    // As with TLS verification, metrics stay on unless a number equal to 0 is stored.
    return LookupNumber(hidden, kHiddenMetricsEnabledPath, number) ? number != 0 : true;
}
