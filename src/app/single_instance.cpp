#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "foundation/string_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// Room for a pid line and a base folder line in the lock file.
constexpr size_t kMaxLockContentBytes = 4096 + 32;
// A pause after accept failed for want of descriptors or memory: the pending
// connection keeps the socket readable, and the listener must not spin on it.
constexpr int kAcceptPauseMs = 100;

bool FillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string ErrorText(int error) {
    return std::strerror(error);
}

// Whole milliseconds until `deadline`, rounded up so that a poll does not
// wake just before it; 0 once it has passed.
int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
        left.count(), 0, std::numeric_limits<int>::max()));
}

std::string DefaultRuntimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime ? runtime : FormatString("/tmp/sentinex-%u", ::geteuid());
}

// Absolute, with "." and ".." and links resolved as far as the path exists,
// without a trailing "/": every spelling of one folder gives one text.
std::string NormalFolder(const std::string& folder) {
    if (folder.empty()) {
        return {};
    }
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(folder, ec);
    if (ec) {
        path = folder;
    }
    std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
    if (!ec) {
        path = std::move(canonical);
    }
    std::string text = path.lexically_normal().string();
    if (text.size() > 1 && text.back() == '/') {
        text.pop_back();  // lexically_normal leaves at most one
    }
    return text;
}

// FNV-1a, 64 bits, as 16 hex digits: short and stable across builds.
std::string HashText(const std::string& text) {
    uint64_t hash = 14695981039346656037ULL;
    for (const unsigned char byte : text) {
        hash ^= byte;
        hash *= 1099511628211ULL;
    }
    return FormatString("%016" PRIx64, hash);
}

// "<name>-<hash of the normal base folder>", the stem of the lock and socket names.
std::string FileStem(const std::string& name, const std::string& normalBaseFolder) {
    return name + "-" + HashText(normalBaseFolder);
}

// Makes `folder` when it is missing (one level, 0700) and checks that it is a
// folder of `owner` closed to everyone else: a folder another user can write
// to would let that user plant the socket. Empty when it can be used, else
// why not, as the end of a sentence about the folder.
std::string CheckFolder(const std::string& folder, uid_t owner) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return FormatString("cannot be created (%s)", ErrorText(errno).c_str());
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        return FormatString("cannot be examined (%s)", ErrorText(errno).c_str());
    }
    if (!S_ISDIR(st.st_mode)) {
        return "is not a folder";
    }
    if (st.st_uid != owner) {
        return "belongs to another user";
    }
    if ((st.st_mode & 0077) != 0) {
        return "is open to other users";
    }
    return {};
}

// The same user, or root (who could signal the agent anyway).
bool PeerIsHeard(int fd, uid_t owner) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
           (credentials.uid == owner || credentials.uid == 0);
}

enum class CommandState { kIncomplete, kComplete, kRefused };

// Reads what a client has sent so far (without waiting) into `received`. A
// command ends where the client stops sending or at a line break; an empty
// or over-long command, or a failed connection, is refused.
CommandState ReadCommand(int fd, std::string& received) {
    char buffer[CSingleInstance::kMaxCommandBytes + 2];
    // Each round takes at least one byte, and the text is refused once over
    // its limit, so the rounds are few.
    for (size_t round = 0; round <= CSingleInstance::kMaxCommandBytes + 1; ++round) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n == 0) {
            return received.empty() ? CommandState::kRefused : CommandState::kComplete;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK ? CommandState::kIncomplete
                                                           : CommandState::kRefused;
        }
        received.append(buffer, static_cast<size_t>(n));
        const size_t lineBreak = received.find('\n');
        if (lineBreak != std::string::npos) {
            received.resize(lineBreak);
            if (!received.empty() && received.back() == '\r') {
                received.pop_back();
            }
            return received.empty() || received.size() > CSingleInstance::kMaxCommandBytes
                       ? CommandState::kRefused
                       : CommandState::kComplete;
        }
        if (received.size() > CSingleInstance::kMaxCommandBytes) {
            return CommandState::kRefused;
        }
    }
    return CommandState::kRefused;
}

// Sends all of `bytes` on the non-blocking `fd` before `deadline`. Gives up
// when the peer goes, the time is over or `stopFd` (when not -1) becomes
// readable.
bool SendAll(int fd, const std::string& bytes, Clock::time_point deadline, int stopFd = -1) {
    size_t sent = 0;
    // Ends when all is sent, or at the deadline at the latest.
    while (sent < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
        const int ready = ::poll(fds, stopFd >= 0 ? 2 : 1, MillisecondsUntil(deadline));
        if (ready == 0 || (ready < 0 && errno != EINTR) || (stopFd >= 0 && fds[1].revents != 0)) {
            return false;
        }
    }
    return true;
}

// Reads the pid line and the base folder line the holder wrote into the lock
// file; leaves both as they are when it has not written them (yet).
void ReadWhoRuns(int lockFd, pid_t& pid, std::string& baseFolder) {
    std::string content(kMaxLockContentBytes, '\0');
    const ssize_t n = ::pread(lockFd, content.data(), content.size(), 0);
    content.resize(n > 0 ? static_cast<size_t>(n) : 0);
    const size_t pidEnd = content.find('\n');
    if (pidEnd == std::string::npos) {
        return;
    }
    char* end = nullptr;
    const long value = std::strtol(content.c_str(), &end, 10);
    if (end != content.c_str() + pidEnd || value <= 0) {
        return;
    }
    const size_t folderEnd = content.find('\n', pidEnd + 1);
    if (folderEnd == std::string::npos) {
        return;
    }
    pid = static_cast<pid_t>(value);
    baseFolder = content.substr(pidEnd + 1, folderEnd - pidEnd - 1);
}

}  // namespace

CSingleInstance::CSingleInstance(std::string name, std::string baseFolder,
                                 std::string runtimeFolder)
    : name_(std::move(name)),
      baseFolder_(NormalFolder(baseFolder)),
      runtimeFolder_(std::move(runtimeFolder)) {}

CSingleInstance::~CSingleInstance() {
    Release();
}

CSingleInstance::AcquireResult CSingleInstance::Fail(std::string error) {
    error_ = std::move(error);
    return AcquireResult::kFailed;
}

void CSingleInstance::AddNotice(const std::string& sentence) {
    notice_ += notice_.empty() ? sentence : "; " + sentence;
}

bool CSingleInstance::ChooseFolder() {
    const std::string runtime = runtimeFolder_.empty() ? DefaultRuntimeFolder() : runtimeFolder_;
    const std::string fallback = JoinPath(baseFolder_, kFallbackFolderName);
    std::string folder = runtime;
    const std::string runtimeProblem = CheckFolder(runtime, ownerUid_);
    if (!runtimeProblem.empty()) {
        // The base folder may be new; it is made as the agent makes it
        // anyway, only its "Run" is private.
        std::error_code ec;
        std::filesystem::create_directories(baseFolder_, ec);
        const std::string fallbackProblem = CheckFolder(fallback, ownerUid_);
        if (!fallbackProblem.empty()) {
            error_ = FormatString("no folder for the lock: the runtime folder %s %s, and %s %s",
                                  runtime.c_str(), runtimeProblem.c_str(), fallback.c_str(),
                                  fallbackProblem.c_str());
            return false;
        }
        AddNotice(FormatString("the runtime folder %s %s; using %s", runtime.c_str(),
                               runtimeProblem.c_str(), fallback.c_str()));
        folder = fallback;
    }
    const std::string stem = FileStem(name_, baseFolder_);
    lockPath_ = JoinPath(folder, stem + ".lock");
    socketPath_ = JoinPath(folder, stem + ".sock");
    return true;
}

CSingleInstance::AcquireResult CSingleInstance::Acquire() {
    if (lockFd_) {
        return AcquireResult::kAcquired;
    }
    notice_.clear();
    error_.clear();
    runningPid_ = 0;
    runningBaseFolder_.clear();
    ownerUid_ = ::geteuid();
    if (baseFolder_.empty()) {
        return Fail("no base folder is given");
    }
    if (!ChooseFolder()) {
        return AcquireResult::kFailed;
    }
    CUniqueFd lock(::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
        return Fail(FormatString("the lock file %s cannot be opened (%s)", lockPath_.c_str(),
                                 ErrorText(errno).c_str()));
    }
    if (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            return Fail(FormatString("the lock file %s cannot be locked (%s)", lockPath_.c_str(),
                                     ErrorText(errno).c_str()));
        }
        // "Open" first: an agent that answers has long written who it is,
        // since it writes that before it listens.
        static_cast<void>(Exchange(socketPath_, kOpenCommand, kDefaultReplyWait));
        ReadWhoRuns(lock.Get(), runningPid_, runningBaseFolder_);
        return AcquireResult::kOtherRuns;
    }
    lockFd_ = std::move(lock);
    RecordWhoRuns();
    StartListening();
    return AcquireResult::kAcquired;
}

void CSingleInstance::RecordWhoRuns() {
    const std::string content =
        FormatString("%ld\n%s\n", static_cast<long>(::getpid()), baseFolder_.c_str());
    if (::ftruncate(lockFd_.Get(), 0) != 0 ||
        ::pwrite(lockFd_.Get(), content.data(), content.size(), 0) !=
            static_cast<ssize_t>(content.size())) {
        AddNotice(FormatString("the lock file %s does not say who runs (%s)", lockPath_.c_str(),
                               ErrorText(errno).c_str()));
    }
}

void CSingleInstance::StartListening() {
    const std::string lost = "a later launch cannot reach this agent";
    sockaddr_un address{};
    if (!FillAddress(socketPath_, address)) {
        AddNotice(
            FormatString("the socket path %s is too long; %s", socketPath_.c_str(), lost.c_str()));
        return;
    }
    // Holding the lock: a socket file left by a crashed agent is stale.
    ::unlink(socketPath_.c_str());
    listenFd_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int wake[2] = {-1, -1};
    if (!listenFd_ ||
        ::bind(listenFd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listenFd_.Get(), kListenBacklog) != 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
        const int error = errno;
        StopListening();
        AddNotice(FormatString("the socket %s cannot be made (%s); %s", socketPath_.c_str(),
                               ErrorText(error).c_str(), lost.c_str()));
        return;
    }
    wakeRead_.Reset(wake[0]);
    wakeWrite_.Reset(wake[1]);
    try {
        listener_ = std::thread(&CSingleInstance::Listen, this);
    } catch (const std::system_error& error) {
        StopListening();
        AddNotice(FormatString("no thread listens on %s (%s); %s", socketPath_.c_str(),
                               error.what(), lost.c_str()));
    }
}

void CSingleInstance::StopListening() {
    if (listener_.joinable()) {
        const char stop = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite_.Get(), &stop, 1);
        listener_.join();
    }
    wakeRead_.Reset();
    wakeWrite_.Reset();
    if (listenFd_) {
        listenFd_.Reset();
        // Only the lock holder gets here, so the socket file is its own.
        ::unlink(socketPath_.c_str());
    }
}

void CSingleInstance::Release() {
    StopListening();
    lockFd_.Reset();
}

bool CSingleInstance::StopRequested() const {
    pollfd wake{wakeRead_.Get(), POLLIN, 0};
    return ::poll(&wake, 1, 0) != 0;
}

void CSingleInstance::Listen() {
    struct WaitingClient {
        CUniqueFd fd;
        std::string received;
        Clock::time_point deadline;
    };
    std::vector<WaitingClient> waiting;
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({wakeRead_.Get(), POLLIN, 0});
        // A full table leaves new clients in the backlog (fd -1 is not polled).
        fds.push_back({waiting.size() < kMaxWaitingClients ? listenFd_.Get() : -1, POLLIN, 0});
        Clock::time_point firstDeadline = Clock::time_point::max();
        for (const WaitingClient& client : waiting) {
            fds.push_back({client.fd.Get(), POLLIN, 0});
            firstDeadline = std::min(firstDeadline, client.deadline);
        }
        const int timeout = waiting.empty() ? -1 : MillisecondsUntil(firstDeadline);
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[0].revents != 0) {
            return;
        }
        // Bytes that came are read before deadlines are judged. After a
        // handler ran, no deadline is judged in this round: a client whose
        // command arrived meanwhile is found readable in the next one.
        bool served = false;
        for (size_t i = 0; i < waiting.size(); ++i) {
            WaitingClient& client = waiting[i];
            if (fds[i + 2].revents == 0) {
                continue;
            }
            const CommandState state = ReadCommand(client.fd.Get(), client.received);
            if (state == CommandState::kComplete) {
                Serve(client.fd.Get(), client.received);
                served = true;
                if (StopRequested()) {
                    return;
                }
            }
            if (state != CommandState::kIncomplete) {
                client.fd.Reset();
            }
        }
        const Clock::time_point now = Clock::now();
        std::erase_if(waiting, [now, served](const WaitingClient& client) {
            return !client.fd || (!served && client.deadline <= now);
        });
        if (fds[1].revents != 0) {
            CUniqueFd client(
                ::accept4(listenFd_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (client && PeerIsHeard(client.Get(), ownerUid_)) {
                waiting.push_back({std::move(client), {}, Clock::now() + kCommandWait});
            } else if (!client && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
                                   errno == ENOMEM)) {
                pollfd wake{wakeRead_.Get(), POLLIN, 0};
                static_cast<void>(::poll(&wake, 1, kAcceptPauseMs));
            }
        }
    }
}

void CSingleInstance::Serve(int client, const std::string& command) {
    std::string answer;
    // A handler's exception would end the agent on this thread; the client
    // gets no answer instead.
    try {
        if (command == kOpenCommand) {
            if (openHandler_) {
                openHandler_();
            }
            answer = kOpenAnswer;
        } else if (commandHandler_) {
            answer = commandHandler_(command);
        }
    } catch (...) {
        answer.clear();
    }
    if (answer.size() > kMaxAnswerBytes) {
        answer.resize(kMaxAnswerBytes);
    }
    static_cast<void>(SendAll(client, answer, Clock::now() + kAnswerWait, wakeRead_.Get()));
}

CSingleInstance::CommandReply CSingleInstance::Exchange(const std::string& socketPath,
                                                        const std::string& command,
                                                        std::chrono::milliseconds timeout) {
    CommandReply reply;
    sockaddr_un address{};
    if (!FillAddress(socketPath, address)) {
        return reply;
    }
    CUniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return reply;
    }
    const Clock::time_point deadline = Clock::now() + timeout;
    // A connect waits while the agent's backlog is full, at most as long as
    // the send timeout; a zero timeout would mean forever.
    const auto wait = std::max(std::chrono::duration_cast<std::chrono::microseconds>(timeout),
                               std::chrono::microseconds(1000));
    const timeval sendTimeout{static_cast<time_t>(wait.count() / 1000000),
                              static_cast<suseconds_t>(wait.count() % 1000000)};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof(sendTimeout));
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno == EAGAIN || errno == EINTR) {
            reply.outcome = CommandReply::Outcome::kTimedOut;
        }
        return reply;
    }
    reply.outcome = CommandReply::Outcome::kAnswered;
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    ::fcntl(fd.Get(), F_SETFL, flags | O_NONBLOCK);
    // The end of sending ends the command. An agent that refused it and
    // closed is still read: it then closed without an answer.
    if (SendAll(fd.Get(), command, deadline)) {
        ::shutdown(fd.Get(), SHUT_WR);
    }
    char buffer[4096];
    // Ends at the agent's close, at the answer limit or at the deadline.
    for (;;) {
        const ssize_t n = ::recv(fd.Get(), buffer, sizeof(buffer), 0);
        if (n > 0) {
            reply.answer.append(buffer, static_cast<size_t>(n));
            if (reply.answer.size() >= kMaxAnswerBytes) {
                reply.answer.resize(kMaxAnswerBytes);
                return reply;
            }
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return reply;  // closed by the agent, with or without an answer
        }
        pollfd readable{fd.Get(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, MillisecondsUntil(deadline));
        if (ready == 0 || (ready < 0 && errno != EINTR)) {
            reply.outcome = CommandReply::Outcome::kTimedOut;
            reply.answer.clear();
            return reply;
        }
    }
}

std::optional<std::string> CSingleInstance::SendCommand(const std::string& socketPath,
                                                        const std::string& command,
                                                        std::chrono::milliseconds timeout) {
    CommandReply reply = Exchange(socketPath, command, timeout);
    if (reply.outcome == CommandReply::Outcome::kNoAgent) {
        return std::nullopt;
    }
    return std::move(reply.answer);
}

std::vector<std::string> CSingleInstance::SocketPathsFor(const std::string& name,
                                                         const std::string& baseFolder,
                                                         const std::string& runtimeFolder) {
    const std::string base = NormalFolder(baseFolder);
    const std::string file = FileStem(name, base) + ".sock";
    std::vector<std::string> paths{
        JoinPath(runtimeFolder.empty() ? DefaultRuntimeFolder() : runtimeFolder, file)};
    const std::string fallback = JoinPath(JoinPath(base, kFallbackFolderName), file);
    if (fallback != paths.front()) {
        paths.push_back(fallback);
    }
    return paths;
}
