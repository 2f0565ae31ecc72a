#include "delivery/target_runtime.h"

#include <gtest/gtest.h>

#include <chrono>

#include "delivery/mirel_event_sender.h"
#include "foundation/logger.h"
#include "support/log_capture.h"

namespace {

class TargetRuntimeTest : public ::testing::Test {
  protected:
    TargetRuntimeTest() : runtime_(Item(), 1, nullptr, [this] { return now_; }) {}

    static CAlarmEventPublisherItem Item() {
        CAlarmEventPublisherItem item;
        item.SetID(7);
        return item;
    }
    // One failed exchange whose held lines are `lines`.
    void Fail(std::initializer_list<const char*> lines) {
        CThreadLogHold hold;
        for (const char* line : lines) {
            SX_LOG_AS("CMirelEventSender::Login", "%s", line);
        }
        runtime_.OnExchangeFailed(hold);
    }
    void Succeed() {
        CThreadLogHold hold;
        SX_LOG_AS("CMirelEventSender::Login", "INFO - Login successed. auth_token=abcd...\r\n");
        runtime_.OnExchangeSucceeded(hold);
    }
    size_t Count(const std::string& text) const {
        const std::string log = log_.Text();
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

    LogCapture log_;
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
    CTargetRuntime runtime_;
};

}  // namespace

// Drops are counted at once; their line is one summary per reason, at most
// once a minute, and what is pending is written when asked for all.
TEST_F(TargetRuntimeTest, DropsAreSummarisedOnceAMinutePerReason) {
    runtime_.CountDrop(DropReason::kQueueFull, 1000);
    EXPECT_EQ(Count("WARN - Dropped 1000 events of target 7 (queue_full) in the last minute\r\n"),
              1u);
    for (int i = 0; i < 50; ++i) {
        runtime_.CountDrop(DropReason::kQueueFull, 10);
        now_ += std::chrono::milliseconds(100);
    }
    runtime_.CountDrop(DropReason::kRefused, 1);  // another reason has its own minute
    EXPECT_EQ(Count("(refused) in the last minute"), 1u);
    runtime_.WriteDropSummaries(false);
    EXPECT_EQ(Count("(queue_full)"), 1u);
    now_ += std::chrono::seconds(60);
    runtime_.WriteDropSummaries(false);
    EXPECT_EQ(Count("WARN - Dropped 500 events of target 7 (queue_full) in the last minute\r\n"),
              1u);
    runtime_.CountDrop(DropReason::kQueueFull, 3);
    runtime_.WriteDropSummaries(true);
    EXPECT_EQ(Count("WARN - Dropped 3 events of target 7 (queue_full)"), 1u);
    EXPECT_EQ(runtime_.Counters().GetDropped(DropReason::kQueueFull), 1503u);
    EXPECT_EQ(runtime_.Counters().GetDropped(DropReason::kRefused), 1u);
}

// A failure that repeats pass after pass is written once, then counted and
// summarised once a minute; a different failure is written again, and the end
// of the failure gets a line.
TEST_F(TargetRuntimeTest, ARepeatingFailureIsWrittenOnceThenSummarised) {
    const char* kRefused = "ERROR - Can't connect to MIREL event server [127.0.0.1:9]\r\n";
    for (int i = 0; i < 100; ++i) {
        Fail({kRefused});
        now_ += std::chrono::milliseconds(500);
    }
    EXPECT_EQ(Count("Can't connect"), 1u);
    now_ += std::chrono::seconds(10);
    Fail({kRefused});
    EXPECT_EQ(Count("ERROR - Delivery to target 7 still fails: 100 failed exchanges since the "
                    "last line, each ending as this one: ERROR - Can't connect to MIREL event "
                    "server [127.0.0.1:9]\r\n"),
              1u)
        << log_.Text();

    // An answer of the server instead: its lines are written at once.
    Fail({"ERROR - Error raised when post uri (Response error return : 500 ()) (7)\r\n"});
    EXPECT_EQ(Count("Response error return : 500"), 1u);
    Fail({"ERROR - Error raised when post uri (Response error return : 500 ()) (7)\r\n"});
    EXPECT_EQ(Count("Response error return : 500"), 1u);
    Fail({kRefused});  // back to the first failure, after one unlogged repeat of the second
    EXPECT_EQ(Count("INFO - Delivery to target 7 fails differently now; 1 failed exchanges "
                    "since the last line\r\n"),
              1u);
    EXPECT_EQ(Count("Can't connect"), 3u);

    Succeed();
    EXPECT_EQ(Count("INFO - Delivery to target 7 works again; 0 failed exchanges since the last "
                    "line\r\n"),
              1u);
    EXPECT_EQ(Count("Login successed"), 1u);  // a working exchange's lines are all written
    Fail({kRefused});
    EXPECT_EQ(Count("Can't connect"), 4u);  // after a success, the next failure is news
}

// Held lines go to the log only when released, in their order, with the
// function that wrote them.
TEST(ThreadLogHoldTest, HoldsLinesUntilReleased) {
    LogCapture log;
    {
        CThreadLogHold outer;
        SX_LOG_AS("Outer::One", "ERROR - first\r\n");
        {
            CThreadLogHold inner;
            SX_LOG_AS("Inner::Two", "WARN - second\r\n");
            inner.Release();  // into the outer hold
        }
        EXPECT_EQ(log.Text(), "");
        ASSERT_EQ(outer.GetLines().size(), 2u);
        outer.Release();
        CThreadLogHold discarded;
        SX_LOG_AS("Gone::Three", "ERROR - third\r\n");
        discarded.Discard();
    }
    EXPECT_EQ(log.Lines(), "[Outer::One]ERROR - first\r\n[Inner::Two]WARN - second\r\n");
}
