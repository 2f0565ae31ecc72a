/*
 * Builds the General page's check boxes and edits at fixed dialog-unit positions, then moves
 * values between the settings store, the Values struct held in values_, and the controls. LoadPage
 * reads the stored values and whether the startup shortcut exists, and ShowValues puts them in the
 * controls. SavePage and ConfirmLeave first copy the controls back with ReadControls, then hand
 * over to SaveValues. SaveValues refuses unstorable text or a missing required value before
 * anything is written, and it creates or deletes the startup shortcut only after the settings
 * write. startupFound_ and startupChecked_ together decide whether the shortcut needs a change.
 */
#include "ui/dlg_option_general.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QRegularExpressionValidator>

#include <climits>
#include <filesystem>

#include "app/startup_registration.h"
#include "config/local_app_settings.h"
#include "foundation/password_cipher.h"
#include "foundation/process_info.h"
#include "foundation/string_util.h"
#include "ui/dlg_option_main.h"

namespace fs = std::filesystem;

namespace {

// Template 131, in dialog units.
constexpr CDialogItemRect kStartupCheck{14, 7, 121, 10};
constexpr CDialogItemRect kNotifyCheck{150, 7, 250, 10};
constexpr CDialogItemRect kDatabaseGroup{7, 25, 600, 67};
constexpr CDialogItemRect kNameLabel{14, 40, 76, 8};
constexpr CDialogItemRect kNameEdit{95, 37, 150, 14};
constexpr CDialogItemRect kAddressLabel{14, 58, 76, 8};
constexpr CDialogItemRect kAddressEdit{95, 55, 150, 14};
constexpr CDialogItemRect kPortLabel{290, 58, 76, 8};
constexpr CDialogItemRect kPortEdit{372, 55, 70, 14};
constexpr CDialogItemRect kUserLabel{14, 75, 76, 8};
constexpr CDialogItemRect kUserEdit{95, 72, 150, 14};
constexpr CDialogItemRect kPasswordLabel{290, 75, 76, 8};
constexpr CDialogItemRect kPasswordEdit{371, 72, 150, 14};
constexpr CDialogItemRect kSystemGroup{7, 98, 600, 38};
constexpr CDialogItemRect kSystemUserLabel{14, 114, 76, 8};
constexpr CDialogItemRect kSystemUserEdit{95, 111, 150, 14};
constexpr CDialogItemRect kSystemPasswordLabel{290, 114, 76, 8};
constexpr CDialogItemRect kSystemPasswordEdit{371, 111, 150, 14};

// The decimal value of the leading digits; none gives 0, too many the largest int.
int LeadingNumber(const std::string& text) {
    // Held as long long so one more digit can push the value past INT_MAX before the check catches
    // it: "2147483648" reaches 2147483648 and gives INT_MAX, "80ab" gives 80, and "" gives 0.
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        value = value * 10 + (c - '0');
        // The check runs after each digit, so the value never exceeds INT_MAX * 10 + 9, which long
        // long holds.
        if (value > INT_MAX) {
            return INT_MAX;
        }
    }
    // The cast keeps the value, since the loop has already returned for anything above INT_MAX.
    return static_cast<int>(value);
}

// The base folder when -home or SENTINEX_HOME chose one (as an absolute
// path, for the start at logon); empty when it is the executable's folder.
std::string ChosenBaseFolder() {
    std::error_code ec;
    // The error-code overload does not throw; a failure sets ec, and the function then returns
    // empty, as in the executable-folder case.
    const fs::path base = fs::absolute(GetBaseFolder(), ec);
    // Both sides are normalized without touching the disk, so "/opt/app/../app" and "/opt/app"
    // compare equal.
    if (ec || base.lexically_normal() == fs::path(GetExecutableFolder()).lexically_normal()) {
        return {};
    }
    return base.lexically_normal().string();
}

}  // namespace

// Only names the widget; the main dialog calls CreatePage once, after construction, to build the
// controls.
CDlgOptionGeneral::CDlgOptionGeneral(CDlgOptionMain& parent) : CDlgOptionPage(parent) {
    setObjectName(QStringLiteral("DlgOptionGeneral"));
}

CDlgOptionGeneral::~CDlgOptionGeneral() = default;

void CDlgOptionGeneral::CreatePage() {
    // Group boxes first, so that the fields drawn over them stay on top.
    auto* databaseGroup = new QGroupBox(Text(kTextDatabase), this);
    databaseGroup->setObjectName(QStringLiteral("groupDatabase"));
    Place(databaseGroup, kDatabaseGroup);
    auto* systemGroup = new QGroupBox(Text(kTextSystemUser), this);
    systemGroup->setObjectName(QStringLiteral("groupSystemUser"));
    Place(systemGroup, kSystemGroup);

    startupCheck_ = new QCheckBox(Text(kTextRunAtStartup), this);
    startupCheck_->setObjectName(QStringLiteral("checkRunAtStartup"));
    Place(startupCheck_, kStartupCheck);
    notifyCheck_ = new QCheckBox(Text(kTextNotifyFailing), this);
    notifyCheck_->setObjectName(QStringLiteral("checkNotifyFailing"));
    Place(notifyCheck_, kNotifyCheck);

    AddRightLabel("labelName", kNameLabel, kTextName);
    nameEdit_ = AddEdit("editName", kNameEdit);
    AddRightLabel("labelAddress", kAddressLabel, kTextAddress);
    addressEdit_ = AddEdit("editAddress", kAddressEdit);
    AddRightLabel("labelPort", kPortLabel, kTextPort);
    portEdit_ = AddEdit("editPort", kPortEdit);
    // The validator accepts only digits, so the port text is empty or all digits; an empty port
    // reads as 0 and fails the required check in SaveValues.
    portEdit_->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), portEdit_));
    AddRightLabel("labelUser", kUserLabel, kTextUser);
    userEdit_ = AddEdit("editUser", kUserEdit);
    AddRightLabel("labelPassword", kPasswordLabel, kTextPassword);
    passwordEdit_ = AddEdit("editPassword", kPasswordEdit);
    // Only the on-screen echo is masked; values_ holds the password in clear until SaveValues
    // encrypts it for storage.
    passwordEdit_->setEchoMode(QLineEdit::Password);

    AddRightLabel("labelSystemUser", kSystemUserLabel, kTextUser);
    systemUserEdit_ = AddEdit("editSystemUser", kSystemUserEdit);
    AddRightLabel("labelSystemPassword", kSystemPasswordLabel, kTextPassword);
    systemPasswordEdit_ = AddEdit("editSystemPassword", kSystemPasswordEdit);
    systemPasswordEdit_->setEchoMode(QLineEdit::Password);
}

// Reads the store without touching values_, so ConfirmLeave can compare the page's edits with what
// is stored now. The port and the notify switch come through GetInt with defaults, and any
// non-zero stored notify value counts as on.
CDlgOptionGeneral::Values CDlgOptionGeneral::ReadStoredValues() const {
    CLocalAppSettings& settings = Owner().Settings();
    Values stored;
    stored.name = settings.Option_GetDatabaseName();
    stored.address = settings.Option_GetDatabaseAddress();
    stored.port =
        settings.GetInt(kSettingsCategoryGeneral, kOptionDatabasePort, kDefaultDatabasePort);
    stored.user = settings.Option_GetDatabaseLoginID();
    stored.password = settings.Option_GetDatabasePassword();
    stored.systemUser = settings.Option_GetSystemLoginID();
    stored.systemPassword = settings.Option_GetSystemPassword();
    stored.notifyFailing = settings.GetInt(kSettingsCategoryGeneral, kOptionNotifyTargetFailing,
                                           kDefaultNotifyTargetFailing) != 0;
    return stored;
}

void CDlgOptionGeneral::LoadPage() {
    // The startup state comes from the shortcut on disk, not from the settings; startupChecked_
    // starts equal to it, so a load alone never counts as a startup change.
    startupFound_ = StartupShortcutExists();
    startupChecked_ = startupFound_;
    // RevertPage also ends here, so any unsaved edit is replaced by the stored values.
    values_ = ReadStoredValues();
    ShowValues();
}

void CDlgOptionGeneral::ShowValues() {
    startupCheck_->setChecked(startupChecked_);
    notifyCheck_->setChecked(values_.notifyFailing);
    ShowText(nameEdit_, values_.name);
    ShowText(addressEdit_, values_.address);
    ShowText(portEdit_, FormatString("%d", values_.port));
    ShowText(userEdit_, values_.user);
    ShowText(passwordEdit_, values_.password);
    ShowText(systemUserEdit_, values_.systemUser);
    ShowText(systemPasswordEdit_, values_.systemPassword);
}

void CDlgOptionGeneral::ReadControls() {
    startupChecked_ = startupCheck_->isChecked();
    values_.notifyFailing = notifyCheck_->isChecked();
    // Texts are trimmed, so a field holding only spaces counts as empty in SaveValues; the two
    // passwords are read untrimmed and keep their spaces as typed.
    values_.name = TrimString(ReadText(nameEdit_));
    values_.address = TrimString(ReadText(addressEdit_));
    // "" gives 0, and a digit string too large for int gives INT_MAX.
    values_.port = LeadingNumber(ReadText(portEdit_));
    values_.user = TrimString(ReadText(userEdit_));
    values_.password = ReadText(passwordEdit_);
    values_.systemUser = TrimString(ReadText(systemUserEdit_));
    values_.systemPassword = ReadText(systemPasswordEdit_);
}

bool CDlgOptionGeneral::SavePage() {
    // Returns false, with nothing written, when SaveValues refuses a value; SaveCurrentPage then
    // emits no pageSaved.
    ReadControls();
    return SaveValues();
}

bool CDlgOptionGeneral::ConfirmLeave() {
    ReadControls();
    // The baseline is a fresh read of the store, not the values at load, so an earlier save on
    // this page counts as unchanged. The startup box is compared with startupFound_, because the
    // shortcut is not part of the settings.
    const Values stored = ReadStoredValues();
    const bool changed =
        startupChecked_ != startupFound_ || values_.name != stored.name ||
        values_.address != stored.address || values_.user != stored.user ||
        values_.password != stored.password || values_.systemUser != stored.systemUser ||
        values_.systemPassword != stored.systemPassword || values_.port != stored.port ||
        values_.notifyFailing != stored.notifyFailing;
    if (!changed) {
        return true;
    }
    if (Owner().ShowMessage(CDlgOptionMain::kTextUnsavedChanges, QMessageBox::Question,
                            QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
        // No, or NoButton while the dialog is closing, leaves without saving; the next ShowPage
        // reloads the page from the store.
        return true;
    }
    // On Yes, leaving depends on the save: a refused value keeps the operator on this page, and
    // OnSelectorClicked re-checks its selector.
    return SaveValues();
}

bool CDlgOptionGeneral::SaveValues() {
    // A character the settings cannot hold would be stored as "?".
    if (!CheckStorableTexts()) {
        return false;
    }
    // Checked in this order, and only the first missing value is reported: with both name and user
    // empty, the name edit gets the focus.
    const struct {
        bool present;
        QLineEdit* edit;
    } required[] = {
        {!values_.name.empty(), nameEdit_},
        {!values_.address.empty(), addressEdit_},
        {values_.port > 0, portEdit_},
        {!values_.user.empty(), userEdit_},
        {!values_.systemUser.empty(), systemUserEdit_},
    };
    for (const auto& field : required) {
        if (!field.present) {
            field.edit->setFocus();
            Owner().ShowMessage(CDlgOptionMain::kTextRequiredField, QMessageBox::Critical,
                                QMessageBox::Ok);
            return false;
        }
    }

    CLocalAppSettings& settings = Owner().Settings();
    // Every refusal returns before BeginUpdate, so a refused save leaves the store untouched;
    // BeginUpdate and EndUpdate make the writes below one settings write.
    settings.BeginUpdate();
    settings.SetString(kSettingsCategoryGeneral, kOptionDatabaseName, values_.name);
    settings.SetString(kSettingsCategoryGeneral, kOptionDatabaseAddress, values_.address);
    settings.SetInt(kSettingsCategoryGeneral, kOptionDatabasePort, values_.port);
    settings.SetString(kSettingsCategoryGeneral, kOptionDatabaseLoginID, values_.user);
    // Both passwords are encrypted only on the way into the store; values_ keeps the clear text.
    settings.SetString(kSettingsCategoryGeneral, kOptionDatabasePassword,
                       EncryptPassword(values_.password));
    settings.SetString(kSettingsCategoryGeneral, kOptionSystemLoginID, values_.systemUser);
    settings.SetString(kSettingsCategoryGeneral, kOptionSystemPassword,
                       EncryptPassword(values_.systemPassword));
    settings.SetInt(kSettingsCategoryGeneral, kOptionNotifyTargetFailing,
                    values_.notifyFailing ? 1 : 0);
    settings.EndUpdate();

    // Runs after the settings are written, so a shortcut failure shows its own message while the
    // settings stay saved and the method still returns true.
    UpdateStartupRegistration();
    return true;
}

void CDlgOptionGeneral::UpdateStartupRegistration() {
    // When the box matches what was found, nothing touches the shortcut.
    if (startupChecked_ != startupFound_) {
        if (startupChecked_) {
            const std::string target = Owner().GetExecutablePath();
            // The shortcut runs in the executable's folder; ChosenBaseFolder passes a base folder
            // only when one differs from it.
            const std::string folder = std::filesystem::path(target).parent_path().string();
            if (!CreateStartupShortcut(target, GetExecutableBaseName(), folder,
                                       ChosenBaseFolder())) {
                Owner().ShowMessage(CDlgOptionMain::kTextShortcutNotCreated, QMessageBox::Critical,
                                    QMessageBox::Ok);
                // A failed create puts the box and startupChecked_ back to unchecked, matching the
                // disk.
                startupCheck_->setChecked(false);
                startupChecked_ = false;
            }
        } else {
            if (!DeleteStartupShortcut()) {
                Owner().ShowMessage(CDlgOptionMain::kTextShortcutNotRemoved, QMessageBox::Critical,
                                    QMessageBox::Ok);
                startupCheck_->setChecked(true);
                startupChecked_ = true;
            }
        }
    }
    // Records the state now on disk as the baseline for the next ConfirmLeave and save.
    startupFound_ = startupChecked_;
}
