#include "ui/dlg_option_alarm_event.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <mutex>

#include "agent/local_app_settings.h"
#include "foundation/id_creater.h"
#include "foundation/string_util.h"
#include "ui/dlg_option_main.h"
#include "ui/list_ctrl_ex.h"
#include "ui/text_edge.h"

namespace {

// Template 134, in dialog units.
constexpr CDialogItemRect kUrlLabel{13, 10, 77, 8};
constexpr CDialogItemRect kUrlEdit{97, 7, 303, 14};
constexpr CDialogItemRect kUserLabel{13, 27, 77, 8};
constexpr CDialogItemRect kUserEdit{97, 24, 100, 14};
constexpr CDialogItemRect kPasswordLabel{204, 27, 91, 8};
constexpr CDialogItemRect kPasswordEdit{300, 24, 100, 14};
constexpr CDialogItemRect kAddButton{497, 24, 50, 14};
constexpr CDialogItemRect kModifyButton{557, 24, 50, 14};
constexpr CDialogItemRect kTargetList{7, 42, 600, 196};
constexpr CDialogItemRect kDeleteButton{557, 241, 50, 14};

// Target list columns: header text and width in pixels.
enum TargetColumn { kColumnID = 0, kColumnUrl = 1, kColumnUser = 2 };
constexpr int kColumnIDWidth = 50;
constexpr int kColumnUrlWidth = 250;
constexpr int kColumnUserWidth = 150;

}  // namespace

CDlgOptionAlarmEvent::CDlgOptionAlarmEvent(CDlgOptionMain& parent) : CDlgOptionPage(parent) {
    setObjectName(QStringLiteral("DlgOptionAlarmEvent"));
}

CDlgOptionAlarmEvent::~CDlgOptionAlarmEvent() {
    // The list empties itself when the widgets below the page are destroyed;
    // by then this page can no longer take its selection notifications.
    if (list_ != nullptr) {
        list_->disconnect(this);
    }
}

void CDlgOptionAlarmEvent::CreatePage() {
    AddRightLabel("labelUrl", kUrlLabel, kTextUrl);
    urlEdit_ = AddEdit("editUrl", kUrlEdit);
    AddRightLabel("labelUser", kUserLabel, kTextUser);
    userEdit_ = AddEdit("editUser", kUserEdit);
    AddRightLabel("labelPassword", kPasswordLabel, kTextPassword);
    passwordEdit_ = AddEdit("editPassword", kPasswordEdit);
    passwordEdit_->setEchoMode(QLineEdit::Password);
    connect(passwordEdit_, &QLineEdit::textEdited, this, [this] { passwordTyped_ = true; });
    urlEdit_->installEventFilter(this);

    const struct {
        const char* name;
        CDialogItemRect rect;
        int text;
        void (CDlgOptionAlarmEvent::*handler)();
    } buttons[] = {
        {"buttonAdd", kAddButton, kTextAdd, &CDlgOptionAlarmEvent::OnAdd},
        {"buttonModify", kModifyButton, kTextModify, &CDlgOptionAlarmEvent::OnModify},
    };
    for (const auto& button : buttons) {
        auto* widget = new QPushButton(Text(button.text), this);
        widget->setObjectName(QString::fromLatin1(button.name));
        widget->setAutoDefault(false);
        Place(widget, button.rect);
        connect(widget, &QPushButton::clicked, this, button.handler);
    }

    list_ = new CListCtrlEx(this);
    list_->setObjectName(QStringLiteral("listTargets"));
    Place(list_, kTargetList);
    list_->InsertColumn(kColumnID, Text(kTextID), kColumnIDWidth);
    list_->InsertColumn(kColumnUrl, Text(kTextUrl), kColumnUrlWidth);
    list_->InsertColumn(kColumnUser, Text(kTextUser), kColumnUserWidth);
    connect(list_, &QTableWidget::itemSelectionChanged, this,
            &CDlgOptionAlarmEvent::OnSelectionChanged);

    auto* deleteButton = new QPushButton(Text(kTextDelete), this);
    deleteButton->setObjectName(QStringLiteral("buttonDelete"));
    deleteButton->setAutoDefault(false);
    Place(deleteButton, kDeleteButton);
    connect(deleteButton, &QPushButton::clicked, this, &CDlgOptionAlarmEvent::OnDelete);
}

void CDlgOptionAlarmEvent::LoadPage() {
    {
        std::lock_guard<CLock> guard(list_->GetLock());
        list_->SetRedraw(false);
        list_->DeleteAllItems();
        items_ = Owner().Settings().Option_GetAlarmEventPublisherItems();
        for (const CAlarmEventPublisherItem& item : items_.GetItems()) {
            AddRow(item);
        }
        list_->SetRedraw(true);
    }
    ShowValues();
}

void CDlgOptionAlarmEvent::AddRow(const CAlarmEventPublisherItem& item) {
    const int row =
        list_->InsertItem(list_->GetItemCount(), kColumnID, QString::number(item.GetID()),
                          static_cast<uint64_t>(item.GetID()));
    if (row < 0) {
        return;
    }
    list_->SetItemText(row, kColumnUrl, AnsiToQString(item.GetTargetUrl()));
    list_->SetItemText(row, kColumnUser, AnsiToQString(item.GetTargetLoginID()));
}

void CDlgOptionAlarmEvent::ReadControls() {
    url_ = TrimString(ReadText(urlEdit_));
    user_ = TrimString(ReadText(userEdit_));
    password_ = ReadText(passwordEdit_);
}

void CDlgOptionAlarmEvent::ShowValues() {
    ShowText(urlEdit_, url_);
    ShowText(userEdit_, user_);
    ShowText(passwordEdit_, password_);
}

bool CDlgOptionAlarmEvent::eventFilter(QObject* watched, QEvent* event) {
    if (watched == urlEdit_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            OnAdd();
            return true;  // not the dialog's default button (Save)
        }
    }
    return CDlgOptionPage::eventFilter(watched, event);
}

void CDlgOptionAlarmEvent::ClearFields() {
    url_.clear();
    user_.clear();
    password_.clear();
    passwordTyped_ = false;
    ShowValues();
}

void CDlgOptionAlarmEvent::OnSelectionChanged() {
    const int row = SelectedRow(list_);
    if (row < 0) {
        return;
    }
    const auto id = static_cast<int>(list_->GetItemData(row));
    for (const CAlarmEventPublisherItem& item : items_.GetItems()) {
        if (item.GetID() == id) {
            url_ = item.GetTargetUrl();
            user_ = item.GetTargetLoginID();
            break;
        }
    }
    // The stored password is never shown: an empty field means "unchanged".
    password_.clear();
    passwordTyped_ = false;
    ShowValues();
}

void CDlgOptionAlarmEvent::OnAdd() {
    ReadControls();
    if (!CheckStorableTexts()) {
        return;
    }
    if (url_.empty()) {
        urlEdit_->setFocus();
        Owner().ShowMessage(CDlgOptionMain::kTextRequiredField, QMessageBox::Critical,
                            QMessageBox::Ok);
        return;
    }
    CAlarmEventPublisherItem item;
    item.SetID(CIDCreater::GetInstance()->GetNextID(kIDCounter));
    item.SetTargetUrl(url_);
    item.SetTargetLoginID(user_);
    item.SetPlainPassword(password_);
    item.SetTargetAuthMethod(CAlarmEventPublisherItem::kAuthQuery);
    item.SetTargetUseSecureSession(false);
    items_.GetItems().push_back(item);
    AddRow(item);
    password_.clear();
    passwordTyped_ = false;
    passwordEdit_->clear();
    SelectOnlyRow(list_, list_->GetItemCount() - 1);
}

void CDlgOptionAlarmEvent::OnModify() {
    const int row = SelectedRow(list_);
    if (row < 0) {
        return;
    }
    ReadControls();
    if (!CheckStorableTexts()) {
        return;
    }
    if (url_.empty()) {
        urlEdit_->setFocus();
        Owner().ShowMessage(CDlgOptionMain::kTextRequiredField, QMessageBox::Critical,
                            QMessageBox::Ok);
        return;
    }
    const auto id = static_cast<int>(list_->GetItemData(row));
    for (CAlarmEventPublisherItem& item : items_.GetItems()) {
        if (item.GetID() == id) {
            item.SetTargetUrl(url_);
            item.SetTargetLoginID(user_);
            if (passwordTyped_) {
                item.SetPlainPassword(password_);
            }
            break;
        }
    }
    list_->SetItemText(row, kColumnUrl, AnsiToQString(url_));
    list_->SetItemText(row, kColumnUser, AnsiToQString(user_));
    password_.clear();
    passwordTyped_ = false;
    passwordEdit_->clear();
}

void CDlgOptionAlarmEvent::OnDelete() {
    const int row = SelectedRow(list_);
    if (row < 0) {
        return;
    }
    const auto id = static_cast<int>(list_->GetItemData(row));
    auto& items = items_.GetItems();
    const auto found = std::find_if(items.begin(), items.end(),
                                    [id](const auto& item) { return item.GetID() == id; });
    if (found != items.end()) {
        items.erase(found);
    }
    list_->DeleteItem(row);
    // Nothing the operator did not choose stays selected for the next Delete.
    list_->selectionModel()->clear();
    ClearFields();
}

void CDlgOptionAlarmEvent::StoreItems() {
    CLocalAppSettings& settings = Owner().Settings();
    settings.BeginUpdate();
    settings.Option_SetAlarmEventPublisherItems(items_);
    settings.EndUpdate();
}

bool CDlgOptionAlarmEvent::SavePage() {
    ReadControls();
    StoreItems();
    return true;
}

bool CDlgOptionAlarmEvent::ConfirmLeave() {
    ReadControls();
    if (items_ == Owner().Settings().Option_GetAlarmEventPublisherItems()) {
        return true;
    }
    if (Owner().ShowMessage(CDlgOptionMain::kTextUnsavedChanges, QMessageBox::Question,
                            QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes) {
        StoreItems();
    }
    return true;
}
