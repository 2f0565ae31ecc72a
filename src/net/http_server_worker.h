#pragma once
// CHttpServer::CWorkerThread: one worker of the HTTP server's pool. The
// server's own header (see http_server_internal.h for the map of the server's
// files); nothing outside them includes it.
//
// A worker sleeps in its own epoll set (one of Context::workerEpolls) until
// the listening socket has a connection, the work queue has a complete
// request or one of its parked connections has bytes. It accepts connections
// itself and reads what has already arrived; a complete request is served at
// once, an incomplete one is parked in its set for kParkMilliseconds and then
// handed to the I/O thread. It serves one request at a time: the path is
// routed to its handler, after the server's own Digest check where the
// handler asks for one.
//
// Threads: its own, except Stop (any thread). It owns the connection it
// serves and the connections it has parked; the Context of its run is shared
// with the server and the other workers, and keeps the worker apart from the
// server once it is detached.

#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/thread.h"
#include "net/http_server.h"
#include "net/http_server_connection.h"
#include "net/http_server_internal.h"
#include "net/simple_http_parser.h"
#include "net/sock.h"

// A worker's read buffer, for a request that just came.
inline constexpr size_t kWorkerReadBufferBytes = 16 * 1024;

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
    // Arms the connection's one-shot entry in this worker's epoll set: one
    // EPOLL_CTL_MOD where it has its entry already (a kept-alive connection
    // parked again), else an entry added here (after removing the one it has
    // in another worker's set). False when epoll refused.
    bool Arm(Connection& connection);
    // Removes the connection's entry from the worker set it is in, if any.
    static void Unpark(Connection& connection);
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
