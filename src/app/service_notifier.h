#pragma once
// CServiceNotifier tells the service manager (systemd, Type=notify) how the
// headless agent is doing: ready once the alarm port is bound and forwarding
// has started, reloading, stopping, and the watchdog's "still alive" while the
// agent's main loop keeps turning.
//
// Outside systemd (no NOTIFY_SOCKET) every call does nothing, so the agent
// behaves as it always did. All calls belong to the main thread.

#include <cstdint>
#include <string>

class CServiceNotifier {
  public:
    CServiceNotifier();

    // Whether the service manager listens (NOTIFY_SOCKET is set).
    bool IsEnabled() const { return enabled_; }
    // The period in milliseconds at which Alive must be called (half the
    // watchdog time the manager asked for); 0 when no watchdog runs.
    uint64_t GetAliveIntervalMs() const { return aliveIntervalMs_; }

    void Ready(const std::string& status);
    void Reloading();
    void Reloaded(const std::string& status);
    void Stopping();
    // A new status text alone.
    void Status(const std::string& status);
    // Feeds the watchdog.
    void Alive();

  private:
    void Send(const std::string& state);

    bool enabled_ = false;
    uint64_t aliveIntervalMs_ = 0;
};
