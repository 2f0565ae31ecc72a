#pragma once
// Counters of the alarm pipeline, read by the metrics page and the main
// window. Every field is a relaxed atomic: the intake and delivery paths add
// to them without a lock, and a reader sees each value on its own (a page
// may show one counter a moment newer than another).
//
// CIntakeCounters is process-wide (GetIntakeCounters): the event server adds
// to it on its HTTP workers. CTargetCounters belong to one publish target;
// the publisher keeps them alive as long as the target exists and hands out
// shared references.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// Why an event was given up.
enum class DropReason {
    kQueueFull = 0,
    kAge,
    kSpoolFull,
    kRefused,     // the server refused it for good (memory mode: any answer but 200)
    kRemoved,     // its target was changed or removed by a reload
    kSendFailed,  // memory mode: the exchange failed, the rest of its batch with it
    kStopped,     // memory mode: taken for sending when delivery stopped
};
inline constexpr int kDropReasonCount = 7;
// The label text of `reason` ("queue_full", "age", "spool_full", "refused",
// "removed", "send_failed", "stopped").
const char* DropReasonName(DropReason reason);

// Why the intake turned a peer or a request away.
enum class IntakeRefusal {
    kPeer = 0,   // the peer is not in the allowed peers (a connection or a page)
    kAuth,       // wrong or malformed device credentials
    kThrottled,  // the peer's failed logins slowed it down
    kTls,        // the TLS handshake failed
};
inline constexpr int kIntakeRefusalCount = 4;
// The label text of `reason` ("peer", "auth", "throttled", "tls").
const char* IntakeRefusalName(IntakeRefusal reason);

// The alarm endpoint's counters; answers by code are the HTTP server's.
class CIntakeCounters {
  public:
    void CountRefusal(IntakeRefusal reason) {
        refused[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
    }

    std::atomic<uint64_t> alarmsReceived{0};  // alarm objects read from reports
    std::atomic<uint64_t> alarmsUnmapped{0};  // of those, without any device key
    std::atomic<uint64_t> storeFailures{0};   // reports whose events could not be stored
    // Mapped alarms of reports answered 200 while forwarding was off: taken
    // from the device and never sent on.
    std::atomic<uint64_t> alarmsNotForwarded{0};
    // Alarms dropped because their Address was not their sender's.
    std::atomic<uint64_t> alarmsForeign{0};
    // Refusals by IntakeRefusal; the TLS count is the HTTP server's, added
    // when the page is drawn.
    std::array<std::atomic<uint64_t>, kIntakeRefusalCount> refused{};
};

// The process's intake counters.
CIntakeCounters& GetIntakeCounters();

// What a target's last failed exchange ran into, for the window.
enum class FailureKind { kNone = 0, kUnreachable, kTlsRejected, kLoginRefused, kServerAnswered };

// Once delivery is quiet, queued = delivered + every drop + waiting.
class CTargetCounters {
  public:
    // The last exchange's outcome: kNone once one worked; else what failed,
    // its code (HTTP status, -1 transport) and its first error line.
    void SetLastFailure(FailureKind kind, const std::string& line) {
        std::lock_guard<std::mutex> guard(failureLock_);
        lastFailureKind_ = kind;
        lastFailureLine_ = line;
    }
    FailureKind GetLastFailureKind() const {
        std::lock_guard<std::mutex> guard(failureLock_);
        return lastFailureKind_;
    }
    std::string GetLastFailureLine() const {
        std::lock_guard<std::mutex> guard(failureLock_);
        return lastFailureLine_;
    }

    void CountDrop(DropReason reason, uint64_t count = 1) {
        dropped[static_cast<int>(reason)].fetch_add(count, std::memory_order_relaxed);
    }
    uint64_t GetDropped(DropReason reason) const {
        return dropped[static_cast<int>(reason)].load(std::memory_order_relaxed);
    }
    uint64_t GetDroppedTotal() const;

    std::atomic<uint64_t> queued{0};          // events accepted for this target
    std::atomic<uint64_t> delivered{0};       // events answered 200
    std::atomic<uint64_t> failedAttempts{0};  // exchanges that failed (retried or not)
    std::atomic<uint64_t> resent{0};          // delivered after an attempt that reached the server
    std::atomic<int64_t> waiting{0};          // queued, spooled or being sent now
    std::atomic<int64_t> lastSuccessTime{0};  // seconds since 1970; 0: never
    std::atomic<int> lastErrorCode{0};        // HTTP code of the last failure; -1 transport
    std::array<std::atomic<uint64_t>, kDropReasonCount> dropped{};

  private:
    mutable std::mutex failureLock_;  // guards the two below
    FailureKind lastFailureKind_ = FailureKind::kNone;
    std::string lastFailureLine_;
};
