// End-to-end latency: the time from the alarm endpoint's answer to the moment
// the event post reaches a local event server, for alarms sent one after
// another. Prints the median and the 99th percentile.
//
//   bench_end_to_end [alarms]      (default 500)

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/alarm_event_publisher.h"
#include "agent/alarm_mapper.h"
#include "agent/event_server.h"
#include "foundation/string_util.h"
#include "net/my_http.h"

namespace {

using Clock = std::chrono::steady_clock;

// A minimal event server: answers login, event and logout, and notes when
// each event post has been read whole.
class LocalEventServer {
  public:
    LocalEventServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(listener_, 64);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~LocalEventServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    uint16_t Port() const { return port_; }

    // The arrival time of the next event post, waiting at most `limit`.
    bool NextArrival(Clock::time_point& when, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(lock_);
        if (!changed_.wait_for(lock, limit, [this] { return !arrivals_.empty(); })) {
            return false;
        }
        when = arrivals_.front();
        arrivals_.pop_front();
        return true;
    }

  private:
    void Serve() {
        for (;;) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) {
                return;
            }
            std::string request;
            char buffer[8192];
            size_t headerEnd = std::string::npos;
            size_t wanted = 0;
            while (headerEnd == std::string::npos || request.size() < headerEnd + 4 + wanted) {
                const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
                if (n <= 0) {
                    break;
                }
                request.append(buffer, static_cast<size_t>(n));
                if (headerEnd == std::string::npos &&
                    (headerEnd = request.find("\r\n\r\n")) != std::string::npos) {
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
                arrivals_.push_back(Clock::now());
                changed_.notify_all();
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
};

double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()))];
}

}  // namespace

int main(int argc, char** argv) {
    const int alarms = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
    const std::string data =
        (std::filesystem::temp_directory_path() / "sentinex-bench-data").string();

    LocalEventServer vms;
    CAlarmEventPublisherItem target;
    target.SetID(1);
    target.SetTargetUrl(FormatString("http://127.0.0.1:%u/", vms.Port()));
    target.SetTargetLoginID("bench");
    target.SetPlainPassword("bench");
    CAlarmEventPublisherItems targets;
    targets.SetItems({target});
    CAlarmEventPublisher publisher([&] { return targets; }, data);

    CAlarmMappingItem row;
    row.SetID(1);
    row.SetAlarmDeviceAddress("10.0.0.1");
    row.SetAlarmChannel(1);
    row.SetDeviceKey("CAM-1");
    CAlarmMappingItems rows;
    rows.SetItems({row});
    CAlarmMapper mapper;
    mapper.SetItems(rows);

    CEventServer endpoint;
    endpoint.SetMapper(&mapper);
    endpoint.SetPublisher(&publisher);
    endpoint.Start(0);
    const uint16_t port = endpoint.GetHttpServer().GetPort();
    publisher.Start();

    const std::string alarm =
        R"([{"Address":"10.0.0.1","Channel":"1","Status":"1","EventTime":"2024-03-07 09:05:00"}])";
    std::vector<double> latencies;
    for (int i = 0; i < alarms; ++i) {
        CMyHttp client;
        std::string answer;
        if (!client.Connect("127.0.0.1", port, 5, false) ||
            !client.PostUri("/event/alarm.cgi", alarm, answer)) {
            std::fprintf(stderr, "alarm %d was not answered\n", i);
            return 1;
        }
        const Clock::time_point answered = Clock::now();
        Clock::time_point arrived;
        if (!vms.NextArrival(arrived, std::chrono::seconds(5))) {
            std::fprintf(stderr, "event %d did not arrive\n", i);
            return 1;
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(arrived - answered).count());
    }
    publisher.Stop();
    endpoint.UnregisterAll();
    endpoint.GetHttpServer().Shutdown();
    std::filesystem::remove_all(data);

    std::printf("end-to-end latency over %d alarms: p50 %.2f ms, p99 %.2f ms (target p50 < 5 ms)\n",
                alarms, Percentile(latencies, 0.50), Percentile(latencies, 0.99));
    return 0;
}
