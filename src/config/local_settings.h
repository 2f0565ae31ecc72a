#pragma once
// CLocalSettings: the application's settings table, kept in memory and written
// to one XML file whenever a value changes:
//
//   <Settings>
//   	<Setting>
//   		<Category>0</Category>
//   		<Name>DatabaseName</Name>
//   		<Value>veltrin</Value>
//   	</Setting>
//   	...
//   </Settings>
//
// Values are ordered by category (ascending) and name (ascending, byte order).
// Update batches (BeginUpdate/EndUpdate, per thread, nestable) hold back saving
// for every thread until the last batch ends; then the table is written once.
// Every file write replaces the file atomically, under the exclusive lock of
// its folder (CFolderLock): the file is read again, the values this store
// changed since its Load are laid over it (MergeValue decides each), and the
// result is written, so that changes other programs made meanwhile stay.
//
// Any thread may call any operation; one re-entrant lock guards the table, the
// path and the batches, and a save runs under it.

#include <map>
#include <set>
#include <string>
#include <thread>

#include "config/setting_manager.h"
#include "foundation/lock.h"

class CLocalSettings : public ISettingManager {
  public:
    CLocalSettings() = default;
    // Saves the table when it holds changes that are not yet in the file.
    ~CLocalSettings() override;
    CLocalSettings(const CLocalSettings&) = delete;
    CLocalSettings& operator=(const CLocalSettings&) = delete;

    int32_t GetLong(int32_t category, const std::string& name, int32_t defaultValue) override;
    int GetInt(int32_t category, const std::string& name, int defaultValue) override;
    uint32_t GetUInt(int32_t category, const std::string& name, uint32_t defaultValue) override;
    float GetFloat(int32_t category, const std::string& name, float defaultValue) override;
    std::string GetString(int32_t category, const std::string& name,
                          const std::string& defaultValue) override;
    double GetDouble(int32_t category, const std::string& name, double defaultValue) override;
    bool SetLong(int32_t category, const std::string& name, int32_t value) override;
    bool SetInt(int32_t category, const std::string& name, int value) override;
    bool SetUInt(int32_t category, const std::string& name, uint32_t value) override;
    bool SetFloat(int32_t category, const std::string& name, float value) override;
    bool SetString(int32_t category, const std::string& name, const std::string& value) override;
    bool SetDouble(int32_t category, const std::string& name, double value) override;

    // Replaces the table with the file's content and remembers the path for
    // later saves (also when the file is missing: the first change creates it).
    // True when the file is missing or was read; false, with an empty table and
    // a log line from the store, when it could not be read or parsed. A file
    // that is present but damaged is copied aside before the first save over it
    // (and that save fails when the copy cannot be made).
    bool Load(const std::string& path);
    // Writes the table to `path`; false (logged by the store) when writing failed.
    bool Save(const std::string& path);

    // The stored text, or "" when the category or the name is missing.
    std::string GetValue(int32_t category, const std::string& name);
    // Stores the text; then, unless a batch is open on any thread, saves the
    // table and gives the result (false before any Load). With a batch open it
    // gives true without saving. The value stays in memory either way.
    bool SetValue(int32_t category, const std::string& name, const std::string& text);

    // Opens a batch on the calling thread (batches nest).
    void BeginUpdate();
    // Closes one batch of the calling thread; when the last batch of all threads
    // ends, saves the table. Without an open batch on this thread: nothing.
    void EndUpdate();
    // Whether any thread has an open batch.
    bool IsUpdating();

    // The path of the last Load, "" before it.
    std::string GetFilePath();

  protected:
    // Stores the text like SetValue, but never saves: the next save writes it.
    void StoreValue(int32_t category, const std::string& name, const std::string& text);
    // The value a changed setting gets when the file is saved: `theirs` is the
    // value the file holds now (null when it has none), `ours` this store's.
    // This store's value by default.
    virtual std::string MergeValue(int32_t category, const std::string& name,
                                   const std::string* theirs, const std::string& ours);

  private:
    bool SaveLocked(const std::string& path);
    void MergeFileLocked(const std::string& path);

    CLock lock_;
    std::map<int32_t, std::map<std::string, std::string>> table_;  // guarded by lock_
    std::string filePath_;                                         // guarded by lock_
    std::map<std::thread::id, int> updateBatches_;                 // guarded by lock_
    bool unsaved_ = false;  // the table holds changes not yet in the file; guarded by lock_
    bool damaged_ = false;  // filePath_ is damaged and not yet copied aside; guarded by lock_
    // Settings set since the last Load or save; guarded by lock_.
    std::set<std::pair<int32_t, std::string>> changed_;
};
