#pragma once
// A minimal video-management event server for the benchmarks: one thread on a
// loopback port answering login, event and logout (one request per
// connection), noting when each event post has been read whole.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/string_util.h"

class LocalEventServer {
  public:
    using Clock = std::chrono::steady_clock;

    LocalEventServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        // The zeroed address leaves port 0, so the kernel picks a free port and getsockname reads
        // it back into port_.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(listener_, 64);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // The thread starts last, after listener_ and port_ are set, since Serve reads the
        // listener.
        thread_ = std::thread([this] { Serve(); });
    }
    ~LocalEventServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    LocalEventServer(const LocalEventServer&) = delete;
    LocalEventServer& operator=(const LocalEventServer&) = delete;

    uint16_t Port() const { return port_; }

    // The arrival time of the next event post, waiting at most `limit`.
    bool NextArrival(Clock::time_point& when, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(lock_);
        // Returns false when no post arrives within `limit`; each true result takes one arrival,
        // oldest first.
        if (!changed_.wait_for(lock, limit, [this] { return !arrivals_.empty(); })) {
            return false;
        }
        when = arrivals_.front();
        arrivals_.pop_front();
        return true;
    }

    // Event posts received so far.
    size_t PostCount() {
        std::lock_guard<std::mutex> guard(lock_);
        return posts_;
    }

    // When arrival times are not wanted (they would pile up).
    void KeepArrivals(bool keep) {
        std::lock_guard<std::mutex> guard(lock_);
        keepArrivals_ = keep;
    }

  private:
    void Serve() {
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                return;
            }
            std::string request;
            char buffer[8192];
            size_t headerEnd = std::string::npos;
            size_t wanted = 0;
            // Reads until the headers and Content-Length more bytes are in: with the blank line at
            // 100 and a length of 50, until 154 bytes have arrived. A closed or failed read ends
            // the loop early, and the partial request is still answered.
            while (headerEnd == std::string::npos || request.size() < headerEnd + 4 + wanted) {
                const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
                if (n <= 0) {
                    break;
                }
                request.append(buffer, static_cast<size_t>(n));
                if (headerEnd == std::string::npos &&
                    (headerEnd = request.find("\r\n\r\n")) != std::string::npos) {
                    // The header is matched with this exact spelling only, and only when it lies
                    // before the blank line; otherwise no body is awaited.
                    const size_t at = request.find("Content-Length: ");
                    wanted =
                        at < headerEnd ? std::strtoul(request.c_str() + at + 16, nullptr, 10) : 0;
                }
            }
            std::string body = "{}";
            if (request.rfind("GET /api/login", 0) == 0) {
                body = R"({"success":true,"code":200,"results":{"auth_token":"bench-token",)"
                       R"("api_serial":1,"vms_id":1,"user_serial":1,"utc":1}})";
            } else if (request.rfind("POST ", 0) == 0) {
                std::lock_guard<std::mutex> guard(lock_);
                ++posts_;
                // The post is counted even when arrival times are not kept.
                if (keepArrivals_) {
                    arrivals_.push_back(Clock::now());
                    changed_.notify_all();
                }
            }
            const std::string answer = FormatString(
                "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n%s",
                body.size(), body.c_str());
            ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Clock::time_point> arrivals_;
    size_t posts_ = 0;
    bool keepArrivals_ = true;
};
