#pragma once
// CDlgOptionAlarmMapping: the Alarm Mapping page of the option dialog, the
// table that maps an alarm device's (address, channel) to a camera's device
// key. Add appends a row made of the three fields with the next ID of the
// counter "ALARMMAPPING_ID"; Modify changes the selected row's values (its ID
// stays); Delete removes it and numbers the rows from 1 again. Selecting a row
// shows its values in the fields. Save stores the table in one settings write
// and hands it to the running alarm mapper at once.
//
// The channel must be an integer from 1 to 1000: a text that is not one is
// reported with the standard prompts, and Add and Modify stop there. Empty
// address or device key: Add focuses the field and shows message 31, Modify
// only focuses it. The rules are the settings editor's (CSettingsEditor),
// which sentinexctl applies too.
//
// The list, its buttons and the working list are CDlgOptionListPage's.
// User-interface thread only; owned by CDlgOptionMain.

#include <optional>
#include <string>

#include "config/alarm_mapping_item.h"
#include "config/settings_editor.h"
#include "ui/dlg_option_list_page.h"

class QLineEdit;

class CDlgOptionAlarmMapping : public CDlgOptionListPage<CAlarmMappingItems> {
    Q_OBJECT

  public:
    static constexpr int kTextAddress = 37;
    static constexpr int kTextChannel = 38;
    static constexpr int kTextDeviceKey = 39;
    static constexpr int kTextPosition = 40;
    static constexpr const char* kIDCounter = CSettingsEditor::kMappingCounter;
    static constexpr int kInitialChannel = 1;
    // The prompts when the channel is not a number / out of range ("%1", "%2").
    static constexpr int kTextIntegerPrompt = 48;
    static constexpr int kTextIntegerRangePrompt = 49;

    explicit CDlgOptionAlarmMapping(CDlgOptionMain& parent);

  protected:
    // Hands the stored table to the running alarm mapper too.
    void StoreItems() override;

  private:
    void CreateFields() override;
    void ShowRow(int row, const CAlarmMappingItem& item) override;
    // False when the channel text was refused (the operator was told, the
    // channel edit has the focus and the device key is not read).
    bool ReadFields() override;
    void ShowFields() override;
    // Empties the three edits, the channel edit too (the value held is the
    // initial channel).
    void ClearFields() override;
    void ShowItem(const CAlarmMappingItem& item) override;
    QLineEdit* FieldEdit(FieldFault::Field field) const;
    bool CheckFields(std::optional<int> modifiedID) override;
    // The fields then show the row as stored (a channel typed "007" as 7).
    void StoreFields(CAlarmMappingItem& item, bool added) override;

    // The field values the page holds.
    std::string address_;
    int channel_ = kInitialChannel;
    std::string deviceKey_;

    QLineEdit* addressEdit_ = nullptr;
    QLineEdit* channelEdit_ = nullptr;
    QLineEdit* deviceKeyEdit_ = nullptr;
};
