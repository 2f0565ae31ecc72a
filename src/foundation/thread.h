#pragma once
// CThread: the base of every worker that owns its own loop. A subclass fills in
// the hooks; the base runs them on a new thread in a fixed order:
//   OnInitialize, then OnRun repeatedly until it returns false (OnError) or a
//   stop is requested (OnStop), then OnFinalize.
// OnInitialize returning false runs OnError and OnFinalize only. The stop flag
// is read only between two OnRun calls: an OnRun that blocks must be woken by
// the subclass's Stop override.
//
// Start, Wait and the destructor belong to the owner's thread; Stop may be
// called from any thread. After the body has ended the object may be started
// again.
//
// A thread cannot be killed. A worker that outlives its owner's wait keeps
// running until its body ends; an owner that must let go of such a worker
// starts it with a keep-alive (normally a shared_ptr to the worker itself),
// drops its own reference, and the body releases the last one when it ends.
// The destructor then runs on the body's own thread and detaches it.
//
// Subclasses must stop and wait for the body in their own destructor (or rely
// on the keep-alive): the base destructor runs after the subclass is gone, so
// a body still calling hooks at that point would use a destroyed object.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class CThread {
  public:
    static constexpr int kDestructorWaitSeconds = 2;
    static constexpr int kWaitPollMilliseconds = 10;
    static constexpr size_t kOsNameLength = 15;  // bytes of a name the OS keeps

    CThread() = default;
    // Requests a stop and waits up to 2 seconds for the body (base Wait, with
    // its log line on a time-out). A body that is still running then is
    // joined; when the destructor runs on the body's own thread (the keep-alive
    // was the last owner) the thread is detached instead.
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // Starts the thread under `name` (null: unnamed). False when a thread is
    // already running (it is left untouched), when OnPrepare refuses (nothing
    // changes), or when no thread can be made. `keepAlive`, when given, is held
    // by the thread until its body has ended; the caller must still hold its own
    // reference to the object while Start runs.
    bool Start(const char* name, std::shared_ptr<void> keepAlive = nullptr);
    // Names the object and, while the body runs, its OS thread (the OS keeps
    // the first 15 bytes). A null name does nothing.
    void SetName(const char* name);

    // Requests the loop to end after the current OnRun. Never blocks; does
    // nothing while no body runs.
    virtual void Stop();
    // Waits up to `seconds` for the body to end, polling every 10 ms. True when
    // it has ended (or was never started); false, with the log line
    // "<name> : FALSE", otherwise. 0 seconds on a running body fails at once.
    virtual bool Wait(int seconds);

    std::string GetName() const;
    // True before the first Start and after the body has ended.
    bool IsFinished() const { return finished_.load(); }
    // The kernel id of the body's thread (valid once Start has returned true).
    uint32_t GetThreadId() const { return threadId_.load(); }

  protected:
    // On the caller of Start, before the thread exists; false cancels Start.
    virtual bool OnPrepare() { return true; }
    virtual bool OnInitialize() { return true; }
    virtual bool OnRun() { return true; }
    virtual void OnFinalize() {}
    virtual void OnStop() {}
    virtual void OnError() {}

    bool IsStopRequested() const { return stopRequested_.load(); }

  private:
    void Body(std::shared_ptr<void> keepAlive);
    // The base Wait, also used by the destructor whatever the subclass overrides.
    bool WaitBase(int seconds);
    // Joins an ended body's thread (detaches it when called on that thread).
    void ReapThread();

    mutable std::mutex nameLock_;
    std::string name_;  // guarded by nameLock_

    std::mutex handleLock_;                // guards thread_ and running_ changes
    std::condition_variable idPublished_;  // the body has written threadId_
    std::thread thread_;                   // joinable until reaped by the owner
    std::atomic<bool> running_{false};     // a started body has not yet ended
    std::atomic<uint32_t> threadId_{0};
    std::atomic<bool> finished_{true};
    std::atomic<bool> stopRequested_{true};
};

namespace CThreadUtil {
// Names the calling thread (the OS keeps 15 bytes) and logs
// "INFO - '<name>' (<threadId>) Thread Created.". Call it on the thread to name.
void SetThreadName(uint32_t threadId, const char* name);
// The kernel id of the calling thread.
uint32_t CurrentThreadId();
}  // namespace CThreadUtil
