#include "agent/agent_controller.h"

#include "agent/agent_view.h"
#include "agent/event_server.h"
#include "agent/local_app_settings.h"
#include "agent/metrics_page.h"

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
    mapper_.reset();
    publisher_.reset();
}

void CAgentController::Initialize() {
    mapper_->SetItems(settings_.Option_GetAlarmMappingItems());
    eventServer_.SetPublisher(publisher_.get());
    eventServer_.SetMapper(mapper_.get());
    CHttpServer& httpServer = eventServer_.GetHttpServer();
    httpServer.SetMaxWorkers(GetEventServerMaxWorkers(hiddenSettings_));
    httpServer.SetMaxRequestBytes(
        static_cast<size_t>(GetEventServerMaxRequestBytes(hiddenSettings_)));
    CMetricsPage::SetMetricsEnabled(GetMetricsEnabled(hiddenSettings_));
    CMetricsPage::SetAgentStopping(false);
    eventServer_.Start(static_cast<uint16_t>(GetEventServerHttpPort(hiddenSettings_)));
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
