#pragma once
// CAgentController owns the alarm pipeline's long-lived objects, the alarm
// mapper and the event publisher, wires them to the event server, and starts
// and stops them in order over the life of the main window. It tells the
// window what to show through IAgentView; with CNullAgentView it runs the
// pipeline headless.
//
// The event server and its HTTP server run from Initialize to Shutdown; the
// Start/Stop command (ToggleRunning) starts and stops only the publisher.
// Every operation belongs to one thread (the user-interface thread).

#include <memory>
#include <string>

#include "agent/alarm_event_publisher.h"
#include "agent/alarm_mapper.h"

class CEventServer;
class CLocalAppSettings;
class CMultiLang;
class CXmlCfg;
class IAgentView;

class CAgentController {
  public:
    static constexpr int kStartCaptionText = 2;
    static constexpr int kStopCaptionText = 3;
    // HTTP workers in the durable delivery mode unless WorkerThreads says.
    static constexpr int kDurableWorkerThreads = 32;

    // `view`, `settings`, `hiddenSettings`, `eventServer` and `texts` (may be
    // null) must outlive the controller.
    CAgentController(IAgentView& view, CLocalAppSettings& settings, const CXmlCfg& hiddenSettings,
                     CEventServer& eventServer, const CMultiLang* texts);
    ~CAgentController();
    CAgentController(const CAgentController&) = delete;
    CAgentController& operator=(const CAgentController&) = delete;

    // The command line's -hide and -start; set before Initialize.
    void SetHideAtStart(bool hide) { hideAtStart_ = hide; }
    void SetAutoStart(bool start) { autoStart_ = start; }

    // Fills the mapper, lends it and the publisher to the event server and
    // starts the HTTP endpoint.
    void Initialize();
    // After the window was first shown: hides it when asked, starts the
    // pipeline when asked, shows the tray icon.
    void CompleteStartup();
    // The Start/Stop command.
    void ToggleRunning();
    void OnRefreshTimer();
    // Live reload: re-reads AppSettings.xml, swaps the mapper table, lets the
    // publisher restart the targets that changed, and logs what changed. A
    // changed HttpPort in Hidden.xml is only logged: it needs a restart. An
    // unreadable settings file is logged and changes nothing. Returns the
    // log line's summary.
    std::string Reload();
    // Stops everything in order; the event server no longer reaches the
    // mapper or the publisher afterwards.
    void Shutdown();

    bool IsRunning() const { return running_; }
    bool IsAutoStart() const { return autoStart_; }
    CAlarmMapper& GetMapper() { return *mapper_; }
    CAlarmEventPublisher& GetPublisher() { return *publisher_; }

  private:
    bool hideAtStart_ = false;
    bool autoStart_ = false;
    bool running_ = false;
    int httpPort_ = 0;  // the port the endpoint was started on
    // Destroyed mapper first, after Shutdown.
    std::unique_ptr<CAlarmEventPublisher> publisher_;
    std::unique_ptr<CAlarmMapper> mapper_;
    IAgentView& view_;
    CLocalAppSettings& settings_;
    const CXmlCfg& hiddenSettings_;
    CEventServer& eventServer_;
};
