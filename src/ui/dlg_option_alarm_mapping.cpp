/*
 * Edits the list of alarm mappings, each made of a device address, a channel number and a device
 * key; the list, its buttons and the working list belong to CDlgOptionListPage. ReadFields copies
 * the edits into address_, channel_ and deviceKey_, refusing a channel that does not parse or is
 * out of range. CheckFields judges those values with the settings editor's mapping rule, and
 * StoreFields writes them into an item. ShowItem and ClearFields go the other way, and StoreItems
 * also hands the working list to the owner's mapper.
 */
#include "ui/dlg_option_alarm_mapping.h"

#include <QLineEdit>
#include <QRegularExpressionValidator>

#include "config/local_app_settings.h"
#include "intake/alarm_mapper.h"
#include "ui/dlg_option_main.h"
#include "ui/list_ctrl_ex.h"
#include "ui/text_edge.h"

namespace {

// Template 133, in dialog units.
constexpr CDialogItemRect kAddressLabel{13, 8, 77, 8};
constexpr CDialogItemRect kAddressEdit{97, 7, 180, 14};
constexpr CDialogItemRect kChannelLabel{13, 26, 77, 8};
constexpr CDialogItemRect kChannelEdit{97, 23, 180, 14};
constexpr CDialogItemRect kDeviceKeyLabel{13, 43, 77, 8};
constexpr CDialogItemRect kDeviceKeyEdit{97, 40, 180, 14};
constexpr CDialogItemRect kAddButton{497, 40, 50, 14};
constexpr CDialogItemRect kModifyButton{557, 40, 50, 14};
constexpr CDialogItemRect kMappingList{7, 57, 600, 181};
constexpr CDialogItemRect kDeleteButton{557, 241, 50, 14};

// Mapping list columns (the first numbers the rows) and their widths in pixels.
enum MappingColumn { kColumnPosition = 0, kColumnAddress = 1, kColumnChannel = 2, kColumnKey = 3 };
// Widths are in pixels; the position column has no field of its own and ShowRow does not fill it.
constexpr CListColumn kColumns[] = {
    {CDlgOptionAlarmMapping::kTextPosition, 50},
    {CDlgOptionAlarmMapping::kTextAddress, 250},
    {CDlgOptionAlarmMapping::kTextChannel, 150},
    {CDlgOptionAlarmMapping::kTextDeviceKey, 250},
};

// The list and its buttons; column 0 numbers the rows.
constexpr CListPageLayout kLayout{"listMappings", kMappingList, kAddButton, kModifyButton,
                                  kDeleteButton,  kColumns,     true};

}  // namespace

CDlgOptionAlarmMapping::CDlgOptionAlarmMapping(CDlgOptionMain& parent)
    : CDlgOptionListPage(parent, kLayout, kIDCounter,
                         &CLocalAppSettings::Option_GetAlarmMappingItems,
                         &CLocalAppSettings::Option_SetAlarmMappingItems) {
    setObjectName(QStringLiteral("DlgOptionAlarmMapping"));
}

void CDlgOptionAlarmMapping::CreateFields() {
    AddRightLabel("labelAddress", kAddressLabel, kTextAddress);
    addressEdit_ = AddEdit("editAddress", kAddressEdit);
    AddRightLabel("labelChannel", kChannelLabel, kTextChannel);
    channelEdit_ = AddEdit("editChannel", kChannelEdit);
    // Digits only, and empty text passes, so no sign can be typed, while empty or out-of-range
    // values still reach the checks in ReadFields.
    channelEdit_->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9]*")), channelEdit_));
    AddRightLabel("labelDeviceKey", kDeviceKeyLabel, kTextDeviceKey);
    deviceKeyEdit_ = AddEdit("editDeviceKey", kDeviceKeyEdit);
}

void CDlgOptionAlarmMapping::ShowRow(int row, const CAlarmMappingItem& item) {
    CListCtrlEx* list = List();
    list->SetItemText(row, kColumnAddress, AnsiToQString(item.GetAlarmDeviceAddress()));
    list->SetItemText(row, kColumnChannel, QString::number(item.GetAlarmChannel()));
    list->SetItemText(row, kColumnKey, AnsiToQString(item.GetDeviceKey()));
}

bool CDlgOptionAlarmMapping::ReadFields() {
    address_ = ReadText(addressEdit_);
    const std::optional<int> channel = CSettingsEditor::ParseChannel(ReadText(channelEdit_));
    QString prompt;
    if (!channel) {
        prompt = Text(kTextIntegerPrompt);
    } else if (!CSettingsEditor::IsChannelInRange(*channel)) {
        // %1 and %2 take the lowest and highest channel the settings editor allows.
        prompt = Text(kTextIntegerRangePrompt)
                     .arg(CSettingsEditor::kMinChannel)
                     .arg(CSettingsEditor::kMaxChannel);
    }
    // On a bad channel the field is focused with its text selected for retyping; address_ already
    // holds the new text, while channel_ and deviceKey_ keep their earlier values.
    if (!prompt.isEmpty()) {
        channelEdit_->setFocus();
        channelEdit_->selectAll();
        Owner().ShowPrompt(prompt);
        return false;
    }
    channel_ = *channel;
    deviceKey_ = ReadText(deviceKeyEdit_);
    return true;
}

void CDlgOptionAlarmMapping::ShowFields() {
    ShowText(addressEdit_, address_);
    // The channel is always shown as a number, never as an empty field.
    channelEdit_->setText(QString::number(channel_));
    ShowText(deviceKeyEdit_, deviceKey_);
}

void CDlgOptionAlarmMapping::ClearFields() {
    address_.clear();
    channel_ = kInitialChannel;
    deviceKey_.clear();
    addressEdit_->clear();
    // Unlike ShowFields, this leaves the channel edit empty while channel_ holds kInitialChannel.
    channelEdit_->clear();
    deviceKeyEdit_->clear();
}

void CDlgOptionAlarmMapping::ShowItem(const CAlarmMappingItem& item) {
    address_ = item.GetAlarmDeviceAddress();
    channel_ = item.GetAlarmChannel();
    deviceKey_ = item.GetDeviceKey();
    ShowFields();
}

// Maps the field a fault names to its edit; any other field gives null, and the caller then moves
// no focus.
QLineEdit* CDlgOptionAlarmMapping::FieldEdit(FieldFault::Field field) const {
    switch (field) {
        case FieldFault::kAddress:
            return addressEdit_;
        case FieldFault::kChannel:
            return channelEdit_;
        case FieldFault::kDeviceKey:
            return deviceKeyEdit_;
        default:
            return nullptr;
    }
}

bool CDlgOptionAlarmMapping::CheckFields(std::optional<int> modifiedID) {
    // Uses channel_ as ReadFields left it, so ReadFields has to have succeeded first.
    const FieldFault fault = CSettingsEditor::FindMappingFault(address_, channel_, deviceKey_);
    if (fault.Good()) {
        return true;
    }
    if (QLineEdit* edit = FieldEdit(fault.field)) {
        edit->setFocus();
    }
    // Add tells the operator; Modify only shows the field.
    if (!modifiedID) {
        Owner().ShowMessage(CDlgOptionMain::kTextRequiredField, QMessageBox::Critical,
                            QMessageBox::Ok);
    }
    return false;
}

void CDlgOptionAlarmMapping::StoreFields(CAlarmMappingItem& item, bool /*added*/) {
    item.SetAlarmDeviceAddress(address_);
    item.SetAlarmChannel(channel_);
    item.SetDeviceKey(deviceKey_);
    // Reloads the page's values and edits from the item just written, so the fields show what it
    // now holds.
    ShowItem(item);
}

void CDlgOptionAlarmMapping::StoreItems() {
    CDlgOptionListPage::StoreItems();
    // After the base class stores the list, the owner's mapper gets the same working list.
    Owner().Mapper().SetItems(GetWorkingItems());
}
