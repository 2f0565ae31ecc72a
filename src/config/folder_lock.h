#pragma once
// CFolderLock holds the exclusive lock of a folder (flock on the folder
// itself) for as long as the guard lives, so that programs changing the files
// in it (the agent, its control command, a second control command) take
// turns: each reads the file again under the lock, changes it and replaces it
// before the next one reads.
//
// Within one process the lock is re-entrant: a guard taken while the same
// thread already holds the folder's lock passes at once. Guards of other
// threads wait as other processes do. A guard must end on the thread that
// took it.

#include <chrono>
#include <string>

class CFolderLock {
  public:
    // How long a guard waits for another holder before it gives up.
    static constexpr std::chrono::milliseconds kDefaultWait{10000};

    // Takes the lock of `folder`, waiting at most `wait`. IsLocked tells
    // whether it was taken; GetError why not.
    explicit CFolderLock(const std::string& folder, std::chrono::milliseconds wait = kDefaultWait);
    ~CFolderLock();
    CFolderLock(const CFolderLock&) = delete;
    CFolderLock& operator=(const CFolderLock&) = delete;

    [[nodiscard]] bool IsLocked() const { return locked_; }
    // The reason the lock was not taken ("Permission denied", "timed out
    // waiting for another program"); empty when it was.
    const std::string& GetError() const { return error_; }

  private:
    std::string folder_;
    bool locked_ = false;
    std::string error_;
};
