#pragma once
// CAlarmMapper: the alarm-mapping table with an index on (device address,
// channel), answering which camera device keys an incoming alarm concerns.
//
// Threads: GetDeviceKeys may be called from any number of threads at once
// (the HTTP workers) while SetItems replaces the table (the user-interface
// thread). A lookup answers wholly from the table before or wholly from the
// table after a replacement, never from a half-built index. Lookups do not
// wait for a replacement to be built.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/alarm_mapping_item.h"

class CAlarmMapper {
  public:
    // Empty table: every lookup yields nothing.
    CAlarmMapper();
    virtual ~CAlarmMapper();
    CAlarmMapper(const CAlarmMapper&) = delete;
    CAlarmMapper& operator=(const CAlarmMapper&) = delete;

    // Replaces the table with `items` (rows in settings order) and rebuilds
    // the index.
    void SetItems(const CAlarmMappingItems& items);
    void SetItems(CAlarmMappingItems&& items);

    // The device keys of every row whose address equals `address` (byte for
    // byte, case-sensitive, no trimming) and whose channel equals `channel`,
    // in row order. Empty keys and repeated keys are kept as they are.
    std::vector<std::string> GetDeviceKeys(std::string_view address, int channel) const;

    // A copy of the current rows.
    CAlarmMappingItems GetItems() const;

  private:
    struct Table;

    void Install(std::shared_ptr<const Table> table);
    std::shared_ptr<const Table> Current() const;

    // Guards only the pointer: a table is immutable once built, so readers
    // take a reference under the lock and search it without the lock.
    mutable std::mutex tableLock_;
    std::shared_ptr<const Table> table_;  // never null; guarded by tableLock_
};
