#include "foundation/simple_thread_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <optional>
#include <thread>

#include "foundation/auto_reset_event.h"
#include "foundation/date_time.h"
#include "foundation/logger.h"
#include "foundation/thread.h"

namespace {

constexpr const char* kDefaultPoolName = "ThreadPool";
constexpr const char* kWorkerFunctionName = "CSimpleThreadPool::WorkerThreadFunction";

struct Job {
    uint64_t id = 0;
    CSimpleThreadPool::JobFunction function = nullptr;
    void* context = nullptr;
    uint64_t value = 0;
    bool taken = false;
    uint32_t delay = 0;
    uint32_t addedAt = 0;
    std::shared_ptr<void> keepAlive;  // what the context needs while the job exists
};

// Milliseconds until a waiting job is due; 0 when it is due now.
uint32_t DueIn(const Job& job, uint32_t now) {
    if (job.delay == 0 || now < job.addedAt) {
        return 0;  // no delay, or the tick wrapped since the job was added
    }
    const uint32_t elapsed = now - job.addedAt;
    return elapsed > job.delay ? 0 : job.delay - elapsed + 1;
}

}  // namespace

struct CSimpleThreadPool::State {
    std::string name;
    TickSource tick;
    std::atomic<bool> running{true};
    std::atomic<uint32_t> hurryUntil{0};
    std::atomic<bool> hurry{false};

    std::mutex queueLock;
    std::list<Job> jobs;  // guarded by queueLock, oldest first
    uint64_t nextJobId = 1;

    std::mutex doneLock;
    std::condition_variable done;  // a worker thread has ended

    // Marks the first due job taken and returns a copy of it; otherwise
    // `nextDue` gets the time until the earliest waiting job is due.
    std::optional<Job> TakeJob(uint32_t& nextDue) {
        std::lock_guard<std::mutex> guard(queueLock);
        const uint32_t now = tick();
        nextDue = UINT32_MAX;
        for (Job& job : jobs) {
            if (job.taken) {
                continue;
            }
            const uint32_t dueIn = DueIn(job, now);
            if (dueIn == 0) {
                job.taken = true;
                return job;
            }
            nextDue = std::min(nextDue, dueIn);
        }
        return std::nullopt;
    }

    size_t WaitingJobCount() {
        std::lock_guard<std::mutex> guard(queueLock);
        return static_cast<size_t>(
            std::count_if(jobs.begin(), jobs.end(), [](const Job& job) { return !job.taken; }));
    }

    void RemoveJob(uint64_t id) {
        std::lock_guard<std::mutex> guard(queueLock);
        jobs.remove_if([id](const Job& job) { return job.id == id; });
    }
};

struct CSimpleThreadPool::Worker {
    int index = 0;
    std::atomic<bool> busy{false};
    std::atomic<uint32_t> busySince{0};
    CAutoResetEvent wake;
    std::thread thread;
    std::atomic<bool> threadRunning{false};  // guarded by State::doneLock for waiters
};

CSimpleThreadPool::CSimpleThreadPool() : tick_(&GetTickCount32) {}

CSimpleThreadPool::~CSimpleThreadPool() {
    Stop(true, kStopWaitSeconds);
}

void CSimpleThreadPool::SetTickSource(TickSource tick) {
    std::lock_guard<std::mutex> guard(stateLock_);
    tick_ = tick ? tick : &GetTickCount32;
}

int CSimpleThreadPool::GetWorkerCount() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return static_cast<int>(workers_.size());
}

bool CSimpleThreadPool::Start(const std::string& name, int workerCount) {
    std::lock_guard<std::mutex> guard(stateLock_);
    name_ = name.empty() ? kDefaultPoolName : name;
    // Each run has state of its own: a worker detached by an earlier Stop keeps
    // the old state and never touches the new job list.
    state_ = std::make_shared<State>();
    state_->name = name_;
    state_->tick = tick_;
    workers_.clear();
    for (int index = 0; index < workerCount; ++index) {
        auto worker = std::make_shared<Worker>();
        worker->index = index;
        workers_.push_back(worker);
        StartWorker(worker);
    }
    return true;
}

bool CSimpleThreadPool::GrowTo(int workerCount) {
    std::lock_guard<std::mutex> guard(stateLock_);
    if (!state_ || !state_->running || workers_.empty()) {
        return false;
    }
    bool started = true;
    while (static_cast<int>(workers_.size()) < workerCount) {
        auto worker = std::make_shared<Worker>();
        worker->index = static_cast<int>(workers_.size());
        workers_.push_back(worker);
        started = StartWorker(worker) && started;
    }
    return started;
}

bool CSimpleThreadPool::StartWorker(const std::shared_ptr<Worker>& worker) {
    if (worker->thread.joinable()) {
        worker->thread.join();  // the old thread has ended; only its handle is left
    }
    worker->threadRunning = true;
    try {
        worker->thread = std::thread(&CSimpleThreadPool::WorkerThreadFunction, state_, worker);
    } catch (const std::system_error&) {
        worker->threadRunning = false;  // the next AddJob tries again
        return false;
    }
    return true;
}

void CSimpleThreadPool::WorkerThreadFunction(std::shared_ptr<State> state,
                                             std::shared_ptr<Worker> worker) {
    CThreadUtil::SetThreadName(CThreadUtil::CurrentThreadId(), state->name.c_str());
    LogSource{__FILE__, kWorkerFunctionName, __LINE__, nullptr}.PrintDefault(
        "[%s] Worker%d started\r\n", state->name.c_str(), worker->index);

    while (state->running) {
        uint32_t nextDue = UINT32_MAX;
        if (std::optional<Job> job = state->TakeJob(nextDue)) {
            worker->busySince = state->tick();
            worker->busy = true;
            try {
                job->function(job->context, job->value);
            } catch (...) {
                LogSource{__FILE__, kWorkerFunctionName, __LINE__, nullptr}.PrintDefault(
                    "[CSimpleThreadPool] ERROR - Exception raised in worker function\n");
            }
            state->RemoveJob(job->id);
            continue;
        }
        worker->busy = false;
        uint32_t waitMs = kIdlePollMs;
        // Right after new work was announced, a job that is about to become due
        // (a rescheduled delivery pass) is waited for rather than polled for.
        if (state->hurry && state->tick() - state->hurryUntil.load() > UINT32_MAX / 2) {
            waitMs = std::min(waitMs, nextDue);
        }
        worker->wake.Wait(std::chrono::milliseconds(waitMs));
    }

    LogSource{__FILE__, kWorkerFunctionName, __LINE__, nullptr}.PrintDefault(
        "[%s] Worker%d stopped\r\n", state->name.c_str(), worker->index);
    {
        std::lock_guard<std::mutex> guard(state->doneLock);
        worker->threadRunning = false;
    }
    state->done.notify_all();
}

bool CSimpleThreadPool::AddJob(JobFunction function, void* context, uint64_t value,
                               uint32_t delayMs, std::shared_ptr<void> keepAlive) {
    std::lock_guard<std::mutex> guard(stateLock_);
    if (workers_.empty() || !function) {
        return false;
    }
    {
        std::lock_guard<std::mutex> queueGuard(state_->queueLock);
        Job job;
        job.id = state_->nextJobId++;
        job.function = function;
        job.context = context;
        job.value = value;
        job.delay = delayMs;
        job.addedAt = state_->tick();
        job.keepAlive = std::move(keepAlive);
        state_->jobs.push_back(std::move(job));
    }
    // Wake the first worker; when it has been stuck in one job for a second or
    // more, wake the next one too, and so on.
    const uint32_t now = state_->tick();
    for (const auto& worker : workers_) {
        if (!worker->threadRunning) {
            StartWorker(worker);
            worker->wake.Set();
            break;
        }
        worker->wake.Set();
        if (!worker->busy || now - worker->busySince.load() < kLongJobMs) {
            break;
        }
    }
    return true;
}

void CSimpleThreadPool::WakeWorkers() {
    std::lock_guard<std::mutex> guard(stateLock_);
    if (!state_ || workers_.empty()) {
        return;
    }
    state_->hurryUntil = state_->tick() + kHurryWindowMs;
    state_->hurry = true;
    // One idle worker per job not yet taken: waking more only has them find
    // nothing, and with frequent calls those wake-ups cost more than the work.
    size_t waiting = state_->WaitingJobCount();
    for (const auto& worker : workers_) {
        if (waiting == 0) {
            break;
        }
        if (!worker->busy) {
            worker->wake.Set();
            --waiting;
        }
    }
}

void CSimpleThreadPool::Stop(bool /*pumpMessages*/, int waitSeconds) {
    std::vector<std::shared_ptr<Worker>> workers;
    std::shared_ptr<State> state;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (workers_.empty()) {
            return;
        }
        workers.swap(workers_);
        state = state_;
    }
    std::list<Job> discarded;  // released outside the lock: a job's keep-alive may be the last
    {
        std::lock_guard<std::mutex> guard(state->queueLock);
        discarded.swap(state->jobs);
    }
    discarded.clear();
    if (!state->running.exchange(false)) {
        return;
    }
    for (const auto& worker : workers) {
        worker->wake.Set();
    }
    // One deadline for all workers: a pool of stuck workers still returns
    // within the wait, not after one wait per worker.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    for (const auto& worker : workers) {
        if (!worker->thread.joinable()) {
            continue;
        }
        bool ended;
        {
            std::unique_lock<std::mutex> lock(state->doneLock);
            ended = state->done.wait_until(lock, deadline, [&] { return !worker->threadRunning; });
        }
        if (ended) {
            worker->thread.join();
        } else {
            SX_LOG(
                "ERROR - [%s] Worker%d did not stop within %d seconds; it is left to end "
                "after its job\r\n",
                state->name.c_str(), worker->index, waitSeconds);
            worker->thread.detach();  // it holds the state and its record until it ends
        }
    }
}
