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

#include <map>
#include <memory>
#include <string>

#include "delivery/alarm_event_publisher.h"
#include "intake/alarm_mapper.h"

class CEventServer;
class CLocalAppSettings;
class CMultiLang;
class CXmlCfg;
class IAgentView;

// What a reload did: applied (and what changed), or refused (and why).
struct [[nodiscard]] ReloadResult {
    bool applied = false;
    std::string summary;  // applied: the changes ("" for none); refused: the first fault
};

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
    // Live reload: checks both settings files first; when either has a fault
    // (not XML, cut short, a value out of its rules) nothing changes and each
    // fault gets an ERROR line. Otherwise re-reads AppSettings.xml, swaps the
    // mapper table, lets the publisher restart the targets that changed, and
    // applies the Hidden.xml changes a running agent can take (the others
    // get a WARN line: they take effect at the next start). Logs and returns
    // what changed; the status pages show the result.
    ReloadResult Reload();
    // Stops everything in order; the event server no longer reaches the
    // mapper or the publisher afterwards.
    void Shutdown();

    bool IsRunning() const { return running_; }
    bool IsAutoStart() const { return autoStart_; }
    CAlarmMapper& GetMapper() { return *mapper_; }
    CAlarmEventPublisher& GetPublisher() { return *publisher_; }

  private:
    // Compares Hidden.xml with the values in effect: applies what a running
    // agent can take, logs the rest. The names of the changed settings.
    std::string ReloadHiddenSettings();
    // Applies who may reach the intake and how (the <Intake> settings and the
    // device accounts). At the start, false means the intake must not listen
    // (a setting that guards it cannot be used; the ERROR line says which);
    // on a reload, what cannot be used keeps its previous value.
    bool ApplyIntakeSettings(const CXmlCfg& hidden, bool starting);

    bool hideAtStart_ = false;
    bool autoStart_ = false;
    bool running_ = false;
    // The Hidden.xml values in effect, by store path (absent: the default).
    std::map<std::string, std::string> hiddenInEffect_;
    // Destroyed mapper first, after Shutdown.
    std::unique_ptr<CAlarmEventPublisher> publisher_;
    std::unique_ptr<CAlarmMapper> mapper_;
    IAgentView& view_;
    CLocalAppSettings& settings_;
    const CXmlCfg& hiddenSettings_;
    CEventServer& eventServer_;
};
