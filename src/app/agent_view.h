#pragma once
// IAgentView: what the pipeline controller asks of the window that shows it.
// The desktop agent's main window implements it; the headless agent uses
// CNullAgentView, which shows nothing. Called on the controller's thread.

class IAgentView {
  public:
    virtual ~IAgentView() = default;

    // Rebuilds the target list: while running from the publisher's targets
    // and statuses, while stopped (called right after a stop) from the
    // configured targets and their saved statuses.
    virtual void ShowAllTargets() = 0;
    // Refreshes the status and counter columns of the rows shown.
    virtual void UpdateStatuses() = 0;
    // Allows or forbids opening the option dialog.
    virtual void EnableOptions(bool enable) = 0;
    // Shows language text `textNumber` (2: start, 3: stop) on the Start/Stop control.
    virtual void SetToggleCaption(int textNumber) = 0;
    // A tick every second that calls the controller's OnRefreshTimer.
    virtual void StartRefreshTimer() = 0;
    virtual void StopRefreshTimer() = 0;
    virtual void HideWindow() = 0;
    virtual void ShowTrayIcon() = 0;
    virtual void RemoveTrayIcon() = 0;
};

class CNullAgentView : public IAgentView {
  public:
    void ShowAllTargets() override {}
    void UpdateStatuses() override {}
    void EnableOptions(bool) override {}
    void SetToggleCaption(int) override {}
    void StartRefreshTimer() override {}
    void StopRefreshTimer() override {}
    void HideWindow() override {}
    void ShowTrayIcon() override {}
    void RemoveTrayIcon() override {}
};
