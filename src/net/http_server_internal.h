#pragma once
// The HTTP server's own header: the state its parts share. Only the server's
// files include it; the rest of the program sees http_server.h alone.
//
// The server's files (src/net):
//   http_server.h / .cpp         the public CHttpServer: settings and getters,
//                                Start (one Context, the worker pool and the
//                                I/O thread per run), Stop, Wait, Shutdown.
//   http_server_listener.cpp     the listening socket: TryListen (from Start,
//                                retried by the I/O thread) and
//                                CloseListeningSocket.
//   http_server_worker.h / .cpp  CHttpServer::CWorkerThread: accept, read what
//                                came, park (Park, ResumeParked,
//                                HandOverDueParked), serve, the Digest check.
//   http_server_connection.h / .cpp
//                                CHttpServer::Connection: one connection and
//                                its request; reading what arrived, refusing
//                                (Context::Refuse) and closing one.
//   http_server_io_thread.cpp    the I/O thread (CHttpServer::OnRun): the
//                                connections waiting for bytes (Register,
//                                Unregister, ProcessInput) and their time
//                                limits (Sweep).
//   http_server_internal.h       this: Live, AnswerCounts, Context (what one
//                                run shares) and Listener (the I/O thread's
//                                state).
//   work_queue.h / .cpp          CWorkQueue: complete requests from the I/O
//                                thread to the workers.
//
// Threads:
//   the owner's thread  the setters, Start, Stop, Wait, Shutdown.
//   the I/O thread      CHttpServer::OnRun and OnFinalize, with Register,
//                       Unregister, ProcessInput, Sweep and the listen retries
//                       (TryListen); it owns Listener and the listening socket.
//   the workers         CWorkerThread::OnRun: accepting, reading, serving; the
//                       handlers and the connection filter run there.
//   any thread          Live (SetTls, SetTrustProxy, the counters), and the
//                       parts of Context under its locks or atomic.
//
// Who owns a connection (a std::unique_ptr<Connection>, moved at each step;
// only its owner touches it):
//   1. the listener: the kernel holds it in the listening socket's backlog.
//      Idle workers wait for that socket in their own epoll sets.
//   2. the accepting worker (AcceptOne): accepts it, applies the filter,
//      reads what has arrived; a complete request is served there and then
//      (5), a failed one refused, one whose peer is gone dropped (Finish).
//   3. parked in that worker (Park): in the worker's epoll set for up to
//      kParkMilliseconds, read once more when its bytes come (ResumeParked,
//      then as in 2); when that time is up (HandOverDueParked), or parking is
//      off or full, it goes to the I/O thread (Context::Return).
//   4. the I/O thread (Context::returned, then Register into
//      Listener::connections): reads it without blocking until its request is
//      complete (ProcessInput), answers what cannot become a request and the
//      time limits itself (Context::Refuse, Sweep), and queues a complete
//      request (Context::work).
//   5. a worker again (CWorkQueue::TryPop in CWorkerThread::OnRun): Serve
//      runs the handler.
//   6. closed after its answer (Connection::Close), or kept by a handler that
//      keeps its socket, or, kept alive, parked for its next request (3), or
//      handed to the I/O thread at once when those bytes are already here (4).

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/logger.h"
#include "foundation/string_util.h"
#include "foundation/unique_fd.h"
#include "net/http_request_reader.h"
#include "net/http_server.h"
#include "net/http_server_connection.h"
#include "net/sock.h"
#include "net/work_queue.h"

inline constexpr int kAcceptPauseMs = 100;             // after running out of descriptors
inline constexpr size_t kReadBufferBytes = 64 * 1024;  // the I/O thread's

// ---------------------------------------------------------------------------
// What may change while the server runs, and the TLS counters: shared by the
// owner and the workers of every run.

struct CHttpServer::Live {
    std::atomic<bool> trustProxy{true};

    // The TLS context of connections accepted from now on. usesTls follows
    // tls, so that accepting on a plain port takes no lock.
    std::atomic<bool> usesTls{false};
    std::mutex tlsLock;
    std::shared_ptr<const CServerTlsContext> tls;  // guarded by tlsLock
    std::shared_ptr<const CServerTlsContext> GetTls() {
        std::lock_guard<std::mutex> guard(tlsLock);
        return tls;
    }

    std::atomic<uint64_t> tlsHandshakeFailures{0};
    // When a failed handshake of each peer address was last logged: at most
    // kTlsFailureLogAddresses entries, so a scanner fills neither the log
    // nor the memory.
    std::mutex failureLogLock;
    std::unordered_map<std::string, Clock::time_point> failureLogged;  // guarded by failureLogLock

    // Counts a failed handshake of `address`, and logs it unless that address
    // had a line within kTlsFailureLogSeconds.
    void ReportHandshakeFailure(const std::string& address, const std::string& reason) {
        tlsHandshakeFailures.fetch_add(1, std::memory_order_relaxed);
        const Clock::time_point now = Clock::now();
        const auto window = std::chrono::seconds(kTlsFailureLogSeconds);
        {
            std::lock_guard<std::mutex> guard(failureLogLock);
            if (const auto it = failureLogged.find(address); it != failureLogged.end()) {
                if (now - it->second < window) {
                    return;
                }
                it->second = now;
            } else {
                if (failureLogged.size() >= kTlsFailureLogAddresses) {
                    std::erase_if(failureLogged,
                                  [&](const auto& entry) { return now - entry.second >= window; });
                }
                if (failureLogged.size() >= kTlsFailureLogAddresses) {
                    return;  // failures from too many addresses at once: counted only
                }
                failureLogged.emplace(address, now);
            }
        }
        SX_LOG("ERROR - TLS handshake from %s failed (%s)\r\n", address.c_str(),
               EscapeForLog(reason).c_str());
    }
};

// ---------------------------------------------------------------------------
// Answers by status code: one counter per code, so counting is one atomic add.

struct CHttpServer::AnswerCounts {
    static constexpr int kCodes = 600;
    std::array<std::atomic<uint64_t>, kCodes> byCode{};
    void Count(int code) {
        if (code >= 0 && code < kCodes) {
            byCode[static_cast<size_t>(code)].fetch_add(1, std::memory_order_relaxed);
        }
    }
};

// ---------------------------------------------------------------------------
// What the I/O thread and the workers of one run share. Each Start makes a
// new one, so a worker detached by an earlier Wait never meets a later run.

struct CHttpServer::Context : std::enable_shared_from_this<Context> {
    // Fixed for the run.
    std::shared_ptr<const Categories> categories;
    std::shared_ptr<AnswerCounts> answerCounts;
    std::shared_ptr<Live> live;
    std::function<bool(const std::string&)> connectionFilter;
    void* userData = nullptr;
    PasswordCallback passwordCallback = nullptr;
    void* passwordUserValue = nullptr;
    bool queryCredentialsAllowed = true;
    bool logRequests = true;
    int keepAliveSeconds = 0;
    bool parking = true;
    std::chrono::milliseconds idleTimeLimit{0};
    CHttpRequestReader::Limits limits;

    // What idle workers wait on, each in its own epoll set (made by Start,
    // one per worker, fixed for the run): the listening socket, whose
    // connections they accept themselves, and the work queue, readable while
    // a request completed by the I/O thread waits. Both are in every set as
    // EPOLLEXCLUSIVE, so that one event wakes one idle worker rather than all
    // of them.
    std::vector<std::unique_ptr<CUniqueFd>> workerEpolls;
    // What a worker's epoll event is about: the low byte of its data (a parked
    // connection's descriptor is in the bits above).
    enum WorkerEvent : uint64_t { kWorkQueued = 1, kListening, kParked };
    // Adds `fd` to every worker's set (`add`) or removes it.
    void SetWorkerEvent(int fd, WorkerEvent what, bool add) {
        for (const auto& epoll : workerEpolls) {
            epoll_event event{};
            event.events = EPOLLIN | EPOLLEXCLUSIVE;
            event.data.u64 = what;
            ::epoll_ctl(epoll->Get(), add ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fd, &event);
        }
    }
    // The listening socket, owned by the I/O thread. Workers accept under the
    // shared lock, so its descriptor is never closed (and reused) under them.
    std::shared_mutex listenLock;
    int listenFd = -1;  // guarded by listenLock
    // Out of descriptors: accepting stops for kAcceptPauseMs, one log line per outage.
    std::mutex acceptPauseLock;  // taken after listenLock; guards acceptPausedUntil
    std::atomic<bool> acceptPaused{false};
    std::atomic<bool> acceptFailureLogged{false};
    Clock::time_point acceptPausedUntil;
    // With listenLock held (shared or not).
    void PauseAccepting(int error) {
        std::lock_guard<std::mutex> guard(acceptPauseLock);
        if (acceptPaused || listenFd < 0) {
            return;
        }
        SetWorkerEvent(listenFd, kListening, false);  // an exclusive event cannot be modified
        acceptPausedUntil = Clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
        acceptPaused = true;
        if (!acceptFailureLogged.exchange(true)) {
            // The pending connections wait in the backlog until waiting ones
            // time out or are served.
            SX_LOG("ERROR - accept failed (%d), pausing\r\n", error);
        }
    }
    // On the I/O thread.
    void ResumeAccepting(Clock::time_point now) {
        if (!acceptPaused) {
            return;
        }
        std::shared_lock<std::shared_mutex> listening(listenLock);
        std::lock_guard<std::mutex> guard(acceptPauseLock);
        if (!acceptPaused || now < acceptPausedUntil) {
            return;
        }
        if (listenFd >= 0) {
            SetWorkerEvent(listenFd, kListening, true);
        }
        acceptPaused = false;
    }

    // Answers `code` at once, logs why (unless !logLine) and closes.
    void Refuse(Connection& connection, int code, const char* reason, bool logLine = true);
    // Counts and logs the failed TLS handshake of a connection that ended.
    void ReportHandshakeFailure(const Connection& connection) {
        if (connection.tls && !connection.tls->GetHandshakeFailure().empty()) {
            live->ReportHandshakeFailure(connection.address, connection.tls->GetHandshakeFailure());
        }
    }

    // Wakes the I/O thread: a stop, or a connection handed to it.
    CUniqueFd wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    void Signal() {
        const uint64_t one = 1;
        if (wake.Get() >= 0 && ::write(wake.Get(), &one, sizeof one) < 0) {
            // Already signalled to the counter's limit: the thread wakes anyway.
        }
    }
    void Drain() {
        uint64_t count = 0;
        if (wake.Get() >= 0 && ::read(wake.Get(), &count, sizeof count) < 0) {
            // Nothing was pending.
        }
    }

    std::atomic<int> waitingConnections{0};  // mirror of the I/O thread's set, for observers
    std::atomic<int> busyWorkers{0};

    // Complete requests from the I/O thread, oldest first, within
    // kMaxQueuedBytes; closed by StopAll.
    using WorkQueue = CWorkQueue<std::unique_ptr<Connection>>;
    WorkQueue work{kMaxQueuedBytes};
    static size_t SizeOf(const Connection& c) {
        return c.reader.GetHeader().size() + c.reader.GetBody().size();
    }

    std::mutex mutex;                                   // guards the fields below
    std::vector<std::unique_ptr<Connection>> returned;  // to the I/O thread, for (more) bytes
    std::vector<std::shared_ptr<CWorkerThread>> workers;
    bool stopping = false;

    // Hands a connection to the I/O thread, to wait for (the rest of) a
    // request; its idleDeadline must be set.
    void Return(std::unique_ptr<Connection> connection) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (stopping) {
                return;  // closed here
            }
            returned.push_back(std::move(connection));
        }
        Signal();
    }
    void StopAll();
};

// ---------------------------------------------------------------------------
// The I/O thread's own state.

struct CHttpServer::Listener {
    CUniqueFd epoll{::epoll_create1(EPOLL_CLOEXEC)};
    sock::SocketHandle socket;
    std::unordered_map<int, std::unique_ptr<Connection>> connections;  // by descriptor
    Clock::time_point nextListenAttempt;
    Clock::time_point nextSweep;
    int listenFailures = 0;  // failed attempts of the current outage
    bool overloadLogged = false;
    std::vector<char> buffer = std::vector<char>(kReadBufferBytes);
};
