// The notification-area icon's menu and commands. The offscreen platform has
// no notification area, which is also the case of a desktop without a tray host.

#include "ui/system_tray.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QSignalSpy>

#include "ui/qt_printers.h"

namespace {

QStringList MenuTexts(const CSystemTray& tray) {
    QStringList texts;
    for (const QAction* action : tray.GetMenu()->actions()) {
        texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    }
    return texts;
}

TEST(SystemTrayTest, MenuIsOpenAboutSeparatorExitWithOpenAsDefault) {
    CSystemTray tray;
    EXPECT_FALSE(tray.Create(QStringLiteral("Sentinex"), QIcon()));  // no tray host
    EXPECT_FALSE(tray.IsEnabled());
    EXPECT_EQ(MenuTexts(tray),
              QStringList({QStringLiteral("Open (&O)"), QStringLiteral("About Sentinex (&A)..."),
                           QStringLiteral("-"), QStringLiteral("Exit (&X)")}));

    EXPECT_TRUE(tray.SetMenuDefaultItem(CSystemTray::kOpenCommand, false));
    EXPECT_EQ(tray.GetDefaultCommand(), CSystemTray::kOpenCommand);
    EXPECT_TRUE(tray.SetMenuDefaultItem(3, true));  // by position: the separator counts
    EXPECT_EQ(tray.GetDefaultCommand(), CSystemTray::kExitCommand);
    EXPECT_FALSE(tray.SetMenuDefaultItem(2, true));  // the separator itself
    EXPECT_EQ(tray.GetDefaultCommand(), 0);

    EXPECT_TRUE(tray.SetMenuItemText(CSystemTray::kOpenCommand, QString::fromUtf8("열기(&O)")));
    EXPECT_FALSE(tray.SetMenuItemText(4711, QStringLiteral("?")));
    EXPECT_EQ(MenuTexts(tray)[0], QString::fromUtf8("열기(&O)"));
}

TEST(SystemTrayTest, DoubleClickSendsTheDefaultCommandAndMenuItemsTheirOwn) {
    CSystemTray tray;
    tray.Create(QStringLiteral("Sentinex"), QIcon());
    tray.SetMenuDefaultItem(CSystemTray::kOpenCommand, false);
    QSignalSpy commands(&tray, &CSystemTray::commandRequested);

    tray.OnTrayNotification(QSystemTrayIcon::Trigger);  // a single click does nothing
    tray.OnTrayNotification(QSystemTrayIcon::Context);  // the menu opens by itself
    EXPECT_EQ(commands.count(), 0);
    tray.OnTrayNotification(QSystemTrayIcon::DoubleClick);
    ASSERT_EQ(commands.count(), 1);
    EXPECT_EQ(commands.takeFirst().at(0).toInt(), CSystemTray::kOpenCommand);

    tray.GetMenu()->actions().at(1)->trigger();
    tray.GetMenu()->actions().at(3)->trigger();
    ASSERT_EQ(commands.count(), 2);
    EXPECT_EQ(commands.takeFirst().at(0).toInt(), CSystemTray::kAboutCommand);
    EXPECT_EQ(commands.takeFirst().at(0).toInt(), CSystemTray::kExitCommand);
}

// Without a tray host the owner's wish is kept for when one appears.
TEST(SystemTrayTest, ShowAndHideAreRememberedWhileThereIsNoTrayHost) {
    CSystemTray tray;
    tray.Create(QStringLiteral("Sentinex"), QIcon());
    QSignalSpy availability(&tray, &CSystemTray::availabilityChanged);
    tray.HideIcon();
    EXPECT_TRUE(tray.IsHidden());
    tray.ShowIcon();
    EXPECT_FALSE(tray.IsHidden());
    tray.CheckTrayHost();  // still none: nothing to report
    EXPECT_EQ(availability.count(), 0);
    EXPECT_FALSE(tray.IsEnabled());
}

}  // namespace
