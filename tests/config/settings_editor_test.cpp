/*
 * Tests of CSettingsEditor against a CLocalAppSettings that the fixture fills with targets 3 and 7
 * and mapping rows 2 and 5, stored in a temporary AppSettings.xml. Each check reads the file back
 * through a fresh CLocalAppSettings, so it sees what the editor saved rather than what it holds in
 * memory. The tests cover ID allocation, field-by-field updates, and refusals that leave the file
 * unchanged. They also cover the static checks the option dialog shares with the editor (mapping
 * fields, target URL, channel text), CSV import and export of mapping rows, and device accounts
 * whose passwords must never appear in plain text in the file.
 */
#include "config/settings_editor.h"

#include <gtest/gtest.h>

#include "config/alarm_event_publisher_item.h"
#include "config/local_app_settings.h"
#include "foundation/id_creater.h"
#include "foundation/text_codec.h"
#include "net/url_formatter.h"
#include "support/temp_folder.h"

namespace {

// Login "admin", password "old", Digest and a secure session all differ from what AddTarget gives
// a new target, so a test can tell whether an edit kept or replaced each field.
CAlarmEventPublisherItem StoredTarget(int id, const std::string& url) {
    CAlarmEventPublisherItem target;
    target.SetID(id);
    target.SetTargetUrl(url);
    target.SetTargetLoginID("admin");
    target.SetPlainPassword("old");
    target.SetTargetAuthMethod(CAlarmEventPublisherItem::kAuthDigest);
    target.SetTargetUseSecureSession(true);
    return target;
}

// Builds the expected value for comparisons of whole mapping rows read back from the file.
CAlarmMappingItem Row(int id, const std::string& address, int channel, const std::string& key) {
    CAlarmMappingItem row;
    row.SetID(id);
    row.SetAlarmDeviceAddress(address);
    row.SetAlarmChannel(channel);
    row.SetDeviceKey(key);
    return row;
}

// Settings with targets 3 and 7 and mapping rows 2 and 5, as a file.
class SettingsEditorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Drops the shared ID creator instance before each test and again in TearDown, so no test
        // starts with one left behind by another.
        CIDCreater::DestroyInstance();
        settings_.Load(Path());
        CAlarmEventPublisherItems targets;
        // The IDs 3 and 7 leave a gap on purpose. A new target gets 8 (largest plus one), not 4.
        // Likewise rows 2 and 5 make the next mapping 6.
        targets.SetItems({StoredTarget(3, "http://a:80/"), StoredTarget(7, "http://b:80/")});
        settings_.Option_SetAlarmEventPublisherItems(targets);
        CAlarmMappingItems rows;
        rows.SetItems({Row(2, "10.0.0.1", 1, "CAM1"), Row(5, "10.0.0.2", 2, "CAM2")});
        settings_.Option_SetAlarmMappingItems(rows);
    }
    void TearDown() override { CIDCreater::DestroyInstance(); }

    // Always the same file inside this test's own temporary folder, so the rereads below see
    // exactly what settings_ saved.
    std::string Path() const { return folder_ / "AppSettings.xml"; }
    // What the file holds, read as the agent would.
    CAlarmEventPublisherItems FileTargets() {
        // A separate instance, so nothing cached in settings_ can hide what was actually written.
        CLocalAppSettings reread;
        reread.Load(Path());
        return reread.Option_GetAlarmEventPublisherItems();
    }
    CAlarmMappingItems FileRows() {
        CLocalAppSettings reread;
        reread.Load(Path());
        return reread.Option_GetAlarmMappingItems();
    }

    TempFolder folder_;
    CLocalAppSettings settings_;
};

}  // namespace

TEST_F(SettingsEditorTest, NewIdsFollowTheLargestStoredIdAndReachTheFile) {
    CSettingsEditor editor(settings_);
    std::string error;
    TargetFields fields;
    fields.url = "http://vms:8080/";
    fields.loginID = "operator";
    fields.password = "s3cret";
    // AddTarget returns the new ID, or 0 when refused. 8 follows 7 even though 4 to 6 are free.
    // The error text is streamed only to explain a failure.
    EXPECT_EQ(editor.AddTarget(fields, error), 8) << error;
    EXPECT_EQ(editor.AddMapping("10.0.0.3", 3, "CAM3", error), 6) << error;

    const CAlarmEventPublisherItems targets = FileTargets();
    ASSERT_EQ(targets.GetItems().size(), 3u);
    // The new target is appended after the two stored ones, hence index 2.
    const CAlarmEventPublisherItem& added = targets.GetItems()[2];
    EXPECT_EQ(added.GetID(), 8);
    EXPECT_EQ(added.GetTargetUrl(), "http://vms:8080/");
    EXPECT_EQ(added.GetTargetLoginID(), "operator");
    // Stored encrypted, as the option dialog stores it; the dialog's defaults.
    EXPECT_NE(added.GetTargetPassword(), "s3cret");
    EXPECT_EQ(added.GetPlainPassword(), "s3cret");
    EXPECT_EQ(added.GetTargetAuthMethod(), CAlarmEventPublisherItem::kAuthQuery);
    EXPECT_FALSE(added.GetTargetUseSecureSession());
    // 6 = largest stored row ID 5 plus one. The row is compared field by field through operator==
    // on the whole item.
    EXPECT_EQ(FileRows().GetItems().back(), Row(6, "10.0.0.3", 3, "CAM3"));
}

// TargetFields members left empty mean "keep what is stored". Here only the login is given.
TEST_F(SettingsEditorTest, SetChangesOnlyTheFieldsGiven) {
    CSettingsEditor editor(settings_);
    std::string error;
    TargetFields fields;
    fields.loginID = "other";
    ASSERT_TRUE(editor.SetTarget(7, fields, error)) << error;

    CAlarmEventPublisherItem expected = StoredTarget(7, "http://b:80/");
    expected.SetTargetLoginID("other");
    const CAlarmEventPublisherItems targets = FileTargets();
    ASSERT_EQ(targets.GetItems().size(), 2u);
    // The other target must come back exactly as stored.
    EXPECT_EQ(targets.GetItems()[0], StoredTarget(3, "http://a:80/"));
    EXPECT_EQ(targets.GetItems()[1].GetTargetLoginID(), "other");
    // The empty password field did not overwrite the stored one, and authentication and session
    // settings also stay.
    EXPECT_EQ(targets.GetItems()[1].GetPlainPassword(), "old");
    EXPECT_EQ(targets.GetItems()[1].GetTargetAuthMethod(), CAlarmEventPublisherItem::kAuthDigest);
    EXPECT_TRUE(targets.GetItems()[1].GetTargetUseSecureSession());
}

TEST_F(SettingsEditorTest, RefusedChangesLeaveTheFileAlone) {
    CSettingsEditor editor(settings_);
    const CAlarmEventPublisherItems targetsBefore = FileTargets();
    const CAlarmMappingItems rowsBefore = FileRows();
    std::string error;
    TargetFields noUrl;
    noUrl.loginID = "x";
    // A refused add returns 0 rather than an ID and sets the error text.
    EXPECT_EQ(editor.AddTarget(noUrl, error), 0);
    EXPECT_EQ(error, "a target needs a URL");
    // The error names the missing ID, so the call fails on the lookup.
    EXPECT_FALSE(editor.SetTarget(4, noUrl, error));
    EXPECT_EQ(error, "there is no target 4");
    EXPECT_FALSE(editor.RemoveTarget(4, error));
    // No row 3 exists (only 2 and 5).
    EXPECT_FALSE(editor.RemoveMapping(3, error));
    EXPECT_EQ(error, "there is no mapping 3");

    struct Case {
        std::string address;
        int channel;
        std::string key;
        std::string error;
    };
    // 0 and 1001 sit just outside the accepted channel range 1 to 1000, so both bounds are tested.
    const Case cases[] = {
        {"", 1, "K", "the address is empty"},
        {"a", 0, "K", "the channel must be a whole number from 1 to 1000"},
        {"a", 1001, "K", "the channel must be a whole number from 1 to 1000"},
        {"a", 1, "", "the device key is empty"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(editor.AddMapping(c.address, c.channel, c.key, error), 0) << c.error;
        EXPECT_EQ(error, c.error);
    }
    // After every refusal above, the file still holds what it held before.
    EXPECT_EQ(FileTargets(), targetsBefore);
    EXPECT_EQ(FileRows(), rowsBefore);
}

// The option dialog focuses the field a check names, so the field is part of
// the rule: the first one at fault in the dialog's order, and whether it is
// empty or refused.
TEST(SettingsEditorChecks, MappingFaultsNameTheFirstFieldAtFault) {
    struct Case {
        std::string address;
        int channel;
        std::string key;
        FieldFault::Field field;
        bool missing;
    };
    // When several fields are wrong, the first in dialog order wins. In {"", 0, ""} all three are
    // bad, yet the fault is kAddress. missing is true only for an empty address or key; a channel
    // out of range is refused, not missing.
    const Case cases[] = {
        {"10.0.0.1", 1, "K", FieldFault::kNone, false},
        {"10.0.0.1", 1000, "K", FieldFault::kNone, false},
        {"", 1, "K", FieldFault::kAddress, true},
        {"", 0, "", FieldFault::kAddress, true},
        {"10.0.0.1", 0, "", FieldFault::kChannel, false},
        {"10.0.0.1", 1001, "K", FieldFault::kChannel, false},
        {"10.0.0.1", -1, "K", FieldFault::kChannel, false},
        {"10.0.0.1", 5, "", FieldFault::kDeviceKey, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address + "/" + std::to_string(c.channel) + "/" + c.key);
        const FieldFault fault = CSettingsEditor::FindMappingFault(c.address, c.channel, c.key);
        EXPECT_EQ(fault.field, c.field);
        EXPECT_EQ(fault.Good(), c.field == FieldFault::kNone);
        EXPECT_EQ(fault.missing, c.missing);
        // Mapping checks never carry a reason; only URL faults pass one on.
        EXPECT_TRUE(fault.reason.empty());
        // FindMappingFault and CheckMapping must agree, so the dialog and the editor show the same
        // text.
        EXPECT_EQ(fault.message, CSettingsEditor::CheckMapping(c.address, c.channel, c.key));
        EXPECT_EQ(fault.message.empty(), fault.Good());
        // The channel rule alone, as the dialog asks it before the others.
        if (c.field == FieldFault::kNone || c.field == FieldFault::kChannel) {
            // Only compared where the channel decides the outcome. With an empty address and
            // channel 1, the channel is in range but the fault is not Good.
            EXPECT_EQ(CSettingsEditor::IsChannelInRange(c.channel), fault.Good());
        }
    }
}

TEST(SettingsEditorChecks, TargetUrlFaultsKeepTheUrlChecksReason) {
    struct Case {
        std::string url;
        FieldFault::Field field;
        bool missing;
    };
    // The scheme is accepted in upper case, while ftp, port 0 and text without a scheme are
    // refused as bad rather than missing.
    const Case cases[] = {
        {"http://vms.example:8080/event", FieldFault::kNone, false},
        {"HTTPS://vms.example/event", FieldFault::kNone, false},
        {"", FieldFault::kUrl, true},
        {"ftp://vms.example/event", FieldFault::kUrl, false},
        {"http://vms.example:0/event", FieldFault::kUrl, false},
        {"hello world", FieldFault::kUrl, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const FieldFault fault = CSettingsEditor::FindTargetUrlFault(c.url);
        EXPECT_EQ(fault.field, c.field);
        EXPECT_EQ(fault.missing, c.missing);
        // The reason is the URL check's own, which the dialog shows as it is.
        EXPECT_EQ(fault.reason, c.missing ? std::string() : CheckServerUrl(c.url));
        EXPECT_EQ(fault.message, CSettingsEditor::CheckTargetUrl(c.url));
        if (!c.missing && !fault.Good()) {
            // A refused URL's message is the quoted URL, " cannot be used: ", then the check's
            // reason verbatim.
            EXPECT_EQ(fault.message, "the URL \"" + c.url + "\" cannot be used: " + fault.reason);
        }
    }
    // An empty URL gets its own message without a reason.
    EXPECT_EQ(CSettingsEditor::FindTargetUrlFault("").message, "a target needs a URL");
}

// ParseChannel accepts spaces around the number, a sign and leading zeros. It refuses inner spaces
// and trailing letters. 99999999999 exceeds the int maximum 2147483647, so it yields nullopt
// instead of wrapping.
TEST(SettingsEditorChecks, ChannelTextsAreWholeNumbersWithinInt) {
    const struct {
        const char* text;
        std::optional<int> channel;
    } cases[] = {
        {"7", 7},
        {" 1000 ", 1000},
        {"+5", 5},
        {"-3", -3},  // a number; IsChannelInRange refuses it
        {"0", 0},
        {"007", 7},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"one", std::nullopt},
        {"7a", std::nullopt},
        {"1 2", std::nullopt},
        {"99999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CSettingsEditor::ParseChannel(c.text), c.channel) << '"' << c.text << '"';
    }
}

TEST_F(SettingsEditorTest, ImportNamesEveryBadLineAndChangesNothing) {
    struct Case {
        const char* name;
        std::string csv;
        std::vector<CsvRowError> errors;
    };
    const Case cases[] = {
        {"header",
         "Addr,Channel,Key\n10.0.0.9,1,K\n",
         {{1, "the header must be Address,Channel,DeviceKey"}}},
        {"empty file", "", {{1, "the header must be Address,Channel,DeviceKey"}}},
        {"rows",
         "Address,Channel,DeviceKey\n"
         "10.0.0.9,1,GOOD\n"
         "10.0.0.9,one,K\n"
         "10.0.0.9,1001,K\n"
         ",1,K\n"
         "10.0.0.9,1,\n"
         "10.0.0.9,1\n"
         "\"10.0.0.9,1,K\n",
         {{3, "the channel \"one\" is not a whole number"},
          {4, "the channel must be a whole number from 1 to 1000"},
          {5, "the address is empty"},
          {6, "the device key is empty"},
          {7, "3 fields expected, 2 found"},
          {8, "a quoted field is not closed"}}},
    };
    CSettingsEditor editor(settings_);
    const CAlarmMappingItems before = FileRows();
    for (const Case& c : cases) {
        // Starts at -1 so the test proves ImportMappings writes 0 when it refuses.
        int added = -1;
        const std::vector<CsvRowError> errors = editor.ImportMappings(c.csv, added);
        ASSERT_EQ(errors.size(), c.errors.size()) << c.name;
        for (size_t i = 0; i < errors.size(); ++i) {
            EXPECT_EQ(errors[i].line, c.errors[i].line) << c.name;
            EXPECT_EQ(errors[i].message, c.errors[i].message) << c.name;
        }
        EXPECT_EQ(added, 0) << c.name;
        EXPECT_EQ(FileRows(), before) << c.name;
    }
}

// The header matches regardless of case, the byte-order mark and CR LF are handled, and the blank
// line is skipped. Spaces around unquoted fields are trimmed, and doubled quotes inside a quoted
// field become one. The first row equals stored row 2, so only two rows are new.
TEST_F(SettingsEditorTest, ImportAddsNewRowsAndExportReadsBack) {
    CSettingsEditor editor(settings_);
    // A spreadsheet's byte-order mark and CR LF, quoted fields, a blank line,
    // and a row that is already stored.
    const std::string csv =
        "\xEF\xBB\xBF"
        "address,channel,devicekey\r\n"
        "10.0.0.1,1,CAM1\r\n"
        "\r\n"
        " 10.0.0.7 , 7 ,\"CAM \"\"7\"\", left\"\r\n"
        "10.0.0.8,8,CAM8";
    int added = 0;
    EXPECT_TRUE(editor.ImportMappings(csv, added).empty());
    EXPECT_EQ(added, 2);
    const CAlarmMappingItems rows = FileRows();
    ASSERT_EQ(rows.GetItems().size(), 4u);
    // The new rows take IDs 6 and 7 after the largest stored ID 5, in file order.
    EXPECT_EQ(rows.GetItems()[2], Row(6, "10.0.0.7", 7, "CAM \"7\", left"));
    EXPECT_EQ(rows.GetItems()[3], Row(7, "10.0.0.8", 8, "CAM8"));

    // Export writes the canonical header, LF line ends and rows in stored order. It quotes the key
    // that holds a comma and quotes, doubling its quotes.
    const std::string exported = editor.ExportMappings();
    EXPECT_EQ(exported,
              "Address,Channel,DeviceKey\n"
              "10.0.0.1,1,CAM1\n"
              "10.0.0.2,2,CAM2\n"
              "10.0.0.7,7,\"CAM \"\"7\"\", left\"\n"
              "10.0.0.8,8,CAM8\n");
    // Importing the export again adds nothing.
    EXPECT_TRUE(editor.ImportMappings(exported, added).empty());
    EXPECT_EQ(added, 0);
    EXPECT_EQ(FileRows(), rows);
}

namespace {

// The settings of SettingsEditorTest with the accounts "gate" and "door".
class DeviceAccountEditorTest : public SettingsEditorTest {
  protected:
    // Accounts are added through the editor itself. An ASSERT failing here stops the test before
    // its body runs.
    void SetUp() override {
        SettingsEditorTest::SetUp();
        CSettingsEditor editor(settings_);
        std::string error;
        ASSERT_TRUE(editor.AddDevice("gate", "gate-pw", "north gate", error)) << error;
        ASSERT_TRUE(editor.AddDevice("door", "door-pw", "", error)) << error;
    }

    CIntakeDeviceAccounts FileAccounts() {
        CLocalAppSettings reread;
        reread.Load(Path());
        return reread.Option_GetIntakeDeviceAccounts();
    }
};

}  // namespace

TEST_F(DeviceAccountEditorTest, AccountsReachTheFileWithTheirPasswordsEncrypted) {
    const CIntakeDeviceAccounts accounts = FileAccounts();
    ASSERT_EQ(accounts.GetItems().size(), 2u);
    const CIntakeDeviceAccount& gate = accounts.GetItems()[0];
    EXPECT_EQ(gate.GetLogin(), "gate");
    EXPECT_EQ(gate.GetDescription(), "north gate");
    // The stored password differs from the plain one; GetPlainPassword recovers "gate-pw".
    EXPECT_NE(gate.GetPassword(), "gate-pw");
    EXPECT_EQ(gate.GetPlainPassword(), "gate-pw");
    EXPECT_EQ(accounts.GetItems()[1].GetLogin(), "door");

    CSettingsEditor editor(settings_);
    std::string error;
    // Changes the password of one account and removes the other, then checks that both reach the
    // file.
    ASSERT_TRUE(editor.SetDevicePassword("door", "new-door-pw", error)) << error;
    ASSERT_TRUE(editor.RemoveDevice("gate", error)) << error;
    const CIntakeDeviceAccounts after = FileAccounts();
    ASSERT_EQ(after.GetItems().size(), 1u);
    EXPECT_EQ(after.GetItems()[0].GetLogin(), "door");
    EXPECT_EQ(after.GetItems()[0].GetPlainPassword(), "new-door-pw");
    // The targets and mapping rows stay as they were.
    EXPECT_EQ(FileTargets().GetItems().size(), 2u);
    EXPECT_EQ(FileRows().GetItems().size(), 2u);

    // Searches the raw file text, so a plain password anywhere in the file fails, including the
    // replaced "door-pw".
    const std::string file = ReadWholeFile(Path());
    for (const char* password : {"gate-pw", "door-pw", "new-door-pw"}) {
        EXPECT_EQ(file.find(password), std::string::npos) << password;
    }
}

TEST_F(DeviceAccountEditorTest, RefusedAccountChangesSayWhyAndLeaveTheFileAlone) {
    const std::string before = ReadWholeFile(Path());
    // The shared tail of every unusable-login message.
    const std::string unusable =
        " cannot be used: it may not hold a colon, a double quote, a backslash or a control "
        "character";
    // Control characters are shown escaped in the message (newline as \n, 0x7f as \x7f). 32 bytes
    // is one over the 31-byte limit. The zero byte is built with an explicit length of 3 so it
    // stays in the string. "gate" already exists from SetUp.
    struct Case {
        std::string login;
        std::string password;
        std::string error;
    } cases[] = {
        {"", "pw", "a device account needs a login"},
        {"cam:1", "pw", "the login \"cam:1\"" + unusable},
        {"cam\"1", "pw", "the login \"cam\"1\"" + unusable},
        {"cam\\1", "pw", "the login \"cam\\1\"" + unusable},
        {"cam\n1", "pw", "the login \"cam\\n1\"" + unusable},
        {"cam\x7f", "pw", "the login \"cam\\x7f\"" + unusable},
        {std::string(32, 'a'), "pw",
         "the login \"" + std::string(32, 'a') + "\" has 32 bytes; at most 31 are allowed"},
        {"cam", "", "a device account needs a password"},
        {"cam", std::string("p\0w", 3), "a password may not hold a zero byte"},
        {"gate", "pw", "there is already a device account \"gate\""},
    };
    CSettingsEditor editor(settings_);
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(editor.AddDevice(c.login, c.password, "", error)) << c.error;
        EXPECT_EQ(error, c.error);
    }
    std::string error;
    // The longest login a Digest answer can carry is taken; a login is
    // measured as devices send it, in UTF-8 (11 Hangul syllables are 22 bytes
    // in CP949 and 33 on the wire).
    EXPECT_TRUE(CSettingsEditor::CheckDeviceLogin(std::string(31, 'a')).empty());
    std::string hangul;
    for (int i = 0; i < 11; ++i) {
        hangul += "\xEA\xB0\x80";  // U+AC00
    }
    // 11 syllables × 3 UTF-8 bytes = 33 > 31, so the login is refused even though its local
    // multibyte form is shorter.
    EXPECT_NE(CSettingsEditor::CheckDeviceLogin(Utf8ToMbcs(hangul)).find("has 33 bytes"),
              std::string::npos);
    // A password change keeps the add rules: an empty password is refused.
    EXPECT_FALSE(editor.SetDevicePassword("gate", "", error));
    EXPECT_EQ(error, "a device account needs a password");
    EXPECT_FALSE(editor.SetDevicePassword("nobody", "pw", error));
    EXPECT_EQ(error, "there is no device account \"nobody\"");
    EXPECT_FALSE(editor.RemoveDevice("nobody", error));
    EXPECT_EQ(error, "there is no device account \"nobody\"");
    // Byte-for-byte equal: none of the refused calls wrote the file.
    EXPECT_EQ(ReadWholeFile(Path()), before);
}
