#pragma once
// CSentinexDlg: the desktop agent's main window. It lists the publish targets
// with their delivery state and counters (refreshed every second while
// running), shows a summary line under the list (forwarding or not, the
// delivery mode, what came in and went out since the agent started), has the
// Start/Stop and "Option..." buttons, and lives in the notification area when
// hidden. It owns the pipeline controller and is its view: the controller
// starts the HTTP endpoint when the window initialises and stops everything
// when the window is destroyed.
//
// The window starts at its template size (or the size saved when the agent
// last ended) and can be resized and maximised; the list grows with it. The
// columns that tell whether a target delivers come first, so that they are
// seen at the starting size. A failing target's row is coloured, carries a
// warning icon in its State cell and the failure's log line as its tooltip.
// While stopped the list shows the configured targets with their last saved
// status, and follows the settings when they change (Save in the option
// dialog, a reload).
//
// The tray icon tells the agent's state (forwarding, stopped, a target
// failing) with its picture and a one-line tip, and, unless switched off on
// the General page, a target that starts failing brings one notification per
// failure start.
//
// The close box only hides the window (or minimises it while there is no tray
// host, so that the agent never runs unreachable); Enter and Escape do
// nothing. The agent ends through Exit (tray menu) or ExitAgent (termination
// signal, end of the session), which first closes any modal window open over
// it. Texts, Qt's own included, follow the interface language. Everything
// runs on the UI thread; requests from other threads (the hand-over of a
// second launch) must be queued to it.

#include <QDate>
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <map>
#include <memory>
#include <set>

#include "app/agent_controller.h"
#include "app/agent_view.h"
#include "delivery/delivery_counters.h"
#include "ui/qt_translations.h"
#include "ui/system_tray.h"

class CAlarmEventPublisherItemStatus;
class CAppCommandLine;
class CListCtrlEx;
class CSentinexApp;
class QEventLoop;
class QLabel;
class QPushButton;

class CSentinexDlg : public QDialog, public IAgentView {
    Q_OBJECT

  public:
    static constexpr const char* kCaption = "Sentinex";
    static constexpr int kWidthUnits = 519;
    static constexpr int kHeightUnits = 298;
    // The smallest size the operator can give the window.
    static constexpr int kMinWidthUnits = 200;
    static constexpr int kMinHeightUnits = 100;
    // Modal windows can nest (a message box over the option dialog); ExitAgent
    // closes at most this many.
    static constexpr int kMaxNestedModalWindows = 16;
    // A window that was never shown is minimised once it is on screen, which
    // is looked at this often, at most this many times.
    static constexpr int kMinimisePollMs = 50;
    static constexpr int kMinimisePolls = 60;
    static constexpr int kRefreshPeriodMs = 1000;
    // The target list's columns.
    static constexpr int kIdColumn = 0;
    static constexpr int kUrlColumn = 1;
    static constexpr int kStateColumn = 2;
    static constexpr int kDeliveredColumn = 3;
    static constexpr int kFailedColumn = 4;
    static constexpr int kDroppedColumn = 5;
    static constexpr int kWaitingColumn = 6;
    static constexpr int kExecutedColumn = 7;
    static constexpr int kErrorColumn = 8;
    static constexpr int kTypeColumn = 9;
    static constexpr int kDescriptionColumn = 10;
    // A failing row's colours (0x00BBGGRR).
    static constexpr uint32_t kFailingTextColor = 0x06009C;
    static constexpr uint32_t kFailingBackgroundColor = 0xE5E5FF;
    // Language texts.
    static constexpr int kOptionText = 1;
    static constexpr int kOpenText = 4;
    static constexpr int kExitText = 5;
    static constexpr int kStatusText = 11;
    static constexpr int kTargetTypeText = 15;
    static constexpr int kAboutMenuText = 44;

    CSentinexDlg(CSentinexApp& app, const CAppCommandLine& line, QWidget* parent = nullptr);
    // Saves the window size, then shuts the pipeline down (refresh timer, icon,
    // publisher, endpoint).
    ~CSentinexDlg() override;

    // The whole working life of the window: initialisation, the first showing
    // (unless hidden at start), the deferred start-up, then events until Exit.
    // Returns 0.
    int Run();
    // Captions, columns, controller initialisation, and the deferred start-up
    // step queued behind them. Run calls it; tests may call it instead of Run.
    void InitDialog();
    // Shows, raises and activates the window (the "Open" command). Before the
    // deferred start-up it is remembered and done after it.
    void OpenWindow();
    // The Exit command (tray Exit, termination signal, end of the session):
    // closes every modal window and menu open over the agent (the option
    // dialog drops its unsaved edits, as Close does), then leaves Run.
    void ExitAgent();
    // A reload of the settings (SIGHUP, sentinexctl): done at once, or when
    // the option dialog closes if it is open.
    void RequestReload();
    // Shows the About box modally (context menu and tray menu).
    void ShowAboutBox();

    CAgentController& GetController() { return controller_; }
    CSystemTray& GetTrayIcon() { return tray_; }
    // Refreshes the summary line and the tray icon (every second, and after
    // the list changed).
    void UpdateSummary();
    bool IsStartupComplete() const { return startupComplete_; }

    // IAgentView
    void ShowAllTargets() override;
    void UpdateStatuses() override;
    void EnableOptions(bool enable) override;
    void SetToggleCaption(int textNumber) override;
    void StartRefreshTimer() override;
    void StopRefreshTimer() override;
    void HideWindow() override;
    void ShowTrayIcon() override;
    void RemoveTrayIcon() override;

    // Enter and Escape never close the window.
    void accept() override {}
    void reject() override {}

  protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    QString Text(int number) const;
    void CompleteStartup();
    void OnTrayCommand(int command);
    void OnTrayAvailability(bool available);
    void OnOptionButton();
    void CloseModalWindows();
    // Hides the window into the notification area, or minimises it while
    // there is no tray host.
    void HideToTray();
    bool HasTrayHost() const;
    // Minimises the window, showing it first when it never was.
    void MinimiseWindow();
    void OnMinimisePoll();
    // Places the controls for the window's current size.
    void LayOutControls();
    void SaveWindowSize();
    // The targets of the settings with their saved statuses (while stopped).
    void ShowConfiguredTargets();
    // Appends a row for a target; its index, or -1 when it could not be added.
    int AddTargetRow(int id, const std::string& url, const CAlarmEventPublisherItemStatus& status,
                     const CTargetCounters* counters);
    // Sets the state, status and counter columns of a row; while running
    // also notifies when the target starts failing.
    void SetStatusColumns(int row, const CAlarmEventPublisherItemStatus& status,
                          const CTargetCounters* counters);
    // Adds what the targets delivered and dropped since the last look to the
    // totals since start (and today's drops).
    void AccountCounters(const std::map<int, std::shared_ptr<const CTargetCounters>>& counters);
    void UpdateTray();
    bool IsNotifyOn();
    // The list's appearance query: failing rows in their colours.
    static void OnListMessage(PublishedMessage* message);

    CSentinexApp& app_;
    CQtTranslations qtTranslations_;
    CSystemTray tray_;
    bool exitRequested_ = false;
    bool startRequested_ = false;
    bool hideAtStart_ = false;
    bool trayCreated_ = false;
    bool startupComplete_ = false;
    bool openRequested_ = false;
    bool optionsOpen_ = false;
    bool reloadPending_ = false;
    QLabel* statusLabel_ = nullptr;  // children, owned by the window
    CListCtrlEx* targetList_ = nullptr;
    QLabel* summaryLabel_ = nullptr;
    QPushButton* optionButton_ = nullptr;
    QPushButton* startButton_ = nullptr;
    QRect lastPlace_;  // frame position and size when the window was last hidden
    QTimer refreshTimer_;
    QTimer summaryTimer_;  // runs from InitDialog on, stopped or not
    std::set<int> failingIds_;           // targets whose row shows a failure
    std::map<int, bool> failureSeen_;    // running: whether the last look saw a failure
    // A target's counters as last added to the totals.
    struct CountedTarget {
        std::shared_ptr<const CTargetCounters> counters;
        uint64_t delivered = 0;
        uint64_t dropped = 0;
    };
    std::map<int, CountedTarget> counted_;
    uint64_t deliveredSinceStart_ = 0;
    uint64_t droppedSinceStart_ = 0;
    uint64_t droppedToday_ = 0;
    QDate dropDay_;
    uint64_t receivedAtStart_ = 0;  // the intake counters when the window started
    uint64_t notForwardedAtStart_ = 0;
    int trayState_ = -1;  // AgentIconState shown, -1 before the first
    QString trayTip_;
    QTimer minimisePoll_;
    int minimisePolls_ = 0;
    QPointer<QEventLoop> runLoop_;
    CAgentController controller_;
};
