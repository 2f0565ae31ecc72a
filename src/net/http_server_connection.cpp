// What is done to one connection of the HTTP server, by whichever thread owns
// it: read what has arrived, refuse it with an answer, close it.

#include "net/http_server_connection.h"

#include <sys/socket.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "foundation/logger.h"
#include "net/http_result.h"
#include "net/http_server_internal.h"

namespace {

constexpr size_t kCloseDrainBytes = 4096;  // unread request bytes taken before closing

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

}  // namespace

void CHttpServer::Connection::Close() {
    if (tls) {
        tls->Shutdown();
    }
    CloseConnection(socket);
}

bool CHttpServer::Connection::ReadAvailable(std::span<char> buffer) {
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
