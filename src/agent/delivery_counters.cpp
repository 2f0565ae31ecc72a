/*
 * Names drop reasons and keeps lock-free delivery counters. Intake answers are tallied per counted
 * status code, plus one overflow slot, and a target's drops are summed over all reasons.
 */
#include "agent/delivery_counters.h"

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
    }
    // Reached only for a value outside the listed enumerators; the caller gets an empty name.
    return "";
}

void CIntakeCounters::CountAnswer(int code) {
    // Starts at the overflow slot one past the counted codes, so any code not in kCountedCodes is
    // counted there.
    size_t slot = kCountedCodes.size();
    for (size_t i = 0; i < kCountedCodes.size(); ++i) {
        if (kCountedCodes[i] == code) {
            slot = i;
            break;
        }
    }
    answers_[slot].fetch_add(1, std::memory_order_relaxed);
}

std::map<int, uint64_t> CIntakeCounters::GetAnswerCounts() const {
    std::map<int, uint64_t> counts;
    for (size_t i = 0; i < kCountedCodes.size(); ++i) {
        counts[kCountedCodes[i]] = answers_[i].load(std::memory_order_relaxed);
    }
    // The overflow slot is reported under key 0.
    counts[0] = answers_[kCountedCodes.size()].load(std::memory_order_relaxed);
    return counts;
}

CIntakeCounters& GetIntakeCounters() {
    // One process-wide instance, built on the first call; C++ makes that first construction
    // thread-safe.
    static CIntakeCounters counters;
    return counters;
}

uint64_t CTargetCounters::GetDroppedTotal() const {
    uint64_t total = 0;
    for (const auto& count : dropped) {
        // Relaxed loads: while other threads count, the sum need not match any single moment.
        total += count.load(std::memory_order_relaxed);
    }
    return total;
}
