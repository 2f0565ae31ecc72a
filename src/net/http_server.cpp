#include "net/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "data/json_serializer.h"
#include "foundation/lock.h"
#include "foundation/logger.h"
#include "foundation/str_list.h"
#include "foundation/string_util.h"
#include "foundation/text_codec.h"
#include "foundation/token.h"
#include "net/http_digest.h"
#include "net/http_reader.h"
#include "net/http_result.h"
#include "net/http_stream.h"
#include "net/simple_http_parser.h"
#include "net/url_formatter.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAcceptPauseMs = 100;         // after running out of descriptors
constexpr int kMaxAcceptsPerRound = 64;     // keeps one round short under a flood
constexpr int kListenFailureLogEvery = 60;  // retries between two ERROR lines of one outage
constexpr size_t kCloseDrainBytes = 4096;   // unread request bytes taken before closing
// The kernel's queue of connections not yet accepted. The listening thread
// parks accepted connections itself, so the queue only absorbs bursts between
// two of its rounds; a short one would drop handshakes of a burst.
constexpr int kAcceptBacklog = 1024;
constexpr const char kDigestChallengeFormat[] =
    "Digest algorithm=SHA-256, realm=\"%s\", qop=\"auth\", nonce=\"%s\", opaque=\"%s\"";

// Seconds for the readers, which count whole seconds: rounded up, at least 1.
int ToReaderSeconds(std::chrono::milliseconds limit) {
    const auto seconds = (limit.count() + 999) / 1000;
    return static_cast<int>(std::clamp<long long>(seconds, 1, 24 * 3600));
}

int MillisecondsUntil(Clock::time_point when, Clock::time_point now) {
    if (when <= now) {
        return 0;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::min<long long>(ms + 1, CHttpServer::kAcceptWaitMs));
}

// Closes a served connection. Our side is ended first and whatever the client
// still sent is taken (the last chunk's CR LF, say): closing a socket with
// unread bytes resets the connection, which can destroy the answer before the
// client has read it.
void CloseConnection(sock::SocketHandle& socket) {
    if (!socket.IsValid()) {
        return;
    }
    ::shutdown(socket.Get(), SHUT_WR);
    char scratch[512];
    size_t drained = 0;
    while (drained < kCloseDrainBytes) {
        const ssize_t n = ::recv(socket.Get(), scratch, sizeof scratch, MSG_DONTWAIT);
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
// What the listening thread and the workers of one run share. Each Start makes
// a new one, so a worker detached by an earlier Wait never meets a later run.

struct CHttpServer::Context : std::enable_shared_from_this<Context> {
    // Fixed for the run.
    std::shared_ptr<const Categories> categories;
    void* userData = nullptr;
    PasswordCallback passwordCallback = nullptr;
    void* passwordUserValue = nullptr;
    bool queryCredentialsAllowed = true;
    bool logRequests = true;
    int maxWorkers = kDefaultMaxWorkers;
    size_t maxRequestBytes = kDefaultMaxRequestBytes;
    std::chrono::milliseconds headerTimeLimit{std::chrono::seconds(kHeaderTimeLimitSeconds)};
    int headerTimeLimitSeconds = kHeaderTimeLimitSeconds;  // the same, for the readers

    // Wakes the listening thread: a stop, or a worker that became free.
    class WakeEvent {
      public:
        WakeEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
        ~WakeEvent() {
            if (fd_ >= 0) {
                ::close(fd_);
            }
        }
        WakeEvent(const WakeEvent&) = delete;
        WakeEvent& operator=(const WakeEvent&) = delete;
        int Fd() const { return fd_; }  // -1 when none could be made: poll skips it
        void Signal() {
            const uint64_t one = 1;
            if (fd_ >= 0 && ::write(fd_, &one, sizeof one) < 0) {
                // Already signalled to the counter's limit: the thread wakes anyway.
            }
        }
        void Drain() {
            uint64_t count = 0;
            if (fd_ >= 0 && ::read(fd_, &count, sizeof count) < 0) {
                // Nothing was pending.
            }
        }

      private:
        int fd_;
    } wake;

    std::atomic<int> waitingConnections{0};  // mirror of the listener's queues, for observers

    CLock lock;  // guards the fields below
    // FIFO: taken at the head, returned to the tail, so work rotates over all.
    std::deque<std::shared_ptr<CWorkerThread>> idle;
    std::vector<std::shared_ptr<CWorkerThread>> busy;
    int workerCount = 0;  // idle + busy
    bool closed = false;  // Wait has taken the workers; late returns are ignored

    bool HasWorkerAvailable() {
        std::lock_guard<CLock> guard(lock);
        return !closed && (!idle.empty() || workerCount < maxWorkers);
    }
    // Under the lock: up to kWorkerBatch new idle workers, within maxWorkers.
    void AddWorkers();
    // Moves the head of the idle list to the busy list (growing the pool when
    // none is idle); null when the pool is at its limit or closed.
    std::shared_ptr<CWorkerThread> TakeWorker();
    // Returns a busy worker to the tail of the idle list; false when it was not busy.
    bool ReleaseWorker(const CWorkerThread* worker);
};

// ---------------------------------------------------------------------------

class CHttpServer::CWorkerThread : public CThread {
  public:
    explicit CWorkerThread(std::shared_ptr<Context> context)
        : context_(std::move(context)),
          queryCredentialsAllowed_(context_->queryCredentialsAllowed) {}

    // Requests the end; a connection being served is shut down (not closed: its
    // descriptor stays ours until the worker lets go of it) so that every wait
    // on it returns at once.
    void Stop() override {
        CThread::Stop();
        std::lock_guard<std::mutex> guard(mutex_);
        if (socket_.IsValid()) {
            ::shutdown(socket_.Get(), SHUT_RDWR);
        }
        signalled_ = true;
        wake_.notify_one();
    }

    // Gives this (busy) worker a connection to serve.
    void Assign(sock::SocketHandle socket, std::string address, uint16_t port) {
        std::lock_guard<std::mutex> guard(mutex_);
        socket_ = std::move(socket);
        clientAddress_ = std::move(address);
        clientPort_ = port;
        signalled_ = true;
        wake_.notify_one();
    }

  protected:
    bool OnRun() override;

  private:
    int Service(sock::Socket socket, const std::string& connectionAddress, uint16_t clientPort);
    // True when the request may reach the handler (`query` or `body` then carry
    // the credentials); false when the challenge has been sent instead.
    bool Authenticate(sock::Socket socket, const CSimpleHttpParser& parser,
                      const std::string& category, const std::string& script, std::string& query,
                      std::string& body);
    void SendChallenge(sock::Socket socket);
    void AskPassword(int mode, CHttpServer::PasswordQuery& query) const;

    const std::shared_ptr<Context> context_;
    const bool queryCredentialsAllowed_;

    std::mutex mutex_;  // guards the fields below
    std::condition_variable wake_;
    bool signalled_ = false;  // auto-reset wake event
    sock::SocketHandle socket_;
    std::string clientAddress_;
    uint16_t clientPort_ = 0;
};

void CHttpServer::Context::AddWorkers() {
    const int count = std::min(kWorkerBatch, maxWorkers - workerCount);
    for (int i = 0; i < count; ++i) {
        auto worker = std::make_shared<CWorkerThread>(shared_from_this());
        // The worker keeps itself alive while its body runs, so a worker that
        // outlives Wait can be let go of safely.
        if (!worker->Start("CWorkerThread", worker)) {
            SX_LOG_AS("CHttpServer::AddWorkers", "ERROR - Cannot start a worker thread\r\n");
            return;
        }
        idle.push_back(std::move(worker));
        ++workerCount;
    }
}

std::shared_ptr<CHttpServer::CWorkerThread> CHttpServer::Context::TakeWorker() {
    std::lock_guard<CLock> guard(lock);
    if (closed) {
        return nullptr;
    }
    if (idle.empty()) {
        AddWorkers();
    }
    if (idle.empty()) {
        return nullptr;
    }
    std::shared_ptr<CWorkerThread> worker = std::move(idle.front());
    idle.pop_front();
    busy.push_back(worker);
    return worker;
}

bool CHttpServer::Context::ReleaseWorker(const CWorkerThread* worker) {
    {
        std::lock_guard<CLock> guard(lock);
        auto it = std::find_if(busy.begin(), busy.end(),
                               [worker](const auto& w) { return w.get() == worker; });
        if (it == busy.end()) {
            return false;
        }
        idle.push_back(std::move(*it));
        busy.erase(it);
    }
    wake.Signal();  // accepting may have paused for want of a worker
    return true;
}

bool CHttpServer::CWorkerThread::OnRun() {
    sock::Socket socket = sock::kInvalidSocket;
    std::string address;
    uint16_t port = 0;
    {
        std::unique_lock<std::mutex> guard(mutex_);
        wake_.wait(guard, [this] { return signalled_; });
        signalled_ = false;
        if (!socket_.IsValid()) {
            return true;  // a stop (the loop ends now) or a wake without work
        }
        socket = socket_.Get();
        address = clientAddress_;
        port = clientPort_;
    }

    const int kept = IsStopRequested() ? 0 : Service(socket, address, port);

    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (kept != 0) {
            socket_.Release();  // the handler owns it now
        } else {
            CloseConnection(socket_);
        }
        clientAddress_.clear();
        clientPort_ = 0;
    }
    context_->ReleaseWorker(this);
    return true;
}

int CHttpServer::CWorkerThread::Service(sock::Socket socket, const std::string& connectionAddress,
                                        uint16_t clientPort) {
    const Context& context = *context_;
    // Stop shuts the socket down, but bytes already received stay readable: a
    // half header would keep the reader peeking through all its tries.
    class StoppableStream : public IHttpStream {
      public:
        StoppableStream(sock::Socket socket, const CWorkerThread& worker)
            : inner_(socket), worker_(worker) {}
        int Read(char* buffer, size_t size, bool peek, int timeoutMs) override {
            return worker_.IsStopRequested() ? -1 : inner_.Read(buffer, size, peek, timeoutMs);
        }

      private:
        CSocketHttpStream inner_;
        const CWorkerThread& worker_;
    } stream(socket, *this);
    HttpReaderLimits limits;
    limits.chunkedBodyMax = context.maxRequestBytes;

    std::string header;
    long contentLength = 0;
    if (ReadHttpHeader(stream, header, contentLength, context.headerTimeLimitSeconds, limits) <=
        0) {
        return 0;
    }
    std::string body;
    if (contentLength > 0) {
        if (static_cast<unsigned long>(contentLength) > context.maxRequestBytes) {
            SX_LOG("ERROR - Request body too large (%ld bytes, limit %zu) from %s\r\n",
                   contentLength, context.maxRequestBytes, connectionAddress.c_str());
            return 0;
        }
        if (!ReadHttpBody(stream, body, contentLength, kBodyTimeLimitSeconds, limits)) {
            return 0;
        }
    } else if (IsChunkedTransfer(header)) {
        if (!ReadHttpBodyChunked(stream, body, kBodyTimeLimitSeconds, limits)) {
            return 0;
        }
    }

    const CSimpleHttpParser parser(header);
    const std::string& clientAddress =
        parser.GetForwardedFor().empty() ? connectionAddress : parser.GetForwardedFor().front();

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
            SX_LOG("ERROR - Not found '%s' category\r\n", category.c_str());
        } else if (const auto handlerIt = categoryIt->second.find(script);
                   handlerIt == categoryIt->second.end()) {
            SX_LOG("ERROR - Not found '%s' cgi (%s)\r\n", script.c_str(), category.c_str());
        } else {
            if (context.logRequests) {
                SX_LOG("INFO - Request command : %s/%s (%s)\r\n", category.c_str(), script.c_str(),
                       clientAddress.c_str());
            }
            const Handler& handler = handlerIt->second;
            if (handler.authRequired &&
                !Authenticate(socket, parser, category, script, query, body)) {
                return 0;
            }
            return handler.handler(socket, clientAddress, clientPort, header, category, script,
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
                return handlerIt->second.handler(socket, clientAddress, clientPort, header,
                                                 std::string(), script, query, body,
                                                 context.userData);
            }
        }
    }
    sock::SendAll(socket, kGreeting, sizeof kGreeting - 1);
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

    if (!VerifyDigestResponse(credentials, parser.GetMethodText(), password)) {
        PasswordQuery fallback;
        fallback.socket = socket;
        fallback.category = category;
        fallback.script = script;
        AskPassword(kPasswordOverride, fallback);
        if (fallback.letThrough == 0) {
            SendChallenge(socket);
            return false;
        }
        password += "!";  // tells the handler that the check itself failed
    }

    switch (parser.GetMethod()) {
        case CSimpleHttpParser::kMethodGet:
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

void CHttpServer::CWorkerThread::SendChallenge(sock::Socket socket) {
    std::string nonce;
    std::string opaque;
    MakeDigestNonce(nonce, opaque);
    const std::string challenge =
        FormatString(kDigestChallengeFormat, kDigestRealm, nonce.c_str(), opaque.c_str());
    CHttpResult result(401);
    result.SetExtra("WWW-Authenticate", challenge);
    SendDigestChallenge(socket, result.GetStatusLine(), challenge, result.ToXml());
}

// ---------------------------------------------------------------------------
// The listening thread's own state.

struct CHttpServer::Listener {
    struct Connection {
        sock::SocketHandle socket;
        std::string address;
        uint16_t port = 0;
        Clock::time_point deadline;  // closed unanswered when still here then
    };

    sock::SocketHandle socket;
    std::vector<Connection> waiting;  // accepted, no byte yet: in the poll set
    std::deque<Connection> ready;     // bytes arrived, no worker free yet
    Clock::time_point nextListenAttempt;
    Clock::time_point acceptPausedUntil;
    int listenFailures = 0;  // failed attempts of the current outage
    bool acceptFailureLogged = false;
    std::vector<pollfd> pollSet;
};

CHttpServer::CHttpServer(int maxWorkers, size_t maxRequestBytes)
    : maxWorkers_(std::max(maxWorkers, 1)),
      maxRequestBytes_(maxRequestBytes),
      categories_(std::make_shared<Categories>()) {
    Reset();
}

CHttpServer::~CHttpServer() {
    Shutdown();
    Wait(kShutdownWaitSeconds);
}

void CHttpServer::Reset() {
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

void CHttpServer::SetMaxWorkers(int maxWorkers) {
    maxWorkers_ = std::max(maxWorkers, 1);
}

void CHttpServer::SetMaxRequestBytes(size_t maxRequestBytes) {
    maxRequestBytes_ = maxRequestBytes;
}

void CHttpServer::SetHeaderTimeLimit(std::chrono::milliseconds limit) {
    headerTimeLimit_ = std::max(limit, std::chrono::milliseconds(1));
}

uint16_t CHttpServer::GetPort() const {
    return boundPort_.load();
}

int CHttpServer::GetWorkerCount() const {
    if (!context_) {
        return 0;
    }
    std::lock_guard<CLock> guard(context_->lock);
    return context_->workerCount;
}

int CHttpServer::GetIdleWorkerCount() const {
    if (!context_) {
        return 0;
    }
    std::lock_guard<CLock> guard(context_->lock);
    return static_cast<int>(context_->idle.size());
}

int CHttpServer::GetWaitingConnectionCount() const {
    return context_ ? context_->waitingConnections.load() : 0;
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
    context->userData = userData;
    context->passwordCallback = passwordCallback_;
    context->passwordUserValue = passwordUserValue_;
    context->maxWorkers = maxWorkers_;
    context->maxRequestBytes = maxRequestBytes_;
    context->headerTimeLimit = headerTimeLimit_;
    context->headerTimeLimitSeconds = ToReaderSeconds(headerTimeLimit_);
    context_ = context;
    listener_ = std::make_unique<Listener>();
    {
        std::lock_guard<CLock> guard(context->lock);
        context->AddWorkers();
    }

    TryListen();  // a port that cannot be bound now is retried by the thread
    if (!CThread::Start("CHttpServer")) {
        Stop();
        Wait(kShutdownWaitSeconds);
        return false;
    }
    return true;
}

void CHttpServer::Stop() {
    CThread::Stop();
    if (!context_) {
        return;
    }
    context_->wake.Signal();
    std::lock_guard<CLock> guard(context_->lock);
    for (const auto& worker : context_->busy) {
        worker->Stop();
    }
    for (const auto& worker : context_->idle) {
        worker->Stop();
    }
}

bool CHttpServer::Wait(int seconds) {
    // The listening thread first: it is what hands out connections and grows the pool.
    const bool listenerEnded = CThread::Wait(seconds);
    if (!context_) {
        return true;
    }

    std::vector<std::shared_ptr<CWorkerThread>> workers;
    {
        std::lock_guard<CLock> guard(context_->lock);
        context_->closed = true;
        workers.assign(context_->busy.begin(), context_->busy.end());
        workers.insert(workers.end(), context_->idle.begin(), context_->idle.end());
        context_->busy.clear();
        context_->idle.clear();
        context_->workerCount = 0;
    }
    // One time budget for the whole pool; a worker still running after it is
    // let go of (its keep-alive holds it until its body ends).
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kWorkerWaitSeconds);
    for (const auto& worker : workers) {
        worker->Stop();  // also the workers made after Stop
    }
    for (const auto& worker : workers) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        worker->Wait(left.count() > 0 ? static_cast<int>((left.count() + 999) / 1000) : 0);
    }
    workers.clear();

    if (listenerEnded) {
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
    sock::SocketHandle socket(sock::Listen(port_));
    if (!socket.IsValid()) {
        const int error = errno;
        if (listener.listenFailures++ % kListenFailureLogEvery == 0) {
            SX_LOG("ERROR - Cannot listen on port %u (%s), retrying every second\r\n",
                   static_cast<unsigned>(port_), std::generic_category().message(error).c_str());
        }
        return false;
    }
    // The listening thread polls it; children of the process never inherit it.
    ::fcntl(socket.Get(), F_SETFD, FD_CLOEXEC);
    ::listen(socket.Get(), kAcceptBacklog);
    sock::SetNonBlock(socket.Get(), true);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    uint16_t bound = port_;
    if (::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        bound = ntohs(address.sin_port);
    }
    if (listener.listenFailures > 0) {
        SX_LOG("INFO - Listening on port %u\r\n", static_cast<unsigned>(bound));
    }
    listener.listenFailures = 0;
    listener.socket = std::move(socket);
    boundPort_ = bound;
    return true;
}

bool CHttpServer::OnRun() {
    Listener& listener = *listener_;
    Context& context = *context_;
    Clock::time_point now = Clock::now();

    if (!listener.socket.IsValid() && now >= listener.nextListenAttempt) {
        TryListen();
    }

    // Connections that sent nothing (or found no worker) within the header
    // time limit are closed unanswered.
    std::erase_if(listener.waiting, [now](const auto& c) { return c.deadline <= now; });
    std::erase_if(listener.ready, [now](const auto& c) { return c.deadline <= now; });

    // Hands every connection with bytes to a free worker, in arrival order.
    auto dispatchReady = [&]() {
        while (!listener.ready.empty()) {
            std::shared_ptr<CWorkerThread> worker = context.TakeWorker();
            if (!worker) {
                break;  // all busy: accepting pauses until a worker returns
            }
            Listener::Connection& c = listener.ready.front();
            worker->Assign(std::move(c.socket), std::move(c.address), c.port);
            listener.ready.pop_front();
        }
    };
    dispatchReady();
    context.waitingConnections = static_cast<int>(listener.waiting.size() + listener.ready.size());

    const bool accepting = listener.socket.IsValid() && now >= listener.acceptPausedUntil &&
                           listener.ready.empty() && context.HasWorkerAvailable();

    // Poll set: the wake event, the listening socket while accepting, then
    // every waiting connection.
    std::vector<pollfd>& pollSet = listener.pollSet;
    pollSet.clear();
    pollSet.push_back({context.wake.Fd(), POLLIN, 0});
    pollSet.push_back({accepting ? listener.socket.Get() : -1, POLLIN, 0});
    const size_t firstWaiting = pollSet.size();
    int timeoutMs = kAcceptWaitMs;
    for (const auto& c : listener.waiting) {
        pollSet.push_back({c.socket.Get(), POLLIN, 0});
        timeoutMs = std::min(timeoutMs, MillisecondsUntil(c.deadline, now));
    }
    for (const auto& c : listener.ready) {
        timeoutMs = std::min(timeoutMs, MillisecondsUntil(c.deadline, now));
    }
    if (!listener.socket.IsValid()) {
        timeoutMs = std::min(timeoutMs, MillisecondsUntil(listener.nextListenAttempt, now));
    } else if (now < listener.acceptPausedUntil) {
        timeoutMs = std::min(timeoutMs, MillisecondsUntil(listener.acceptPausedUntil, now));
    }

    const int events = ::poll(pollSet.data(), pollSet.size(), timeoutMs);
    if (events < 0) {
        if (errno != EINTR) {
            SX_LOG("ERROR - poll failed (%d)\r\n", errno);
            ::usleep(kAcceptPauseMs * 1000);  // never spin on a persistent failure
        }
        return true;
    }
    if (events == 0) {
        return true;
    }
    now = Clock::now();
    if (pollSet[0].revents != 0) {
        context.wake.Drain();
    }

    // Waiting connections with news: bytes go to the ready queue, a close
    // without bytes just ends the connection.
    std::vector<Listener::Connection> stillWaiting;
    stillWaiting.reserve(listener.waiting.size());
    for (size_t i = 0; i < listener.waiting.size(); ++i) {
        Listener::Connection& c = listener.waiting[i];
        if (pollSet[firstWaiting + i].revents == 0) {
            stillWaiting.push_back(std::move(c));
            continue;
        }
        char probe = 0;
        const ssize_t n = ::recv(c.socket.Get(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            listener.ready.push_back(std::move(c));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            stillWaiting.push_back(std::move(c));
        }
        // Otherwise the client left before sending anything: closed here.
    }
    listener.waiting = std::move(stillWaiting);

    if (pollSet[1].revents != 0) {
        for (int i = 0; i < kMaxAcceptsPerRound; ++i) {
            sockaddr_in address{};
            socklen_t length = sizeof address;
            const int fd = ::accept4(listener.socket.Get(), reinterpret_cast<sockaddr*>(&address),
                                     &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: the pending connections wait in the
                    // backlog until waiting ones time out or are served.
                    if (!listener.acceptFailureLogged) {
                        SX_LOG("ERROR - accept failed (%d), pausing\r\n", errno);
                        listener.acceptFailureLogged = true;
                    }
                    listener.acceptPausedUntil = now + std::chrono::milliseconds(kAcceptPauseMs);
                }
                break;  // EAGAIN: none left; anything else: retried next round
            }
            listener.acceptFailureLogged = false;
            const uint32_t ip = ntohl(address.sin_addr.s_addr);
            listener.waiting.push_back(
                Listener::Connection{sock::SocketHandle(fd),
                                     FormatString("%u.%u.%u.%u", (ip >> 24) & 0xFF,
                                                  (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF),
                                     ntohs(address.sin_port), now + context.headerTimeLimit});
        }
    }

    dispatchReady();
    context.waitingConnections = static_cast<int>(listener.waiting.size() + listener.ready.size());
    return true;
}

void CHttpServer::OnFinalize() {
    // Connections never handed to a worker, and the port, end with the thread.
    listener_->waiting.clear();
    listener_->ready.clear();
    listener_->socket.Reset();
    context_->waitingConnections = 0;
    boundPort_ = 0;
}
