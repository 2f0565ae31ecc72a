#pragma once
// CIntakeAccess decides, from the <Intake> and <Metrics> allow-lists of
// Hidden.xml (intake_options.h), which peers reach the agent's port and its
// pages, and whether an alarm's Address may come from its sender:
//
// - A connection is admitted when no intake list is set, or its peer is in
//   the intake list or the status pages' list (a monitoring host connects to
//   read /metrics even when it is no device).
// - The alarm endpoint takes requests only from peers of the intake list
//   (when set); /metrics and /healthz only from peers of their own list
//   (when set; otherwise from whoever may connect).
// - With MatchPeerAddress, an alarm whose Address is not its sender's
//   address is foreign, unless the sender is a listed gateway.
//
// Refusals are counted in the intake counters and logged as one WARN line per
// address per minute, so a scan or a flood cannot fill the log.
//
// Apply belongs to the owner's thread (start, reload); everything else is
// called on the HTTP workers, concurrently, and takes no lock while nothing
// is restricted.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "config/intake_options.h"

class CIntakeAccess {
  public:
    enum class Page { kAlarm, kStatus };
    static constexpr std::chrono::seconds kLogEvery{60};
    // Addresses whose last refusal line is remembered; beyond it the table starts afresh.
    static constexpr size_t kLoggedAddressLimit = 10000;

    CIntakeAccess();
    ~CIntakeAccess();
    CIntakeAccess(const CIntakeAccess&) = delete;
    CIntakeAccess& operator=(const CIntakeAccess&) = delete;

    // Takes the lists and switches of `options`; later calls see them.
    void Apply(const CIntakeOptions& options);

    // Whether a connection from `peer` may stay open; a refusal is counted
    // (reason "peer") and logged.
    bool AdmitConnection(const std::string& peer);
    // Whether `peer` may use `page`; a refusal is counted and logged as
    // AdmitConnection's.
    bool AdmitPage(Page page, const std::string& peer);
    // Whether the real peer address is needed for this request (a list or
    // the address match is in force).
    bool NeedsPeer() const { return restricted_.load(std::memory_order_acquire); }
    // True when an alarm naming `alarmAddress` may come from `peer`.
    bool AlarmMayComeFrom(const std::string& alarmAddress, const std::string& peer) const;
    // Whether alarms must name their sender.
    bool MatchesPeerAddress() const { return matchPeer_.load(std::memory_order_acquire); }

  private:
    struct Lists;
    std::shared_ptr<const Lists> GetLists() const;
    void LogRefusal(const std::string& peer, const char* what);

    std::atomic<bool> restricted_{false};
    std::atomic<bool> matchPeer_{false};
    mutable std::mutex lock_;             // guards lists_ and logged_
    std::shared_ptr<const Lists> lists_;  // replaced whole by Apply
    // When each address's last refusal was logged, and how many followed.
    struct Logged {
        std::chrono::steady_clock::time_point at;
        uint64_t since = 0;
    };
    std::unordered_map<std::string, Logged> logged_;
};
