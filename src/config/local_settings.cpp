/*
 * Keeps a table of text values, keyed by category and then name, in memory and mirrors it into one
 * XML file. Load fills the table and remembers the path. Each typed Set call formats its value and
 * passes it to SetValue, which saves at once unless an update batch is open; in that case the last
 * EndUpdate saves. A save of the loaded file re-reads it under the folder lock, lays the keys in
 * changed_ over its current content, and rewrites the result in table order.
 */
#include "config/local_settings.h"

#include <locale.h>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>

#include "config/atomic_file.h"
#include "config/folder_lock.h"
#include "config/xml_cfg.h"
#include "foundation/logger.h"
#include "foundation/string_util.h"

namespace {

constexpr const char* kRootName = "Settings";
constexpr const char* kSettingName = "Setting";
// The repeat count of <Setting> gives the number of settings. The formats below name the Nth one
// (1-based); "%%" prints a literal "%", giving for example "$Settings$$Setting%3$$Name$".
constexpr const char* kSettingCountKey = "$Settings$$Setting$";
constexpr const char* kCategoryPathFormat = "$Settings$$Setting%%%d$$Category$";
constexpr const char* kNamePathFormat = "$Settings$$Setting%%%d$$Name$";
constexpr const char* kValuePathFormat = "$Settings$$Setting%%%d$$Value$";
constexpr int kFloatDigits = 6;    // "%g"
constexpr int kDoubleDigits = 18;  // "%.18g"

// The C locale, so that a process locale with a decimal comma (a desktop
// session may set one) neither changes the file nor misreads it.
locale_t CLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// Reads a decimal prefix and clamps it to int32: "12x" gives 12, "abc" gives 0, and "99999999999"
// gives 2147483647.
int32_t ParseLong(const std::string& text) {
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

// General form with at most `digits` significant digits and no trailing zeros: 2.5 gives "2.5",
// and 1234567.0 with 6 digits gives "1.23457e+06".
template <typename T>
std::string FormatGeneral(T value, int digits) {
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, digits);
    return std::string(buffer, result.ptr);
}

using SettingsTable = std::map<int32_t, std::map<std::string, std::string>>;

// The table of a loaded store: every <Setting> with a name.
SettingsTable ReadTable(const CXmlCfg& cfg) {
    // A setting without a name is dropped, and a missing category counts as 0. When two settings
    // share a category and name, the later one in the file wins.
    SettingsTable table;
    const int count = cfg.GetRepeatCount(kSettingCountKey);
    for (int i = 1; i <= count; ++i) {
        const std::string categoryText = cfg.Lookup(FormatString(kCategoryPathFormat, i));
        const std::string name = cfg.Lookup(FormatString(kNamePathFormat, i));
        if (name.empty()) {
            continue;
        }
        const int32_t category = categoryText.empty() ? 0 : ParseLong(categoryText);
        table[category][name] = cfg.Lookup(FormatString(kValuePathFormat, i));
    }
    return table;
}

// The folder of a file path ("." for a bare name).
std::string FolderOf(const std::string& path) {
    // "/etc/app/settings.xml" gives "/etc/app" and "settings.xml" gives ".", so the folder lock
    // always gets a non-empty path.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? std::string(".") : folder;
}

}  // namespace

// A failed save here goes unreported. During destruction, the virtual MergeValue call resolves to
// this class's own version.
CLocalSettings::~CLocalSettings() {
    std::lock_guard<CLock> guard(lock_);
    if (!filePath_.empty() && unsaved_) {
        SaveLocked(filePath_);
    }
}

int32_t CLocalSettings::GetLong(int32_t category, const std::string& name, int32_t defaultValue) {
    const std::string text = GetValue(category, name);
    return text.empty() ? defaultValue : ParseLong(text);
}

int CLocalSettings::GetInt(int32_t category, const std::string& name, int defaultValue) {
    return GetLong(category, name, defaultValue);
}

uint32_t CLocalSettings::GetUInt(int32_t category, const std::string& name, uint32_t defaultValue) {
    const std::string text = GetValue(category, name);
    if (text.empty()) {
        return defaultValue;
    }
    // Only the low 32 bits of the 64-bit value are kept: "-1" gives 4294967295 and "4294967296"
    // gives 0.
    return static_cast<uint32_t>(static_cast<uint64_t>(std::strtoll(text.c_str(), nullptr, 10)));
}

float CLocalSettings::GetFloat(int32_t category, const std::string& name, float defaultValue) {
    const std::string text = GetValue(category, name);
    // The C locale makes "1.5" read as 1.5 under any process locale, while "1,5" gives 1.
    return text.empty() ? defaultValue : strtof_l(text.c_str(), nullptr, CLocale());
}

std::string CLocalSettings::GetString(int32_t category, const std::string& name,
                                      const std::string& defaultValue) {
    std::string text = GetValue(category, name);
    return text.empty() ? defaultValue : text;
}

double CLocalSettings::GetDouble(int32_t category, const std::string& name, double defaultValue) {
    const std::string text = GetValue(category, name);
    return text.empty() ? defaultValue : strtod_l(text.c_str(), nullptr, CLocale());
}

bool CLocalSettings::SetLong(int32_t category, const std::string& name, int32_t value) {
    return SetValue(category, name, FormatString("%d", value));
}

bool CLocalSettings::SetInt(int32_t category, const std::string& name, int value) {
    return SetValue(category, name, FormatString("%d", value));
}

bool CLocalSettings::SetUInt(int32_t category, const std::string& name, uint32_t value) {
    return SetValue(category, name, FormatString("%u", value));
}

bool CLocalSettings::SetFloat(int32_t category, const std::string& name, float value) {
    // The float is widened to double before formatting, and six digits round 0.1f back to "0.1".
    return SetValue(category, name, FormatGeneral(static_cast<double>(value), kFloatDigits));
}

bool CLocalSettings::SetString(int32_t category, const std::string& name,
                               const std::string& value) {
    return SetValue(category, name, value);
}

bool CLocalSettings::SetDouble(int32_t category, const std::string& name, double value) {
    return SetValue(category, name, FormatGeneral(value, kDoubleDigits));
}

bool CLocalSettings::Load(const std::string& path) {
    std::lock_guard<CLock> guard(lock_);
    // State is reset before the file is examined, so a failed Load leaves an empty table but keeps
    // the new path as the save target.
    table_.clear();
    filePath_ = path;
    unsaved_ = false;
    damaged_ = false;
    changed_.clear();
    std::error_code error;
    // A missing file, or one whose existence cannot be checked, counts as a fresh store: true with
    // an empty table.
    if (!std::filesystem::exists(path, error)) {
        return true;
    }
    CXmlCfg cfg;
    const bool loaded = cfg.LoadFile(path, {kSettingName});
    // Recorded even when loading fails, so the first save copies a damaged file aside.
    damaged_ = cfg.IsFileDamaged();
    if (!loaded) {
        return false;
    }
    table_ = ReadTable(cfg);
    return true;
}

std::string CLocalSettings::MergeValue(int32_t, const std::string&, const std::string*,
                                       const std::string& ours) {
    return ours;
}

void CLocalSettings::MergeFileLocked(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        return;
    }
    CXmlCfg cfg;
    if (!cfg.ToCfgCore(path, {kSettingName}) || cfg.IsFileDamaged()) {
        // Damaged since it was read: keep a copy before writing over it.
        damaged_ = true;
        return;
    }
    // The file's current content becomes the base, so other programs' edits survive unless this
    // store changed the same key. Example: the file now holds A=1 and B=2, and this store changed
    // B to 5 and C to 7; the result is A=1, B=5, C=7.
    SettingsTable merged = ReadTable(cfg);
    for (const auto& [category, name] : changed_) {
        const auto values = merged.find(category);
        const std::string* theirs = nullptr;
        if (values != merged.end()) {
            const auto value = values->second.find(name);
            theirs = value == values->second.end() ? nullptr : &value->second;
        }
        merged[category][name] = MergeValue(category, name, theirs, table_[category][name]);
    }
    table_ = std::move(merged);
}

bool CLocalSettings::Save(const std::string& path) {
    std::lock_guard<CLock> guard(lock_);
    return SaveLocked(path);
}

bool CLocalSettings::SaveLocked(const std::string& path) {
    // Merging, the lock check and the damaged-file copy apply only to the loaded path; any other
    // path is written from the table as it stands.
    const bool ownFile = path == filePath_;
    // Another program may have changed the file since it was read: under the
    // folder's lock, take its values and lay this store's changes over them.
    CFolderLock folderLock(FolderOf(path));
    if (ownFile) {
        if (!folderLock.IsLocked()) {
            SX_LOG("ERROR - The settings folder of '%s' cannot be locked (%s); not saved\r\n",
                   EscapeForLog(path).c_str(), folderLock.GetError().c_str());
            return false;
        }
        if (!damaged_) {
            MergeFileLocked(path);
        }
    }
    // Checked after the merge, which may have just set damaged_. When the copy fails, the file
    // stays untouched; once it succeeds, the flag clears, so only the first save copies.
    if (damaged_ && ownFile) {
        if (CopyAsideDamaged(path).empty()) {
            return false;
        }
        damaged_ = false;
    }
    CXmlCfg cfg;
    const std::string root = FormatString("$%s$", kRootName);
    cfg.Add(root, std::string());
    // Settings are renumbered from 1 in map order (category ascending, then name in byte order),
    // so the written file has no gaps.
    int number = 1;
    for (const auto& [category, values] : table_) {
        for (const auto& [name, value] : values) {
            const std::string setting = root + FormatString("$%s%%%d$", kSettingName, number);
            cfg.Add(setting, std::string());
            cfg.Add(FormatString("%s$%s$", setting.c_str(), "Category"),
                    FormatString("%d", category));
            cfg.Add(FormatString("%s$%s$", setting.c_str(), "Name"), name);
            cfg.Add(FormatString("%s$%s$", setting.c_str(), "Value"), value);
            ++number;
        }
    }
    const bool saved = cfg.SaveFile(path);
    // Only a save of the loaded file clears the pending changes; after saving elsewhere they
    // remain, so the destructor still writes the loaded file.
    if (saved && ownFile) {
        unsaved_ = false;
        changed_.clear();
    }
    return saved;
}

std::string CLocalSettings::GetValue(int32_t category, const std::string& name) {
    std::lock_guard<CLock> guard(lock_);
    const auto values = table_.find(category);
    if (values == table_.end()) {
        return {};
    }
    const auto value = values->second.find(name);
    return value == values->second.end() ? std::string() : value->second;
}

bool CLocalSettings::SetValue(int32_t category, const std::string& name, const std::string& text) {
    std::lock_guard<CLock> guard(lock_);
    // The change is recorded before any save decision, so a later save merges it in even when this
    // one is skipped or fails.
    table_[category][name] = text;
    unsaved_ = true;
    changed_.emplace(category, name);
    // An open batch on any thread defers the save and reports true, even before any Load.
    if (!updateBatches_.empty()) {
        return true;
    }
    if (filePath_.empty()) {
        return false;
    }
    return SaveLocked(filePath_);
}

void CLocalSettings::StoreValue(int32_t category, const std::string& name,
                                const std::string& text) {
    std::lock_guard<CLock> guard(lock_);
    table_[category][name] = text;
    unsaved_ = true;
    changed_.emplace(category, name);
}

void CLocalSettings::BeginUpdate() {
    std::lock_guard<CLock> guard(lock_);
    ++updateBatches_[std::this_thread::get_id()];
}

void CLocalSettings::EndUpdate() {
    std::lock_guard<CLock> guard(lock_);
    const auto batch = updateBatches_.find(std::this_thread::get_id());
    if (batch == updateBatches_.end()) {
        return;
    }
    // Example: thread A opens two batches and thread B one. A's two EndUpdate calls remove A's
    // entry, but B still holds saving back; B's call then saves once, and the result is discarded.
    if (--batch->second <= 0) {
        updateBatches_.erase(batch);
        if (updateBatches_.empty() && !filePath_.empty()) {
            SaveLocked(filePath_);
        }
    }
}

bool CLocalSettings::IsUpdating() {
    std::lock_guard<CLock> guard(lock_);
    return !updateBatches_.empty();
}

std::string CLocalSettings::GetFilePath() {
    std::lock_guard<CLock> guard(lock_);
    return filePath_;
}
