#include "intake/alarm_mapper.h"

#include <map>
#include <utility>

// One immutable mapping table: the rows and, per address and channel, the
// ascending positions of the rows that match them. Address keys compare byte
// for byte; no inner map or position list is ever empty.
struct CAlarmMapper::Table {
    explicit Table(CAlarmMappingItems items) : rows(std::move(items)) {
        const auto& list = rows.GetItems();
        for (size_t position = 0; position < list.size(); ++position) {
            const CAlarmMappingItem& row = list[position];
            index[row.GetAlarmDeviceAddress()][row.GetAlarmChannel()].push_back(position);
        }
    }

    CAlarmMappingItems rows;
    std::map<std::string, std::map<int, std::vector<size_t>>, std::less<>> index;
};

CAlarmMapper::CAlarmMapper() : table_(std::make_shared<const Table>(CAlarmMappingItems())) {}

CAlarmMapper::~CAlarmMapper() = default;

void CAlarmMapper::SetItems(const CAlarmMappingItems& items) {
    Install(std::make_shared<const Table>(items));
}

void CAlarmMapper::SetItems(CAlarmMappingItems&& items) {
    Install(std::make_shared<const Table>(std::move(items)));
}

void CAlarmMapper::Install(std::shared_ptr<const Table> table) {
    // The new table is complete before it becomes visible; the old one is
    // released outside the lock (a lookup may still be reading it).
    {
        std::lock_guard<std::mutex> guard(tableLock_);
        table_.swap(table);
    }
}

std::shared_ptr<const CAlarmMapper::Table> CAlarmMapper::Current() const {
    std::lock_guard<std::mutex> guard(tableLock_);
    return table_;
}

std::vector<std::string> CAlarmMapper::GetDeviceKeys(std::string_view address, int channel) const {
    std::vector<std::string> keys;
    const std::shared_ptr<const Table> table = Current();
    const auto byAddress = table->index.find(address);
    if (byAddress == table->index.end()) {
        return keys;
    }
    const auto byChannel = byAddress->second.find(channel);
    if (byChannel == byAddress->second.end()) {
        return keys;
    }
    const auto& rows = table->rows.GetItems();
    keys.reserve(byChannel->second.size());
    for (const size_t position : byChannel->second) {
        keys.push_back(rows[position].GetDeviceKey());
    }
    return keys;
}

CAlarmMappingItems CAlarmMapper::GetItems() const {
    return Current()->rows;
}
