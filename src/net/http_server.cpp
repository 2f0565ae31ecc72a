// The public CHttpServer: its settings and getters, and the run as a whole:
// Start makes what one run shares (a Context), the worker pool and the I/O
// thread; Stop, Wait and Shutdown end them. The parts live in the files that
// http_server_internal.h lists.

#include "net/http_server.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

#include "foundation/logger.h"
#include "foundation/unique_fd.h"
#include "net/http_server_connection.h"
#include "net/http_server_internal.h"
#include "net/http_server_worker.h"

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
