#pragma once
// CThread: the base of every worker that owns its own loop. A subclass fills in
// the hooks; the base runs them on a new thread in a fixed order:
//   OnInitialize, then OnRun repeatedly until it returns false (OnError) or a
//   stop is requested (OnStop), then OnFinalize.
// The stop flag is read only between two OnRun calls: an OnRun that blocks must
// be woken by the subclass's Stop override.
//
// Start, Wait and the destructor belong to the owner's thread; Stop may be
// called from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class CThread {
  public:
    CThread();
    // Requests a stop and waits up to 2 seconds for the body (base Wait). A body
    // that is still running then is joined: the object must outlive its thread
    // unless Start was given a keep-alive owner.
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // Starts the thread under `name` (null: unnamed). False when a thread is
    // already running, when OnPrepare refuses, or when no thread can be made.
    // `keepAlive`, when given, is held by the thread until its body has ended,
    // so an owner may drop a worker whose wait timed out (it is then detached).
    bool Start(const char* name, std::shared_ptr<void> keepAlive = nullptr);
    // Names the object and the current OS thread of the body (15 bytes shown).
    void SetName(const char* name);

    // Requests the loop to end after the current OnRun. Never blocks.
    virtual void Stop();
    // Waits up to `seconds` for the body to end. True when it has ended (or was
    // never started); false, with the log line "<name> : FALSE", otherwise.
    virtual bool Wait(int seconds);

    const std::string& GetName() const { return name_; }
    bool IsFinished() const { return finished_.load(); }
    uint32_t GetThreadId() const { return threadId_.load(); }

  protected:
    virtual bool OnPrepare() { return true; }
    virtual bool OnInitialize() { return true; }
    virtual bool OnRun() { return true; }
    virtual void OnFinalize() {}
    virtual void OnStop() {}
    virtual void OnError() {}

    bool IsStopRequested() const { return stopRequested_.load(); }

  private:
    void Body(std::shared_ptr<void> keepAlive);
    bool WaitBase(int seconds);

    std::string name_;
    std::mutex handleLock_;  // guards thread_ between Start and the end of the body
    std::thread thread_;
    std::atomic<bool> running_{false};  // a started body has not yet ended
    std::atomic<uint32_t> threadId_{0};
    std::atomic<bool> finished_{true};
    std::atomic<bool> stopRequested_{true};
};

namespace CThreadUtil {
// Names the calling thread (the pthread name keeps 15 bytes) and logs
// "INFO - '<name>' (<id>) Thread Created.".
void SetThreadName(uint32_t threadId, const char* name);
// The kernel id of the calling thread.
uint32_t CurrentThreadId();
}  // namespace CThreadUtil
