// The notification-area icon's menu and commands, its icon, tip and balloon
// messages, and the drawn icons of the agent's states. The offscreen platform
// has no notification area, which is also the case of a desktop without a
// tray host.

#include "ui/system_tray.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QImage>
#include <QSignalSpy>

#include "ui/app_icon.h"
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

// The owner's icon, tip and messages reach the icon even without a host; the
// tip is cut as Create cuts it.
TEST(SystemTrayTest, IconTipAndMessagesFollowTheOwner) {
    CSystemTray tray;
    QSignalSpy messages(&tray, &CSystemTray::messageShown);
    tray.ShowMessage(QStringLiteral("before"), QStringLiteral("Create"));
    EXPECT_EQ(messages.count(), 0);  // no icon yet

    tray.Create(QStringLiteral("Sentinex"), GetAgentStateIcon(AgentIconState::kStopped));
    tray.SetIcon(GetAgentStateIcon(AgentIconState::kFailing));
    EXPECT_EQ(tray.GetIcon().cacheKey(), GetAgentStateIcon(AgentIconState::kFailing).cacheKey());
    tray.SetTip(QString(200, QLatin1Char('x')));
    EXPECT_EQ(tray.GetTip(), QString(CSystemTray::kMaxTipBytes, QLatin1Char('x')));
    tray.ShowMessage(QStringLiteral("Target failing"), QStringLiteral("Target 3"));
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages.at(0).at(0).toString(), QStringLiteral("Target failing"));
    EXPECT_EQ(messages.at(0).at(1).toString(), QStringLiteral("Target 3"));
}

// Three different pictures, each with dark and light parts, so that it stands
// out on a dark panel and on a light one.
TEST(AgentStateIconTest, TheStatesLookDifferentAndStandOutOnLightAndDarkPanels) {
    const AgentIconState states[] = {AgentIconState::kForwarding, AgentIconState::kStopped,
                                     AgentIconState::kFailing};
    for (const int size : {16, 22, 32}) {
        std::vector<QImage> images;
        for (const AgentIconState state : states) {
            SCOPED_TRACE(testing::Message() << "size " << size << ", state " << int(state));
            const QImage image = GetAgentStateIcon(state)
                                     .pixmap(size, size)
                                     .toImage()
                                     .convertToFormat(QImage::Format_ARGB32);
            ASSERT_EQ(image.size(), QSize(size, size));
            int dark = 0;
            int light = 0;
            for (int y = 0; y < size; ++y) {
                for (int x = 0; x < size; ++x) {
                    const QColor pixel = image.pixelColor(x, y);
                    if (pixel.alpha() < 160) {
                        continue;
                    }
                    dark += pixel.lightness() < 60 ? 1 : 0;
                    light += pixel.lightness() > 200 ? 1 : 0;
                }
            }
            EXPECT_GE(dark, size) << "no outline for a light panel";
            EXPECT_GE(light, size) << "no halo for a dark panel";
            images.push_back(image);
        }
        EXPECT_NE(images[0], images[1]);
        EXPECT_NE(images[0], images[2]);
        EXPECT_NE(images[1], images[2]);
    }
}

}  // namespace
