#include "ui/dlg_option_alarm_mapping.h"

#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "config/local_app_settings.h"
#include "foundation/id_creater.h"
#include "foundation/string_util.h"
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

// Mapping list columns and their widths in pixels.
enum MappingColumn { kColumnPosition = 0, kColumnAddress = 1, kColumnChannel = 2, kColumnKey = 3 };
constexpr int kColumnPositionWidth = 50;
constexpr int kColumnAddressWidth = 250;
constexpr int kColumnChannelWidth = 150;
constexpr int kColumnKeyWidth = 250;

// An integer text as the value exchange accepts it: blanks around an optional
// sign and decimal digits, within the range of an int.
bool ParseInteger(const std::string& text, int& value) {
    const std::string trimmed = TrimString(text);
    if (trimmed.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(trimmed.c_str(), &end, 10);
    if (end == trimmed.c_str() || *end != '\0' || errno == ERANGE || parsed < INT_MIN ||
        parsed > INT_MAX) {
        return false;
    }
    value = static_cast<int>(parsed);
    return true;
}

// The decimal value of a cell text (leading digits; none gives 0).
int CellNumber(const QString& text) {
    return std::atoi(text.toLatin1().constData());
}

}  // namespace

CDlgOptionAlarmMapping::CDlgOptionAlarmMapping(CDlgOptionMain& parent) : CDlgOptionPage(parent) {
    setObjectName(QStringLiteral("DlgOptionAlarmMapping"));
}

CDlgOptionAlarmMapping::~CDlgOptionAlarmMapping() {
    // The list empties itself when the widgets below the page are destroyed;
    // by then this page can no longer take its change notifications.
    if (list_ != nullptr) {
        list_->disconnect(this);
    }
}

void CDlgOptionAlarmMapping::CreatePage() {
    AddRightLabel("labelAddress", kAddressLabel, kTextAddress);
    addressEdit_ = AddEdit("editAddress", kAddressEdit);
    AddRightLabel("labelChannel", kChannelLabel, kTextChannel);
    channelEdit_ = AddEdit("editChannel", kChannelEdit);
    channelEdit_->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9]*")), channelEdit_));
    AddRightLabel("labelDeviceKey", kDeviceKeyLabel, kTextDeviceKey);
    deviceKeyEdit_ = AddEdit("editDeviceKey", kDeviceKeyEdit);

    const struct {
        const char* name;
        CDialogItemRect rect;
        int text;
        void (CDlgOptionAlarmMapping::*handler)();
    } buttons[] = {
        {"buttonAdd", kAddButton, kTextAdd, &CDlgOptionAlarmMapping::OnAdd},
        {"buttonModify", kModifyButton, kTextModify, &CDlgOptionAlarmMapping::OnModify},
    };
    for (const auto& button : buttons) {
        auto* widget = new QPushButton(Text(button.text), this);
        widget->setObjectName(QString::fromLatin1(button.name));
        widget->setAutoDefault(false);
        Place(widget, button.rect);
        connect(widget, &QPushButton::clicked, this, button.handler);
    }

    list_ = new CListCtrlEx(this);
    list_->setObjectName(QStringLiteral("listMappings"));
    Place(list_, kMappingList);
    list_->InsertColumn(kColumnPosition, Text(kTextPosition), kColumnPositionWidth);
    list_->InsertColumn(kColumnAddress, Text(kTextAddress), kColumnAddressWidth);
    list_->InsertColumn(kColumnChannel, Text(kTextChannel), kColumnChannelWidth);
    list_->InsertColumn(kColumnKey, Text(kTextDeviceKey), kColumnKeyWidth);
    // Any change of the list's rows or selection shows the selected row's values.
    connect(list_, &QTableWidget::itemSelectionChanged, this,
            &CDlgOptionAlarmMapping::OnItemChanged);
    connect(list_, &QTableWidget::itemChanged, this, &CDlgOptionAlarmMapping::OnItemChanged);

    auto* deleteButton = new QPushButton(Text(kTextDelete), this);
    deleteButton->setObjectName(QStringLiteral("buttonDelete"));
    deleteButton->setAutoDefault(false);
    Place(deleteButton, kDeleteButton);
    connect(deleteButton, &QPushButton::clicked, this, &CDlgOptionAlarmMapping::OnDelete);
}

void CDlgOptionAlarmMapping::LoadPage() {
    {
        std::lock_guard<CLock> guard(list_->GetLock());
        list_->SetRedraw(false);
        list_->DeleteAllItems();
        items_ = Owner().Settings().Option_GetAlarmMappingItems();
        for (const CAlarmMappingItem& item : items_.GetItems()) {
            AddRow(item);
        }
        list_->SetRedraw(true);
    }
    ShowValues();
}

void CDlgOptionAlarmMapping::AddRow(const CAlarmMappingItem& item) {
    const int position = list_->GetItemCount();
    const int row = list_->InsertItem(position, kColumnPosition, QString::number(position + 1),
                                      static_cast<uint64_t>(item.GetID()));
    if (row < 0) {
        return;
    }
    list_->SetItemText(row, kColumnAddress, AnsiToQString(item.GetAlarmDeviceAddress()));
    list_->SetItemText(row, kColumnChannel, QString::number(item.GetAlarmChannel()));
    list_->SetItemText(row, kColumnKey, AnsiToQString(item.GetDeviceKey()));
}

bool CDlgOptionAlarmMapping::ReadControls() {
    address_ = ReadText(addressEdit_);
    int channel = 0;
    QString prompt;
    if (!ParseInteger(ReadText(channelEdit_), channel)) {
        prompt = Text(kTextIntegerPrompt);
    } else if (channel < kMinChannel || channel > kMaxChannel) {
        prompt = Text(kTextIntegerRangePrompt).arg(kMinChannel).arg(kMaxChannel);
    }
    if (!prompt.isEmpty()) {
        channelEdit_->setFocus();
        channelEdit_->selectAll();
        Owner().ShowPrompt(prompt);
        return false;
    }
    channel_ = channel;
    deviceKey_ = ReadText(deviceKeyEdit_);
    return true;
}

void CDlgOptionAlarmMapping::ShowValues() {
    ShowText(addressEdit_, address_);
    channelEdit_->setText(QString::number(channel_));
    ShowText(deviceKeyEdit_, deviceKey_);
}

QLineEdit* CDlgOptionAlarmMapping::FirstInvalidField() const {
    if (address_.empty()) {
        return addressEdit_;
    }
    if (channel_ < kMinChannel || channel_ > kMaxChannel) {
        return channelEdit_;
    }
    if (deviceKey_.empty()) {
        return deviceKeyEdit_;
    }
    return nullptr;
}

void CDlgOptionAlarmMapping::OnAdd() {
    if (!ReadControls() || !CheckStorableTexts()) {
        return;
    }
    if (QLineEdit* invalid = FirstInvalidField()) {
        invalid->setFocus();
        Owner().ShowMessage(CDlgOptionMain::kTextRequiredField, QMessageBox::Critical,
                            QMessageBox::Ok);
        return;
    }
    CAlarmMappingItem item;
    item.SetID(CIDCreater::GetInstance()->GetNextID(kIDCounter));
    item.SetAlarmDeviceAddress(address_);
    item.SetAlarmChannel(channel_);
    item.SetDeviceKey(deviceKey_);
    items_.GetItems().push_back(item);
    AddRow(item);
    SelectOnlyRow(list_, list_->GetItemCount() - 1);
}

void CDlgOptionAlarmMapping::OnModify() {
    const int row = SelectedRow(list_);
    if (row < 0 || !ReadControls() || !CheckStorableTexts()) {
        return;
    }
    if (QLineEdit* invalid = FirstInvalidField()) {
        invalid->setFocus();
        return;
    }
    // Keep the values: changing the row's texts reports item changes.
    const std::string address = address_;
    const int channel = channel_;
    const std::string deviceKey = deviceKey_;
    list_->SetItemText(row, kColumnAddress, AnsiToQString(address));
    list_->SetItemText(row, kColumnChannel, QString::number(channel));
    list_->SetItemText(row, kColumnKey, AnsiToQString(deviceKey));

    const auto id = static_cast<int>(list_->GetItemData(row));
    for (CAlarmMappingItem& item : items_.GetItems()) {
        if (item.GetID() == id) {
            item.SetAlarmDeviceAddress(address);
            item.SetAlarmChannel(channel);
            item.SetDeviceKey(deviceKey);
            break;
        }
    }
}

void CDlgOptionAlarmMapping::OnDelete() {
    const int row = SelectedRow(list_);
    if (row < 0) {
        return;
    }
    // The fields play no part in deleting; a refused channel was reported.
    ReadControls();
    const auto id = static_cast<int>(list_->GetItemData(row));
    auto& items = items_.GetItems();
    const auto found = std::find_if(items.begin(), items.end(),
                                    [id](const auto& item) { return item.GetID() == id; });
    if (found != items.end()) {
        items.erase(found);
    }
    list_->DeleteItem(row);
    for (int position = 0; position < list_->GetItemCount(); ++position) {
        list_->SetItemText(position, kColumnPosition, QString::number(position + 1));
    }
    // Nothing the operator did not choose stays selected for the next Delete
    // or Modify, and the fields no longer show the row that moved up.
    list_->selectionModel()->clear();
    address_.clear();
    channel_ = kInitialChannel;
    deviceKey_.clear();
    addressEdit_->clear();
    channelEdit_->clear();
    deviceKeyEdit_->clear();
}

void CDlgOptionAlarmMapping::OnItemChanged() {
    const int row = SelectedRow(list_);
    if (row < 0) {
        return;
    }
    address_ = QStringToAnsi(list_->GetItemText(row, kColumnAddress));
    channel_ = CellNumber(list_->GetItemText(row, kColumnChannel));
    deviceKey_ = QStringToAnsi(list_->GetItemText(row, kColumnKey));
    ShowValues();
}

void CDlgOptionAlarmMapping::StoreItems() {
    CLocalAppSettings& settings = Owner().Settings();
    settings.BeginUpdate();
    settings.Option_SetAlarmMappingItems(items_);
    settings.EndUpdate();
    Owner().Mapper().SetItems(items_);
}

bool CDlgOptionAlarmMapping::SavePage() {
    // The fields play no part in saving; a refused channel was reported.
    ReadControls();
    StoreItems();
    return true;
}

bool CDlgOptionAlarmMapping::ConfirmLeave() {
    if (items_ == Owner().Settings().Option_GetAlarmMappingItems()) {
        return true;
    }
    if (Owner().ShowMessage(CDlgOptionMain::kTextUnsavedChanges, QMessageBox::Question,
                            QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes) {
        StoreItems();
    }
    return true;
}
