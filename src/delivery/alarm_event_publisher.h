#pragma once
// CAlarmEventPublisher delivers the queued alarm events to every publish
// target's event server. Each target has one runtime (CTargetRuntime: its
// settings, status, counters, senders and waiting events) and one
// self-rescheduling delivery job per slot on the "EVENT_SENDER" pool, which
// has a thread for every slot, so a slow or silent server holds only its own
// target's threads. The "EVENT_PUBLISHER" pool (1 worker) saves every
// target's status to its file every 10 seconds and writes due drop summaries.
//
// How events wait and are retried is the delivery mode's (delivery_mode.h):
// by default in memory and best effort, or, in the durable mode
// (SetDeliveryOptions), committed to the spool (CEventSpool,
// Data/EventSpool.db) before PublishEvent returns and kept there until the
// server answers 200 or refuses them for good.
//
// Threads: Start, Stop, ReloadTargets and the read accessors belong to the
// user-interface thread (or the daemon's main thread); PublishEvent is called
// by HTTP workers; the jobs run on the pools. Everything the jobs touch lives
// in shared state, so a worker that Stop had to leave behind after its
// 30-second wait finishes safely.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/alarm_event_publisher_item.h"
#include "config/delivery_options.h"
#include "delivery/alarm_event_data.h"
#include "delivery/alarm_event_publisher_item_status.h"
#include "delivery/delivery_counters.h"
#include "delivery/delivery_mode.h"
#include "foundation/message_publisher.h"
#include "net/http_target.h"

class CMultiLang;

class CAlarmEventPublisher : public IMessagePublisher {
  public:
    static constexpr size_t kSendQueueLimit = CMemoryDelivery::kSendQueueLimit;
    static constexpr int kSenderWorkers = 10;
    static constexpr int kPublisherWorkers = 1;
    static constexpr uint32_t kStatusSavePeriodMs = 10000;
    // How often a spool that could not be opened is tried again.
    static constexpr uint32_t kSpoolReopenPeriodMs = 3000;
    static constexpr int kDefaultServerPort = 80;
    static constexpr int kDefaultTlsServerPort = 443;
    // Longest URL host kept whole in a status file name, and how much of a
    // longer one is kept before its hash.
    static constexpr size_t kStatusFileHostMax = 64;
    static constexpr size_t kStatusFileHostKept = 47;
    static constexpr int kStopWaitSeconds = 30;
    static constexpr const char* kSenderPoolName = "EVENT_SENDER";
    static constexpr const char* kPublisherPoolName = "EVENT_PUBLISHER";
    // Sender workers: one per slot (targets x Concurrency), at least
    // kSenderWorkers, at most this many; the pool grows when a reload adds
    // targets.
    static constexpr int kMaxSenderWorkers = 512;
    static int SenderWorkersFor(int slots);
    // Delivery error codes of a target's status.
    static constexpr int kErrorNone = kStatusErrorNone;
    static constexpr int kErrorPostFailed = kStatusPostFailed;
    static constexpr int kErrorBadAnswer = kStatusBadAnswer;

    // Where Start reads the publish targets from (the settings).
    using TargetSource = std::function<CAlarmEventPublisherItems()>;

    // `dataFolder` holds the status files; `texts` (may be null, must outlive
    // the publisher) gives the event messages.
    CAlarmEventPublisher(TargetSource targetSource, std::string dataFolder,
                         const CMultiLang* texts = nullptr);
    // Stops both pools; statuses are not saved.
    ~CAlarmEventPublisher() override;

    // The delivery mode and slots the next Start uses (default: memory, one
    // slot). Call while stopped.
    void SetDeliveryOptions(const CDeliveryOptions& options);
    CDeliveryOptions GetDeliveryOptions() const;
    // Whether spooled events of targets that the settings do not list are
    // kept (true while the settings were read only in part) or dropped at
    // Start and at the next ReloadTargets (the default).
    void SetKeepUnlistedSpool(bool keep);
    // Whether the options name the durable mode. Any thread; takes no lock.
    virtual bool IsDurable() const;

    // Loads the targets and their saved statuses, removes status files of
    // targets that no longer exist, and starts delivering. Durable: opens the
    // spool and drops spooled events of targets that no longer exist. Does
    // nothing while running.
    void Start();
    // Stops delivering (waiting up to 30 seconds for the workers), drops the
    // senders, saves every target's status and writes pending drop summaries. Events a slot had taken in
    // memory mode are counted as dropped (stopped); queues, targets and
    // statuses stay until the next Start.
    void Stop();
    virtual bool IsRunning() const;

    // Re-reads the targets while running: removed targets stop (their queued
    // or spooled events are dropped), new ones start, changed ones get new
    // senders, unchanged ones are left alone. Returns "added 3; removed 1;
    // changed 2" ("" when nothing changed, and while stopped) and logs it.
    std::string ReloadTargets();

    // Appends a copy of every event to every target's queue, in order; a queue
    // then holds at most kSendQueueLimit events (memory mode). True
    // when they were accepted; durable: false when they could not be stored.
    virtual bool PublishEvent(const std::vector<CAlarmEventData>& events);

    std::map<int, CAlarmEventPublisherItem> GetTargets() const;
    // The target, or a default one (ID 0) when no target has `id`.
    CAlarmEventPublisherItem GetTarget(int id) const;
    // The target's status, or an empty one (ID 0) when it has none.
    CAlarmEventPublisherItemStatus GetStatus(int id) const;
    // Number of events waiting for `id` (queued or being sent, or in the spool).
    size_t GetQueueLength(int id) const;
    // Every current target's counters, their waiting counts brought up to date.
    std::map<int, std::shared_ptr<const CTargetCounters>> GetCounters() const;

    // Delivery pass for the target `targetId` (sender pool job).
    static void OnEventDataSend(void* context, uint64_t targetId);
    // Saves every status and reschedules itself (publisher pool job).
    static void OnStatusSaveTimer(void* context, uint64_t unused);
    // Tries to open the spool again until it opens (publisher pool job).
    static void OnSpoolReopenTimer(void* context, uint64_t unused);
    // False while a durable run's spool is not open: alarms are refused then.
    virtual bool IsSpoolOpen() const;

    void LoadPublisherStatus(const CAlarmEventPublisherItem& target,
                             CAlarmEventPublisherItemStatus& status) const;
    void SavePublisherStatus(const CAlarmEventPublisherItem& target,
                             const CAlarmEventPublisherItemStatus& status) const;

    // The account `target` is delivered with: host and port of its URL (443
    // for a TLS target, else 80, when the URL names none), its credentials,
    // auth method and TLS switch (an "https" URL counts as TLS).
    static HttpTarget GetAccount(const CAlarmEventPublisherItem& target);
    // Durable retries: the wait after `currentMs` (0: none yet) doubles from
    // `initialMs` up to `maxMs`; the delay used is a random part of it, at
    // least half (jitter).
    static uint32_t NextBackoffMs(uint32_t currentMs, uint32_t initialMs, uint32_t maxMs);
    static uint32_t JitteredDelayMs(uint32_t backoffMs);

    // "AlarmEvent_<host>_Status_<id>.dat": the URL's host with "." as "_" and
    // anything but letters, digits, "-" and "_" also as "_". A host longer
    // than kStatusFileHostMax becomes its first kStatusFileHostKept characters,
    // "_" and 16 hex digits of a hash of the whole host.
    static std::string GetStatusFileName(const CAlarmEventPublisherItem& target);
    // The target ID a status file name carries (last "_" piece); 0 when none.
    static int GetStatusFileID(const std::string& fileName);

  private:
    struct Core;
    std::shared_ptr<Core> core_;
};
