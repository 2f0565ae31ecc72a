#pragma once
// An auto-reset event: Set wakes one waiter (or the next one to wait), and the
// event resets itself when a wait consumes it. Any thread may Set or Wait.

#include <chrono>
#include <condition_variable>
#include <mutex>

class CAutoResetEvent {
  public:
    void Set() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            signalled_ = true;
        }
        condition_.notify_one();
    }

    // True when the event was set within `timeout`; the event is reset again.
    bool Wait(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool set = condition_.wait_for(lock, timeout, [this] { return signalled_; });
        signalled_ = false;
        return set;
    }

  private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool signalled_ = false;  // guarded by mutex_
};
