// The option dialog's two list pages: Add, Modify and Delete with IDs from the
// counters, the numbering of the mapping rows, the channel prompts, the
// question on leaving, saving (one write, encrypted passwords) and the mapping
// reaching the running mapper; what Delete leaves selected, the password
// field, characters the settings cannot hold, Enter in the Url field.

#include <QCoreApplication>
#include <QTest>

#include "foundation/text_codec.h"

#include "foundation/password_cipher.h"
#include "ui/dlg_option_alarm_event.h"
#include "ui/dlg_option_alarm_mapping.h"
#include "ui/dlg_option_fixture.h"
#include "ui/list_ctrl_ex.h"

namespace option_test {
namespace {

// Page numbers as CDlgOptionMain defines them; the list helpers tell the two list pages apart by
// comparing with kAlarmEvent.
constexpr int kGeneral = CDlgOptionMain::kPageGeneral;
constexpr int kAlarmEvent = CDlgOptionMain::kPageAlarmEvent;
constexpr int kAlarmMapping = CDlgOptionMain::kPageAlarmMapping;

using Rows = std::vector<std::vector<QString>>;

// Builds a mapping item both to seed the stored settings and to compare against a page's working
// items, so that comparison relies on CAlarmMappingItem's equality.
CAlarmMappingItem MappingRow(int id, const std::string& address, int channel,
                             const std::string& key) {
    CAlarmMappingItem item;
    item.SetID(id);
    item.SetAlarmDeviceAddress(address);
    item.SetAlarmChannel(channel);
    item.SetDeviceKey(key);
    return item;
}

class ListPageTest : public OptionDialogTest {
  protected:
    // Any page other than kAlarmEvent is given the mappings list, so List(kGeneral) finds nothing
    // and its Control check fails.
    CListCtrlEx* List(int page) const {
        return Control<CListCtrlEx>(page, page == kAlarmEvent ? "listTargets" : "listMappings");
    }
    // Every row's cells, and each row's value.
    Rows Cells(int page) const {
        CListCtrlEx* list = List(page);
        Rows rows;
        for (int row = 0; row < list->GetItemCount(); ++row) {
            std::vector<QString>& cells = rows.emplace_back();
            for (int column = 0; column < list->columnCount(); ++column) {
                cells.push_back(list->GetItemText(row, column));
            }
        }
        return rows;
    }
    // Each row's data holds the item's ID, as the checks below show: {8, 9} for targets and {4, 9,
    // 10, 11} for mappings.
    std::vector<uint64_t> Values(int page) const {
        CListCtrlEx* list = List(page);
        std::vector<uint64_t> values;
        for (int row = 0; row < list->GetItemCount(); ++row) {
            values.push_back(list->GetItemData(row));
        }
        return values;
    }
    // Returns -1 when no row is selected or when more than one is, so tests can check that exactly
    // one row is selected.
    int SelectedRow(int page) const {
        const QModelIndexList rows = List(page)->selectionModel()->selectedRows();
        return rows.size() == 1 ? rows.first().row() : -1;
    }
    // Selects one row as a click on it does.
    void SelectRow(int page, int row) const {
        // ClearAndSelect together with Rows makes the row current and selected alone, which sets
        // off the page's selection handling that fills the edits.
        List(page)->setCurrentCell(row, 0,
                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    void AddTarget(const QString& url, const QString& user, const QString& password) const {
        Type(kAlarmEvent, "editUrl", url);
        Type(kAlarmEvent, "editUser", user);
        Type(kAlarmEvent, "editPassword", password);
        // All three fields are set before Add; an empty password string leaves the field empty.
        Click(kAlarmEvent, "buttonAdd");
    }
    void TypeMapping(const QString& address, const QString& channel, const QString& key) const {
        Type(kAlarmMapping, "editAddress", address);
        Type(kAlarmMapping, "editChannel", channel);
        Type(kAlarmMapping, "editDeviceKey", key);
    }
    void AddMapping(const QString& address, const QString& channel, const QString& key) const {
        TypeMapping(address, channel, key);
        Click(kAlarmMapping, "buttonAdd");
    }
    void StoreMappings(std::vector<CAlarmMappingItem> rows) {
        CAlarmMappingItems items;
        items.SetItems(std::move(rows));
        // Replaces the stored mapping list in memory only, so the next Open() loads these rows
        // without any file being written.
        Settings().Option_SetAlarmMappingItems(items);
    }
};

TEST_F(ListPageTest, TargetsAddedGetConsecutiveIDsFromTheCounterAtTheEnd) {
    // With the counter set to 7, the next two targets take IDs 8 and 9. The counter is only read
    // when a row is added.
    CIDCreater::GetInstance()->SetID("SENTINEX_ID", 7);  // seeded from the stored targets
    CDlgOptionMain& dialog = Open();
    ASSERT_TRUE(dialog.SelectPage(kAlarmEvent));
    EXPECT_EQ(List(kAlarmEvent)->horizontalHeaderItem(0)->text(), "T6");
    EXPECT_EQ(List(kAlarmEvent)->horizontalHeaderItem(1)->text(), "T32");
    EXPECT_EQ(List(kAlarmEvent)->horizontalHeaderItem(2)->text(), "T24");
    EXPECT_EQ(List(kAlarmEvent)->horizontalHeaderItem(3)->text(), "T75");
    EXPECT_EQ(List(kAlarmEvent)->horizontalHeaderItem(4)->text(), "T79");

    // The Url and user are trimmed, as the cells below show, while the password is kept as typed.
    AddTarget(" http://10.0.0.5:8080/event ", " viewer ", "pass one");
    AddTarget("https://vms.example/event", "", "");

    // The rows differ in the fifth cell: it is empty for the http target with a user, and shows
    // "T79" for the https target without one.
    EXPECT_EQ(Cells(kAlarmEvent), (Rows{{"8", "http://10.0.0.5:8080/event", "viewer", "T77", ""},
                                        {"9", "https://vms.example/event", "", "T77", "T79"}}));
    EXPECT_EQ(Values(kAlarmEvent), (std::vector<uint64_t>{8, 9}));
    // The row just added is selected, and the edits keep the last values typed, as the Url shows.
    EXPECT_EQ(SelectedRow(kAlarmEvent), 1);
    EXPECT_EQ(Edit(kAlarmEvent, "editUrl")->text(), "https://vms.example/event");  // kept
    EXPECT_TRUE(TakeShownTexts().empty());

    const auto* page = static_cast<CDlgOptionAlarmEvent*>(Page(kAlarmEvent));
    // The working copy already holds the password encrypted, the auth method set to basic, and the
    // secure-session flag taken from the scheme: http gives false, https gives true.
    const CAlarmEventPublisherItem& first = page->GetWorkingItems().GetItems().at(0);
    EXPECT_EQ(first.GetTargetPassword(), EncryptPassword("pass one"));
    EXPECT_EQ(first.GetTargetAuthMethod(), CAlarmEventPublisherItem::kAuthBasic);
    EXPECT_FALSE(first.GetTargetUseSecureSession());
    EXPECT_TRUE(page->GetWorkingItems().GetItems().at(1).GetTargetUseSecureSession());
}

TEST_F(ListPageTest, ATargetWithoutUrlIsRefusedWithMessage31) {
    CDlgOptionMain& dialog = Open();
    dialog.SelectPage(kAlarmEvent);
    AddTarget("   ", "viewer", "secret");
    EXPECT_EQ(TakeShownTexts(), std::vector<QString>{"T31"});
    EXPECT_EQ(Focused(), Edit(kAlarmEvent, "editUrl"));
    EXPECT_EQ(List(kAlarmEvent)->GetItemCount(), 0);
    // A refused Add takes no ID: the counter, reset by the fixture, still gives 1.
    EXPECT_EQ(CIDCreater::GetInstance()->GetNextID("SENTINEX_ID"), 1);  // no ID was taken
}

TEST_F(ListPageTest, DeleteRemovesTheSelectedTargetAndSaveStoresPasswordsEncrypted) {
    CDlgOptionMain& dialog = Open();
    dialog.SelectPage(kAlarmEvent);
    AddTarget("http://a/event", "ua", "first secret");
    AddTarget("http://b/event", "ub", "second secret");
    AddTarget("http://c/event", "uc", "third secret");
    // Deleting the middle row leaves IDs 1 and 3. Target IDs are not renumbered.
    SelectRow(kAlarmEvent, 1);
    Click(kAlarmEvent, "buttonDelete");
    EXPECT_EQ(Cells(kAlarmEvent), (Rows{{"1", "http://a/event", "ua", "T77", ""},
                                        {"3", "http://c/event", "uc", "T77", ""}}));  // IDs stay

    FileWriteCounter writes(folder_.Path(), "AppSettings.xml");
    // SaveCurrentPage on the event page stores the whole list with a single file write.
    EXPECT_TRUE(dialog.SaveCurrentPage());
    EXPECT_EQ(writes.TakeCount(), 1);

    const std::string file = ReadWholeFile(SettingsPath());
    EXPECT_EQ(file.find("secret"), std::string::npos);
    const auto stored = Settings().Option_GetAlarmEventPublisherItems().GetItems();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].GetTargetPassword(), EncryptPassword("third secret"));
    // GetPlainPassword decrypts the stored value, so the round trip gives back what was typed.
    EXPECT_EQ(stored[0].GetPlainPassword(), "first secret");
    EXPECT_EQ(stored[1].GetID(), 3);

    // Nothing selected: Delete does nothing.
    List(kAlarmEvent)->clearSelection();
    // With no row selected, Delete leaves both rows in place.
    Click(kAlarmEvent, "buttonDelete");
    EXPECT_EQ(List(kAlarmEvent)->GetItemCount(), 2);
}

TEST_F(ListPageTest, LeavingTheTargetPageAsksOnlyWhenTheListChanged) {
    CDlgOptionMain& dialog = Open();
    dialog.SelectPage(kAlarmEvent);
    // Text typed in the edits without Add does not change the list, so leaving asks nothing.
    Type(kAlarmEvent, "editUrl", "typed but not added");
    EXPECT_TRUE(dialog.SelectPage(kGeneral));
    EXPECT_TRUE(TakeShownTexts().empty());

    dialog.SelectPage(kAlarmEvent);
    AddTarget("http://a/event", "", "");
    answers_ = {QMessageBox::No};
    // Answering No still leaves the page, without storing anything.
    EXPECT_TRUE(dialog.SelectPage(kGeneral));  // No still leaves
    EXPECT_EQ(TakeShownTexts(), std::vector<QString>{"T28"});
    EXPECT_TRUE(Settings().Option_GetAlarmEventPublisherItems().GetItems().empty());

    dialog.SelectPage(kAlarmEvent);
    // Coming back reloads the list from the settings, so the row dropped with No is gone.
    EXPECT_EQ(List(kAlarmEvent)->GetItemCount(), 0);  // reloaded from the settings
    AddTarget("http://b/event", "", "");
    answers_ = {QMessageBox::Yes};
    // Answering Yes stores the list before moving to the mapping page, which leaves one stored
    // target.
    EXPECT_TRUE(dialog.SelectPage(kAlarmMapping));
    EXPECT_EQ(TakeShownTexts(), std::vector<QString>{"T28"});
    ASSERT_EQ(Settings().Option_GetAlarmEventPublisherItems().GetItems().size(), 1u);
}

TEST_F(ListPageTest, MappingRowsAreNumberedFromOneAndKeepTheirIDs) {
    // The stored IDs are 4 and 9 and the counter is at 9, so new rows get 10 and 11. The first
    // column still counts 1, 2, 3, 4.
    StoreMappings({MappingRow(4, "10.0.0.1", 1, "CAM-A"), MappingRow(9, "10.0.0.2", 2, "CAM-B")});
    CIDCreater::GetInstance()->SetID("ALARMMAPPING_ID", 9);
    CDlgOptionMain& dialog = Open();
    ASSERT_TRUE(dialog.SelectPage(kAlarmMapping));
    EXPECT_EQ(Edit(kAlarmMapping, "editChannel")->text(), "1");
    EXPECT_EQ(Cells(kAlarmMapping),
              (Rows{{"1", "10.0.0.1", "1", "CAM-A"}, {"2", "10.0.0.2", "2", "CAM-B"}}));

    // A channel of 1000 is accepted; the checks case shows 1001 refused, so the range is 1 to 1000
    // inclusive.
    AddMapping("10.0.0.3", "1000", "CAM-C");
    // Unlike a target's Url, the mapping address is not trimmed.
    AddMapping(" 10.0.0.4", "7", "CAM-D");  // the address is taken as typed
    EXPECT_TRUE(TakeShownTexts().empty());
    EXPECT_EQ(Values(kAlarmMapping), (std::vector<uint64_t>{4, 9, 10, 11}));
    EXPECT_EQ(SelectedRow(kAlarmMapping), 3);

    SelectRow(kAlarmMapping, 0);
    // After the first row is deleted, positions renumber from 1 while the IDs 9, 10 and 11 stay
    // with their rows.
    Click(kAlarmMapping, "buttonDelete");
    EXPECT_EQ(Cells(kAlarmMapping), (Rows{{"1", "10.0.0.2", "2", "CAM-B"},
                                          {"2", "10.0.0.3", "1000", "CAM-C"},
                                          {"3", " 10.0.0.4", "7", "CAM-D"}}));
    EXPECT_EQ(Values(kAlarmMapping), (std::vector<uint64_t>{9, 10, 11}));

    // Selecting a row shows its values; Modify changes them and keeps the ID.
    SelectRow(kAlarmMapping, 1);
    // Selecting a row copies its address, channel and key into the edits.
    EXPECT_EQ(Edit(kAlarmMapping, "editAddress")->text(), "10.0.0.3");
    EXPECT_EQ(Edit(kAlarmMapping, "editChannel")->text(), "1000");
    EXPECT_EQ(Edit(kAlarmMapping, "editDeviceKey")->text(), "CAM-C");
    TypeMapping("10.0.0.30", "30", "CAM-C2");
    // Modify replaces the selected row's values in place, so its position stays 2 and its ID stays
    // 10.
    Click(kAlarmMapping, "buttonModify");
    EXPECT_EQ(Cells(kAlarmMapping)[1], (std::vector<QString>{"2", "10.0.0.30", "30", "CAM-C2"}));
    EXPECT_EQ(Values(kAlarmMapping), (std::vector<uint64_t>{9, 10, 11}));
    const auto* page = static_cast<CDlgOptionAlarmMapping*>(Page(kAlarmMapping));
    EXPECT_EQ(page->GetWorkingItems().GetItems().at(1), MappingRow(10, "10.0.0.30", 30, "CAM-C2"));
}

TEST_F(ListPageTest, MappingChecksFocusTheFieldAndOnlyAddShowsMessage31) {
    const struct {
        const char* address;
        const char* channel;
        const char* key;
        const char* focused;
        std::vector<QString> addBoxes;     // boxes of Add
        std::vector<QString> modifyBoxes;  // boxes of Modify
    } cases[] = {
        {"", "5", "CAM", "editAddress", {"T31"}, {}},
        {"10.0.0.1", "5", "", "editDeviceKey", {"T31"}, {}},
        {"", "5", "", "editAddress", {"T31"}, {}},
        {"10.0.0.1", "", "CAM", "editChannel", {"T48"}, {"T48"}},
        {"10.0.0.1", "0", "CAM", "editChannel", {"T49 1 1000"}, {"T49 1 1000"}},
        {"10.0.0.1", "1001", "CAM", "editChannel", {"T49 1 1000"}, {"T49 1 1000"}},
        {"10.0.0.1", "99999999999", "CAM", "editChannel", {"T48"}, {"T48"}},
    };
    // One stored row that must come through every failed Add and Modify unchanged. In the case
    // where the address and key are both empty, the address is checked first and gets focus.
    StoreMappings({MappingRow(1, "10.9.9.9", 9, "KEEP")});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + "/" + c.channel + "/" + c.key);
        CDlgOptionMain& dialog = Open();
        dialog.SelectPage(kAlarmMapping);

        // An empty channel and the very long number both get text 48, while 0 and 1001 get text
        // 49. The fixture gave text 49 two placeholders, filled here with "1 1000".
        AddMapping(QString::fromUtf8(c.address), c.channel, c.key);
        EXPECT_EQ(Focused(), Edit(kAlarmMapping, c.focused));
        EXPECT_EQ(TakeShownTexts(), c.addBoxes);
        // The failed Add left the list at its single stored row.
        EXPECT_EQ(List(kAlarmMapping)->GetItemCount(), 1);

        SelectRow(kAlarmMapping, 0);
        TypeMapping(QString::fromUtf8(c.address), c.channel, c.key);
        // Modify reports the channel with the same boxes as Add, but for a missing address or key
        // it only moves the focus, showing no box.
        Click(kAlarmMapping, "buttonModify");
        EXPECT_EQ(Focused(), Edit(kAlarmMapping, c.focused));
        EXPECT_EQ(TakeShownTexts(), c.modifyBoxes);
        EXPECT_EQ(Cells(kAlarmMapping), (Rows{{"1", "10.9.9.9", "9", "KEEP"}}));
    }
    // No failed check took a mapping ID: the counter, reset by the fixture, still gives 1.
    EXPECT_EQ(CIDCreater::GetInstance()->GetNextID("ALARMMAPPING_ID"), 1);  // none was taken
}

TEST_F(ListPageTest, TheChannelPromptsAreExclamationBoxes) {
    CDlgOptionMain& dialog = Open();
    dialog.SelectPage(kAlarmMapping);
    AddMapping("10.0.0.1", "0", "CAM");
    ASSERT_EQ(shown_.size(), 1u);
    // Channel prompts use the warning icon, while the missing-value message 31 uses the critical
    // icon.
    EXPECT_EQ(shown_[0].icon, QMessageBox::Warning);
    EXPECT_EQ(shown_[0].buttons, QMessageBox::Ok);
}

TEST_F(ListPageTest, SavedMappingReachesTheRunningMapperAtOnce) {
    // The mapper starts from the stored list, which is empty here.
    mapper_.SetItems(Settings().Option_GetAlarmMappingItems());
    CDlgOptionMain& dialog = Open();
    dialog.SelectPage(kAlarmMapping);
    AddMapping("10.0.0.1", "3", "CAM-1");
    AddMapping("10.0.0.1", "3", "CAM-2");
    AddMapping("10.0.0.2", "3", "CAM-3");
    // The rows added so far exist only on the page, so the mapper still knows nothing of them.
    EXPECT_TRUE(mapper_.GetDeviceKeys("10.0.0.1", 3).empty());  // not before Save

    FileWriteCounter writes(folder_.Path(), "AppSettings.xml");
    Selector("buttonSave")->click();
    EXPECT_EQ(writes.TakeCount(), 1);
    // Both keys for the same address and channel come back in the order they were added; CAM-3 has
    // a different address and is not among them.
    EXPECT_EQ(mapper_.GetDeviceKeys("10.0.0.1", 3), (std::vector<std::string>{"CAM-1", "CAM-2"}));
    EXPECT_EQ(Settings().Option_GetAlarmMappingItems().GetItems().size(), 3u);

    // Leaving with Yes stores and hands over too; No leaves both alone.
    SelectRow(kAlarmMapping, 0);
    // After the first row is deleted, the No answer leaves both the mapper and the stored list at
    // three rows.
    Click(kAlarmMapping, "buttonDelete");
    answers_ = {QMessageBox::No};
    EXPECT_TRUE(dialog.SelectPage(kGeneral));
    EXPECT_EQ(mapper_.GetDeviceKeys("10.0.0.1", 3).size(), 2u);
    // Coming back reloads all three rows, so deleting row 0 again removes CAM-1; this time the Yes
    // answer stores the list and hands it to the mapper.
    dialog.SelectPage(kAlarmMapping);
    SelectRow(kAlarmMapping, 0);
    Click(kAlarmMapping, "buttonDelete");
    answers_ = {QMessageBox::Yes};
    EXPECT_TRUE(dialog.SelectPage(kGeneral));
    // Two questions were asked: the one answered No and the one answered Yes.
    EXPECT_EQ(TakeShownTexts(), (std::vector<QString>{"T28", "T28"}));
    EXPECT_EQ(mapper_.GetDeviceKeys("10.0.0.1", 3), std::vector<std::string>{"CAM-2"});
    EXPECT_EQ(Settings().Option_GetAlarmMappingItems().GetItems().size(), 2u);
}

TEST_F(ListPageTest, CloseDropsTheMappingEditsAndLeavesTheMapperAlone) {
    StoreMappings({MappingRow(1, "10.0.0.1", 1, "CAM")});
    mapper_.SetItems(Settings().Option_GetAlarmMappingItems());
    CDlgOptionMain& dialog = Open();
    dialog.SelectPage(kAlarmMapping);
    AddMapping("10.0.0.9", "9", "NEW");
    Selector("buttonClose")->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_TRUE(TakeShownTexts().empty());
    // On the closed dialog the list is back to the single stored row.
    EXPECT_EQ(List(kAlarmMapping)->GetItemCount(), 1);
    EXPECT_EQ(Settings().Option_GetAlarmMappingItems().GetItems().size(), 1u);
    // Close never hands rows to the mapper, so the unsaved address is unknown to it.
    EXPECT_TRUE(mapper_.GetDeviceKeys("10.0.0.9", 9).empty());
}

// After a delete nothing is selected and the fields are empty, so that a
// second Delete or a Modify cannot act on a row the operator never chose.
TEST_F(ListPageTest, DeleteLeavesNoRowSelectedAndTheFieldsEmpty) {
    const struct {
        int page;
        std::vector<const char*> fields;
    } cases[] = {
        {kAlarmEvent, {"editUrl", "editUser", "editPassword"}},
        {kAlarmMapping, {"editAddress", "editChannel", "editDeviceKey"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        CDlgOptionMain& dialog = Open();
        dialog.SelectPage(c.page);
        // Three rows are added on each page, so that deleting the first one leaves two to compare.
        for (const char* name : {"a", "b", "c"}) {
            if (c.page == kAlarmEvent) {
                AddTarget(QStringLiteral("http://%1/event").arg(name), name, "secret");
            } else {
                AddMapping(QStringLiteral("10.0.0.%1").arg(name), "1", name);
            }
        }
        const Rows before = Cells(c.page);
        SelectRow(c.page, 0);
        Click(c.page, "buttonDelete");
        // After the delete no row is selected and there is no current index, so no later action
        // can fall on a row by accident.
        EXPECT_EQ(SelectedRow(c.page), -1);
        EXPECT_FALSE(List(c.page)->currentIndex().isValid());
        for (const char* field : c.fields) {
            EXPECT_EQ(Edit(c.page, field)->text(), QString()) << field;
        }
        const Rows remaining(before.begin() + 1, before.end());
        Rows afterDelete = Cells(c.page);
        // Mapping positions renumber after a delete, so the first column is cleared on both sides
        // before comparing. Target IDs do not change and are compared as they are.
        if (c.page == kAlarmMapping) {
            for (auto& row : afterDelete) {
                row[0].clear();  // the positions are renumbered
            }
        }
        Rows expected = remaining;
        if (c.page == kAlarmMapping) {
            for (auto& row : expected) {
                row[0].clear();
            }
        }
        EXPECT_EQ(afterDelete, expected);

        // A second Delete, and a Modify, without a chosen row do nothing.
        Click(c.page, "buttonDelete");
        if (c.page == kAlarmEvent) {
            Type(c.page, "editUrl", "http://changed/event");
        } else {
            TypeMapping("10.9.9.9", "9", "CHANGED");
        }
        // With no row chosen, Modify ignores the values typed above and shows no box.
        Click(c.page, "buttonModify");
        const Rows unchanged = Cells(c.page);
        EXPECT_EQ(unchanged.size(), 2u);
        EXPECT_EQ(Cells(c.page), unchanged);
        for (const auto& row : unchanged) {
            // Neither the typed Url nor the typed address got into the second column.
            EXPECT_FALSE(row[1].contains("changed") || row[1].contains("10.9.9.9"));
        }
        EXPECT_TRUE(TakeShownTexts().empty());
    }
}

TEST_F(ListPageTest, PasswordFieldIsEmptiedAndMeansUnchangedUntilTyped) {
    CDlgOptionMain& dialog = Open();
    dialog.SelectPage(kAlarmEvent);
    const auto* page = static_cast<CDlgOptionAlarmEvent*>(Page(kAlarmEvent));
    // Reads the decrypted password of the working item at that index.
    const auto password = [&](size_t index) {
        return page->GetWorkingItems().GetItems().at(index).GetPlainPassword();
    };
    QLineEdit* passwordEdit = Edit(kAlarmEvent, "editPassword");

    AddTarget("http://a/event", "ua", "first secret");
    // After Add the password field is emptied, so the next target does not inherit this password.
    EXPECT_EQ(passwordEdit->text(), QString());
    // A target added next does not get the first one's password.
    Type(kAlarmEvent, "editUrl", "http://b/event");
    Type(kAlarmEvent, "editUser", "ub");
    Click(kAlarmEvent, "buttonAdd");
    EXPECT_EQ(password(0), "first secret");
    // The second target was added without typing a password, so its password is empty.
    EXPECT_EQ(password(1), "");

    // A selected row shows its Url and User, and an empty masked password.
    SelectRow(kAlarmEvent, 0);
    EXPECT_EQ(Edit(kAlarmEvent, "editUrl")->text(), "http://a/event");
    EXPECT_EQ(Edit(kAlarmEvent, "editUser")->text(), "ua");
    // A selected row never shows its password: the field stays empty and masked.
    EXPECT_EQ(passwordEdit->text(), QString());
    EXPECT_EQ(passwordEdit->echoMode(), QLineEdit::Password);

    // Modify without typing a password keeps the stored one.
    Type(kAlarmEvent, "editUrl", "http://a2/event");
    // An empty password field means unchanged, so this Modify keeps "first secret".
    Click(kAlarmEvent, "buttonModify");
    EXPECT_EQ(Cells(kAlarmEvent)[0],
              (std::vector<QString>{"1", "http://a2/event", "ua", "T77", ""}));
    EXPECT_EQ(password(0), "first secret");

    // Typed, it replaces it, and the field is emptied again.
    QTest::keyClicks(passwordEdit, "new secret");
    // keyClicks sends real key presses, whereas Type() calls setText. The typed password replaces
    // the stored one, and the field is emptied again afterwards.
    Click(kAlarmEvent, "buttonModify");
    EXPECT_EQ(password(0), "new secret");
    EXPECT_EQ(passwordEdit->text(), QString());

    // Typed and then another row chosen: the typing is dropped.
    QTest::keyClicks(passwordEdit, "stray");
    // Choosing another row drops the stray typing, so the Modify that follows keeps row 1's empty
    // password.
    SelectRow(kAlarmEvent, 1);
    EXPECT_EQ(passwordEdit->text(), QString());
    Click(kAlarmEvent, "buttonModify");
    EXPECT_EQ(password(1), "");
    EXPECT_TRUE(TakeShownTexts().empty());
}

// "Café✓" would be stored as "Caf??" in the settings' code page (CP949).
TEST_F(ListPageTest, CharactersTheSettingsCannotHoldAreRefusedByName) {
    // The code page is set to CP949, which holds Hangul but not é or ✓; it is set back at the end.
    const std::string savedCodePage = GetAnsiCodePage();
    SetAnsiCodePage("CP949");
    const struct {
        int page;
        const char* field;
        const char* button;  // null: Save
    } cases[] = {
        {kGeneral, "editName", nullptr},
        {kGeneral, "editSystemPassword", nullptr},
        {kAlarmEvent, "editUrl", "buttonAdd"},
        {kAlarmEvent, "editUser", "buttonAdd"},
        {kAlarmEvent, "editPassword", "buttonAdd"},
        {kAlarmMapping, "editAddress", "buttonAdd"},
        {kAlarmMapping, "editDeviceKey", "buttonAdd"},
        {kAlarmMapping, "editDeviceKey", "buttonModify"},
    };
    // One stored mapping row gives the mapping cases a row to select, so that Modify has a target.
    StoreMappings({MappingRow(1, "10.0.0.1", 1, "CAM")});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + (c.button ? c.button : " Save"));
        CDlgOptionMain& dialog = Open();
        dialog.SelectPage(c.page);
        // The Url is filled in for the other event fields, and the mapping row's values fill the
        // mapping edits. Either way, only the field under test holds text that cannot be stored.
        if (c.page == kAlarmEvent) {
            Type(c.page, "editUrl", "http://a/event");
        } else if (c.page == kAlarmMapping) {
            SelectRow(c.page, 0);
        }
        // A Url keeps its server part, so that only the characters are at fault.
        const QString prefix = std::string_view(c.field) == "editUrl" ? "http://a/" : "";
        // The text holds é twice and ✓ once among characters CP949 can hold.
        Type(c.page, c.field, prefix + QString::fromUtf8("Café✓ 한글 é"));
        const std::string fileBefore = ReadWholeFile(SettingsPath());
        const int rowsBefore = c.page == kGeneral ? 0 : List(c.page)->GetItemCount();
        if (c.button) {
            Click(c.page, c.button);
        } else {
            EXPECT_FALSE(dialog.SaveCurrentPage());
        }
        ASSERT_EQ(shown_.size(), 1u);
        // The unstorable-characters text has its placeholder filled with each refused character
        // once, in order of first appearance: "é ✓", even though é occurs twice.
        EXPECT_EQ(shown_[0].text, QString::fromUtf8("T50 é ✓"));
        EXPECT_EQ(shown_[0].icon, QMessageBox::Critical);
        shown_.clear();
        EXPECT_EQ(Focused(), Edit(c.page, c.field));
        // A refused value writes nothing; the file is the same as before, or still missing.
        EXPECT_EQ(ReadWholeFile(SettingsPath()), fileBefore);
        if (c.page != kGeneral) {
            EXPECT_EQ(List(c.page)->GetItemCount(), rowsBefore);
            // No cell took the refused text, and the row count is unchanged.
            for (const auto& row : Cells(c.page)) {
                for (const QString& cell : row) {
                    EXPECT_FALSE(cell.contains(QStringLiteral("Caf"))) << cell.toStdString();
                }
            }
        }
        // Hangul is fine: without the refused characters the values go in.
        Type(c.page, c.field, prefix + QString::fromUtf8("Caf 한글"));
        // Without é and ✓ the same action goes through with no box, which shows the refusal was
        // caused by those two characters alone.
        if (c.button) {
            Click(c.page, c.button);
        } else {
            EXPECT_TRUE(dialog.SaveCurrentPage());
        }
        EXPECT_TRUE(TakeShownTexts().empty());
    }
    SetAnsiCodePage(savedCodePage);
}

TEST_F(ListPageTest, EnterInTheUrlFieldAddsTheTargetAndSavesNothing) {
    CDlgOptionMain& dialog = Open();
    dialog.SelectPage(kAlarmEvent);
    Type(kAlarmEvent, "editUrl", "http://a/event");
    FileWriteCounter writes(folder_.Path(), "AppSettings.xml");
    // On this page Return in the Url field acts as Add, not as Save: a row appears, the settings
    // are not written, and nothing is stored.
    QTest::keyClick(Edit(kAlarmEvent, "editUrl"), Qt::Key_Return);
    EXPECT_EQ(Cells(kAlarmEvent), (Rows{{"1", "http://a/event", "", "T77", ""}}));
    EXPECT_EQ(writes.TakeCount(), 0);
    EXPECT_TRUE(Settings().Option_GetAlarmEventPublisherItems().GetItems().empty());
}

}  // namespace
}  // namespace option_test
