/*
 * CSettingsEditor changes three lists of the agent's settings through the CLocalAppSettings it is
 * given: publisher targets, alarm mappings and intake device accounts. Each edit reads a whole
 * copy of one list, checks the new values, changes the copy and writes the list back with one
 * setter; a refused write turns into kSaveFailed and leaves the call failed. New target and
 * mapping IDs come from two counters of the shared CIDCreater, seeded from the settings at
 * construction. Mappings also move in and out as three-column CSV text, converted between UTF-8
 * and the stored multibyte form.
 */
#include "config/settings_editor.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "config/alarm_event_publisher_item.h"
#include "config/intake_device_account.h"
#include "config/local_app_settings.h"
#include "foundation/id_creater.h"
#include "foundation/string_util.h"
#include "foundation/text_codec.h"
#include "net/http_digest.h"
#include "net/url_formatter.h"

namespace {

// The one message every edit gives when a list setter reports that the write failed.
constexpr const char* kSaveFailed = "the settings file could not be written";

// The Digest username field is one byte longer than the longest login CheckDeviceLogin lets
// through, so a login of the maximum size still fits.
static_assert(CSettingsEditor::kMaxDeviceLoginBytes + 1 == DigestCredentials::kUsernameSize,
              "a device login must fit the server's Digest username field");

// Splits one CSV line into fields: commas separate, a field in double quotes
// may hold commas and doubled quotes. False when a quote is left open.
bool SplitCsvLine(const std::string& line, std::vector<std::string>& fields) {
    // A quote opens a quoted field only when nothing but blanks came before it in that field;
    // after the closing quote, every character up to the next comma is dropped. Quoted fields keep
    // their blanks, unquoted ones are trimmed. Example: ` "a,b" x,c` gives the two fields `a,b`
    // and `c`. An empty line gives one empty field.
    fields.clear();
    std::string field;
    bool quoted = false;
    bool wasQuoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // Inside quotes a doubled quote stands for one quote character and both are consumed.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"' && TrimString(field).empty() && !wasQuoted) {
            field.clear();
            quoted = true;
            wasQuoted = true;
        } else if (c == ',') {
            fields.push_back(wasQuoted ? field : TrimString(field));
            field.clear();
            wasQuoted = false;
        } else if (!wasQuoted) {
            field += c;
        }
    }
    if (quoted) {
        return false;
    }
    fields.push_back(wasQuoted ? field : TrimString(field));
    return true;
}

// The text goes out bare unless it holds a comma, quote, CR or LF, or has blanks at either end
// that SplitCsvLine would trim from an unquoted field. Quoting doubles each quote, so `a"b`
// becomes `"a""b"` and reads back unchanged.
std::string QuoteCsv(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos && TrimString(text) == text) {
        return text;
    }
    std::string quoted = "\"";
    for (char c : text) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

// Two mappings count as the same when address, channel and device key match; the ID is not
// compared.
bool SameRow(const CAlarmMappingItem& a, const CAlarmMappingItem& b) {
    return a.GetAlarmDeviceAddress() == b.GetAlarmDeviceAddress() &&
           a.GetAlarmChannel() == b.GetAlarmChannel() && a.GetDeviceKey() == b.GetDeviceKey();
}

}  // namespace

CSettingsEditor::CSettingsEditor(CLocalAppSettings& settings) : settings_(settings) {
    SeedCounters();
}

// Seeds each counter with the last ID stored in the settings, so new IDs continue from the values
// already saved.
void CSettingsEditor::SeedCounters() {
    CIDCreater* ids = CIDCreater::GetInstance();
    ids->SetID(kTargetCounter, settings_.Option_GetLastAlarmEventPublisherItemID());
    ids->SetID(kMappingCounter, settings_.Option_GetLastAlarmMappingItemID());
}

// Blanks around the number are trimmed first, so strtol's own skipping of leading blanks is not
// relied on. Anything after the digits is refused through *end, so "12abc" gives nothing while " 7
// " gives 7. Setting errno to zero first means ERANGE can come only from this call, and the INT
// bounds cover a long that is wider than int.
std::optional<int> CSettingsEditor::ParseChannel(const std::string& text) {
    const std::string trimmed = TrimString(text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(trimmed.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(parsed);
}

// The checks run in a fixed order (address, channel, device key) and only the first fault found is
// returned; a default FieldFault means the fields are acceptable.
FieldFault CSettingsEditor::FindMappingFault(const std::string& address, int channel,
                                             const std::string& deviceKey) {
    if (address.empty()) {
        return {FieldFault::kAddress, true, std::string(), "the address is empty"};
    }
    if (!IsChannelInRange(channel)) {
        return {FieldFault::kChannel, false, std::string(),
                FormatString("the channel must be a whole number from %d to %d", kMinChannel,
                             kMaxChannel)};
    }
    if (deviceKey.empty()) {
        return {FieldFault::kDeviceKey, true, std::string(), "the device key is empty"};
    }
    return FieldFault();
}

// An empty string means the mapping passes.
std::string CSettingsEditor::CheckMapping(const std::string& address, int channel,
                                          const std::string& deviceKey) {
    return FindMappingFault(address, channel, deviceKey).message;
}

// The reason from CheckServerUrl is kept on its own as well as inside the full message.
FieldFault CSettingsEditor::FindTargetUrlFault(const std::string& url) {
    if (url.empty()) {
        return {FieldFault::kUrl, true, std::string(), "a target needs a URL"};
    }
    std::string reason = CheckServerUrl(url);
    if (reason.empty()) {
        return FieldFault();
    }
    std::string message = "the URL \"" + url + "\" cannot be used: " + reason;
    return {FieldFault::kUrl, false, std::move(reason), std::move(message)};
}

std::string CSettingsEditor::CheckTargetUrl(const std::string& url) {
    return FindTargetUrlFault(url).message;
}

// A missing URL reads as empty and is refused by the check, so *fields.url below is reached only
// when a URL is present. The other fields default to no login, no password, query authentication
// and no TLS. The result is the new target's ID, or 0 on any failure with error set.
int CSettingsEditor::AddTarget(const TargetFields& fields, std::string& error) {
    error = CheckTargetUrl(fields.url.value_or(std::string()));
    if (!error.empty()) {
        return 0;
    }
    CAlarmEventPublisherItems items = settings_.Option_GetAlarmEventPublisherItems();
    CAlarmEventPublisherItem item;
    item.SetID(CIDCreater::GetInstance()->GetNextID(kTargetCounter));
    item.SetTargetUrl(*fields.url);
    item.SetTargetLoginID(fields.loginID.value_or(std::string()));
    item.SetPlainPassword(fields.password.value_or(std::string()));
    item.SetTargetAuthMethod(fields.authMethod.value_or(CAlarmEventPublisherItem::kAuthQuery));
    item.SetTargetUseSecureSession(fields.useTls.value_or(false));
    items.GetItems().push_back(item);
    if (!settings_.Option_SetAlarmEventPublisherItems(items)) {
        error = kSaveFailed;
        return 0;
    }
    return item.GetID();
}

// Only the fields that are present are changed. Every change goes to a copy of the list, so a
// refused URL or a failed write leaves the stored targets unchanged.
bool CSettingsEditor::SetTarget(int id, const TargetFields& fields, std::string& error) {
    CAlarmEventPublisherItems items = settings_.Option_GetAlarmEventPublisherItems();
    auto found = std::find_if(items.GetItems().begin(), items.GetItems().end(),
                              [id](const auto& item) { return item.GetID() == id; });
    if (found == items.GetItems().end()) {
        error = FormatString("there is no target %d", id);
        return false;
    }
    if (fields.url) {
        error = CheckTargetUrl(*fields.url);
        if (!error.empty()) {
            return false;
        }
        found->SetTargetUrl(*fields.url);
    }
    if (fields.loginID) {
        found->SetTargetLoginID(*fields.loginID);
    }
    if (fields.password) {
        found->SetPlainPassword(*fields.password);
    }
    if (fields.authMethod) {
        found->SetTargetAuthMethod(*fields.authMethod);
    }
    if (fields.useTls) {
        found->SetTargetUseSecureSession(*fields.useTls);
    }
    if (!settings_.Option_SetAlarmEventPublisherItems(items)) {
        error = kSaveFailed;
        return false;
    }
    return true;
}

// Removes only the first target with this ID.
bool CSettingsEditor::RemoveTarget(int id, std::string& error) {
    CAlarmEventPublisherItems items = settings_.Option_GetAlarmEventPublisherItems();
    auto& list = items.GetItems();
    const auto found = std::find_if(list.begin(), list.end(),
                                    [id](const auto& item) { return item.GetID() == id; });
    if (found == list.end()) {
        error = FormatString("there is no target %d", id);
        return false;
    }
    list.erase(found);
    if (!settings_.Option_SetAlarmEventPublisherItems(items)) {
        error = kSaveFailed;
        return false;
    }
    return true;
}

// Returns the new mapping's ID, or 0 with error set. A row equal to an existing one is added here
// all the same; only ImportMappings skips such rows.
int CSettingsEditor::AddMapping(const std::string& address, int channel,
                                const std::string& deviceKey, std::string& error) {
    error = CheckMapping(address, channel, deviceKey);
    if (!error.empty()) {
        return 0;
    }
    CAlarmMappingItems items = settings_.Option_GetAlarmMappingItems();
    CAlarmMappingItem item;
    item.SetID(CIDCreater::GetInstance()->GetNextID(kMappingCounter));
    item.SetAlarmDeviceAddress(address);
    item.SetAlarmChannel(channel);
    item.SetDeviceKey(deviceKey);
    items.GetItems().push_back(item);
    if (!settings_.Option_SetAlarmMappingItems(items)) {
        error = kSaveFailed;
        return 0;
    }
    return item.GetID();
}

bool CSettingsEditor::RemoveMapping(int id, std::string& error) {
    CAlarmMappingItems items = settings_.Option_GetAlarmMappingItems();
    auto& list = items.GetItems();
    const auto found = std::find_if(list.begin(), list.end(),
                                    [id](const auto& item) { return item.GetID() == id; });
    if (found == list.end()) {
        error = FormatString("there is no mapping %d", id);
        return false;
    }
    list.erase(found);
    if (!settings_.Option_SetAlarmMappingItems(items)) {
        error = kSaveFailed;
        return false;
    }
    return true;
}

// The import is all or nothing: every faulty line is reported with its line number and then
// nothing is stored. Rows that pass are added only after the whole text has been read. Line
// numbers count every physical line, blank ones included, so they match what an editor shows.
// Because the text is split at each newline before fields are parsed, a quoted field cannot span
// lines.
std::vector<CsvRowError> CSettingsEditor::ImportMappings(const std::string& csv, int& added) {
    added = 0;
    std::vector<CsvRowError> errors;
    std::vector<CAlarmMappingItem> rows;
    std::string text = csv;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text.erase(0, 3);  // a byte-order mark some spreadsheets write
    }
    size_t start = 0;
    int lineNumber = 0;
    bool headerSeen = false;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        // Stripping a trailing CR lets files with CRLF line ends read the same as LF files.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // The first line must be exactly three names, Address, Channel and DeviceKey, in that
        // order and in any letter case.
        if (!headerSeen) {
            headerSeen = true;
            std::vector<std::string> names;
            if (!SplitCsvLine(line, names) || names.size() != 3 ||
                !EqualsNoCase(names[0], "Address") || !EqualsNoCase(names[1], "Channel") ||
                !EqualsNoCase(names[2], "DeviceKey")) {
                errors.push_back({lineNumber, std::string("the header must be ") + kCsvHeader});
                return errors;  // without the header no row can be read
            }
            continue;
        }
        if (TrimString(line).empty()) {
            continue;
        }
        std::vector<std::string> fields;
        if (!SplitCsvLine(line, fields)) {
            errors.push_back({lineNumber, "a quoted field is not closed"});
            continue;
        }
        if (fields.size() != 3) {
            errors.push_back(
                {lineNumber, FormatString("3 fields expected, %zu found", fields.size())});
            continue;
        }
        const std::optional<int> channel = ParseChannel(fields[1]);
        if (!channel) {
            errors.push_back({lineNumber, "the channel \"" + EscapeForLog(fields[1]) +
                                              "\" is not a whole number"});
            continue;
        }
        // The CSV text is taken as UTF-8 and stored in the multibyte form; ExportMappings converts
        // back.
        const std::string address = Utf8ToMbcs(fields[0]);
        const std::string deviceKey = Utf8ToMbcs(fields[2]);
        const std::string problem = CheckMapping(address, *channel, deviceKey);
        if (!problem.empty()) {
            errors.push_back({lineNumber, problem});
            continue;
        }
        CAlarmMappingItem row;
        row.SetAlarmDeviceAddress(address);
        row.SetAlarmChannel(*channel);
        row.SetDeviceKey(deviceKey);
        rows.push_back(row);
    }
    if (!headerSeen) {
        errors.push_back({1, std::string("the header must be ") + kCsvHeader});
    }
    if (!errors.empty()) {
        return errors;
    }
    CAlarmMappingItems items = settings_.Option_GetAlarmMappingItems();
    // A row equal to a stored mapping, or to one added earlier in this same import, is skipped
    // without an error and is not counted. Two identical rows therefore give added = 1.
    for (CAlarmMappingItem& row : rows) {
        const auto& existing = items.GetItems();
        if (std::any_of(existing.begin(), existing.end(),
                        [&row](const auto& item) { return SameRow(item, row); })) {
            continue;
        }
        row.SetID(CIDCreater::GetInstance()->GetNextID(kMappingCounter));
        items.GetItems().push_back(row);
        ++added;
    }
    if (added > 0 && !settings_.Option_SetAlarmMappingItems(items)) {
        errors.push_back({0, kSaveFailed});
        added = 0;
    }
    return errors;
}

// Writes the header, then one row per stored mapping in list order, quoting text fields through
// QuoteCsv so that ImportMappings can read the output back.
std::string CSettingsEditor::ExportMappings() {
    std::string csv = std::string(kCsvHeader) + "\n";
    const CAlarmMappingItems items = settings_.Option_GetAlarmMappingItems();
    for (const CAlarmMappingItem& item : items.GetItems()) {
        csv += QuoteCsv(MbcsToUtf8(item.GetAlarmDeviceAddress())) + "," +
               std::to_string(item.GetAlarmChannel()) + "," +
               QuoteCsv(MbcsToUtf8(item.GetDeviceKey())) + "\n";
    }
    return csv;
}

// The login's characters are checked before its length, and only the first fault is returned.
std::string CSettingsEditor::CheckDeviceLogin(const std::string& login) {
    if (login.empty()) {
        return "a device account needs a login";
    }
    for (const char c : login) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == ':' || c == '"' || c == '\\' || byte < 0x20 || byte == 0x7F) {
            // A colon ends a Basic user-id; the server's Digest parse ends a
            // username at a double quote and resolves no backslash escapes.
            return "the login \"" + EscapeForLog(login) +
                   "\" cannot be used: it may not hold a colon, a double quote, a backslash or a "
                   "control character";
        }
    }
    // The limit counts the bytes of the UTF-8 form sent on the wire, not the length of the stored
    // multibyte form.
    const size_t wireBytes = MbcsToUtf8(login).size();
    if (wireBytes > kMaxDeviceLoginBytes) {
        return FormatString("the login \"%s\" has %zu bytes; at most %zu are allowed",
                            EscapeForLog(login).c_str(), wireBytes, kMaxDeviceLoginBytes);
    }
    return std::string();
}

std::string CSettingsEditor::CheckDevicePassword(const std::string& password) {
    if (password.empty()) {
        return "a device account needs a password";
    }
    if (password.find('\0') != std::string::npos) {
        // The stored form ends a password at its first zero byte.
        return "a password may not hold a zero byte";
    }
    return std::string();
}

// The login is checked before the password and only the first fault is reported. A login that is
// already present is refused, and nothing is written.
bool CSettingsEditor::AddDevice(const std::string& login, const std::string& password,
                                const std::string& description, std::string& error) {
    error = CheckDeviceLogin(login);
    if (error.empty()) {
        error = CheckDevicePassword(password);
    }
    if (!error.empty()) {
        return false;
    }
    CIntakeDeviceAccounts accounts = settings_.Option_GetIntakeDeviceAccounts();
    if (accounts.Find(login) != nullptr) {
        error = "there is already a device account \"" + EscapeForLog(login) + "\"";
        return false;
    }
    CIntakeDeviceAccount account;
    account.SetLogin(login);
    account.SetPlainPassword(password);
    account.SetDescription(description);
    accounts.GetItems().push_back(account);
    if (!settings_.Option_SetIntakeDeviceAccounts(accounts)) {
        error = kSaveFailed;
        return false;
    }
    return true;
}

// The login is matched by exact, case-sensitive equality and is not checked again; only the new
// password is validated.
bool CSettingsEditor::SetDevicePassword(const std::string& login, const std::string& password,
                                        std::string& error) {
    error = CheckDevicePassword(password);
    if (!error.empty()) {
        return false;
    }
    CIntakeDeviceAccounts accounts = settings_.Option_GetIntakeDeviceAccounts();
    auto& list = accounts.GetItems();
    const auto found = std::find_if(
        list.begin(), list.end(), [&login](const auto& item) { return item.GetLogin() == login; });
    if (found == list.end()) {
        error = "there is no device account \"" + EscapeForLog(login) + "\"";
        return false;
    }
    found->SetPlainPassword(password);
    if (!settings_.Option_SetIntakeDeviceAccounts(accounts)) {
        error = kSaveFailed;
        return false;
    }
    return true;
}

// Removes the first account whose login equals the given one exactly.
bool CSettingsEditor::RemoveDevice(const std::string& login, std::string& error) {
    CIntakeDeviceAccounts accounts = settings_.Option_GetIntakeDeviceAccounts();
    auto& list = accounts.GetItems();
    const auto found = std::find_if(
        list.begin(), list.end(), [&login](const auto& item) { return item.GetLogin() == login; });
    if (found == list.end()) {
        error = "there is no device account \"" + EscapeForLog(login) + "\"";
        return false;
    }
    list.erase(found);
    if (!settings_.Option_SetIntakeDeviceAccounts(accounts)) {
        error = kSaveFailed;
        return false;
    }
    return true;
}
