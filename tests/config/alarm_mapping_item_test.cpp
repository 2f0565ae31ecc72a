/*
 * Tests the alarm mapping row and its list. A row defaults to zero and empty strings. List
 * equality compares ID, address, channel and key case by case, in order and by length. Serialize
 * writes an AlarmMappingItems root with no properties of its own and one AlarmMappingItem child
 * per row. Deserialize, fed the lowercase names the readers use, replaces whatever the list held
 * before.
 */
#include "config/alarm_mapping_item.h"

#include <gtest/gtest.h>

#include "data/serialization_info.h"

namespace {

CAlarmMappingItem MakeRow(int id, const char* address, int channel, const char* key) {
    CAlarmMappingItem row;
    row.SetID(id);
    row.SetAlarmDeviceAddress(address);
    row.SetAlarmChannel(channel);
    row.SetDeviceKey(key);
    return row;
}

}  // namespace

TEST(AlarmMappingItemTest, Defaults) {
    const CAlarmMappingItem row;
    EXPECT_EQ(row.GetID(), 0);
    EXPECT_EQ(row.GetAlarmDeviceAddress(), "");
    EXPECT_EQ(row.GetAlarmChannel(), 0);
    EXPECT_EQ(row.GetDeviceKey(), "");
    EXPECT_TRUE(CAlarmMappingItems().GetItems().empty());
}

TEST(AlarmMappingItemTest, ListEqualityComparesEveryFieldInOrder) {
    CAlarmMappingItems base;
    base.SetItems({MakeRow(1, "A1", 1, "K1"), MakeRow(2, "A2", 2, "K2")});
    struct Case {
        const char* what;
        std::vector<CAlarmMappingItem> rows;
        bool equal;
    } cases[] = {
        {"same", {MakeRow(1, "A1", 1, "K1"), MakeRow(2, "A2", 2, "K2")}, true},
        {"order", {MakeRow(2, "A2", 2, "K2"), MakeRow(1, "A1", 1, "K1")}, false},
        {"shorter", {MakeRow(1, "A1", 1, "K1")}, false},
        {"id", {MakeRow(1, "A1", 1, "K1"), MakeRow(3, "A2", 2, "K2")}, false},
        {"address case", {MakeRow(1, "a1", 1, "K1"), MakeRow(2, "A2", 2, "K2")}, false},
        {"channel", {MakeRow(1, "A1", 9, "K1"), MakeRow(2, "A2", 2, "K2")}, false},
        {"key case", {MakeRow(1, "A1", 1, "k1"), MakeRow(2, "A2", 2, "K2")}, false},
    };
    for (const auto& c : cases) {
        CAlarmMappingItems other;
        other.SetItems(c.rows);
        EXPECT_EQ(base == other, c.equal) << c.what;
    }
}

TEST(AlarmMappingItemTest, ListWritesOneChildPerRowAndReadsThemBack) {
    CAlarmMappingItems list;
    // The second row has an empty key, so an empty string must survive the round trip as well.
    list.SetItems({MakeRow(3, "A1", 1, "K1"), MakeRow(4, "A2", 7, "")});
    CSerializationInfo root;
    list.Serialize(root);
    EXPECT_EQ(root.GetName(), "AlarmMappingItems");
    EXPECT_EQ(root.GetPropertyCount(), 0);
    const CSerializationInfo* first = root.GetFirstChild();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetName(), "AlarmMappingItem");
    const std::vector<CSerializationInfo::Property> expected = {
        {"ID", "3"}, {"AlarmDeviceAddress", "A1"}, {"AlarmChannel", "1"}, {"DeviceKey", "K1"}};
    EXPECT_EQ(first->GetProperties(), expected);
    ASSERT_NE(first->GetNextSibling(), nullptr);
    // A null next sibling after the second child means the two rows give exactly two children.
    EXPECT_EQ(first->GetNextSibling()->GetNextSibling(), nullptr);

    // The readers lowercase names; build that form by hand.
    CSerializationInfo lower;
    CSerializationInfo* node = nullptr;
    for (const auto& row : list.GetItems()) {
        // The first row becomes the root's child and each later row a sibling of the one before
        // it; this is the same chain Serialize produced.
        node = node == nullptr ? lower.GetChild() : node->AddSibling();
        node->AddValue("id", row.GetID());
        node->AddValue("alarmdeviceaddress", row.GetAlarmDeviceAddress());
        node->AddValue("alarmchannel", row.GetAlarmChannel());
        node->AddValue("devicekey", row.GetDeviceKey());
    }
    CAlarmMappingItems read;
    // A stale row is set beforehand, so the exact equality below shows that Deserialize replaces
    // the list instead of appending to it.
    read.SetItems({MakeRow(9, "old", 9, "old")});
    read.Deserialize(lower);
    EXPECT_EQ(read, list);
}

TEST(AlarmMappingItemTest, EmptyListHasNoChildren) {
    CSerializationInfo root;
    CAlarmMappingItems().Serialize(root);
    EXPECT_EQ(root.GetName(), "AlarmMappingItems");
    // An empty list writes only the named root, with no child nodes.
    EXPECT_FALSE(root.HasChild());

    CAlarmMappingItems read;
    read.SetItems({MakeRow(1, "A", 1, "K")});
    // Reading a root with no children clears the row that was set beforehand.
    read.Deserialize(root);
    EXPECT_TRUE(read.GetItems().empty());
}
