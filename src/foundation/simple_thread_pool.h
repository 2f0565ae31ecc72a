#pragma once
// CSimpleThreadPool runs short jobs on a fixed set of named worker threads. A
// job is a function with a context pointer and a 64-bit value, plus a minimum
// delay in milliseconds; a job that wants to run again adds itself anew before
// it returns, which makes the pool a timer-driven scheduler.
//
// Jobs are taken oldest first; a job whose delay has not passed is skipped and
// does not hold back younger ones. Idle workers look for due jobs at least
// every 100 ms, or at once when woken.
//
// Start and Stop belong to one controlling thread; any thread, jobs included,
// may call AddJob and WakeWorkers. Jobs run with no pool lock held.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CSimpleThreadPool {
  public:
    using JobFunction = void (*)(void* context, uint64_t value);
    using TickSource = uint32_t (*)();

    static constexpr uint32_t kIdlePollMs = 100;    // idle workers look this often
    static constexpr uint32_t kLongJobMs = 1000;    // a worker busy this long is passed over
    static constexpr uint32_t kHurryWindowMs = 20;  // see WakeWorkers
    static constexpr int kStopWaitSeconds = 30;

    CSimpleThreadPool();
    // Stops the pool (waiting up to 30 seconds).
    virtual ~CSimpleThreadPool();
    CSimpleThreadPool(const CSimpleThreadPool&) = delete;
    CSimpleThreadPool& operator=(const CSimpleThreadPool&) = delete;

    // Starts `workerCount` workers named `name` ("ThreadPool" when empty) with an
    // empty job list. The pool must not be running.
    bool Start(const std::string& name, int workerCount);
    // Adds workers to a running pool until it has `workerCount`; a pool with
    // as many already is left alone. False when the pool is not running or a
    // worker could not be started.
    [[nodiscard]] bool GrowTo(int workerCount);
    // Appends a job that runs once more than `delayMs` milliseconds have passed
    // (at once for 0) and wakes a worker. False, adding nothing, when the pool
    // has no workers (never started, or stopped). `keepAlive`, when given, is
    // held while the job waits and runs, so the context outlives a worker that
    // Stop had to leave behind.
    bool AddJob(JobFunction function, void* context, uint64_t value, uint32_t delayMs,
                std::shared_ptr<void> keepAlive = nullptr);
    // Wakes idle workers, one per job not yet taken, to look for due jobs now;
    // for a short while they also wait for jobs that are about to become due
    // instead of sleeping a whole poll interval. Used when new work arrives for
    // a rescheduling job.
    void WakeWorkers();
    // Ends every worker: discards all jobs, asks the workers to leave and waits
    // until all have ended, at most `waitSeconds` in all. A worker still inside
    // a job then is detached and ends by itself after that job; its attempt to
    // add the job again fails. `pumpMessages` is accepted for the callers'
    // sake; there is no message queue to serve here.
    void Stop(bool pumpMessages, int waitSeconds);

    int GetWorkerCount() const;
    const std::string& GetName() const { return name_; }

    // Replaces the millisecond tick (tests of the wrap rules).
    void SetTickSource(TickSource tick);

  private:
    struct State;
    struct Worker;

    bool StartWorker(const std::shared_ptr<Worker>& worker);
    static void WorkerThreadFunction(std::shared_ptr<State> state, std::shared_ptr<Worker> worker);

    mutable std::mutex stateLock_;  // guards everything below
    std::shared_ptr<State> state_;  // shared with the worker threads
    std::vector<std::shared_ptr<Worker>> workers_;
    std::string name_;
    TickSource tick_;
};
