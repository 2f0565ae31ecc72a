/*
 * Keeps one running agent per name and user with an exclusive flock on a lock file, and lets later
 * launches reach the holder through a Unix-domain socket beside it. Acquire prepares a private
 * runtime folder, takes the lock, binds the socket and starts Listen on its own thread. A pipe
 * wakes that thread, so Release can join it before closing descriptors and removing the socket. A
 * command is a single short message: the sender connects, writes it, and waits for the listener to
 * close the connection. Failures that cost only the hand-over still let the process run.
 */
#include "agent/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/string_util.h"

namespace {

// Bounds both the listener's wait for command bytes and the sender's wait for the connection to
// close.
constexpr int kHandOverTimeoutMs = 2000;
// Includes a terminating zero, so at most 15 bytes of a command are read.
constexpr size_t kMaxCommandBytes = 16;

void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // The path and its terminating zero must fit in sun_path.
    if (path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The same user, or root (who could signal the agent anyway).
bool PeerIsSameUser(int fd) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
           (credentials.uid == getuid() || credentials.uid == 0);
}

std::string DefaultRuntimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset or empty XDG_RUNTIME_DIR falls back to, for uid 1000, "/tmp/sentinex-1000".
    return runtime && *runtime ? runtime : FormatString("/tmp/sentinex-%u", getuid());
}

}  // namespace

CSingleInstance::CSingleInstance(std::string name, std::string runtimeFolder)
    : name_(std::move(name)), folder_(std::move(runtimeFolder)) {}

CSingleInstance::~CSingleInstance() {
    Release();
}

bool CSingleInstance::PrepareFolder() {
    if (folder_.empty()) {
        folder_ = DefaultRuntimeFolder();
    }
    // An existing folder is accepted here and checked below.
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    // The folder must be the user's own and closed to others, or another user
    // could plant the socket.
    struct stat st {};
    // lstat does not follow links, so a symlink fails S_ISDIR. The 0022 mask rejects group or
    // other write permission.
    if (::lstat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 0022) != 0) {
        return false;
    }
    socketPath_ = JoinPath(folder_, name_ + ".sock");
    lockPath_ = JoinPath(folder_, name_ + ".lock");
    return true;
}

bool CSingleInstance::Acquire() {
    // Already holding the lock: a second call changes nothing.
    if (lockFd_ >= 0) {
        return true;
    }
    if (!PrepareFolder()) {
        return true;  // no place for a lock: run rather than refuse to start
    }
    // O_NOFOLLOW refuses a lock file that is a symbolic link.
    lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) {
        return true;
    }
    // LOCK_NB fails at once instead of waiting while another process holds the lock. Any flock
    // failure is treated as held, and SendOpen can block for up to the hand-over timeout.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        CloseFd(lockFd_);
        SendOpen();
        return false;
    }
    // Holding the lock: a socket file left by a crashed agent is stale.
    ::unlink(socketPath_.c_str());
    sockaddr_un address{};
    if (!FillAddress(socketPath_, address)) {
        return true;
    }
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0 ||
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listenFd_, 4) != 0 || ::pipe2(wakeFds_, O_CLOEXEC) != 0) {
        CloseFd(listenFd_);
        return true;  // single instance holds; only the hand-over is lost
    }
    // Started last, once every descriptor Listen uses is open.
    listener_ = std::thread(&CSingleInstance::Listen, this);
    return true;
}

void CSingleInstance::Listen() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The wake pipe is checked first, so a stop request wins over a waiting client.
        if (fds[1].revents != 0) {
            return;
        }
        int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        char command[kMaxCommandBytes] = {};
        pollfd readable{client, POLLIN, 0};
        // A peer of another user, or one that sends nothing within the timeout, is closed
        // unanswered.
        if (PeerIsSameUser(client) && ::poll(&readable, 1, kHandOverTimeoutMs) == 1) {
            const ssize_t n = ::recv(client, command, sizeof(command) - 1, 0);
            const std::string_view received(command, n > 0 ? static_cast<size_t>(n) : 0);
            // The command must arrive in one recv and match exactly, so "Open\n" is ignored.
            if (received == kOpenCommand && openHandler_) {
                openHandler_();
            } else if (received == kReloadCommand && reloadHandler_) {
                reloadHandler_();
            }
        }
        ::close(client);
    }
}

void CSingleInstance::SendOpen() const {
    SendCommand(socketPath_, kOpenCommand);
}

bool CSingleInstance::SendCommand(const std::string& socketPath, const std::string& command) {
    sockaddr_un address{};
    if (!FillAddress(socketPath, address)) {
        return false;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool sent = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE.
        sent = ::send(fd, command.data(), command.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(command.size());
        if (sent) {
            // Wait for the running agent to close its end, so the command
            // has been handled when the sender goes on.
            pollfd closed{fd, POLLIN, 0};
            ::poll(&closed, 1, kHandOverTimeoutMs);
        }
    }
    ::close(fd);
    // True once the command was written, even if the wait for the close timed out.
    return sent;
}

std::string CSingleInstance::SocketPathFor(const std::string& name,
                                           const std::string& runtimeFolder) {
    // Unlike PrepareFolder, this neither creates nor checks the folder.
    return JoinPath(runtimeFolder.empty() ? DefaultRuntimeFolder() : runtimeFolder, name + ".sock");
}

void CSingleInstance::Release() {
    if (listener_.joinable()) {
        const char stop = 1;
        // One byte makes the wake end of the pipe readable, which ends Listen.
        [[maybe_unused]] ssize_t n = ::write(wakeFds_[1], &stop, 1);
        listener_.join();
    }
    CloseFd(wakeFds_[0]);
    CloseFd(wakeFds_[1]);
    if (listenFd_ >= 0) {
        CloseFd(listenFd_);
        ::unlink(socketPath_.c_str());
    }
    // The lock goes last, so a new instance cannot bind its socket before this one has removed its
    // own. Every descriptor ends at -1, so the destructor's second call does nothing.
    CloseFd(lockFd_);
}
