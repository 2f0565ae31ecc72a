#pragma once
// CDlgOptionAlarmEvent: the Alarm Event page of the option dialog, the list of
// publish targets (the event servers alarms are forwarded to). Add appends a
// target made of the Url, User and Password fields, the authentication choice
// and the TLS box, with the next ID of the counter "SENTINEX_ID"; Enter in the
// Url field does the same. Add and Modify refuse an empty Url (focus and
// message 31), a Url the agent's URL check refuses (message 81 naming the
// fault) and a target equal to another row in Url, User, authentication and
// TLS (message 82); the Url rules are the settings editor's
// (CSettingsEditor), which sentinexctl applies too. Selecting a row shows its values with an empty
// Password field, which Modify leaves unchanged unless the operator typed into it; the Password
// field is emptied after Add and Modify. Delete removes the selected target and leaves no row
// selected, the fields empty and Basic chosen. Save stores the list in one settings write; the
// publisher uses it from its next start.
//
// The TLS box is the operator's choice, except that an https:// Url always
// uses TLS (the publisher does so whatever the stored flag says): while the
// Url starts with https:// the box is checked and cannot be unchecked, so the
// stored flag always says what the publisher does. A box checked only for
// the Url is unchecked again when the Url stops being https://. While Query
// is chosen a warning under the choice says that the password travels in the
// URL.
//
// The list, its buttons and the working list are CDlgOptionListPage's.
// User-interface thread only; owned by CDlgOptionMain.

#include <optional>
#include <string>

#include "config/alarm_event_publisher_item.h"
#include "config/settings_editor.h"
#include "ui/dlg_option_list_page.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

class CDlgOptionAlarmEvent : public CDlgOptionListPage<CAlarmEventPublisherItems> {
    Q_OBJECT

  public:
    static constexpr int kTextID = 6;
    static constexpr int kTextUser = 24;
    static constexpr int kTextPassword = 25;
    static constexpr int kTextUrl = 32;
    static constexpr int kTextAuthentication = 75;
    static constexpr int kTextAuthQuery = 76;
    static constexpr int kTextAuthBasic = 77;
    static constexpr int kTextAuthDigest = 78;
    static constexpr int kTextTls = 79;
    static constexpr int kTextQueryWarning = 80;
    static constexpr int kTextInvalidUrl = 81;       // error; "%1": what is wrong
    static constexpr int kTextDuplicateTarget = 82;  // error
    static constexpr const char* kIDCounter = CSettingsEditor::kTargetCounter;

    explicit CDlgOptionAlarmEvent(CDlgOptionMain& parent);

    // The fields as typed are what the page shows when it returns.
    bool ConfirmLeave() override;

  protected:
    // Enter in the Url field adds the target.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void CreateFields() override;
    void AdjustColumns() override;
    void ShowRow(int row, const CAlarmEventPublisherItem& item) override;
    bool ReadFields() override;
    int ChosenAuthMethod() const;
    void ShowFields() override;
    // The TLS box after a change of the Url or of the operator's choice.
    void UpdateTlsBox();
    void UpdateQueryWarning();
    void ClearFields() override;
    void ShowItem(const CAlarmEventPublisherItem& item) override;
    // Besides the URL check: a target equal to another in Url, User,
    // authentication and TLS is refused (message 82).
    bool CheckFields(std::optional<int> modifiedID) override;
    // The Password field is emptied once its text is stored.
    void StoreFields(CAlarmEventPublisherItem& item, bool added) override;

    // The field values the page holds.
    std::string url_;
    std::string user_;
    std::string password_;        // in clear, as typed
    bool passwordTyped_ = false;  // since the last Add, Modify or row selection
    int authMethod_ = CAlarmEventPublisherItem::kAuthBasic;
    // The TLS box as the operator (or the selected row) left it; an https://
    // Url shows the box checked whatever this says.
    bool tlsChosen_ = false;
    bool useTls_ = false;  // the box as read by ReadFields

    QLineEdit* urlEdit_ = nullptr;
    QCheckBox* tlsCheck_ = nullptr;
    QLineEdit* userEdit_ = nullptr;
    QLineEdit* passwordEdit_ = nullptr;
    QComboBox* authCombo_ = nullptr;
    QLabel* queryWarning_ = nullptr;
};
