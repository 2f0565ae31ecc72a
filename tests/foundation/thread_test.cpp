/*
 * Tests CThread's lifecycle hooks. RecordingThread overrides each hook to append its name to a
 * locked event list, and Gate lets the test hold a hook until it chooses to release it. The
 * fixture replaces the process logger with one writing into a fresh temporary folder, so tests can
 * read the log file back. The cases cover hook order on success and on each failure, Start on a
 * running thread, Stop before the first run, a restart and Wait timeouts. They also cover OS
 * thread naming, CThreadUtil naming, and a worker kept alive by its own body after the owner drops
 * it.
 */
#include "foundation/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logger.h"

namespace {

using namespace std::chrono_literals;

// A one-shot latch the test opens to let a hook go on.
class Gate {
  public:
    // open_ only ever goes from false to true, so once opened, every later Pass returns at once.
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // False when the gate stayed closed for 5 seconds.
    bool Pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 5s, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Records every hook call; behaviour is set by the fields before Start.
class RecordingThread : public CThread {
  public:
    // Stops and waits here, before CThread's destructor runs, so the body cannot call hooks on a
    // half-destroyed object.
    ~RecordingThread() override {
        Stop();
        Wait(5);
    }

    bool prepareResult = true;
    bool initializeResult = true;
    int runsBeforeFailure = -1;  // OnRun returns false on this call (counted from 0)
    // Gates let a test hold the body inside OnInitialize or inside each OnRun call.
    Gate* initializeGate = nullptr;
    Gate* runGate = nullptr;

    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(eventsLock_);
        return events_;
    }
    std::string BodyThreadName() {
        std::lock_guard<std::mutex> lock(eventsLock_);
        return bodyThreadName_;
    }
    // Returns once OnRun has been entered at least once, or false after 5 s.
    bool WaitForRun() {
        std::unique_lock<std::mutex> lock(eventsLock_);
        return ran_.wait_for(lock, 5s, [this] { return runs_ > 0; });
    }

  protected:
    bool OnPrepare() override {
        Record("Prepare");
        return prepareResult;
    }
    bool OnInitialize() override {
        Record("Initialize");
        if (initializeGate != nullptr) {
            initializeGate->Pass();
        }
        return initializeResult;
    }
    bool OnRun() override {
        int run;
        {
            std::lock_guard<std::mutex> lock(eventsLock_);
            // Only the first run is recorded, so the event list does not depend on how often OnRun
            // loops; the OS name is read from inside the body thread.
            if (runs_ == 0) {
                events_.push_back("Run");
                char name[32] = {};
                pthread_getname_np(pthread_self(), name, sizeof(name));
                bodyThreadName_ = name;
            }
            // run is the 0-based index of this call.
            run = runs_++;
        }
        ran_.notify_all();
        // With runsBeforeFailure at 2, the third call returns false, and "run fails" expects Run,
        // Error, Finalize.
        if (run == runsBeforeFailure) {
            return false;
        }
        if (runGate != nullptr) {
            runGate->Pass();
        } else {
            // A short sleep keeps the loop from spinning.
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    void OnFinalize() override { Record("Finalize"); }
    void OnStop() override { Record("Stop"); }
    void OnError() override { Record("Error"); }

  private:
    void Record(const char* event) {
        std::lock_guard<std::mutex> lock(eventsLock_);
        events_.push_back(event);
    }

    std::mutex eventsLock_;
    std::condition_variable ran_;
    std::vector<std::string> events_;  // guarded by eventsLock_; "Run" only once
    std::string bodyThreadName_;
    int runs_ = 0;
};

using Events = std::vector<std::string>;

// Routes the process log into a temp folder so that log lines can be read.
class ThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so pattern becomes the folder's path.
        char pattern[] = "/tmp/sentinex-thread-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        auto logger = std::make_unique<CGenericLogger>("thread_test", folder_);
        logger->SetLevelFlags(1, LOGF_FUNCTION | LOGF_FILE);
        logger->SetFileTimeStamps(false);
        ResetProcessLogger(std::move(logger));
    }
    void TearDown() override {
        // The process logger is cleared before the folder it wrote into is deleted.
        ResetProcessLogger(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::string LogText() {
        CGenericLogger* logger = GetProcessLogger();
        // No logger or no file yet means nothing has been logged, which reads as empty text.
        if (logger == nullptr || logger->GetFilePath().empty()) {
            return "";
        }
        std::ifstream in(logger->GetFilePath(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string folder_;
};

TEST_F(ThreadTest, HooksRunInOrder) {
    struct Case {
        const char* label;
        bool prepare;
        bool initialize;
        int failingRun;
        bool started;
        Events events;
    } cases[] = {
        {"prepare refuses", false, true, -1, false, {"Prepare"}},
        {"initialize fails", true, false, -1, true, {"Prepare", "Initialize", "Error", "Finalize"}},
        {"run fails", true, true, 2, true, {"Prepare", "Initialize", "Run", "Error", "Finalize"}},
    };
    for (const auto& c : cases) {
        RecordingThread thread;
        thread.prepareResult = c.prepare;
        thread.initializeResult = c.initialize;
        thread.runsBeforeFailure = c.failingRun;
        EXPECT_EQ(thread.Start("worker"), c.started) << c.label;
        EXPECT_TRUE(thread.Wait(5)) << c.label;
        EXPECT_TRUE(thread.IsFinished()) << c.label;
        EXPECT_EQ(thread.Events(), c.events) << c.label;
        EXPECT_EQ(thread.GetName(), c.started ? "worker" : "") << c.label;
    }
    // No Wait timed out in these cases, so no FALSE line may appear.
    EXPECT_EQ(LogText().find(": FALSE"), std::string::npos);
}

TEST_F(ThreadTest, StartOnARunningThreadLeavesItAlone) {
    Gate gate;
    RecordingThread thread;
    thread.runGate = &gate;
    ASSERT_TRUE(thread.Start("first"));
    ASSERT_TRUE(thread.WaitForRun());
    const uint32_t id = thread.GetThreadId();
    EXPECT_NE(id, 0u);

    // The second Start is refused, and the first thread's name and id are kept.
    EXPECT_FALSE(thread.Start("second"));
    EXPECT_EQ(thread.GetName(), "first");
    EXPECT_EQ(thread.GetThreadId(), id);
    EXPECT_FALSE(thread.IsFinished());

    // Stop is requested while the body is held in the gate; the expected events then end with Stop
    // and Finalize, without Error.
    thread.Stop();
    gate.Open();
    EXPECT_TRUE(thread.Wait(5));
    EXPECT_EQ(thread.Events(), (Events{"Prepare", "Initialize", "Run", "Stop", "Finalize"}));
}

TEST_F(ThreadTest, StopBeforeTheFirstRun) {
    Gate gate;
    RecordingThread thread;
    thread.initializeGate = &gate;
    ASSERT_TRUE(thread.Start("worker"));
    // Stop is requested while OnInitialize is held, so OnRun never runs.
    thread.Stop();
    gate.Open();
    EXPECT_TRUE(thread.Wait(5));
    EXPECT_EQ(thread.Events(), (Events{"Prepare", "Initialize", "Stop", "Finalize"}));
}

TEST_F(ThreadTest, CanBeStartedAgainAfterItsBodyEnded) {
    RecordingThread thread;
    thread.initializeResult = false;
    ASSERT_TRUE(thread.Start("worker"));
    ASSERT_TRUE(thread.Wait(5));
    // Changing the field between runs is possible because Wait confirmed the first body had ended.
    thread.initializeResult = true;
    ASSERT_TRUE(thread.Start("worker"));
    ASSERT_TRUE(thread.WaitForRun());
    thread.Stop();
    EXPECT_TRUE(thread.Wait(5));
    EXPECT_EQ(thread.Events(), (Events{"Prepare", "Initialize", "Error", "Finalize", "Prepare",
                                       "Initialize", "Run", "Stop", "Finalize"}));
}

TEST_F(ThreadTest, WaitLogsTheNameOnATimeOut) {
    RecordingThread idle;
    EXPECT_TRUE(idle.Wait(0));  // never started: no log line
    EXPECT_TRUE(idle.Wait(1));
    EXPECT_EQ(LogText().find(": FALSE"), std::string::npos);

    Gate gate;
    RecordingThread thread;
    thread.runGate = &gate;
    ASSERT_TRUE(thread.Start("busy-worker"));
    ASSERT_TRUE(thread.WaitForRun());
    // A zero and a negative limit both return false without blocking while the body is held, and
    // each logs a line naming the thread.
    EXPECT_FALSE(thread.Wait(0));
    EXPECT_FALSE(thread.Wait(-1));
    EXPECT_NE(LogText().find("[CThread::Wait]busy-worker : FALSE"), std::string::npos) << LogText();

    thread.Stop();
    gate.Open();
    EXPECT_TRUE(thread.Wait(5));
}

TEST_F(ThreadTest, NamesTheOsThread) {
    struct Case {
        const char* name;
        const char* osName;
    } cases[] = {{"CHttpServer", "CHttpServer"}, {"CWorkerThread-longer", "CWorkerThread-l"}};
    for (const auto& c : cases) {
        RecordingThread thread;
        ASSERT_TRUE(thread.Start(c.name));
        ASSERT_TRUE(thread.WaitForRun());
        thread.Stop();
        ASSERT_TRUE(thread.Wait(5));
        EXPECT_EQ(thread.GetName(), c.name);
        EXPECT_EQ(thread.BodyThreadName(), c.osName);
    }
}

TEST_F(ThreadTest, ThreadUtilNamesTheCallerAndLogs) {
    std::string shown;
    uint32_t id = 0;
    std::thread named([&] {
        // The id must differ from the process id, so it is the thread's own id.
        id = CThreadUtil::CurrentThreadId();
        CThreadUtil::SetThreadName(id, "EVENT_PUBLISHER_POOL");
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        shown = name;
    });
    named.join();
    EXPECT_NE(id, static_cast<uint32_t>(getpid()));
    // The OS name is cut to 15 characters, while the log line carries the full name.
    EXPECT_EQ(shown, "EVENT_PUBLISHER");
    const std::string expected = "[CThreadUtil::SetThreadName]INFO - 'EVENT_PUBLISHER_POOL' (" +
                                 std::to_string(id) + ") Thread Created.";
    EXPECT_NE(LogText().find(expected), std::string::npos) << LogText();
}

// A worker whose destructor reports the thread it ran on.
class KeptAliveThread : public RecordingThread {
  public:
    // References let the test see the destructor's effect after the object is gone.
    KeptAliveThread(std::mutex& lock, std::condition_variable& done, uint32_t& destroyedOn)
        : lock_(lock), done_(done), destroyedOn_(destroyedOn) {}
    ~KeptAliveThread() override {
        std::lock_guard<std::mutex> lock(lock_);
        // Records which thread ran the destructor.
        destroyedOn_ = CThreadUtil::CurrentThreadId();
        done_.notify_all();
    }

  private:
    std::mutex& lock_;
    std::condition_variable& done_;
    uint32_t& destroyedOn_;
};

TEST_F(ThreadTest, KeepAliveLetsTheOwnerDropAnOverrunningWorker) {
    std::mutex lock;
    std::condition_variable done;
    uint32_t destroyedOn = 0;
    Gate gate;
    auto worker = std::make_shared<KeptAliveThread>(lock, done, destroyedOn);
    worker->runGate = &gate;
    // The second argument gives the body a shared reference to the worker, keeping it alive while
    // the body runs.
    ASSERT_TRUE(worker->Start("overrun", worker));
    ASSERT_TRUE(worker->WaitForRun());
    const uint32_t bodyId = worker->GetThreadId();
    worker->Stop();
    // Wait(0) returning false confirms the body is still held when the owner lets go.
    EXPECT_FALSE(worker->Wait(0));
    worker.reset();  // the owner lets go; the body holds the last reference

    gate.Open();
    std::unique_lock<std::mutex> waitLock(lock);
    ASSERT_TRUE(done.wait_for(waitLock, 5s, [&] { return destroyedOn != 0; }));
    // The destructor ran on the body thread, once it dropped the last reference, not on the test
    // thread.
    EXPECT_EQ(destroyedOn, bodyId);
    EXPECT_NE(destroyedOn, CThreadUtil::CurrentThreadId());
}

}  // namespace
