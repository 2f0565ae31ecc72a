/*
 * Tests CSingleInstance, which lets one agent per executable name and canonical base folder hold a
 * lock file and a Unix socket, and lets later launches reach it through that socket. The cases
 * cover agents running side by side, hand-over to a running agent, command exchange with size
 * limits and timeouts, stale sockets, fallback from an unusable runtime folder to the base
 * folder's Run, and launches that must fail. RawClient opens bare connections that stay silent or
 * send late, to load the listener. Every test works in its own temporary base and runtime folders.
 */
#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/string_util.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using Outcome = CSingleInstance::CommandReply::Outcome;
using Result = CSingleInstance::AcquireResult;

namespace {

constexpr const char* kName = "sentinexd";
// Long enough for any answer the listener gives without a slow handler.
constexpr std::chrono::milliseconds kPatience = CSingleInstance::kCommandWait * 5;
// SO_RCVTIMEO takes whole seconds here, so kPatience is truncated to seconds.
constexpr time_t kPatienceSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(kPatience).count();

// A client of the agent's socket that sends when the test says so.
class RawClient {
  public:
    // The address is zero-initialised and the copy stops one byte short, so sun_path always ends
    // in a NUL even when the path is too long for it.
    explicit RawClient(const std::string& socketPath)
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        // The receive timeout makes Answer return what it has instead of blocking when the agent
        // stays silent.
        const timeval patience{kPatienceSeconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return connected_; }
    // Sends the whole command and the end of sending.
    bool Send(const std::string& command) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE, and shutting
        // down the write side tells the listener that the command is complete.
        return ::send(fd_, command.data(), command.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(command.size()) &&
               ::shutdown(fd_, SHUT_WR) == 0;
    }
    // What the agent sent before it closed (empty when it closed without an
    // answer or said nothing within kPatienceSeconds).
    std::string Answer() {
        std::string answer;
        char buffer[256];
        // Every round before the last delivers at least one byte, so kMaxAnswerBytes + 1 rounds
        // can gather more than the limit allows; reading stops at EOF, an error or the timeout.
        for (size_t round = 0; round <= CSingleInstance::kMaxAnswerBytes; ++round) {
            const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                break;
            }
            answer.append(buffer, static_cast<size_t>(n));
        }
        return answer;
    }

  private:
    int fd_;
    bool connected_ = false;
};

fs::perms ModeOf(const std::string& path) {
    // symlink_status reports a link's own mode rather than its target's.
    return fs::symlink_status(path).permissions();
}

}  // namespace

// Every test has its own base folder and runtime folder (made on Acquire).
class SingleInstanceTest : public ::testing::Test {
  protected:
    // Only the base folder is made; runtime_ stays absent, because Acquire creates it.
    void SetUp() override { fs::create_directories(base_); }

    TempFolder temp_;
    // temp_ is declared first, so it exists before base_ and runtime_ are built from it.
    const std::string base_ = temp_ / "base";
    const std::string runtime_ = temp_ / "run";
};

TEST_F(SingleInstanceTest, AgentsOnTwoBaseFoldersRunSideBySide) {
    const std::string otherBase = temp_ / "other";
    fs::create_directories(otherBase);
    CSingleInstance first(kName, base_, runtime_);
    CSingleInstance second(kName, otherBase, runtime_);
    first.SetCommandHandler([](const std::string&) { return std::string("first"); });
    second.SetCommandHandler([](const std::string&) { return std::string("second"); });
    ASSERT_EQ(first.Acquire(), Result::kAcquired);
    ASSERT_EQ(second.Acquire(), Result::kAcquired);

    // Two base folders give two socket paths in the same runtime folder, and each agent answers
    // with its own handler.
    EXPECT_NE(first.GetSocketPath(), second.GetSocketPath());
    EXPECT_EQ(CSingleInstance::SendCommand(first.GetSocketPath(), "Who"), "first");
    EXPECT_EQ(CSingleInstance::SendCommand(second.GetSocketPath(), "Who"), "second");
    for (const CSingleInstance* instance : {&first, &second}) {
        EXPECT_EQ(fs::path(instance->GetSocketPath()).parent_path(), runtime_);
        // The notice stays empty when nothing had to fall back.
        EXPECT_TRUE(instance->GetNotice().empty()) << instance->GetNotice();
    }
}

TEST_F(SingleInstanceTest, ASecondLaunchOnTheSameBaseFolderOpensTheFirstAndLearnsWhoRuns) {
    const std::string link = temp_ / "link";
    fs::create_directory_symlink(base_, link);
    const std::string canonicalBase = fs::canonical(base_).string();
    std::atomic<int> opens{0};
    CSingleInstance first(kName, base_, runtime_);
    first.SetOpenHandler([&] { ++opens; });
    ASSERT_EQ(first.Acquire(), Result::kAcquired);
    // The lock file holds the owner's pid and the canonical base folder, one per line.
    EXPECT_EQ(ReadWholeFile(first.GetLockPath()),
              FormatString("%ld\n%s\n", static_cast<long>(::getpid()), canonicalBase.c_str()));

    // Every spelling of the base folder is the same agent.
    const std::vector<std::string> spellings = {base_, base_ + "/", base_ + "/./", link,
                                                temp_ / "run/../base"};
    int expectedOpens = 0;
    for (const std::string& spelling : spellings) {
        SCOPED_TRACE(spelling);
        CSingleInstance second(kName, spelling, runtime_);
        EXPECT_EQ(second.Acquire(), Result::kOtherRuns);
        EXPECT_EQ(opens.load(), ++expectedOpens);  // answered before Acquire returned
        EXPECT_EQ(second.GetRunningPid(), ::getpid());
        EXPECT_EQ(second.GetRunningBaseFolder(), canonicalBase);
        // The first candidate path, in the runtime folder, is the same for every spelling.
        EXPECT_EQ(CSingleInstance::SocketPathsFor(kName, spelling, runtime_).front(),
                  first.GetSocketPath());
    }

    // Another executable name is another agent.
    CSingleInstance other("sentinex", base_, runtime_);
    EXPECT_EQ(other.Acquire(), Result::kAcquired);

    // Release frees the lock and the socket, so a new instance on the same base folder acquires.
    first.Release();
    CSingleInstance third(kName, base_, runtime_);
    EXPECT_EQ(third.Acquire(), Result::kAcquired);
}

TEST_F(SingleInstanceTest, CommandsAreAnsweredByTheirHandler) {
    std::mutex mutex;
    std::vector<std::string> handled;
    std::atomic<int> opens{0};
    CSingleInstance instance(kName, base_, runtime_);
    instance.SetOpenHandler([&] { ++opens; });
    instance.SetCommandHandler([&](const std::string& command) {
        std::lock_guard<std::mutex> guard(mutex);
        handled.push_back(command);
        return "OK: " + command;
    });
    ASSERT_EQ(instance.Acquire(), Result::kAcquired);

    const std::string longest(CSingleInstance::kMaxCommandBytes, 'x');
    struct Case {
        std::string command;
        std::string answer;
        std::vector<std::string> handled;  // what the command handler saw
    };
    // Only the text before "\r\n" reaches the handler. Exactly kMaxCommandBytes is handled, while
    // one byte more, like an empty command, is answered with nothing and no handler call.
    // kOpenCommand goes to the open handler and gets kOpenAnswer.
    const std::vector<Case> cases = {
        {"Reload", "OK: Reload", {"Reload"}},
        {"Test 3", "OK: Test 3", {"Test 3"}},
        {"Reload\r\nignored", "OK: Reload", {"Reload"}},
        {longest, "OK: " + longest, {longest}},
        {longest + "x", "", {}},
        {"", "", {}},
        {CSingleInstance::kOpenCommand, CSingleInstance::kOpenAnswer, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        {
            std::lock_guard<std::mutex> guard(mutex);
            // The handler runs on the listener's thread, so the shared vector is cleared under the
            // lock.
            handled.clear();
        }
        const CSingleInstance::CommandReply reply =
            CSingleInstance::Exchange(instance.GetSocketPath(), c.command, kPatience);
        EXPECT_EQ(reply.outcome, Outcome::kAnswered);
        EXPECT_EQ(reply.answer, c.answer);
        // The answer carries the handler's result, so by now any push the handler made has
        // happened.
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_EQ(handled, c.handled);
    }
    // The single open comes from the kOpenCommand case.
    EXPECT_EQ(opens.load(), 1);
}

TEST_F(SingleInstanceTest, AnAnswerThatDoesNotComeInTimeIsATimeout) {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    CSingleInstance instance(kName, base_, runtime_);
    instance.SetCommandHandler([&](const std::string&) {
        std::unique_lock<std::mutex> lock(mutex);
        // The handler holds the listener for up to kPatience unless it is released, far longer
        // than the client waits.
        changed.wait_for(lock, kPatience, [&] { return released; });
        return std::string("late");
    });
    ASSERT_EQ(instance.Acquire(), Result::kAcquired);

    const CSingleInstance::CommandReply reply = CSingleInstance::Exchange(
        instance.GetSocketPath(), "Test 1", std::chrono::milliseconds(50));
    EXPECT_EQ(reply.outcome, Outcome::kTimedOut);
    EXPECT_EQ(reply.answer, "");
    {
        std::lock_guard<std::mutex> guard(mutex);
        // The handler is released at the end, so destroying the instance does not wait out the
        // full kPatience.
        released = true;
    }
    changed.notify_all();
}

TEST_F(SingleInstanceTest, SilentClientsDoNotHoldUpACommand) {
    CSingleInstance instance(kName, base_, runtime_);
    instance.SetCommandHandler([](const std::string& command) { return "OK: " + command; });
    ASSERT_EQ(instance.Acquire(), Result::kAcquired);

    // One silent client is read beside the command; a full table of them
    // (and one more in the backlog) is dropped after kCommandWait.
    for (const size_t silentCount : {size_t{1}, CSingleInstance::kMaxWaitingClients + 1}) {
        SCOPED_TRACE(silentCount);
        // The silent clients stay connected until the vector is destroyed at the end of each
        // round.
        std::vector<std::unique_ptr<RawClient>> silent;
        for (size_t i = 0; i < silentCount; ++i) {
            silent.push_back(std::make_unique<RawClient>(instance.GetSocketPath()));
            ASSERT_TRUE(silent.back()->Connected());
        }
        EXPECT_EQ(CSingleInstance::SendCommand(instance.GetSocketPath(), "Reload", kPatience),
                  "OK: Reload");
    }
}

TEST_F(SingleInstanceTest, ACommandThatCameWhileAHandlerRanOverItsWaitIsServed) {
    std::mutex mutex;
    std::condition_variable changed;
    bool slowRunning = false;
    CSingleInstance instance(kName, base_, runtime_);
    instance.SetCommandHandler([&](const std::string& command) {
        if (command != "Slow") {
            return "OK: " + command;
        }
        {
            std::lock_guard<std::mutex> guard(mutex);
            slowRunning = true;
        }
        changed.notify_all();
        // Long enough for every client accepted before to pass its wait.
        std::this_thread::sleep_for(CSingleInstance::kCommandWait + std::chrono::milliseconds(100));
        return std::string("done");
    });
    ASSERT_EQ(instance.Acquire(), Result::kAcquired);

    RawClient late(instance.GetSocketPath());  // accepted before "Slow"
    ASSERT_TRUE(late.Connected());
    auto slow = std::async(std::launch::async, [&] {
        return CSingleInstance::SendCommand(instance.GetSocketPath(), "Slow", kPatience);
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waiting until the slow handler runs ensures that "late", accepted earlier, sends only
        // after its kCommandWait has passed.
        ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return slowRunning; }));
    }
    ASSERT_TRUE(late.Send("Reload"));
    // The late command is still served once the slow handler returns, even though its wait has
    // expired.
    EXPECT_EQ(late.Answer(), "OK: Reload");
    EXPECT_EQ(slow.get(), "done");
}

TEST_F(SingleInstanceTest, NoAgentListeningIsNotAnAnswer) {
    const std::string socketPath = CSingleInstance::SocketPathsFor(kName, base_, runtime_).front();
    // With no socket file there is no answer at all, as opposed to an empty one.
    EXPECT_EQ(CSingleInstance::SendCommand(socketPath, "Reload"), std::nullopt);
    // A 200-character path does not fit in sun_path, so the command gets no answer rather than a
    // connection to a truncated path.
    EXPECT_EQ(CSingleInstance::SendCommand(temp_ / std::string(200, 's'), "Reload"), std::nullopt);

    CSingleInstance instance(kName, base_, runtime_);
    ASSERT_EQ(instance.Acquire(), Result::kAcquired);
    // The agent answers "Open" with "OK" even though no open handler is set.
    EXPECT_EQ(CSingleInstance::SendCommand(socketPath, "Open"), "OK");
    instance.Release();
    EXPECT_EQ(CSingleInstance::SendCommand(socketPath, "Open"), std::nullopt);
    // Exchange reports the missing listener as kNoAgent, not as a timeout.
    EXPECT_EQ(CSingleInstance::Exchange(socketPath, "Open", kPatience).outcome, Outcome::kNoAgent);
}

TEST_F(SingleInstanceTest, AStaleSocketOfACrashedAgentIsReplaced) {
    const std::string socketPath = CSingleInstance::SocketPathsFor(kName, base_, runtime_).front();
    // The runtime folder is made by hand as 0700 so it passes the folder checks, and a plain file
    // at the socket path plays the leftover socket.
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    WriteWholeFile(socketPath, "left behind");
    CSingleInstance instance(kName, base_, runtime_);
    ASSERT_EQ(instance.Acquire(), Result::kAcquired);
    EXPECT_EQ(instance.GetSocketPath(), socketPath);
    EXPECT_EQ(CSingleInstance::SendCommand(socketPath, "Open"), "OK");
}

TEST_F(SingleInstanceTest, ARuntimeFolderThatIsNotOursGivesWayToTheBaseFolder) {
    const std::string fallback = base_ + "/Run";
    struct Case {
        const char* what;
        std::function<std::string()> makeRuntimeFolder;  // its path
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"another user's",
         [&] {
             fs::create_directory(runtime_);
             fs::permissions(runtime_, fs::perms::owner_all);
             // Handing the folder to uid and gid 65534 works only as root, hence the skip below.
             EXPECT_EQ(::chown(runtime_.c_str(), 65534, 65534), 0);
             return runtime_;
         },
         "belongs to another user"},
        {"open to all",
         [&] {
             fs::create_directory(runtime_);
             fs::permissions(runtime_, fs::perms::all);
             return runtime_;
         },
         "is open to other users"},
        {"a link to a private folder",
         [&] {
             fs::create_directory(temp_ / "private");
             // A symlink is refused even when it points to a private folder.
             fs::create_directory_symlink(temp_ / "private", runtime_);
             return runtime_;
         },
         "is not a folder"},
        {"below a file",
         [&] {
             WriteWholeFile(temp_ / "file", "");
             // A path below a regular file cannot be created, and the system's error text follows
             // in parentheses.
             return temp_ / "file/run";
         },
         "cannot be created (Not a directory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.problem == "belongs to another user" && ::geteuid() != 0) {
            continue;  // only root can give a folder away
        }
        fs::remove_all(runtime_);
        fs::remove_all(fallback);
        const std::string runtime = c.makeRuntimeFolder();

        CSingleInstance first(kName, base_, runtime);
        ASSERT_EQ(first.Acquire(), Result::kAcquired);
        const std::vector<std::string> paths =
            CSingleInstance::SocketPathsFor(kName, base_, runtime);
        // There are two candidate paths: the runtime folder's first, then the base folder's Run.
        ASSERT_EQ(paths.size(), 2u);
        EXPECT_EQ(first.GetSocketPath(), paths[1]);
        EXPECT_EQ(fs::path(paths[1]).parent_path(), fallback);
        // The fallback folder is created owner-only.
        EXPECT_EQ(ModeOf(fallback), fs::perms::owner_all);
        EXPECT_EQ(first.GetNotice(),
                  FormatString("the runtime folder %s %s; using %s", runtime.c_str(),
                               c.problem.c_str(), fallback.c_str()));

        // A second launch finds the first through the fallback as well.
        CSingleInstance second(kName, base_, runtime);
        EXPECT_EQ(second.Acquire(), Result::kOtherRuns);
        EXPECT_EQ(second.GetRunningPid(), ::getpid());
    }
}

TEST_F(SingleInstanceTest, WithoutAPlaceForTheLockTheAgentDoesNotRun) {
    const std::string fallback = base_ + "/Run";
    std::string lockPath;
    {
        // The probe lives in its own scope, so its lock is released once the lock path is known,
        // and the "folder" case can then block that path.
        CSingleInstance probe(kName, base_, runtime_);
        ASSERT_EQ(probe.Acquire(), Result::kAcquired);
        lockPath = probe.GetLockPath();
    }
    const auto openToAll = [](const std::string& folder) {
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::all);
    };
    struct Case {
        const char* what;
        std::string baseFolder;
        std::function<void()> prepare;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"both folders open to all", base_,
         [&] {
             openToAll(runtime_);
             openToAll(fallback);
         },
         FormatString("no folder for the lock: the runtime folder %s is open to other users, "
                      "and %s is open to other users",
                      runtime_.c_str(), fallback.c_str())},
        {"a file where the fallback goes", base_,
         [&] {
             openToAll(runtime_);
             WriteWholeFile(fallback, "");
         },
         FormatString("no folder for the lock: the runtime folder %s is open to other users, "
                      "and %s is not a folder",
                      runtime_.c_str(), fallback.c_str())},
        {"a folder where the lock goes", base_,
         [&] {
             fs::create_directory(runtime_);
             fs::permissions(runtime_, fs::perms::owner_all);
             // A directory at the lock path makes opening fail with EISDIR, whose text the error
             // quotes.
             fs::create_directory(lockPath);
         },
         FormatString("the lock file %s cannot be opened (Is a directory)", lockPath.c_str())},
        {"no base folder", "", [] {}, "no base folder is given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(runtime_);
        fs::remove_all(fallback);
        c.prepare();
        CSingleInstance instance(kName, c.baseFolder, runtime_);
        EXPECT_EQ(instance.Acquire(), Result::kFailed);
        EXPECT_EQ(instance.GetError(), c.error);
        // A failed Acquire must leave nothing listening at any candidate path.
        for (const std::string& path : CSingleInstance::SocketPathsFor(kName, base_, runtime_)) {
            EXPECT_EQ(CSingleInstance::SendCommand(path, "Open"), std::nullopt) << path;
        }
    }
}

TEST_F(SingleInstanceTest, ASocketPathTooLongLosesOnlyTheHandOver) {
    // A 100-character folder name plus the socket file name overflows sun_path, so the agent holds
    // only the lock and cannot listen.
    const std::string runtime = temp_ / std::string(100, 'r');
    CSingleInstance first(kName, base_, runtime);
    ASSERT_EQ(first.Acquire(), Result::kAcquired);
    EXPECT_EQ(first.GetNotice(),
              FormatString("the socket path %s is too long; a later launch cannot reach this agent",
                           first.GetSocketPath().c_str()));

    CSingleInstance second(kName, base_, runtime);
    // The second launch still sees the first through the lock file and learns its pid, but it
    // cannot hand over.
    EXPECT_EQ(second.Acquire(), Result::kOtherRuns);
    EXPECT_EQ(second.GetRunningPid(), ::getpid());
}
