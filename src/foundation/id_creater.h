#pragma once
// CIDCreater: the process-wide table of named ID counters that hands out the
// next free ID for new publish targets ("SENTINEX_ID") and new alarm-mapping
// rows ("ALARMMAPPING_ID"). Thread-safe after GetInstance has created it.

#include <map>
#include <memory>
#include <mutex>
#include <string>

class CIDCreater {
  public:
    static constexpr int kMaxID = 0x7FFFFFFD;  // after it, counting starts at 1 again

    // The process-wide instance, created on first use (first call during
    // start-up, before other threads use it).
    static CIDCreater* GetInstance();
    // Deletes the instance; a later GetInstance makes a new, empty one.
    static void DestroyInstance();

    CIDCreater() = default;
    virtual ~CIDCreater();

    // Sets counter `name` to `value`, creating it.
    void SetID(const std::string& name, int value);
    // The next ID of counter `name`: 1 for a new counter, and 1 again after
    // kMaxID. 0 only when the table is disabled.
    int GetNextID(const std::string& name);

  private:
    std::mutex lock_;
    std::map<std::string, int> counters_;  // guarded by lock_
    bool enabled_ = true;                  // guarded by lock_
};
