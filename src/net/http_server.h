#pragma once
// CHttpServer: the small embedded HTTP/1.1 server of the event intake.
//
// One listening thread ("CHttpServer") accepts TCP connections on the port and
// keeps each one in its poll set until the first bytes of a request arrive;
// only then is the connection handed to an idle worker ("CWorkerThread") from
// a pool that starts with ten and grows by ten whenever none is idle, up to
// the worker limit (when every worker is busy, accepting pauses until one is
// free). Idle connections therefore hold no worker; one that sends nothing
// within the header time limit is closed.
//
// A worker reads one request (header block, then a Content-Length or chunked
// body of at most the request limit), splits the path "/<category>/<script>?query"
// (both names lowercased, nothing percent-decoded), finds the handler
// registered for the pair, optionally checks HTTP Digest credentials, and
// calls the handler, which writes its own answer (normally with SendResult of
// http_result.h). Paths without a handler get the raw text kGreeting. Each
// connection carries one request; there is no keep-alive.
//
// Threads: Start, Stop, Wait, Shutdown and the setters belong to the owner's
// thread; handlers run on the workers, several at a time, and must be safe to
// call concurrently. A worker that does not end within its wait after Stop is
// detached: it keeps what it uses alive by itself and no longer reaches the
// server, but a handler it is running still uses the handler user data, which
// the owner must therefore keep alive (or make its handlers return promptly
// once the socket fails).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/thread.h"
#include "net/sock.h"

class CHttpServer : public CThread {
  public:
    static constexpr int kDefaultMaxWorkers = 256;
    static constexpr size_t kDefaultMaxRequestBytes = 1 << 20;  // body bytes of one request
    static constexpr int kHeaderTimeLimitSeconds = 60;          // first bytes and each header wait
    static constexpr int kBodyTimeLimitSeconds = 60;            // each body wait
    static constexpr int kWorkerBatch = 10;       // workers made at start and per growth
    static constexpr int kAcceptWaitMs = 1000;    // longest sleep of the listening thread
    static constexpr int kListenRetryMs = 1000;   // retry of a port that cannot be bound
    static constexpr int kWorkerWaitSeconds = 2;  // wait for the workers after Stop
    static constexpr int kShutdownWaitSeconds = 5;
    static constexpr const char* kDigestRealm = "KSR";
    // The whole answer to a path without a handler: no status line, no headers.
    static constexpr const char kGreeting[] = "Welcome to Qelt!!!\r\n\r\n";

    // A request handler. It gets the connection's socket, the client address
    // (the first X-Forwarded-For entry when the request has one), the client
    // port, the header block, the lowercase category and script name, the query
    // (text after "?"), the body and the user data given to Start. It answers on
    // the socket itself; the socket is non-blocking, so answers go through
    // SendResult or sock::SendAll. A non-zero result means it keeps the socket
    // (and must close it); zero lets the worker close it.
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
    // registrations stay until Shutdown), starts ten workers and the listening
    // thread on `port` (0: any free port, see GetPort). A port that cannot be
    // bound is logged as an ERROR line and retried every second; that is not a
    // failure. False when a thread cannot be started or the server runs already.
    bool Start(uint16_t port, const std::vector<CCgiMap>& cgiMaps, void* userData);
    // Asks the listening thread and every worker to end; a busy worker's
    // connection is shut down. Never blocks long.
    void Stop() override;
    // Waits up to `seconds` for the listening thread and up to kWorkerWaitSeconds
    // for the workers (a worker still running then is detached), closes the
    // listening socket and makes the server idle again. Always true.
    bool Wait(int seconds) override;
    // Stop, Wait (kShutdownWaitSeconds) and drop every registration.
    void Shutdown();

    // Settings taken by the next Start. The password callback (none: every
    // Digest check runs with an empty password) is dropped when the server
    // becomes idle again, so set it before each Start.
    void SetPasswordCallback(PasswordCallback callback, void* userValue);
    void SetMaxWorkers(int maxWorkers);                        // at least 1
    void SetMaxRequestBytes(size_t maxRequestBytes);           // largest body accepted
    void SetHeaderTimeLimit(std::chrono::milliseconds limit);  // tests shorten it

    // The port the server listens on (the chosen one for port 0); 0 while not
    // listening.
    uint16_t GetPort() const;
    // Worker counts of the running server (0 when idle).
    int GetWorkerCount() const;
    int GetIdleWorkerCount() const;
    // Connections accepted and waiting for their first bytes or for a worker.
    int GetWaitingConnectionCount() const;

  protected:
    bool OnRun() override;
    void OnFinalize() override;

  private:
    class CWorkerThread;  // one connection at a time, on its own thread
    struct Context;
    struct Listener;
    struct Handler {
        bool authRequired = false;
        CgiHandler handler = nullptr;
    };
    using Category = std::map<std::string, Handler>;  // by script name
    using Categories = std::map<std::string, Category>;

    void Reset();
    bool TryListen();

    // Settings.
    int maxWorkers_;
    size_t maxRequestBytes_;
    std::chrono::milliseconds headerTimeLimit_{std::chrono::seconds(kHeaderTimeLimitSeconds)};
    PasswordCallback passwordCallback_ = nullptr;
    void* passwordUserValue_ = nullptr;
    std::shared_ptr<Categories> categories_;  // written only while no thread runs

    // State of a running server.
    uint16_t port_ = 0;                   // as given to Start
    std::atomic<uint16_t> boundPort_{0};  // written by the listening thread
    std::shared_ptr<Context> context_;    // shared with the workers of this run
    std::unique_ptr<Listener> listener_;  // used by the listening thread only
};
