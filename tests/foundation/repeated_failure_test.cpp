/*
 * Drives CRepeatedFailure through scripted failures and successes with a fake clock and checks
 * each decision against an expected string. The clock lambda reads a time point that the loop
 * moves before every call, so the object sees exactly the scripted seconds. Failure decisions are
 * rendered as "quiet", "first N" or "summary N". Successes are rendered as "ended N" when
 * OnSuccess reports that a failure was open, and as "fine" otherwise.
 */
#include "foundation/repeated_failure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using std::chrono::seconds;

// A failure that repeats every 10 s is logged once, then summarised at most
// once a minute; a success ends it and the next failure is logged at once.
TEST(RepeatedFailureTest, LogsTheFirstThenAtMostOneSummaryAMinute) {
    // One scripted call: when it happens, whether it goes to OnFailure or OnSuccess, and the
    // rendered result expected.
    struct Step {
        int at;                // seconds since the start
        bool failure;          // false: a success
        std::string expected;  // "first", "summary N", "quiet", "ended N", "fine"
    };
    struct Case {
        const char* label;
        std::vector<Step> steps;
    } cases[] = {
        {"every 10 s for two minutes",
         {{0, true, "first 1"},
          {10, true, "quiet"},
          {20, true, "quiet"},
          {30, true, "quiet"},
          {40, true, "quiet"},
          {50, true, "quiet"},
          {60, true, "summary 6"},
          {70, true, "quiet"},
          {110, true, "quiet"},
          {120, true, "summary 3"},
          {125, false, "ended 0"},
          {126, false, "fine"},
          {130, true, "first 1"}}},
        {"sparse failures are each a first line after a success",
         {{0, true, "first 1"},
          {5, false, "ended 0"},
          {6, true, "first 1"},
          {30, true, "quiet"},
          {31, false, "ended 1"}}},
        {"a long pause gives one summary, not one per minute missed",
         {{0, true, "first 1"}, {600, true, "summary 1"}, {610, true, "quiet"}}},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh clock and object, so no case inherits failure state from the one
        // before.
        std::chrono::steady_clock::time_point now{};
        // The lambda captures now by reference, so later assignments to now are what the object
        // reads.
        CRepeatedFailure failure([&now] { return now; });
        for (const auto& step : c.steps) {
            now = std::chrono::steady_clock::time_point{} + seconds(step.at);
            std::string got;
            if (step.failure) {
                const auto decision = failure.OnFailure();
                // In the first case the failure at 0 s gives "first 1" and 10 to 50 s stay quiet.
                // At 60 s it gives "summary 6", counting the six failures at 10 to 60 s. A success
                // at 125 s right after the 120 s summary ends with 0 unlogged.
                got = !decision.log    ? "quiet"
                      : decision.first ? "first " + std::to_string(decision.repeats)
                                       : "summary " + std::to_string(decision.repeats);
                EXPECT_TRUE(failure.IsFailing());
            } else {
                // The sentinel 99 shows whether OnSuccess wrote the count; on "fine" it is never
                // read.
                uint64_t unlogged = 99;
                got = failure.OnSuccess(&unlogged) ? "ended " + std::to_string(unlogged) : "fine";
                EXPECT_FALSE(failure.IsFailing());
            }
            // The label and the time locate the failing step.
            EXPECT_EQ(got, step.expected) << c.label << " at " << step.at << " s";
        }
    }
}

}  // namespace
