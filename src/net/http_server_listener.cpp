// The HTTP server's listening socket: opened by Start and, while a port
// cannot be bound, retried by the I/O thread; closed when the I/O thread ends
// and when the server becomes idle. Idle workers accept its connections (see
// CWorkerThread::AcceptOne).

#include <cerrno>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "foundation/logger.h"
#include "foundation/string_util.h"
#include "net/http_server.h"
#include "net/http_server_internal.h"
#include "net/sock.h"

namespace {

constexpr int kListenFailureLogEvery = 60;  // retries between two ERROR lines of one outage
// The kernel's queue of connections not yet accepted: it only absorbs bursts
// while every worker is busy; a short one would drop handshakes.
constexpr int kAcceptBacklog = 1024;

}  // namespace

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
