#include "ui/dlg_option_alarm_event.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>

#include <algorithm>

#include "config/local_app_settings.h"
#include "foundation/string_util.h"
#include "ui/dlg_option_main.h"
#include "ui/list_ctrl_ex.h"
#include "ui/text_edge.h"

namespace {

// Template 134, in dialog units. The TLS box sits beside the Url it follows;
// the authentication row and its warning (two lines, room for the longer
// Korean text) take their height from the list, so the page keeps the size
// of the dialog's page area.
constexpr CDialogItemRect kUrlLabel{13, 10, 77, 8};
constexpr CDialogItemRect kUrlEdit{97, 7, 303, 14};
constexpr CDialogItemRect kTlsCheck{407, 9, 80, 10};
constexpr CDialogItemRect kUserLabel{13, 27, 77, 8};
constexpr CDialogItemRect kUserEdit{97, 24, 100, 14};
constexpr CDialogItemRect kPasswordLabel{204, 27, 91, 8};
constexpr CDialogItemRect kPasswordEdit{300, 24, 100, 14};
constexpr CDialogItemRect kAddButton{497, 24, 50, 14};
constexpr CDialogItemRect kModifyButton{557, 24, 50, 14};
constexpr CDialogItemRect kAuthLabel{13, 44, 77, 8};
constexpr CDialogItemRect kAuthCombo{97, 41, 100, 14};
constexpr CDialogItemRect kQueryWarning{97, 58, 510, 16};
constexpr CDialogItemRect kTargetList{7, 77, 600, 161};
constexpr CDialogItemRect kDeleteButton{557, 241, 50, 14};

// Target list columns: header text and width in pixels. The two narrow ones
// grow to their texts where a language or font needs more.
enum TargetColumn {
    kColumnID = 0,
    kColumnUrl = 1,
    kColumnUser = 2,
    kColumnAuth = 3,
    kColumnTls = 4
};
constexpr int kColumnAuthWidth = 80;
constexpr int kColumnTlsWidth = 40;
constexpr CListColumn kColumns[] = {
    {CDlgOptionAlarmEvent::kTextID, 50},
    {CDlgOptionAlarmEvent::kTextUrl, 250},
    {CDlgOptionAlarmEvent::kTextUser, 150},
    {CDlgOptionAlarmEvent::kTextAuthentication, kColumnAuthWidth},
    {CDlgOptionAlarmEvent::kTextTls, kColumnTlsWidth},
};
constexpr int kCellPadding = 12;  // a cell's margins and grid line, in pixels

// The list and its buttons; column 0 shows the target's ID.
constexpr CListPageLayout kLayout{"listTargets", kTargetList, kAddButton, kModifyButton,
                                  kDeleteButton, kColumns,    false};

// The authentication choices in the order offered, with their texts.
constexpr struct {
    int method;
    int text;
} kAuthChoices[] = {
    {CAlarmEventPublisherItem::kAuthQuery, CDlgOptionAlarmEvent::kTextAuthQuery},
    {CAlarmEventPublisherItem::kAuthBasic, CDlgOptionAlarmEvent::kTextAuthBasic},
    {CAlarmEventPublisherItem::kAuthDigest, CDlgOptionAlarmEvent::kTextAuthDigest},
};

// The method the publisher uses for a stored value: any value it does not
// know sends the account as query parameters.
int EffectiveAuthMethod(int stored) {
    return stored == CAlarmEventPublisherItem::kAuthBasic ||
                   stored == CAlarmEventPublisherItem::kAuthDigest
               ? stored
               : CAlarmEventPublisherItem::kAuthQuery;
}

int AuthText(int method) {
    const int effective = EffectiveAuthMethod(method);
    for (const auto& choice : kAuthChoices) {
        if (choice.method == effective) {
            return choice.text;
        }
    }
    return CDlgOptionAlarmEvent::kTextAuthQuery;
}

// Whether `url` (leading blanks allowed) has the https scheme, in any letter
// case, as the URL check and the publisher accept it.
bool IsHttpsUrl(std::string_view url) {
    constexpr std::string_view kHttps = "https://";
    const size_t start = url.find_first_not_of(" \t");
    if (start == std::string_view::npos || url.size() - start < kHttps.size()) {
        return false;
    }
    return EqualsNoCase(url.substr(start, kHttps.size()), kHttps);
}

// Whether the publisher talks TLS to the target.
bool UsesTls(const CAlarmEventPublisherItem& item) {
    return item.GetTargetUseSecureSession() || IsHttpsUrl(item.GetTargetUrl());
}

}  // namespace

CDlgOptionAlarmEvent::CDlgOptionAlarmEvent(CDlgOptionMain& parent)
    : CDlgOptionListPage(parent, kLayout, kIDCounter,
                         &CLocalAppSettings::Option_GetAlarmEventPublisherItems,
                         &CLocalAppSettings::Option_SetAlarmEventPublisherItems) {
    setObjectName(QStringLiteral("DlgOptionAlarmEvent"));
}

void CDlgOptionAlarmEvent::CreateFields() {
    AddRightLabel("labelUrl", kUrlLabel, kTextUrl);
    urlEdit_ = AddEdit("editUrl", kUrlEdit);
    tlsCheck_ = new QCheckBox(Text(kTextTls), this);
    tlsCheck_->setObjectName(QStringLiteral("checkTls"));
    Place(tlsCheck_, kTlsCheck);
    AddRightLabel("labelUser", kUserLabel, kTextUser);
    userEdit_ = AddEdit("editUser", kUserEdit);
    AddRightLabel("labelPassword", kPasswordLabel, kTextPassword);
    passwordEdit_ = AddEdit("editPassword", kPasswordEdit);
    passwordEdit_->setEchoMode(QLineEdit::Password);
    AddRightLabel("labelAuth", kAuthLabel, kTextAuthentication);
    authCombo_ = new QComboBox(this);
    authCombo_->setObjectName(QStringLiteral("comboAuth"));
    for (const auto& choice : kAuthChoices) {
        authCombo_->addItem(Text(choice.text), choice.method);
    }
    Place(authCombo_, kAuthCombo);
    queryWarning_ = new QLabel(Text(kTextQueryWarning), this);
    queryWarning_->setObjectName(QStringLiteral("labelQueryWarning"));
    queryWarning_->setWordWrap(true);
    queryWarning_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Place(queryWarning_, kQueryWarning);

    connect(passwordEdit_, &QLineEdit::textEdited, this, [this] { passwordTyped_ = true; });
    urlEdit_->installEventFilter(this);
    // The Url decides the box as it is typed, so what the box shows is what
    // Add stores.
    connect(urlEdit_, &QLineEdit::textChanged, this, [this] { UpdateTlsBox(); });
    // Only the operator's own clicks (and Space) are a choice; the box being
    // checked for an https:// Url is not.
    connect(tlsCheck_, &QCheckBox::clicked, this, [this](bool checked) {
        tlsChosen_ = checked;
        UpdateTlsBox();
    });
    connect(authCombo_, &QComboBox::currentIndexChanged, this, [this] { UpdateQueryWarning(); });
}

void CDlgOptionAlarmEvent::AdjustColumns() {
    // The narrow columns show their header and every text a cell can hold.
    CListCtrlEx* list = List();
    const QFontMetrics cellMetrics = list->fontMetrics();
    int authWidth = list->horizontalHeader()->sectionSizeHint(kColumnAuth);
    for (const auto& choice : kAuthChoices) {
        authWidth =
            std::max(authWidth, cellMetrics.horizontalAdvance(Text(choice.text)) + kCellPadding);
    }
    list->setColumnWidth(kColumnAuth, std::max(kColumnAuthWidth, authWidth));
    const int tlsWidth = std::max(list->horizontalHeader()->sectionSizeHint(kColumnTls),
                                  cellMetrics.horizontalAdvance(Text(kTextTls)) + kCellPadding);
    list->setColumnWidth(kColumnTls, std::max(kColumnTlsWidth, tlsWidth));
}

void CDlgOptionAlarmEvent::ShowRow(int row, const CAlarmEventPublisherItem& item) {
    CListCtrlEx* list = List();
    list->SetItemText(row, kColumnUrl, AnsiToQString(item.GetTargetUrl()));
    list->SetItemText(row, kColumnUser, AnsiToQString(item.GetTargetLoginID()));
    // What the publisher does, which a stored value it does not know (or an
    // https:// Url stored without the flag) would not say.
    list->SetItemText(row, kColumnAuth, Text(AuthText(item.GetTargetAuthMethod())));
    list->SetItemText(row, kColumnTls, UsesTls(item) ? Text(kTextTls) : QString());
}

int CDlgOptionAlarmEvent::ChosenAuthMethod() const {
    const QVariant method = authCombo_->currentData();
    return method.isValid() ? method.toInt() : CAlarmEventPublisherItem::kAuthBasic;
}

bool CDlgOptionAlarmEvent::ReadFields() {
    url_ = TrimString(ReadText(urlEdit_));
    user_ = TrimString(ReadText(userEdit_));
    password_ = ReadText(passwordEdit_);
    authMethod_ = ChosenAuthMethod();
    useTls_ = tlsCheck_->isChecked();
    return true;
}

void CDlgOptionAlarmEvent::ShowFields() {
    ShowText(urlEdit_, url_);
    ShowText(userEdit_, user_);
    ShowText(passwordEdit_, password_);
    const int index = authCombo_->findData(EffectiveAuthMethod(authMethod_));
    authCombo_->setCurrentIndex(std::max(index, 0));
    UpdateTlsBox();
    UpdateQueryWarning();
}

void CDlgOptionAlarmEvent::UpdateTlsBox() {
    const bool https = IsHttpsUrl(QStringToAnsi(urlEdit_->text()));
    tlsCheck_->setChecked(tlsChosen_ || https);
    // Unchecking it could not make an https:// target plain: refused by not
    // offering it.
    tlsCheck_->setEnabled(!https);
}

void CDlgOptionAlarmEvent::UpdateQueryWarning() {
    queryWarning_->setVisible(ChosenAuthMethod() == CAlarmEventPublisherItem::kAuthQuery);
}

bool CDlgOptionAlarmEvent::eventFilter(QObject* watched, QEvent* event) {
    if (watched == urlEdit_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            OnAdd();
            return true;  // not the dialog's default button (Save)
        }
    }
    return CDlgOptionListPage::eventFilter(watched, event);
}

void CDlgOptionAlarmEvent::ClearFields() {
    url_.clear();
    user_.clear();
    password_.clear();
    passwordTyped_ = false;
    authMethod_ = CAlarmEventPublisherItem::kAuthBasic;
    tlsChosen_ = false;
    ShowFields();
}

void CDlgOptionAlarmEvent::ShowItem(const CAlarmEventPublisherItem& item) {
    url_ = item.GetTargetUrl();
    user_ = item.GetTargetLoginID();
    authMethod_ = item.GetTargetAuthMethod();
    // The flag of an https:// target says only what its Url says; it must not
    // carry TLS over to an http:// Url typed next.
    tlsChosen_ = item.GetTargetUseSecureSession() && !IsHttpsUrl(item.GetTargetUrl());
    // The stored password is never shown: an empty field means "unchanged".
    password_.clear();
    passwordTyped_ = false;
    ShowFields();
}

bool CDlgOptionAlarmEvent::CheckFields(std::optional<int> modifiedID) {
    // The settings editor's rule, which sentinexctl and the agent's settings
    // check apply too, so that a target the window accepts is one the agent
    // can start.
    const FieldFault fault = CSettingsEditor::FindTargetUrlFault(url_);
    if (!fault.Good()) {
        urlEdit_->setFocus();
        if (fault.missing) {
            Owner().ShowMessage(CDlgOptionMain::kTextRequiredField, QMessageBox::Critical,
                                QMessageBox::Ok);
        } else {
            Owner().ShowMessageText(Text(kTextInvalidUrl).arg(AnsiToQString(fault.reason)),
                                    QMessageBox::Critical, QMessageBox::Ok);
        }
        return false;
    }
    // The password plays no part: the same server and account twice would
    // only send every alarm twice.
    const auto& items = GetWorkingItems().GetItems();
    const bool duplicate = std::any_of(items.begin(), items.end(), [&](const auto& item) {
        return item.GetID() != modifiedID && item.GetTargetUrl() == url_ &&
               item.GetTargetLoginID() == user_ &&
               EffectiveAuthMethod(item.GetTargetAuthMethod()) == authMethod_ &&
               UsesTls(item) == useTls_;
    });
    if (duplicate) {
        urlEdit_->setFocus();
        Owner().ShowMessage(kTextDuplicateTarget, QMessageBox::Critical, QMessageBox::Ok);
        return false;
    }
    return true;
}

void CDlgOptionAlarmEvent::StoreFields(CAlarmEventPublisherItem& item, bool added) {
    item.SetTargetUrl(url_);
    item.SetTargetLoginID(user_);
    if (added || passwordTyped_) {
        item.SetPlainPassword(password_);
    }
    item.SetTargetAuthMethod(authMethod_);
    item.SetTargetUseSecureSession(useTls_);
    password_.clear();
    passwordTyped_ = false;
    passwordEdit_->clear();
}

bool CDlgOptionAlarmEvent::ConfirmLeave() {
    ReadFields();
    return CDlgOptionListPage::ConfirmLeave();
}
