#include <iterator>

#include "delivery/delivery_mode.h"
#include "delivery/mirel_event_sender.h"
#include "delivery/target_runtime.h"
#include "foundation/logger.h"

bool CMemoryDelivery::Publish(const std::vector<std::shared_ptr<CTargetRuntime>>& runtimes,
                              const std::vector<CAlarmEventData>& events) {
    for (const auto& runtime : runtimes) {
        CTargetRuntime::MemoryQueue& queue = runtime->memory;
        std::lock_guard<std::mutex> guard(queue.lock);
        // Counted under the queue's lock, before a slot can take them.
        runtime->Counters().queued.fetch_add(events.size(), std::memory_order_relaxed);
        if (queue.events.size() >= kSendQueueLimit) {
            runtime->CountDrop(DropReason::kQueueFull, queue.events.size());
            queue.events.clear();
        }
        queue.events.insert(queue.events.end(), events.begin(), events.end());
        // One large post must not overfill the queue either: the oldest
        // events beyond the limit go, as a full queue's do.
        if (queue.events.size() > kSendQueueLimit) {
            const size_t excess = queue.events.size() - kSendQueueLimit;
            runtime->CountDrop(DropReason::kQueueFull, excess);
            queue.events.erase(queue.events.begin(),
                               queue.events.begin() + static_cast<std::ptrdiff_t>(excess));
        }
    }
    return true;
}

uint32_t CMemoryDelivery::Pass(CTargetRuntime& runtime, int slot, uint32_t generation) {
    CTargetRuntime::MemoryQueue& queue = runtime.memory;
    std::vector<CAlarmEventData> batch;
    {
        std::lock_guard<std::mutex> guard(queue.lock);
        if (options_.concurrency <= 1) {
            batch.swap(queue.events);
        } else {
            // Each slot takes its share from the front, so the target's
            // events still go out oldest first.
            const size_t share =
                (queue.events.size() + options_.concurrency - 1) / options_.concurrency;
            batch.assign(std::make_move_iterator(queue.events.begin()),
                         std::make_move_iterator(queue.events.begin() + static_cast<long>(share)));
            queue.events.erase(queue.events.begin(),
                               queue.events.begin() + static_cast<long>(share));
        }
        // Taken events still count as waiting until they are delivered or dropped.
        queue.inFlight.fetch_add(static_cast<int64_t>(batch.size()));
    }
    if (batch.empty()) {
        return kRepollDelayMs;
    }
    // Settles the events from `from` on: counted as dropped, then no longer waiting.
    size_t settled = 0;
    const auto dropRest = [&](DropReason reason) {
        runtime.CountDrop(reason, batch.size() - settled);
        queue.inFlight.fetch_sub(static_cast<int64_t>(batch.size() - settled));
        settled = batch.size();
    };
    std::shared_ptr<CMirelEventSender> sender = runtime.SenderFor(slot, generation);
    bool failed = false;
    while (settled < batch.size()) {
        if (!running_) {
            dropRest(DropReason::kStopped);
            break;
        }
        if (!sender || !runtime.IsCurrent(generation)) {
            // A reload changed or removed the target after this batch was
            // taken: the rest must not reach the old server.
            SX_LOG_AS("CAlarmEventPublisher::OnEventDataSend",
                      "WARN - Dropped %zu events of target %d taken before it was changed "
                      "or removed\r\n",
                      batch.size() - settled, runtime.GetID());
            dropRest(DropReason::kRemoved);
            break;
        }
        const ExchangeResult result = ExchangeEvent(runtime, *sender, batch[settled]);
        if (result.outcome == ExchangeResult::Outcome::kFailed) {
            // The exchange failed: the rest of the batch goes with it.
            failed = true;
            dropRest(DropReason::kSendFailed);
            break;
        }
        if (result.outcome == ExchangeResult::Outcome::kAnswered) {
            failed = true;
            runtime.CountDrop(DropReason::kRefused, 1);
        } else {
            runtime.Counters().delivered.fetch_add(1, std::memory_order_relaxed);
        }
        ++settled;
        queue.inFlight.fetch_sub(1);
    }
    if (!failed) {
        runtime.SetErrorCode(kStatusErrorNone);
    }
    runtime.SetExecutedNow();
    return kRepollDelayMs;
}

int64_t CMemoryDelivery::GetWaiting(const CTargetRuntime& runtime) const {
    CTargetRuntime::MemoryQueue& queue = runtime.memory;
    std::lock_guard<std::mutex> guard(queue.lock);
    return static_cast<int64_t>(queue.events.size()) + queue.inFlight.load();
}

int64_t CMemoryDelivery::Remove(CTargetRuntime& runtime) {
    size_t queued = 0;
    {
        std::lock_guard<std::mutex> guard(runtime.memory.lock);
        queued = runtime.memory.events.size();
        runtime.memory.events.clear();
    }
    if (queued > 0) {
        SX_LOG_AS("CAlarmEventPublisher::ReloadTargets",
                  "WARN - Dropped %zu queued events of a removed target (%d)\r\n", queued,
                  runtime.GetID());
        runtime.CountDrop(DropReason::kRemoved, queued);
    }
    return static_cast<int64_t>(queued);
}
