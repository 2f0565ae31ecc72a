// The counters' promise, broken on purpose: every target's events are
// delivered, dropped for a reason, or still waiting, whatever the servers do
// and however often the targets are reloaded and delivery stopped.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "delivery/alarm_event_publisher.h"
#include "foundation/string_util.h"
#include "foundation/unique_fd.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace {

// An event server on loopback whose behaviour a test switches at any time.
// A few workers serve the connections, so slots of one target do not wait
// for each other.
class SwitchableServer {
  public:
    enum class Mode { kOk, kFail500, kRefuse404, kClose, kRefuseLogin, kStaleToken, kSlow };
    // Must equal the number of Mode enumerators: the test draws random() % kModeCount and casts
    // the result to Mode, so a larger value would produce a mode outside the enum and a smaller
    // one would never pick the last modes.
    static constexpr int kModeCount = 7;
    // Each worker serves one connection at a time, so up to eight exchanges run at once and a
    // kSlow reply holds up only its own worker.
    static constexpr int kWorkers = 8;

    // Binds to port 0 on loopback so the kernel picks a free port, then reads it back with
    // getsockname. If any step fails, the constructor returns with port_ still 0 and no threads
    // started; the test's ASSERT_NE catches that, and the destructor then has nothing to join.
    SwitchableServer() {
        listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener_.Get(), 64) != 0 ||
            ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        for (int i = 0; i < kWorkers; ++i) {
            workers_.emplace_back([this] { Work(); });
        }
        acceptor_ = std::thread([this] { Accept(); });
    }
    // stopping_ is set under the lock so that both Accept's check and the workers' wait predicate
    // see it. notify_all wakes every idle worker. The acceptor notices within one 50 ms poll.
    ~SwitchableServer() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
        }
        ready_.notify_all();
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        for (std::thread& worker : workers_) {
            worker.join();
        }
    }
    uint16_t Port() const { return port_; }
    // The store is atomic because the test thread writes it while workers read it. A connection
    // already in Serve keeps the mode it read.
    void SetMode(Mode mode) { mode_ = mode; }

  private:
    void Accept() {
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (stopping_) {
                    return;
                }
            }
            pollfd ready{listener_.Get(), POLLIN, 0};
            // The 50 ms timeout lets the loop recheck stopping_. A timeout or a poll error both
            // simply loop again.
            if (::poll(&ready, 1, 50) <= 0) {
                continue;
            }
            CUniqueFd client(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.IsValid()) {
                std::lock_guard<std::mutex> guard(lock_);
                accepted_.push_back(std::move(client));
                ready_.notify_one();
            }
        }
    }
    void Work() {
        for (;;) {
            CUniqueFd client;
            {
                std::unique_lock<std::mutex> guard(lock_);
                ready_.wait(guard, [this] { return stopping_ || !accepted_.empty(); });
                // A worker returns only when the queue is empty, so after stopping_ is set,
                // connections already accepted are still served before the workers exit.
                if (accepted_.empty()) {
                    return;
                }
                client = std::move(accepted_.front());
                accepted_.pop_front();
            }
            // client closes the connection when it leaves scope at the end of this iteration,
            // after Serve has sent its answer.
            Serve(client.Get());
        }
    }
    // Reads one request (header block and a Content-Length body) within 2 s.
    static std::string ReadRequest(int fd) {
        std::string request;
        char buffer[4096];
        size_t wanted = std::string::npos;
        for (int reads = 0; reads < 200; ++reads) {
            const size_t end = request.find("\r\n\r\n");
            if (end != std::string::npos && wanted == std::string::npos) {
                const size_t at = request.find("Content-Length: ");
                wanted =
                    end + 4 +
                    (at != std::string::npos && at < end ? std::stoul(request.substr(at + 16)) : 0);
            }
            if (wanted != std::string::npos && request.size() >= wanted) {
                break;
            }
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 10) <= 0) {
                continue;
            }
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                break;
            }
            request.append(buffer, static_cast<size_t>(n));
        }
        return request;
    }
    // The reason phrase is always "X". Connection: close matches the worker closing the socket
    // after one answer.
    static std::string Answer(int status, const std::string& body) {
        return FormatString("HTTP/1.1 %d X\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n%s",
                            status, body.size(), body.c_str());
    }
    void Serve(int fd) {
        const std::string request = ReadRequest(fd);
        // The mode is read once, so one reply stays consistent even if SetMode runs meanwhile.
        const Mode mode = mode_;
        // rfind with position 0 is a starts-with test.
        const bool login = request.rfind("GET /api/login", 0) == 0;
        const bool post = request.rfind("POST ", 0) == 0;
        std::string answer;
        if (mode == Mode::kClose) {
            return;  // closed without a word: a transport failure
        }
        // After the delay, a kSlow server falls through to the normal answers below, so its
        // replies are still successes.
        if (mode == Mode::kSlow) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        // Logins are refused only in kRefuseLogin. kFail500, kRefuse404 and kStaleToken let the
        // login succeed and fail only the posts, while kRefuseLogin answers posts with 200.
        if (login) {
            answer =
                mode == Mode::kRefuseLogin
                    ? Answer(401, "{}")
                    : Answer(200, R"({"success":true,"code":200,"results":{"auth_token":"t0k3n",)"
                                  R"("api_serial":1,"vms_id":2,"user_serial":3,"utc":1}})");
        } else if (post && mode == Mode::kFail500) {
            answer = Answer(500, R"({"success":false})");
        } else if (post && mode == Mode::kRefuse404) {
            answer = Answer(404, R"({"success":false})");
        } else if (post && mode == Mode::kStaleToken) {
            answer = Answer(401, R"({"success":false})");
        } else {
            answer = Answer(200, R"({"success":true})");
        }
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }

    CUniqueFd listener_;
    uint16_t port_ = 0;
    std::atomic<Mode> mode_{Mode::kOk};
    std::mutex lock_;  // guards stopping_ and accepted_
    std::condition_variable ready_;
    bool stopping_ = false;
    std::deque<CUniqueFd> accepted_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// number makes each device key distinct. All other fields are fixed.
CAlarmEventData Event(int number) {
    CAlarmEventData event;
    event.SetDeviceKey(FormatString("camera-%d", number));
    event.SetAlarmDeviceAddress("10.0.0.1");
    event.SetAlarmChannel(1);
    event.SetAlarm(true);
    event.SetEventTime("2024-03-07 09:05:00");
    return event;
}

// The predicate is checked before the deadline, so an already-true predicate returns at once. A
// false result can come up to about 20 ms plus one predicate call after the limit.
template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// "queued Q = delivered D + dropped X + waiting W", or "" when it adds up.
std::string Imbalance(const CTargetCounters& counts, int64_t waiting) {
    const uint64_t queued = counts.queued;
    const uint64_t delivered = counts.delivered;
    const uint64_t dropped = counts.GetDroppedTotal();
    if (queued == delivered + dropped + static_cast<uint64_t>(waiting)) {
        return "";
    }
    std::string reasons;
    // Lists every DropReason from 0 to kDropReasonCount - 1 so a failure message shows which
    // reason moved.
    for (int reason = 0; reason < kDropReasonCount; ++reason) {
        reasons.append(FormatString(
            " %s=%llu", DropReasonName(static_cast<DropReason>(reason)),
            static_cast<unsigned long long>(counts.GetDropped(static_cast<DropReason>(reason)))));
    }
    return FormatString(
        "queued %llu != delivered %llu + dropped %llu (%s) + waiting %lld",
        static_cast<unsigned long long>(queued), static_cast<unsigned long long>(delivered),
        static_cast<unsigned long long>(dropped), reasons.c_str(), static_cast<long long>(waiting));
}

// The bool parameter chooses durable delivery (true) or memory delivery (false).
class DeliveryCountersTest : public ::testing::TestWithParam<bool> {
  protected:
    static constexpr int kTargets = 3;

    CAlarmEventPublisherItem Target(int id, int variant) const {
        CAlarmEventPublisherItem target;
        target.SetID(id);
        // Target ids 1..kTargets map to servers_[0..kTargets-1]; an id outside that range would
        // index past the array.
        target.SetTargetUrl(FormatString("http://127.0.0.1:%u/", servers_[id - 1].Port()));
        // A changed login makes a reload see a changed target.
        target.SetTargetLoginID(FormatString("operator%d", variant));
        target.SetPlainPassword("s3cret");
        return target;
    }
    // Every current target's equation, with the waiting figure read now.
    void ExpectBalanced(const CAlarmEventPublisher& publisher, const std::string& when) {
        for (const auto& [id, counts] : publisher.GetCounters()) {
            EXPECT_EQ(Imbalance(*counts, counts->waiting), "") << "target " << id << ", " << when;
        }
    }

    TempFolder folder_;
    LogCapture log_;
    // As fixture members, the servers outlive the publisher, which is a local in the test body, so
    // no server goes away while delivery still runs.
    SwitchableServer servers_[kTargets];
};

}  // namespace

// Random servers' behaviour, publishes, reloads (change, remove, add back)
// and stops; after each round, once delivery is quiet, every target's
// counters add up, and so do those of the targets that were removed.
TEST_P(DeliveryCountersTest, CountersAddUpThroughFaultsReloadsAndStops) {
    const bool durable = GetParam();
    // A fresh seed on each run; SCOPED_TRACE puts it into every failure message so the sequence
    // can be replayed.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(FormatString("seed %u", seed));
    std::mt19937 random(seed);
    for (const SwitchableServer& server : servers_) {
        ASSERT_NE(server.Port(), 0);
    }

    // An id present in variants is listed as a target. Its value goes into the login id, so
    // bumping it makes the target count as changed.
    std::map<int, int> variants = {{1, 0}, {2, 0}, {3, 0}};
    CAlarmEventPublisherItems items;
    // Rebuilds items from variants. The publisher's provider captures items by reference, so each
    // reload sees the current list; items must therefore be declared before the publisher.
    const auto listed = [&] {
        std::vector<CAlarmEventPublisherItem> targets;
        for (const auto& [id, variant] : variants) {
            targets.push_back(Target(id, variant));
        }
        items.SetItems(std::move(targets));
    };
    listed();
    CAlarmEventPublisher publisher([&items] { return items; }, folder_ / "Data");
    CDeliveryOptions options;
    options.mode = durable ? CDeliveryOptions::Mode::kDurable : CDeliveryOptions::Mode::kMemory;
    options.concurrency = 2;
    options.retryInitialMs = 5;
    options.retryMaxMs = 40;
    options.maxSpoolEvents = 300;
    options.exchangeTimeoutSeconds = 2;
    publisher.SetDeliveryOptions(options);
    publisher.Start();

    // The shared pointers keep a removed target's counters alive and readable after the publisher
    // no longer reports that target.
    std::vector<std::shared_ptr<const CTargetCounters>> removed;
    int number = 0;
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(FormatString("round %d", round));
        for (SwitchableServer& server : servers_) {
            const int m = random() % SwitchableServer::kModeCount;
            server.SetMode(static_cast<SwitchableServer::Mode>(m));
        }
        // Between 4 and 9 steps per round.
        const int steps = 4 + static_cast<int>(random() % 6);
        for (int step = 0; step < steps; ++step) {
            // One case in eight each reloads, stops and restarts, or floods; the other five in
            // eight publish a small batch.
            switch (random() % 8) {
                case 0: {  // a reload that changes one target and removes or adds another
                    const int id = 1 + static_cast<int>(random() % kTargets);
                    // A removal needs a listed id and a coin flip. Otherwise variants[id] is
                    // bumped: a listed target changes its login, and an unlisted id is added back
                    // with variant 1.
                    if (variants.count(id) != 0 && random() % 2 == 0) {
                        // The counters are taken before the reload so the pointer kept belongs to
                        // the target being removed.
                        const auto counters = publisher.GetCounters();
                        if (counters.count(id) != 0) {
                            removed.push_back(counters.at(id));
                        }
                        variants.erase(id);
                    } else {
                        ++variants[id];
                    }
                    listed();
                    (void)publisher.ReloadTargets();
                    break;
                }
                case 1:  // stopped in the middle of it all, then started again
                    publisher.Stop();
                    // Stopping must leave each equation whole, counting events still waiting.
                    ExpectBalanced(publisher, "after a stop");
                    publisher.Start();
                    break;
                case 2:  // a flood beyond the memory queue's bound
                    // The same event copied kSendQueueLimit + 200 times; number advances only
                    // once.
                    EXPECT_TRUE(publisher.PublishEvent(std::vector<CAlarmEventData>(
                        CAlarmEventPublisher::kSendQueueLimit + 200, Event(number++))));
                    break;
                default: {
                    std::vector<CAlarmEventData> events;
                    const int count = 1 + static_cast<int>(random() % 40);
                    for (int i = 0; i < count; ++i) {
                        events.push_back(Event(number++));
                    }
                    EXPECT_TRUE(publisher.PublishEvent(events));
                    // A pause of 0 to 59 ms lets delivery run between publishes.
                    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
                }
            }
        }
        // Quiet: every server takes events again until nothing waits. The
        // last event's figures settle a moment after its spool row goes, so
        // the wait is for both.
        for (SwitchableServer& server : servers_) {
            server.SetMode(SwitchableServer::Mode::kOk);
        }
        EXPECT_TRUE(WaitUntil(
            [&] {
                for (const auto& [id, counts] : publisher.GetCounters()) {
                    // waiting must reach 0 and the equation must hold with 0 waiting, covering the
                    // moment between a spool row leaving and its figures settling.
                    if (counts->waiting != 0 || !Imbalance(*counts, 0).empty()) {
                        return false;
                    }
                }
                for (const auto& counts : removed) {
                    if (!Imbalance(*counts, 0).empty()) {
                        return false;
                    }
                }
                return true;
            },
            std::chrono::seconds(30)));
        // Repeated after the wait so a failure names the target and the stage.
        ExpectBalanced(publisher, "once quiet");
        for (const auto& counts : removed) {
            // A removed target waits for nothing: its rest counts as removed.
            EXPECT_EQ(Imbalance(*counts, 0), "") << "a removed target";
        }
    }
    publisher.Stop();
    ExpectBalanced(publisher, "at the end");
}

// The parameter names the instances Durable and Memory.
INSTANTIATE_TEST_SUITE_P(DeliveryCounters, DeliveryCountersTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Durable" : "Memory";
                         });
