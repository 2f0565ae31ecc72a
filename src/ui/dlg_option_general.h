#pragma once
// CDlgOptionGeneral: the General page of the option dialog. It edits the
// database account (name, address, port, user, password), the system account
// (user, password) and whether the agent starts with the user's session (the
// XDG autostart entry), and whether a target that starts failing brings a
// notification from the tray icon. Passwords are shown in clear and stored
// encrypted.
//
// Saving checks the required values (name, address, a port above 0, both
// users) in that order; the first missing one gets the focus and message 31,
// and nothing is stored. Otherwise the seven values and the notification
// switch are written in one settings write, then the autostart entry is created or removed when the
// check box changed (messages 29 and 30 when that fails, and the box returns
// to what is on disk).
//
// User-interface thread only; owned by CDlgOptionMain.

#include <string>

#include "ui/dlg_option_page.h"

class QCheckBox;
class QLineEdit;

class CDlgOptionGeneral : public CDlgOptionPage {
    Q_OBJECT

  public:
    static constexpr int kTextRunAtStartup = 20;
    static constexpr int kTextDatabase = 21;
    static constexpr int kTextAddress = 22;
    static constexpr int kTextPort = 23;
    static constexpr int kTextUser = 24;
    static constexpr int kTextPassword = 25;
    static constexpr int kTextSystemUser = 26;
    static constexpr int kTextName = 27;
    static constexpr int kTextNotifyFailing = 74;

    explicit CDlgOptionGeneral(CDlgOptionMain& parent);
    ~CDlgOptionGeneral() override;

    void CreatePage() override;
    void LoadPage() override;
    void OnPageHidden() override {}
    bool ConfirmLeave() override;
    bool SavePage() override;
    void RevertPage() override { LoadPage(); }

  private:
    // The values the page works on.
    struct Values {
        std::string name;
        std::string address;
        int port = 0;
        std::string user;
        std::string password;  // in clear
        std::string systemUser;
        std::string systemPassword;  // in clear
        bool notifyFailing = true;
    };

    void ReadControls();
    void ShowValues();
    Values ReadStoredValues() const;
    // Checks, stores and registers the values the page holds.
    bool SaveValues();
    void UpdateStartupRegistration();

    bool startupFound_ = false;    // the autostart entry existed at load (or last save)
    bool startupChecked_ = false;  // the check box's state
    Values values_;

    QCheckBox* startupCheck_ = nullptr;
    QCheckBox* notifyCheck_ = nullptr;
    QLineEdit* nameEdit_ = nullptr;
    QLineEdit* addressEdit_ = nullptr;
    QLineEdit* portEdit_ = nullptr;
    QLineEdit* userEdit_ = nullptr;
    QLineEdit* passwordEdit_ = nullptr;
    QLineEdit* systemUserEdit_ = nullptr;
    QLineEdit* systemPasswordEdit_ = nullptr;
};
