// The HTTP server's I/O thread (CHttpServer's own thread): it holds the
// connections that have no complete request yet, reads them without blocking
// until they do, queues them for the workers, and keeps the time limits. See
// http_server_internal.h for where a connection comes from and goes to.

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/logger.h"
#include "net/http_request_reader.h"
#include "net/http_server.h"
#include "net/http_server_connection.h"
#include "net/http_server_internal.h"
#include "net/server_tls_session.h"

namespace {

constexpr int kSweepMs = 100;  // resolution of the time limits
constexpr int kMaxEventsPerWait = 256;
constexpr const char kContinueAnswer[] = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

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
