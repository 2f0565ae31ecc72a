/*
 * Drives CAgentController against a view that records its calls, to check which view calls each
 * step makes and in what order. SetUp points the base folder at a temp folder, reads Hidden
 * settings with a free port from a string and stores one mapping row. Initialize then opens the
 * port and fills the mapper without touching the view. CompleteStartup applies the hide and
 * auto-start options, ToggleRunning stops or starts the publisher, and Shutdown closes the port.
 */
#include "app/agent_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/agent_view.h"
#include "config/local_app_settings.h"
#include "config/xml_cfg.h"
#include "foundation/logger.h"
#include "foundation/process_info.h"
#include "foundation/string_util.h"
#include "intake/event_server.h"
#include "support/agent_process.h"
#include "support/fake_event_server.h"
#include "support/temp_folder.h"

namespace {

// Records the view operations in order.
class RecordingView : public IAgentView {
  public:
    void ShowAllTargets() override { calls.push_back("ShowAllTargets"); }
    void UpdateStatuses() override { calls.push_back("UpdateStatuses"); }
    void EnableOptions(bool enable) override {
        calls.push_back(enable ? "EnableOptions(1)" : "EnableOptions(0)");
    }
    void SetToggleCaption(int text) override {
        calls.push_back(FormatString("SetToggleCaption(%d)", text));
    }
    void StartRefreshTimer() override { calls.push_back("StartRefreshTimer"); }
    void StopRefreshTimer() override { calls.push_back("StopRefreshTimer"); }
    void HideWindow() override { calls.push_back("HideWindow"); }
    void ShowTrayIcon() override { calls.push_back("ShowTrayIcon"); }
    void RemoveTrayIcon() override { calls.push_back("RemoveTrayIcon"); }

    // Take returns the calls so far and empties the list, so each check sees only the calls made
    // since the previous one.
    std::vector<std::string> Take() { return std::exchange(calls, {}); }
    std::vector<std::string> calls;
};

class AgentControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetBaseFolder(folder_.Path());
        port_ = FindFreePort();
        // hidden_ is read from this string, not from a file.
        hidden_.ToCfg(
            FormatString("<Hidden><EventServer><HttpPort>%u</HttpPort></EventServer>"
                         "</Hidden>",
                         port_));
        CAlarmMappingItem row;
        row.SetID(1);
        row.SetAlarmDeviceAddress("10.0.0.1");
        row.SetAlarmChannel(1);
        row.SetDeviceKey("CAM");
        CAlarmMappingItems rows;
        rows.SetItems({row});
        settings_.Load(folder_ / "AppSettings.xml");
        settings_.Option_SetAlarmMappingItems(rows);
    }

    TempFolder folder_;
    uint16_t port_ = 0;
    CXmlCfg hidden_;
    CLocalAppSettings settings_;
    CEventServer eventServer_;
    RecordingView view_;
};

}  // namespace

TEST_F(AgentControllerTest, StartStopAndShutdownRunInOrder) {
    CAgentController controller(view_, settings_, hidden_, eventServer_, nullptr);
    controller.SetHideAtStart(true);
    controller.SetAutoStart(true);
    controller.Initialize();
    EXPECT_EQ(eventServer_.GetHttpServer().GetPort(), port_);
    EXPECT_EQ(controller.GetMapper().GetDeviceKeys("10.0.0.1", 1), std::vector<std::string>{"CAM"});
    // Initialize makes no view call at all.
    EXPECT_TRUE(view_.Take().empty());

    // With hide and auto-start set, CompleteStartup hides the window, shows the targets, disables
    // options while running, starts the refresh timer and finally shows the tray icon.
    controller.CompleteStartup();
    EXPECT_EQ(view_.Take(), (std::vector<std::string>{"HideWindow", "ShowAllTargets",
                                                      "EnableOptions(0)", "SetToggleCaption(3)",
                                                      "StartRefreshTimer", "ShowTrayIcon"}));
    EXPECT_TRUE(controller.IsRunning());
    EXPECT_TRUE(controller.GetPublisher().IsRunning());

    // The refresh adds UpdateStatuses; stopping then re-enables options, stops the timer, shows
    // the targets again and also clears auto-start.
    controller.OnRefreshTimer();
    controller.ToggleRunning();
    EXPECT_EQ(view_.Take(),
              (std::vector<std::string>{"UpdateStatuses", "EnableOptions(1)", "SetToggleCaption(2)",
                                        "StopRefreshTimer", "ShowAllTargets"}));
    EXPECT_FALSE(controller.IsAutoStart());
    EXPECT_FALSE(controller.GetPublisher().IsRunning());

    // An alarm while stopped is answered but not queued.
    EXPECT_THAT(PostAlarm(port_, R"([{"Address":"10.0.0.1","Channel":"1","Status":"1"}])"),
                testing::StartsWith("HTTP/1.1 200 OK"));

    // Starting again before Shutdown shows Shutdown stopping a running pipeline; Take throws away
    // the calls made by the restart.
    controller.ToggleRunning();
    view_.Take();
    controller.Shutdown();
    EXPECT_EQ(view_.Take(), (std::vector<std::string>{"StopRefreshTimer", "RemoveTrayIcon"}));
    EXPECT_FALSE(controller.IsRunning());
    EXPECT_FALSE(controller.GetPublisher().IsRunning());
    // Port 0 means the HTTP server holds no port after Shutdown, so PostAlarm gets an empty
    // answer.
    EXPECT_EQ(eventServer_.GetHttpServer().GetPort(), 0);
    EXPECT_EQ(PostAlarm(port_, "[]"), "");  // the port is closed
}

// Without SetHideAtStart and SetAutoStart, CompleteStartup only shows the tray icon and leaves the
// pipeline stopped.
TEST_F(AgentControllerTest, WithoutCommandLineOptionsTheWindowStaysAndThePipelineWaits) {
    CAgentController controller(view_, settings_, hidden_, eventServer_, nullptr);
    controller.Initialize();
    controller.CompleteStartup();
    EXPECT_EQ(view_.Take(), std::vector<std::string>{"ShowTrayIcon"});
    EXPECT_FALSE(controller.IsRunning());
    controller.Shutdown();
}
