/*
 * Counts occurrences of one failure under a mutex and decides when a log line is due: at the first
 * occurrence, then at most once per summary period. A success resets the count.
 */
#include "foundation/repeated_failure.h"

CRepeatedFailure::CRepeatedFailure()
    : CRepeatedFailure([] { return std::chrono::steady_clock::now(); }) {}

CRepeatedFailure::CRepeatedFailure(Clock clock) : clock_(std::move(clock)) {}

CRepeatedFailure::Decision CRepeatedFailure::OnFailure() {
    // The clock is read before the lock is taken.
    const auto now = clock_();
    std::lock_guard<std::mutex> guard(lock_);
    Decision decision;
    // Counting this occurrence first makes repeats include it. Example: a first failure at 0 s
    // logs with repeats 1; calls at 10 s through 50 s log nothing; a call at 70 s logs with
    // repeats 6.
    ++unlogged_;
    if (!failing_) {
        failing_ = true;
        decision.log = true;
        decision.first = true;
    } else if (now - lastLine_ >= kSummaryPeriod) {
        decision.log = true;
    }
    if (decision.log) {
        decision.repeats = unlogged_;
        unlogged_ = 0;
        lastLine_ = now;
    }
    return decision;
}

bool CRepeatedFailure::OnSuccess(uint64_t* unlogged) {
    std::lock_guard<std::mutex> guard(lock_);
    if (unlogged) {
        *unlogged = unlogged_;
    }
    const bool ended = failing_;
    failing_ = false;
    unlogged_ = 0;
    return ended;
}

bool CRepeatedFailure::IsFailing() const {
    std::lock_guard<std::mutex> guard(lock_);
    return failing_;
}
