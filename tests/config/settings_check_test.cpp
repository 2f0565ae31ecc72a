// The settings check on the device accounts of AppSettings.xml: a list that
// does not read is damage (nothing may be written over it), and an account
// the agent could not use is a fault with the line of its setting.

#include "config/settings_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/password_cipher.h"
#include "foundation/text_codec.h"

namespace {

// An AppSettings.xml text whose second line holds the device account list.
std::string WithAccounts(const std::string& json) {
    return "<Settings>\n<Setting><Category>1</Category><Name>IntakeDeviceAccounts</Name><Value>" +
           EscapeXml(json) + "</Value></Setting>\n</Settings>\n";
}

std::string Account(const std::string& login, const std::string& storedPassword) {
    return "{\"Login\":\"" + EscapeJson(login) + "\", \"Password\":\"" +
           EscapeJson(storedPassword) + "\", \"Description\":\"\"}";
}

// A JSON list of `accounts` (built by appending: GCC 12 warns falsely about
// chains of string sums here).
std::string List(std::initializer_list<std::string> accounts) {
    std::string list = "[";
    for (const std::string& account : accounts) {
        list.append(list.size() > 1 ? ", " : "").append(account);
    }
    return list.append("]");
}

TEST(SettingsCheckTest, DeviceAccountFaults) {
    const std::string pw = EncryptPassword("pw");
    struct Case {
        const char* label;
        std::string json;
        std::vector<std::string> faults;  // formatted
        bool damage;
    } cases[] = {
        {"good", List({Account("gate", pw), Account("door", pw)}), {}, false},
        {"none", "", {}, false},
        {"not a list",
         "[{\"Login\":",
         {"AppSettings.xml:2: IntakeDeviceAccounts is not a valid device account list"},
         true},
        {"a login twice",
         List({Account("gate", pw), Account("gate", pw)}),
         {"AppSettings.xml:2: two device accounts have the login \"gate\""},
         false},
        {"a login no device can send",
         List({Account("ga:te", pw)}),
         {"AppSettings.xml:2: device account: the login \"ga:te\" cannot be used: it may not "
          "hold a colon, a double quote, a backslash or a control character"},
         false},
        {"no password",
         List({Account("gate", "")}),
         {"AppSettings.xml:2: device account \"gate\" has no password"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<SettingsFault> faults =
            CSettingsCheck::CheckAppSettingsText("AppSettings.xml", WithAccounts(c.json));
        std::vector<std::string> formatted;
        bool damage = false;
        for (const SettingsFault& fault : faults) {
            formatted.push_back(fault.Format());
            damage = damage || fault.damage;
        }
        EXPECT_EQ(formatted, c.faults);
        EXPECT_EQ(damage, c.damage);
    }
}

}  // namespace
