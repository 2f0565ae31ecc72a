// The option dialog's frame and its General page: captions, stored values
// (the failure notification switch among them), required fields and focus, the one settings write per save, the question on
// leaving a changed page, Close, and the XDG autostart entry.

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QTest>

#include <filesystem>

#include "app/startup_registration.h"
#include "foundation/password_cipher.h"
#include "foundation/process_info.h"
#include "foundation/text_codec.h"
#include "ui/dlg_option_fixture.h"
#include "ui/dlg_option_general.h"

namespace option_test {
namespace {

// Page numbers as CDlgOptionMain defines them; Page(), Type(), Control() and SelectPage() all take
// these, so the tests never depend on the pages' order.
constexpr int kGeneral = CDlgOptionMain::kPageGeneral;
constexpr int kAlarmEvent = CDlgOptionMain::kPageAlarmEvent;

// Builds one stored setting exactly as the settings file lays it out: tab indents, CRLF line ends,
// then category number, name and value. The save test compares the whole file byte for byte, so
// any change to the writer's layout must be mirrored here. For example, Setting(0, "DatabasePort",
// "3307") gives the block holding <Category>0</Category>, <Name>DatabasePort</Name> and
// <Value>3307</Value>.
std::string Setting(int category, const std::string& name, const std::string& value) {
    return "\t<Setting>\r\n\t\t<Category>" + std::to_string(category) +
           "</Category>\r\n\t\t<Name>" + name + "</Name>\r\n\t\t<Value>" + value +
           "</Value>\r\n\t</Setting>\r\n";
}

// Adds helpers for the General page's fields to the shared fixture; every test starts from an
// empty temporary folder, so the page first shows its defaults.
class GeneralPageTest : public OptionDialogTest {
  protected:
    // Fills every General field with a valid value.
    void TypeValidValues() const {
        // Each text is non-blank and the port is not zero; the required-field test then breaks
        // exactly one of these conditions, or several, to see which field is reported.
        Type(kGeneral, "editName", "archive");
        Type(kGeneral, "editAddress", "10.1.2.3");
        Type(kGeneral, "editPort", "3307");
        Type(kGeneral, "editUser", "operator");
        Type(kGeneral, "editPassword", "db secret");
        Type(kGeneral, "editSystemUser", "sysop");
        Type(kGeneral, "editSystemPassword", "sys secret");
    }
    // Each call looks the box up again, so it follows the dialog that the most recent Open()
    // created.
    QCheckBox* StartupCheck() const { return Control<QCheckBox>(kGeneral, "checkRunAtStartup"); }
    QCheckBox* NotifyCheck() const { return Control<QCheckBox>(kGeneral, "checkNotifyFailing"); }
    // The fixture points XDG_CONFIG_HOME into the temporary folder, so the entry is created and
    // removed there, named after the executable's base name plus ".desktop".
    std::string EntryPath() const {
        return ConfigHome() + "/autostart/" + GetExecutableBaseName() + ".desktop";
    }
};

// The notification caption has its own text index; the list is resized so that this index exists,
// and it is given "T74", which the check box must then show.
TEST_F(GeneralPageTest, OpensOnTheGeneralPageWithCaptionsFromTheLanguageTexts) {
    std::vector<std::string>& texts = app_.GetLanguage().Primary();
    texts.resize(CDlgOptionGeneral::kTextNotifyFailing + 1);
    texts[CDlgOptionGeneral::kTextNotifyFailing] = "T74";
    CDlgOptionMain& dialog = Open();
    EXPECT_EQ(dialog.GetCurrentPageNumber(), kGeneral);
    EXPECT_EQ(dialog.windowTitle(), "T1");
    const struct {
        const char* name;
        const char* caption;
        bool checked;
    } buttons[] = {
        {"selectorGeneral", "T16", true},       {"selectorAlarmEvent", "T15", false},
        {"selectorAlarmMapping", "T41", false}, {"buttonSave", "T18", false},
        {"buttonClose", "T19", false},
    };
    // Each selector and the Save and Close buttons take their caption from the language texts.
    // Only the General selector is checked, because the dialog opens on that page.
    for (const auto& button : buttons) {
        QAbstractButton* widget = Selector(button.name);
        ASSERT_NE(widget, nullptr) << button.name;
        EXPECT_EQ(widget->text(), button.caption) << button.name;
        EXPECT_EQ(widget->isChecked(), button.checked) << button.name;
    }
    EXPECT_EQ(StartupCheck()->text(), "T20");
    EXPECT_EQ(NotifyCheck()->text(), "T74");
    // Labels show their text followed by " : ", so the label for text 27 reads "T27 : ".
    EXPECT_EQ(Control<QLabel>(kGeneral, "labelName")->text(), "T27 : ");
    EXPECT_EQ(Control<QLabel>(kGeneral, "labelSystemPassword")->text(), "T25 : ");
}

TEST_F(GeneralPageTest, AbsentTextsGiveEmptyCaptionsAndKoreanTextsShowAsKorean) {
    // The code page is saved here and set back at the end, so the tests that follow see the code
    // page they started with.
    const std::string codePage = GetAnsiCodePage();
    SetAnsiCodePage("CP949");
    std::vector<std::string>& texts = app_.GetLanguage().Primary();
    // Only texts 0 to 16 remain. A caption whose index is 17 or above has no entry and must come
    // out empty: the mapping selector shows "" and labelName shows only " : ".
    texts.resize(17);
    // Text 16 holds the CP949 bytes for the word, so the dialog has to decode it through the code
    // page before showing it.
    texts[16] = Utf8ToMbcs("일반");
    // The assertion proves that the conversion changed the bytes. Without it, a pass at the later
    // check could come from the UTF-8 bytes passing straight through.
    ASSERT_NE(texts[16], "일반");  // really the double-byte code page
    CDlgOptionMain& dialog = Open();
    EXPECT_EQ(dialog.windowTitle(), "T1");
    EXPECT_EQ(Selector("selectorGeneral")->text(), QString::fromUtf8("일반"));
    EXPECT_EQ(Selector("selectorAlarmMapping")->text(), "");
    EXPECT_EQ(Control<QLabel>(kGeneral, "labelName")->text(), " : ");
    SetAnsiCodePage(codePage);
}

TEST_F(GeneralPageTest, ShowsTheStoredValuesOrTheDefaults) {
    Open();
    const struct {
        const char* edit;
        const char* text;
    } defaults[] = {
        {"editName", "veltrin"},
        {"editAddress", "127.0.0.1"},
        {"editPort", "3306"},
        {"editUser", "root"},
        {"editPassword", "tovalmerqinsa"},
        {"editSystemUser", "admin"},
        {"editSystemPassword", "pavro"},
    };
    // Nothing is stored yet, so each edit shows the dialog's built-in default.
    for (const auto& field : defaults) {
        EXPECT_EQ(Edit(kGeneral, field.edit)->text(), field.text) << field.edit;
    }
    EXPECT_EQ(Edit(kGeneral, "editPassword")->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(StartupCheck()->isChecked());
    EXPECT_TRUE(NotifyCheck()->isChecked());  // notifications are on unless switched off

    // These calls change only the settings held in memory; nothing is written. The system password
    // is stored encrypted, and the page must show it decrypted as "stored".
    Settings().SetInt(kSettingsCategoryGeneral, kOptionDatabasePort, 5432);
    Settings().SetInt(kSettingsCategoryGeneral, kOptionNotifyTargetFailing, 0);
    Settings().SetString(kSettingsCategoryGeneral, kOptionSystemPassword,
                         EncryptPassword("stored"));
    // With the autostart entry present, the next dialog must show the startup box checked. The box
    // reflects the entry on disk, not a stored setting.
    ASSERT_TRUE(CreateStartupShortcut(GetExecutablePath(), GetExecutableBaseName(), "/tmp"));
    // Open() replaces dialog_ and destroys the previous dialog, so the new one reads the values
    // changed above.
    Open();
    EXPECT_EQ(Edit(kGeneral, "editPort")->text(), "5432");
    EXPECT_EQ(Edit(kGeneral, "editSystemPassword")->text(), "stored");
    EXPECT_TRUE(StartupCheck()->isChecked());
    EXPECT_FALSE(NotifyCheck()->isChecked());
}

TEST_F(GeneralPageTest, SaveWritesTheValuesOnceWithPasswordsEncrypted) {
    CDlgOptionMain& dialog = Open();
    TypeValidValues();
    NotifyCheck()->setChecked(false);
    // The name is stored trimmed ("archive"), while the password keeps its blanks and is encrypted
    // with them.
    Type(kGeneral, "editName", "  archive ");       // names lose surrounding blanks
    Type(kGeneral, "editPassword", " db secret ");  // passwords are taken as typed
    // The watcher starts after the typing and just before Save, so only Save's writes are counted.
    // A count of 1 means all the page's values go out in a single file write, not one write per
    // setting.
    FileWriteCounter writes(folder_.Path(), "AppSettings.xml");
    ASSERT_TRUE(writes.Valid());

    Selector("buttonSave")->click();

    EXPECT_EQ(writes.TakeCount(), 1);
    EXPECT_TRUE(TakeShownTexts().empty());
    EXPECT_EQ(dialog.GetCurrentPageNumber(), kGeneral);
    EXPECT_TRUE(dialog.isVisible());  // Save keeps the dialog open
    // The eight General settings appear sorted by name, all in category 0. The startup box adds
    // nothing to the file, and the unchecked notification box is stored as "0".
    const std::string expected =
        "<Settings>\r\n" + Setting(0, "DatabaseAddress", "10.1.2.3") +
        Setting(0, "DatabaseLoginID", "operator") + Setting(0, "DatabaseName", "archive") +
        Setting(0, "DatabasePassword", EncryptPassword(" db secret ")) +
        Setting(0, "DatabasePort", "3307") + Setting(0, "NotifyTargetFailing", "0") +
        Setting(0, "SystemLoginID", "sysop") +
        Setting(0, "SystemPassword", EncryptPassword("sys secret")) + "</Settings>\r\n";
    const std::string file = ReadWholeFile(SettingsPath());
    EXPECT_EQ(file, expected);
    // Neither password appears in plain text anywhere in the file.
    EXPECT_EQ(file.find("secret"), std::string::npos);
    // The getter decrypts the stored password, and it comes back with the blanks it was typed
    // with.
    EXPECT_EQ(Settings().Option_GetDatabasePassword(), " db secret ");
}

TEST_F(GeneralPageTest, EnterSavesLikeSaveAndKeepsTheDialogOpen) {
    CDlgOptionMain& dialog = Open();
    TypeValidValues();
    FileWriteCounter writes(folder_.Path(), "AppSettings.xml");
    // Return in an ordinary edit performs the same save as the Save button: exactly one write, and
    // the dialog stays open.
    QTest::keyClick(Edit(kGeneral, "editUser"), Qt::Key_Return);
    EXPECT_EQ(writes.TakeCount(), 1);
    EXPECT_EQ(Settings().Option_GetDatabaseLoginID(), "operator");
    EXPECT_TRUE(dialog.isVisible());
}

TEST_F(GeneralPageTest, AMissingRequiredValueGetsTheFocusAndMessage31AndNothingIsWritten) {
    const struct {
        std::vector<const char*> blanked;  // edits emptied (or zero for the port)
        const char* focused;
    } cases[] = {
        {{"editName"}, "editName"},
        {{"editAddress"}, "editAddress"},
        {{"editPort"}, "editPort"},
        {{"editUser"}, "editUser"},
        {{"editSystemUser"}, "editSystemUser"},
        {{"editSystemUser", "editUser", "editAddress"}, "editAddress"},  // the first in order
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.focused);
        CDlgOptionMain& dialog = Open();
        TypeValidValues();
        for (const char* edit : c.blanked) {
            // Two blanks must count as missing, so the check looks at the trimmed text. For the
            // port, "0" is the missing value.
            Type(kGeneral, edit, std::string(edit) == "editPort" ? "0" : "  ");
        }
        FileWriteCounter writes(folder_.Path(), "AppSettings.xml");

        // The save is refused and reports false, and the failure happens before anything reaches
        // the disk.
        EXPECT_FALSE(dialog.SaveCurrentPage());

        // Focus goes to the first missing field in the page's own order. In the last case three
        // fields are blanked, and editAddress is the one that gets focus.
        EXPECT_EQ(Focused(), Edit(kGeneral, c.focused));
        ASSERT_EQ(shown_.size(), 1u);
        EXPECT_EQ(shown_[0].text, "T31");
        EXPECT_EQ(shown_[0].caption, "T1");
        EXPECT_EQ(shown_[0].icon, QMessageBox::Critical);
        EXPECT_EQ(shown_[0].buttons, QMessageBox::Ok);
        shown_.clear();
        EXPECT_EQ(writes.TakeCount(), 0);
        // The folder began empty and nothing was saved, so the settings file must not exist at
        // all.
        EXPECT_FALSE(std::filesystem::exists(SettingsPath()));
    }
}

TEST_F(GeneralPageTest, LeavingAChangedPageAsksAndYesWithAMissingValueStays) {
    CDlgOptionMain& dialog = Open();
    // Clearing the address both marks the page as changed and leaves a required field empty.
    Type(kGeneral, "editAddress", "");
    answers_ = {QMessageBox::Yes};

    // Switching pages first asks question 28. The Yes answer starts a save, the save fails with
    // message 31, and the switch is cancelled: the page, the checked selector and the focus all
    // stay on General.
    Selector("selectorAlarmEvent")->click();

    EXPECT_EQ(TakeShownTexts(), (std::vector<QString>{"T28", "T31"}));
    EXPECT_EQ(dialog.GetCurrentPageNumber(), kGeneral);
    EXPECT_TRUE(Selector("selectorGeneral")->isChecked());
    EXPECT_FALSE(Selector("selectorAlarmEvent")->isChecked());
    EXPECT_EQ(Focused(), Edit(kGeneral, "editAddress"));
    EXPECT_FALSE(std::filesystem::exists(SettingsPath()));
}

TEST_F(GeneralPageTest, NoDropsTheChangesAndYesSavesThem) {
    CDlgOptionMain& dialog = Open();
    Type(kGeneral, "editName", "changed");
    // Answering No leaves the page without saving, so the file is still never created.
    answers_ = {QMessageBox::No};
    Selector("selectorAlarmEvent")->click();
    EXPECT_EQ(TakeShownTexts(), std::vector<QString>{"T28"});
    EXPECT_EQ(dialog.GetCurrentPageNumber(), kAlarmEvent);
    EXPECT_TRUE(Selector("selectorAlarmEvent")->isChecked());
    EXPECT_FALSE(std::filesystem::exists(SettingsPath()));

    // Unchanged: no question.
    Selector("selectorGeneral")->click();
    // The page was unchanged, so there is no question, and the edits show the stored default
    // again. The text typed earlier was dropped.
    EXPECT_TRUE(TakeShownTexts().empty());
    EXPECT_EQ(Edit(kGeneral, "editName")->text(), "veltrin");

    Type(kGeneral, "editPort", "1234");
    answers_ = {QMessageBox::Yes};
    // SelectPage returns true once the switch happens; the Yes answer stores the port before
    // leaving.
    EXPECT_TRUE(dialog.SelectPage(kAlarmEvent));
    EXPECT_EQ(TakeShownTexts(), std::vector<QString>{"T28"});
    EXPECT_EQ(Settings().GetInt(kSettingsCategoryGeneral, kOptionDatabasePort, 0), 1234);

    // The notification switch alone is a change too.
    Selector("selectorGeneral")->click();
    // Only the check box is changed here, and that alone is enough to raise the question.
    NotifyCheck()->setChecked(false);
    answers_ = {QMessageBox::Yes};
    EXPECT_TRUE(dialog.SelectPage(kAlarmEvent));
    EXPECT_EQ(TakeShownTexts(), std::vector<QString>{"T28"});
    // The fallback value is 1, so reading 0 proves that a 0 was actually stored.
    EXPECT_EQ(Settings().GetInt(kSettingsCategoryGeneral, kOptionNotifyTargetFailing, 1), 0);
}

TEST_F(GeneralPageTest, CloseAndEscapeDropTheEditsWithoutAsking) {
    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "Escape" : "Close");
        CDlgOptionMain& dialog = Open();
        Type(kGeneral, "editName", "unsaved");
        if (escape) {
            // reject() is what QDialog calls for the Escape key, so this branch stands for Escape.
            dialog.reject();
        } else {
            Selector("buttonClose")->click();
            // Pending events are run before the checks, so anything the click posted has been
            // handled by then.
            QCoreApplication::processEvents();
        }
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_TRUE(TakeShownTexts().empty());
        // The closed dialog's edit shows the default again, not the unsaved text, and no settings
        // file was written.
        EXPECT_EQ(Edit(kGeneral, "editName")->text(), "veltrin");
        EXPECT_FALSE(std::filesystem::exists(SettingsPath()));
    }
}

TEST_F(GeneralPageTest, TheCheckBoxCreatesAndRemovesTheAutostartEntry) {
    Open();
    StartupCheck()->setChecked(true);
    Selector("buttonSave")->click();
    EXPECT_TRUE(TakeShownTexts().empty());
    const std::string entry = ReadWholeFile(EntryPath());
    // The entry's Exec line quotes the executable path and passes -start -hide.
    EXPECT_NE(entry.find("Exec=\"" + GetExecutablePath() + "\" -start -hide"), std::string::npos)
        << entry;

    // A new dialog reads the entry that was just created, so the box starts checked.
    Open();
    EXPECT_TRUE(StartupCheck()->isChecked());
    StartupCheck()->setChecked(false);
    Selector("buttonSave")->click();
    EXPECT_TRUE(TakeShownTexts().empty());
    // Unchecking the box and saving deletes the entry file, and the box stays unchecked.
    EXPECT_FALSE(std::filesystem::exists(EntryPath()));
    EXPECT_FALSE(StartupCheck()->isChecked());
}

TEST_F(GeneralPageTest, AFailedCreationShowsMessage29AndUnchecksTheBox) {
    // A file where the autostart folder belongs: the entry cannot be written.
    std::filesystem::create_directories(ConfigHome());
    // A plain file sits where the autostart folder would go, so the folder cannot be created and
    // the entry cannot be written.
    WriteWholeFile(ConfigHome() + "/autostart", "not a folder");
    Open();
    StartupCheck()->setChecked(true);
    Type(kGeneral, "editName", "kept");
    Selector("buttonSave")->click();
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].text, "T29");
    EXPECT_EQ(shown_[0].icon, QMessageBox::Critical);
    EXPECT_FALSE(StartupCheck()->isChecked());
    // The values were written before the entry was attempted, so the name is stored even though
    // the entry failed.
    EXPECT_EQ(Settings().Option_GetDatabaseName(), "kept");  // the values were stored first
    shown_.clear();

    // The page now matches the disk: leaving it asks nothing.
    Selector("selectorAlarmEvent")->click();
    // The unchecked box now matches the disk, so leaving the page is not a change and asks
    // nothing.
    EXPECT_TRUE(TakeShownTexts().empty());
}

TEST_F(GeneralPageTest, AFailedRemovalShowsMessage30AndChecksTheBoxAgain) {
    ASSERT_TRUE(CreateStartupShortcut(GetExecutablePath(), GetExecutableBaseName(), "/tmp"));
    Open();
    ASSERT_TRUE(StartupCheck()->isChecked());
    // With the entry already gone, the removal fails, so the dialog shows message 30 and checks
    // the box again.
    std::filesystem::remove(EntryPath());  // removed behind the dialog's back
    StartupCheck()->setChecked(false);
    Selector("buttonSave")->click();
    EXPECT_EQ(TakeShownTexts(), std::vector<QString>{"T30"});
    EXPECT_TRUE(StartupCheck()->isChecked());
}

}  // namespace
}  // namespace option_test
