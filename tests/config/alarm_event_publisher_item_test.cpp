/*
 * Tests the alarm target item and its list. MakeTarget builds a target with every field set away
 * from its default, and most tests start from it. The tests check the defaults, that the password
 * is kept as EncryptPassword of the plain text while the plain text stays readable, and the six
 * properties Serialize writes in a fixed order. They also check reading from lowercase keys, and
 * that list equality and the list round trip keep order and exact values. The tree tests lowercase
 * the property names by hand before reading them back, because the readers are fed lowercase
 * names.
 */
#include "config/alarm_event_publisher_item.h"

#include <gtest/gtest.h>

#include "data/serialization_info.h"
#include "foundation/password_cipher.h"

namespace {

// Each field differs from the defaults, so changing any single field in the equality cases makes
// the lists unequal; kAuthDigest and the secure flag later show up as "2" and "1" in the
// serialized form.
CAlarmEventPublisherItem MakeTarget(int id, const char* url) {
    CAlarmEventPublisherItem target;
    target.SetID(id);
    target.SetTargetUrl(url);
    target.SetTargetLoginID("admin");
    target.SetPlainPassword("secret");
    target.SetTargetAuthMethod(CAlarmEventPublisherItem::kAuthDigest);
    target.SetTargetUseSecureSession(true);
    return target;
}

}  // namespace

TEST(AlarmEventPublisherItemTest, Defaults) {
    const CAlarmEventPublisherItem target;
    EXPECT_EQ(target.GetID(), 0);
    EXPECT_EQ(target.GetTargetUrl(), "");
    EXPECT_EQ(target.GetTargetLoginID(), "");
    EXPECT_EQ(target.GetTargetPassword(), "");
    EXPECT_EQ(target.GetTargetAuthMethod(), 0);
    EXPECT_FALSE(target.GetTargetUseSecureSession());
    EXPECT_STREQ(target.GetTypeName(), "AlarmEventItem");
}

// The stored value is compared with a fresh EncryptPassword("secret"), so this only holds while
// encryption gives the same output for the same input.
TEST(AlarmEventPublisherItemTest, PasswordIsHeldEncrypted) {
    const CAlarmEventPublisherItem target = MakeTarget(1, "http://vms");
    EXPECT_NE(target.GetTargetPassword(), "secret");
    EXPECT_EQ(target.GetTargetPassword(), EncryptPassword("secret"));
    EXPECT_EQ(target.GetPlainPassword(), "secret");
}

// The expected password is taken from the target itself, so the test fixes the property order and
// names, not the cipher text.
TEST(AlarmEventPublisherItemTest, WritesSixValuesInOrder) {
    CSerializationInfo info;
    const CAlarmEventPublisherItem target = MakeTarget(7, "http://vms:8080");
    target.Serialize(info);
    EXPECT_EQ(info.GetName(), "AlarmEventItem");
    const std::vector<CSerializationInfo::Property> expected = {
        {"ID", "7"},
        {"TargetUrl", "http://vms:8080"},
        {"TargetLoginID", "admin"},
        {"TargetPassword", target.GetTargetPassword()},
        {"TargetAuthMethod", "2"},
        {"TargetUseSecureSession", "1"}};
    EXPECT_EQ(info.GetProperties(), expected);
}

// Deserialize takes "targetpassword" as it stands ("p" reads back as "p", not encrypted again),
// and auth method "1" reads as kAuthBasic; of the secure values only "1" gives true, while "true"
// and the empty string give false.
TEST(AlarmEventPublisherItemTest, ReadsLowercaseKeysAndOnlyOneIsTrue) {
    struct Case {
        const char* secure;
        bool expected;
    } cases[] = {{"1", true}, {"0", false}, {"true", false}, {"", false}};
    for (const auto& c : cases) {
        CSerializationInfo info;
        info.AddValue("id", "12");
        info.AddValue("targeturl", "https://x");
        info.AddValue("targetloginid", "u");
        info.AddValue("targetpassword", "p");
        info.AddValue("targetauthmethod", "1");
        info.AddValue("targetusesecuresession", c.secure);
        CAlarmEventPublisherItem target;
        target.Deserialize(info);
        EXPECT_EQ(target.GetID(), 12);
        EXPECT_EQ(target.GetTargetUrl(), "https://x");
        EXPECT_EQ(target.GetTargetLoginID(), "u");
        EXPECT_EQ(target.GetTargetPassword(), "p");
        EXPECT_EQ(target.GetTargetAuthMethod(), CAlarmEventPublisherItem::kAuthBasic);
        EXPECT_EQ(target.GetTargetUseSecureSession(), c.expected) << c.secure;
    }
}

TEST(AlarmEventPublisherItemTest, ListEqualityIsExactAndOrdered) {
    CAlarmEventPublisherItems base;
    base.SetItems({MakeTarget(1, "http://a"), MakeTarget(2, "http://b")});
    // Takes the target by value, applies the edit and returns the copy, so b itself stays
    // unchanged for the cases after it.
    auto changed = [](CAlarmEventPublisherItem target, auto edit) {
        edit(target);
        return target;
    };
    const CAlarmEventPublisherItem b = MakeTarget(2, "http://b");
    struct Case {
        const char* what;
        std::vector<CAlarmEventPublisherItem> items;
        bool equal;
    } cases[] = {
        {"same", {MakeTarget(1, "http://a"), b}, true},
        {"url case", {MakeTarget(1, "http://A"), b}, false},
        {"order", {b, MakeTarget(1, "http://a")}, false},
        {"longer", {MakeTarget(1, "http://a"), b, b}, false},
        {"login",
         {MakeTarget(1, "http://a"), changed(b, [](auto& t) { t.SetTargetLoginID("x"); })},
         false},
        {"password",
         {MakeTarget(1, "http://a"), changed(b, [](auto& t) { t.SetPlainPassword("x"); })},
         false},
        {"auth",
         {MakeTarget(1, "http://a"), changed(b, [](auto& t) { t.SetTargetAuthMethod(1); })},
         false},
        {"tls",
         {MakeTarget(1, "http://a"),
          changed(b, [](auto& t) { t.SetTargetUseSecureSession(false); })},
         false},
    };
    // The cases show that equality is case-sensitive on the URL, depends on order and length, and
    // covers login, password, auth method and the secure flag.
    for (const auto& c : cases) {
        CAlarmEventPublisherItems other;
        other.SetItems(c.items);
        EXPECT_EQ(base == other, c.equal) << c.what;
    }
}

TEST(AlarmEventPublisherItemTest, ListRoundTripThroughTree) {
    CAlarmEventPublisherItems list;
    list.SetItems({MakeTarget(1, "http://a"), MakeTarget(2, "https://b")});
    CSerializationInfo root;
    list.Serialize(root);
    EXPECT_EQ(root.GetName(), "AlarmEventPublisherItems");

    // Lowercase the names as the readers do.
    CSerializationInfo lower;
    CSerializationInfo* out = nullptr;
    // Walks the serialized children in sibling order and builds one lowercase node for each: the
    // first through lower.GetChild(), each later one as a sibling of the node before it.
    for (const CSerializationInfo* in = root.GetFirstChild(); in != nullptr;
         in = in->GetNextSibling()) {
        out = out == nullptr ? lower.GetChild() : out->AddSibling();
        for (const auto& [name, value] : in->GetProperties()) {
            std::string key = name;
            for (char& ch : key) {
                // The cast to unsigned char keeps std::tolower defined for chars with negative
                // values.
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            }
            out->AddValue(key, value);
        }
    }
    CAlarmEventPublisherItems read;
    read.Deserialize(lower);
    EXPECT_EQ(read, list);
}
