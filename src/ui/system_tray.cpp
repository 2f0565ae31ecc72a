/*
 * Builds the notification-area icon and its context menu, and keeps the icon in step with whether
 * a tray host exists. Create loads the menu once, makes the icon and starts the one-second watch,
 * whose CheckTrayHost compares the host's presence with enabled_ and re-shows the icon when a host
 * appears. enabled_ (a host is there) and hidden_ (the owner's wish) are kept apart, so ShowIcon
 * and HideIcon record the wish even while no host can act on it. Each menu action carries its
 * command id in a dynamic property, which the triggered lambdas, FindCommand and GetDefaultCommand
 * all read back.
 */
#include "ui/system_tray.h"

#include <QAction>
#include <QIcon>
#include <QMenu>

#include "ui/text_edge.h"

namespace {

constexpr const char* kOpenText = "Open (&O)";
constexpr const char* kExitText = "Exit (&X)";
constexpr const char* kAboutText = "About Sentinex (&A)...";
// Entries are told apart by this property, not by their text, so SetMenuItemText can rename an
// entry without breaking FindCommand or the default-command lookup.
constexpr const char* kCommandProperty = "sentinexCommand";

// `text` cut to at most `maxBytes` bytes of the ANSI code page (the unit of
// the tip's limit), without splitting a character.
QString CutToBytes(const QString& text, int maxBytes) {
    QString cut;
    int bytes = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A surrogate pair is measured and copied as one character, so the cut never leaves a lone
        // high surrogate; a high surrogate at the very end counts alone.
        const qsizetype length = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QString character = text.mid(i, length);
        // Each character is converted on its own and its byte length added; with maxBytes 127 and
        // 126 one-byte characters followed by a two-byte one, the sum reaches 128, so the loop
        // stops at 126 bytes and drops that character whole.
        bytes += static_cast<int>(QStringToAnsi(character).size());
        if (bytes > maxBytes) {
            break;
        }
        cut += character;
        // Skips the low surrogate already copied with its pair.
        i += length - 1;
    }
    return cut;
}

}  // namespace

CSystemTray::CSystemTray(QObject* parent) : QObject(parent) {
    trayWatch_.setInterval(kTrayWatchPeriodMs);
    connect(&trayWatch_, &QTimer::timeout, this, &CSystemTray::CheckTrayHost);
}

CSystemTray::~CSystemTray() {
    // Stopping the watch first keeps CheckTrayHost from running while the icon is being torn down.
    trayWatch_.stop();
    if (icon_ && enabled_) {
        icon_->hide();
        enabled_ = false;
    }
    // The icon refers to the menu as its context menu, so the icon is destroyed before the menu.
    icon_.reset();
    menu_.reset();
}

void CSystemTray::LoadMenu() {
    // Create, SetMenuDefaultItem and SetMenuItemText all call this, so after the first call the
    // existing actions and any texts set on them are kept.
    if (menu_) {
        return;
    }
    menu_ = std::make_unique<QMenu>(QStringLiteral("TrayMenu"));
    QAction* open = menu_->addAction(QString::fromLatin1(kOpenText));
    open->setProperty(kCommandProperty, kOpenCommand);
    QAction* about = menu_->addAction(QString::fromLatin1(kAboutText));
    about->setProperty(kCommandProperty, kAboutCommand);
    menu_->addSeparator();
    QAction* exit = menu_->addAction(QString::fromLatin1(kExitText));
    exit->setProperty(kCommandProperty, kExitCommand);
    for (QAction* action : {open, about, exit}) {
        connect(action, &QAction::triggered, this, [this, action] {
            // The command id is read from the property when the action fires, not captured when
            // the menu is built.
            emit commandRequested(action->property(kCommandProperty).toInt());
        });
    }
}

QAction* CSystemTray::FindCommand(int command) const {
    if (!menu_) {
        return nullptr;
    }
    for (QAction* action : menu_->actions()) {
        if (!action->isSeparator() && action->property(kCommandProperty).toInt() == command) {
            return action;
        }
    }
    return nullptr;
}

bool CSystemTray::Create(const QString& tip, const QIcon& icon) {
    LoadMenu();
    // The icon exists even without a tray host, so that it can be put there
    // as soon as one appears.
    icon_ = std::make_unique<QSystemTrayIcon>(icon);
    icon_->setToolTip(CutToBytes(tip, kMaxTipBytes));
    icon_->setContextMenu(menu_.get());
    connect(icon_.get(), &QSystemTrayIcon::activated, this, &CSystemTray::OnTrayNotification);
    hidden_ = false;
    enabled_ = QSystemTrayIcon::isSystemTrayAvailable();
    if (enabled_) {
        icon_->show();
    }
    // The watch runs even when a host is present, so a host that vanishes is reported as well.
    trayWatch_.start();
    return enabled_;
}

void CSystemTray::CheckTrayHost() {
    if (!icon_) {
        return;
    }
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    // Only a change of presence is acted on, so availabilityChanged is emitted once per
    // transition.
    if (available == enabled_) {
        return;
    }
    enabled_ = available;
    // An icon the owner hid stays hidden on a new host; ShowIcon shows it later.
    if (available && !hidden_) {
        // A fresh show docks the icon with the new host.
        icon_->hide();
        icon_->show();
    }
    emit availabilityChanged(available);
}

void CSystemTray::SetIcon(const QIcon& icon) {
    if (icon_) {
        icon_->setIcon(icon);
    }
}

void CSystemTray::SetTip(const QString& tip) {
    if (icon_) {
        icon_->setToolTip(CutToBytes(tip, kMaxTipBytes));
    }
}

void CSystemTray::ShowMessage(const QString& title, const QString& text) {
    if (!icon_) {
        return;
    }
    // Without a tray host Qt drops the message; the signal still tells the
    // owner that it was asked for.
    icon_->showMessage(title, text, QSystemTrayIcon::Warning);
    // Emitted whether or not a host displayed the message.
    emit messageShown(title, text);
}

bool CSystemTray::SetMenuDefaultItem(int item, bool byPosition) {
    // Repeating the same default is a no-op only while the menu exists and still has a default
    // action; otherwise the lookup is done again.
    if (menu_ && defaultItem_ == item && defaultByPosition_ == byPosition &&
        menu_->defaultAction()) {
        return true;
    }
    defaultItem_ = item;
    defaultByPosition_ = byPosition;
    LoadMenu();
    QAction* action = nullptr;
    // Positions count the separator: with Open 0, About 1, separator 2, Exit 3, position 2 finds
    // no action, so the default is cleared and false returned.
    if (byPosition) {
        const QList<QAction*> actions = menu_->actions();
        if (item >= 0 && item < actions.size() && !actions[item]->isSeparator()) {
            action = actions[item];
        }
    } else {
        action = FindCommand(item);
    }
    // A null action clears any earlier default.
    menu_->setDefaultAction(action);
    return action != nullptr;
}

bool CSystemTray::SetMenuItemText(int command, const QString& text) {
    LoadMenu();
    QAction* action = FindCommand(command);
    if (!action) {
        return false;
    }
    action->setText(text);
    return true;
}

void CSystemTray::ShowIcon() {
    // Only a change of the wish is acted on; without a host only hidden_ changes, and
    // CheckTrayHost shows the icon later if it is not hidden.
    if (icon_ && hidden_) {
        hidden_ = false;
        if (enabled_) {
            icon_->show();
        }
    }
}

void CSystemTray::HideIcon() {
    if (icon_ && !hidden_) {
        hidden_ = true;
        if (enabled_) {
            icon_->hide();
        }
    }
}

void CSystemTray::OnTrayNotification(QSystemTrayIcon::ActivationReason reason) {
    // The context menu opens by itself on a right click; a single click does nothing.
    if (reason != QSystemTrayIcon::DoubleClick) {
        return;
    }
    // 0 means no default item, and nothing is sent.
    const int command = GetDefaultCommand();
    if (command != 0) {
        emit commandRequested(command);
    }
}

int CSystemTray::GetDefaultCommand() const {
    const QAction* action = menu_ ? menu_->defaultAction() : nullptr;
    return action ? action->property(kCommandProperty).toInt() : 0;
}

QString CSystemTray::GetTip() const {
    return icon_ ? icon_->toolTip() : QString();
}

QIcon CSystemTray::GetIcon() const {
    return icon_ ? icon_->icon() : QIcon();
}
