// Live reload: the controller re-reads AppSettings.xml while running, and a
// "Reload" sent to the single-instance socket reaches the agent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "agent/agent_controller.h"
#include "agent/agent_view.h"
#include "agent/event_server.h"
#include "agent/local_app_settings.h"
#include "agent/single_instance.h"
#include "config/xml_cfg.h"
#include "foundation/id_creater.h"
#include "foundation/process_info.h"
#include "foundation/string_util.h"
#include "support/fake_event_server.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace {

using testing::HasSubstr;

// Only the id and URL vary between tests, so a changed URL is what makes a target count as changed
// on reload.
CAlarmEventPublisherItem Target(int id, const std::string& url) {
    CAlarmEventPublisherItem target;
    target.SetID(id);
    target.SetTargetUrl(url);
    target.SetTargetLoginID("operator");
    target.SetPlainPassword("s3cret");
    return target;
}

CAlarmMappingItem Row(int id, const std::string& key) {
    CAlarmMappingItem row;
    row.SetID(id);
    row.SetAlarmDeviceAddress("10.0.0.1");
    row.SetAlarmChannel(1);
    row.SetDeviceKey(key);
    return row;
}

// What another process (sentinexctl) writes into the base folder.
void WriteSettingsFile(const std::vector<CAlarmEventPublisherItem>& targets,
                       const std::vector<CAlarmMappingItem>& rows) {
    // The current file is loaded first, so settings other than the two replaced lists come from
    // it; both lists are set between BeginUpdate and EndUpdate.
    CLocalAppSettings writer;
    writer.Load(GetAppSettingsPath());
    CAlarmEventPublisherItems targetList;
    targetList.SetItems(targets);
    CAlarmMappingItems rowList;
    rowList.SetItems(rows);
    writer.BeginUpdate();
    writer.Option_SetAlarmEventPublisherItems(targetList);
    writer.Option_SetAlarmMappingItems(rowList);
    writer.EndUpdate();
}

// A running controller on a base folder of its own, targets 1 and 2.
class AgentReloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The base folder is set before any path getter runs, so the settings folder and both
        // settings paths point into the test's own temporary folder.
        SetBaseFolder(folder_.Path());
        ::mkdir(GetSettingsFolder().c_str(), 0700);
        // The free port goes into the hidden settings, so a test can compare the endpoint's port
        // with it.
        port_ = FindFreePort();
        WriteWholeFile(GetHiddenSettingsPath(), HiddenDocument(port_));
        hidden_.LoadFile(GetHiddenSettingsPath());
        WriteSettingsFile({Target(1, "http://127.0.0.1:1/"), Target(2, "http://127.0.0.1:2/")},
                          {Row(1, "CAM-A")});
        settings_.Load(GetAppSettingsPath());
        // The controller gets the null view and a null last argument; Initialize then
        // ToggleRunning leaves it running, so each Reload works on a live pipeline.
        controller_ =
            std::make_unique<CAgentController>(view_, settings_, hidden_, eventServer_, nullptr);
        controller_->Initialize();
        controller_->ToggleRunning();
    }
    void TearDown() override {
        controller_->Shutdown();
        controller_.reset();
        // Destroying the ID singleton keeps one test's handed-out IDs from carrying into the next.
        CIDCreater::DestroyInstance();
    }
    static std::string HiddenDocument(uint16_t port) {
        return FormatString("<Hidden><EventServer><HttpPort>%u</HttpPort></EventServer></Hidden>",
                            port);
    }

    LogCapture log_;
    TempFolder folder_;
    uint16_t port_ = 0;
    CXmlCfg hidden_;
    CLocalAppSettings settings_;
    CEventServer eventServer_;
    CNullAgentView view_;
    std::unique_ptr<CAgentController> controller_;
};

}  // namespace

TEST_F(AgentReloadTest, MappingsAreSwappedAndOnlyChangedTargetsRestart) {
    // Target 1 stays the same, target 2 gets a new URL, target 5 is new, and the mapping grows
    // from one row to two.
    WriteSettingsFile({Target(1, "http://127.0.0.1:1/"), Target(2, "http://127.0.0.1:22/"),
                       Target(5, "http://127.0.0.1:5/")},
                      {Row(1, "CAM-A"), Row(2, "CAM-B")});

    // Target 1 does not appear in the summary; only the added target 5 and the changed target 2
    // are counted.
    EXPECT_EQ(controller_->Reload(), "mappings 1 -> 2 rows; targets added 1; changed 1");
    EXPECT_EQ(controller_->GetMapper().GetDeviceKeys("10.0.0.1", 1),
              (std::vector<std::string>{"CAM-A", "CAM-B"}));
    const auto targets = controller_->GetPublisher().GetTargets();
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets.at(2).GetTargetUrl(), "http://127.0.0.1:22/");
    EXPECT_EQ(targets.at(5).GetTargetUrl(), "http://127.0.0.1:5/");
    EXPECT_TRUE(log_.Contains(
        "INFO - Settings reloaded: mappings 1 -> 2 rows; targets added 1; changed 1"));
    // IDs handed out after the reload follow the new rows.
    EXPECT_EQ(CIDCreater::GetInstance()->GetNextID("SENTINEX_ID"), 6);
    EXPECT_EQ(CIDCreater::GetInstance()->GetNextID("ALARMMAPPING_ID"), 3);

    // Reading the same file again yields an empty summary and logs that nothing changed.
    EXPECT_EQ(controller_->Reload(), "");
    EXPECT_TRUE(log_.Contains("INFO - Settings reloaded: no change"));
}

TEST_F(AgentReloadTest, AnUnreadableFileChangesNothing) {
    // One case is not XML at all; the other is well-formed XML whose mapping value is broken JSON.
    const std::string cases[] = {
        "this is no XML",
        // A hand edit that broke the escaped JSON of the mapping list.
        "<Settings><Setting><Category>1</Category><Name>AlarmMappingItems</Name>"
        "<Value>[{&quot;ID&quot;:</Value></Setting></Settings>",
    };
    for (const std::string& text : cases) {
        WriteWholeFile(GetAppSettingsPath(), text);
        // An empty result here comes with the old state kept: one mapping row and two targets.
        EXPECT_EQ(controller_->Reload(), "") << text;
        EXPECT_EQ(controller_->GetMapper().GetDeviceKeys("10.0.0.1", 1),
                  std::vector<std::string>{"CAM-A"})
            << text;
        EXPECT_EQ(controller_->GetPublisher().GetTargets().size(), 2u) << text;
    }
    EXPECT_TRUE(log_.Contains("ERROR - Reload skipped: the settings file cannot be read"));
}

TEST_F(AgentReloadTest, AChangedPortIsLoggedAsNeedingARestart) {
    // Any port different from port_ does: 65000, or 65001 when port_ is already 65000.
    const uint16_t other = static_cast<uint16_t>(port_ == 65000 ? 65001 : 65000);
    WriteWholeFile(GetHiddenSettingsPath(), HiddenDocument(other));
    controller_->Reload();
    EXPECT_TRUE(log_.Contains(FormatString(
        "INFO - HttpPort changed from %u to %u: restart the agent to use it", port_, other)));
    // The reload only logs the new port; the running server keeps the old one.
    EXPECT_EQ(eventServer_.GetHttpServer().GetPort(), port_);
}

TEST(SingleInstanceReloadTest, ReloadAndOpenReachTheirOwnHandlers) {
    TempFolder runtime;
    CSingleInstance instance("sentinex-reload-test", runtime.Path());
    std::atomic<int> opens{0};
    std::atomic<int> reloads{0};
    instance.SetOpenHandler([&] { ++opens; });
    instance.SetReloadHandler([&] { ++reloads; });
    ASSERT_TRUE(instance.Acquire());

    // The socket path computed from the name and folder alone matches the one the acquired
    // instance uses.
    const std::string socket =
        CSingleInstance::SocketPathFor("sentinex-reload-test", runtime.Path());
    EXPECT_EQ(socket, instance.GetSocketPath());
    // SendCommand returns once the agent has handled the command.
    EXPECT_TRUE(CSingleInstance::SendCommand(socket, CSingleInstance::kReloadCommand));
    // A truncated command is still sent successfully, but neither handler runs for it: reloads
    // ends at 1.
    EXPECT_TRUE(CSingleInstance::SendCommand(socket, "Reloa"));
    EXPECT_TRUE(CSingleInstance::SendCommand(socket, CSingleInstance::kOpenCommand));
    EXPECT_EQ(reloads.load(), 1);
    EXPECT_EQ(opens.load(), 1);
    instance.Release();
    // Once released, nothing listens on the socket, so sending fails.
    EXPECT_FALSE(CSingleInstance::SendCommand(socket, CSingleInstance::kReloadCommand));
}
