#pragma once
// CHttpServer: the small embedded HTTP/1.1 server of the event intake.
//
// Connections are accepted by a fixed pool of workers ("CWorkerThread", all
// made by Start), each waiting on its own epoll set for a new connection or a
// queued request; one event wakes one idle worker. A worker reads what has
// already arrived on the connection it accepted, without waiting. A request
// that is complete then is served at once. Otherwise the connection is parked
// in the worker's set (up to kMaxParkedPerWorker): its next bytes are read
// when they come, within kParkMilliseconds, while the worker goes on with
// other connections; what is still incomplete then goes to the I/O thread.
//
// The I/O thread ("CHttpServer") owns every connection that has no complete
// request after that. It reads them without blocking (epoll) to the end of
// the body (Content-Length or chunked), within the size limits, and answers
// by itself what cannot become a request: 408 when the header is not complete
// within the header time limit or the request within the request time limit
// (both counted from the first byte), 431 for a header block over
// kMaxHeaderBytes, 413 for a body over the request limit, 400 for a malformed
// chunked body or a header block that leaves the end of the body in doubt,
// 501 for a transfer coding other than chunked and 505 for an HTTP version
// other than 1.0 and 1.1 (http_request_reader.h has the rules), each with a
// log line, and closes the connection (a worker answers the same for what it
// read itself). A client that sent "Expect: 100-continue" gets "100 Continue"
// before its body is read. A connection that sends nothing within the idle
// time limit is closed unanswered. Connections waiting for bytes hold only
// their buffer. Requests the I/O thread completes are queued for the workers
// (a CWorkQueue: each request carries one wake-up, taken with it by the
// worker that pops it, so a queued request never waits while a worker idles).
//
// A worker never waits for a client's bytes: it splits the path
// "/<category>/<script>?query" (both names lowercased, nothing percent-
// decoded), finds the handler registered for the pair, optionally checks HTTP
// Digest credentials, and calls the handler, which writes its own answer
// (normally with SendResult of http_result.h, bounded in time as
// sock::SendAll is). Paths without a handler get the raw text kGreeting.
//
// HEAD is routed as GET is. Its answer is the header block alone: those of
// the server, and those handlers send with SendResult or SendHttpAnswer
// (http_result.h), leave the body out by themselves; a path without a handler
// gets the header block of a 200 text/plain answer carrying kGreeting. A
// handler that writes a HEAD answer any other way may have sent a body, so
// the connection is closed after it.
//
// Answers say "Connection: close" and the connection is closed after one
// request, unless keep-alive is enabled (SetKeepAliveSeconds): then answers
// say "Connection: keep-alive" and the connection waits for its next request
// as a new one does (parked, then with the I/O thread), up to
// kMaxKeepAliveRequests, idle at most the keep-alive time between two
// requests.
//
// The server listens on every local IPv4 and IPv6 address (one dual-stack
// socket), or on the one address given to SetBindAddress. The peer address is
// the IPv6 text of an IPv6 peer and the IPv4 text of an IPv4 (or IPv4-mapped)
// one. A connection filter (SetConnectionFilter) sees it first, right after
// the accept: a peer it refuses is closed at once, unread and unanswered.
// The client address handed to handlers is the peer's, or, while the server
// trusts a proxy in front of it (SetTrustProxy, the default), the first
// X-Forwarded-For entry of a request that has one; the request's log line then
// names both ("<forwarded> via <peer>").
//
// With a TLS context (SetTls) the port speaks HTTPS only. Each connection
// accepted then gets its own TLS session (CServerTlsSession), which stays with
// it for every kept-alive request. The handshake is read as requests are: by
// the accepting worker as far as the bytes at hand allow, then parked, then
// with the I/O thread; no thread ever waits for a client's handshake. Its
// first byte starts the header and request time limits of the first request
// (nothing at all: the idle limit); a handshake still incomplete at the header
// limit is closed unanswered (no HTTP answer is possible before it ends). A
// handshake that fails (a plain-HTTP client, an old protocol version, a
// missing or foreign client certificate) closes the connection and is
// counted, with one ERROR line naming the peer and OpenSSL's reason, at most
// one per peer address every kTlsFailureLogSeconds. Every answer of a TLS
// connection, the handlers' and the server's own, goes through its session
// (handlers' answers through their CHttpAnswerScope: see http_result.h), and
// the server ends a served connection with a close_notify.
//
// Threads: Start, Stop, Wait, Shutdown and the setters belong to the owner's
// thread, except SetTls and SetTrustProxy, which any thread may call at any
// time, also while the server runs; the getters may be called from any
// thread. Handlers run on the workers, several at a time, and must be safe to
// call concurrently; so must the connection filter. A worker that does not end
// within its wait after Stop is detached: it keeps what it uses alive by
// itself (its run's TLS context and filter too) and no longer reaches the
// server, but a handler it is running still uses the handler user data, which
// the owner must therefore keep alive (or make its handlers return promptly
// once the socket fails).
//
// The server's parts are in the http_server_* files of this folder;
// http_server_internal.h says which file holds what, which thread runs it and
// who owns a connection at each step.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/thread.h"
#include "net/sock.h"

class CServerTlsContext;

class CHttpServer : public CThread {
  public:
    static constexpr int kDefaultMaxWorkers = 256;              // ceiling of the pool size
    static constexpr int kDefaultWorkersPerCore = 1;            // pool size when none is set ...
    static constexpr int kMinDefaultWorkers = 2;                // ... but at least this many
    static constexpr size_t kDefaultMaxRequestBytes = 1 << 20;  // body bytes of one request
    static constexpr size_t kMaxHeaderBytes = 4095;             // header block with its blank line
    static constexpr int kIdleTimeLimitSeconds = 60;            // connect to first byte
    static constexpr int kDefaultHeaderTimeLimitSeconds = 10;   // first byte to header end
    static constexpr int kDefaultRequestTimeLimitSeconds = 30;  // first byte to body end
    static constexpr int kMaxKeepAliveRequests = 100;     // requests of one kept-alive connection
    static constexpr size_t kMaxQueuedBytes = 256 << 20;  // complete requests waiting for a worker
    static constexpr int kParkMilliseconds = 50;  // a worker waits this long for a request's bytes
    static constexpr size_t kMaxParkedPerWorker = 64;  // ... on this many connections at most
    static constexpr int kAcceptWaitMs = 1000;         // longest sleep of the I/O thread
    static constexpr int kListenRetryMs = 1000;        // retry of a port that cannot be bound
    static constexpr int kWorkerWaitSeconds = 2;       // wait for the workers after Stop
    static constexpr int kShutdownWaitSeconds = 5;
    // Failed TLS handshakes of one peer address are logged once in this many
    // seconds, of at most kTlsFailureLogAddresses addresses at a time.
    static constexpr int kTlsFailureLogSeconds = 10;
    static constexpr size_t kTlsFailureLogAddresses = 1024;
    static constexpr const char* kDigestRealm = "KSR";
    // The whole answer to a path without a handler: no status line, no headers.
    static constexpr const char kGreeting[] = "Welcome to Qelt!!!\r\n\r\n";
    // The header lines of that answer to HEAD, before its length.
    static constexpr const char kGreetingHeaderLines[] = "Content-Type: text/plain\r\n";

    // A request handler. It gets the connection's socket, the client address
    // (the peer's, or the first X-Forwarded-For entry when the request has one
    // and the server trusts proxies), the client port, the header block, the
    // lowercase category and script name, the query (text after "?"), the body
    // and the user data given to Start. It answers on the socket itself, but
    // never by writing to it directly: the socket is non-blocking and may
    // carry TLS, so answers go through SendResult, SendHttpAnswer or
    // SendAnswerBytes of http_result.h (answers sent with the first two carry
    // the Connection header and are counted by their status code). A non-zero
    // result means it keeps the socket (and must close it; the TLS session of
    // a TLS connection then ends without a close_notify); zero lets the
    // worker close it or keep it for the next request.
    using CgiHandler = int (*)(sock::Socket socket, const std::string& clientAddress,
                               uint16_t clientPort, const std::string& header,
                               const std::string& category, const std::string& script,
                               const std::string& query, const std::string& body, void* userData);

    // One registration. Requests are matched in lowercase, so names should be
    // lowercase. With authRequired, the caller must pass HTTP Digest for the
    // request's own target, or carry "id" and "password" in the query that
    // match the password callback's password for that user, before the
    // handler runs.
    struct CCgiMap {
        std::string category;
        std::string script;
        CgiHandler handler = nullptr;
        bool authRequired = false;
    };

    // The password callback of Digest authentication, called on a worker.
    enum PasswordMode : int {
        kPasswordLookup = 0,    // fill `password` for `userName`
        kPasswordOverride = 1,  // the check failed: set `letThrough` to pass anyway
    };
    struct PasswordQuery {
        sock::Socket socket = sock::kInvalidSocket;
        std::string category;
        std::string script;
        std::string userName;  // kPasswordLookup: the Digest user name
        std::string password;  // kPasswordLookup: set by the callback
        int letThrough = 0;    // kPasswordOverride: set non-zero by the callback
        void* userValue = nullptr;
    };
    using PasswordCallback = void (*)(int mode, PasswordQuery& query);

    explicit CHttpServer(int maxWorkers = kDefaultMaxWorkers,
                         size_t maxRequestBytes = kDefaultMaxRequestBytes);
    // Shutdown, then waits once more.
    ~CHttpServer() override;

    // Registers `cgiMaps` (a repeated category/script pair overwrites; earlier
    // registrations stay until Shutdown), starts the worker pool and the I/O
    // thread on `port` (0: any free port, see GetPort). Every bind is logged as
    // "INFO - Listening on port N"; a port that cannot be bound is logged as an
    // ERROR line and retried every second, which is not a failure. False when
    // a thread cannot be started or the server runs already.
    bool Start(uint16_t port, const std::vector<CCgiMap>& cgiMaps, void* userData);
    // Asks the I/O thread and every worker to end; a busy worker's connection
    // is shut down. Never blocks long.
    void Stop() override;
    // Waits up to `seconds` for the I/O thread and up to kWorkerWaitSeconds for
    // the workers (a worker still running then is detached), closes the
    // listening socket and every connection, and makes the server idle again.
    // Always true.
    bool Wait(int seconds) override;
    // Stop, Wait (kShutdownWaitSeconds) and drop every registration.
    void Shutdown();

    // Settings taken by the next Start. The password callback (none: every
    // Digest check runs with an empty password) is dropped when the server
    // becomes idle again, so set it before each Start.
    void SetPasswordCallback(PasswordCallback callback, void* userValue);
    void SetWorkerCount(int workers);                        // pool size; 0: the default
    void SetMaxWorkers(int maxWorkers);                      // ceiling of the pool size, at least 1
    void SetMaxRequestBytes(size_t maxRequestBytes);         // largest body accepted
    void SetIdleTimeLimit(std::chrono::milliseconds limit);  // connect to first byte
    void SetHeaderTimeLimit(std::chrono::milliseconds limit);   // first byte to header end
    void SetRequestTimeLimit(std::chrono::milliseconds limit);  // first byte to body end
    void SetKeepAliveSeconds(int seconds);  // idle time between requests; 0: keep-alive off
    void SetBindAddress(const std::string& address);  // "": every IPv4 and IPv6 address
    // Whether a worker may watch connections for their bytes (on by default).
    // Off suits handlers that wait (for a disk, say): a worker's parked
    // connections wait with it, so they go to the I/O thread at once instead.
    void SetParking(bool on);
    // Called on the accepting worker with each peer's address text (as above)
    // before anything is read; false closes the connection at once, without a
    // handshake, an answer or a log line (the filter logs and counts what it
    // wants). Null: every peer is served. Kept for later runs.
    void SetConnectionFilter(std::function<bool(const std::string& peerAddress)> filter);

    // Any thread, any time. The TLS context of connections accepted from now
    // on (null: plain HTTP); connections already open keep theirs, so a new
    // certificate needs no restart. Kept for later runs.
    void SetTls(std::shared_ptr<const CServerTlsContext> tls);
    bool UsesTls() const;
    // Any thread, any time. Whether requests may name their client with
    // X-Forwarded-For (on by default); off: handlers always get the peer.
    void SetTrustProxy(bool trust);

    // The port the server listens on (the chosen one for port 0); 0 while not
    // listening.
    uint16_t GetPort() const;
    // Worker counts of the running server (0 when idle).
    int GetWorkerCount() const;
    int GetIdleWorkerCount() const;
    // Connections held by the I/O thread: waiting for (more of) a request.
    int GetWaitingConnectionCount() const;
    // Answers sent since construction, by status code: those of the server
    // itself and those handlers sent with SendResult; 0 counts answers without
    // a status line (the greeting, or a handler's raw bytes). Cheap; any thread.
    std::map<int, uint64_t> GetAnswerCounts() const;
    // TLS handshakes that failed or did not end in time since construction
    // (peers that closed without sending a byte are not counted). Any thread.
    uint64_t GetTlsHandshakeFailures() const;

  protected:
    bool OnRun() override;
    void OnFinalize() override;

  private:
    class CWorkerThread;  // one complete request at a time, on its own thread
    struct Connection;
    struct Context;
    struct Listener;
    struct AnswerCounts;
    struct Live;
    struct Handler {
        bool authRequired = false;
        CgiHandler handler = nullptr;
    };
    using Category = std::map<std::string, Handler>;  // by script name
    using Categories = std::map<std::string, Category>;

    void Reset();
    bool TryListen();
    // Reads what `connection` has for us; true when it stays with the I/O thread.
    bool ProcessInput(std::unique_ptr<Connection>& connection);
    void CloseListeningSocket();
    void Register(std::unique_ptr<Connection> connection);
    void Unregister(Connection& connection);
    void Sweep();

    // Settings.
    int workerCount_ = 0;
    int maxWorkers_;
    size_t maxRequestBytes_;
    std::chrono::milliseconds idleTimeLimit_{std::chrono::seconds(kIdleTimeLimitSeconds)};
    std::chrono::milliseconds headerTimeLimit_{
        std::chrono::seconds(kDefaultHeaderTimeLimitSeconds)};
    std::chrono::milliseconds requestTimeLimit_{
        std::chrono::seconds(kDefaultRequestTimeLimitSeconds)};
    int keepAliveSeconds_ = 0;
    bool parking_ = true;
    std::string bindAddress_;
    PasswordCallback passwordCallback_ = nullptr;
    void* passwordUserValue_ = nullptr;
    std::function<bool(const std::string&)> connectionFilter_;
    std::shared_ptr<Categories> categories_;      // written only while no thread runs
    std::shared_ptr<AnswerCounts> answerCounts_;  // shared with the workers of every run
    std::shared_ptr<Live> live_;                  // shared with the workers of every run

    // State of a running server.
    uint16_t port_ = 0;                   // as given to Start
    std::atomic<uint16_t> boundPort_{0};  // written by the listening thread
    std::shared_ptr<Context> context_;    // shared with the workers of this run
    std::unique_ptr<Listener> listener_;  // used by the I/O thread only
};
