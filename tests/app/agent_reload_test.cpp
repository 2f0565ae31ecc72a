// Live reload: the controller re-reads AppSettings.xml while running, and a
// "Reload" sent to the single-instance socket reaches the agent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "app/agent_controller.h"
#include "app/agent_view.h"
#include "app/single_instance.h"
#include "config/local_app_settings.h"
#include "config/xml_cfg.h"
#include "foundation/id_creater.h"
#include "foundation/process_info.h"
#include "foundation/string_util.h"
#include "intake/event_server.h"
#include "intake/metrics_page.h"
#include "support/fake_event_server.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace {

using testing::HasSubstr;

// Every target has the same login and plain password; only the ID and URL differ between targets.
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
    // Writes through its own CLocalAppSettings, separate from the fixture's settings_, and sets
    // both lists between BeginUpdate and EndUpdate.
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
    // The order matters: base folder, then the settings folder with mode 0700, then Hidden.xml
    // with a free port loaded into hidden_, then AppSettings.xml with targets 1 and 2 and row 1.
    // Only after that does settings_ load the file and the controller initialize and start.
    void SetUp() override {
        SetBaseFolder(folder_.Path());
        ::mkdir(GetSettingsFolder().c_str(), 0700);
        port_ = FindFreePort();
        WriteWholeFile(GetHiddenSettingsPath(), HiddenDocument(port_));
        hidden_.LoadFile(GetHiddenSettingsPath());
        WriteSettingsFile({Target(1, "http://127.0.0.1:1/"), Target(2, "http://127.0.0.1:2/")},
                          {Row(1, "CAM-A")});
        settings_.Load(GetAppSettingsPath());
        controller_ =
            std::make_unique<CAgentController>(view_, settings_, hidden_, eventServer_, nullptr);
        controller_->Initialize();
        controller_->ToggleRunning();
    }
    // Shuts the controller down before destroying it, and destroys the CIDCreater singleton so IDs
    // counted in one test do not carry into the next.
    void TearDown() override {
        controller_->Shutdown();
        controller_.reset();
        CIDCreater::DestroyInstance();
    }
    static std::string HiddenDocument(uint16_t port) {
        return FormatString("<Hidden><EventServer><HttpPort>%u</HttpPort></EventServer></Hidden>",
                            port);
    }

    // Members are built in declaration order and destroyed in reverse, so the log capture exists
    // before, and outlives, everything that logs.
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

// Target 1 is unchanged, target 2 gets a new URL and target 5 is new; a second row is added. The
// summary counts one target added and one changed and does not name the unchanged one.
TEST_F(AgentReloadTest, MappingsAreSwappedAndOnlyChangedTargetsRestart) {
    WriteSettingsFile({Target(1, "http://127.0.0.1:1/"), Target(2, "http://127.0.0.1:22/"),
                       Target(5, "http://127.0.0.1:5/")},
                      {Row(1, "CAM-A"), Row(2, "CAM-B")});

    const ReloadResult result = controller_->Reload();
    EXPECT_TRUE(result.applied);
    EXPECT_EQ(result.summary, "mappings 1 -> 2 rows; targets added 1; changed 1");
    EXPECT_EQ(controller_->GetMapper().GetDeviceKeys("10.0.0.1", 1),
              (std::vector<std::string>{"CAM-A", "CAM-B"}));
    // GetTargets is looked up by target ID, as at(2) and at(5) show.
    const auto targets = controller_->GetPublisher().GetTargets();
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets.at(2).GetTargetUrl(), "http://127.0.0.1:22/");
    EXPECT_EQ(targets.at(5).GetTargetUrl(), "http://127.0.0.1:5/");
    EXPECT_TRUE(log_.Contains(
        "INFO - Settings reloaded: mappings 1 -> 2 rows; targets added 1; changed 1"));
    // IDs handed out after the reload follow the new rows.
    EXPECT_EQ(CIDCreater::GetInstance()->GetNextID("SENTINEX_ID"), 6);
    EXPECT_EQ(CIDCreater::GetInstance()->GetNextID("ALARMMAPPING_ID"), 3);

    // Reloading a file that has not changed gives an empty summary.
    EXPECT_EQ(controller_->Reload().summary, "");
    EXPECT_TRUE(log_.Contains("INFO - Settings reloaded: no change"));
}

// A reload applies a file only when it reads whole and every value keeps its
// rules; otherwise the agent keeps running on what it has, and says why.
TEST_F(AgentReloadTest, AFileWithAFaultIsNotApplied) {
    // good and hidden are the texts SetUp wrote. Each case swaps in one fault, and the checks
    // after it show the mapper and targets still as SetUp left them.
    const std::string good = ReadWholeFile(GetAppSettingsPath());
    const std::string hidden = ReadWholeFile(GetHiddenSettingsPath());
    struct Case {
        const char* what;
        std::string appSettings;
        std::string hiddenSettings;
        const char* fault;
    } cases[] = {
        {"not XML", "this is no XML", hidden, "AppSettings.xml"},
        {"a typo in a closing tag",
         good.substr(0, good.find("</Name>")) + "</Nmae>" + good.substr(good.find("</Name>") + 7),
         hidden, "AppSettings.xml:4:"},
        {"cut after the targets", good.substr(0, good.find("AlarmMappingItems")), hidden,
         "AppSettings.xml:"},
        {"a broken list",
         "<Settings><Setting><Category>1</Category><Name>AlarmMappingItems</Name>"
         "<Value>[{&quot;ID&quot;:</Value></Setting></Settings>",
         hidden, "AlarmMappingItems is not a valid mapping list"},
        {"a target URL out of the rules",
         std::string(good).replace(good.find("127.0.0.1:2\\/"), 13, "127.0.0.1:99999\\/"), hidden,
         "the port \"99999\" is not a number from 1 to 65535"},
        {"a Hidden.xml typo", good,
         "<Hidden>\n<EventServer><HttpPort>1</HtpPort></EventServer></Hidden>", "Hidden.xml:2:"},
        {"an unknown hidden setting", good,
         "<Hidden><EventServer><HtpPort>8085</HtpPort></EventServer></Hidden>",
         "unknown setting EventServer/HtpPort"},
        {"a delivery mode that is no mode", good,
         "<Hidden><Delivery><Mode>durabel</Mode></Delivery></Hidden>",
         "Delivery/Mode \"durabel\" is not memory or durable"},
        // A half-read allow-list would open or close the port to the wrong peers.
        {"an allowed peer that is no address", good,
         "<Hidden><Intake><AllowedPeers>10.0.0.0/8 10.0.0.256</AllowedPeers></Intake></Hidden>",
         "Intake/AllowedPeers \"10.0.0.0/8 10.0.0.256\" has \"10.0.0.256\", which is not an "
         "IPv4 or IPv6 address or range"},
        {"an unknown device authentication", good,
         "<Hidden><Intake><Auth>ntlm</Auth></Intake></Hidden>",
         "Intake/Auth \"ntlm\" is not none, basic or digest"},
        {"a key without its certificate", good,
         "<Hidden><Intake><TlsKey>/x.key</TlsKey></Intake></Hidden>",
         "Intake/TlsKey needs Intake/TlsCertificate"},
    };
    // Both files are rewritten for every case, so each case has exactly one fault compared with
    // SetUp's texts.
    for (const Case& c : cases) {
        WriteWholeFile(GetAppSettingsPath(), c.appSettings);
        WriteWholeFile(GetHiddenSettingsPath(), c.hiddenSettings);
        const ReloadResult result = controller_->Reload();
        EXPECT_FALSE(result.applied) << c.what;
        EXPECT_THAT(result.summary, HasSubstr(c.fault)) << c.what;
        EXPECT_EQ(controller_->GetMapper().GetDeviceKeys("10.0.0.1", 1),
                  std::vector<std::string>{"CAM-A"})
            << c.what;
        EXPECT_EQ(controller_->GetPublisher().GetTargets().size(), 2u) << c.what;
        // The metrics page's config state records that the last reload was refused.
        EXPECT_FALSE(CMetricsPage::GetConfigState().lastReloadSuccessful) << c.what;
    }
    EXPECT_TRUE(log_.Contains("ERROR - Reload refused: "));
    EXPECT_TRUE(log_.Contains("ERROR - Settings not reloaded"));
    EXPECT_FALSE(log_.Contains("INFO - Settings reloaded"));

    // Mended, the next reload applies and says so.
    WriteWholeFile(GetAppSettingsPath(), good);
    WriteWholeFile(GetHiddenSettingsPath(), hidden);
    EXPECT_TRUE(controller_->Reload().applied);
    EXPECT_TRUE(CMetricsPage::GetConfigState().lastReloadSuccessful);
}

// Every Hidden.xml change is either applied or named as waiting for a restart.
TEST_F(AgentReloadTest, HiddenChangesAreAppliedOrNamed) {
    // Picks a port certain to differ from port_, whatever FindFreePort returned.
    const uint16_t other = static_cast<uint16_t>(port_ == 65000 ? 65001 : 65000);
    WriteWholeFile(GetHiddenSettingsPath(),
                   FormatString("<Hidden><EventServer><HttpPort>%u</HttpPort></EventServer>"
                                "<Delivery><Mode>durable</Mode></Delivery>"
                                "<Metrics><Enabled>0</Enabled></Metrics></Hidden>",
                                other));
    // The summary names the three changed hidden settings. HttpPort and Delivery/Mode wait for the
    // next start and are logged as WARN, while Metrics/Enabled is applied at once and logged as
    // INFO; "(default)" marks a setting the old file did not have.
    const ReloadResult result = controller_->Reload();
    ASSERT_TRUE(result.applied);
    EXPECT_EQ(result.summary, "hidden EventServer/HttpPort, Delivery/Mode, Metrics/Enabled");
    EXPECT_TRUE(
        log_.Contains(FormatString("WARN - EventServer/HttpPort changed from '%u' to '%u': "
                                   "takes effect at the next start",
                                   port_, other)));
    EXPECT_TRUE(
        log_.Contains("WARN - Delivery/Mode changed from (default) to 'durable': takes effect at "
                      "the next start"));
    EXPECT_TRUE(log_.Contains("INFO - Metrics/Enabled changed from (default) to '0': applied"));
    EXPECT_FALSE(CMetricsPage::IsMetricsEnabled());
    // The intake keeps the old port until the next start.
    EXPECT_EQ(eventServer_.GetHttpServer().GetPort(), port_);
    // The metrics switch is set through a static call, so it is turned back on for the tests that
    // follow.
    CMetricsPage::SetMetricsEnabled(true);
}

// The instance gets separate base and runtime folders. The command handler counts only an exact
// kReloadCommand, so "Reloa" is answered but not counted, and the open command reaches the open
// handler instead of the command handler.
TEST(SingleInstanceReloadTest, ReloadAndOpenReachTheirOwnHandlers) {
    TempFolder runtime;
    TempFolder base;
    CSingleInstance instance("sentinex-reload-test", base.Path(), runtime.Path());
    std::atomic<int> opens{0};
    std::atomic<int> reloads{0};
    instance.SetOpenHandler([&] { ++opens; });
    instance.SetCommandHandler([&](const std::string& command) {
        reloads += command == CSingleInstance::kReloadCommand ? 1 : 0;
        return "OK " + command;
    });
    ASSERT_EQ(instance.Acquire(), CSingleInstance::AcquireResult::kAcquired);

    const std::string socket = instance.GetSocketPath();
    // SendCommand returns the agent's answer once it has handled the command.
    EXPECT_EQ(CSingleInstance::SendCommand(socket, CSingleInstance::kReloadCommand),
              std::optional<std::string>("OK Reload"));
    EXPECT_EQ(CSingleInstance::SendCommand(socket, "Reloa"),
              std::optional<std::string>("OK Reloa"));
    // For the open command the test checks only that an answer arrives.
    EXPECT_TRUE(CSingleInstance::SendCommand(socket, CSingleInstance::kOpenCommand));
    EXPECT_EQ(reloads.load(), 1);
    EXPECT_EQ(opens.load(), 1);
    instance.Release();
    // After Release, a command sent to the old socket path gets no answer.
    EXPECT_FALSE(CSingleInstance::SendCommand(socket, CSingleInstance::kReloadCommand));
}
