#pragma once
// CTargetRuntime holds everything the publisher knows about one publish target
// while delivery runs: its settings and their generation, its status, its
// counters, its slots' senders, the events waiting for it in memory or its
// view of the spool, and the state of its log summaries. A reload that
// changes the target gives the same runtime new settings and a new
// generation; one that removes it retires the runtime, and every slot of it
// ends at its next step.
//
// The log lines of a target that fails pass after pass are not written pass
// after pass: an exchange's lines are held (CThreadLogHold) and written when
// they differ from the last failure's, otherwise counted and summarised at
// most once a minute, with a line when delivery works again. Drops are
// counted at once and logged as one WARN line per reason at most once a
// minute.
//
// Threads: the publisher's delivery jobs (one per slot), the HTTP workers
// (queueing), the status timer and the user-interface thread (reads) share a
// runtime through shared_ptr; every member is guarded as noted.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/alarm_event_publisher_item.h"
#include "delivery/alarm_event_data.h"
#include "delivery/alarm_event_publisher_item_status.h"
#include "delivery/delivery_counters.h"
#include "delivery/event_spool.h"
#include "foundation/repeated_failure.h"

class CMirelEventSender;
class CMultiLang;
class CThreadLogHold;

class CTargetRuntime {
  public:
    static constexpr std::chrono::seconds kDropSummaryPeriod{60};
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Makes a slot's sender for the target's settings.
    using SenderFactory =
        std::function<std::shared_ptr<CMirelEventSender>(const CAlarmEventPublisherItem& target)>;

    // Memory mode: the events waiting, and those taken by a slot and not yet
    // delivered or dropped (they still count as waiting).
    struct MemoryQueue {
        std::mutex lock;  // guards events
        std::vector<CAlarmEventData> events;
        std::atomic<int64_t> inFlight{0};
    };
    // Durable mode: rows taken into memory from the spool and the retry
    // timing, shared by the target's slots.
    struct SpoolCursor {
        struct Entry {
            CEventSpool::Row row;
            bool resend = false;  // an earlier attempt reached the server
        };
        std::mutex lock;           // guards everything below
        std::deque<Entry> window;  // taken from the spool, not yet sent, by seq
        int64_t loadedUpTo = 0;    // highest seq taken from the spool
        int64_t droppedUpTo = 0;   // rows up to this seq were dropped by the bounds
        int64_t retryAtMs = 0;     // no exchange before this steady time
        uint32_t backoffMs = 0;    // the next retry delay (0: the first one)
    };

    CTargetRuntime(CAlarmEventPublisherItem target, uint32_t generation, SenderFactory makeSender,
                   Clock clock = nullptr);
    ~CTargetRuntime();
    CTargetRuntime(const CTargetRuntime&) = delete;
    CTargetRuntime& operator=(const CTargetRuntime&) = delete;

    int GetID() const { return id_; }
    CAlarmEventPublisherItem GetTarget() const;
    uint32_t GetGeneration() const;
    // Whether slots of `generation` may still send: the target was neither
    // changed since nor removed.
    bool IsCurrent(uint32_t generation) const;
    // New settings from a reload: the slots of the old generation end, their
    // senders go.
    void Change(const CAlarmEventPublisherItem& target, uint32_t generation);
    // The target was removed: every slot ends, pending summaries are written.
    void Retire();
    bool IsRetired() const { return retired_.load(); }

    // The slot's sender for the settings of `generation`, made on first use.
    // Null once the generation is no longer current.
    std::shared_ptr<CMirelEventSender> SenderFor(int slot, uint32_t generation);
    void DropSenders();

    CAlarmEventPublisherItemStatus GetStatus() const;
    void SetStatus(const CAlarmEventPublisherItemStatus& status);
    void SetErrorCode(int code);
    void SetExecutedNow();

    CTargetCounters& Counters() { return *counters_; }
    std::shared_ptr<CTargetCounters> SharedCounters() const { return counters_; }
    // Counts `count` events given up for `reason` and logs the drop summary
    // when its minute is over (the first drop at once).
    void CountDrop(DropReason reason, uint64_t count);
    // Writes the drop summaries whose minute is over; every pending one when
    // `all` (delivery stops, the target goes).
    void WriteDropSummaries(bool all);

    // An exchange's held lines: those of a failure like the last one are
    // counted instead of written; others are written.
    void OnExchangeFailed(CThreadLogHold& hold);
    void OnExchangeSucceeded(CThreadLogHold& hold);

    mutable MemoryQueue memory;  // memory mode
    SpoolCursor cursor;          // durable mode
    // Durable mode: held while a slot settles an event (spool and counters)
    // and while a removal drops the target's rows, so that an event is
    // counted by one of them only.
    std::mutex settleLock;

  private:
    struct DropSummary {
        uint64_t pending = 0;  // drops since the last line
        std::chrono::steady_clock::time_point lastLine{};
        bool logged = false;
    };
    void WriteDropSummary(DropReason reason, DropSummary& summary);

    const int id_;
    const SenderFactory makeSender_;
    const Clock clock_;
    const std::shared_ptr<CTargetCounters> counters_;
    std::atomic<bool> retired_{false};

    mutable std::mutex settingsLock_;  // guards target_, generation_ and senders_
    CAlarmEventPublisherItem target_;
    uint32_t generation_;
    std::map<int, std::shared_ptr<CMirelEventSender>> senders_;  // by slot

    mutable std::mutex statusLock_;  // guards status_
    CAlarmEventPublisherItemStatus status_;

    std::mutex dropsLock_;  // guards drops_; never held while another lock is taken
    std::array<DropSummary, kDropReasonCount> drops_;

    std::mutex failureLock_;   // guards lastFailure_
    std::string lastFailure_;  // the ERROR and WARN lines of the failure going on
    CRepeatedFailure repeatedFailure_;
};
