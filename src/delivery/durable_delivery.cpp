/*
 * Runs durable delivery on top of CEventSpool. Publish stores every event once per target before
 * counting it as queued. Pass is called for one target and one sender slot; it walks that target's
 * rows oldest first through a window kept in the runtime's cursor, sends each one, and settles it
 * by removing it from the spool once it is delivered, refused or aged. Pass returns how long to
 * wait before the next pass, which is longer under backoff after a retryable failure. Every settle
 * happens under the runtime's settleLock, which Remove also takes. OnTimer drops aged rows and
 * commits kept removals.
 */
#include <algorithm>
#include <chrono>
#include <ctime>

#include "delivery/alarm_event_publisher.h"
#include "delivery/delivery_mode.h"
#include "delivery/event_spool.h"
#include "delivery/mirel_event_sender.h"
#include "delivery/target_runtime.h"
#include "foundation/logger.h"

namespace {

// Monotonic milliseconds for retry deadlines, so a change of the wall clock neither shortens nor
// stretches a backoff.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// 408 and 429 are answers a later try may get past. Pass treats any other code that reaches it
// without delivery as a final refusal.
bool CDurableDelivery::IsRetriedAnswer(int code) {
    // An answer without a status line (code 0: cut off, timed out or not
    // HTTP) is a transport failure, not the server's refusal: retried too.
    return code == 0 || code == 408 || code == 429 || (code >= 500 && code <= 599);
}

bool CDurableDelivery::Publish(const std::vector<std::shared_ptr<CTargetRuntime>>& runtimes,
                               const std::vector<CAlarmEventData>& events) {
    std::vector<int> ids;
    ids.reserve(runtimes.size());
    for (const auto& runtime : runtimes) {
        ids.push_back(runtime->GetID());
    }
    // One Append covers every target, so the rows for all of them commit together or not at all.
    // The counters rise only after that commit, so a failed write counts nothing as queued.
    if (!spool_.Append(ids, events, static_cast<int64_t>(time(nullptr)))) {
        return false;
    }
    for (const auto& runtime : runtimes) {
        // Each runtime gets the full event count: 3 events published to 2 targets queue 3 rows on
        // each target.
        runtime->Counters().queued.fetch_add(events.size(), std::memory_order_relaxed);
    }
    return true;
}

// Returns whether the caller should count the settled row. kKept still counts, because its removal
// is retried with the next write. kGone means a bound dropped the row and counted it already. Only
// kKept is reported as a spool write failure.
bool CDurableDelivery::Settle(CTargetRuntime& runtime, int64_t seq, const char* what) {
    const CEventSpool::RemoveResult result = spool_.Remove(runtime.GetID(), seq);
    OnSpoolWrite(result != CEventSpool::RemoveResult::kKept, what);
    return result != CEventSpool::RemoveResult::kGone;
}

// spoolWriteFailure_ decides when a line is logged, so a failing disk logs its repeats in one line
// rather than one line per event. A recovery line appears only when OnSuccess says so.
void CDurableDelivery::OnSpoolWrite(bool succeeded, const char* what) {
    if (succeeded) {
        if (spoolWriteFailure_.OnSuccess()) {
            SX_LOG_AS("CAlarmEventPublisher::OnEventDataSend",
                      "INFO - The event spool takes writes again\r\n");
        }
        return;
    }
    const CRepeatedFailure::Decision decision = spoolWriteFailure_.OnFailure();
    if (decision.log) {
        SX_LOG_AS("CAlarmEventPublisher::OnEventDataSend",
                  "ERROR - Cannot %s in the event spool; kept and tried again (%llu times since "
                  "the last line)\r\n",
                  what, static_cast<unsigned long long>(decision.repeats));
    }
}

// Sends up to kPassEvents events and returns the wait in ms before the next pass: the rest of a
// running backoff, kReadRetryMs after a failed read, a new jittered backoff after a retryable
// failure, or else kRepollDelayMs.
uint32_t CDurableDelivery::Pass(CTargetRuntime& runtime, int slot, uint32_t generation) {
    CTargetRuntime::SpoolCursor& cursor = runtime.cursor;
    const int targetId = runtime.GetID();
    std::shared_ptr<CMirelEventSender> sender;
    bool attempted = false;
    uint32_t delayMs = kRepollDelayMs;
    for (size_t sent = 0; sent < kPassEvents && running_; ++sent) {
        CTargetRuntime::SpoolCursor::Entry entry;
        {
            std::lock_guard<std::mutex> guard(cursor.lock);
            const int64_t nowMs = SteadyMs();
            // A backoff set by an earlier failure holds the target until it expires; for example,
            // retryAtMs 5000 at nowMs 4200 gives a delay of 800.
            if (nowMs < cursor.retryAtMs) {
                delayMs = static_cast<uint32_t>(cursor.retryAtMs - nowMs);
                break;
            }
            // Entries at or below droppedUpTo are discarded unsent. Loading resumes after the
            // higher of the two marks, so those rows are not read again.
            while (!cursor.window.empty() && cursor.window.front().row.seq <= cursor.droppedUpTo) {
                cursor.window.pop_front();
            }
            if (cursor.window.empty()) {
                std::vector<CEventSpool::Row> rows;
                if (!spool_.Load(targetId, std::max(cursor.loadedUpTo, cursor.droppedUpTo),
                                 kSpoolWindowRows, rows)) {
                    delayMs = kReadRetryMs;  // closed or failing: the rows stay where they are
                    break;
                }
                // loadedUpTo ends at the newest row taken, because Load returns rows oldest first.
                for (CEventSpool::Row& row : rows) {
                    cursor.loadedUpTo = row.seq;
                    cursor.window.push_back({std::move(row), false});
                }
            }
            if (cursor.window.empty()) {
                break;
            }
            // A pass that began before its target was changed must not send
            // an event with the old settings: it leaves the event to the new
            // slots. Checked after the event was taken from the spool, so
            // that one published after the change is always seen as such.
            if (!runtime.IsCurrent(generation)) {
                break;
            }
            entry = std::move(cursor.window.front());
            cursor.window.pop_front();
        }
        const int64_t now = static_cast<int64_t>(time(nullptr));
        // Age is judged by the wall-clock creation second stored with the row; a
        // maxEventAgeSeconds of 0 turns the check off.
        if (options_.maxEventAgeSeconds > 0 &&
            entry.row.created < now - options_.maxEventAgeSeconds) {
            std::lock_guard<std::mutex> settle(runtime.settleLock);
            if (Settle(runtime, entry.row.seq, "remove an aged event")) {
                runtime.CountDrop(DropReason::kAge, 1);
            }
            continue;
        }
        // The sender is fetched once per pass, and only when an event is about to go out, so a
        // pass that only drops aged rows never needs one.
        if (!sender) {
            sender = runtime.SenderFor(slot, generation);
            if (!sender) {
                // Changed or removed meanwhile: the event goes back for the new slots.
                std::lock_guard<std::mutex> guard(cursor.lock);
                cursor.window.push_front(std::move(entry));
                break;
            }
        }
        attempted = true;
        const ExchangeResult result = ExchangeEvent(runtime, *sender, entry.row.event);
        // settleLock serializes this settle with Remove; the check below shows whether Remove ran
        // while the event was out.
        std::unique_lock<std::mutex> settle(runtime.settleLock);
        if (runtime.IsRetired()) {
            // Its rows, this one too, were dropped and counted as removed.
            break;
        }
        if (result.outcome == ExchangeResult::Outcome::kDelivered) {
            // One a bound dropped while it was out is counted there already.
            if (Settle(runtime, entry.row.seq, "remove a delivered event")) {
                runtime.Counters().delivered.fetch_add(1, std::memory_order_relaxed);
                if (entry.resend) {
                    runtime.Counters().resent.fetch_add(1, std::memory_order_relaxed);
                }
            }
            settle.unlock();
            std::lock_guard<std::mutex> guard(cursor.lock);
            cursor.backoffMs = 0;
            continue;
        }
        // resend stays set once any try reached the server, so a later delivery is also counted as
        // resent.
        entry.resend = entry.resend || result.reachedServer;
        const bool retry =
            result.outcome == ExchangeResult::Outcome::kFailed || IsRetriedAnswer(result.code);
        if (!retry) {
            // Refused for good: sending it again would be refused again.
            if (Settle(runtime, entry.row.seq, "remove a refused event")) {
                runtime.CountDrop(DropReason::kRefused, 1);
            }
            continue;
        }
        settle.unlock();
        std::lock_guard<std::mutex> guard(cursor.lock);
        // A failed event goes back to its place by seq unless a bound dropped it while it was out.
        // The window stays ordered, so the event is retried first.
        if (!spool_.IsDropped(targetId, entry.row.seq)) {
            const auto at =
                std::lower_bound(cursor.window.begin(), cursor.window.end(), entry.row.seq,
                                 [](const CTargetRuntime::SpoolCursor::Entry& e, int64_t seq) {
                                     return e.row.seq < seq;
                                 });
            cursor.window.insert(at, std::move(entry));
        }
        // Backoff grows with each consecutive failure of the target and drops to 0 on the next
        // delivery; the deadline then holds every pass of the target.
        cursor.backoffMs = CAlarmEventPublisher::NextBackoffMs(
            cursor.backoffMs, options_.retryInitialMs, options_.retryMaxMs);
        const uint32_t wait = CAlarmEventPublisher::JitteredDelayMs(cursor.backoffMs);
        cursor.retryAtMs = SteadyMs() + wait;
        delayMs = wait;
        break;
    }
    // Only a pass that tried an exchange records an execution time; passes that only waited,
    // loaded or dropped aged rows do not.
    if (attempted) {
        runtime.SetExecutedNow();
    }
    return delayMs;
}

// The spool count with queued removals subtracted, clamped at zero.
int64_t CDurableDelivery::GetWaiting(const CTargetRuntime& runtime) const {
    return std::max<int64_t>(0, spool_.GetCount(runtime.GetID()));
}

int64_t CDurableDelivery::GetCarriedOver(int targetId) const {
    return std::max<int64_t>(0, spool_.GetCount(targetId));
}

// Holding settleLock while the rows go keeps Pass from settling and counting one of them in
// between. A Pass that was waiting on the lock then checks IsRetired.
int64_t CDurableDelivery::Remove(CTargetRuntime& runtime) {
    std::lock_guard<std::mutex> settle(runtime.settleLock);
    const int64_t dropped = spool_.DropTarget(runtime.GetID());
    // On failure nothing is counted as dropped and 0 is returned.
    if (dropped < 0) {
        SX_LOG_AS("CAlarmEventPublisher::ReloadTargets",
                  "ERROR - Cannot drop the spooled events of a removed target (%d); they are "
                  "dropped at the next start\r\n",
                  runtime.GetID());
        return 0;
    }
    SX_LOG_AS("CAlarmEventPublisher::ReloadTargets",
              "WARN - Dropped %lld spooled events of a removed target (%d)\r\n",
              static_cast<long long>(dropped), runtime.GetID());
    runtime.CountDrop(DropReason::kRemoved, static_cast<uint64_t>(dropped));
    return dropped;
}

// Drops aged rows, then commits any removals a failed commit kept, so they reach the disk even
// while no event moves. A failed age drop skips the flush, because DropOlderThan flushes first.
void CDurableDelivery::OnTimer() {
    if (options_.maxEventAgeSeconds > 0 &&
        !spool_.DropOlderThan(static_cast<int64_t>(time(nullptr)) - options_.maxEventAgeSeconds)) {
        OnSpoolWrite(false, "drop aged events");
        return;
    }
    // Removals a failed commit kept, also while no event comes.
    OnSpoolWrite(spool_.Flush(), "commit removals");
}
