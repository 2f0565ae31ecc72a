#pragma once
// Helpers shared by the HTTP server tests: a loopback client that speaks raw
// bytes, a handler that records what it got, a gate that holds handlers, the
// process's thread names, and a log routed into a temporary folder.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger.h"
#include "net/http_result.h"
#include "net/http_server.h"
#include "net/sock.h"
#include "support/log_capture.h"

namespace http_server_test {

using Clock = std::chrono::steady_clock;

// Polls `done` every 10 ms until it holds or `limit` has passed.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A blocking TCP connection to 127.0.0.1:port, from the loopback address
// `from` when one is given (any of 127.0.0.0/8 reaches the server, which then
// sees that peer address); invalid when refused.
inline sock::SocketHandle ConnectLoopback(uint16_t port, const char* from = nullptr) {
    sock::SocketHandle s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (from != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (!s.IsValid() || ::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
            ::bind(s.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            return sock::SocketHandle();
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!s.IsValid() ||
        ::connect(s.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return sock::SocketHandle();
    }
    return s;
}

inline bool SendText(const sock::SocketHandle& s, const std::string& text) {
    return sock::SendAll(s.Get(), text.data(), text.size()) == static_cast<int>(text.size());
}

// Everything the peer sends until it closes (or resets) the connection or
// `limit` passes. `closed` tells whether the peer ended the connection.
inline std::string ReadUntilClosed(
    const sock::SocketHandle& s, bool* closed = nullptr,
    std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::string received;
    const auto deadline = Clock::now() + limit;
    if (closed != nullptr) {
        *closed = false;
    }
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return received;
        }
        pollfd p{s.Get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::recv(s.Get(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (closed != nullptr) {
                *closed = true;
            }
            return received;
        }
        received.append(buffer, static_cast<size_t>(n));
    }
}

// Sends `request` on a new connection and returns the whole answer.
inline std::string Exchange(uint16_t port, const std::string& request) {
    sock::SocketHandle s = ConnectLoopback(port);
    if (!s.IsValid() || !SendText(s, request)) {
        return "<no connection>";
    }
    return ReadUntilClosed(s);
}

// The 200 answer every recording handler gives.
inline std::string OkResponse() {
    return BuildXmlResponse(CHttpResult(200).GetStatusLine(), CHttpResult(200).ToXml());
}

// One handler call as the handler saw it.
struct Request {
    std::string clientAddress;
    uint16_t clientPort = 0;
    std::string header;
    std::string category;
    std::string script;
    std::string query;
    std::string body;
};

// Handlers' user data: records every call; while the gate is closed, calls
// wait (at most `gateLimit`) before answering 200.
class Recorder {
  public:
    std::vector<Request> Requests() {
        std::lock_guard<std::mutex> guard(mutex_);
        return requests_;
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(mutex_);
        return requests_.size();
    }
    size_t Entered() {
        std::lock_guard<std::mutex> guard(mutex_);
        return entered_.size();
    }
    // When each call began, in order.
    std::vector<Clock::time_point> EntryTimes() {
        std::lock_guard<std::mutex> guard(mutex_);
        return entered_;
    }
    void CloseGate() {
        std::lock_guard<std::mutex> guard(mutex_);
        gateOpen_ = false;
    }
    void OpenGate() {
        std::lock_guard<std::mutex> guard(mutex_);
        gateOpen_ = true;
        gate_.notify_all();
    }
    void SetGateLimit(std::chrono::milliseconds limit) { gateLimit_ = limit; }

    static int Handler(sock::Socket socket, const std::string& clientAddress, uint16_t clientPort,
                       const std::string& header, const std::string& category,
                       const std::string& script, const std::string& query, const std::string& body,
                       void* userData) {
        auto* self = static_cast<Recorder*>(userData);
        {
            std::unique_lock<std::mutex> guard(self->mutex_);
            self->entered_.push_back(Clock::now());
            self->gate_.wait_for(guard, self->gateLimit_, [self] { return self->gateOpen_; });
            self->requests_.push_back(
                Request{clientAddress, clientPort, header, category, script, query, body});
        }
        SendResult(socket, CHttpResult(200));
        return 0;
    }

  private:
    std::mutex mutex_;
    std::condition_variable gate_;
    bool gateOpen_ = true;
    std::chrono::milliseconds gateLimit_{10000};
    std::vector<Clock::time_point> entered_;
    std::vector<Request> requests_;
};

// Names of the process's threads (from /proc/self/task/*/comm).
inline std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream in(entry.path() / "comm");
        std::string name;
        std::getline(in, name);
        names.push_back(name);
    }
    return names;
}

inline int CountThreadsNamed(const std::string& name) {
    int count = 0;
    for (const auto& n : ThreadNames()) {
        count += n == name ? 1 : 0;
    }
    return count;
}

using ::LogCapture;

}  // namespace http_server_test
