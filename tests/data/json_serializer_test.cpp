/*
 * Tests CJsonSerializer, which writes a CSerializationInfo tree, or a CSerializable record through
 * its tree, as JSON text, and reads JSON back. Serialize writes every value as a quoted string; a
 * node marked as an array becomes a list of objects, and the record form takes a flag that asks
 * for an array. Deserialize fills a record, builds the tree printed by TreeProbe, only checks the
 * syntax when given a null record, or fills a flat StringMap of the top-level members. MapToJson
 * writes such a map back to JSON.
 */
#include "data/json_serializer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/alarm_event_publisher_item.h"
#include "config/alarm_mapping_item.h"
#include "data/serializable.h"
#include "data/serialization_info.h"
#include "data_test_support.h"
#include "delivery/alarm_event_publisher_item_status.h"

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

// An empty list gives an empty string, not "[]", and it replaces the "stale" contents. Objects and
// members are separated by ", ", and numbers come out quoted. Serializing the list with the array
// flag gives the same text as serializing a root marked as an array.
TEST(JsonSerializerTest, WritesListsAsArraysOfObjects) {
    struct Case {
        const char* what;
        std::vector<CAlarmMappingItem> rows;
        const char* json;
    } cases[] = {
        {"empty", {}, ""},
        {"one",
         {MakeRow(3, "A1", 1, "K1")},
         R"([{"ID":"3", "AlarmDeviceAddress":"A1", "AlarmChannel":"1", "DeviceKey":"K1"}])"},
        {"two",
         {MakeRow(3, "A1", 1, "K1"), MakeRow(4, "A2", 2, "K2")},
         R"([{"ID":"3", "AlarmDeviceAddress":"A1", "AlarmChannel":"1", "DeviceKey":"K1"}, )"
         R"({"ID":"4", "AlarmDeviceAddress":"A2", "AlarmChannel":"2", "DeviceKey":"K2"}])"},
    };
    for (const auto& c : cases) {
        CAlarmMappingItems list;
        list.SetItems(c.rows);
        CSerializationInfo root;
        root.SetArray(true);
        list.Serialize(root);
        std::string json = "stale";
        EXPECT_TRUE(CJsonSerializer::Serialize(root, json));
        EXPECT_EQ(json, c.json) << c.what;

        std::string viaRecord;
        EXPECT_TRUE(CJsonSerializer::Serialize(list, viaRecord, true));
        EXPECT_EQ(viaRecord, c.json) << c.what;
    }
}

// With the flag false a single object is written, including LastErrorCode, which was never set and
// is written as "0".
TEST(JsonSerializerTest, WritesASingleRecordAsOneObject) {
    CAlarmEventPublisherItemStatus status;
    status.SetID(1);
    status.SetLastDateTimeExecuted("2024-03-07 00:05:00");
    std::string json;
    EXPECT_TRUE(CJsonSerializer::Serialize(status, json, false));
    EXPECT_EQ(json,
              R"({"ID":"1", "LastDateTimeExecuted":"2024-03-07 00:05:00", "LastErrorCode":"0"})");
}

// In values the quote, tab, slash and backslash are escaped, while the name "q\"" is written
// exactly as given.
TEST(JsonSerializerTest, EscapesValuesButNotNames) {
    CSerializationInfo root;
    root.AddValue("q\"", "say \"hi\"\tnow/then\\x");
    std::string json;
    CJsonSerializer::Serialize(root, json);
    EXPECT_EQ(json, R"({"q"":"say \"hi\"\tnow\/then\\x"})");
}

// GetChild and AddSibling build the tree, and node names become keys. The array node puts brackets
// around its child's object. The "empty" node has no values and no children, so it writes nothing
// of its own, and the text ends with the separator before the closing brace.
TEST(JsonSerializerTest, WritesNestedNodes) {
    CSerializationInfo root;
    root.AddValue("a", "1");
    CSerializationInfo* object = root.GetChild();
    object->SetName("obj");
    object->AddValue("b", "2");
    CSerializationInfo* list = object->AddSibling();
    list->SetName("list");
    list->SetArray(true);
    list->GetChild()->AddValue("c", "3");
    list->AddSibling()->SetName("empty");  // no values, no children: no brackets
    std::string json;
    CJsonSerializer::Serialize(root, json);
    EXPECT_EQ(json, R"({"a":"1", "obj":{"b":"2"}, "list":[{"c":"3"}], })");
}

TEST(JsonSerializerTest, ReadsListsIntoRecords) {
    struct Case {
        const char* json;
        int id;
        const char* url;
    } cases[] = {
        {R"([{"ID":"7","TargetUrl":"x"}])", 7, "x"},
        {R"([{"id":7}])", 7, ""},
        {R"([{"Id":7.0,"TARGETURL":"x"}])", 7, "x"},
        {R"(/* settings */ [{"id":"7", "targeturl":"a\/b"}])", 7, "a/b"},
    };
    for (const auto& c : cases) {
        CAlarmEventPublisherItems targets;
        ASSERT_TRUE(CJsonSerializer::Deserialize(c.json, &targets)) << c.json;
        ASSERT_EQ(targets.GetItems().size(), 1u) << c.json;
        EXPECT_EQ(targets.GetItems()[0].GetID(), c.id) << c.json;
        EXPECT_EQ(targets.GetItems()[0].GetTargetUrl(), c.url) << c.json;
    }
}

// The round trip is compared with ==, including quotes, tabs, backslashes and slashes in values, a
// negative channel and an empty key.
TEST(JsonSerializerTest, ListsRoundTrip) {
    CAlarmEventPublisherItem target;
    target.SetID(12);
    target.SetTargetUrl("https://vms.example:8443/api");
    target.SetTargetLoginID("op \"x\"\tC:\\dir");
    target.SetPlainPassword("p@ss/word");
    target.SetTargetAuthMethod(CAlarmEventPublisherItem::kAuthDigest);
    target.SetTargetUseSecureSession(true);
    CAlarmEventPublisherItem second;
    second.SetID(13);
    CAlarmEventPublisherItems targets;
    targets.SetItems({target, second});

    std::string json;
    CJsonSerializer::Serialize(targets, json, true);
    CAlarmEventPublisherItems read;
    ASSERT_TRUE(CJsonSerializer::Deserialize(json, &read));
    EXPECT_EQ(read, targets) << json;

    CAlarmMappingItems rows;
    rows.SetItems({MakeRow(1, "10.0.0.5", 1, "CAM-A"), MakeRow(2, "10.0.0.5", -3, "")});
    CJsonSerializer::Serialize(rows, json, true);
    CAlarmMappingItems readRows;
    ASSERT_TRUE(CJsonSerializer::Deserialize(json, &readRows));
    EXPECT_EQ(readRows, rows) << json;
}

TEST(JsonSerializerTest, StoredTextsAreUnescapedTwice) {
    // The JSON text holds a backslash followed by n; the library decodes the
    // escaped backslash, the second unescape turns the pair into a line feed.
    CAlarmMappingItems rows;
    ASSERT_TRUE(CJsonSerializer::Deserialize(R"([{"devicekey":"a\\nb"}])", &rows));
    ASSERT_EQ(rows.GetItems().size(), 1u);
    EXPECT_EQ(rows.GetItems()[0].GetDeviceKey(), "a\nb");
}

// The unnamed top node holds the top-level scalar values, and each object, array or null member
// becomes a child node. Array items are unnamed nodes, so the null item is an empty node. The
// largest 64-bit unsigned number keeps all its digits, and true is read as 1.
TEST(JsonSerializerTest, BuildsTheTreeFromTheParsedValue) {
    TreeProbe probe;
    ASSERT_TRUE(CJsonSerializer::Deserialize(
        R"({"Zed":1, "Abc":"x", "Obj":{"Inner":true, "Neg":-5}, "Arr":[{"k":1.5}, null],)"
        R"( "Nil":null, "Big":18446744073709551615})",
        &probe));
    // Members come in byte order of their names; value names are lowercased,
    // node names keep their case; null, objects and arrays become nodes.
    EXPECT_EQ(probe.text,
              "<> abc=x big=18446744073709551615 zed=1\n"
              " <Arr>\n"
              "  <> k=1.5\n"
              "  <>\n"
              " <Nil>\n"
              " <Obj> inner=1 neg=-5\n");
}

// Each text fails in all three reading forms: the record's Deserialize is never called, the
// null-record check fails, and the map form fails. 5000 opening brackets go beyond the reader's
// nesting limit.
TEST(JsonSerializerTest, RejectsTextThatIsNotJson) {
    LogCapture log;
    const std::string deep(5000, '[');  // beyond the reader's nesting limit
    for (const std::string& text :
         {std::string("not json"), std::string(""), std::string("[{\"id\":1}"), deep}) {
        TreeProbe probe;
        EXPECT_FALSE(CJsonSerializer::Deserialize(text, &probe)) << text.substr(0, 20);
        EXPECT_FALSE(probe.seen);
        EXPECT_FALSE(CJsonSerializer::Deserialize(text, nullptr));
        CJsonSerializer::StringMap map = {{"keep", "1"}};
        EXPECT_FALSE(CJsonSerializer::Deserialize(text, map));
    }
    EXPECT_NE(log.Text().find(
                  "[CJsonSerializer::Deserialize]ERROR - Error rarised when parse json data.("),
              std::string::npos)
        << log.Text();
}

TEST(JsonSerializerTest, NullRecordOnlyChecksSyntax) {
    EXPECT_TRUE(CJsonSerializer::Deserialize(R"({"a":1})", nullptr));
    EXPECT_TRUE(CJsonSerializer::Deserialize("[]", nullptr));
}

// The map is replaced as a whole, so "old" is gone. Nested objects, arrays and null become empty
// strings, booleans become 1 and 0, numbers keep their text, the empty key is dropped, and keys
// keep their case. The Q value is unescaped twice, as in the test above. A top-level array gives
// an empty map. MapToJson writes the keys in the map's order, without spaces.
TEST(JsonSerializerTest, FlatFormReadsTopLevelMembers) {
    CJsonSerializer::StringMap map = {{"old", "gone"}};
    ASSERT_TRUE(CJsonSerializer::Deserialize(R"({"b":"2","a":"1","n":{"x":1}})", map));
    const CJsonSerializer::StringMap expected = {{"a", "1"}, {"b", "2"}, {"n", ""}};
    EXPECT_EQ(map, expected);
    std::string json;
    EXPECT_TRUE(CJsonSerializer::MapToJson(map, json));
    EXPECT_EQ(json, R"({"a":"1","b":"2","n":""})");

    ASSERT_TRUE(CJsonSerializer::Deserialize(
        R"({"Q":"say \\\"hi\\\"","i":-5,"r":0.5,"t":true,"f":false,"z":null,"":"x","l":[1]})",
        map));
    const CJsonSerializer::StringMap typed = {
        {"Q", "say \"hi\""}, {"i", "-5"}, {"r", "0.5"}, {"t", "1"},
        {"f", "0"},          {"z", ""},   {"l", ""}};
    EXPECT_EQ(map, typed);

    ASSERT_TRUE(CJsonSerializer::Deserialize("[1,2]", map));
    EXPECT_TRUE(map.empty());
}

// An empty map gives "{}". The quote, slash and line feed are escaped.
TEST(JsonSerializerTest, MapToJsonEscapesTexts) {
    std::string json;
    CJsonSerializer::MapToJson({}, json);
    EXPECT_EQ(json, "{}");
    CJsonSerializer::MapToJson({{"id", "a\"b"}, {"password", "x/y\n"}}, json);
    EXPECT_EQ(json, R"({"id":"a\"b","password":"x\/y\n"})");
}
