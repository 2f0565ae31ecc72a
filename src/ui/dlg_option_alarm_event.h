#pragma once
// CDlgOptionAlarmEvent: the Alarm Event page of the option dialog, the list of
// publish targets (the event servers alarms are forwarded to). Add appends a
// target made of the Url, User and Password fields with the next ID of the
// counter "SENTINEX_ID" (an empty Url gets the focus and message 31); Enter
// in the Url field does the same. Selecting a row shows its Url and User with
// an empty Password field, which Modify leaves unchanged unless the operator
// typed into it; the Password field is emptied after Add and Modify. Delete
// removes the selected target and leaves no row selected and the fields
// empty. Save stores the list in one settings write; the publisher uses it
// from its next start.
//
// User-interface thread only; owned by CDlgOptionMain.

#include <string>

#include "agent/alarm_event_publisher_item.h"
#include "ui/dlg_option_page.h"

class CListCtrlEx;
class QLineEdit;

class CDlgOptionAlarmEvent : public CDlgOptionPage {
    Q_OBJECT

  public:
    static constexpr int kTextID = 6;
    static constexpr int kTextUser = 24;
    static constexpr int kTextPassword = 25;
    static constexpr int kTextUrl = 32;
    static constexpr int kTextAdd = 34;
    static constexpr int kTextDelete = 35;
    static constexpr int kTextModify = 36;
    static constexpr const char* kIDCounter = "SENTINEX_ID";

    explicit CDlgOptionAlarmEvent(CDlgOptionMain& parent);
    ~CDlgOptionAlarmEvent() override;

    void CreatePage() override;
    void LoadPage() override;
    void OnPageHidden() override {}
    bool ConfirmLeave() override;
    bool SavePage() override;
    void RevertPage() override { LoadPage(); }

    // The targets as the page holds them (saved or not).
    const CAlarmEventPublisherItems& GetWorkingItems() const { return items_; }

  protected:
    // Enter in the Url field adds the target.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void ReadControls();
    void ClearFields();
    void ShowValues();
    void StoreItems();
    void AddRow(const CAlarmEventPublisherItem& item);
    void OnAdd();
    void OnModify();
    void OnDelete();
    void OnSelectionChanged();

    // The field values the page holds.
    std::string url_;
    std::string user_;
    std::string password_;        // in clear, as typed
    bool passwordTyped_ = false;  // since the last Add, Modify or row selection
    CAlarmEventPublisherItems items_;

    QLineEdit* urlEdit_ = nullptr;
    QLineEdit* userEdit_ = nullptr;
    QLineEdit* passwordEdit_ = nullptr;
    CListCtrlEx* list_ = nullptr;
};
