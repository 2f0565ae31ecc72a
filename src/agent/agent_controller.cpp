/*
 * Runs the alarm pipeline's lifecycle for the window: the constructor builds the publisher and
 * mapper, Initialize lends them to the event server and starts the HTTP endpoint from Hidden.xml
 * values, and ToggleRunning starts or stops only the publisher. Shutdown undoes Initialize in
 * reverse, and Reload re-reads AppSettings.xml into the live mapper and publisher after checking
 * the file in a spare table. The publisher reads its target list through a lambda over
 * `settings_`, so each Start and ReloadTargets sees the settings as they are at that moment.
 */
#include "agent/agent_controller.h"

#include "agent/agent_view.h"
#include "agent/event_server.h"
#include "agent/local_app_settings.h"
#include "agent/metrics_page.h"
#include "config/xml_cfg.h"
#include "data/json_serializer.h"
#include "foundation/id_creater.h"
#include "foundation/logger.h"
#include "foundation/string_util.h"

CAgentController::CAgentController(IAgentView& view, CLocalAppSettings& settings,
                                   const CXmlCfg& hiddenSettings, CEventServer& eventServer,
                                   const CMultiLang* texts)
    : publisher_(std::make_unique<CAlarmEventPublisher>(
          [&settings] { return settings.Option_GetAlarmEventPublisherItems(); }, GetDataFolder(),
          texts)),
      mapper_(std::make_unique<CAlarmMapper>()),
      view_(view),
      settings_(settings),
      hiddenSettings_(hiddenSettings),
      eventServer_(eventServer) {
    publisher_->SetDeliveryOptions(GetDeliveryOptions(hiddenSettings));
}

CAgentController::~CAgentController() {
    // The mapper goes before the publisher, in the order the header names.
    mapper_.reset();
    publisher_.reset();
}

void CAgentController::Initialize() {
    // The table is filled before the server gets the mapper and before Start, so the first request
    // already resolves against it.
    mapper_->SetItems(settings_.Option_GetAlarmMappingItems());
    eventServer_.SetPublisher(publisher_.get());
    eventServer_.SetMapper(mapper_.get());
    CHttpServer& httpServer = eventServer_.GetHttpServer();
    httpServer.SetMaxWorkers(GetEventServerMaxWorkers(hiddenSettings_));
    httpServer.SetMaxRequestBytes(
        static_cast<size_t>(GetEventServerMaxRequestBytes(hiddenSettings_)));
    CMetricsPage::SetMetricsEnabled(GetMetricsEnabled(hiddenSettings_));
    CMetricsPage::SetAgentStopping(false);
    int workers = GetEventServerWorkerThreads(hiddenSettings_);
    // A non-positive WorkerThreads means the server's own default, except in durable mode, where
    // it becomes kDurableWorkerThreads (32).
    if (workers <= 0 && publisher_->IsDurable()) {
        // A durable request waits for its commit to reach the disk; the
        // requests in flight meanwhile share the next commit, so more
        // workers mean fewer syncs per alarm.
        workers = kDurableWorkerThreads;
    }
    httpServer.SetWorkerCount(workers);
    // Nor does a durable worker watch other connections while it waits.
    httpServer.SetParking(!publisher_->IsDurable());
    httpServer.SetHeaderTimeLimit(
        std::chrono::seconds(GetEventServerHeaderSeconds(hiddenSettings_)));
    httpServer.SetRequestTimeLimit(
        std::chrono::seconds(GetEventServerRequestSeconds(hiddenSettings_)));
    httpServer.SetKeepAliveSeconds(GetEventServerKeepAliveSeconds(hiddenSettings_));
    httpServer.SetBindAddress(GetEventServerBindAddress(hiddenSettings_));
    httpPort_ = GetEventServerHttpPort(hiddenSettings_);
    eventServer_.Start(static_cast<uint16_t>(httpPort_));
}

void CAgentController::CompleteStartup() {
    if (hideAtStart_) {
        view_.HideWindow();
    }
    if (autoStart_) {
        ToggleRunning();
    }
    view_.ShowTrayIcon();
}

void CAgentController::ToggleRunning() {
    if (!running_) {
        running_ = true;
        publisher_->Start();
        view_.ShowAllTargets();
        view_.EnableOptions(false);
        view_.SetToggleCaption(kStopCaptionText);
        view_.StartRefreshTimer();
    } else {
        // Stopping by hand also clears the -start request, so IsAutoStart reports false
        // afterwards.
        autoStart_ = false;
        running_ = false;
        publisher_->Stop();
        view_.EnableOptions(true);
        view_.SetToggleCaption(kStartCaptionText);
        view_.StopRefreshTimer();
    }
}

void CAgentController::OnRefreshTimer() {
    view_.UpdateStatuses();
}

void CAgentController::Shutdown() {
    // Set first, so health checks fail while the rest is still shutting down.
    CMetricsPage::SetAgentStopping(true);  // /healthz answers 503 from now on
    view_.StopRefreshTimer();
    view_.RemoveTrayIcon();
    autoStart_ = false;
    running_ = false;
    // The publisher stops before the HTTP server, so its delivery jobs end before the endpoint
    // goes away.
    publisher_->Stop();
    eventServer_.UnregisterAll();
    eventServer_.GetHttpServer().Stop();
    eventServer_.GetHttpServer().Shutdown();
    // Cleared only after the HTTP server has stopped, so no worker still holds the mapper or
    // publisher through the event server.
    eventServer_.SetPublisher(nullptr);
    eventServer_.SetMapper(nullptr);
    publisher_->Stop();
}

namespace {

// Whether both stored lists of `settings` are absent or valid JSON lists.
bool ListsReadable(CLocalAppSettings& settings) {
    const std::string targets =
        settings.GetString(kSettingsCategoryLists, kOptionAlarmEventPubItems, std::string());
    const std::string rows =
        settings.GetString(kSettingsCategoryLists, kOptionAlarmMappingItems, std::string());
    CAlarmEventPublisherItems targetItems;
    CAlarmMappingItems rowItems;
    // An empty stored string counts as readable, since a missing list is allowed.
    return (targets.empty() || CJsonSerializer::Deserialize(targets, &targetItems)) &&
           (rows.empty() || CJsonSerializer::Deserialize(rows, &rowItems));
}

}  // namespace

std::string CAgentController::Reload() {
    const std::string path = GetAppSettingsPath();
    // Read into a spare table first: a file that does not parse must not
    // leave the running agent with empty lists.
    CLocalAppSettings probe;
    // Failing either check returns an empty summary and leaves settings_, the mapper and the
    // publisher untouched.
    if (!probe.Load(path) || !ListsReadable(probe)) {
        SX_LOG("ERROR - Reload skipped: the settings file cannot be read (%s)\r\n",
               EscapeForLog(path).c_str());
        return std::string();
    }
    const CAlarmMappingItems before = mapper_->GetItems();
    settings_.Load(path);
    const CAlarmMappingItems after = settings_.Option_GetAlarmMappingItems();
    // The mapper's table is replaced only when the rows differ, so an unchanged file does not
    // disturb requests in flight.
    const bool mappingsChanged = !(before == after);
    if (mappingsChanged) {
        mapper_->SetItems(after);
    }
    // Returns an empty text when the publisher is not running, so a stopped agent logs no target
    // changes.
    const std::string targets = publisher_->ReloadTargets();
    // New rows may have come with IDs of their own: hand out IDs after them,
    // as at start-up.
    CIDCreater* ids = CIDCreater::GetInstance();
    ids->SetID("SENTINEX_ID", settings_.Option_GetLastAlarmEventPublisherItemID());
    ids->SetID("ALARMMAPPING_ID", settings_.Option_GetLastAlarmMappingItemID());

    std::string summary;
    if (mappingsChanged) {
        // For example 2 rows before and 3 after, with targets "added 1", gives "mappings 2 -> 3
        // rows; targets added 1".
        summary = FormatString("mappings %zu -> %zu rows", before.GetItems().size(),
                               after.GetItems().size());
    }
    if (!targets.empty()) {
        summary += (summary.empty() ? "targets " : "; targets ") + targets;
    }
    SX_LOG("INFO - Settings reloaded: %s\r\n", summary.empty() ? "no change" : summary.c_str());

    CXmlCfg hidden;
    // The new port is only compared and logged; the endpoint keeps httpPort_ until the agent
    // restarts.
    if (hidden.LoadFile(GetHiddenSettingsPath())) {
        const int port = GetEventServerHttpPort(hidden);
        if (port != httpPort_) {
            SX_LOG("INFO - HttpPort changed from %d to %d: restart the agent to use it\r\n",
                   httpPort_, port);
        }
    }
    return summary;
}
