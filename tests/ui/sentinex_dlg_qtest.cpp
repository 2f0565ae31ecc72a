// The main window over the real agent: start-up through CSentinexApp in a
// base folder of its own, the pipeline against a refusing target, and the
// window's captions, buttons, keys, tray menu and hide/open behaviour; the
// end of the agent while a modal window is open, the About box, Qt's texts in
// the interface language, the resizable window and its saved size, the
// targets listed while stopped and as the settings change; the columns seen
// at the starting size, the state words of a table of server behaviours with
// the failing row's marks, the summary line, and the tray icon's state, tip
// and failure notifications.

#include "ui/sentinex_dlg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/sentinex_app.h"
#include "config/local_app_settings.h"
#include "delivery/alarm_event_publisher.h"
#include "foundation/string_util.h"
#include "support/agent_process.h"
#include "support/fake_event_server.h"
#include "support/temp_folder.h"
#include "ui/about_dlg.h"
#include "ui/app_icon.h"
#include "ui/dialog_units.h"
#include "ui/dlg_option_main.h"
#include "ui/list_ctrl_ex.h"
#include "ui/qt_printers.h"

namespace fs = std::filesystem;

namespace {

using testing::HasSubstr;
using testing::StartsWith;

// Runs the agent's real start-up in this process against a throwaway base folder, and checks the
// main window it builds: captions from the language files, the start/stop pipeline, the target
// list, the tray menu and icon, modal windows at exit, the saved size and the summary line. SetUp
// lays out Settings, an owner-only runtime folder and a copy of the language files, and writes
// Hidden.xml with a free port for the event server. WriteSettings or WriteTargets must then write
// AppSettings.xml before a run. RunWindow drives CSentinexApp::Run with a callback that builds the
// window and waits for it, while RunAgent lets the window's own Run loop drive and calls back from
// a timer. Alarms reach the agent through PostAlarm on the fixture's port, and each target is
// either an unused free port or a fake event server.
constexpr const char* kAlarm =
    R"([{"Address":"10.0.0.9","Channel":"1","Status":"1","EventTime":"2024-03-07 09:05:00"}])";
// Upper bound for every wait on delivery, refresh or minimising. qWaitFor returns false once it
// has passed.
constexpr int kLimitMs = 5000;

// A base folder with settings, Hidden.xml and the language files, and the
// agent's runtime folder, for one CSentinexApp run in this process.
class MainWindowTest : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(home_ / "Settings");
        fs::create_directory(home_ / "run");
        // The runtime folder gets owner-only permissions, and XDG_RUNTIME_DIR is then pointed at
        // it, so this process's runtime folder lies inside the temporary base.
        fs::permissions(home_ / "run", fs::perms::owner_all);
        // The language files come from the build's output folder. Without them the captions are
        // empty, as WithoutLanguageFilesCaptionsAreEmpty checks.
        fs::copy(std::string(SENTINEX_BIN_DIR) + "/Language", home_ / "Language",
                 fs::copy_options::recursive);
        setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
        // The agent's event server listens on this port, and every PostAlarm below sends to it.
        port_ = FindFreePort();
        // Only the HTTP port is set. The summary test later rewrites this file with a delivery
        // mode added.
        WriteWholeFile(home_ / "Settings/Hidden.xml",
                       FormatString("<Hidden>\r\n\t<EventServer>\r\n\t\t<HttpPort>%u</HttpPort>"
                                    "\r\n\t</EventServer>\r\n</Hidden>\r\n",
                                    port_));
    }

    // One target (ID 3) at `targetPort` and a mapping of 10.0.0.9 channel 1.
    void WriteSettings(uint16_t targetPort, const std::string& language = "English") {
        // Target ID 3 is fixed here, and the tests read it back from the ID column and the item
        // data.
        WriteTargets({{3, FormatString("http://127.0.0.1:%u/", targetPort)}}, language);
    }

    // Every target gets the same login and password, so only ID and URL differ between them.
    static CAlarmEventPublisherItems Targets(const std::vector<std::pair<int, std::string>>& urls) {
        std::vector<CAlarmEventPublisherItem> items;
        for (const auto& [id, url] : urls) {
            CAlarmEventPublisherItem target;
            target.SetID(id);
            target.SetTargetUrl(url);
            target.SetTargetLoginID("operator");
            target.SetPlainPassword("secret");
            items.push_back(target);
        }
        CAlarmEventPublisherItems targets;
        targets.SetItems(items);
        return targets;
    }

    // The targets (ID and URL) and a mapping of 10.0.0.9 channel 1.
    void WriteTargets(const std::vector<std::pair<int, std::string>>& urls,
                      const std::string& language = "English") {
        CLocalAppSettings settings;
        const std::string path = home_ / "Settings/AppSettings.xml";
        // Starts from whatever the file already holds, so a value written earlier, such as the
        // notify flag or a saved window size, stays unless it is set below.
        settings.Load(path);
        const CAlarmEventPublisherItems targets = Targets(urls);
        CAlarmMappingItem mapping;
        mapping.SetID(1);
        mapping.SetAlarmDeviceAddress("10.0.0.9");
        mapping.SetAlarmChannel(1);
        mapping.SetDeviceKey("CAM-1");
        CAlarmMappingItems mappings;
        mappings.SetItems({mapping});
        // The targets, the mapping and the language are set between BeginUpdate and EndUpdate.
        // Save then writes the file that the next run loads.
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
        // -home points the agent at the temporary base, and the extra options such as -start or
        // -hide follow it.
        std::vector<std::string> args = {"sentinex_ui_tests", "-home=" + home_.Path()};
        args.insert(args.end(), options.begin(), options.end());
        // argv holds pointers into the strings of args, so args must live until Run returns, which
        // it does as a local here.
        std::vector<const char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(arg.c_str());
        }
        CSentinexApp app;
        bool ran = false;
        // The callback gets the started agent and its parsed command line. Everything the test
        // checks happens inside it.
        app.Run(static_cast<int>(argv.size()), argv.data(),
                [&](CSentinexApp& agent, const CAppCommandLine& line) {
                    CSentinexDlg window(agent, line);
                    window.InitDialog();
                    // With -hide the window is not shown here, and the test sees what the window
                    // does on its own.
                    if (!line.hide) {
                        window.show();
                    }
                    // On timeout the ASSERT returns from this lambda, so body never runs and `ran`
                    // stays false, which the check after Run reports.
                    ASSERT_TRUE(QTest::qWaitFor([&] { return window.IsStartupComplete(); }));
                    QTest::qWait(50);  // the queued start, when asked
                    body(window);
                    ran = true;
                });
        EXPECT_TRUE(ran);
    }

    // Runs the agent as the program does (window.Run) with `options`; `during`
    // is called once the window runs. Gives whether Run returned.
    bool RunAgent(const std::vector<std::string>& options,
                  const std::function<void(CSentinexDlg&)>& during) {
        std::vector<std::string> args = {"sentinex_ui_tests", "-home=" + home_.Path()};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<const char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(arg.c_str());
        }
        CSentinexApp app;
        bool returned = false;
        app.Run(static_cast<int>(argv.size()), argv.data(),
                [&](CSentinexApp& agent, const CAppCommandLine& line) {
                    CSentinexDlg window(agent, line);
                    // The timer is parented to the window, so it fires inside window.Run's event
                    // loop and is dropped if the window is destroyed first.
                    QTimer::singleShot(100, &window, [&] { during(window); });
                    // Run returns 0 once the agent is ended, and `during` is where the tests end
                    // it, through ExitAgent or the tray's Exit.
                    EXPECT_EQ(window.Run(), 0);
                    returned = true;
                });
        return returned;
    }

    // The visible top-level window of type T, or null.
    template <typename T>
    static T* OpenWindowOf() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            // Only visible top-level widgets count, so a box that is already closed is not found.
            if (widget->isVisible()) {
                if (T* found = qobject_cast<T*>(widget)) {
                    return found;
                }
            }
        }
        return nullptr;
    }

    std::string SettingsPath() const { return home_ / "Settings/AppSettings.xml"; }

    template <typename T>
    static T* Child(CSentinexDlg& window, const char* name) {
        // Finds the child by object name anywhere under the window. A missing name is a non-fatal
        // failure that names it, but callers use the result at once, so they rely on the name
        // existing.
        T* child = window.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(child, nullptr) << name;
        return child;
    }

    // The base folder passed as -home. SetUp fills it before every test.
    TempFolder home_;
    // The event server's port, written into Hidden.xml and used by PostAlarm.
    uint16_t port_ = 0;
};

TEST_F(MainWindowTest, CaptionsAndHeadersComeFromTheLanguageTexts) {
    // The target port is free and unused, because nothing is sent in this test.
    WriteSettings(FindFreePort());
    RunWindow({}, [&](CSentinexDlg& window) {
        EXPECT_EQ(window.windowTitle(), QStringLiteral("Sentinex"));
        EXPECT_EQ(Child<QLabel>(window, "statusLabel")->text(), QStringLiteral("Status"));
        EXPECT_EQ(Child<QPushButton>(window, "optionButton")->text(), QStringLiteral("Option..."));
        EXPECT_EQ(Child<QPushButton>(window, "startButton")->text(), QStringLiteral("Start"));
        CListCtrlEx* list = Child<CListCtrlEx>(window, "targetList");
        QStringList headers;
        for (int column = 0; column < list->columnCount(); ++column) {
            headers << list->horizontalHeaderItem(column)->text();
        }
        // Eleven columns in this order, read from the header items.
        EXPECT_EQ(headers, QStringList({"ID", "Url", "State", "Delivered", "Failed", "Dropped",
                                        "Waiting", "Last Executed", "Error", "Type",
                                        "Description"}));
        // Clicks select whole rows, one at a time.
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
        // The tray menu holds four actions, and the third is a separator with empty text.
        for (const QAction* action : window.GetTrayIcon().GetMenu()->actions()) {
            menu << action->text();
        }
        EXPECT_EQ(menu, QStringList({QString::fromUtf8("열기(&O)"),
                                     QString::fromUtf8("Sentinex 정보(&A)..."), QString(),
                                     QString::fromUtf8("종료(&X)")}));
    });
}

TEST_F(MainWindowTest, WithoutLanguageFilesCaptionsAreEmpty) {
    WriteSettings(FindFreePort());
    fs::remove_all(home_ / "Language");
    RunWindow({}, [&](CSentinexDlg& window) {
        EXPECT_EQ(Child<QLabel>(window, "statusLabel")->text(), QString());
        // Only the "..." after the missing language text remains.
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
        EXPECT_EQ(list->GetItemCount(), 1);  // the configured target, while stopped

        // The click starts the pipeline synchronously: IsRunning, the caption and the disabled
        // option button are checked straight after it, without waiting.
        QTest::mouseClick(start, Qt::LeftButton);
        EXPECT_TRUE(window.GetController().IsRunning());
        EXPECT_EQ(start->text(), QStringLiteral("Stop"));
        EXPECT_FALSE(option->isEnabled());
        ASSERT_EQ(list->GetItemCount(), 1);
        EXPECT_EQ(list->GetItemText(0, CSentinexDlg::kIdColumn), QStringLiteral("3"));
        // The item data holds the target ID, the same number the ID column shows.
        EXPECT_EQ(list->GetItemData(0), 3u);
        EXPECT_EQ(list->GetItemText(0, CSentinexDlg::kTypeColumn), QStringLiteral("Alarm Event"));
        EXPECT_EQ(list->GetItemText(0, CSentinexDlg::kDescriptionColumn), QString());
        EXPECT_EQ(list->GetItemText(0, CSentinexDlg::kUrlColumn),
                  QStringLiteral("http://127.0.0.1:%1/").arg(targetPort));
        // With no saved status, a started target reads "Never run" until its first pass.
        EXPECT_EQ(list->GetItemText(0, CSentinexDlg::kStateColumn), QStringLiteral("Never run"));

        // A second click on the same button stops the pipeline and gives the options back.
        QTest::mouseClick(start, Qt::LeftButton);
        EXPECT_FALSE(window.GetController().IsRunning());
        EXPECT_EQ(start->text(), QStringLiteral("Start"));
        EXPECT_TRUE(option->isEnabled());
        // Nothing is delivered now, whatever the last tick saw.
        ASSERT_EQ(list->GetItemCount(), 1);
        EXPECT_EQ(list->GetItemText(0, CSentinexDlg::kStateColumn), QStringLiteral("Stopped"));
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
        // Queued before the click, because the option dialog runs modally and the click blocks in
        // its loop. This timer finds the dialog and ends it with done(0), so the click returns.
        QTimer::singleShot(200, &window, [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (widget->isVisible() && qobject_cast<CDlgOptionMain*>(widget)) {
                    opened = true;
                    static_cast<QDialog*>(widget)->done(0);
                }
            }
        });
        // Returns only after the dialog's loop has ended.
        QTest::mouseClick(Child<QPushButton>(window, "optionButton"), Qt::LeftButton);
        EXPECT_TRUE(opened);
        // After the dialog closes, the list still shows target 3.
        EXPECT_EQ(list->GetItemCount(), 1);
        EXPECT_EQ(list->GetItemText(0, CSentinexDlg::kIdColumn), QStringLiteral("3"));
    });
}

TEST_F(MainWindowTest, StartOptionStartsThePipelineAfterTheWindowIsShown) {
    WriteSettings(FindFreePort());
    RunWindow({"-start"}, [&](CSentinexDlg& window) {
        // -start takes effect only once the window is shown, through the queued start that
        // RunWindow waits for.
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
        constexpr int kError = CSentinexDlg::kErrorColumn;
        ASSERT_EQ(list->GetItemCount(), 1);
        // Before any delivery the Error column reads 0.
        EXPECT_EQ(list->GetItemText(0, kError), QStringLiteral("0"));
        // The agent's server accepts the alarm with a 200 in its reply. Delivery to the target
        // comes later, hence the waits below.
        ASSERT_NE(PostAlarm(port_, kAlarm).find("200"), std::string::npos);
        // The refused connection ends as error text "4", the same text that a saved
        // kErrorPostFailed status shows in the stopped-list test.
        EXPECT_TRUE(QTest::qWaitFor([&] { return list->GetItemText(0, kError) == "4"; }, kLimitMs))
            << list->GetItemText(0, kError).toStdString();
        // The time of that pass, as local date and time text.
        EXPECT_EQ(list->GetItemText(0, CSentinexDlg::kExecutedColumn).size(), 19);
        // The counters: one failed attempt, its event dropped, nothing delivered or waiting.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return list->GetItemText(0, CSentinexDlg::kDroppedColumn) == "1"; }, kLimitMs));
        EXPECT_EQ(list->GetItemText(0, CSentinexDlg::kDeliveredColumn), QStringLiteral("0"));
        EXPECT_EQ(list->GetItemText(0, CSentinexDlg::kFailedColumn), QStringLiteral("1"));
        EXPECT_EQ(list->GetItemText(0, CSentinexDlg::kWaitingColumn), QStringLiteral("0"));
    });
}

TEST_F(MainWindowTest, EnterAndEscapeDoNothingAndTheCloseBoxHides) {
    WriteSettings(FindFreePort());
    RunWindow({"-start"}, [&](CSentinexDlg& window) {
        // Neither key on the window, nor Return on the focused Stop button, closes the window or
        // stops the agent.
        QTest::keyClick(&window, Qt::Key_Return);
        QTest::keyClick(&window, Qt::Key_Escape);
        QTest::keyClick(Child<QPushButton>(window, "startButton"), Qt::Key_Return);
        EXPECT_TRUE(window.isVisible());
        EXPECT_TRUE(window.GetController().IsRunning());

        // close() returns false: the close is refused and turned into hiding or minimising.
        EXPECT_FALSE(window.close());
        // Out of sight: hidden, or minimised while there is no tray host.
        EXPECT_TRUE(!window.isVisible() || window.isMinimized());
        EXPECT_TRUE(window.GetController().IsRunning());  // the agent goes on

        // OpenWindow brings the window back whichever way it was put out of sight.
        window.OpenWindow();
        EXPECT_TRUE(window.isVisible());
        EXPECT_FALSE(window.isMinimized());
    });
}

TEST_F(MainWindowTest, HiddenAtStartUntilOpen) {
    WriteSettings(FindFreePort());
    RunWindow({"-hide"}, [&](CSentinexDlg& window) {
        // No tray host here: the window waits minimised, never unreachable.
        EXPECT_TRUE(QTest::qWaitFor([&] { return window.isMinimized(); }, kLimitMs));
        // The offscreen platform has no tray host, so the icon is disabled.
        EXPECT_FALSE(window.GetTrayIcon().IsEnabled());
        EXPECT_FALSE(window.GetController().IsRunning());
        // The default command is Open, which is what the double click below sends.
        EXPECT_EQ(window.GetTrayIcon().GetDefaultCommand(), CSystemTray::kOpenCommand);

        // The icon's double click sends its default command, Open.
        window.GetTrayIcon().OnTrayNotification(QSystemTrayIcon::DoubleClick);
        // One double click both shows the window and takes it out of its minimised state.
        EXPECT_TRUE(window.isVisible());
        EXPECT_FALSE(window.isMinimized());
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
                // Fires from inside window.Run's event loop, once the window and the -start
                // pipeline are up.
                QTimer::singleShot(300, &window, [&] {
                    QStringList texts;
                    for (const QAction* action : window.GetTrayIcon().GetMenu()->actions()) {
                        texts << action->text();
                    }
                    EXPECT_EQ(texts, QStringList(
                                         {"Open (&O)", "About Sentinex (&A)...", "", "Exit (&X)"}));
                    EXPECT_TRUE(window.GetController().IsRunning());
                    // Triggering Exit ends Run, and 0 from Run is checked below.
                    window.GetTrayIcon().GetMenu()->actions().at(3)->trigger();
                });
                EXPECT_EQ(window.Run(), 0);
                returned = true;
            });
    EXPECT_TRUE(returned);
}

// Each way of ending the agent, while each kind of modal window is open:
// the window closes (the option dialog dropping its unsaved edits) and Run
// returns, as it does without a window open.
TEST_F(MainWindowTest, ExitClosesAnyOpenModalWindowFirst) {
    enum class Opened { kOptionDialog, kMessageBox, kAboutBox };
    enum class Ending { kExitAgent, kTrayExit };
    const struct {
        const char* name;
        Opened opened;
        Ending ending;
    } cases[] = {
        {"option dialog, signal", Opened::kOptionDialog, Ending::kExitAgent},
        {"option dialog, tray Exit", Opened::kOptionDialog, Ending::kTrayExit},
        {"message box, signal", Opened::kMessageBox, Ending::kExitAgent},
        {"message box, tray Exit", Opened::kMessageBox, Ending::kTrayExit},
        {"About box, signal", Opened::kAboutBox, Ending::kExitAgent},
        {"About box, tray Exit", Opened::kAboutBox, Ending::kTrayExit},
    };
    WriteSettings(FindFreePort());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool sawModal = false;
        // Each case runs a whole agent. `returned` shows that Run came back even though a modal
        // window was open when the ending came.
        const bool returned = RunAgent({}, [&](CSentinexDlg& window) {
            // The modal window opens from a click and runs its own loop; the
            // ending comes from within that loop.
            QTimer::singleShot(300, &window, [&] {
                if (c.opened == Opened::kMessageBox) {
                    // For the message box, a second timer is queued first, because the Add click
                    // below opens the box and blocks in its own loop. That timer finds the box and
                    // ends the agent from inside it.
                    QTimer::singleShot(300, &window, [&] {
                        QWidget* modal = QApplication::activeModalWidget();
                        sawModal = qobject_cast<QMessageBox*>(modal) != nullptr;
                        if (modal) {
                            EXPECT_EQ(modal->windowModality(), Qt::WindowModal);
                        }
                        if (c.ending == Ending::kTrayExit) {
                            window.GetTrayIcon().GetMenu()->actions().at(3)->trigger();
                        } else {
                            window.ExitAgent();
                        }
                    });
                }
                QWidget* modal = QApplication::activeModalWidget();
                // Only the option dialog is edited. The About box passes straight on to the checks
                // below.
                if (auto* options = qobject_cast<CDlgOptionMain*>(modal)) {
                    options->SelectPage(CDlgOptionMain::kPageAlarmEvent);
                    auto* url = options->findChild<QLineEdit*>(QStringLiteral("editUrl"));
                    url->setText(QStringLiteral("http://unsaved/event"));
                    auto* add = options->findChild<QPushButton*>(QStringLiteral("buttonAdd"));
                    // A new target is added in the dialog and never saved. After the run, the file
                    // must still hold the single configured target.
                    add->click();  // an unsaved edit
                    if (c.opened == Opened::kMessageBox) {
                        url->clear();
                        add->click();  // message 31, in a real box
                        // Returns without ending the agent, because the nested timer ends it from
                        // inside the message box.
                        return;
                    }
                }
                // The modal widget must be another window than the main one, and it must block
                // only the main window.
                sawModal = modal != nullptr && modal != &window;
                if (modal) {
                    EXPECT_EQ(modal->windowModality(), Qt::WindowModal);
                }
                if (c.ending == Ending::kTrayExit) {
                    window.GetTrayIcon().GetMenu()->actions().at(3)->trigger();
                } else {
                    window.ExitAgent();
                }
            });
            // ShowAboutBox blocks in the box's loop just as the option button's click blocks in
            // the dialog's, so the timer above runs inside either.
            if (c.opened == Opened::kAboutBox) {
                window.ShowAboutBox();
            } else {
                QTest::mouseClick(Child<QPushButton>(window, "optionButton"), Qt::LeftButton);
            }
        });
        EXPECT_TRUE(sawModal);
        EXPECT_TRUE(returned);
        // No modal window is left once Run has returned.
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        CLocalAppSettings settings;
        settings.Load(SettingsPath());
        // The file still holds only target 3, so the edit made in the dialog was dropped.
        EXPECT_EQ(settings.Option_GetAlarmEventPublisherItems().GetItems().size(), 1u);
    }
}

TEST_F(MainWindowTest, AboutBoxAndItsMenuItemsComeFromTheLanguageTexts) {
    const struct {
        const char* language;
        const char* menuItem;
        const char* caption;
        const char* version;
        const char* ok;
    } cases[] = {
        {"English", "About Sentinex (&A)...", "About Sentinex", "Sentinex, version " SENTINEX_VERSION, "OK"},
        {"Korean", "Sentinex 정보(&A)...", "Sentinex 정보", "Sentinex, 버전 " SENTINEX_VERSION, "확인"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        WriteSettings(FindFreePort(), c.language);
        RunWindow({}, [&](CSentinexDlg& window) {
            // Action 1 is the About item.
            EXPECT_EQ(window.GetTrayIcon().GetMenu()->actions().at(1)->text(),
                      QString::fromUtf8(c.menuItem));
            bool shown = false;
            // The box is modal, so it is inspected and closed from this timer while the trigger
            // below blocks. A failed ASSERT leaves `shown` false.
            QTimer::singleShot(200, &window, [&] {
                auto* about = OpenWindowOf<CAboutDlg>();
                ASSERT_NE(about, nullptr);
                shown = true;
                EXPECT_EQ(about->windowTitle(), QString::fromUtf8(c.caption));
                EXPECT_EQ(about->findChild<QLabel*>("versionLabel")->text(),
                          QString::fromUtf8(c.version));
                EXPECT_EQ(about->findChild<QPushButton*>("okButton")->text(),
                          QString::fromUtf8(c.ok));
                // OK ends the box's loop, so the trigger returns.
                about->findChild<QPushButton*>("okButton")->click();
            });
            // The tray menu's About item opens the box.
            window.GetTrayIcon().GetMenu()->actions().at(1)->trigger();
            EXPECT_TRUE(shown);
        });
    }
}

TEST_F(MainWindowTest, QtButtonTextsFollowTheInterfaceLanguage) {
    const struct {
        const char* language;
        const char* yes;
        const char* no;
    } cases[] = {
        {"English", "&Yes", "&No"},
        {"Korean", "예(&Y)", "아니요(&N)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        WriteSettings(FindFreePort(), c.language);
        RunWindow({}, [&](CSentinexDlg& window) {
            // The box is never shown. Its standard Yes and No texts are expected in the interface
            // language.
            QMessageBox box(QMessageBox::Question, QString(), QString(),
                            QMessageBox::Yes | QMessageBox::No, &window);
            EXPECT_EQ(box.button(QMessageBox::Yes)->text(), QString::fromUtf8(c.yes));
            EXPECT_EQ(box.button(QMessageBox::No)->text(), QString::fromUtf8(c.no));
        });
    }
}

TEST_F(MainWindowTest, TheWindowResizesWithItsListAndKeepsItsSizeAndPlace) {
    WriteSettings(FindFreePort());
    QSize templateSize;
    const QSize larger(1100, 640);
    RunWindow({}, [&](CSentinexDlg& window) {
        // The starting size, with no saved size in the file, is the template size compared at the
        // end.
        templateSize = window.size();
        // A minimum below the maximum, together with the maximise button, shows the window is
        // resizable.
        EXPECT_LT(window.minimumSize().width(), window.maximumSize().width());
        EXPECT_TRUE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
        CListCtrlEx* list = Child<CListCtrlEx>(window, "targetList");
        QPushButton* start = Child<QPushButton>(window, "startButton");
        // Gap from the start button's right edge to the window's right edge. It must stay fixed,
        // so the buttons keep to the right side.
        const int rightGap = window.width() - start->geometry().right();
        const QSize listBefore = list->size();

        window.resize(larger);
        // The list takes all the growth. If the template were 700 wide, a 1100-wide window would
        // make the list 400 pixels wider.
        EXPECT_EQ(list->width() - listBefore.width(), larger.width() - templateSize.width());
        EXPECT_EQ(list->height() - listBefore.height(), larger.height() - templateSize.height());
        EXPECT_EQ(window.width() - start->geometry().right(), rightGap);
        // The start and option buttons stay on one bottom line.
        EXPECT_EQ(start->geometry().bottom(),
                  Child<QPushButton>(window, "optionButton")->geometry().bottom());

        // Hidden and shown again, the window is where it was.
        const QRect place = window.geometry();
        // close hides or minimises the window. Either way it is no longer shown normally.
        window.close();
        EXPECT_FALSE(window.isVisible() && !window.isMinimized());
        window.OpenWindow();
        // Reopened, the window comes back with exactly the same geometry.
        EXPECT_EQ(window.geometry(), place);
    });
    CLocalAppSettings settings;
    settings.Load(SettingsPath());
    // Once Run has returned, the resized width and height are in the file.
    EXPECT_EQ(settings.GetInt(kSettingsCategoryGeneral, kOptionMainWindowWidth, 0), larger.width());
    EXPECT_EQ(settings.GetInt(kSettingsCategoryGeneral, kOptionMainWindowHeight, 0),
              larger.height());
    // A second run starts at the saved size.
    RunWindow({}, [&](CSentinexDlg& window) { EXPECT_EQ(window.size(), larger); });

    // Without a saved size the window starts at its template size, and left
    // at that size it writes nothing.
    fs::remove(SettingsPath());
    // The file is written again, this time without the size keys.
    WriteSettings(FindFreePort());
    RunWindow({}, [&](CSentinexDlg& window) { EXPECT_EQ(window.size(), templateSize); });
    CLocalAppSettings untouched;
    untouched.Load(SettingsPath());
    // 0 is the default passed to GetInt, so reading it back shows that no width key was written.
    EXPECT_EQ(untouched.GetInt(kSettingsCategoryGeneral, kOptionMainWindowWidth, 0), 0);
}

TEST_F(MainWindowTest, WithoutATrayHostTheCloseBoxMinimises) {
    WriteSettings(FindFreePort());
    RunWindow({}, [&](CSentinexDlg& window) {
        ASSERT_FALSE(window.GetTrayIcon().IsEnabled());  // the offscreen platform has none
        // The close is refused, and the window stays visible but minimised, since there is no tray
        // to fall back on.
        EXPECT_FALSE(window.close());
        EXPECT_TRUE(window.isVisible());
        EXPECT_TRUE(window.isMinimized());
        window.OpenWindow();
        EXPECT_FALSE(window.isMinimized());
    });
}

TEST_F(MainWindowTest, StoppedTheWindowListsTheConfiguredTargetsWithTheirSavedStatus) {
    const uint16_t targetPort = FindFreePort();
    WriteSettings(targetPort);
    {
        // A saved status for target 3 is written before the agent starts, into home/Data, through
        // a publisher of its own.
        CAlarmEventPublisherItem target;
        target.SetID(3);
        target.SetTargetUrl(FormatString("http://127.0.0.1:%u/", targetPort));
        CAlarmEventPublisherItemStatus status;
        status.SetID(3);
        status.SetLastErrorCode(CAlarmEventPublisher::kErrorPostFailed);
        status.SetLastDateTimeExecutedValue(1700000000);
        fs::create_directories(home_ / "Data");
        // The lambda gives no targets, because only SavePublisherStatus is used.
        CAlarmEventPublisher publisher([] { return CAlarmEventPublisherItems(); }, home_ / "Data");
        publisher.SavePublisherStatus(target, status);
    }
    RunWindow({}, [&](CSentinexDlg& window) {
        EXPECT_FALSE(window.GetController().IsRunning());
        CListCtrlEx* list = Child<CListCtrlEx>(window, "targetList");
        ASSERT_EQ(list->GetItemCount(), 1);
        EXPECT_EQ(list->GetItemData(0), 3u);
        EXPECT_EQ(list->GetItemText(0, CSentinexDlg::kIdColumn), QStringLiteral("3"));
        EXPECT_EQ(list->GetItemText(0, CSentinexDlg::kTypeColumn), QStringLiteral("Alarm Event"));
        EXPECT_EQ(list->GetItemText(0, CSentinexDlg::kUrlColumn),
                  QStringLiteral("http://127.0.0.1:%1/").arg(targetPort));
        // The saved execution time shows as 19 characters of date and time.
        EXPECT_EQ(list->GetItemText(0, CSentinexDlg::kExecutedColumn).size(), 19);
        // The saved error shows as "4".
        EXPECT_EQ(list->GetItemText(0, CSentinexDlg::kErrorColumn), QStringLiteral("4"));
        EXPECT_EQ(list->GetItemText(0, CSentinexDlg::kStateColumn), QStringLiteral("Stopped"));
        // A stored failure carries no warning icon while the agent is stopped.
        EXPECT_TRUE(list->item(0, CSentinexDlg::kStateColumn)->icon().isNull());
    });
}

// A message box of the Korean interface: its text from the language file and
// Qt's button in Korean. With SENTINEX_SCREENSHOT_DIR set, the dialog with its
// box is saved there as korean-message-box.png (scripts/screenshots.sh).
TEST_F(MainWindowTest, KoreanMessageBoxIsKoreanThroughout) {
    WriteSettings(FindFreePort(), "Korean");
    RunWindow({}, [&](CSentinexDlg& window) {
        bool checked = false;
        // Fires inside the option dialog's loop that the click below starts.
        QTimer::singleShot(200, &window, [&] {
            auto* options = qobject_cast<CDlgOptionMain*>(QApplication::activeModalWidget());
            ASSERT_NE(options, nullptr);
            options->SelectPage(CDlgOptionMain::kPageAlarmEvent);
            // Queued before the Add click, because the click opens the box and blocks in its own
            // loop. Captures `options` by value.
            QTimer::singleShot(200, &window, [&, options] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                ASSERT_NE(box, nullptr);
                checked = true;
                EXPECT_EQ(box->windowTitle(), QString::fromUtf8("옵션"));
                EXPECT_EQ(box->text(), QString::fromUtf8("필수 항목에 올바른 값을 입력하십시오."));
                EXPECT_EQ(box->button(QMessageBox::Ok)->text(), QString::fromUtf8("확인"));
                // The screenshot is saved only when the variable is set. Otherwise nothing is
                // written.
                if (const char* folder = std::getenv("SENTINEX_SCREENSHOT_DIR")) {
                    QImage image = options->grab().toImage();
                    QPainter painter(&image);
                    const QPixmap boxImage = box->grab();
                    // The box is drawn centred on the dialog's image. A 600-pixel-wide dialog and
                    // a 300-pixel-wide box give an x offset of (600 - 300) / 2 = 150.
                    painter.drawPixmap((image.width() - boxImage.width()) / 2,
                                       (image.height() - boxImage.height()) / 2, boxImage);
                    painter.setPen(Qt::darkGray);
                    // A one-pixel dark grey border. The -1 on width and height keeps it on the
                    // box's own edge pixels.
                    painter.drawRect((image.width() - boxImage.width()) / 2,
                                     (image.height() - boxImage.height()) / 2, boxImage.width() - 1,
                                     boxImage.height() - 1);
                    painter.end();
                    EXPECT_TRUE(image.save(QString::fromLocal8Bit(folder) +
                                           QStringLiteral("/korean-message-box.png")));
                }
                // The box is closed first, then the dialog, so both loops unwind and the option
                // click returns.
                box->done(QMessageBox::Ok);
                options->done(0);
            });
            // With the required fields empty, Add opens the message box checked above.
            options->findChild<QPushButton*>(QStringLiteral("buttonAdd"))->click();
        });
        QTest::mouseClick(Child<QPushButton>(window, "optionButton"), Qt::LeftButton);
        EXPECT_TRUE(checked);
    });
}

}  // namespace

TEST_F(MainWindowTest, AReloadWaitsWhileTheOptionDialogIsOpen) {
    WriteSettings(FindFreePort());
    RunWindow({}, [&](CSentinexDlg& window) {
        CAlarmMapper& mapper = window.GetController().GetMapper();
        ASSERT_EQ(mapper.GetDeviceKeys("10.0.0.9", 1), std::vector<std::string>{"CAM-1"});
        // What sentinexctl does meanwhile: another mapping in the file.
        auto changeFile = [&] {
            CLocalAppSettings other;
            other.Load(home_ / "Settings/AppSettings.xml");
            CAlarmMappingItems rows = other.Option_GetAlarmMappingItems();
            CAlarmMappingItem row = rows.GetItems()[0];
            row.SetID(2);
            row.SetDeviceKey("CAM-2");
            rows.GetItems().push_back(row);
            other.Option_SetAlarmMappingItems(rows);
        };
        std::vector<std::string> whileOpen;
        QTimer::singleShot(200, &window, [&] {
            changeFile();
            // The reload is asked for while the option dialog is open. The mapper still answers
            // CAM-1 straight after it.
            window.RequestReload();
            whileOpen = mapper.GetDeviceKeys("10.0.0.9", 1);
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (widget->isVisible() && qobject_cast<CDlgOptionMain*>(widget)) {
                    static_cast<QDialog*>(widget)->done(0);
                }
            }
        });
        QTest::mouseClick(Child<QPushButton>(window, "optionButton"), Qt::LeftButton);
        // The reload waits while the dialog is open and is applied once it closes, so both keys
        // map after the click returns.
        EXPECT_EQ(whileOpen, std::vector<std::string>{"CAM-1"});
        EXPECT_EQ(mapper.GetDeviceKeys("10.0.0.9", 1),
                  (std::vector<std::string>{"CAM-1", "CAM-2"}));
    });
}

TEST_F(MainWindowTest, TheStateAndCounterColumnsAreSeenAtTheStartingSize) {
    for (const char* language : {"English", "Korean"}) {
        SCOPED_TRACE(language);
        WriteSettings(FindFreePort(), language);
        RunWindow({}, [&](CSentinexDlg& window) {
            // Dialog units taken from the window's font turn the template's width and height into
            // pixels. The column checks below hold at exactly that size.
            const CDialogUnits units(window.font());
            ASSERT_EQ(window.size(),
                      units.Size(CSentinexDlg::kWidthUnits, CSentinexDlg::kHeightUnits));
            CListCtrlEx* list = Child<CListCtrlEx>(window, "targetList");
            // The viewport's width leaves out the header and the scroll bars, so it is the area
            // where cells are seen.
            const int visible = list->viewport()->width();
            const QFontMetrics header = list->horizontalHeader()->fontMetrics();
            for (const int column :
                 {CSentinexDlg::kIdColumn, CSentinexDlg::kUrlColumn, CSentinexDlg::kStateColumn,
                  CSentinexDlg::kDeliveredColumn, CSentinexDlg::kFailedColumn,
                  CSentinexDlg::kDroppedColumn, CSentinexDlg::kWaitingColumn}) {
                const QString title = list->horizontalHeaderItem(column)->text();
                SCOPED_TRACE(title.toStdString());
                // Each listed column must end inside the viewport, so none of them needs scrolling
                // to be seen.
                EXPECT_LE(list->columnViewportPosition(column) + list->columnWidth(column),
                          visible);
                // It must also be wider than its header title. The columns from Last Executed on
                // are not checked.
                EXPECT_LT(header.horizontalAdvance(title), list->columnWidth(column));
            }
        });
    }
}

// Each server behaviour gives its word in the State column; a failing row
// carries the warning icon, its colours and the failure's log line.
TEST_F(MainWindowTest, TheStateColumnNamesWhatTheLastExchangeRanInto) {
    TempFolder certificates;
    std::string ca;
    std::string cert;
    std::string key;
    // When the certificates cannot be made, only the TLS case fails, and the others still run.
    const bool haveCertificates = MakeTestCertificates(certificates, ca, cert, key);
    const struct {
        const char* name;
        bool serve;  // false: nothing listens at the target's port
        std::vector<std::string> server;
        bool tls;
        const char* state;
        const char* line;  // part of the failing row's tooltip; null: not failing
    } cases[] = {
        {"ok", true, {"--mode", "ok"}, false, "Delivered", nullptr},
        {"down", false, {}, false, "Unreachable", "ERROR - "},
        {"refused login", true, {"--mode", "refuse-login"}, false, "Delivery failed", "ERROR - "},
        {"login answered 403", true, {"--mode", "login-403"}, false, "Login refused (403)",
         "ERROR - "},
        {"events answered 500", true, {"--mode", "fail500"}, false, "Server answered 500",
         "ERROR - "},
        {"untrusted certificate", true, {"--cert", cert, "--key", key}, true,
         "TLS certificate rejected", "TLS certificate of 127.0.0.1 rejected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.tls && !haveCertificates) {
            ADD_FAILURE() << "openssl could not make the test certificates";
            continue;
        }
        fs::remove_all(home_ / "Data");  // no saved status: "Never run" first
        std::optional<FakeEventServer> server;
        // Without a server this free port stays unused, which makes the "down" case.
        uint16_t port = FindFreePort();
        if (c.serve) {
            // The server takes its behaviour as arguments, such as --mode fail500, or a
            // certificate and key for TLS.
            server.emplace(c.server);
            ASSERT_TRUE(server->Started());
            port = server->Port();
        }
        // https for the TLS case, whose test certificate the agent does not trust.
        WriteTargets({{3, FormatString("%s://127.0.0.1:%u/", c.tls ? "https" : "http", port)}});
        RunWindow({"-start"}, [&](CSentinexDlg& window) {
            CListCtrlEx* list = Child<CListCtrlEx>(window, "targetList");
            ASSERT_EQ(list->GetItemCount(), 1);
            auto state = [&] { return list->GetItemText(0, CSentinexDlg::kStateColumn); };
            EXPECT_EQ(state(), QStringLiteral("Never run"));
            ASSERT_NE(PostAlarm(port_, kAlarm).find("200"), std::string::npos);
            EXPECT_TRUE(QTest::qWaitFor([&] { return state() == c.state; }, kLimitMs))
                << state().toStdString();
            const QTableWidgetItem* cell = list->item(0, CSentinexDlg::kStateColumn);
            // The colours are read from the URL column, so the failing look is shown to cover more
            // than the State cell.
            const CListCtrlEx::ItemAppearance look =
                list->QueryItemAppearance(0, CSentinexDlg::kUrlColumn);
            if (c.line) {
                EXPECT_FALSE(cell->icon().isNull());
                // Every failing tooltip starts with "ERROR - ", and `line` picks the part that
                // tells the cases apart.
                EXPECT_THAT(cell->toolTip().toStdString(), StartsWith("ERROR - "));
                EXPECT_THAT(cell->toolTip().toStdString(), HasSubstr(c.line));
                // Anywhere on the row.
                EXPECT_EQ(list->item(0, CSentinexDlg::kUrlColumn)->toolTip(), cell->toolTip());
                EXPECT_EQ(look.textColor, CSentinexDlg::kFailingTextColor);
                EXPECT_EQ(look.backgroundColor, CSentinexDlg::kFailingBackgroundColor);
            } else {
                EXPECT_TRUE(cell->icon().isNull());
                EXPECT_TRUE(cell->toolTip().isEmpty());
                // A delivered row keeps an ordinary background.
                EXPECT_NE(look.backgroundColor, CSentinexDlg::kFailingBackgroundColor);
            }
        });
    }
}

TEST_F(MainWindowTest, TheSummaryLineCountsWhatCameAndWentSinceTheStart) {
    FakeEventServer server;
    ASSERT_TRUE(server.Started());
    // The only target is a server that answers normally.
    WriteSettings(server.Port());
    RunWindow({}, [&](CSentinexDlg& window) {
        auto* summary = Child<QLabel>(window, "summaryLabel");
        auto shows = [&](const char* part) { return summary->text().contains(part); };
        // Between the list and the buttons.
        EXPECT_TRUE(summary->isVisible());
        EXPECT_GT(summary->geometry().top(),
                  Child<CListCtrlEx>(window, "targetList")->geometry().bottom());
        EXPECT_LT(summary->geometry().bottom(),
                  Child<QPushButton>(window, "startButton")->geometry().top());

        // Stopped at the start: every counter is zero, and the mode reads memory when Hidden.xml
        // names none.
        for (const char* part :
             {"Not forwarding", "Delivery mode: memory", "Alarms received: 0",
              "Events delivered: 0", "Events dropped: 0", "0 alarms not forwarded while stopped"}) {
            EXPECT_TRUE(shows(part)) << part << " in " << summary->text().toStdString();
        }
        // Taken while stopped, sent nowhere, and counted.
        for (int i = 0; i < 2; ++i) {
            // The agent accepts alarms while stopped. They are counted as received and as not
            // forwarded.
            ASSERT_NE(PostAlarm(port_, kAlarm).find("200"), std::string::npos);
        }
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return shows("2 alarms not forwarded while stopped") && shows("Alarms received: 2");
            },
            kLimitMs))
            << summary->text().toStdString();
        // Nothing reached the server while the agent was stopped.
        EXPECT_TRUE(server.Requests().empty());

        QPushButton* start = Child<QPushButton>(window, "startButton");
        QTest::mouseClick(start, Qt::LeftButton);
        // The click changes the summary at once, without a wait.
        EXPECT_TRUE(shows("Forwarding"));
        EXPECT_FALSE(shows("Not forwarding"));
        EXPECT_FALSE(shows("not forwarded while stopped"));
        ASSERT_NE(PostAlarm(port_, kAlarm).find("200"), std::string::npos);
        // The third alarm is received and delivered.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return shows("Events delivered: 1") && shows("Alarms received: 3"); }, kLimitMs))
            << summary->text().toStdString();

        // Stopped again: the totals since start stay, the stopped count is back.
        QTest::mouseClick(start, Qt::LeftButton);
        EXPECT_TRUE(shows("Not forwarding"));
        EXPECT_TRUE(shows("Events delivered: 1"));
        // The stopped count shows again, still 2, because the alarm taken during the run is not
        // added to it.
        EXPECT_TRUE(shows("2 alarms not forwarded while stopped"));
    });

    // Hidden.xml is rewritten with a durable delivery mode before a new run.
    WriteWholeFile(home_ / "Settings/Hidden.xml",
                   FormatString("<Hidden>\r\n\t<EventServer>\r\n\t\t<HttpPort>%u</HttpPort>\r\n"
                                "\t</EventServer>\r\n\t<Delivery>\r\n\t\t<Mode>durable</Mode>\r\n"
                                "\t</Delivery>\r\n</Hidden>\r\n",
                                port_));
    RunWindow({}, [&](CSentinexDlg& window) {
        EXPECT_TRUE(Child<QLabel>(window, "summaryLabel")->text().contains("Delivery mode: durable"));
    });
}

TEST_F(MainWindowTest, StoppedTheListFollowsTheSettingsAfterAReloadAndASave) {
    const std::string url = FormatString("http://127.0.0.1:%u/", FindFreePort());
    WriteSettings(FindFreePort());
    RunWindow({}, [&](CSentinexDlg& window) {
        CListCtrlEx* list = Child<CListCtrlEx>(window, "targetList");
        auto rows = [&] {
            std::vector<uint64_t> ids;
            for (int row = 0; row < list->GetItemCount(); ++row) {
                ids.push_back(list->GetItemData(row));
            }
            return ids;
        };
        // rows() collects each row's item data, the target IDs, in list order.
        ASSERT_EQ(rows(), std::vector<uint64_t>{3});

        // What sentinexctl does: another file, then a reload.
        CLocalAppSettings other;
        other.Load(SettingsPath());
        // Another settings object changes the targets in the file, outside the window.
        ASSERT_TRUE(other.Option_SetAlarmEventPublisherItems(Targets({{4, url}, {5, url}})));
        // While the agent is stopped, the reload rebuilds the list at once, with each new row
        // reading "Stopped".
        window.RequestReload();
        EXPECT_EQ(rows(), (std::vector<uint64_t>{4, 5}));
        EXPECT_EQ(list->GetItemText(1, CSentinexDlg::kStateColumn), QStringLiteral("Stopped"));

        // A save in the option dialog shows at once, while the dialog is still open.
        std::vector<uint64_t> whileOpen;
        QTimer::singleShot(200, &window, [&] {
            // The open dialog's own settings are changed. SaveCurrentPage saves them, and the list
            // is read before done(0) closes the dialog.
            auto* options = qobject_cast<CDlgOptionMain*>(QApplication::activeModalWidget());
            ASSERT_NE(options, nullptr);
            options->Settings().Option_SetAlarmEventPublisherItems(Targets({{6, url}}));
            EXPECT_TRUE(options->SaveCurrentPage());
            whileOpen = rows();
            options->done(0);
        });
        QTest::mouseClick(Child<QPushButton>(window, "optionButton"), Qt::LeftButton);
        // The list showed target 6 while the dialog was still open, and it still does afterwards.
        EXPECT_EQ(whileOpen, std::vector<uint64_t>{6});
        EXPECT_EQ(rows(), std::vector<uint64_t>{6});
    });
}

TEST_F(MainWindowTest, TheTrayIconAndTipTellForwardingStoppedAndFailing) {
    FakeEventServer good;
    FakeEventServer failing({"--mode", "fail500"});
    ASSERT_TRUE(good.Started());
    ASSERT_TRUE(failing.Started());
    WriteTargets({{3, FormatString("http://127.0.0.1:%u/", good.Port())},
                  {4, FormatString("http://127.0.0.1:%u/", failing.Port())}});
    RunWindow({}, [&](CSentinexDlg& window) {
        CSystemTray& tray = window.GetTrayIcon();
        auto shows = [&](AgentIconState state) {
            // The icons are compared by cache key with the icon of each state.
            return tray.GetIcon().cacheKey() == GetAgentStateIcon(state).cacheKey();
        };
        EXPECT_TRUE(shows(AgentIconState::kStopped));
        EXPECT_EQ(tray.GetTip(), QStringLiteral("Stopped - alarms are not forwarded"));

        QPushButton* start = Child<QPushButton>(window, "startButton");
        QTest::mouseClick(start, Qt::LeftButton);
        EXPECT_TRUE(shows(AgentIconState::kForwarding));
        // Two of two before any alarm, because neither target has failed yet.
        EXPECT_EQ(tray.GetTip(),
                  QStringLiteral("Forwarding - 2 of 2 targets delivering - 0 dropped today"));

        // The one alarm goes to both targets. The one answering 500 turns the icon to Failing, and
        // the tip to 1 delivering and 1 dropped.
        ASSERT_NE(PostAlarm(port_, kAlarm).find("200"), std::string::npos);
        EXPECT_TRUE(QTest::qWaitFor([&] { return shows(AgentIconState::kFailing); }, kLimitMs));
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return tray.GetTip() ==
                       QStringLiteral("Forwarding - 1 of 2 targets delivering - 1 dropped today");
            },
            kLimitMs))
            << tray.GetTip().toStdString();

        QTest::mouseClick(start, Qt::LeftButton);
        // Stopping shows the stopped icon and tip again.
        EXPECT_TRUE(shows(AgentIconState::kStopped));
        EXPECT_EQ(tray.GetTip(), QStringLiteral("Stopped - alarms are not forwarded"));
    });
}

TEST_F(MainWindowTest, ATargetThatStartsFailingNotifiesOncePerFailureStartUnlessSwitchedOff) {
    const struct {
        const char* name;
        bool notify;
        int firstRun;   // messages after two failures in the first run
        int secondRun;  // messages once the next run failed too
    } cases[] = {
        {"switched on", true, 1, 2},
        {"switched off", false, 0, 0},
    };
    // One server answering 500 serves both cases.
    FakeEventServer server({"--mode", "fail500"});
    ASSERT_TRUE(server.Started());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteSettings(server.Port());
        {
            CLocalAppSettings settings;
            settings.Load(SettingsPath());
            // The notify flag is written over the file that WriteSettings has just made: 1 for on,
            // 0 for off.
            settings.SetInt(kSettingsCategoryGeneral, kOptionNotifyTargetFailing, c.notify ? 1 : 0);
            settings.Save(SettingsPath());
        }
        RunWindow({"-start"}, [&](CSentinexDlg& window) {
            // Counts the tray's messageShown signals for this run only.
            QSignalSpy shown(&window.GetTrayIcon(), &CSystemTray::messageShown);
            CListCtrlEx* list = Child<CListCtrlEx>(window, "targetList");
            // Posts one alarm and waits until the Failed column reaches `count`.
            auto failsUntil = [&](const char* count) {
                ASSERT_NE(PostAlarm(port_, kAlarm).find("200"), std::string::npos);
                EXPECT_TRUE(QTest::qWaitFor(
                    [&] { return list->GetItemText(0, CSentinexDlg::kFailedColumn) == count; },
                    kLimitMs));
            };
            failsUntil("1");
            failsUntil("2");
            // A further refresh period passes while the target still fails, so any repeated
            // notification would show in the count.
            QTest::qWait(CSentinexDlg::kRefreshPeriodMs + 200);  // the failure goes on
            ASSERT_EQ(shown.count(), c.firstRun);
            if (c.notify) {
                // Argument 0 is the title and argument 1 the text: the target's ID, its URL and
                // the state word.
                EXPECT_EQ(shown.at(0).at(0).toString(), QStringLiteral("Target failing"));
                EXPECT_EQ(shown.at(0).at(1).toString(),
                          QStringLiteral("Target 3 (http://127.0.0.1:%1/): Server answered 500")
                              .arg(server.Port()));
            }
            // A new run: its first failure starts a failure again.
            QPushButton* start = Child<QPushButton>(window, "startButton");
            QTest::mouseClick(start, Qt::LeftButton);
            // Stop, then start again: a new run whose Failed count starts over. With notifications
            // switched on, its first failure adds one more message, making 2.
            QTest::mouseClick(start, Qt::LeftButton);
            failsUntil("1");
            EXPECT_EQ(shown.count(), c.secondRun);
        });
    }
}
