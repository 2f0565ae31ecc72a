/*
 * Tests CAlarmMapper, which returns the device keys for an alarm device address and channel from a
 * table of CAlarmMappingItem rows. MakeTable builds such a table, numbering ids from 1 in row
 * order. The tests check exact matching, that duplicates and empty keys are kept in row order, and
 * that table replacement works. They also check that lookups running alongside repeated SetItems
 * calls only ever see one whole table.
 */
#include "intake/alarm_mapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

CAlarmMappingItems MakeTable(
    std::initializer_list<std::tuple<const char*, int, const char*>> rows) {
    std::vector<CAlarmMappingItem> items;
    int id = 0;
    for (const auto& [address, channel, key] : rows) {
        CAlarmMappingItem row;
        // Pre-increment numbers rows 1, 2, 3 and so on.
        row.SetID(++id);
        row.SetAlarmDeviceAddress(address);
        row.SetAlarmChannel(channel);
        row.SetDeviceKey(key);
        items.push_back(row);
    }
    CAlarmMappingItems table;
    table.SetItems(std::move(items));
    return table;
}

using Keys = std::vector<std::string>;

}  // namespace

TEST(AlarmMapperTest, LooksUpKeysByExactAddressAndChannel) {
    CAlarmMapper mapper;
    mapper.SetItems(MakeTable({{"10.0.0.5", 1, "CAM-A"},
                               {"10.0.0.5", 2, "CAM-B"},
                               {"10.0.0.5", 1, "CAM-C"},
                               {"cam-host", 1, ""},
                               {"cam-host", 1, "CAM-D"},
                               {"cam-host", 1, "CAM-D"},
                               {"10.0.0.6", -1, "CAM-N"}}));
    // Keys come back in table row order, and only exact address and channel pairs match.
    struct Case {
        const char* address;
        int channel;
        Keys keys;
    } cases[] = {
        {"10.0.0.5", 1, {"CAM-A", "CAM-C"}},
        {"10.0.0.5", 2, {"CAM-B"}},
        {"10.0.0.5", 3, {}},
        {"10.0.0.5 ", 1, {}},                     // no trimming
        {"CAM-HOST", 1, {}},                      // case-sensitive
        {"cam-host", 1, {"", "CAM-D", "CAM-D"}},  // empty and repeated keys are kept
        {"10.0.0.6", -1, {"CAM-N"}},
        {"", 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mapper.GetDeviceKeys(c.address, c.channel), c.keys)
            << c.address << "/" << c.channel;
    }
    // All seven rows are kept, duplicates and the empty key included.
    EXPECT_EQ(mapper.GetItems().GetItems().size(), 7u);
}

TEST(AlarmMapperTest, EmptyAndReplacedTables) {
    CAlarmMapper mapper;
    EXPECT_EQ(mapper.GetDeviceKeys("10.0.0.5", 1), Keys{});

    mapper.SetItems(MakeTable({{"10.0.0.5", 1, "OLD"}}));
    CAlarmMappingItems next = MakeTable({{"10.0.0.7", 1, "NEW"}});
    // The new table replaces the old one entirely; nothing from the first remains.
    mapper.SetItems(std::move(next));
    EXPECT_EQ(mapper.GetDeviceKeys("10.0.0.5", 1), Keys{});
    EXPECT_EQ(mapper.GetDeviceKeys("10.0.0.7", 1), Keys{"NEW"});

    // An empty table leaves no keys to find.
    mapper.SetItems(CAlarmMappingItems());
    EXPECT_EQ(mapper.GetDeviceKeys("10.0.0.7", 1), Keys{});
}

TEST(AlarmMapperTest, LookupsRacingReplacementsSeeOneWholeTable) {
    // Two tables that answer the same pair differently; a lookup that mixed
    // them, or read a half-built index, would give some other answer.
    const CAlarmMappingItems first =
        MakeTable({{"dev", 1, "A1"}, {"dev", 2, "X"}, {"dev", 1, "A2"}});
    const CAlarmMappingItems second =
        MakeTable({{"dev", 1, "B1"}, {"dev", 1, "B2"}, {"other", 1, "Y"}, {"dev", 1, "B3"}});
    const Keys firstKeys = {"A1", "A2"};
    const Keys secondKeys = {"B1", "B2", "B3"};

    CAlarmMapper mapper;
    mapper.SetItems(first);
    // Four readers do 20000 lookups each while this thread makes 2000 alternating replacements.
    constexpr int kReaders = 4;
    constexpr int kLookups = 20000;
    constexpr int kReplacements = 2000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            for (int i = 0; i < kLookups; ++i) {
                const Keys keys = mapper.GetDeviceKeys("dev", 1);
                // Any other result, such as a mixed, partial or empty list, counts as wrong.
                if (keys != firstKeys && keys != secondKeys) {
                    ++wrong;
                }
            }
        });
    }
    for (int i = 0; i < kReplacements; ++i) {
        // Alternating tables means every replacement changes the answer for ("dev", 1).
        mapper.SetItems(i % 2 == 0 ? second : first);
    }
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}
