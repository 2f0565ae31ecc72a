#pragma once
// The lock that shared objects embed: re-entrant for the thread that holds it,
// no time-out. Take it with a scoped guard (std::lock_guard<CLock>); Lock and
// Unlock are there for the few places that must hand it across a scope.

#include <mutex>

class CLock {
  public:
    CLock() = default;
    virtual ~CLock() = default;
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

    void Lock() { mutex_.lock(); }
    bool Unlock() {
        mutex_.unlock();
        return true;
    }

    // BasicLockable, for std::lock_guard and std::unique_lock.
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

  private:
    std::recursive_mutex mutex_;
};
