/*
 * Exercises CSimpleThreadPool through static callbacks that take a context pointer and a 64-bit
 * value, and through a per-job delay. Recorder collects values under a mutex and lets the test
 * wait for a count. Gate parks a worker inside a job, so jobs queued behind it can be ordered and
 * Stop can be timed. The tests cover ordering, delayed jobs, a throwing job, start, stop and
 * restart, a job that re-adds itself, Stop's deadline, and delays measured against an injected
 * wrapping tick.
 */
#include "foundation/simple_thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Records the values of the jobs that ran, in order.
struct Recorder {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint64_t> values;

    // Static so it fits the pool's callback shape; context must point to a live Recorder.
    static void Record(void* context, uint64_t value) {
        auto* self = static_cast<Recorder*>(context);
        {
            std::lock_guard<std::mutex> guard(self->lock);
            self->values.push_back(value);
        }
        // Notifies after the lock is released, so woken waiters do not block on it at once.
        self->changed.notify_all();
    }
    // The context is never read, so tests pass nullptr.
    static void Throw(void*, uint64_t) { throw std::runtime_error("job failed"); }

    // Returns false if fewer than count values arrive within limit; the predicate also covers
    // values recorded before the wait began.
    bool WaitFor(size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, limit, [&] { return values.size() >= count; });
    }
    // The copy is taken under the lock, so the caller can compare it while workers keep recording.
    std::vector<uint64_t> Values() {
        std::lock_guard<std::mutex> guard(lock);
        return values;
    }
};

// A job that blocks until released.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;

    // Sets entered first so the test knows a worker is occupied, then waits for open with a 10 s
    // cap so a missing Open cannot hold the worker forever.
    static void Block(void* context, uint64_t) {
        auto* self = static_cast<Gate*>(context);
        std::unique_lock<std::mutex> guard(self->lock);
        self->entered = true;
        self->changed.notify_all();
        self->changed.wait_for(guard, 10s, [self] { return self->open; });
    }
    // The wait_for result is ignored; on timeout the test's later assertions catch the problem.
    void WaitEntered() {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, 5s, [this] { return entered; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> guard(lock);
            open = true;
        }
        changed.notify_all();
    }
};

// Atomic because the test thread writes it while pool workers read it through FakeTick.
std::atomic<uint32_t> g_fakeTick{0};
uint32_t FakeTick() {
    return g_fakeTick.load();
}

}  // namespace

TEST(SimpleThreadPoolTest, OneWorkerRunsJobsInTheOrderAdded) {
    Recorder recorder;
    Gate gate;
    CSimpleThreadPool pool;  // stopped before the recorder and the gate go
    ASSERT_TRUE(pool.Start("TEST_POOL", 1));
    // With one worker, the gate job occupies it, so all three records are queued before any can
    // run, which makes the order check meaningful.
    ASSERT_TRUE(pool.AddJob(&Gate::Block, &gate, 0, 0));
    gate.WaitEntered();
    for (uint64_t value : {1, 2, 3}) {
        ASSERT_TRUE(pool.AddJob(&Recorder::Record, &recorder, value, 0));
    }
    gate.Open();
    ASSERT_TRUE(recorder.WaitFor(3));
    EXPECT_EQ(recorder.Values(), (std::vector<uint64_t>{1, 2, 3}));
}

TEST(SimpleThreadPoolTest, AWaitingJobDoesNotHoldBackYoungerOnes) {
    Recorder recorder;
    CSimpleThreadPool pool;  // stopped before the recorder goes
    ASSERT_TRUE(pool.Start("TEST_POOL", 1));
    // Value 1 goes in first with a delay of 300 and value 2 with none; the lone worker must run 2
    // while 1 waits, giving {2, 1}.
    ASSERT_TRUE(pool.AddJob(&Recorder::Record, &recorder, 1, 300));
    ASSERT_TRUE(pool.AddJob(&Recorder::Record, &recorder, 2, 0));
    ASSERT_TRUE(recorder.WaitFor(2));
    EXPECT_EQ(recorder.Values(), (std::vector<uint64_t>{2, 1}));
}

TEST(SimpleThreadPoolTest, AThrowingJobLeavesThePoolWorking) {
    Recorder recorder;
    CSimpleThreadPool pool;  // stopped before the recorder goes
    ASSERT_TRUE(pool.Start("TEST_POOL", 1));
    ASSERT_TRUE(pool.AddJob(&Recorder::Throw, nullptr, 0, 0));
    ASSERT_TRUE(pool.AddJob(&Recorder::Record, &recorder, 7, 0));
    ASSERT_TRUE(recorder.WaitFor(1));
    EXPECT_EQ(recorder.Values(), (std::vector<uint64_t>{7}));
}

TEST(SimpleThreadPoolTest, JobsAreRefusedWithoutWorkers) {
    CSimpleThreadPool pool;
    Recorder recorder;
    EXPECT_FALSE(pool.AddJob(&Recorder::Record, &recorder, 1, 0));
    pool.Stop(false, 30);  // never started: returns at once
    ASSERT_TRUE(pool.Start("TEST_POOL", 2));
    EXPECT_EQ(pool.GetWorkerCount(), 2);
    pool.Stop(false, 30);
    pool.Stop(false, 30);  // a second Stop does nothing
    EXPECT_EQ(pool.GetWorkerCount(), 0);
    EXPECT_FALSE(pool.AddJob(&Recorder::Record, &recorder, 1, 0));
    EXPECT_TRUE(recorder.Values().empty());
}

TEST(SimpleThreadPoolTest, RestartGivesFreshWorkersAndAnEmptyList) {
    Recorder recorder;
    CSimpleThreadPool pool;  // stopped before the recorder goes
    ASSERT_TRUE(pool.Start("TEST_POOL", 1));
    ASSERT_TRUE(pool.AddJob(&Recorder::Record, &recorder, 1, 60000));  // never due
    // The pending job is dropped here; after the restart only value 2 may appear, which shows the
    // list started empty.
    pool.Stop(false, 30);
    ASSERT_TRUE(pool.Start("TEST_POOL", 3));
    EXPECT_EQ(pool.GetWorkerCount(), 3);
    ASSERT_TRUE(pool.AddJob(&Recorder::Record, &recorder, 2, 0));
    ASSERT_TRUE(recorder.WaitFor(1));
    EXPECT_EQ(recorder.Values(), (std::vector<uint64_t>{2}));
}

namespace {

struct Rescheduler {
    CSimpleThreadPool* pool = nullptr;
    std::atomic<int> passes{0};
    std::atomic<bool> readdFailed{false};

    static void Pass(void* context, uint64_t value) {
        auto* self = static_cast<Rescheduler*>(context);
        ++self->passes;
        // Each pass re-adds itself with a delay of 1; once Stop has run, AddJob refuses and the
        // chain ends.
        if (!self->pool->AddJob(&Rescheduler::Pass, self, value, 1)) {
            self->readdFailed = true;
        }
    }
};

}  // namespace

TEST(SimpleThreadPoolTest, ASelfReschedulingJobEndsWithStop) {
    CSimpleThreadPool pool;
    Rescheduler job;
    job.pool = &pool;
    ASSERT_TRUE(pool.Start("TEST_POOL", 2));
    ASSERT_TRUE(pool.AddJob(&Rescheduler::Pass, &job, 0, 0));
    // Polls for up to 500 × 10 ms until three passes have run.
    for (int i = 0; i < 500 && job.passes < 3; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(job.passes.load(), 3);
    pool.Stop(false, 30);
    const int passes = job.passes;
    // Waits through many delay periods; an unchanged count shows no pass ran after Stop.
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(job.passes.load(), passes);
}

TEST(SimpleThreadPoolTest, StopWaitsForARunningJobWithinItsLimit) {
    CSimpleThreadPool pool;
    Gate gate;
    ASSERT_TRUE(pool.Start("TEST_POOL", 1));
    ASSERT_TRUE(pool.AddJob(&Gate::Block, &gate, 0, 0));
    gate.WaitEntered();
    std::thread opener([&] {
        std::this_thread::sleep_for(100ms);
        gate.Open();
    });
    pool.Stop(false, 5);  // the job ends within the wait and is not cut off
    opener.join();
    EXPECT_EQ(pool.GetWorkerCount(), 0);
}

TEST(SimpleThreadPoolTest, StopLeavesAStuckWorkerBehindAfterTheWait) {
    // The detached worker may still be leaving the gate when the test ends.
    static Gate gate;
    {
        CSimpleThreadPool pool;
        ASSERT_TRUE(pool.Start("TEST_POOL", 3));
        ASSERT_TRUE(pool.AddJob(&Gate::Block, &gate, 0, 0));
        gate.WaitEntered();
        const auto before = std::chrono::steady_clock::now();
        // With a limit of 1 the wait must fall in [900 ms, 5 s). The stuck worker holds Stop for
        // about the whole second, and the upper bound shows the two idle workers add no waits of
        // their own.
        pool.Stop(false, 1);
        const auto waited = std::chrono::steady_clock::now() - before;
        EXPECT_GE(waited, 900ms);
        EXPECT_LT(waited, 5s);  // one deadline for all workers
    }
    // The detached worker still owns what it uses; it ends once its job does.
    gate.Open();
    // Gives the released worker a moment to leave Block.
    std::this_thread::sleep_for(50ms);
}

TEST(SimpleThreadPoolTest, DelaysFollowTheWrappingTick) {
    Recorder recorder;
    CSimpleThreadPool pool;  // stopped before the recorder goes
    pool.SetTickSource(&FakeTick);
    // Starts just below the 32-bit wrap, so adding 10000 crosses it.
    g_fakeTick = 0xFFFF0000u;
    ASSERT_TRUE(pool.Start("TEST_POOL", 1));
    ASSERT_TRUE(pool.AddJob(&Recorder::Record, &recorder, 1, 10000));
    g_fakeTick = 0xFFFF0000u + 5000;  // half the delay: not due
    EXPECT_FALSE(recorder.WaitFor(1, 300ms));
    g_fakeTick = 0x10;  // the tick wrapped: below the added-at tick counts as due
    ASSERT_TRUE(recorder.WaitFor(1));

    g_fakeTick = 100;
    // A delay of 50 added at tick 100 makes the job due only once the tick passes 150.
    ASSERT_TRUE(pool.AddJob(&Recorder::Record, &recorder, 2, 50));
    g_fakeTick = 150;  // exactly the delay: more must have passed
    EXPECT_FALSE(recorder.WaitFor(2, 300ms));
    g_fakeTick = 151;
    ASSERT_TRUE(recorder.WaitFor(2));
    pool.Stop(false, 30);
}
