#pragma once
// CRepeatedFailure: decides which occurrences of a failure that may repeat for
// hours (a status file that cannot be saved every 10 s) get a log line. The
// first occurrence is logged; while the failure lasts, at most one summary a
// minute counts the occurrences since the last line; the first success after
// a failure reports how many occurrences went unlogged, so the caller can say
// the failure is over.
//
// Safe on any thread; one object follows one failure (one file, one peer).

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

class CRepeatedFailure {
  public:
    static constexpr std::chrono::seconds kSummaryPeriod{60};
    // Source of the monotonic clock; tests replace it.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // What the caller logs for one occurrence.
    struct Decision {
        bool log = false;      // write a line now
        bool first = false;    // ... the first one of this failure
        uint64_t repeats = 0;  // occurrences since the last line, this one included
    };

    CRepeatedFailure();
    explicit CRepeatedFailure(Clock clock);

    // One more occurrence of the failure.
    Decision OnFailure();
    // The operation worked. True when this ends a failure (the caller logs
    // that it is over), with `unlogged` set to the occurrences since the last
    // line. The next failure is logged at once again.
    bool OnSuccess(uint64_t* unlogged = nullptr);
    // Whether the failure is going on.
    bool IsFailing() const;

  private:
    Clock clock_;
    mutable std::mutex lock_;  // guards everything below
    bool failing_ = false;
    uint64_t unlogged_ = 0;  // occurrences since the last line
    std::chrono::steady_clock::time_point lastLine_{};
};
