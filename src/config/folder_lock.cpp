#include "config/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace {

constexpr std::chrono::milliseconds kRetryPause{10};

// The folders this process holds: one descriptor each, counted per guard.
struct HeldFolder {
    int fd = -1;
    int depth = 0;
};

// Serialises the threads of this process (flock alone would not: a lock taken
// through another descriptor of the same process would wait for itself).
std::recursive_mutex& ProcessLock() {
    static std::recursive_mutex lock;
    return lock;
}

std::map<std::string, HeldFolder>& HeldFolders() {
    static std::map<std::string, HeldFolder> folders;  // guarded by ProcessLock()
    return folders;
}

}  // namespace

CFolderLock::CFolderLock(const std::string& folder, std::chrono::milliseconds wait)
    : folder_(folder) {
    ProcessLock().lock();
    HeldFolder& held = HeldFolders()[folder_];
    if (held.depth > 0) {
        ++held.depth;
        locked_ = true;
        return;
    }
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error_ = std::strerror(errno);
    } else {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) ||
                std::chrono::steady_clock::now() >= deadline) {
                error_ = errno == EWOULDBLOCK ? "timed out waiting for another program to finish"
                                              : std::strerror(errno);
                break;
            }
            std::this_thread::sleep_for(kRetryPause);
        }
        if (error_.empty()) {
            held.fd = fd;
            held.depth = 1;
            locked_ = true;
            return;
        }
        ::close(fd);
    }
    HeldFolders().erase(folder_);
    ProcessLock().unlock();
}

CFolderLock::~CFolderLock() {
    if (!locked_) {
        return;
    }
    auto held = HeldFolders().find(folder_);
    if (held != HeldFolders().end() && --held->second.depth == 0) {
        ::close(held->second.fd);  // closing the last descriptor releases the flock
        HeldFolders().erase(held);
    }
    ProcessLock().unlock();
}
