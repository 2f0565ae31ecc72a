#pragma once
// CSettingsEditor changes the publish targets, the alarm-mapping table and the
// alarm devices' accounts of a CLocalAppSettings with the option dialog's
// rules: a target needs a URL the agent can deliver to (http or https, a host,
// a port from 1 to 65535); a mapping row needs an address, a channel from 1 to
// 1000 and a device key; a device account needs a login that a Digest or Basic
// login can carry, unique among the accounts, and a password. New IDs come
// from the named counters ("SENTINEX_ID", "ALARMMAPPING_ID"), seeded with the
// highest ID ever given in the file, so no ID is given twice. Each change
// rewrites the file once, atomically.
//
// Texts are taken and given in the stored (ANSI code page) form, except the
// CSV import and export, which are UTF-8. One thread at a time (the control
// command's); the settings must outlive the editor.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "config/alarm_mapping_item.h"

class CLocalAppSettings;

// The fields of a target to set; unset fields stay as they are (a new
// target's are empty: query credentials, no TLS; sentinexctl and the option
// dialog both name the method they want, Basic unless told otherwise).
struct TargetFields {
    std::optional<std::string> url;
    std::optional<std::string> loginID;
    std::optional<std::string> password;  // in clear; stored encrypted
    std::optional<int> authMethod;        // CAlarmEventPublisherItem::kAuth*
    std::optional<bool> useTls;
};

// The first value of a target or a mapping row that breaks the rules: which
// field, whether it is missing, and what the editor says of it. The option
// dialog focuses the field and shows its own message; sentinexctl prints
// `message`.
struct FieldFault {
    enum Field { kNone, kUrl, kAddress, kChannel, kDeviceKey };
    Field field = kNone;
    bool missing = false;  // the field is empty
    // For a URL the agent cannot deliver to: the URL check's own words
    // (CheckServerUrl), without the URL.
    std::string reason;
    std::string message;  // the editor's error text; empty when every value is good

    bool Good() const { return field == kNone; }
};

// A refused line of a CSV import (line 1 is the header).
struct CsvRowError {
    int line = 0;
    std::string message;
};

class CSettingsEditor {
  public:
    static constexpr int kMinChannel = 1;
    static constexpr int kMaxChannel = 1000;
    static constexpr const char* kTargetCounter = "SENTINEX_ID";
    static constexpr const char* kMappingCounter = "ALARMMAPPING_ID";
    static constexpr const char* kCsvHeader = "Address,Channel,DeviceKey";
    // The longest login the server's Digest parse takes (its username field
    // counts a terminating zero).
    static constexpr size_t kMaxDeviceLoginBytes = 31;

    explicit CSettingsEditor(CLocalAppSettings& settings);

    // Adds a target; gives its new ID, or 0 (with `error`) when the URL is
    // missing or the settings could not be saved.
    int AddTarget(const TargetFields& fields, std::string& error);
    // Changes the given fields of target `id`; false (with `error`) when there
    // is no such target or saving failed.
    bool SetTarget(int id, const TargetFields& fields, std::string& error);
    bool RemoveTarget(int id, std::string& error);

    // Adds a mapping row; its new ID, or 0 (with `error`).
    int AddMapping(const std::string& address, int channel, const std::string& deviceKey,
                   std::string& error);
    bool RemoveMapping(int id, std::string& error);

    // Adds a device account with `password` (in clear; stored encrypted).
    // False (with `error`) when the login breaks CheckDeviceLogin's rules or
    // is taken, the password is empty, or saving failed.
    [[nodiscard]] bool AddDevice(const std::string& login, const std::string& password,
                                 const std::string& description, std::string& error);
    // Gives the account `login` a new password; false (with `error`) when
    // there is no such account, the password is empty, or saving failed.
    [[nodiscard]] bool SetDevicePassword(const std::string& login, const std::string& password,
                                         std::string& error);
    [[nodiscard]] bool RemoveDevice(const std::string& login, std::string& error);

    // Adds every row of a UTF-8 CSV text with the header "Address,Channel,
    // DeviceKey" (fields may be quoted). Rows equal to a stored row are
    // skipped. Changes nothing unless every row is good: then the errors name
    // each bad line. `added` counts the rows added.
    std::vector<CsvRowError> ImportMappings(const std::string& csv, int& added);
    // The table as UTF-8 CSV with the header.
    std::string ExportMappings();

    // Why `url` cannot be a target's URL; empty when it can.
    static std::string CheckTargetUrl(const std::string& url);
    // The same check naming the field (kUrl) and the URL check's reason.
    static FieldFault FindTargetUrlFault(const std::string& url);
    // The option dialog's check of one row; empty when it is good.
    static std::string CheckMapping(const std::string& address, int channel,
                                    const std::string& deviceKey);
    // The same check naming the first field at fault: the address, the
    // channel, the device key, in that order.
    static FieldFault FindMappingFault(const std::string& address, int channel,
                                       const std::string& deviceKey);
    // A channel text as the option dialog and the CSV import read it: a whole
    // decimal number within int's range, blanks around it allowed; null when
    // it is not one. Whether it is a channel is IsChannelInRange's answer.
    static std::optional<int> ParseChannel(const std::string& text);
    static bool IsChannelInRange(int channel) {
        return channel >= kMinChannel && channel <= kMaxChannel;
    }
    // Why `login` (stored form) cannot be a device account's login; empty when
    // it can: it must not be empty, must hold no colon, double quote,
    // backslash or control byte, and its UTF-8 form (what a device sends) may
    // have at most kMaxDeviceLoginBytes bytes.
    static std::string CheckDeviceLogin(const std::string& login);
    // Why `password` cannot be a device account's password; empty when it can.
    static std::string CheckDevicePassword(const std::string& password);

  private:
    void SeedCounters();

    CLocalAppSettings& settings_;
};
