// The HTTP server's workers: accepting a connection and reading what came,
// parking it until its bytes come, serving its request, and the server's own
// Digest check. See http_server_worker.h.

#include "net/http_server_worker.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <shared_mutex>

#include "data/json_serializer.h"
#include "foundation/logger.h"
#include "foundation/str_list.h"
#include "foundation/string_util.h"
#include "foundation/text_codec.h"
#include "foundation/token.h"
#include "net/http_digest.h"
#include "net/http_result.h"
#include "net/server_tls.h"
#include "net/server_tls_session.h"
#include "net/url_formatter.h"

namespace {

// Workers take connections from the shared work queue, accept new ones from the listening socket,
// and keep half-read connections parked in their own epoll set for a short time. OnRun first hands
// back parked connections whose time is up, then pops one queued connection, and otherwise waits
// on its epoll, where the low byte of each event's data says which of the three sources is ready.
// A connection read to the end is served, a failed one is refused, and an unfinished one is parked
// again or returned to the I/O thread through Context::Return. Serve looks up the handler by
// category and script, runs Authenticate first when the handler asks for it, and then keeps,
// re-parks or closes the connection.
constexpr size_t kMaxEventsPerWorkerWait = 16;
// How long a connection may stay parked with one worker before HandOverDueParked gives it back to
// the I/O thread.
constexpr auto kParkTime = std::chrono::milliseconds(CHttpServer::kParkMilliseconds);

// The flat JSON object `body` with its "id" and "password" members set; empty
// when the body is not JSON.
std::string AddCredentialsToJson(const std::string& body, const std::string& id,
                                 const std::string& password) {
    CJsonSerializer::StringMap members;
    if (!CJsonSerializer::Deserialize(body, members)) {
        return std::string();
    }
    // Members of these names already in the body are overwritten, so the handler sees the checked
    // user and the password the lookup produced, not what the client sent.
    members["id"] = id;
    members["password"] = password;
    std::string json;
    CJsonSerializer::MapToJson(members, json);
    return json;
}

}  // namespace

// The wait time is computed first so the epoll wait never outlasts the nearest park deadline. Only
// one queued connection is served per round; one popped after a stop request is destroyed
// unserved.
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
    // A negative count, such as an interrupted wait, skips the loop, and the next round simply
    // waits again.
    const int count = ::epoll_wait(epoll_, events.data(), events.size(), waitMs);
    for (int i = 0; i < count && !IsStopRequested(); ++i) {
        const uint64_t data = events[static_cast<size_t>(i)].data.u64;
        // Arm packs the descriptor above the tag byte: descriptor 37 gives 37 << 8 | kParked, and
        // data >> 8 recovers 37.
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

// Returns kAcceptWaitMs when nothing is parked, else the time to the earliest deadline, capped at
// kAcceptWaitMs. It is rounded up so the wait does not end just before that deadline: 2.3 ms left
// gives 3.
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
        Unpark(*it->second.connection);  // armed: its bytes must not wake this worker later
        context_->Return(std::move(it->second.connection));
        it = parked_.erase(it);
    }
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
}

// An event for a descriptor no longer parked here, for example one already handed over, finds
// nothing and is ignored. A connection that is still unfinished goes back to the I/O thread rather
// than being parked here again.
void CHttpServer::CWorkerThread::ResumeParked(int fd) {
    const auto it = parked_.find(fd);
    if (it == parked_.end()) {
        return;
    }
    std::unique_ptr<Connection> connection = std::move(it->second.connection);
    parked_.erase(it);
    // The one-shot entry fired and is disarmed; it stays for the next park.
    const bool open = connection->ReadAvailable(buffer_);
    if (!Finish(connection, open)) {
        context_->Return(std::move(connection));
    }
}

// Returns true when the connection has been dealt with (served, refused, or dropped because the
// peer left) and false when the caller must still park it or return it. A false ReadAvailable
// result is passed in as open.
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
        // The shared lock keeps CloseListeningSocket, which takes it exclusively, from closing or
        // replacing the listening descriptor during accept4.
        std::shared_lock<std::shared_mutex> listening(context.listenLock);
        if (context.listenFd < 0) {
            return;
        }
        fd = ::accept4(context.listenFd, reinterpret_cast<sockaddr*>(&address), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            // Running out of descriptors or memory pauses accepting for all workers; the I/O
            // thread's Sweep calls ResumeAccepting.
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                context.PauseAccepting(error);
            }
            return;  // EAGAIN: another worker was quicker; anything else: retried next round
        }
    }
    // The flag is read before it is written, so a normal accept does not store to the shared
    // atomic.
    if (context.acceptFailureLogged.load(std::memory_order_relaxed)) {
        context.acceptFailureLogged = false;
    }
    uint16_t port = 0;
    std::string text = sock::GetAddressText(reinterpret_cast<sockaddr*>(&address), port);
    // The filter sees only the peer's address text, so a refused peer never gets a session or a
    // read.
    if (context.connectionFilter && !context.connectionFilter(text)) {
        sock::CloseSocket(fd);  // refused: not a byte read or written
        return;
    }
    auto connection =
        std::make_unique<Connection>(sock::SocketHandle(fd), std::move(text), port, context.limits);
    if (context.live->usesTls.load(std::memory_order_acquire)) {
        // When usesTls is set but no context is available, the connection goes on as plain HTTP.
        if (const std::shared_ptr<const CServerTlsContext> tls = context.live->GetTls()) {
            connection->tls = CServerTlsSession::Create(*tls, fd);
            if (!connection->tls) {
                return;  // no memory for a session: closed
            }
        }
    }
    // Sweep closes a connection without an answer if no request has started by this time.
    connection->idleDeadline = Clock::now() + context.idleTimeLimit;
    const bool open = connection->ReadAvailable(buffer_);
    if (Finish(connection, open)) {
        return;
    }
    Park(std::move(connection));
}

void CHttpServer::CWorkerThread::Park(std::unique_ptr<Connection> connection) {
    // A connection is returned to the I/O thread instead when parking is off, this worker already
    // holds kMaxParkedPerWorker, or arming fails.
    if (context_->parking && parked_.size() < kMaxParkedPerWorker && Arm(*connection)) {
        const int fd = connection->socket.Get();
        parked_[fd] = Parked{std::move(connection), Clock::now() + kParkTime};
    } else {
        context_->Return(std::move(connection));
    }
}

// EPOLLONESHOT lets one readiness event wake this worker only once. An entry already in this
// worker's epoll is re-armed with MOD. Otherwise the entry is first removed from whichever epoll
// last held it, so that other worker is not woken by these bytes.
bool CHttpServer::CWorkerThread::Arm(Connection& connection) {
    const int fd = connection.socket.Get();
    epoll_event event{};
    event.events = connection.Interest() | EPOLLONESHOT;
    event.data.u64 = static_cast<uint64_t>(fd) << 8 | Context::kParked;
    if (connection.parkedIn == epoll_) {
        return ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) == 0;
    }
    Unpark(connection);
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
        return false;
    }
    connection.parkedIn = epoll_;
    return true;
}

void CHttpServer::CWorkerThread::Unpark(Connection& connection) {
    if (connection.parkedIn >= 0) {
        ::epoll_ctl(connection.parkedIn, EPOLL_CTL_DEL, connection.socket.Get(), nullptr);
        connection.parkedIn = -1;
    }
}

void CHttpServer::CWorkerThread::Serve(std::unique_ptr<Connection> connection) {
    Context& context = *context_;
    context.busyWorkers.fetch_add(1, std::memory_order_relaxed);
    {
        // socket_ holds the served descriptor only while Service runs; it is set and cleared under
        // mutex_.
        std::lock_guard<std::mutex> guard(mutex_);
        socket_ = connection->socket.Get();
    }
    // requests counts the requests already served on this connection, so the one that reaches
    // kMaxKeepAliveRequests is answered without keep-alive.
    const bool keepAlive = context.keepAliveSeconds > 0 && connection->reader.AllowsKeepAlive() &&
                           connection->requests + 1 < kMaxKeepAliveRequests;
    int kept = 0;
    bool reusable = false;
    {
        // A TLS connection's answers go through its session.
        CHttpAnswerScope scope(keepAlive, connection->reader.IsHead(), connection->socket.Get(),
                               connection->tls.get());
        // Service returns nonzero when the handler keeps the socket for itself.
        kept = Service(connection->socket.Get(), *connection);
        context.answerCounts->Count(scope.GetCode());
        // A connection is reused only when the whole answer went out; a partly sent answer would
        // leave the peer's view of the stream out of step.
        reusable = keepAlive && kept == 0 && scope.SentWhole();
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        socket_ = sock::kInvalidSocket;
    }
    context.busyWorkers.fetch_sub(1, std::memory_order_relaxed);

    if (kept != 0) {
        // The descriptor leaves any epoll set and the TLS session is dropped before the socket is
        // released, so the Connection destructor does not close what the handler now holds.
        Unpark(*connection);
        connection->tls.reset();
        connection->socket.Release();  // the handler owns it now
    } else if (reusable && !IsStopRequested()) {
        // Each field tied to one request is reset before the next request, and the idle deadline
        // restarts from the keep-alive time.
        connection->reader.Reset();
        connection->continueSent = false;
        ++connection->requests;
        connection->idleDeadline = Clock::now() + std::chrono::seconds(context.keepAliveSeconds);
        // Bytes already in pending would bring no new readiness event, so parking is used only
        // when pending is empty.
        if (connection->pending.empty()) {
            Park(std::move(connection));  // the next request usually follows at once
        } else {
            context.Return(std::move(connection));  // already here: read without recursion
        }
    } else {
        connection->Close();
    }
}

// Routes "/<category>/<script>?<query>". Example: "/Admin/Status?x=1" gives slash 6, category
// "admin", script "status" and query "x=1". A URI such as "//x" has slash 1, which matches neither
// branch, so it gets the greeting.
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
            // A failed check has already sent the 401 challenge, and 0 leaves the connection to
            // Serve as with any answered request.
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
        // "/page?x" gives mark 5, so script "page"; "/?x" gives an empty script, looked up under
        // the empty category.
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

// userValue is always filled in; without a callback the query reaches the caller unchanged.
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
    // Query pairs are split on "&" and looked up by name; the values are percent-decoded only
    // after the lookup.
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
        // The lengths are compared first, and CRYPTO_memcmp then compares the bytes in a time that
        // does not depend on where they differ. An empty known password never passes.
        if (!lookup.password.empty() && given.size() == lookup.password.size() &&
            CRYPTO_memcmp(given.data(), lookup.password.data(), given.size()) == 0) {
            return true;
        }
        // Once query credentials are present, a mismatch is answered with a challenge, without
        // looking at any Authorization header.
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
    // stale reports that the response was computed for a nonce that is no longer accepted; the
    // challenge then carries it so the client can retry with a fresh nonce.
    if (!VerifyDigestResponse(credentials, parser.GetMethodText(), password, &stale)) {
        // The fallback query carries no user name; a nonzero letThrough lets the request through
        // anyway.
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
            // An existing query "a=1" becomes "a=1&id=...&password=..."; an empty query starts
            // with "&id=".
            query +=
                FormatString("&id=%s&password=%s", credentials.username.c_str(), password.c_str());
            break;
        case CSimpleHttpParser::kMethodPost: {
            std::string withCredentials =
                AddCredentialsToJson(body, credentials.username, password);
            // A body that is not a JSON object is passed on unchanged, without credentials.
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
    // The same challenge goes into the WWW-Authenticate header and, through the result's extra
    // field, into the XML body.
    const std::string challenge = MakeDigestChallenge(kDigestRealm, stale);
    CHttpResult result(401);
    result.SetExtra("WWW-Authenticate", challenge);
    SendXmlResponse(socket, result.GetStatusLine(), result.ToXml(),
                    "WWW-Authenticate: " + challenge + "\r\n");
}
