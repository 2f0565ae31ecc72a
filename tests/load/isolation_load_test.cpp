// One target's slow or silent event server must not slow another target's
// delivery: a good target's events are timed alone, then beside 50 targets
// whose servers never answer or trickle one byte at a time, in the same run.
// Runs only with SENTINEX_LOAD_TESTS set: scripts/load.sh.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "delivery/alarm_event_data.h"
#include "delivery/alarm_event_publisher.h"
#include "delivery/delivery_counters.h"
#include "foundation/string_util.h"
#include "load/load_agent_setup.h"
#include "support/fake_event_server.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kBadServers = 50;
constexpr int kTimedEvents = 40;
// Every this many milliseconds a trickling server sends one more byte.
constexpr auto kTricklePeriod = 100ms;
// An event not delivered within this counts as starved.
constexpr auto kDeliveryLimit = 5s;

// Event servers that misbehave, all on one thread: odd ones take
// connections and never answer, even ones answer one header byte at a time
// for ever.
class BadServerFarm {
  public:
    BadServerFarm() {
        for (int i = 0; i < kBadServers; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof(address);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
                ::listen(fd, 64) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
                ::close(fd);
                continue;
            }
            listeners_.push_back({fd, i % 2 == 0});
            ports_.push_back(ntohs(address.sin_port));
        }
        thread_ = std::thread([this] { Serve(); });
    }
    ~BadServerFarm() {
        stop_ = true;
        thread_.join();
        for (const Socket& socket : listeners_) {
            ::close(socket.fd);
        }
        for (const Socket& socket : clients_) {
            ::close(socket.fd);
        }
    }
    const std::vector<uint16_t>& Ports() const { return ports_; }

  private:
    struct Socket {
        int fd;
        bool trickles;
    };
    void Serve() {
        static const char kHeader[] = "HTTP/1.1 200 OK\r\nX-Pad: ";
        while (!stop_) {
            std::vector<pollfd> fds;
            for (const Socket& socket : listeners_) {
                fds.push_back({socket.fd, POLLIN, 0});
            }
            ::poll(fds.data(), fds.size(), static_cast<int>(kTricklePeriod.count()));
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents & POLLIN) {
                    const int client = ::accept4(listeners_[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (client >= 0) {
                        clients_.push_back({client, listeners_[i].trickles});
                        sent_.push_back(0);
                    }
                }
            }
            for (size_t i = 0; i < clients_.size(); ++i) {
                if (clients_[i].trickles) {
                    const char byte = sent_[i] < sizeof(kHeader) - 1 ? kHeader[sent_[i]] : 'a';
                    if (::send(clients_[i].fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
                        ++sent_[i];
                    }
                }
            }
        }
    }

    std::vector<Socket> listeners_;
    std::vector<Socket> clients_;  // touched by the serving thread only
    std::vector<size_t> sent_;
    std::vector<uint16_t> ports_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

CAlarmEventPublisherItem Target(int id, uint16_t port) {
    CAlarmEventPublisherItem target = load_setup::Target(port);
    target.SetID(id);
    return target;
}

// How long each of kTimedEvents events, published one after another, takes
// to be delivered to target 1, in milliseconds, sorted.
std::vector<double> TimeDeliveries(const std::vector<CAlarmEventPublisherItem>& targets,
                                   const std::string& dataFolder) {
    CAlarmEventPublisherItems items;
    items.SetItems(targets);
    CAlarmEventPublisher publisher([items] { return items; }, dataFolder);
    publisher.Start();
    const auto counters = publisher.GetCounters().at(1);
    std::vector<double> times;
    for (int i = 0; i < kTimedEvents; ++i) {
        CAlarmEventData event;
        event.SetDeviceKey(FormatString("CAM-%d", i));
        event.SetEventTime("2024-03-07 09:05:00");
        const uint64_t before = counters->delivered.load();
        const auto start = Clock::now();
        publisher.PublishEvent({event});
        const auto deadline = start + kDeliveryLimit;
        while (counters->delivered.load() == before && Clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (counters->delivered.load() == before) {
            break;  // starved: one such event is proof enough
        }
    }
    publisher.Stop();
    std::sort(times.begin(), times.end());
    return times;
}

double Percentile(const std::vector<double>& sorted, double share) {
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(share * sorted.size()))];
}

}  // namespace

TEST(IsolationLoadTest, ASlowTargetDoesNotSlowAnother) {
    if (std::getenv("SENTINEX_LOAD_TESTS") == nullptr) {
        GTEST_SKIP() << "set SENTINEX_LOAD_TESTS to run the load tests";
    }
    FakeEventServer good;
    ASSERT_TRUE(good.Started());
    BadServerFarm bad;
    ASSERT_EQ(bad.Ports().size(), static_cast<size_t>(kBadServers));
    TempFolder folder;

    const std::vector<double> alone = TimeDeliveries({Target(1, good.Port())}, folder / "alone");
    std::vector<CAlarmEventPublisherItem> crowd = {Target(1, good.Port())};
    for (int i = 0; i < kBadServers; ++i) {
        crowd.push_back(Target(i + 2, bad.Ports()[i]));
    }
    const std::vector<double> beside = TimeDeliveries(crowd, folder / "crowd");

    const double aloneP50 = Percentile(alone, 0.5);
    const double besideP50 = Percentile(beside, 0.5);
    const double aloneP99 = Percentile(alone, 0.99);
    const double besideP99 = Percentile(beside, 0.99);
    std::printf(
        "good target alone: p50 %.1f ms, p99 %.1f ms; beside %d bad servers: p50 %.1f "
        "ms, p99 %.1f ms\n",
        aloneP50, aloneP99, kBadServers, besideP50, besideP99);
    EXPECT_LE(besideP50, 2 * aloneP50 + 1.0);  // a millisecond of polling slack
    EXPECT_LE(besideP99, aloneP99 + 100.0);
}
