#pragma once
// CSystemTray: the agent's icon in the notification area and its menu
// ("Open", "About", a separator, "Exit"). A right click opens the menu; a
// double click runs the menu's default item. The chosen command reaches the
// owner through the signal commandRequested with the item's command id.
//
// Without a notification area (no tray host) Create reports false and the
// icon stays disabled, while the menu still exists. The icon then keeps
// watching for a tray host: when one appears (often only after the agent at
// logon), the icon is put there and availabilityChanged(true) is signalled;
// when it goes away, availabilityChanged(false). The owner changes the
// icon and its tip as the agent's state changes, and may show a balloon
// message (reported through messageShown, also where no host shows it). A
// widget helper: use it on the UI thread only.

#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <memory>

class QAction;
class QIcon;
class QMenu;

class CSystemTray : public QObject {
    Q_OBJECT

  public:
    static constexpr int kOpenCommand = 32771;
    static constexpr int kExitCommand = 32772;
    static constexpr int kAboutCommand = 0x10;
    // How often a missing (or vanished) tray host is looked for.
    static constexpr int kTrayWatchPeriodMs = 1000;
    static constexpr int kMaxTipBytes = 127;

    explicit CSystemTray(QObject* parent = nullptr);
    ~CSystemTray() override;

    // Builds the menu when needed and puts the icon with `tip` (cut to 127
    // bytes of the ANSI code page, whole characters only) into the notification area.
    // True when the icon is there.
    bool Create(const QString& tip, const QIcon& icon);
    // Makes `item` the default of the menu: a command id, or a position among
    // the menu's entries (separators count) when `byPosition`.
    bool SetMenuDefaultItem(int item, bool byPosition);
    // Replaces the text of the menu item with command id `command`.
    bool SetMenuItemText(int command, const QString& text);
    // Puts a hidden icon back / takes a shown icon out. While there is no
    // tray host only the wish is kept, for when one appears.
    void ShowIcon();
    void HideIcon();
    // Replaces the icon / the tip (cut as Create cuts it). Before Create
    // they do nothing.
    void SetIcon(const QIcon& icon);
    void SetTip(const QString& tip);
    // A warning balloon from the icon; nothing before Create.
    void ShowMessage(const QString& title, const QString& text);
    // Looks for the tray host now (the watch timer does it periodically).
    void CheckTrayHost();
    // What the icon reported; a double click sends the default command.
    void OnTrayNotification(QSystemTrayIcon::ActivationReason reason);

    bool IsEnabled() const { return enabled_; }
    bool IsHidden() const { return hidden_; }
    QMenu* GetMenu() const { return menu_.get(); }
    // The command id of the menu's default item, 0 when there is none.
    int GetDefaultCommand() const;
    QString GetTip() const;
    QIcon GetIcon() const;

  signals:
    void commandRequested(int command);
    // The tray host appeared (true) or went away (false) after Create.
    void availabilityChanged(bool available);
    // ShowMessage handed a message to the icon.
    void messageShown(const QString& title, const QString& text);

  private:
    void LoadMenu();
    QAction* FindCommand(int command) const;

    bool enabled_ = false;
    bool hidden_ = false;
    int defaultItem_ = 0;
    bool defaultByPosition_ = true;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    QTimer trayWatch_;
};
