/*
 * Drives the alarm pipeline over its life. The constructor builds the publisher and mapper.
 * Initialize fills them, lends them to the event server, tunes its HTTP server from the hidden
 * settings and starts listening, and Shutdown takes them back after the server has stopped.
 * ToggleRunning starts and stops only the publisher and keeps the view in step with running_.
 * Reload changes nothing unless the base folder check finds no fault; it then re-reads the
 * application settings and compares the hidden file with hiddenInEffect_. ApplyIntakeSettings
 * serves both start-up and reload, which handle an unusable certificate differently.
 */
#include "app/agent_controller.h"

#include <ctime>

#include "app/agent_view.h"
#include "config/intake_options.h"
#include "config/local_app_settings.h"
#include "config/settings_check.h"
#include "config/xml_cfg.h"
#include "data/json_serializer.h"
#include "foundation/id_creater.h"
#include "foundation/logger.h"
#include "foundation/string_util.h"
#include "intake/event_server.h"
#include "intake/metrics_page.h"
#include "net/secure_sock.h"
#include "net/server_tls.h"

// The publisher gets a lambda rather than a copy of the items, so each call reads what the
// settings object holds at that moment, which after Reload is the newly loaded file; the capture
// is by reference, so settings must outlive the publisher.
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
    // Set before Initialize, which reads the options back from the publisher to log the delivery
    // mode and its concurrency.
    publisher_->SetDeliveryOptions(GetDeliveryOptions(hiddenSettings));
}

CAgentController::~CAgentController() {
    // The mapper is released before the publisher; Shutdown has by then cleared the event server's
    // pointers to both.
    mapper_.reset();
    publisher_.reset();
}

void CAgentController::Initialize() {
    mapper_->SetItems(settings_.Option_GetAlarmMappingItems());
    // Settings read only in part may lack targets that still have events in
    // the spool: those wait for a complete file to say they were removed.
    CConfigState state = CMetricsPage::GetConfigState();
    // Damage in the config state means the settings were read only in part, so spooled events of
    // unlisted targets are kept; Reload clears this once a complete file has been read.
    publisher_->SetKeepUnlistedSpool(!state.damage.empty());
    const CDeliveryOptions delivery = publisher_->GetDeliveryOptions();
    state.deliveryMode = delivery.IsDurable() ? "durable" : "memory";
    CMetricsPage::SetConfigState(state);
    SX_LOG("INFO - Delivery mode %s, %d exchange(s) at once per target\r\n",
           state.deliveryMode.c_str(), delivery.concurrency);
    eventServer_.SetPublisher(publisher_.get());
    eventServer_.SetMapper(mapper_.get());
    CHttpServer& httpServer = eventServer_.GetHttpServer();
    httpServer.SetMaxWorkers(GetEventServerMaxWorkers(hiddenSettings_));
    httpServer.SetMaxRequestBytes(
        static_cast<size_t>(GetEventServerMaxRequestBytes(hiddenSettings_)));
    CMetricsPage::SetMetricsEnabled(GetMetricsEnabled(hiddenSettings_));
    CMetricsPage::SetAgentStopping(false);
    // A positive WorkerThreads value always wins; zero or less becomes kDurableWorkerThreads (32)
    // in durable mode and is passed on unchanged in memory mode.
    int workers = GetEventServerWorkerThreads(hiddenSettings_);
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
    // Records, by store path, only the hidden values actually present at start; a path left out
    // means its default, and ReloadHiddenSettings compares later files against this map.
    for (const HiddenSettingRule& rule : GetHiddenSettingRules()) {
        std::string value;
        if (hiddenSettings_.Lookup(rule.path, value)) {
            hiddenInEffect_[rule.path] = value;
        }
    }
    // All server limits are set first, so a refusal here leaves the server configured but never
    // started.
    if (!ApplyIntakeSettings(hiddenSettings_, true)) {
        return;  // an endpoint without the protection it was told to have stays shut
    }
    eventServer_.Start(static_cast<uint16_t>(GetEventServerHttpPort(hiddenSettings_)));
}

// Returns false only when the intake options cannot be read, or at start-up when TLS is asked for
// and its context cannot be loaded; a reload whose certificate fails keeps the server's current
// TLS context and still applies the rest.
bool CAgentController::ApplyIntakeSettings(const CXmlCfg& hidden, bool starting) {
    CIntakeOptions options;
    std::string error;
    if (!GetIntakeOptions(hidden, options, error)) {
        SX_LOG("ERROR - %s: %s\r\n",
               starting ? "The alarm intake does not listen" : "Intake settings not applied",
               error.c_str());
        return false;
    }
    CHttpServer& httpServer = eventServer_.GetHttpServer();
    // Without TLS options the server returns to plain HTTP; the warning appears only when it
    // served TLS until now.
    if (!options.UsesTls()) {
        if (httpServer.UsesTls()) {
            SX_LOG("WARN - The alarm intake takes plain HTTP from now on\r\n");
        }
        httpServer.SetTls(nullptr);
    } else {
        // Read again on every reload: a renewed certificate under the same
        // name is taken without a restart.
        std::string tlsError;
        std::shared_ptr<const CServerTlsContext> tls = CServerTlsContext::Load(
            options.tlsCertificate, options.tlsKey, options.tlsClientCa, tlsError);
        if (tls) {
            SX_LOG("INFO - Alarm intake over HTTPS: %s\r\n", tls->Describe().c_str());
            httpServer.SetTls(std::move(tls));
        } else if (starting) {
            SX_LOG("ERROR - The alarm intake does not listen: %s\r\n", tlsError.c_str());
            return false;
        } else {
            SX_LOG("ERROR - Intake certificate not reloaded: %s; the previous settings stay\r\n",
                   tlsError.c_str());
        }
    }
    httpServer.SetTrustProxy(options.trustProxy);
    eventServer_.GetAccess().Apply(options);

    // Basic shows the password to whoever reads the wire.
    const bool basicAllowed = httpServer.UsesTls() || options.allowBasicOverHttp;
    std::map<std::string, std::string> accounts =
        settings_.Option_GetIntakeDeviceAccounts().GetPasswordsByLogin();
    // These cases are only logged: the settings are still applied and requests are then refused by
    // the server, as the ERROR lines say.
    if (options.auth != IntakeAuthMode::kNone) {
        const char* mode = options.auth == IntakeAuthMode::kBasic ? "basic" : "digest";
        if (accounts.empty()) {
            SX_LOG(
                "ERROR - Intake/Auth is %s but there is no device account: every alarm is "
                "refused (sentinexctl device add)\r\n",
                mode);
        }
        if (options.auth == IntakeAuthMode::kBasic && !basicAllowed) {
            SX_LOG(
                "ERROR - Intake/Auth is basic on plain HTTP: Basic credentials are refused "
                "(set Intake/TlsCertificate and Intake/TlsKey, or Intake/AllowBasicOverHttp)"
                "\r\n");
        }
    }
    // The login-to-password map is moved in, so the local copy is left empty after this call.
    eventServer_.ConfigureAuth(options.auth, std::move(accounts), basicAllowed);
    return true;
}

// Runs in a fixed order: hide if -hide was given, start the pipeline if -start was given, then
// show the tray icon.
void CAgentController::CompleteStartup() {
    if (hideAtStart_) {
        view_.HideWindow();
    }
    if (autoStart_) {
        ToggleRunning();
    }
    view_.ShowTrayIcon();
}

// Stopping also clears autoStart_, so IsAutoStart reports false after any manual stop.
void CAgentController::ToggleRunning() {
    if (!running_) {
        running_ = true;
        publisher_->Start();
        view_.ShowAllTargets();
        view_.EnableOptions(false);
        view_.SetToggleCaption(kStopCaptionText);
        // While running, the view's one-second tick calls OnRefreshTimer.
        view_.StartRefreshTimer();
    } else {
        autoStart_ = false;
        running_ = false;
        publisher_->Stop();
        view_.EnableOptions(true);
        view_.SetToggleCaption(kStartCaptionText);
        view_.StopRefreshTimer();
        // The rows now say that nothing is forwarded, not what the last tick saw.
        view_.ShowAllTargets();
    }
}

void CAgentController::OnRefreshTimer() {
    // Only the status and counter columns change per tick; the row set is rebuilt by
    // ToggleRunning.
    view_.UpdateStatuses();
}

// Health checks fail first, before anything is torn down; the server's pointers to the mapper and
// publisher are cleared only after its HTTP server has been stopped and shut down.
void CAgentController::Shutdown() {
    CMetricsPage::SetAgentStopping(true);  // /healthz answers 503 from now on
    view_.StopRefreshTimer();
    view_.RemoveTrayIcon();
    autoStart_ = false;
    running_ = false;
    publisher_->Stop();
    eventServer_.UnregisterAll();
    eventServer_.GetHttpServer().Stop();
    eventServer_.GetHttpServer().Shutdown();
    eventServer_.SetPublisher(nullptr);
    eventServer_.SetMapper(nullptr);
    publisher_->Stop();
}

namespace {

// A hidden value as a log line shows it.
std::string Shown(const std::map<std::string, std::string>& values, const char* path) {
    const auto value = values.find(path);
    if (value == values.end()) {
        // An absent path prints as (default); a present value is log-escaped and quoted.
        return "(default)";
    }
    std::string shown = "'";
    shown += EscapeForLog(value->second);
    shown += '\'';
    return shown;
}

}  // namespace

ReloadResult CAgentController::Reload() {
    // No folder lock here: every writer replaces the files whole (a rename),
    // and a save takes the store's lock before the folder's, so taking them
    // the other way round here could deadlock with a save on another thread.
    CConfigState state = CMetricsPage::GetConfigState();
    // Any fault refuses the whole reload: the state records the failure while damage stays as it
    // was. The summary is the first fault plus a count, so three faults give the first one
    // followed by " (and 2 more)".
    const std::vector<SettingsFault> faults = CSettingsCheck::CheckBaseFolder();
    if (!faults.empty()) {
        for (const SettingsFault& fault : faults) {
            SX_LOG("ERROR - Reload refused: %s\r\n", EscapeForLog(fault.Format()).c_str());
        }
        SX_LOG("ERROR - Settings not reloaded (%zu faults); the running settings stay\r\n",
               faults.size());
        state.lastReloadSuccessful = false;
        CMetricsPage::SetConfigState(state);
        ReloadResult refused;
        refused.summary = faults.front().Format();
        if (faults.size() > 1) {
            refused.summary += FormatString(" (and %zu more)", faults.size() - 1);
        }
        return refused;
    }

    // The tables are compared by value, and the mapper is replaced only when they differ.
    const CAlarmMappingItems before = mapper_->GetItems();
    settings_.Load(GetAppSettingsPath());
    const CAlarmMappingItems after = settings_.Option_GetAlarmMappingItems();
    const bool mappingsChanged = !(before == after);
    if (mappingsChanged) {
        mapper_->SetItems(after);
    }
    // A complete file lists every target: the spool keeps no others.
    publisher_->SetKeepUnlistedSpool(false);
    // Returns a description of the target changes, empty when there were none.
    const std::string targets = publisher_->ReloadTargets();
    // New rows may have come with IDs of their own: hand out IDs after them,
    // as at start-up.
    CIDCreater* ids = CIDCreater::GetInstance();
    // Moves each ID counter to the last ID in the loaded settings, so newly created rows get IDs
    // above those in the file.
    ids->SetID("SENTINEX_ID", settings_.Option_GetLastAlarmEventPublisherItemID());
    ids->SetID("ALARMMAPPING_ID", settings_.Option_GetLastAlarmMappingItemID());

    std::string summary;
    // Parts are labelled and joined with "; ", for example "mappings 4 -> 5 rows; targets ..."; an
    // empty summary is logged as "no change".
    if (mappingsChanged) {
        summary = FormatString("mappings %zu -> %zu rows", before.GetItems().size(),
                               after.GetItems().size());
    }
    if (!targets.empty()) {
        summary += (summary.empty() ? "targets " : "; targets ") + targets;
    }
    const std::string hidden = ReloadHiddenSettings();
    if (!hidden.empty()) {
        summary += (summary.empty() ? "hidden " : "; hidden ") + hidden;
    }
    SX_LOG("INFO - Settings reloaded: %s\r\n", summary.empty() ? "no change" : summary.c_str());
    // A successful reload clears damage, marking the settings as complete again.
    state.damage.clear();
    state.lastReloadSuccessful = true;
    state.lastReloadTime = static_cast<int64_t>(std::time(nullptr));
    CMetricsPage::SetConfigState(state);
    return ReloadResult{true, summary};
}

std::string CAgentController::ReloadHiddenSettings() {
    CXmlCfg hidden;
    std::map<std::string, std::string> wanted;
    // When the file cannot be loaded, wanted mirrors the values in effect, so nothing counts as
    // changed and nothing is applied.
    const bool present = hidden.LoadFile(GetHiddenSettingsPath());
    if (present) {
        for (const HiddenSettingRule& rule : GetHiddenSettingRules()) {
            std::string value;
            if (hidden.Lookup(rule.path, value)) {
                wanted[rule.path] = value;
            }
        }
    } else {
        wanted = hiddenInEffect_;  // a missing file is written with the defaults at the next start
    }
    std::string changed;
    for (const HiddenSettingRule& rule : GetHiddenSettingRules()) {
        const auto now = hiddenInEffect_.find(rule.path);
        const auto next = wanted.find(rule.path);
        // Entries match when both are absent, or both are present with equal text; present against
        // absent is a change, so removing a value reverts that setting to its default.
        const bool same = (now == hiddenInEffect_.end()) == (next == wanted.end()) &&
                          (now == hiddenInEffect_.end() || now->second == next->second);
        if (same) {
            continue;
        }
        if (!changed.empty()) {
            changed += ", ";
        }
        changed += rule.name;
        // A setting that is not live keeps its old value in hiddenInEffect_, so the WARN line
        // repeats on every reload until the next start.
        if (!rule.live) {
            SX_LOG("WARN - %s changed from %s to %s: takes effect at the next start\r\n", rule.name,
                   Shown(hiddenInEffect_, rule.path).c_str(), Shown(wanted, rule.path).c_str());
            continue;
        }
        SX_LOG("INFO - %s changed from %s to %s: applied\r\n", rule.name,
               Shown(hiddenInEffect_, rule.path).c_str(), Shown(wanted, rule.path).c_str());
        // A live setting removed from the file is erased, so the map again shows its default.
        if (next == wanted.end()) {
            hiddenInEffect_.erase(rule.path);
        } else {
            hiddenInEffect_[rule.path] = next->second;
        }
    }
    if (!present) {
        return changed;
    }
    // The settings a running agent takes at once.
    static_cast<void>(ApplyIntakeSettings(hidden, false));
    CMetricsPage::SetMetricsEnabled(GetMetricsEnabled(hidden));
    CSecureSock::SetVerifyPeer(GetTlsVerifyPeer(hidden));
    CSecureSock::SetCaFile(GetTlsCaFile(hidden));
    if (CGenericLogger* logger = GetProcessLogger()) {
        logger->SetMaxFileSize(GetLogMaxDayBytes(hidden));
    }
    return changed;
}
