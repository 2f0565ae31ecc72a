/*
 * Gives the drop and refusal reasons their label texts, holds the process-wide intake counters and
 * sums a target's drops.
 */
#include "delivery/delivery_counters.h"

const char* DropReasonName(DropReason reason) {
    switch (reason) {
        case DropReason::kQueueFull:
            return "queue_full";
        case DropReason::kAge:
            return "age";
        case DropReason::kSpoolFull:
            return "spool_full";
        case DropReason::kRefused:
            return "refused";
        case DropReason::kRemoved:
            return "removed";
        case DropReason::kSendFailed:
            return "send_failed";
        case DropReason::kStopped:
            return "stopped";
    }
    // Reached only for a value outside the named members, which then gets the empty label.
    return "";
}

const char* IntakeRefusalName(IntakeRefusal reason) {
    switch (reason) {
        case IntakeRefusal::kPeer:
            return "peer";
        case IntakeRefusal::kAuth:
            return "auth";
        case IntakeRefusal::kThrottled:
            return "throttled";
        case IntakeRefusal::kTls:
            return "tls";
    }
    return "";
}

CIntakeCounters& GetIntakeCounters() {
    // A function-local static is built on the first call, and every caller on any thread gets the
    // same instance for the life of the process.
    static CIntakeCounters counters;
    return counters;
}

uint64_t CTargetCounters::GetDroppedTotal() const {
    uint64_t total = 0;
    for (const auto& count : dropped) {
        // Each count is read on its own, so while drops are being added the total may mix older
        // and newer counts.
        total += count.load(std::memory_order_relaxed);
    }
    return total;
}
