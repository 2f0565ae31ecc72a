#include "net/http_server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "data/json_serializer.h"
#include "foundation/logger.h"
#include "foundation/str_list.h"
#include "foundation/string_util.h"
#include "foundation/text_codec.h"
#include "foundation/token.h"
#include "foundation/unique_fd.h"
#include "net/http_digest.h"
#include "net/http_request_reader.h"
#include "net/http_result.h"
#include "net/server_tls.h"
#include "net/server_tls_session.h"
#include "net/simple_http_parser.h"
#include "net/url_formatter.h"
#include "net/work_queue.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAcceptPauseMs = 100;  // after running out of descriptors
constexpr int kSweepMs = 100;        // resolution of the time limits
constexpr int kMaxEventsPerWait = 256;
constexpr size_t kMaxEventsPerWorkerWait = 16;
constexpr size_t kReadBufferBytes = 64 * 1024;        // the I/O thread's
constexpr size_t kWorkerReadBufferBytes = 16 * 1024;  // a worker's, for a request that just came
constexpr auto kParkTime = std::chrono::milliseconds(CHttpServer::kParkMilliseconds);
constexpr int kListenFailureLogEvery = 60;  // retries between two ERROR lines of one outage
constexpr size_t kCloseDrainBytes = 4096;   // unread request bytes taken before closing
// The kernel's queue of connections not yet accepted: it only absorbs bursts
// between two rounds of the I/O thread; a short one would drop handshakes.
constexpr int kAcceptBacklog = 1024;
constexpr const char kContinueAnswer[] = "HTTP/1.1 100 Continue\r\n\r\n";

// Closes a served connection. Our side is ended first and whatever the client
// still sent is taken: closing a socket with unread bytes resets the
// connection, which can destroy the answer before the client has read it.
void CloseConnection(sock::SocketHandle& socket) {
    if (!socket.IsValid()) {
        return;
    }
    char scratch[512];
    // Nothing unread (the usual case): a plain close ends the connection cleanly.
    ssize_t n = ::recv(socket.Get(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (n <= 0) {
        socket.Reset();
        return;
    }
    ::shutdown(socket.Get(), SHUT_WR);
    size_t drained = static_cast<size_t>(n);
    while (drained < kCloseDrainBytes) {
        n = ::recv(socket.Get(), scratch, sizeof scratch, MSG_DONTWAIT);
        if (n <= 0) {
            break;
        }
        drained += static_cast<size_t>(n);
    }
    socket.Reset();
}

// The flat JSON object `body` with its "id" and "password" members set; empty
// when the body is not JSON.
std::string AddCredentialsToJson(const std::string& body, const std::string& id,
                                 const std::string& password) {
    CJsonSerializer::StringMap members;
    if (!CJsonSerializer::Deserialize(body, members)) {
        return std::string();
    }
    members["id"] = id;
    members["password"] = password;
    std::string json;
    CJsonSerializer::MapToJson(members, json);
    return json;
}

}  // namespace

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

// One client connection and the request it is sending. Owned by the I/O
// thread while it waits for bytes, by a worker while its request is served.
struct CHttpServer::Connection {
    Connection(sock::SocketHandle s, std::string a, uint16_t p,
               const CHttpRequestReader::Limits& limits)
        : socket(std::move(s)), address(std::move(a)), port(p), reader(limits) {}

    sock::SocketHandle socket;
    // The session of a TLS connection, which every byte passes through; null
    // for plain HTTP. Ends before the socket does.
    std::unique_ptr<CServerTlsSession> tls;
    std::string address;  // the peer as accepted
    uint16_t port = 0;
    CHttpRequestReader reader;
    std::string pending;             // bytes read beyond the request: the next one's
    Clock::time_point idleDeadline;  // closed unanswered when no byte came by then
    Clock::time_point firstByte;     // of the current request (of the handshake for the first)
    bool continueSent = false;
    bool registered = false;  // in the I/O thread's epoll set ...
    uint32_t watched = 0;     // ... for these events
    int requests = 0;         // requests served on this connection

    // Whether the current request's time limits run: its first byte came, or
    // for the first request of a TLS connection, the handshake's.
    bool HasStarted() const {
        return reader.HasStarted() || (tls && requests == 0 && tls->HasReceived());
    }
    // The epoll events the connection waits for: bytes, or room for the rest
    // of a TLS handshake message (bytes are no use before it went out).
    uint32_t Interest() const { return tls && tls->WantsWrite() ? EPOLLOUT : EPOLLIN | EPOLLRDHUP; }
    // Closes a served connection, a TLS one after its close_notify.
    void Close() {
        if (tls) {
            tls->Shutdown();
        }
        CloseConnection(socket);
    }

    // Feeds the reader what has arrived, without waiting, until the request
    // is complete or failed or nothing more is there. False when the peer has
    // closed (or the socket or its TLS session failed) before that.
    bool ReadAvailable(std::span<char> buffer) {
        const bool startedBefore = HasStarted();
        auto feed = [&](std::string_view bytes) {
            const size_t used = reader.Feed(bytes);
            if (reader.GetState() == CHttpRequestReader::State::kComplete && used < bytes.size()) {
                pending.append(bytes.data() + used, bytes.size() - used);  // the next request
            }
        };
        if (!pending.empty()) {
            std::string bytes;
            bytes.swap(pending);
            feed(bytes);
        }
        bool open = true;
        while (reader.GetState() == CHttpRequestReader::State::kHeader ||
               reader.GetState() == CHttpRequestReader::State::kBody) {
            if (tls) {
                const ssize_t n = tls->Read(buffer.data(), buffer.size());
                if (n > 0) {
                    feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
                    continue;
                }
                open = n == 0;
                break;
            }
            const ssize_t n = ::recv(socket.Get(), buffer.data(), buffer.size(), 0);
            if (n > 0) {
                feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            open = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            break;
        }
        if (tls && open && reader.GetState() == CHttpRequestReader::State::kComplete) {
            // Bytes of the next request that OpenSSL has taken off the socket
            // would wait unseen by epoll: they go with this one.
            tls->TakeBuffered(pending);
        }
        if (!startedBefore && HasStarted()) {
            firstByte = Clock::now();
        }
        return open;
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

class CHttpServer::CWorkerThread : public CThread {
  public:
    // `epoll`: the worker's own set, one of the context's workerEpolls.
    CWorkerThread(std::shared_ptr<Context> context, int epoll)
        : context_(std::move(context)),
          queryCredentialsAllowed_(context_->queryCredentialsAllowed),
          epoll_(epoll) {}

    // Requests the end; a connection being served is shut down (not closed:
    // its descriptor stays ours until the worker lets go of it) so that a send
    // to a client that does not read returns at once.
    void Stop() override {
        CThread::Stop();
        std::lock_guard<std::mutex> guard(mutex_);
        if (socket_ != sock::kInvalidSocket) {
            ::shutdown(socket_, SHUT_RDWR);
        }
    }

  protected:
    bool OnRun() override;
    void OnFinalize() override { parked_.clear(); }

  private:
    // Takes one connection from the listening socket and what has arrived on
    // it: a complete request is served here and now; anything less is parked
    // (or goes to the I/O thread when kMaxParkedPerWorker are parked).
    void AcceptOne();
    // Waits in epoll_ for the connection's bytes, or hands it to the I/O
    // thread when kMaxParkedPerWorker wait already.
    void Park(std::unique_ptr<Connection> connection);
    // A parked connection gets one more read, when its bytes come: then it is
    // served, refused, dropped (gone) or handed to the I/O thread.
    void ResumeParked(int fd);
    // Hands the connections parked longer than kParkTime to the I/O thread;
    // the milliseconds until the next one is due (kAcceptWaitMs when none is).
    int HandOverDueParked();
    // Serves a connection read by this worker when its request is complete,
    // refuses it when it failed and closes it when the peer is gone; false
    // (the connection untouched) when it needs more bytes.
    bool Finish(std::unique_ptr<Connection>& connection, bool open);
    void Serve(std::unique_ptr<Connection> connection);
    int Service(sock::Socket socket, const Connection& connection);
    // True when the request may reach the handler (`query` or `body` then carry
    // the credentials); false when the challenge has been sent instead.
    bool Authenticate(sock::Socket socket, const CSimpleHttpParser& parser,
                      const std::string& category, const std::string& script, std::string& query,
                      std::string& body);
    void SendChallenge(sock::Socket socket, bool stale = false);
    void AskPassword(int mode, CHttpServer::PasswordQuery& query) const;

    const std::shared_ptr<Context> context_;
    const bool queryCredentialsAllowed_;
    const int epoll_;

    std::mutex mutex_;                            // guards socket_
    sock::Socket socket_ = sock::kInvalidSocket;  // the connection being served
    // For this worker's reads: of new connections and of parked ones (which
    // may be kept-alive connections of queued requests, before any accept).
    std::vector<char> buffer_ = std::vector<char>(kWorkerReadBufferBytes);
    // Connections accepted before their request came (a client connects, then
    // writes), in epoll_ for their bytes, by descriptor. Each is read once
    // more when its bytes come, or handed to the I/O thread after kParkTime:
    // the common case never needs the I/O thread's round trip, and the worker
    // goes on with other connections meanwhile.
    struct Parked {
        std::unique_ptr<Connection> connection;
        Clock::time_point until;
    };
    std::unordered_map<int, Parked> parked_;
};

void CHttpServer::Context::StopAll() {
    std::vector<std::shared_ptr<CWorkerThread>> all;
    std::vector<std::unique_ptr<Connection>> droppedReturns;
    {
        std::lock_guard<std::mutex> guard(mutex);
        stopping = true;
        all = workers;
        droppedReturns.swap(returned);
    }
    // Wakes every worker that waits, and those that wait again before they
    // see the stop.
    const WorkQueue::Items dropped = work.Close();
    Signal();
    for (const auto& worker : all) {
        worker->Stop();
    }
    // The queued requests are closed unanswered, outside the lock.
}

bool CHttpServer::CWorkerThread::OnRun() {
    Context& context = *context_;
    const int waitMs = HandOverDueParked();
    if (std::optional<std::unique_ptr<Connection>> connection = context.work.TryPop()) {
        if (!IsStopRequested()) {
            Serve(std::move(*connection));
        }
        return true;
    }
    std::array<epoll_event, kMaxEventsPerWorkerWait> events;
    const int count = ::epoll_wait(epoll_, events.data(), events.size(), waitMs);
    for (int i = 0; i < count && !IsStopRequested(); ++i) {
        const uint64_t data = events[static_cast<size_t>(i)].data.u64;
        switch (data & 0xFF) {
            case Context::kWorkQueued:
                break;  // the next round pops its request, with its count
            case Context::kListening:
                AcceptOne();
                break;
            case Context::kParked:
                ResumeParked(static_cast<int>(data >> 8));
                break;
            default:
                break;
        }
    }
    return true;
}

int CHttpServer::CWorkerThread::HandOverDueParked() {
    if (parked_.empty()) {
        return kAcceptWaitMs;
    }
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + std::chrono::milliseconds(kAcceptWaitMs);
    for (auto it = parked_.begin(); it != parked_.end();) {
        if (it->second.until > now) {
            next = std::min(next, it->second.until);
            ++it;
            continue;
        }
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
        context_->Return(std::move(it->second.connection));
        it = parked_.erase(it);
    }
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
}

void CHttpServer::CWorkerThread::ResumeParked(int fd) {
    const auto it = parked_.find(fd);
    if (it == parked_.end()) {
        return;
    }
    std::unique_ptr<Connection> connection = std::move(it->second.connection);
    parked_.erase(it);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    const bool open = connection->ReadAvailable(buffer_);
    if (!Finish(connection, open)) {
        context_->Return(std::move(connection));
    }
}

bool CHttpServer::CWorkerThread::Finish(std::unique_ptr<Connection>& connection, bool open) {
    switch (connection->reader.GetState()) {
        case CHttpRequestReader::State::kComplete:
            Serve(std::move(connection));
            return true;
        case CHttpRequestReader::State::kFailed:
            context_->Refuse(*connection, connection->reader.GetFailureCode(),
                             connection->reader.GetFailureReason());
            return true;
        default:
            break;
    }
    if (!open) {
        context_->ReportHandshakeFailure(*connection);
        connection.reset();  // gone before its request was complete
        return true;
    }
    return false;
}

void CHttpServer::CWorkerThread::AcceptOne() {
    Context& context = *context_;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int fd = -1;
    {
        std::shared_lock<std::shared_mutex> listening(context.listenLock);
        if (context.listenFd < 0) {
            return;
        }
        fd = ::accept4(context.listenFd, reinterpret_cast<sockaddr*>(&address), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                context.PauseAccepting(error);
            }
            return;  // EAGAIN: another worker was quicker; anything else: retried next round
        }
    }
    if (context.acceptFailureLogged.load(std::memory_order_relaxed)) {
        context.acceptFailureLogged = false;
    }
    uint16_t port = 0;
    std::string text = sock::GetAddressText(reinterpret_cast<sockaddr*>(&address), port);
    if (context.connectionFilter && !context.connectionFilter(text)) {
        sock::CloseSocket(fd);  // refused: not a byte read or written
        return;
    }
    auto connection =
        std::make_unique<Connection>(sock::SocketHandle(fd), std::move(text), port, context.limits);
    if (context.live->usesTls.load(std::memory_order_acquire)) {
        if (const std::shared_ptr<const CServerTlsContext> tls = context.live->GetTls()) {
            connection->tls = CServerTlsSession::Create(*tls, fd);
            if (!connection->tls) {
                return;  // no memory for a session: closed
            }
        }
    }
    connection->idleDeadline = Clock::now() + context.idleTimeLimit;
    const bool open = connection->ReadAvailable(buffer_);
    if (Finish(connection, open)) {
        return;
    }
    Park(std::move(connection));
}

void CHttpServer::CWorkerThread::Park(std::unique_ptr<Connection> connection) {
    const int fd = connection->socket.Get();
    epoll_event event{};
    event.events = connection->Interest();
    event.data.u64 = static_cast<uint64_t>(fd) << 8 | Context::kParked;
    if (context_->parking && parked_.size() < kMaxParkedPerWorker &&
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0) {
        parked_[fd] = Parked{std::move(connection), Clock::now() + kParkTime};
    } else {
        context_->Return(std::move(connection));
    }
}

void CHttpServer::CWorkerThread::Serve(std::unique_ptr<Connection> connection) {
    Context& context = *context_;
    context.busyWorkers.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        socket_ = connection->socket.Get();
    }
    const bool keepAlive = context.keepAliveSeconds > 0 && connection->reader.AllowsKeepAlive() &&
                           connection->requests + 1 < kMaxKeepAliveRequests;
    int kept = 0;
    bool reusable = false;
    {
        // A TLS connection's answers go through its session.
        CHttpAnswerScope scope(keepAlive, connection->reader.IsHead(), connection->socket.Get(),
                               connection->tls.get());
        kept = Service(connection->socket.Get(), *connection);
        context.answerCounts->Count(scope.GetCode());
        reusable = keepAlive && kept == 0 && scope.SentWhole();
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        socket_ = sock::kInvalidSocket;
    }
    context.busyWorkers.fetch_sub(1, std::memory_order_relaxed);

    if (kept != 0) {
        connection->tls.reset();
        connection->socket.Release();  // the handler owns it now
    } else if (reusable && !IsStopRequested()) {
        connection->reader.Reset();
        connection->continueSent = false;
        ++connection->requests;
        connection->idleDeadline = Clock::now() + std::chrono::seconds(context.keepAliveSeconds);
        if (connection->pending.empty()) {
            Park(std::move(connection));  // the next request usually follows at once
        } else {
            context.Return(std::move(connection));  // already here: read without recursion
        }
    } else {
        connection->Close();
    }
}

int CHttpServer::CWorkerThread::Service(sock::Socket socket, const Connection& connection) {
    const Context& context = *context_;
    const std::string& header = connection.reader.GetHeader();
    std::string body = connection.reader.GetBody();

    const CSimpleHttpParser parser(header);
    // A proxy's X-Forwarded-For names the client, when proxies are trusted.
    const bool forwarded = !parser.GetForwardedFor().empty() &&
                           context.live->trustProxy.load(std::memory_order_relaxed);
    const std::string& clientAddress =
        forwarded ? parser.GetForwardedFor().front() : connection.address;

    // "/<category>/<script>?<query>": the category lies between the first
    // character and the next "/".
    const std::string& uri = parser.GetUri();
    const size_t slash = uri.size() > 1 ? uri.find('/', 1) : std::string::npos;
    if (slash != std::string::npos && slash > 1) {
        const std::string category = ToLowerMbcs(uri.substr(1, slash - 1));
        const std::string rest = uri.substr(slash + 1);
        const size_t mark = rest.find('?');
        const std::string script = ToLowerMbcs(rest.substr(0, mark));
        std::string query = mark == std::string::npos ? std::string() : rest.substr(mark + 1);

        const auto categoryIt = context.categories->find(category);
        if (categoryIt == context.categories->end()) {
            SX_LOG("ERROR - Not found '%s' category\r\n", EscapeForLog(category).c_str());
        } else if (const auto handlerIt = categoryIt->second.find(script);
                   handlerIt == categoryIt->second.end()) {
            SX_LOG("ERROR - Not found '%s' cgi (%s)\r\n", EscapeForLog(script).c_str(),
                   EscapeForLog(category).c_str());
        } else {
            if (context.logRequests && forwarded) {
                SX_LOG("INFO - Request command : %s/%s (%s via %s)\r\n",
                       EscapeForLog(category).c_str(), EscapeForLog(script).c_str(),
                       EscapeForLog(clientAddress).c_str(), connection.address.c_str());
            } else if (context.logRequests) {
                SX_LOG("INFO - Request command : %s/%s (%s)\r\n", EscapeForLog(category).c_str(),
                       EscapeForLog(script).c_str(), EscapeForLog(clientAddress).c_str());
            }
            const Handler& handler = handlerIt->second;
            if (handler.authRequired &&
                !Authenticate(socket, parser, category, script, query, body)) {
                return 0;
            }
            return handler.handler(socket, clientAddress, connection.port, header, category, script,
                                   query, body, context.userData);
        }
    } else if (uri.size() > 1 && slash == std::string::npos) {
        // "/<script>?<query>": a top-level page, served only when registered
        // under the empty category; anything else gets the greeting as before.
        const size_t mark = uri.find('?');
        const std::string script =
            ToLowerMbcs(uri.substr(1, mark == std::string::npos ? std::string::npos : mark - 1));
        std::string query = mark == std::string::npos ? std::string() : uri.substr(mark + 1);
        const auto categoryIt = context.categories->find(std::string());
        if (categoryIt != context.categories->end()) {
            if (const auto handlerIt = categoryIt->second.find(script);
                handlerIt != categoryIt->second.end() && !handlerIt->second.authRequired) {
                return handlerIt->second.handler(socket, clientAddress, connection.port, header,
                                                 std::string(), script, query, body,
                                                 context.userData);
            }
        }
    }
    if (connection.reader.IsHead()) {
        // The raw greeting has no header block to send alone.
        SendHttpAnswer(socket, CHttpResult(200).GetStatusLine(), kGreetingHeaderLines, kGreeting);
        return 0;
    }
    SendAnswerBytes(socket, kGreeting, sizeof kGreeting - 1);
    return 0;
}

void CHttpServer::CWorkerThread::AskPassword(int mode, CHttpServer::PasswordQuery& query) const {
    query.userValue = context_->passwordUserValue;
    if (context_->passwordCallback != nullptr) {
        context_->passwordCallback(mode, query);
    }
}

bool CHttpServer::CWorkerThread::Authenticate(sock::Socket socket, const CSimpleHttpParser& parser,
                                              const std::string& category,
                                              const std::string& script, std::string& query,
                                              std::string& body) {
    // Credentials in the query ("id" and "password", percent-encoded) pass
    // when they match the password the callback knows for that user.
    CStrList pairs;
    pairs.Split(query, "&");
    const CTokenList parameters(pairs);
    std::string queryId;
    std::string queryPassword;
    if (queryCredentialsAllowed_ && parameters.Lookup("id", queryId) &&
        parameters.Lookup("password", queryPassword)) {
        PasswordQuery lookup;
        lookup.socket = socket;
        lookup.category = category;
        lookup.script = script;
        lookup.userName = UrlDecode(queryId);
        AskPassword(kPasswordLookup, lookup);
        const std::string given = UrlDecode(queryPassword);
        if (!lookup.password.empty() && given.size() == lookup.password.size() &&
            CRYPTO_memcmp(given.data(), lookup.password.data(), given.size()) == 0) {
            return true;
        }
        SendChallenge(socket);
        return false;
    }
    const std::string& authorization = parser.GetAuthorization();
    DigestCredentials credentials;
    // An answer computed for another request target is no answer for this one.
    if (authorization.empty() || authorization.find("Digest") == std::string::npos ||
        !ParseDigestAuthorization(authorization, credentials) ||
        credentials.uri != parser.GetUri()) {
        SendChallenge(socket);
        return false;
    }

    PasswordQuery lookup;
    lookup.socket = socket;
    lookup.category = category;
    lookup.script = script;
    lookup.userName = credentials.username;
    AskPassword(kPasswordLookup, lookup);
    std::string password = lookup.password;

    bool stale = false;
    if (!VerifyDigestResponse(credentials, parser.GetMethodText(), password, &stale)) {
        PasswordQuery fallback;
        fallback.socket = socket;
        fallback.category = category;
        fallback.script = script;
        AskPassword(kPasswordOverride, fallback);
        if (fallback.letThrough == 0) {
            SendChallenge(socket, stale);
            return false;
        }
        password += "!";  // tells the handler that the check itself failed
    }

    switch (parser.GetMethod()) {
        case CSimpleHttpParser::kMethodGet:
        case CSimpleHttpParser::kMethodHead:
            query +=
                FormatString("&id=%s&password=%s", credentials.username.c_str(), password.c_str());
            break;
        case CSimpleHttpParser::kMethodPost: {
            std::string withCredentials =
                AddCredentialsToJson(body, credentials.username, password);
            if (!withCredentials.empty()) {
                body = std::move(withCredentials);
            }
            break;
        }
        default:
            break;
    }
    return true;
}

void CHttpServer::CWorkerThread::SendChallenge(sock::Socket socket, bool stale) {
    const std::string challenge = MakeDigestChallenge(kDigestRealm, stale);
    CHttpResult result(401);
    result.SetExtra("WWW-Authenticate", challenge);
    SendXmlResponse(socket, result.GetStatusLine(), result.ToXml(),
                    "WWW-Authenticate: " + challenge + "\r\n");
}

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

CHttpServer::CHttpServer(int maxWorkers, size_t maxRequestBytes)
    : maxWorkers_(std::max(maxWorkers, 1)),
      maxRequestBytes_(maxRequestBytes),
      categories_(std::make_shared<Categories>()),
      answerCounts_(std::make_shared<AnswerCounts>()),
      live_(std::make_shared<Live>()) {
    Reset();
}

CHttpServer::~CHttpServer() {
    Shutdown();
    Wait(kShutdownWaitSeconds);
}

void CHttpServer::Reset() {
    CloseListeningSocket();  // under the workers' lock: a detached one may still look at it
    listener_.reset();
    context_.reset();
    port_ = 0;
    boundPort_ = 0;
    passwordCallback_ = nullptr;
    passwordUserValue_ = nullptr;
}

void CHttpServer::SetPasswordCallback(PasswordCallback callback, void* userValue) {
    passwordCallback_ = callback;
    passwordUserValue_ = userValue;
}

void CHttpServer::SetWorkerCount(int workers) {
    workerCount_ = std::max(workers, 0);
}

void CHttpServer::SetMaxWorkers(int maxWorkers) {
    maxWorkers_ = std::max(maxWorkers, 1);
}

void CHttpServer::SetMaxRequestBytes(size_t maxRequestBytes) {
    maxRequestBytes_ = maxRequestBytes;
}

void CHttpServer::SetIdleTimeLimit(std::chrono::milliseconds limit) {
    idleTimeLimit_ = std::max(limit, std::chrono::milliseconds(1));
}

void CHttpServer::SetHeaderTimeLimit(std::chrono::milliseconds limit) {
    headerTimeLimit_ = std::max(limit, std::chrono::milliseconds(1));
}

void CHttpServer::SetRequestTimeLimit(std::chrono::milliseconds limit) {
    requestTimeLimit_ = std::max(limit, std::chrono::milliseconds(1));
}

void CHttpServer::SetKeepAliveSeconds(int seconds) {
    keepAliveSeconds_ = std::max(seconds, 0);
}

void CHttpServer::SetBindAddress(const std::string& address) {
    bindAddress_ = address;
}

void CHttpServer::SetParking(bool on) {
    parking_ = on;
}

void CHttpServer::SetConnectionFilter(std::function<bool(const std::string&)> filter) {
    connectionFilter_ = std::move(filter);
}

void CHttpServer::SetTls(std::shared_ptr<const CServerTlsContext> tls) {
    std::lock_guard<std::mutex> guard(live_->tlsLock);
    live_->usesTls.store(tls != nullptr, std::memory_order_release);
    live_->tls = std::move(tls);
}

bool CHttpServer::UsesTls() const {
    return live_->usesTls.load(std::memory_order_acquire);
}

void CHttpServer::SetTrustProxy(bool trust) {
    live_->trustProxy.store(trust, std::memory_order_relaxed);
}

uint64_t CHttpServer::GetTlsHandshakeFailures() const {
    return live_->tlsHandshakeFailures.load(std::memory_order_relaxed);
}

uint16_t CHttpServer::GetPort() const {
    return boundPort_.load();
}

int CHttpServer::GetWorkerCount() const {
    if (!context_) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(context_->mutex);
    return static_cast<int>(context_->workers.size());
}

int CHttpServer::GetIdleWorkerCount() const {
    if (!context_) {
        return 0;
    }
    const int busy = context_->busyWorkers.load();
    return std::max(GetWorkerCount() - busy, 0);
}

int CHttpServer::GetWaitingConnectionCount() const {
    return context_ ? context_->waitingConnections.load() : 0;
}

std::map<int, uint64_t> CHttpServer::GetAnswerCounts() const {
    std::map<int, uint64_t> counts;
    for (size_t code = 0; code < answerCounts_->byCode.size(); ++code) {
        const uint64_t count = answerCounts_->byCode[code].load(std::memory_order_relaxed);
        if (count != 0) {
            counts[static_cast<int>(code)] = count;
        }
    }
    return counts;
}

bool CHttpServer::Start(uint16_t port, const std::vector<CCgiMap>& cgiMaps, void* userData) {
    if (context_) {
        return false;  // running, or stopped but not yet waited for
    }
    port_ = port;

    // Registrations accumulate until Shutdown. Workers of this run read them
    // without a lock, so each run gets a copy that never changes.
    auto categories = std::make_shared<Categories>(*categories_);
    for (const CCgiMap& map : cgiMaps) {
        (*categories)[map.category][map.script] = Handler{map.authRequired, map.handler};
    }
    categories_ = categories;

    auto context = std::make_shared<Context>();
    context->categories = categories_;
    context->answerCounts = answerCounts_;
    context->live = live_;
    context->connectionFilter = connectionFilter_;
    context->userData = userData;
    context->passwordCallback = passwordCallback_;
    context->passwordUserValue = passwordUserValue_;
    context->keepAliveSeconds = keepAliveSeconds_;
    context->parking = parking_;
    context->idleTimeLimit = idleTimeLimit_;
    context->limits.maxHeaderBytes = kMaxHeaderBytes;
    context->limits.maxBodyBytes = maxRequestBytes_;
    context_ = context;
    listener_ = std::make_unique<Listener>();

    // The whole pool now: under load the thread count does not change.
    const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
    const int defaultWorkers =
        std::max(kMinDefaultWorkers, static_cast<int>(cores) * kDefaultWorkersPerCore);
    const int workers = std::min(workerCount_ > 0 ? workerCount_ : defaultWorkers, maxWorkers_);
    bool queuesMade =
        listener_->epoll.Get() >= 0 && context->wake.Get() >= 0 && context->work.IsValid();
    for (int i = 0; i < workers && queuesMade; ++i) {
        auto epoll = std::make_unique<CUniqueFd>(::epoll_create1(EPOLL_CLOEXEC));
        queuesMade = epoll->Get() >= 0 && context->work.Watch(epoll->Get(), Context::kWorkQueued);
        context->workerEpolls.push_back(std::move(epoll));
    }
    if (!queuesMade) {
        SX_LOG("ERROR - Cannot create the event queue (%d)\r\n", errno);
        Reset();
        return false;
    }
    epoll_event wakeEvent{};
    wakeEvent.events = EPOLLIN;
    wakeEvent.data.fd = context->wake.Get();
    ::epoll_ctl(listener_->epoll.Get(), EPOLL_CTL_ADD, context->wake.Get(), &wakeEvent);

    for (int i = 0; i < workers; ++i) {
        auto worker = std::make_shared<CWorkerThread>(
            context, context->workerEpolls[static_cast<size_t>(i)]->Get());
        // The worker keeps itself alive while its body runs, so a worker that
        // outlives Wait can be let go of safely.
        if (!worker->Start("CWorkerThread", worker)) {
            SX_LOG("ERROR - Cannot start a worker thread\r\n");
            break;
        }
        std::lock_guard<std::mutex> guard(context->mutex);
        context->workers.push_back(std::move(worker));
    }

    TryListen();  // a port that cannot be bound now is retried by the thread
    if (GetWorkerCount() == 0 || !CThread::Start("CHttpServer")) {
        Stop();
        Wait(kShutdownWaitSeconds);
        return false;
    }
    return true;
}

void CHttpServer::Stop() {
    CThread::Stop();
    if (context_) {
        context_->StopAll();
    }
}

bool CHttpServer::Wait(int seconds) {
    // The I/O thread first: it is what hands out requests.
    const bool ioEnded = CThread::Wait(seconds);
    if (!context_) {
        return true;
    }
    context_->StopAll();  // also for a Wait without Stop
    std::vector<std::shared_ptr<CWorkerThread>> workers;
    {
        std::lock_guard<std::mutex> guard(context_->mutex);
        workers.swap(context_->workers);
    }
    // One time budget for the whole pool; a worker still running after it is
    // let go of (its keep-alive holds it until its body ends).
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kWorkerWaitSeconds);
    for (const auto& worker : workers) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        worker->Wait(left.count() > 0 ? static_cast<int>((left.count() + 999) / 1000) : 0);
    }
    workers.clear();

    if (ioEnded) {
        Reset();
    }
    return true;
}

void CHttpServer::Shutdown() {
    Stop();
    Wait(kShutdownWaitSeconds);
    categories_ = std::make_shared<Categories>();
}

bool CHttpServer::TryListen() {
    Listener& listener = *listener_;
    listener.nextListenAttempt = Clock::now() + std::chrono::milliseconds(kListenRetryMs);
    errno = 0;
    sock::SocketHandle socket(sock::ListenOn(bindAddress_, port_, kAcceptBacklog));
    if (!socket.IsValid()) {
        const int error = errno;
        if (listener.listenFailures++ % kListenFailureLogEvery == 0) {
            SX_LOG("ERROR - Cannot listen on port %u%s%s (%s), retrying every second\r\n",
                   static_cast<unsigned>(port_), bindAddress_.empty() ? "" : " of ",
                   EscapeForLog(bindAddress_).c_str(),
                   std::generic_category().message(error).c_str());
        }
        return false;
    }
    sock::SetNonBlock(socket.Get(), true);
    const uint16_t bound = sock::GetLocalPort(socket.Get());
    {
        // Idle workers accept its connections.
        Context& context = *context_;
        std::unique_lock<std::shared_mutex> listening(context.listenLock);
        context.SetWorkerEvent(socket.Get(), Context::kListening, true);
        context.listenFd = socket.Get();
        context.acceptPaused = false;
    }
    SX_LOG("INFO - Listening on port %u\r\n", static_cast<unsigned>(bound));
    listener.listenFailures = 0;
    listener.socket = std::move(socket);
    boundPort_ = bound;
    return true;
}

void CHttpServer::CloseListeningSocket() {
    if (!listener_ || !listener_->socket.IsValid()) {
        return;
    }
    {
        Context& context = *context_;
        std::unique_lock<std::shared_mutex> listening(context.listenLock);
        context.SetWorkerEvent(listener_->socket.Get(), Context::kListening, false);
        context.listenFd = -1;
    }
    listener_->socket.Reset();
}

void CHttpServer::Register(std::unique_ptr<Connection> connection) {
    Listener& listener = *listener_;
    const int fd = connection->socket.Get();
    epoll_event event{};
    event.events = connection->Interest();
    event.data.fd = fd;
    if (::epoll_ctl(listener.epoll.Get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        return;  // closed here: it could never be read
    }
    connection->registered = true;
    connection->watched = event.events;
    listener.connections[fd] = std::move(connection);
}

void CHttpServer::Unregister(Connection& connection) {
    // Before the connection leaves the I/O thread: a worker may close it, and
    // its descriptor number may then be reused.
    if (connection.registered) {
        ::epoll_ctl(listener_->epoll.Get(), EPOLL_CTL_DEL, connection.socket.Get(), nullptr);
        connection.registered = false;
    }
}

void CHttpServer::Context::Refuse(Connection& connection, int code, const char* reason,
                                  bool logLine) {
    if (logLine) {
        SX_LOG("ERROR - Request from %s refused with %d (%s)\r\n", connection.address.c_str(), code,
               reason);
    }
    const CHttpResult result(code);
    const CHttpAnswerScope scope(false, connection.reader.IsHead());
    const std::string answer = BuildXmlResponse(result.GetStatusLine(), result.ToXml());
    // A small answer into an empty send buffer: one try, never a wait.
    if (connection.tls) {
        if (!connection.tls->TrySend(answer)) {
            // The client is gone or reads nothing; nothing more to do.
        }
    } else if (::send(connection.socket.Get(), answer.data(), answer.size(),
                      MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        // The client is gone; nothing more to do.
    }
    answerCounts->Count(code);
    connection.Close();
}

bool CHttpServer::ProcessInput(std::unique_ptr<Connection>& connection) {
    Listener& listener = *listener_;
    Connection& c = *connection;
    const CHttpRequestReader& reader = c.reader;
    const bool peerClosed = !c.ReadAvailable(listener.buffer);
    if (peerClosed || reader.GetState() == CHttpRequestReader::State::kFailed ||
        reader.GetState() == CHttpRequestReader::State::kComplete) {
        Unregister(c);
    }

    switch (reader.GetState()) {
        case CHttpRequestReader::State::kFailed:
            context_->Refuse(c, reader.GetFailureCode(), reader.GetFailureReason());
            return false;
        case CHttpRequestReader::State::kComplete:
            switch (context_->work.Push(connection, Context::SizeOf(c))) {
                case Context::WorkQueue::Pushed::kQueued:
                    listener.overloadLogged = false;
                    break;
                case Context::WorkQueue::Pushed::kClosed:
                    c.Close();
                    break;
                case Context::WorkQueue::Pushed::kFull:
                    // One line per overload, not one per request refused.
                    context_->Refuse(c, 503, "too many requests waiting for a worker",
                                     !listener.overloadLogged);
                    listener.overloadLogged = true;
                    break;
            }
            return false;
        default:
            break;
    }
    if (peerClosed) {
        context_->ReportHandshakeFailure(c);
        return false;  // gone before its request was complete
    }
    if (reader.GetState() == CHttpRequestReader::State::kBody && reader.ExpectsContinue() &&
        !c.continueSent) {
        c.continueSent = true;
        if (c.tls) {
            if (!c.tls->TrySend(std::string_view(kContinueAnswer, sizeof kContinueAnswer - 1))) {
                // Not taken now: the client sends its body after its own wait.
            }
        } else {
            ::send(c.socket.Get(), kContinueAnswer, sizeof kContinueAnswer - 1,
                   MSG_DONTWAIT | MSG_NOSIGNAL);
        }
    }
    return true;
}

void CHttpServer::Sweep() {
    Listener& listener = *listener_;
    const Clock::time_point now = Clock::now();
    listener.nextSweep = now + std::chrono::milliseconds(kSweepMs);
    if (!listener.socket.IsValid() && now >= listener.nextListenAttempt) {
        TryListen();
    }
    context_->ResumeAccepting(now);
    for (auto it = listener.connections.begin(); it != listener.connections.end();) {
        Connection& c = *it->second;
        const char* late = nullptr;
        bool drop = false;
        if (!c.HasStarted()) {
            drop = now >= c.idleDeadline;  // silent: closed unanswered
        } else if (c.tls && !c.tls->IsEstablished()) {
            // No HTTP answer is possible before the handshake ends.
            drop = now >= c.firstByte + std::min(headerTimeLimit_, requestTimeLimit_);
            if (drop) {
                context_->live->ReportHandshakeFailure(c.address, "not complete in time");
            }
        } else if (!c.reader.IsHeaderComplete() && now >= c.firstByte + headerTimeLimit_) {
            late = "header not complete in time";
        } else if (now >= c.firstByte + requestTimeLimit_) {
            late = "request not complete in time";
        }
        if (late == nullptr && !drop) {
            ++it;
            continue;
        }
        Unregister(c);
        if (late != nullptr) {
            context_->Refuse(c, 408, late);
        }
        it = listener.connections.erase(it);
    }
    context_->waitingConnections = static_cast<int>(listener.connections.size());
}

bool CHttpServer::OnRun() {
    Listener& listener = *listener_;
    Context& context = *context_;

    Clock::time_point now = Clock::now();
    if (now >= listener.nextSweep) {
        Sweep();
        now = Clock::now();
    }
    const int timeoutMs = static_cast<int>(std::clamp<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(listener.nextSweep - now).count() + 1,
        1, kAcceptWaitMs));
    std::array<epoll_event, kMaxEventsPerWait> events;
    const int count =
        ::epoll_wait(listener.epoll.Get(), events.data(), kMaxEventsPerWait, timeoutMs);
    if (count < 0) {
        if (errno != EINTR) {
            SX_LOG("ERROR - epoll_wait failed (%d)\r\n", errno);
            std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptPauseMs));
        }
        return true;
    }
    for (int i = 0; i < count; ++i) {
        const int fd = events[static_cast<size_t>(i)].data.fd;
        if (fd == context.wake.Get()) {
            context.Drain();
            std::vector<std::unique_ptr<Connection>> returned;
            {
                std::lock_guard<std::mutex> guard(context.mutex);
                returned.swap(context.returned);
            }
            for (auto& connection : returned) {
                if (ProcessInput(connection)) {
                    Register(std::move(connection));
                }
            }
        } else if (auto it = listener.connections.find(fd); it != listener.connections.end()) {
            if (!ProcessInput(it->second)) {
                listener.connections.erase(it);  // queued, answered or gone
            } else if (Connection& c = *it->second; c.Interest() != c.watched) {
                // A TLS handshake waits for room to write now, or no longer.
                epoll_event event{};
                event.events = c.Interest();
                event.data.fd = fd;
                ::epoll_ctl(listener.epoll.Get(), EPOLL_CTL_MOD, fd, &event);
                c.watched = event.events;
            }
        }
    }
    context.waitingConnections = static_cast<int>(listener.connections.size());
    return true;
}

void CHttpServer::OnFinalize() {
    // Connections without a complete request, and the port, end with the thread.
    listener_->connections.clear();
    CloseListeningSocket();
    context_->waitingConnections = 0;
    boundPort_ = 0;
}
