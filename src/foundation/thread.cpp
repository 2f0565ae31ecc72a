#include "foundation/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "foundation/logger.h"

namespace {

std::string OsThreadName(const char* name) {
    std::string shortName(name);
    if (shortName.size() > CThread::kOsNameLength) {
        shortName.resize(CThread::kOsNameLength);
    }
    return shortName;
}

}  // namespace

CThread::~CThread() {
    if (running_.load()) {
        stopRequested_ = true;
    }
    WaitBase(kDestructorWaitSeconds);
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(handleLock_);
        thread = std::move(thread_);
    }
    if (!thread.joinable()) {
        return;
    }
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // the keep-alive was the last owner: this is the body's thread
    } else {
        thread.join();  // blocks while a body overruns the wait
    }
}

bool CThread::Start(const char* name, std::shared_ptr<void> keepAlive) {
    if (running_.load()) {
        return false;
    }
    if (!OnPrepare()) {
        return false;
    }
    ReapThread();  // a previous body has ended; its thread may still need a join
    if (name != nullptr) {
        std::lock_guard<std::mutex> lock(nameLock_);
        name_ = name;  // the body names its OS thread from it before any hook runs
    }

    std::unique_lock<std::mutex> lock(handleLock_);
    threadId_ = 0;
    finished_ = false;
    stopRequested_ = false;
    running_ = true;
    try {
        thread_ = std::thread(
            [this, keepAlive = std::move(keepAlive)]() mutable { Body(std::move(keepAlive)); });
    } catch (const std::system_error&) {
        running_ = false;
        finished_ = true;
        stopRequested_ = true;
        return false;
    }
    // The body ends by taking handleLock_, so it cannot mark itself ended before
    // thread_ holds its handle. Waiting for its id makes GetThreadId valid now.
    idPublished_.wait(lock, [this] { return threadId_.load() != 0; });
    return true;
}

void CThread::SetName(const char* name) {
    if (name == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(nameLock_);
        name_ = name;
    }
    const std::string osName = OsThreadName(name);
    if (running_.load() && threadId_.load() == CThreadUtil::CurrentThreadId()) {
        pthread_setname_np(pthread_self(), osName.c_str());
        return;
    }
    // From the owner: the handle stays valid until the owner reaps it, even
    // when the body has just ended (naming an ended thread merely fails).
    std::lock_guard<std::mutex> lock(handleLock_);
    if (running_.load() && thread_.joinable()) {
        pthread_setname_np(thread_.native_handle(), osName.c_str());
    }
}

std::string CThread::GetName() const {
    std::lock_guard<std::mutex> lock(nameLock_);
    return name_;
}

void CThread::Stop() {
    if (running_.load()) {
        stopRequested_ = true;
    }
}

bool CThread::Wait(int seconds) {
    return WaitBase(seconds);
}

bool CThread::WaitBase(int seconds) {
    if (!running_.load()) {
        return true;
    }
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto limit = std::chrono::seconds(seconds > 0 ? seconds : 0);
    const int maxPolls = seconds > 0 ? seconds * (1000 / kWaitPollMilliseconds) : 0;
    for (int poll = 0; poll < maxPolls; ++poll) {
        if (finished_.load() && !running_.load()) {
            ReapThread();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitPollMilliseconds));
        if (Clock::now() - start >= limit) {
            break;
        }
    }
    // A body that ended during the last sleep still counts as ended.
    if (finished_.load() && !running_.load()) {
        return true;
    }
    SX_LOG_AS("CThread::Wait", "%s : FALSE\n", GetName().c_str());
    return false;
}

void CThread::ReapThread() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(handleLock_);
        if (running_.load()) {
            return;
        }
        thread = std::move(thread_);
    }
    if (!thread.joinable()) {
        return;
    }
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();  // the body has ended: at most its last statements remain
    }
}

void CThread::Body(std::shared_ptr<void> keepAlive) {
    const std::string name = GetName();
    if (!name.empty()) {
        pthread_setname_np(pthread_self(), OsThreadName(name.c_str()).c_str());
    }
    {
        std::lock_guard<std::mutex> lock(handleLock_);
        threadId_ = CThreadUtil::CurrentThreadId();
    }
    idPublished_.notify_all();

    if (!OnInitialize()) {
        OnError();
    } else if (stopRequested_.load()) {
        OnStop();
    } else {
        for (;;) {
            if (!OnRun()) {
                OnError();
                break;
            }
            if (stopRequested_.load()) {
                OnStop();
                break;
            }
        }
    }
    OnFinalize();

    {
        std::lock_guard<std::mutex> lock(handleLock_);
        running_ = false;
        finished_ = true;
    }
    // Releasing the keep-alive may destroy this object (its destructor then
    // detaches this thread): nothing below may touch a member.
    keepAlive.reset();
}

namespace CThreadUtil {

void SetThreadName(uint32_t threadId, const char* name) {
    const char* shown = name != nullptr ? name : "";
    SX_LOG("INFO - '%s' (%u) Thread Created.", shown, threadId);
    pthread_setname_np(pthread_self(), OsThreadName(shown).c_str());
}

uint32_t CurrentThreadId() {
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

}  // namespace CThreadUtil
