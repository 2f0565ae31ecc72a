#pragma once
// CSingleInstance keeps one agent per executable name, user and base folder.
// The first launch on a base folder takes a lock file and listens on a
// Unix-domain socket, both named after the executable and a hash of the base
// folder's absolute, normalised path ("sentinexd-0123456789abcdef.lock" and
// ".sock"). They live in the user's runtime folder, or in "<base>/Run" when
// that folder belongs to another user, is open to others or cannot be made
// (GetNotice then says so). The holder writes its pid and base folder into the
// lock file. A later launch on the same base folder finds the lock taken,
// sends "Open" to the running agent, reads who runs (GetRunningPid,
// GetRunningBaseFolder) and should end. Agents on other base folders run side
// by side.
//
// Through the socket a control program sends one command per connection
// (SendCommand) and reads the agent's answer: "Open" goes to the open handler
// and is answered "OK"; every other command goes to the command handler, whose
// returned text is the answer. Only processes of the same user or root are
// heard. A client has kCommandWait from its connection to send its command
// (which ends where the client stops sending, or at a line break), so a silent
// one costs the others nothing.
//
// Threads: construction, the setters, Acquire, Release and the getters belong
// to the owner's thread. The handlers run on the listener's own thread, one
// command at a time; they are set before Acquire and must stay callable until
// Release returns. Release asks the listener to end and waits for it: every
// wait of the listener ends at once on that request, only a handler that is
// running is waited for, so handlers must bound their own work. SendCommand,
// Exchange and SocketPathsFor may be called from any thread.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/unique_fd.h"

class CSingleInstance {
  public:
    enum class AcquireResult {
        kAcquired,   // this process holds the lock and listens for commands
        kOtherRuns,  // an agent runs on this base folder and was sent "Open"
        kFailed,     // no lock could be taken (GetError says why)
    };

    // What became of a command sent with Exchange.
    struct CommandReply {
        enum class Outcome {
            kAnswered,  // the agent closed the connection; `answer` holds what it sent
            kNoAgent,   // nothing listens on the socket path
            kTimedOut,  // an agent is there but did not answer in time; `answer` is empty
        };
        Outcome outcome = Outcome::kNoAgent;
        std::string answer;
    };

    using OpenHandler = std::function<void()>;
    using CommandHandler = std::function<std::string(const std::string& command)>;

    static constexpr const char* kOpenCommand = "Open";
    static constexpr const char* kReloadCommand = "Reload";
    static constexpr const char* kOpenAnswer = "OK";
    // The lock and the socket go here below the base folder when the runtime
    // folder cannot be used.
    static constexpr const char* kFallbackFolderName = "Run";
    // Longer commands are refused unanswered; longer answers are cut.
    static constexpr size_t kMaxCommandBytes = 256;
    static constexpr size_t kMaxAnswerBytes = 4 << 20;  // a counters page of many targets
    // Clients that have connected but not yet sent their whole command are
    // read side by side, up to this many; more wait in the socket's backlog.
    static constexpr size_t kMaxWaitingClients = 8;
    static constexpr int kListenBacklog = 16;
    // How long a client may take to send its command, and to take the answer.
    static constexpr std::chrono::milliseconds kCommandWait{2000};
    static constexpr std::chrono::milliseconds kAnswerWait{2000};
    // How long SendCommand waits for an answer unless told otherwise.
    static constexpr std::chrono::milliseconds kDefaultReplyWait{2000};

    // `name` is the executable name, `baseFolder` the agent's base folder
    // (relative to the current folder when not absolute), `runtimeFolder` the
    // preferred folder of the lock and the socket (empty: $XDG_RUNTIME_DIR,
    // else /tmp/sentinex-<uid>).
    CSingleInstance(std::string name, std::string baseFolder, std::string runtimeFolder = {});
    // Releases.
    ~CSingleInstance();
    CSingleInstance(const CSingleInstance&) = delete;
    CSingleInstance& operator=(const CSingleInstance&) = delete;

    // Called for every "Open". Set before Acquire.
    void SetOpenHandler(OpenHandler handler) { openHandler_ = std::move(handler); }
    // Called for every other command; its result is sent back as the answer.
    // Set before Acquire.
    void SetCommandHandler(CommandHandler handler) { commandHandler_ = std::move(handler); }

    // kAcquired: this process now holds the lock for its base folder (even
    // when the socket cannot be made: only the hand-over is lost then, and
    // GetNotice says so). kOtherRuns: another agent holds it; it has been sent
    // "Open" (when it could be reached) and this process should end.
    // kFailed: no lock could be taken; the agent must not run. Creates the
    // base folder when the fallback folder is needed and it does not exist.
    [[nodiscard]] AcquireResult Acquire();
    // Stops listening and gives up the lock. Acquire may be called again.
    void Release();

    // Where the lock and the socket are, once Acquire has chosen the folder.
    const std::string& GetLockPath() const { return lockPath_; }
    const std::string& GetSocketPath() const { return socketPath_; }
    // The base folder as it is hashed: absolute, normalised, links resolved.
    const std::string& GetBaseFolder() const { return baseFolder_; }
    // After kOtherRuns: the running agent's pid and base folder as it wrote
    // them into the lock file (0 and empty when it had not yet).
    pid_t GetRunningPid() const { return runningPid_; }
    const std::string& GetRunningBaseFolder() const { return runningBaseFolder_; }
    // After Acquire: what the agent's log should say about a folder or socket
    // it could not use (empty when all went as planned).
    const std::string& GetNotice() const { return notice_; }
    // After kFailed: why, as one sentence.
    const std::string& GetError() const { return error_; }

    // Sends `command` to the agent listening on `socketPath` and waits at most
    // `timeout` for its answer. nullopt when no agent listens there; else the
    // answer, empty when the agent closed without one or did not answer in
    // time (a slow command such as a target test needs a longer timeout).
    [[nodiscard]] static std::optional<std::string> SendCommand(
        const std::string& socketPath, const std::string& command,
        std::chrono::milliseconds timeout = kDefaultReplyWait);
    // As SendCommand, telling a timeout apart from an empty answer.
    [[nodiscard]] static CommandReply Exchange(const std::string& socketPath,
                                               const std::string& command,
                                               std::chrono::milliseconds timeout);
    // The socket paths an agent named `name` on `baseFolder` may listen on,
    // for a runtime folder as the constructor takes it: the one in the runtime
    // folder first, then the one in "<base>/Run".
    [[nodiscard]] static std::vector<std::string> SocketPathsFor(
        const std::string& name, const std::string& baseFolder,
        const std::string& runtimeFolder = {});

  private:
    AcquireResult Fail(std::string error);
    bool ChooseFolder();
    void RecordWhoRuns();
    void StartListening();
    void StopListening();
    void AddNotice(const std::string& sentence);
    void Listen();
    bool StopRequested() const;
    void Serve(int client, const std::string& command);

    const std::string name_;
    const std::string baseFolder_;
    const std::string runtimeFolder_;  // as given; empty: the default
    std::string lockPath_;
    std::string socketPath_;
    std::string notice_;
    std::string error_;
    pid_t runningPid_ = 0;
    std::string runningBaseFolder_;
    uid_t ownerUid_ = 0;  // the user whose commands are heard, besides root
    CUniqueFd lockFd_;
    CUniqueFd listenFd_;
    CUniqueFd wakeRead_;  // the listener ends when wakeWrite_ is written
    CUniqueFd wakeWrite_;
    std::thread listener_;
    OpenHandler openHandler_;
    CommandHandler commandHandler_;
};
