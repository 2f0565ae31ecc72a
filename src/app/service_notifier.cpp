/*
 * Sends systemd state notifications through sd_notify only when NOTIFY_SOCKET is set and not
 * empty, so outside systemd every call does nothing. The constructor also reads the watchdog
 * period; Alive sends WATCHDOG=1 only when a period was found.
 */
#include "app/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

CServiceNotifier::CServiceNotifier() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    enabled_ = socket != nullptr && *socket != '\0';
    uint64_t watchdogUs = 0;
    // Keep the environment: the variables only concern this process.
    if (enabled_ && sd_watchdog_enabled(0, &watchdogUs) > 0 && watchdogUs > 0) {
        // A 30 s watchdog is 30,000,000 µs; divided by 2000 that gives 15,000 ms. Periods under 2
        // ms round down to 0 and are clamped to 1.
        aliveIntervalMs_ = watchdogUs / 2000;  // half the period, in milliseconds
        if (aliveIntervalMs_ == 0) {
            aliveIntervalMs_ = 1;
        }
    }
}

void CServiceNotifier::Send(const std::string& state) {
    if (enabled_) {
        sd_notify(0, state.c_str());
    }
}

void CServiceNotifier::Ready(const std::string& status) {
    Send("READY=1\nSTATUS=" + status);
}

void CServiceNotifier::Reloading() {
    Send("RELOADING=1");
}

void CServiceNotifier::Reloaded(const std::string& status) {
    // READY=1 again ends the reloading state announced by Reloading.
    Send("READY=1\nSTATUS=" + status);
}

void CServiceNotifier::Status(const std::string& status) {
    Send("STATUS=" + status);
}

void CServiceNotifier::Stopping() {
    Send("STOPPING=1");
}

void CServiceNotifier::Alive() {
    if (aliveIntervalMs_ > 0) {
        Send("WATCHDOG=1");
    }
}
