// The main window over the real agent: start-up through CSentinexApp in a
// base folder of its own, the pipeline against a refusing target, and the
// window's captions, buttons, keys, tray menu and hide/open behaviour.

#include "ui/sentinex_dlg.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>

#include "agent/local_app_settings.h"
#include "agent/sentinex_app.h"
#include "foundation/string_util.h"
#include "support/agent_process.h"
#include "support/fake_event_server.h"
#include "support/temp_folder.h"
#include "ui/dlg_option_main.h"
#include "ui/list_ctrl_ex.h"
#include "ui/qt_printers.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kAlarm =
    R"([{"Address":"10.0.0.9","Channel":"1","Status":"1","EventTime":"2024-03-07 09:05:00"}])";
constexpr int kLimitMs = 5000;

// A base folder with settings, Hidden.xml and the language files, and the
// agent's runtime folder, for one CSentinexApp run in this process.
class MainWindowTest : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(home_ / "Settings");
        fs::create_directory(home_ / "run");
        fs::permissions(home_ / "run", fs::perms::owner_all);
        fs::copy(std::string(SENTINEX_BIN_DIR) + "/Language", home_ / "Language",
                 fs::copy_options::recursive);
        setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
        port_ = FindFreePort();
        WriteWholeFile(home_ / "Settings/Hidden.xml",
                       FormatString("<Hidden>\r\n\t<EventServer>\r\n\t\t<HttpPort>%u</HttpPort>"
                                    "\r\n\t</EventServer>\r\n</Hidden>\r\n",
                                    port_));
    }

    // One target at `targetPort` and a mapping of 10.0.0.9 channel 1.
    void WriteSettings(uint16_t targetPort, const std::string& language = "English") {
        CLocalAppSettings settings;
        const std::string path = home_ / "Settings/AppSettings.xml";
        settings.Load(path);
        CAlarmEventPublisherItem target;
        target.SetID(3);
        target.SetTargetUrl(FormatString("http://127.0.0.1:%u/", targetPort));
        target.SetTargetLoginID("operator");
        target.SetPlainPassword("secret");
        CAlarmEventPublisherItems targets;
        targets.SetItems({target});
        CAlarmMappingItem mapping;
        mapping.SetID(1);
        mapping.SetAlarmDeviceAddress("10.0.0.9");
        mapping.SetAlarmChannel(1);
        mapping.SetDeviceKey("CAM-1");
        CAlarmMappingItems mappings;
        mappings.SetItems({mapping});
        settings.BeginUpdate();
        settings.Option_SetAlarmEventPublisherItems(targets);
        settings.Option_SetAlarmMappingItems(mappings);
        settings.SetString(kSettingsCategoryGeneral, kOptionUILanguage, language);
        settings.EndUpdate();
        settings.Save(path);
    }

    // Runs the agent's start-up with `options`, then `body` with the window
    // initialised and its deferred start-up done, then the shutdown.
    void RunWindow(const std::vector<std::string>& options,
                   const std::function<void(CSentinexDlg&)>& body) {
        std::vector<std::string> args = {"sentinex_ui_tests", "-home=" + home_.Path()};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<const char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(arg.c_str());
        }
        CSentinexApp app;
        bool ran = false;
        app.Run(static_cast<int>(argv.size()), argv.data(),
                [&](CSentinexApp& agent, const CAppCommandLine& line) {
                    CSentinexDlg window(agent, line);
                    window.InitDialog();
                    if (!line.hide) {
                        window.show();
                    }
                    ASSERT_TRUE(QTest::qWaitFor([&] { return window.IsStartupComplete(); }));
                    QTest::qWait(50);  // the queued start, when asked
                    body(window);
                    ran = true;
                });
        EXPECT_TRUE(ran);
    }

    template <typename T>
    static T* Child(CSentinexDlg& window, const char* name) {
        T* child = window.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(child, nullptr) << name;
        return child;
    }

    TempFolder home_;
    uint16_t port_ = 0;
};

TEST_F(MainWindowTest, CaptionsAndHeadersComeFromTheLanguageTexts) {
    WriteSettings(FindFreePort());
    RunWindow({}, [&](CSentinexDlg& window) {
        EXPECT_EQ(window.windowTitle(), QStringLiteral("Sentinex"));
        EXPECT_EQ(Child<QLabel>(window, "statusLabel")->text(), QStringLiteral("Status"));
        EXPECT_EQ(Child<QPushButton>(window, "optionButton")->text(), QStringLiteral("Option..."));
        EXPECT_EQ(Child<QPushButton>(window, "startButton")->text(), QStringLiteral("Start"));
        CListCtrlEx* list = Child<CListCtrlEx>(window, "targetList");
        QStringList headers;
        std::vector<int> widths;
        for (int column = 0; column < list->columnCount(); ++column) {
            headers << list->horizontalHeaderItem(column)->text();
            widths.push_back(list->columnWidth(column));
        }
        EXPECT_EQ(headers, QStringList({"ID", "Type", "Description", "Url", "Last Executed",
                                        "Error", "Delivered", "Failed", "Dropped", "Waiting"}));
        EXPECT_EQ(widths, std::vector<int>({50, 150, 250, 250, 250, 50, 80, 80, 80, 80}));
        EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
        EXPECT_EQ(list->selectionMode(), QAbstractItemView::SingleSelection);
    });
}

TEST_F(MainWindowTest, KoreanLanguageFileShowsHangul) {
    WriteSettings(FindFreePort(), "Korean");
    RunWindow({}, [&](CSentinexDlg& window) {
        EXPECT_EQ(Child<QLabel>(window, "statusLabel")->text(), QString::fromUtf8("상태"));
        EXPECT_EQ(Child<QPushButton>(window, "optionButton")->text(), QString::fromUtf8("옵션..."));
        EXPECT_EQ(Child<QPushButton>(window, "startButton")->text(), QString::fromUtf8("시작"));
        QStringList menu;
        for (const QAction* action : window.GetTrayIcon().GetMenu()->actions()) {
            menu << action->text();
        }
        EXPECT_EQ(menu, QStringList({QString::fromUtf8("열기(&O)"), QString(),
                                     QString::fromUtf8("종료(&X)")}));
    });
}

TEST_F(MainWindowTest, WithoutLanguageFilesCaptionsAreEmpty) {
    WriteSettings(FindFreePort());
    fs::remove_all(home_ / "Language");
    RunWindow({}, [&](CSentinexDlg& window) {
        EXPECT_EQ(Child<QLabel>(window, "statusLabel")->text(), QString());
        EXPECT_EQ(Child<QPushButton>(window, "optionButton")->text(), QStringLiteral("..."));
        EXPECT_EQ(Child<QPushButton>(window, "startButton")->text(), QString());
    });
}

TEST_F(MainWindowTest, StartStopTogglesTheCaptionAndTheOptionButton) {
    const uint16_t targetPort = FindFreePort();
    WriteSettings(targetPort);
    RunWindow({}, [&](CSentinexDlg& window) {
        QPushButton* start = Child<QPushButton>(window, "startButton");
        QPushButton* option = Child<QPushButton>(window, "optionButton");
        CListCtrlEx* list = Child<CListCtrlEx>(window, "targetList");
        EXPECT_TRUE(option->isEnabled());
        EXPECT_EQ(list->GetItemCount(), 0);

        QTest::mouseClick(start, Qt::LeftButton);
        EXPECT_TRUE(window.GetController().IsRunning());
        EXPECT_EQ(start->text(), QStringLiteral("Stop"));
        EXPECT_FALSE(option->isEnabled());
        ASSERT_EQ(list->GetItemCount(), 1);
        EXPECT_EQ(list->GetItemText(0, 0), QStringLiteral("3"));
        EXPECT_EQ(list->GetItemData(0), 3u);
        EXPECT_EQ(list->GetItemText(0, 1), QStringLiteral("Alarm Event"));
        EXPECT_EQ(list->GetItemText(0, 2), QString());
        EXPECT_EQ(list->GetItemText(0, 3), QStringLiteral("http://127.0.0.1:%1/").arg(targetPort));

        QTest::mouseClick(start, Qt::LeftButton);
        EXPECT_FALSE(window.GetController().IsRunning());
        EXPECT_EQ(start->text(), QStringLiteral("Start"));
        EXPECT_TRUE(option->isEnabled());
    });
}

TEST_F(MainWindowTest, OptionButtonOpensTheOptionDialogAndTheListStaysAsItWas) {
    WriteSettings(FindFreePort());
    RunWindow({}, [&](CSentinexDlg& window) {
        QPushButton* start = Child<QPushButton>(window, "startButton");
        QTest::mouseClick(start, Qt::LeftButton);
        QTest::mouseClick(start, Qt::LeftButton);  // stopped again: the list shows the target
        CListCtrlEx* list = Child<CListCtrlEx>(window, "targetList");
        ASSERT_EQ(list->GetItemCount(), 1);

        bool opened = false;
        QTimer::singleShot(200, &window, [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (widget->isVisible() && qobject_cast<CDlgOptionMain*>(widget)) {
                    opened = true;
                    static_cast<QDialog*>(widget)->done(0);
                }
            }
        });
        QTest::mouseClick(Child<QPushButton>(window, "optionButton"), Qt::LeftButton);
        EXPECT_TRUE(opened);
        EXPECT_EQ(list->GetItemCount(), 1);
        EXPECT_EQ(list->GetItemText(0, 0), QStringLiteral("3"));
    });
}

TEST_F(MainWindowTest, StartOptionStartsThePipelineAfterTheWindowIsShown) {
    WriteSettings(FindFreePort());
    RunWindow({"-start"}, [&](CSentinexDlg& window) {
        EXPECT_TRUE(window.isVisible());
        EXPECT_TRUE(window.GetController().IsRunning());
        EXPECT_EQ(Child<QPushButton>(window, "startButton")->text(), QStringLiteral("Stop"));
        EXPECT_FALSE(Child<QPushButton>(window, "optionButton")->isEnabled());
    });
}

TEST_F(MainWindowTest, RefreshShowsTheErrorCodeOfARefusingTarget) {
    const uint16_t refusing = FindFreePort();  // nothing listens there
    WriteSettings(refusing);
    RunWindow({"-start"}, [&](CSentinexDlg& window) {
        CListCtrlEx* list = Child<CListCtrlEx>(window, "targetList");
        ASSERT_EQ(list->GetItemCount(), 1);
        EXPECT_EQ(list->GetItemText(0, 5), QStringLiteral("0"));
        ASSERT_NE(PostAlarm(port_, kAlarm).find("200"), std::string::npos);
        EXPECT_TRUE(QTest::qWaitFor([&] { return list->GetItemText(0, 5) == "4"; }, kLimitMs))
            << list->GetItemText(0, 5).toStdString();
        // The time of that pass, as local date and time text.
        EXPECT_EQ(list->GetItemText(0, 4).size(), 19);
        // The counters: one failed attempt, its event dropped, nothing delivered or waiting.
        EXPECT_TRUE(QTest::qWaitFor([&] { return list->GetItemText(0, 8) == "1"; }, kLimitMs));
        EXPECT_EQ(list->GetItemText(0, 6), QStringLiteral("0"));
        EXPECT_EQ(list->GetItemText(0, 7), QStringLiteral("1"));
        EXPECT_EQ(list->GetItemText(0, 9), QStringLiteral("0"));
    });
}

TEST_F(MainWindowTest, RefreshShowsAnAnswerOtherThan200) {
    FakeEventServer server({"--mode", "fail500"});
    ASSERT_TRUE(server.Started());
    WriteSettings(server.Port());
    RunWindow({"-start"}, [&](CSentinexDlg& window) {
        CListCtrlEx* list = Child<CListCtrlEx>(window, "targetList");
        ASSERT_EQ(list->GetItemCount(), 1);
        ASSERT_NE(PostAlarm(port_, kAlarm).find("200"), std::string::npos);
        EXPECT_TRUE(QTest::qWaitFor([&] { return list->GetItemText(0, 5) != "0"; }, kLimitMs));
        EXPECT_NE(list->GetItemText(0, 5), QStringLiteral("0"));
    });
}

TEST_F(MainWindowTest, EnterAndEscapeDoNothingAndTheCloseBoxHides) {
    WriteSettings(FindFreePort());
    RunWindow({"-start"}, [&](CSentinexDlg& window) {
        QTest::keyClick(&window, Qt::Key_Return);
        QTest::keyClick(&window, Qt::Key_Escape);
        QTest::keyClick(Child<QPushButton>(window, "startButton"), Qt::Key_Return);
        EXPECT_TRUE(window.isVisible());
        EXPECT_TRUE(window.GetController().IsRunning());

        EXPECT_FALSE(window.close());
        EXPECT_FALSE(window.isVisible());
        EXPECT_TRUE(window.GetController().IsRunning());  // the agent goes on

        window.OpenWindow();
        EXPECT_TRUE(window.isVisible());
    });
}

TEST_F(MainWindowTest, HiddenAtStartUntilOpen) {
    WriteSettings(FindFreePort());
    RunWindow({"-hide"}, [&](CSentinexDlg& window) {
        EXPECT_FALSE(window.isVisible());
        EXPECT_FALSE(window.GetController().IsRunning());
        EXPECT_EQ(window.GetTrayIcon().GetDefaultCommand(), CSystemTray::kOpenCommand);

        // The icon's double click sends its default command, Open.
        window.GetTrayIcon().OnTrayNotification(QSystemTrayIcon::DoubleClick);
        EXPECT_TRUE(window.isVisible());
        EXPECT_EQ(window.size(), window.sizeHint().expandedTo(window.minimumSize()));
    });
}

TEST_F(MainWindowTest, TrayMenuTextsAndExitEndsTheRun) {
    WriteSettings(FindFreePort());
    std::vector<std::string> args = {"sentinex_ui_tests", "-home=" + home_.Path(), "-start"};
    std::vector<const char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    CSentinexApp app;
    bool returned = false;
    app.Run(static_cast<int>(argv.size()), argv.data(),
            [&](CSentinexApp& agent, const CAppCommandLine& line) {
                CSentinexDlg window(agent, line);
                QTimer::singleShot(300, &window, [&] {
                    QStringList texts;
                    for (const QAction* action : window.GetTrayIcon().GetMenu()->actions()) {
                        texts << action->text();
                    }
                    EXPECT_EQ(texts, QStringList({"Open (&O)", "", "Exit (&X)"}));
                    EXPECT_TRUE(window.GetController().IsRunning());
                    window.GetTrayIcon().GetMenu()->actions().at(2)->trigger();
                });
                EXPECT_EQ(window.Run(), 0);
                returned = true;
            });
    EXPECT_TRUE(returned);
}

}  // namespace
