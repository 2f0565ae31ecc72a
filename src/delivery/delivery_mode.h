#pragma once
// The two ways the publisher delivers a target's events, behind one interface:
//
// CMemoryDelivery (the default) keeps each target's events in memory, best
// effort: a queue holding kSendQueueLimit events is emptied before new ones
// are added, a queue never holds more than that (the oldest go), and an event
// whose exchange fails is dropped with the rest of its batch.
//
// CDurableDelivery commits every event to the spool before the alarm is
// answered and removes it once the server answers 200 or refuses it for good;
// failed exchanges are retried with capped exponential backoff and jitter.
//
// Both count every event a target was given exactly once more: delivered,
// dropped (by reason) or still waiting (queued, spooled, or being sent).
//
// Threads: Publish runs on HTTP workers, Pass on the target's slot jobs,
// Remove and OnTimer on the publisher's threads; a mode object is shared by
// all of them and keeps no state of its own beyond what it is given.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "config/delivery_options.h"
#include "delivery/alarm_event_data.h"
#include "foundation/repeated_failure.h"

class CEventSpool;
class CMirelEventSender;
class CTargetRuntime;

// One exchange of one event, as both modes make it: the sender's and this
// exchange's lines are held and go to the runtime's repeat rule; the status,
// failed attempts, last error and last success are kept. The mode counts
// what became of the event.
struct ExchangeResult {
    enum class Outcome { kDelivered, kAnswered, kFailed };
    Outcome outcome = Outcome::kFailed;
    int code = 0;                // the answer's status (kAnswered)
    bool reachedServer = false;  // the post request reached the server
};
ExchangeResult ExchangeEvent(CTargetRuntime& runtime, CMirelEventSender& sender,
                             const CAlarmEventData& event);
// A target status's error codes.
inline constexpr int kStatusErrorNone = 0;
inline constexpr int kStatusPostFailed = 4;
inline constexpr int kStatusBadAnswer = 5;

class IDeliveryMode {
  public:
    static constexpr uint32_t kRepollDelayMs = 1;

    virtual ~IDeliveryMode() = default;

    virtual bool IsDurable() const = 0;
    // Gives every runtime a copy of each event, in order. False when they
    // could not be stored (nothing is counted then).
    [[nodiscard]] virtual bool Publish(const std::vector<std::shared_ptr<CTargetRuntime>>& runtimes,
                                       const std::vector<CAlarmEventData>& events) = 0;
    // One pass of a slot of the runtime's `generation`: sends what is due.
    // Returns the delay before the slot's next pass.
    virtual uint32_t Pass(CTargetRuntime& runtime, int slot, uint32_t generation) = 0;
    // Events given to the runtime and neither delivered nor dropped yet.
    virtual int64_t GetWaiting(const CTargetRuntime& runtime) const = 0;
    // Events a new runtime starts with (left from an earlier run).
    virtual int64_t GetCarriedOver(int targetId) const = 0;
    // The runtime's target was removed (already retired): its waiting events
    // are dropped and counted as removed. Returns how many.
    virtual int64_t Remove(CTargetRuntime& runtime) = 0;
    // The publisher's 10-second timer: bounds and pending writes.
    virtual void OnTimer() {}
};

class CMemoryDelivery : public IDeliveryMode {
  public:
    static constexpr size_t kSendQueueLimit = 1000;

    // `running` is the publisher's: a pass stops sending once it is false.
    CMemoryDelivery(const std::atomic<bool>& running, const CDeliveryOptions& options)
        : running_(running), options_(options) {}

    bool IsDurable() const override { return false; }
    [[nodiscard]] bool Publish(const std::vector<std::shared_ptr<CTargetRuntime>>& runtimes,
                               const std::vector<CAlarmEventData>& events) override;
    uint32_t Pass(CTargetRuntime& runtime, int slot, uint32_t generation) override;
    int64_t GetWaiting(const CTargetRuntime& runtime) const override;
    int64_t GetCarriedOver(int) const override { return 0; }
    int64_t Remove(CTargetRuntime& runtime) override;

  private:
    const std::atomic<bool>& running_;
    const CDeliveryOptions options_;
};

class CDurableDelivery : public IDeliveryMode {
  public:
    // Events taken into memory from the spool at a time, and sent by one pass
    // of a slot before it lets other jobs run.
    static constexpr size_t kSpoolWindowRows = 256;
    static constexpr size_t kPassEvents = 64;
    // A spool read that failed is tried again after this long.
    static constexpr uint32_t kReadRetryMs = 1000;

    // `spool` must outlive the mode object.
    CDurableDelivery(const std::atomic<bool>& running, const CDeliveryOptions& options,
                     CEventSpool& spool)
        : running_(running), options_(options), spool_(spool) {}

    bool IsDurable() const override { return true; }
    [[nodiscard]] bool Publish(const std::vector<std::shared_ptr<CTargetRuntime>>& runtimes,
                               const std::vector<CAlarmEventData>& events) override;
    uint32_t Pass(CTargetRuntime& runtime, int slot, uint32_t generation) override;
    int64_t GetWaiting(const CTargetRuntime& runtime) const override;
    int64_t GetCarriedOver(int targetId) const override;
    int64_t Remove(CTargetRuntime& runtime) override;
    void OnTimer() override;

    // Answers the durable mode retries: the server may take the event later.
    static bool IsRetriedAnswer(int code);

  private:
    // Removes the runtime's row `seq` from the spool; false when a bound
    // dropped it first (and counted it). Caller holds the runtime's settleLock.
    bool Settle(CTargetRuntime& runtime, int64_t seq, const char* what);
    // Logs a spool write that failed (once, then once a minute).
    void OnSpoolWrite(bool succeeded, const char* what);

    const std::atomic<bool>& running_;
    const CDeliveryOptions options_;
    CEventSpool& spool_;
    CRepeatedFailure spoolWriteFailure_;
};
