/*
 * Keeps the live state of one publish target, with each part guarded by its own mutex. Settings,
 * generation and the per-slot senders change together under settingsLock_. SenderFor builds a
 * sender through the factory on first use, and only for the current generation. Change, Retire and
 * DropSenders empty that cache so later calls build fresh senders. Drops go straight to the shared
 * counters and into per-reason summaries that WriteDropSummary logs and resets. Exchange outcomes
 * feed CRepeatedFailure together with lastFailure_, so a run of identical failures is written once
 * and then summarised.
 */
#include "delivery/target_runtime.h"

#include <ctime>

#include "delivery/mirel_event_sender.h"
#include "foundation/logger.h"

namespace {

// The function name that the summary and recovery lines below are logged under.
constexpr const char* kFunction = "CAlarmEventPublisher::OnEventDataSend";

bool IsWarningOrError(const std::string& text) {
    // rfind at position 0 only tests for a prefix; a line starting "WARNING" also matches because
    // it starts with WARN.
    return text.rfind("ERROR", 0) == 0 || text.rfind("WARN", 0) == 0;
}

// The lines that tell one failure from another: a login's INFO line carries a
// fresh token every time, the error lines do not.
std::string FailureKey(const CThreadLogHold& hold) {
    std::string key;
    for (const CThreadLogHold::Line& line : hold.GetLines()) {
        if (IsWarningOrError(line.text)) {
            // Lines are appended with their own line ends, so two failures compare equal only when
            // every ERROR and WARN line matches in order; an exchange with none gives an empty
            // key.
            key.append(line.text);
        }
    }
    return key;
}

// The first error line of a failure, without its line end, for a summary.
std::string FirstErrorLine(const std::string& key) {
    // With no CR LF, find returns npos and substr keeps the whole key; an empty key gives an empty
    // line.
    const size_t end = key.find("\r\n");
    return key.substr(0, end);
}

}  // namespace

CTargetRuntime::CTargetRuntime(CAlarmEventPublisherItem target, uint32_t generation,
                               SenderFactory makeSender, Clock clock)
    : id_(target.GetID()),
      makeSender_(std::move(makeSender)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      counters_(std::make_shared<CTargetCounters>()),
      target_(std::move(target)),
      generation_(generation),
      repeatedFailure_(clock_) {
    // The status carries the target's ID from the start, before any SetStatus.
    status_.SetID(id_);
}

CTargetRuntime::~CTargetRuntime() = default;

CAlarmEventPublisherItem CTargetRuntime::GetTarget() const {
    std::lock_guard<std::mutex> guard(settingsLock_);
    return target_;
}

uint32_t CTargetRuntime::GetGeneration() const {
    std::lock_guard<std::mutex> guard(settingsLock_);
    return generation_;
}

bool CTargetRuntime::IsCurrent(uint32_t generation) const {
    std::lock_guard<std::mutex> guard(settingsLock_);
    return !retired_ && generation_ == generation;
}

void CTargetRuntime::Change(const CAlarmEventPublisherItem& target, uint32_t generation) {
    std::lock_guard<std::mutex> guard(settingsLock_);
    target_ = target;
    generation_ = generation;
    // Slots still holding an old sender keep it through their shared_ptr; emptying the map makes
    // the next SenderFor of the new generation build one with the new settings.
    senders_.clear();
}

void CTargetRuntime::Retire() {
    {
        std::lock_guard<std::mutex> guard(settingsLock_);
        // Set under settingsLock_, so SenderFor and IsCurrent, which check it under the same lock,
        // see the retirement and the emptied senders together.
        retired_ = true;
        senders_.clear();
    }
    // Done after settingsLock_ is released, since WriteDropSummaries takes dropsLock_, which is
    // never held together with another lock.
    WriteDropSummaries(true);
}

std::shared_ptr<CMirelEventSender> CTargetRuntime::SenderFor(int slot, uint32_t generation) {
    std::lock_guard<std::mutex> guard(settingsLock_);
    // A pass that began before a change must not make a sender with the new
    // settings under its old generation, nor one with the old settings that
    // the new slots would pick up.
    if (retired_ || generation != generation_) {
        return nullptr;
    }
    // operator[] adds an empty entry for a new slot. The factory runs with settingsLock_ held, so
    // it must not call back into this runtime's settings methods, as std::mutex is not recursive.
    std::shared_ptr<CMirelEventSender>& sender = senders_[slot];
    if (!sender) {
        sender = makeSender_(target_);
    }
    return sender;
}

void CTargetRuntime::DropSenders() {
    std::lock_guard<std::mutex> guard(settingsLock_);
    senders_.clear();
}

CAlarmEventPublisherItemStatus CTargetRuntime::GetStatus() const {
    std::lock_guard<std::mutex> guard(statusLock_);
    return status_;
}

void CTargetRuntime::SetStatus(const CAlarmEventPublisherItemStatus& status) {
    std::lock_guard<std::mutex> guard(statusLock_);
    status_ = status;
    // The ID is set again after the copy, so a caller's status can never give this runtime another
    // target's ID.
    status_.SetID(id_);
}

void CTargetRuntime::SetErrorCode(int code) {
    std::lock_guard<std::mutex> guard(statusLock_);
    status_.SetLastErrorCode(code);
}

void CTargetRuntime::SetExecutedNow() {
    std::lock_guard<std::mutex> guard(statusLock_);
    // Wall-clock seconds, unlike the steady clock used for the summaries.
    status_.SetLastDateTimeExecutedValue(static_cast<int64_t>(time(nullptr)));
}

void CTargetRuntime::CountDrop(DropReason reason, uint64_t count) {
    if (count == 0) {
        return;
    }
    // The counters see every drop at once; only the log line is limited in rate.
    counters_->CountDrop(reason, count);
    std::lock_guard<std::mutex> guard(dropsLock_);
    DropSummary& summary = drops_[static_cast<int>(reason)];
    summary.pending += count;
    // With a 60 s period, a drop at 0 s is logged at once and drops at 10 s and 30 s only add to
    // pending. A drop at 65 s logs all of them in one line. Drops after that wait for the next
    // CountDrop or WriteDropSummaries.
    if (!summary.logged || clock_() - summary.lastLine >= kDropSummaryPeriod) {
        WriteDropSummary(reason, summary);
    }
}

void CTargetRuntime::WriteDropSummaries(bool all) {
    std::lock_guard<std::mutex> guard(dropsLock_);
    const auto now = clock_();
    for (int reason = 0; reason < kDropReasonCount; ++reason) {
        DropSummary& summary = drops_[reason];
        // Reasons with nothing pending are skipped even when all is true, so no line reports zero
        // drops.
        if (summary.pending > 0 && (all || now - summary.lastLine >= kDropSummaryPeriod)) {
            WriteDropSummary(static_cast<DropReason>(reason), summary);
        }
    }
}

void CTargetRuntime::WriteDropSummary(DropReason reason, DropSummary& summary) {
    SX_LOG_AS("CAlarmEventPublisher::CountDrop",
              "WARN - Dropped %llu events of target %d (%s) in the last minute\r\n",
              static_cast<unsigned long long>(summary.pending), id_, DropReasonName(reason));
    // Runs with dropsLock_ held by the caller; the reset makes the next minute start at this line.
    summary.pending = 0;
    summary.lastLine = clock_();
    summary.logged = true;
}

void CTargetRuntime::OnExchangeFailed(CThreadLogHold& hold) {
    // Built before failureLock_ is taken, since it only reads this thread's hold.
    const std::string key = FailureKey(hold);
    std::lock_guard<std::mutex> guard(failureLock_);
    // Lines logged here go into the hold too (it is this thread's), after
    // what it held: Release writes them all in order.
    if (repeatedFailure_.IsFailing() && key == lastFailure_) {
        // The same lines as the last pass: counted, and summarised once a minute.
        hold.Discard();
        // The held lines are gone; only the count grows, and a summary line, when asked for,
        // quotes just the first error line of the key.
        const CRepeatedFailure::Decision decision = repeatedFailure_.OnFailure();
        if (decision.log) {
            SX_LOG_AS(kFunction,
                      "ERROR - Delivery to target %d still fails: %llu failed exchanges since "
                      "the last line, each ending as this one: %s\r\n",
                      id_, static_cast<unsigned long long>(decision.repeats),
                      FirstErrorLine(key).c_str());
        }
        hold.Release();
        return;
    }
    uint64_t unlogged = 0;
    // A different failure closes the previous run as a success would, so that run's unlogged count
    // is still reported.
    if (repeatedFailure_.OnSuccess(&unlogged) && unlogged > 0) {
        SX_LOG_AS(kFunction,
                  "INFO - Delivery to target %d fails differently now; %llu failed exchanges "
                  "since the last line\r\n",
                  id_, static_cast<unsigned long long>(unlogged));
    }
    lastFailure_ = key;
    (void)repeatedFailure_.OnFailure();  // the first line of this failure: the held ones
    hold.Release();
}

void CTargetRuntime::OnExchangeSucceeded(CThreadLogHold& hold) {
    {
        std::lock_guard<std::mutex> guard(failureLock_);
        uint64_t unlogged = 0;
        if (repeatedFailure_.OnSuccess(&unlogged)) {
            SX_LOG_AS(kFunction,
                      "INFO - Delivery to target %d works again; %llu failed exchanges since "
                      "the last line\r\n",
                      id_, static_cast<unsigned long long>(unlogged));
        }
        // Cleared so that a later failure is not taken for a repeat of the one before this
        // success.
        lastFailure_.clear();
    }
    // The held lines are written after failureLock_ is released.
    hold.Release();
}
