// The Alarm Event page's target fields beyond Url, User and Password: the
// URL check on Add and Modify, the authentication choice and its Query
// warning, the TLS box against an https:// Url, refusing a target already in
// the list, targets made by the settings editor (as sentinexctl makes them)
// shown and saved back unchanged, and the page readable in English and Korean.

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "config/settings_editor.h"
#include "foundation/multi_lang.h"
#include "foundation/text_codec.h"
#include "net/url_formatter.h"
#include "ui/dlg_option_alarm_event.h"
#include "ui/dlg_option_fixture.h"
#include "ui/list_ctrl_ex.h"
#include "ui/qt_printers.h"
#include "ui/text_edge.h"

namespace option_test {
namespace {

// The page index that every control lookup and page selection below uses.
constexpr int kAlarmEvent = CDlgOptionMain::kPageAlarmEvent;
// The auth combo's item data values; ChooseAuth and ChosenAuth find and read items by them.
constexpr int kQuery = CAlarmEventPublisherItem::kAuthQuery;
constexpr int kBasic = CAlarmEventPublisherItem::kAuthBasic;
constexpr int kDigest = CAlarmEventPublisherItem::kAuthDigest;

using Rows = std::vector<std::vector<QString>>;

// Each control accessor finds a child of the Alarm Event page by its object name.
class AlarmEventPageTest : public OptionDialogTest {
  protected:
    CDlgOptionMain& OpenPage() {
        CDlgOptionMain& dialog = Open();
        // Checked with EXPECT, so a failed page switch is reported but the test goes on.
        EXPECT_TRUE(dialog.SelectPage(kAlarmEvent));
        return dialog;
    }
    const CDlgOptionAlarmEvent* EventPage() const {
        return static_cast<const CDlgOptionAlarmEvent*>(Page(kAlarmEvent));
    }
    // The page's working copy of targets, which Add, Modify and Delete change before anything is
    // saved.
    const std::vector<CAlarmEventPublisherItem>& Working() const {
        return EventPage()->GetWorkingItems().GetItems();
    }
    CListCtrlEx* List() const { return Control<CListCtrlEx>(kAlarmEvent, "listTargets"); }
    QComboBox* AuthCombo() const { return Control<QComboBox>(kAlarmEvent, "comboAuth"); }
    QCheckBox* TlsBox() const { return Control<QCheckBox>(kAlarmEvent, "checkTls"); }
    QLabel* QueryWarning() const { return Control<QLabel>(kAlarmEvent, "labelQueryWarning"); }
    // isHidden reads the label's own flag, so the answer does not depend on the dialog being on
    // screen.
    bool WarningShown() const { return !QueryWarning()->isHidden(); }

    // Every cell as text, row by row, so whole tables can be compared before and after an action.
    Rows Cells() const {
        Rows rows;
        for (int row = 0; row < List()->GetItemCount(); ++row) {
            std::vector<QString>& cells = rows.emplace_back();
            for (int column = 0; column < List()->columnCount(); ++column) {
                cells.push_back(List()->GetItemText(row, column));
            }
        }
        return rows;
    }
    void SelectRow(int row) const {
        // ClearAndSelect with Rows replaces any selection with the whole row, which makes it the
        // current target.
        List()->setCurrentCell(row, 0,
                               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    void ChooseAuth(int method) const {
        const int index = AuthCombo()->findData(method);
        // An ASSERT in a void helper returns only from the helper, so the test goes on with the
        // previous choice.
        ASSERT_GE(index, 0) << method;
        AuthCombo()->setCurrentIndex(index);
    }
    int ChosenAuth() const { return AuthCombo()->currentData().toInt(); }
    // The operator's click on the TLS box (nothing when it is disabled).
    void ClickTls() const { TlsBox()->click(); }
    void SetTls(bool on) const {
        // Clicks only when the state differs. A disabled box ignores the click, so the state can
        // stay different.
        if (TlsBox()->isChecked() != on) {
            ClickTls();
        }
    }
};

// Each Url is typed and added in turn. An accepted Url grows the list by one with no message. A
// refused one shows one critical box and leaves the list as it was.
TEST_F(AlarmEventPageTest, AddAndModifyCheckTheUrlWithTheAgentsRules) {
    const struct {
        const char* url;
        const char* fault;  // a part of the check's message; null: accepted
    } cases[] = {
        {"http://10.0.0.5:8080/event", nullptr},
        {"HTTPS://vms.example/event", nullptr},
        {"http://[fd00::5]:8080/event", nullptr},
        {"http://viewer@vms.example:65535/event?site=3", nullptr},
        {"hello world", "must begin with http:// or https://"},
        {"http:///event", "names no host"},
        {"http://:8080/event", "names no host"},
        {"http://vms.example:70000/event", "\"70000\" is not a number from 1 to 65535"},
        {"http://vms.example:0/event", "\"0\" is not a number from 1 to 65535"},
        {"http://vms.example:/event", "is not a number from 1 to 65535"},
        {"ftp://vms.example/event", "\"ftp\" is not http or https"},
        {"http://vms example/event", "is not a host name or address"},
        {"http://[fd00::5/event", "no closing"},
    };
    OpenPage();
    int accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Type(kAlarmEvent, "editUrl", QString::fromLatin1(c.url));
        Click(kAlarmEvent, "buttonAdd");
        if (c.fault == nullptr) {
            ++accepted;
            // An accepted Url shows no message box of any kind.
            EXPECT_TRUE(TakeShownTexts().empty());
            ASSERT_EQ(List()->GetItemCount(), accepted);
            EXPECT_EQ(Working().back().GetTargetUrl(), c.url);
            continue;
        }
        ASSERT_EQ(shown_.size(), 1u);
        // The expected text comes from CheckServerUrl itself, so the page must use exactly that
        // check's wording.
        const std::string message = CheckServerUrl(c.url);
        EXPECT_NE(message.find(c.fault), std::string::npos) << message;
        // The box shows text T81, a space, then the check's own message.
        EXPECT_EQ(shown_[0].text, "T81 " + AnsiToQString(message));
        EXPECT_EQ(shown_[0].icon, QMessageBox::Critical);
        shown_.clear();
        // After a refusal, focus goes back to the Url field for correction.
        EXPECT_EQ(Focused(), Edit(kAlarmEvent, "editUrl"));
        EXPECT_EQ(List()->GetItemCount(), accepted);
    }
    // A refused Url took no ID.
    EXPECT_EQ(CIDCreater::GetInstance()->GetNextID(CDlgOptionAlarmEvent::kIDCounter), accepted + 1);

    // Modify applies the same rules and leaves the row as it was.
    SelectRow(0);
    const Rows before = Cells();
    Type(kAlarmEvent, "editUrl", "http://vms.example:99999/event");
    Click(kAlarmEvent, "buttonModify");
    EXPECT_EQ(TakeShownTexts(),
              std::vector<QString>{
                  "T81 " + AnsiToQString(CheckServerUrl("http://vms.example:99999/event"))});
    EXPECT_EQ(Cells(), before);
    // Row 0 still holds the first accepted Url after the refused Modify.
    EXPECT_EQ(Working().front().GetTargetUrl(), "http://10.0.0.5:8080/event");
}

TEST_F(AlarmEventPageTest, ANewTargetIsBasicAndOnlyQueryShowsTheWarning) {
    OpenPage();
    // Exactly three methods: Query, Basic and Digest.
    ASSERT_EQ(AuthCombo()->count(), 3);
    EXPECT_EQ(ChosenAuth(), kBasic);
    EXPECT_FALSE(WarningShown());
    // Texts show as "T" and a number; the auth label adds " : ".
    EXPECT_EQ(QueryWarning()->text(), "T80");
    EXPECT_EQ(Control<QLabel>(kAlarmEvent, "labelAuth")->text(), "T75 : ");
    EXPECT_EQ(TlsBox()->text(), "T79");

    const struct {
        int method;
        const char* text;
        bool warning;
    } choices[] = {
        {kQuery, "T76", true},
        {kBasic, "T77", false},
        {kDigest, "T78", false},
    };
    for (const auto& choice : choices) {
        SCOPED_TRACE(choice.text);
        ChooseAuth(choice.method);
        EXPECT_EQ(AuthCombo()->currentText(), choice.text);
        EXPECT_EQ(WarningShown(), choice.warning);
        // What the page shows is what Add stores.
        Type(kAlarmEvent, "editUrl", QStringLiteral("http://%1.example/event").arg(choice.text));
        Click(kAlarmEvent, "buttonAdd");
        EXPECT_EQ(Working().back().GetTargetAuthMethod(), choice.method);
        EXPECT_EQ(ChosenAuth(), choice.method);  // kept for the next target
        // Column 3 of the list shows the method's text.
        EXPECT_EQ(Cells().back().at(3), choice.text);
    }
    EXPECT_TRUE(TakeShownTexts().empty());

    // After Delete the fields are those of a new target again.
    ChooseAuth(kQuery);
    // Query was chosen before Delete, so Basic coming back shows the fields were reset, not merely
    // left.
    SelectRow(0);
    Click(kAlarmEvent, "buttonDelete");
    EXPECT_EQ(ChosenAuth(), kBasic);
    EXPECT_FALSE(WarningShown());
}

TEST_F(AlarmEventPageTest, EditorMadeTargetsShowInTheControlsAndSaveBackUnchanged) {
    // Made as sentinexctl makes them, e.g. "target add ... --auth basic --tls".
    const struct {
        const char* url;
        const char* user;
        int auth;
        bool tls;
        Rows::value_type cells;  // ID left out
    } targets[] = {
        {"http://query.example/event",
         "uq",
         kQuery,
         false,
         {"http://query.example/event", "uq", "T76", ""}},
        {"https://basic.example/event",
         "ub",
         kBasic,
         true,
         {"https://basic.example/event", "ub", "T77", "T79"}},
        {"http://digest.example:8443/event",
         "ud",
         kDigest,
         true,
         {"http://digest.example:8443/event", "ud", "T78", "T79"}},
        {"http://plain.example/event",
         "",
         kBasic,
         false,
         {"http://plain.example/event", "", "T77", ""}},
    };
    {
        // The editor lives only in this block, and the settings are read after it ends.
        CSettingsEditor editor(Settings());
        for (const auto& target : targets) {
            TargetFields fields;
            fields.url = target.url;
            fields.loginID = target.user;
            // A distinct password per target lets the saved items show whose password each one
            // kept.
            fields.password = std::string("secret of ") + target.url;
            fields.authMethod = target.auth;
            fields.useTls = target.tls;
            std::string error;
            // A result above zero is success; otherwise error carries the reason into the failure
            // output.
            ASSERT_GT(editor.AddTarget(fields, error), 0) << error;
        }
    }
    const CAlarmEventPublisherItems stored = Settings().Option_GetAlarmEventPublisherItems();
    ASSERT_EQ(stored.GetItems().size(), std::size(targets));

    CDlgOptionMain& dialog = OpenPage();
    for (int row = 0; row < static_cast<int>(std::size(targets)); ++row) {
        const auto& target = targets[row];
        SCOPED_TRACE(target.url);
        Rows::value_type cells = Cells().at(static_cast<size_t>(row));
        // The first column is the ID, which the editor assigns, so it is left out of the
        // comparison.
        cells.erase(cells.begin());
        EXPECT_EQ(cells, target.cells);

        SelectRow(row);
        EXPECT_EQ(Edit(kAlarmEvent, "editUrl")->text(), target.url);
        EXPECT_EQ(Edit(kAlarmEvent, "editUser")->text(), target.user);
        EXPECT_EQ(ChosenAuth(), target.auth);
        // The warning shows only for Query targets.
        EXPECT_EQ(WarningShown(), target.auth == kQuery);
        EXPECT_EQ(TlsBox()->isChecked(), target.tls);
        // Modify without a change stores what the controls say: the same.
        Click(kAlarmEvent, "buttonModify");
    }
    EXPECT_TRUE(TakeShownTexts().empty());
    // Saving the untouched Modify results must give back exactly the items the editor stored.
    EXPECT_TRUE(dialog.SaveCurrentPage());
    EXPECT_EQ(Settings().Option_GetAlarmEventPublisherItems(), stored);

    // Changed in the window, the choice reaches the list and the settings.
    SelectRow(0);
    ChooseAuth(kDigest);
    SetTls(true);
    Click(kAlarmEvent, "buttonModify");
    // Column 3 is the method and column 4 the TLS mark.
    EXPECT_EQ(Cells().at(0).at(3), "T78");
    EXPECT_EQ(Cells().at(0).at(4), "T79");
    EXPECT_TRUE(dialog.SaveCurrentPage());
    const auto saved = Settings().Option_GetAlarmEventPublisherItems().GetItems();
    EXPECT_EQ(saved.at(0).GetTargetAuthMethod(), kDigest);
    EXPECT_TRUE(saved.at(0).GetTargetUseSecureSession());
    // The password never appears in the controls checked here, yet it survives Modify and save.
    EXPECT_EQ(saved.at(0).GetPlainPassword(), "secret of http://query.example/event");
    // The second target was never modified, so it is saved exactly as the editor stored it.
    EXPECT_EQ(saved.at(1), stored.GetItems().at(1));
}

TEST_F(AlarmEventPageTest, AnHttpsUrlKeepsTheTlsBoxChecked) {
    OpenPage();
    // A new target starts with the box unchecked and free to change.
    EXPECT_FALSE(TlsBox()->isChecked());
    EXPECT_TRUE(TlsBox()->isEnabled());

    // Each step: the Url typed (null: unchanged), then a click on the box or
    // not, and the box afterwards.
    const struct {
        const char* url;
        bool click;
        bool checked;
        bool enabled;
    } steps[] = {
        {"https://a.example/event", false, true, false},  // checked for the Url
        {nullptr, true, true, false},                     // and cannot be unchecked
        {"http://a.example/event", false, false, true},   // not the operator's choice
        {nullptr, true, true, true},                      // TLS to an http:// Url
        {"HTTPS://a.example/event", false, true, false},
        {"http://a.example/event", false, true, true},  // the operator's choice stays
        {nullptr, true, false, true},
        {"  https://a.example/event", false, true, false},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const auto& step = steps[i];
        SCOPED_TRACE(i);
        // A null Url leaves the field as the previous step left it.
        if (step.url != nullptr) {
            Type(kAlarmEvent, "editUrl", QString::fromLatin1(step.url));
        }
        if (step.click) {
            // In step 2 the box is disabled, so the click changes nothing.
            ClickTls();
        }
        EXPECT_EQ(TlsBox()->isChecked(), step.checked);
        EXPECT_EQ(TlsBox()->isEnabled(), step.enabled);
    }
    // Added from the window, an https:// Url is stored as TLS.
    Click(kAlarmEvent, "buttonAdd");
    ASSERT_EQ(Working().size(), 1u);
    EXPECT_EQ(Working().back().GetTargetUrl(), "https://a.example/event");
    EXPECT_TRUE(Working().back().GetTargetUseSecureSession());
    // The added row is selected; its TLS came from its Url, so an http:// Url
    // typed for the next target does not keep it.
    Type(kAlarmEvent, "editUrl", "http://b.example/event");
    EXPECT_FALSE(TlsBox()->isChecked());
}

TEST_F(AlarmEventPageTest, AnHttpsTargetStoredWithoutTheFlagIsShownAndSavedAsTls) {
    CAlarmEventPublisherItem item;
    item.SetID(4);
    item.SetTargetUrl("https://old.example/event");
    item.SetTargetAuthMethod(kBasic);
    item.SetTargetUseSecureSession(false);
    CAlarmEventPublisherItems items;
    items.SetItems({item});
    Settings().Option_SetAlarmEventPublisherItems(items);

    OpenPage();
    EXPECT_EQ(Cells().at(0).at(4), "T79");  // the publisher uses TLS for it
    SelectRow(0);
    // The box follows the Url even though the stored flag is false.
    EXPECT_TRUE(TlsBox()->isChecked());
    // Leaving the https:// Url unchecks the box: TLS came from the Url only.
    Type(kAlarmEvent, "editUrl", "http://old.example/event");
    EXPECT_FALSE(TlsBox()->isChecked());
    Type(kAlarmEvent, "editUrl", "https://old.example/event");
    Click(kAlarmEvent, "buttonModify");
    // Modify stores the flag the Url implies, correcting the stored false.
    EXPECT_TRUE(Working().at(0).GetTargetUseSecureSession());
    EXPECT_TRUE(TakeShownTexts().empty());
}

TEST_F(AlarmEventPageTest, ATargetAlreadyInTheListIsRefusedWith82) {
    OpenPage();
    Type(kAlarmEvent, "editUrl", "http://a.example/event");
    Type(kAlarmEvent, "editUser", "viewer");
    Type(kAlarmEvent, "editPassword", "one");
    // Return in the Url field adds, as the Add button does; the second Return is refused.
    QTest::keyClick(Edit(kAlarmEvent, "editUrl"), Qt::Key_Return);
    Type(kAlarmEvent, "editPassword", "another password");  // not part of the sameness
    QTest::keyClick(Edit(kAlarmEvent, "editUrl"), Qt::Key_Return);
    EXPECT_EQ(List()->GetItemCount(), 1);
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].text, "T82");
    EXPECT_EQ(shown_[0].icon, QMessageBox::Critical);
    shown_.clear();
    // The refused Add left the first target's password as it was.
    EXPECT_EQ(Working().at(0).GetPlainPassword(), "one");
    // The refused Add took no ID, so the next ID is still 2.
    EXPECT_EQ(CIDCreater::GetInstance()->GetNextID(CDlgOptionAlarmEvent::kIDCounter), 2);

    // Any one value differing makes another target.
    const struct {
        const char* url;
        const char* user;
        int auth;
        bool tls;
        bool added;
    } cases[] = {
        {"http://a.example/event", "viewer", kBasic, false, false},
        {"http://a.example/event", "other", kBasic, false, true},
        {"http://a.example/event", "viewer", kDigest, false, true},
        {"http://a.example/event", "viewer", kBasic, true, true},
        {"http://a.example/event2", "viewer", kBasic, false, true},
        {"http://a.example/event", "viewer", kDigest, false, false},  // the one added above
    };
    // The cases run one after another against a growing list, so the last case meets the Digest
    // target added two rows earlier.
    int rows = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + c.user + " " + std::to_string(c.auth) +
                     (c.tls ? " tls" : ""));
        Type(kAlarmEvent, "editUrl", c.url);
        Type(kAlarmEvent, "editUser", c.user);
        ChooseAuth(c.auth);
        // Set after the auth choice so each case's TLS state is as listed, whatever the previous
        // case left.
        SetTls(c.tls);
        Click(kAlarmEvent, "buttonAdd");
        rows += c.added ? 1 : 0;
        EXPECT_EQ(List()->GetItemCount(), rows);
        // A refused Add shows T82 alone; an added one shows nothing.
        EXPECT_EQ(TakeShownTexts(), c.added ? std::vector<QString>{} : std::vector<QString>{"T82"});
    }

    // Modify may keep a row's own values but not take another row's.
    SelectRow(1);  // "other"
    // Only the password changes, so the row matches only itself and Modify is accepted.
    QTest::keyClicks(Edit(kAlarmEvent, "editPassword"), "new");
    Click(kAlarmEvent, "buttonModify");
    EXPECT_TRUE(TakeShownTexts().empty());
    EXPECT_EQ(Working().at(1).GetPlainPassword(), "new");
    const Rows before = Cells();
    // The user "viewer" makes the row's values those of row 0, so Modify is refused.
    Type(kAlarmEvent, "editUser", "viewer");
    Click(kAlarmEvent, "buttonModify");
    EXPECT_EQ(TakeShownTexts(), std::vector<QString>{"T82"});
    EXPECT_EQ(Cells(), before);
    // The refused Modify left the row's user as it was.
    EXPECT_EQ(Working().at(1).GetTargetLoginID(), "other");
}

// Every control of the page inside the page, apart from the others, and its
// text whole at the dialog's fixed size, with the real language files.
TEST_F(AlarmEventPageTest, ThePageIsReadableInEnglishAndKorean) {
    // The code page in force before the test, put back after the loop.
    const std::string savedCodePage = GetAnsiCodePage();
    const struct {
        int code;
        const char* codePage;
    } languages[] = {
        {kLanguageEnglish, "CP1252"},
        {kLanguageKorean, "CP949"},
    };
    for (const auto& language : languages) {
        SCOPED_TRACE(GetLanguageCodeName(language.code));
        SetAnsiCodePage(language.codePage);
        std::vector<std::string>& texts = app_.GetLanguage().Primary();
        // LoadTexts returns the language code it loaded, which must be the one asked for.
        ASSERT_EQ(app_.GetLanguage().LoadTexts(std::string(SENTINEX_SOURCE_DIR) + "/lang",
                                               "Sentinex", texts, language.code),
                  language.code);
        // The table must reach the page's duplicate-target text, so every text the page uses is
        // present.
        ASSERT_GT(texts.size(), static_cast<size_t>(CDlgOptionAlarmEvent::kTextDuplicateTarget));
        OpenPage();
        // Query shows the warning label, so it also takes part in the layout checks.
        ChooseAuth(kQuery);  // the warning shown too
        ASSERT_TRUE(WarningShown());

        const QWidget* page = Page(kAlarmEvent);
        // Direct children only, so the parts inside composite controls such as the list are not
        // compared.
        const QList<QWidget*> controls = page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        ASSERT_GE(controls.size(), 14);
        for (const QWidget* control : controls) {
            const QString name = control->objectName();
            SCOPED_TRACE(name.toStdString());
            EXPECT_TRUE(page->rect().contains(control->geometry()));
            for (const QWidget* other : controls) {
                if (other != control) {
                    // Every pair is checked in both orders; any overlap names both controls.
                    EXPECT_FALSE(control->geometry().intersects(other->geometry()))
                        << other->objectName().toStdString();
                }
            }
            const int width = control->width();
            if (const auto* label = qobject_cast<const QLabel*>(control)) {
                EXPECT_FALSE(label->text().isEmpty());
                // A wrapped label needs its height at this width to fit; any other label needs its
                // full width.
                if (label->wordWrap()) {
                    EXPECT_LE(label->heightForWidth(width), control->height());
                } else {
                    EXPECT_LE(label->sizeHint().width(), width);
                }
            } else if (const auto* button = qobject_cast<const QPushButton*>(control)) {
                // A button's text advance must be strictly less than the button's width.
                EXPECT_LT(button->fontMetrics().horizontalAdvance(button->text()), width);
            } else if (qobject_cast<const QCheckBox*>(control) != nullptr ||
                       qobject_cast<const QComboBox*>(control) != nullptr) {
                EXPECT_LE(control->sizeHint().width(), width);
            }
        }
        // The list's headers and the texts of its narrow columns.
        const CListCtrlEx* list = List();
        for (int column = 0; column < list->columnCount(); ++column) {
            // Each header section is at least as wide as its header text needs.
            EXPECT_GE(list->columnWidth(column), list->horizontalHeader()->sectionSizeHint(column))
                << column;
        }
        for (int i = 0; i < AuthCombo()->count(); ++i) {
            // Every method's text, in the list's font, must fit column 3.
            EXPECT_LT(list->fontMetrics().horizontalAdvance(AuthCombo()->itemText(i)),
                      list->columnWidth(3));
        }
        // Dropping the dialog lets the next pass open a new one with that language's texts.
        dialog_.reset();
    }
    SetAnsiCodePage(savedCodePage);
}

}  // namespace
}  // namespace option_test
