#pragma once
// CLocalAppSettings: the program's settings (Settings/AppSettings.xml). It is a
// CLocalSettings that knows the names, categories and defaults of the options,
// keeps the configuration lists (publish targets, alarm mappings, the alarm
// devices' accounts) as JSON text, and stores passwords encrypted (callers
// only see them in clear).
//
// Also here: where the program's folders and files are, and the hidden
// settings file (Settings/Hidden.xml) with the event port and the operational
// limits, read through a CXmlCfg that the application keeps.
//
// Any thread may call the option getters and setters (CLocalSettings locks).
// The hidden-settings functions read a store that is written only at start-up.

#include <cstdint>
#include <string>

#include "config/alarm_event_publisher_item.h"
#include "config/alarm_mapping_item.h"
#include "config/delivery_options.h"
#include "config/intake_device_account.h"
#include "config/local_settings.h"

class CXmlCfg;

// Categories of the options.
inline constexpr int32_t kSettingsCategoryGeneral = 0;
inline constexpr int32_t kSettingsCategoryLists = 1;

// Option names (category 0 unless noted) and defaults.
inline constexpr const char* kOptionUILanguage = "UILanguage";
inline constexpr const char* kOptionDatabaseAddress = "DatabaseAddress";
inline constexpr const char* kOptionDatabasePort = "DatabasePort";
inline constexpr const char* kOptionDatabaseLoginID = "DatabaseLoginID";
inline constexpr const char* kOptionDatabasePassword = "DatabasePassword";
inline constexpr const char* kOptionDatabaseName = "DatabaseName";
inline constexpr const char* kOptionSystemLoginID = "SystemLoginID";
inline constexpr const char* kOptionSystemPassword = "SystemPassword";
// The desktop agent's main window size in pixels, saved when the agent ends;
// missing or 0 means the window's template size.
inline constexpr const char* kOptionMainWindowWidth = "MainWindowWidth";
inline constexpr const char* kOptionMainWindowHeight = "MainWindowHeight";
// Whether the desktop agent shows a notification when a target starts
// failing: 1 (the default, also when missing) or 0.
inline constexpr const char* kOptionNotifyTargetFailing = "NotifyTargetFailing";
inline constexpr int kDefaultNotifyTargetFailing = 1;
inline constexpr const char* kOptionAlarmEventPubItems = "AlarmEventPubItems";  // category 1
inline constexpr const char* kOptionAlarmMappingItems = "AlarmMappingItems";    // category 1
// The accounts alarm devices log in with at the alarm endpoint (category 1).
inline constexpr const char* kOptionIntakeDeviceAccounts = "IntakeDeviceAccounts";
// The highest ID ever given to a target and to a mapping row (category 1):
// a removed element's ID is never given again, so nothing keyed by an ID (a
// spooled event, a status file) can pass to a later element.
inline constexpr const char* kOptionLastAlarmEventPubItemID = "LastAlarmEventPubItemID";
inline constexpr const char* kOptionLastAlarmMappingItemID = "LastAlarmMappingItemID";

inline constexpr const char* kDefaultUILanguage = "Auto";
inline constexpr const char* kDefaultDatabaseAddress = "127.0.0.1";
inline constexpr int kDefaultDatabasePort = 3306;
inline constexpr const char* kDefaultDatabaseLoginID = "root";
inline constexpr const char* kDefaultDatabasePassword = "tovalmerqinsa";
inline constexpr const char* kDefaultDatabaseName = "veltrin";
inline constexpr const char* kDefaultSystemLoginID = "admin";
inline constexpr const char* kDefaultSystemPassword = "pavro";

class CLocalAppSettings : public CLocalSettings {
  public:
    CLocalAppSettings() = default;
    ~CLocalAppSettings() override = default;

    // The stored text, or the default when it is missing or empty.
    std::string Option_GetUILanguage();
    std::string Option_GetDatabaseAddress();
    std::string Option_GetDatabaseLoginID();
    std::string Option_GetDatabaseName();
    std::string Option_GetSystemLoginID();
    // The password in clear (the default password when none is stored).
    std::string Option_GetDatabasePassword();
    std::string Option_GetSystemPassword();

    // The stored lists; an empty list when none is stored, and an empty list
    // with an ERROR line when the stored text is not a valid list.
    CAlarmEventPublisherItems Option_GetAlarmEventPublisherItems();
    CAlarmMappingItems Option_GetAlarmMappingItems();
    // Stores the list as JSON text (an empty list as the empty text), and
    // raises the list's highest-ID-ever setting to its largest ID. True when
    // it was stored and saved, or stored while an update batch is open.
    bool Option_SetAlarmEventPublisherItems(const CAlarmEventPublisherItems& items);
    bool Option_SetAlarmMappingItems(const CAlarmMappingItems& items);

    // The alarm devices' accounts; an empty list when none is stored, and an
    // empty list with an ERROR line when the stored text is not a valid list
    // (so that no device passes on a damaged list).
    CIntakeDeviceAccounts Option_GetIntakeDeviceAccounts();
    // Stores the accounts as JSON text (an empty list as the empty text), each
    // password in its stored, encrypted form. True when it was stored and
    // saved, or stored while an update batch is open.
    [[nodiscard]] bool Option_SetIntakeDeviceAccounts(const CIntakeDeviceAccounts& accounts);

    // The highest ID ever given: the larger of the stored highest-ID setting
    // and the largest ID among the stored elements; 0 when there is neither
    // (IDs below 1 never raise it). New IDs are given after it.
    int Option_GetLastAlarmEventPublisherItemID();
    int Option_GetLastAlarmMappingItemID();

  protected:
    // Two programs that saved the same highest-ID setting keep the higher.
    std::string MergeValue(int32_t category, const std::string& name, const std::string* theirs,
                           const std::string& ours) override;

  private:
    void RaiseLastID(const char* name, int id);
};

// Folders and files below the base folder (GetBaseFolder), joined with "/".
std::string GetSettingsFolder();          // <base>/Settings
std::string GetLogFolder();               // <base>/Log
std::string GetLanguageFolder();          // <base>/Language
std::string GetDataFolder();              // <base>/Data
std::string GetAppSettingsPath();         // <settings>/AppSettings.xml
std::string GetDefaultAppSettingsPath();  // <settings>/AppSettings_Default.xml
std::string GetHiddenSettingsPath();      // <settings>/Hidden.xml

// When AppSettings.xml is missing and AppSettings_Default.xml exists, makes
// AppSettings.xml a copy of it, readable by its owner only (it will hold
// passwords). False, with an ERROR line, when the copy could not be made.
bool CopyDefaultAppSettings();

// Hidden settings (Settings/Hidden.xml).
inline constexpr const char* kHiddenHttpPortPath = "$Hidden$$EventServer$$HttpPort$";
inline constexpr const char* kHiddenMaxWorkersPath = "$Hidden$$EventServer$$MaxWorkers$";
inline constexpr const char* kHiddenMaxRequestBytesPath = "$Hidden$$EventServer$$MaxRequestBytes$";
inline constexpr const char* kHiddenTlsVerifyPeerPath = "$Hidden$$Tls$$VerifyPeer$";
inline constexpr const char* kHiddenTlsCaFilePath = "$Hidden$$Tls$$CaFile$";
inline constexpr const char* kHiddenPasswordKeyPath = "$Hidden$$Security$$PasswordKey$";
inline constexpr const char* kHiddenWorkerThreadsPath = "$Hidden$$EventServer$$WorkerThreads$";
inline constexpr const char* kHiddenHeaderSecondsPath = "$Hidden$$EventServer$$HeaderSeconds$";
inline constexpr const char* kHiddenRequestSecondsPath = "$Hidden$$EventServer$$RequestSeconds$";
inline constexpr const char* kHiddenKeepAliveSecondsPath =
    "$Hidden$$EventServer$$KeepAliveSeconds$";
inline constexpr const char* kHiddenBindAddressPath = "$Hidden$$EventServer$$BindAddress$";
// The document written when Hidden.xml is missing or unreadable.
inline constexpr const char* kDefaultHiddenSettings =
    "<Hidden>\r\n\t<EventServer>\r\n\t\t<HttpPort>85</HttpPort>\r\n\t</EventServer>\r\n"
    "</Hidden>\r\n";
inline constexpr int kDefaultEventServerHttpPort = 85;
inline constexpr int kDefaultEventServerMaxWorkers = 256;
inline constexpr int64_t kDefaultEventServerMaxRequestBytes = 1024 * 1024;
inline constexpr int kDefaultEventServerWorkerThreads = 0;  // the server's own choice
inline constexpr int kDefaultEventServerHeaderSeconds = 10;
inline constexpr int kDefaultEventServerRequestSeconds = 30;

// Loads Hidden.xml into `hidden`; when it cannot be read or has no root
// element, loads the built-in default document and writes it to Hidden.xml.
// A file that is malformed after its root element keeps what was read and is
// not rewritten.
void LoadHiddenSettings(CXmlCfg& hidden);
// The alarm endpoint's TCP port: the decimal value of HttpPort when the
// element is present, else 85. A value that is not a number from 1 to 65535
// (surrounding blanks allowed) is logged as an ERROR line naming the value and
// the file, and 85 is used.
int GetEventServerHttpPort(const CXmlCfg& hidden);
// The additions below count only when their element holds a number (or, for
// the texts, is not empty); otherwise they give their defaults.
// Whether TLS connections to targets verify the server (default true).
bool GetTlsVerifyPeer(const CXmlCfg& hidden);
// The CA bundle that verifies targets; empty: the system's CA store.
std::string GetTlsCaFile(const CXmlCfg& hidden);
// At most this many HTTP server workers (a positive number; default 256).
int GetEventServerMaxWorkers(const CXmlCfg& hidden);
// Largest accepted request body in bytes (a positive number; default 1 MiB).
int64_t GetEventServerMaxRequestBytes(const CXmlCfg& hidden);
// The password cipher's key (default kDefaultPasswordKey). The caller applies
// it with SetPasswordKey, which accepts only 24-byte keys.
std::string GetHiddenPasswordKey(const CXmlCfg& hidden);
// Applies the hidden PasswordKey with SetPasswordKey. False, with an ERROR line
// naming the file and the key's length (never the key), when a key is given
// that the cipher refuses; the key in use then stays as it was.
bool ApplyHiddenPasswordKey(const CXmlCfg& hidden);
// The day's log bound for INFO lines in bytes (a positive number; default
// 10 MiB). Warnings, errors and the start and stop lines may use a tenth more.
inline constexpr const char* kHiddenLogMaxDayBytesPath = "$Hidden$$Log$$MaxDayBytes$";
inline constexpr int64_t kDefaultLogMaxDayBytes = 10 * 1024 * 1024;
int64_t GetLogMaxDayBytes(const CXmlCfg& hidden);
// HTTP server workers (a positive number; default 0: chosen by the server).
int GetEventServerWorkerThreads(const CXmlCfg& hidden);
// Seconds from a request's first byte to the end of its header (default 10)
// and to the end of its body (default 30); positive numbers.
int GetEventServerHeaderSeconds(const CXmlCfg& hidden);
int GetEventServerRequestSeconds(const CXmlCfg& hidden);
// Idle seconds a connection is kept for a further request (default 0: one
// request per connection).
int GetEventServerKeepAliveSeconds(const CXmlCfg& hidden);
// The one local address to listen on; empty (default): every address.
std::string GetEventServerBindAddress(const CXmlCfg& hidden);
// Delivery (Hidden.xml <Delivery>): Mode "memory" (default) or "durable";
// Concurrency 1..16 (default 1); RetryInitialMs and RetryMaxMs (default 1000
// and 60000); MaxSpoolEvents (default 100000) and MaxEventAgeSeconds (default
// 86400, 0: no age bound); ExchangeTimeoutSeconds (default 10, at most
// 2147483). Values out of range give their defaults.
inline constexpr const char* kHiddenDeliveryModePath = "$Hidden$$Delivery$$Mode$";
inline constexpr const char* kHiddenDeliveryConcurrencyPath = "$Hidden$$Delivery$$Concurrency$";
inline constexpr const char* kHiddenDeliveryRetryInitialPath = "$Hidden$$Delivery$$RetryInitialMs$";
inline constexpr const char* kHiddenDeliveryRetryMaxPath = "$Hidden$$Delivery$$RetryMaxMs$";
inline constexpr const char* kHiddenDeliveryMaxSpoolPath = "$Hidden$$Delivery$$MaxSpoolEvents$";
inline constexpr const char* kHiddenDeliveryMaxAgePath = "$Hidden$$Delivery$$MaxEventAgeSeconds$";
inline constexpr const char* kHiddenDeliveryExchangeTimeoutPath =
    "$Hidden$$Delivery$$ExchangeTimeoutSeconds$";
inline constexpr const char* kHiddenMetricsEnabledPath = "$Hidden$$Metrics$$Enabled$";
CDeliveryOptions GetDeliveryOptions(const CXmlCfg& hidden);
// Whether GET /metrics answers (Hidden.xml <Metrics><Enabled>; default 1).
bool GetMetricsEnabled(const CXmlCfg& hidden);
