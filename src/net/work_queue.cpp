#include "net/work_queue.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

CWorkCount::CWorkCount() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE)) {}

CWorkCount::~CWorkCount() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool CWorkCount::Watch(int epoll, uint64_t data) {
    epoll_event event{};
    // Exclusive: one wake-up wakes one sleeping set, not every one.
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.u64 = data;
    if (fd_ < 0 || ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd_, &event) != 0) {
        return false;
    }
    ++watchers_;
    return true;
}

bool CWorkCount::Add() {
    const uint64_t one = 1;
    return fd_ >= 0 && ::write(fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one);
}

void CWorkCount::Take() {
    uint64_t one = 0;
    // Cannot fail: the count equals the items queued, and one is being popped.
    if (::read(fd_, &one, sizeof one) < 0) {
        // Nothing to undo: the item is served all the same.
    }
}

void CWorkCount::WakeAll() {
    // Each write wakes one set that sleeps, or, when none does, marks every set
    // readable for its next wait; nothing reads the count any more, so it never
    // runs out.
    for (size_t i = 0; i <= watchers_; ++i) {
        if (!Add()) {
            break;  // the count is at its limit: readable anyway
        }
    }
}
