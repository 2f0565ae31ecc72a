/*
 * Checks CAlarmEventPublisher against local fake event servers. Each configured target receives
 * every published event and has a status, holding its last execution time and error code, in
 * memory and in a file named after its host and ID. In memory mode each target has a bounded queue
 * that starts over when full. In durable mode events go to an on-disk spool and are retried with
 * growing, jittered delays until the server takes or refuses them, or they are dropped for age,
 * spool size or target removal. Drops are counted per reason and summarised in the log, and
 * ReloadTargets applies a changed target list while delivery runs.
 */
#include "delivery/alarm_event_publisher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "config/atomic_file.h"
#include "delivery/event_spool.h"
#include "foundation/logger.h"
#include "foundation/string_util.h"
#include "support/fake_event_server.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace {

using testing::HasSubstr;

// A target at a local port with a fixed login and password; the URL holds only scheme, host and
// port.
CAlarmEventPublisherItem Target(int id, uint16_t port) {
    CAlarmEventPublisherItem target;
    target.SetID(id);
    target.SetTargetUrl(FormatString("http://127.0.0.1:%u/", port));
    target.SetTargetLoginID("operator");
    target.SetPlainPassword("s3cret");
    return target;
}

// An alarm-on event for the given camera; all other fields are the same for every event.
CAlarmEventData Event(const std::string& camera) {
    CAlarmEventData event;
    event.SetDeviceKey(camera);
    event.SetAlarmDeviceAddress("10.0.0.1");
    event.SetAlarmChannel(1);
    event.SetAlarm(true);
    event.SetEventTime("2024-03-07 09:05:00");
    return event;
}

// Camera IDs from POST bodies, in the order the server received them; requests without the key are
// skipped. The value starts 14 characters after the match, the length of the searched text, and
// runs to the next quote.
std::vector<std::string> PostedCameras(const std::vector<RecordedRequest>& requests) {
    std::vector<std::string> cameras;
    for (const auto& request : requests) {
        const size_t at = request.body.find("\"camera_id\": \"");
        if (request.method == "POST" && at != std::string::npos) {
            const size_t start = at + 14;
            cameras.push_back(request.body.substr(start, request.body.find('"', start) - start));
        }
    }
    return cameras;
}

// Polls every 10 ms until the predicate holds, and returns false once the limit has passed so that
// callers can ASSERT on it instead of hanging.
template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class AlarmEventPublisherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every test of this fixture needs python3 on the path and is skipped without it.
        if (peer::FindTool("python3").empty()) {
            GTEST_SKIP() << "python3 is not installed";
        }
    }

    // The publisher reads its targets through a callback that copies targets_ at each call, so a
    // later SetItems changes what the publisher sees the next time it asks.
    std::unique_ptr<CAlarmEventPublisher> MakePublisher(
        std::vector<CAlarmEventPublisherItem> targets) {
        targets_.SetItems(std::move(targets));
        return std::make_unique<CAlarmEventPublisher>([this] { return targets_; },
                                                      folder_ / "Data");
    }
    std::string Log() const { return log_.Text(); }

    // Holds the Data folder of the publishers made here; it is removed with its content after each
    // test.
    TempFolder folder_;
    LogCapture log_;
    CAlarmEventPublisherItems targets_;
};

}  // namespace

// Both servers get the three events in publish order. Target 2's status time text is set when its
// pass ends, and the test waits for that before reading codes.
TEST_F(AlarmEventPublisherTest, EveryTargetGetsTheEventsOfARequestInOrder) {
    FakeEventServer first;
    FakeEventServer second;
    ASSERT_TRUE(first.Started() && second.Started());
    auto publisher = MakePublisher({Target(1, first.Port()), Target(2, second.Port())});
    publisher->Start();
    EXPECT_TRUE(publisher->IsRunning());
    publisher->PublishEvent({Event("A"), Event("B"), Event("C")});
    const std::vector<std::string> order = {"A", "B", "C"};
    EXPECT_EQ(PostedCameras(first.WaitForRequests(9)), order);
    EXPECT_EQ(PostedCameras(second.WaitForRequests(9)), order);
    ASSERT_TRUE(
        WaitUntil([&] { return !publisher->GetStatus(2).GetLastDateTimeExecuted().empty(); }));
    EXPECT_EQ(publisher->GetStatus(1).GetLastErrorCode(), CAlarmEventPublisher::kErrorNone);
    publisher->Stop();
    EXPECT_FALSE(publisher->IsRunning());
    EXPECT_EQ(publisher->GetTargets().size(), 2u);  // kept for the window after a stop
}

// The stored code, the counters' last error and what the last failure ran
// into (the window's state words come from it); the status reaches its file
// when delivery stops, not only with the 10 s save.
TEST_F(AlarmEventPublisherTest, ErrorCodesTellHowTheLastPassWent) {
    // Certificate files for the TLS case, in which the publisher rejects the server's certificate
    // as untrusted.
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    ASSERT_TRUE(MakeTestCertificates(folder_, caFile, certFile, keyFile));
    // For each server mode: the code stored in the status, an optional log line, the counters'
    // last error code (0 skips that check), the failure kind, and the start of the line kept with
    // that kind.
    struct Case {
        const char* name;
        std::vector<std::string> serverArguments;  // empty: nothing listens
        bool tls;
        int errorCode;
        const char* logLine;
        int lastErrorCode;  // of the counters; 0: not checked
        FailureKind kind;
        const char* failureLine;  // the start of the line kept with the kind
    } cases[] = {
        {"ok", {"--mode", "ok"}, false, CAlarmEventPublisher::kErrorNone, nullptr, 0,
         FailureKind::kNone, ""},
        // The answer's line feed stays on the log line, escaped.
        {"fail500", {"--mode", "fail500"}, false, CAlarmEventPublisher::kErrorBadAnswer,
         "[CAlarmEventPublisher::OnEventDataSend]ERROR - Error raised when post uri (Response "
         "error return : 500 ({\"success\": false, \"detail\": \"rejected\"}\\n)) (1)\r\n",
         500, FailureKind::kServerAnswered, "ERROR - Error raised when post uri (Response"},
        {"refuse-login", {"--mode", "refuse-login"}, false, CAlarmEventPublisher::kErrorPostFailed,
         "[CAlarmEventPublisher::OnEventDataSend]ERROR - Error raised when post uri (1)\r\n", -1,
         FailureKind::kLoginRefused, "ERROR - Error raised when parse response"},
        // A login refused with an HTTP code names that code, not a transport failure.
        {"login-403", {"--mode", "login-403"}, false, CAlarmEventPublisher::kErrorPostFailed,
         nullptr, 403, FailureKind::kLoginRefused, "ERROR - Login reponse code error."},
        {"garbage", {"--mode", "garbage"}, false, CAlarmEventPublisher::kErrorBadAnswer, nullptr,
         0, FailureKind::kServerAnswered, "ERROR - Error raised when post uri"},
        {"close", {"--mode", "close"}, false, CAlarmEventPublisher::kErrorPostFailed, nullptr, -1,
         FailureKind::kUnreachable, "ERROR - Error raised when vca event request"},
        {"down", {}, false, CAlarmEventPublisher::kErrorPostFailed, nullptr, -1,
         FailureKind::kUnreachable, "ERROR - Can't connect to MIREL event server"},
        {"untrusted TLS", {"--cert", certFile, "--key", keyFile}, true,
         CAlarmEventPublisher::kErrorPostFailed, nullptr, -1, FailureKind::kTlsRejected,
         "ERROR - TLS certificate of 127.0.0.1 rejected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty Data folder, so the status loaded after Stop is the one
        // this case saved.
        std::filesystem::remove_all(folder_ / "Data");  // the last case's saved status
        std::unique_ptr<FakeEventServer> server;
        // Without server arguments nothing is started, and the target points at a free port where
        // nothing listens.
        uint16_t port = FindFreePort();
        if (!c.serverArguments.empty()) {
            server = std::make_unique<FakeEventServer>(c.serverArguments);
            ASSERT_TRUE(server->Started());
            port = server->Port();
        }
        CAlarmEventPublisherItem target = Target(1, port);
        if (c.tls) {
            target.SetTargetUrl(FormatString("https://127.0.0.1:%u/", port));
        }
        auto publisher = MakePublisher({target});
        publisher->Start();
        publisher->PublishEvent({Event("A")});
        // The status time text becomes non-empty once the first pass ends, whatever its outcome.
        ASSERT_TRUE(
            WaitUntil([&] { return !publisher->GetStatus(1).GetLastDateTimeExecuted().empty(); }));
        EXPECT_EQ(publisher->GetStatus(1).GetLastErrorCode(), c.errorCode);
        const auto counters = publisher->GetCounters().at(1);
        if (c.lastErrorCode != 0) {
            EXPECT_EQ(counters->lastErrorCode.load(), c.lastErrorCode);
        }
        EXPECT_EQ(counters->GetLastFailureKind(), c.kind);
        // rfind at position 0 checks a prefix; the empty prefix of the ok case matches any line.
        EXPECT_EQ(counters->GetLastFailureLine().rfind(c.failureLine, 0), 0u)
            << counters->GetLastFailureLine();
        if (c.logLine) {
            EXPECT_THAT(Log(), HasSubstr(c.logLine));
        }
        publisher->Stop();
        // Stop saves the status, so the file already holds this case's code and a time.
        CAlarmEventPublisherItemStatus saved;
        publisher->LoadPublisherStatus(target, saved);
        EXPECT_EQ(saved.GetLastErrorCode(), c.errorCode);
        EXPECT_FALSE(saved.GetLastDateTimeExecuted().empty());
    }
}

TEST_F(AlarmEventPublisherTest, AFullQueueStartsOverWithoutTouchingOtherTargets) {
    FakeEventServer slow({"--mode", "slow", "--delay", "2"});
    ASSERT_TRUE(slow.Started());
    // The other target refuses connections: each of its passes ends at once,
    // so its queue stays short while the slow one's grows.
    auto publisher = MakePublisher({Target(1, slow.Port()), Target(2, FindFreePort())});
    publisher->Start();
    publisher->PublishEvent({Event("first")});
    // The slow target's pass now hangs in its post; its queue fills up.
    ASSERT_EQ(PostedCameras(slow.WaitForRequests(2)).size(), 1u);
    // Fills target 1's queue to the limit while its first event is still in the post; the short
    // pauses spread the events over time.
    for (size_t i = 0; i < CAlarmEventPublisher::kSendQueueLimit; ++i) {
        publisher->PublishEvent({Event("pile")});
        if (i % 10 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // alarms arrive over time
        }
    }
    // The event inside the hanging post still counts as waiting.
    EXPECT_EQ(publisher->GetQueueLength(1), CAlarmEventPublisher::kSendQueueLimit + 1);
    // One more event finds the queue full: the kSendQueueLimit waiting events are dropped and the
    // queue starts over with the event in the post and the new one, length 2. The log line shows
    // that limit as 1000.
    publisher->PublishEvent({Event("new")});
    EXPECT_EQ(publisher->GetQueueLength(1), 2u);
    EXPECT_THAT(Log(), HasSubstr("[CAlarmEventPublisher::CountDrop]WARN - Dropped 1000 events of "
                                 "target 1 (queue_full) in the last minute\r\n"));
    EXPECT_EQ(publisher->GetCounters().at(1)->GetDropped(DropReason::kQueueFull),
              CAlarmEventPublisher::kSendQueueLimit);
    EXPECT_THAT(Log(), testing::Not(HasSubstr("of target 2 (queue_full)")));
    EXPECT_EQ(publisher->GetStatus(2).GetLastErrorCode(), CAlarmEventPublisher::kErrorPostFailed);
    // One post larger than the bound: the queue still holds no more than it.
    // Its drops fall within the minute of the last line: they wait for the
    // next summary, which Stop writes.
    const size_t logged = Log().size();
    // 2500 events in one call plus the one already waiting make 2501; the queue keeps 1000 of
    // them, so 1501 more are dropped and the length is again the limit plus the event in the post.
    publisher->PublishEvent(std::vector<CAlarmEventData>(2500, Event("flood")));
    EXPECT_EQ(publisher->GetQueueLength(1), CAlarmEventPublisher::kSendQueueLimit + 1);
    EXPECT_EQ(publisher->GetCounters().at(1)->GetDropped(DropReason::kQueueFull),
              CAlarmEventPublisher::kSendQueueLimit + 1501);
    // The minute since the last drop line has not passed, so these drops are not logged yet. Stop
    // writes the pending summary and must return within 30 s despite the hanging post and the full
    // queue.
    EXPECT_THAT(Log().substr(logged), testing::Not(HasSubstr("of target 1 (queue_full)")));
    const auto before = std::chrono::steady_clock::now();
    publisher->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
    EXPECT_THAT(Log().substr(logged), HasSubstr("WARN - Dropped 1501 events of target 1 "
                                                "(queue_full) in the last minute\r\n"));
}

// Start deletes status files that belong to no configured target, leaves files of other names
// alone, and loads each configured target's status from its file.
TEST_F(AlarmEventPublisherTest, StartKeepsStatusFilesOfConfiguredTargetsOnly) {
    const std::string data = folder_ / "Data";
    std::filesystem::create_directories(data);
    const std::string kept = data + "/AlarmEvent_127_0_0_1_Status_3.dat";
    const std::string stale = data + "/AlarmEvent_10_0_0_9_Status_7.dat";
    const char* saved =
        "<?xml version=\"1.0\"?>\r\n<AlarmEventPubItemStatus>\r\n\t<ID>3</ID>\r\n"
        "\t<LastDateTimeExecuted>2024-03-07 00:05:00</LastDateTimeExecuted>\r\n"
        "\t<LastErrorCode>5</LastErrorCode>\r\n</AlarmEventPubItemStatus>\r\n";
    WriteWholeFile(kept, saved);
    WriteWholeFile(stale, saved);
    WriteWholeFile(data + "/readme.txt", "not a status file");

    auto publisher = MakePublisher({Target(3, FindFreePort())});
    publisher->Start();
    publisher->Stop();  // within 10 seconds: nothing is saved
    EXPECT_TRUE(std::filesystem::exists(kept));
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(data + "/readme.txt"));
    // The kept file is byte for byte as written, and its code and time are what GetStatus reports
    // for target 3.
    EXPECT_EQ(ReadWholeFile(kept), saved);
    EXPECT_THAT(Log(), HasSubstr("[CAlarmEventPublisher::Start]INFO - Remove cache file (" + stale +
                                 ")\r\n"));
    EXPECT_EQ(publisher->GetStatus(3).GetLastErrorCode(), 5);
    EXPECT_EQ(publisher->GetStatus(3).GetLastDateTimeExecuted(), "2024-03-07 00:05:00");
    EXPECT_EQ(publisher->GetStatus(4).GetID(), 0);  // no such target: an empty status
}

// Status file names keep the URL's host with dots, colons and slashes turned into '_' and end with
// the target ID; scheme, port and path are dropped, IPv6 brackets removed, and %2F in a host ends
// as a single '_'. A 64-character host is kept whole, and a URL without a host leaves an empty
// host part.
TEST(AlarmEventPublisherNamesTest, StatusFileNamesStayInTheDataFolder) {
    struct Case {
        const char* url;
        int id;
        const char* name;
    } cases[] = {
        {"http://10.1.2.3:8080/x", 3, "AlarmEvent_10_1_2_3_Status_3.dat"},
        {"https://vms.example.com/", 12, "AlarmEvent_vms_example_com_Status_12.dat"},
        {"", 5, "AlarmEvent__Status_5.dat"},
        {"http://../../etc/", 1, "AlarmEvent____Status_1.dat"},
        {"http://a%2Fb/", 2, "AlarmEvent_a_b_Status_2.dat"},
        {"http://[fd00::5]:8080/", 4, "AlarmEvent_fd00__5_Status_4.dat"},
        {"http://h234567890123456789012345678901234567890123456789012345678901234/", 6,
         "AlarmEvent_h234567890123456789012345678901234567890123456789012345678901234_Status_6."
         "dat"},
    };
    for (const auto& c : cases) {
        CAlarmEventPublisherItem target;
        target.SetTargetUrl(c.url);
        target.SetID(c.id);
        EXPECT_EQ(CAlarmEventPublisher::GetStatusFileName(target), c.name) << c.url;
        EXPECT_EQ(CAlarmEventPublisher::GetStatusFileID(c.name), c.id);
    }
    // GetStatusFileID reads the digits after _Status_: none give 0, and trailing text after them
    // is ignored, so 42abc gives 42.
    EXPECT_EQ(CAlarmEventPublisher::GetStatusFileID("AlarmEvent_host_Status_.dat"), 0);
    EXPECT_EQ(CAlarmEventPublisher::GetStatusFileID("AlarmEvent_x_Status_42abc.dat"), 42);
}

TEST(AlarmEventPublisherNamesTest, LongHostsGiveShortStableNames) {
    const std::string longHost = std::string(300, 'h');
    CAlarmEventPublisherItem target;
    target.SetID(7);
    target.SetTargetUrl("http://" + longHost + "/");
    // A 300-character host is cut: the 11-character AlarmEvent_ prefix and the first 47 host
    // characters, '_' at index 58, then a part that is the same on each call and differs for the
    // other host here, under 100 characters in all.
    const std::string name = CAlarmEventPublisher::GetStatusFileName(target);
    EXPECT_LT(name.size(), 100u);
    EXPECT_EQ(name.substr(0, 59), "AlarmEvent_" + std::string(47, 'h') + "_");
    EXPECT_EQ(name.substr(name.size() - 13), "_Status_7.dat");
    EXPECT_EQ(CAlarmEventPublisher::GetStatusFileID(name), 7);
    EXPECT_EQ(CAlarmEventPublisher::GetStatusFileName(target), name) << "the same on every call";
    target.SetTargetUrl("http://" + longHost + "x/");
    EXPECT_NE(CAlarmEventPublisher::GetStatusFileName(target), name) << "another host";

    // Its status is saved and read back.
    TempFolder folder;
    // A publisher with no targets is enough to save and load one target's status by hand.
    CAlarmEventPublisher publisher([] { return CAlarmEventPublisherItems(); }, folder.Path());
    std::filesystem::create_directories(folder.Path());
    CAlarmEventPublisherItemStatus status;
    status.SetID(7);
    status.SetLastErrorCode(4);
    LogCapture log;
    publisher.SavePublisherStatus(target, status);
    EXPECT_THAT(log.Text(), testing::Not(HasSubstr("ERROR")));
    CAlarmEventPublisherItemStatus loaded;
    publisher.LoadPublisherStatus(target, loaded);
    EXPECT_EQ(loaded.GetLastErrorCode(), 4);
}

// GetAccount takes the host without IPv6 brackets and the port from the URL. Without a port, 443
// is used when the scheme is https or the secure-session switch is on, otherwise 80; TLS is on in
// those same two cases.
TEST(AlarmEventPublisherAccountTest, PortsAndTlsComeFromTheUrl) {
    struct Case {
        const char* url;
        bool tlsSwitch;
        const char* host;
        uint16_t port;
        bool useTls;
    } cases[] = {
        {"http://vms/", false, "vms", 80, false},
        {"https://vms/", false, "vms", 443, true},
        {"http://vms/", true, "vms", 443, true},
        {"https://vms:8443/", false, "vms", 8443, true},
        {"http://vms:8080/api", false, "vms", 8080, false},
        {"http://[fd00::5]:8080/", false, "fd00::5", 8080, false},
        {"https://[::1]/", false, "::1", 443, true},
    };
    for (const auto& c : cases) {
        CAlarmEventPublisherItem target;
        target.SetTargetUrl(c.url);
        target.SetTargetUseSecureSession(c.tlsSwitch);
        const HttpTarget account = CAlarmEventPublisher::GetAccount(target);
        EXPECT_EQ(account.host, c.host) << c.url;
        EXPECT_EQ(account.port, c.port) << c.url;
        EXPECT_EQ(account.useTls, c.useTls) << c.url;
    }
}

// A status file that cannot be saved (every 10 s, all day) is logged once
// when the failure starts and once when it is over, not at every attempt.
TEST(AlarmEventPublisherStatusSaveTest, ARepeatingSaveFailureIsLoggedOnce) {
    // Every save in the first loop fails at the rename with error 28: thirty attempts give one
    // ERROR line, then the first save that works gives one INFO line and the second nothing.
    TempFolder folder;
    LogCapture log;
    std::filesystem::create_directories(folder / "Data");
    CAlarmEventPublisher publisher([] { return CAlarmEventPublisherItems(); }, folder / "Data");
    const CAlarmEventPublisherItem target = Target(1, 8080);
    CAlarmEventPublisherItemStatus status;
    status.SetID(1);
    InjectAtomicWriteFault(AtomicWriteStep::kRename, 28);
    for (int i = 0; i < 30; ++i) {
        publisher.SavePublisherStatus(target, status);
    }
    InjectAtomicWriteFault(AtomicWriteStep::kNone, 0);
    publisher.SavePublisherStatus(target, status);
    publisher.SavePublisherStatus(target, status);
    const std::string path = folder / ("Data/" + CAlarmEventPublisher::GetStatusFileName(target));
    EXPECT_EQ(log.Lines(),
              "[CAlarmEventPublisher::SavePublisherStatus]ERROR - Error raised when write status "
              "data to file. (" +
                  path +
                  ") the error is 28\r\n"
                  "[CAlarmEventPublisher::SavePublisherStatus]INFO - Status data written to file "
                  "again. (" +
                  path + ")\r\n");
}

namespace {

// Durable delivery with short retry delays, so that a test sees several.
CDeliveryOptions Durable(int concurrency = 1) {
    CDeliveryOptions options;
    options.mode = CDeliveryOptions::Mode::kDurable;
    options.concurrency = concurrency;
    options.retryInitialMs = 50;
    options.retryMaxMs = 200;
    return options;
}

// Events and Cameras both number from 0 after the prefix, so posted camera IDs compare directly
// against Cameras(prefix, count).
std::vector<CAlarmEventData> Events(const std::string& prefix, int count) {
    std::vector<CAlarmEventData> events;
    for (int i = 0; i < count; ++i) {
        events.push_back(Event(prefix + std::to_string(i)));
    }
    return events;
}

std::vector<std::string> Cameras(const std::string& prefix, int count) {
    std::vector<std::string> cameras;
    for (int i = 0; i < count; ++i) {
        cameras.push_back(prefix + std::to_string(i));
    }
    return cameras;
}

class DeliveryTest : public AlarmEventPublisherTest {
  protected:
    std::unique_ptr<CAlarmEventPublisher> MakePublisher(
        std::vector<CAlarmEventPublisherItem> targets, const CDeliveryOptions& options) {
        auto publisher = AlarmEventPublisherTest::MakePublisher(std::move(targets));
        publisher->SetDeliveryOptions(options);
        return publisher;
    }
    // Keeps the counters pointer in a function-level static so that the returned reference
    // outlives the call; each call replaces it, so a reference stays valid only until the next
    // Counters call.
    static const CTargetCounters& Counters(const CAlarmEventPublisher& publisher, int id) {
        static std::shared_ptr<const CTargetCounters> kept;
        kept = publisher.GetCounters().at(id);
        return *kept;
    }
};

}  // namespace

// With nobody listening the five events stay queued and each attempt counts as failed. Once a
// server listens on that port, all five go out oldest first; lastErrorCode still holds -1 from the
// refused connections after the successes, and nothing was dropped.
TEST_F(DeliveryTest, DurableEventsWaitForTheServerAndGoOutOldestFirst) {
    const uint16_t port = FindFreePort();
    auto publisher = MakePublisher({Target(1, port)}, Durable());
    publisher->Start();
    ASSERT_TRUE(publisher->PublishEvent(Events("E", 5)));
    // Nobody listens: the events stay, and the attempts are counted.
    ASSERT_TRUE(WaitUntil([&] { return Counters(*publisher, 1).failedAttempts >= 2; }));
    EXPECT_EQ(publisher->GetQueueLength(1), 5u);
    EXPECT_EQ(publisher->GetStatus(1).GetLastErrorCode(), CAlarmEventPublisher::kErrorPostFailed);

    FakeEventServer server({"--port", std::to_string(port)});
    ASSERT_TRUE(server.Started());
    ASSERT_TRUE(WaitUntil([&] { return Counters(*publisher, 1).delivered == 5; }));
    EXPECT_EQ(PostedCameras(server.Requests()), Cameras("E", 5));
    EXPECT_EQ(publisher->GetQueueLength(1), 0u);
    EXPECT_EQ(Counters(*publisher, 1).lastErrorCode, -1);
    EXPECT_GT(Counters(*publisher, 1).lastSuccessTime, 0);
    EXPECT_EQ(Counters(*publisher, 1).GetDroppedTotal(), 0u);
    publisher->Stop();
}

TEST_F(DeliveryTest, DurableEventsSurviveTheEndOfThePublisher) {
    const uint16_t port = FindFreePort();
    {
        // Both targets share the port and nothing listens in this run, so their events are only
        // spooled, and Stop and the end of the publisher leave them on disk.
        auto publisher = MakePublisher({Target(1, port), Target(2, port)}, Durable());
        publisher->Start();
        ASSERT_TRUE(publisher->PublishEvent(Events("S", 3)));
        publisher->Stop();
    }
    FakeEventServer server({"--port", std::to_string(port)});
    ASSERT_TRUE(server.Started());
    // Settings read only in part do not list target 2: its events wait.
    {
        auto publisher = MakePublisher({Target(1, port)}, Durable());
        // SetKeepUnlistedSpool keeps, with a warning, the spooled events of a target missing from
        // the list, while target 1 delivers its three.
        publisher->SetKeepUnlistedSpool(true);
        publisher->Start();
        ASSERT_TRUE(WaitUntil([&] { return Counters(*publisher, 1).delivered == 3; }));
        EXPECT_THAT(Log(), HasSubstr("[CAlarmEventPublisher::Start]WARN - Kept 3 spooled events "
                                     "of target 2, which the damaged settings do not list\r\n"));
        publisher->Stop();
    }
    // Target 2 is gone at the next start: its events go, with a log line.
    auto publisher = MakePublisher({Target(1, port)}, Durable());
    // Without that setting Start drops an unlisted target's events; the server saw target 1's
    // three events only, so target 2's were never posted.
    publisher->Start();
    EXPECT_THAT(Log(), HasSubstr("[CAlarmEventPublisher::Start]WARN - Dropped 3 spooled events of "
                                 "a removed target (2)\r\n"));
    EXPECT_EQ(PostedCameras(server.Requests()), Cameras("S", 3));
    publisher->Stop();
}

// Server errors, 429, 408, a refused login and an answer that is not HTTP keep the event for
// another attempt; 404 and 400 drop it as refused after one attempt, with an immediate log line.
// Each case uses its own data folder so the spools do not mix.
TEST_F(DeliveryTest, DurableRetriesOnlyWhatTheServerMayStillTake) {
    struct Case {
        const char* name;
        std::vector<std::string> serverArguments;
        bool retried;
    } cases[] = {
        {"500", {"--mode", "fail500"}, true},
        {"429", {"--mode", "answer", "--status", "429"}, true},
        {"408", {"--mode", "answer", "--status", "408"}, true},
        {"refused login", {"--mode", "refuse-login"}, true},
        {"answer that is no HTTP", {"--mode", "garbage"}, true},
        {"404", {"--mode", "answer", "--status", "404"}, false},
        {"400", {"--mode", "answer", "--status", "400"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEventServer server(c.serverArguments);
        ASSERT_TRUE(server.Started());
        TempFolder data;  // a spool of its own
        targets_.SetItems({Target(1, server.Port())});
        auto publisher =
            std::make_unique<CAlarmEventPublisher>([this] { return targets_; }, data / "Data");
        publisher->SetDeliveryOptions(Durable());
        publisher->Start();
        ASSERT_TRUE(publisher->PublishEvent({Event("R")}));
        if (c.retried) {
            ASSERT_TRUE(WaitUntil([&] { return Counters(*publisher, 1).failedAttempts >= 3; }));
            EXPECT_EQ(publisher->GetQueueLength(1), 1u);
            EXPECT_EQ(Counters(*publisher, 1).GetDroppedTotal(), 0u);
        } else {
            ASSERT_TRUE(WaitUntil(
                [&] { return Counters(*publisher, 1).GetDropped(DropReason::kRefused) == 1; }));
            EXPECT_EQ(publisher->GetQueueLength(1), 0u);
            EXPECT_EQ(Counters(*publisher, 1).failedAttempts, 1u);
            EXPECT_EQ(PostedCameras(server.Requests()).size(), 1u);
            EXPECT_THAT(Log(), HasSubstr("[CAlarmEventPublisher::CountDrop]WARN - Dropped 1 "
                                         "events of target 1 (refused) in the last minute\r\n"));
        }
        publisher->Stop();
    }
}

// With room for three, the spool drops the oldest as each newer event exceeds the bound: B0 and B1
// go, while queued still counts all five accepted events. Only the first drop is logged at once,
// with a count of 1; the second waits for a later summary.
TEST_F(DeliveryTest, TheSpoolBoundDropsTheOldest) {
    const uint16_t port = FindFreePort();
    CDeliveryOptions options = Durable();
    options.maxSpoolEvents = 3;
    options.retryInitialMs = 60000;  // nothing is retried while the test publishes
    options.retryMaxMs = 60000;
    auto publisher = MakePublisher({Target(1, port)}, options);
    publisher->Start();
    for (const CAlarmEventData& event : Events("B", 5)) {
        ASSERT_TRUE(publisher->PublishEvent({event}));
    }
    EXPECT_EQ(publisher->GetQueueLength(1), 3u);
    EXPECT_EQ(Counters(*publisher, 1).GetDropped(DropReason::kSpoolFull), 2u);
    EXPECT_EQ(Counters(*publisher, 1).queued, 5u);
    EXPECT_THAT(
        Log(),
        HasSubstr("WARN - Dropped 1 events of target 1 (spool_full) in the last minute\r\n"));
    publisher->Stop();

    // The next run delivers what the bound kept: the three newest.
    FakeEventServer server({"--port", std::to_string(port)});
    ASSERT_TRUE(server.Started());
    // The next run, now with a server, sends the three events left, oldest first.
    auto next = MakePublisher({Target(1, port)}, Durable());
    next->Start();
    ASSERT_TRUE(WaitUntil([&] { return Counters(*next, 1).delivered == 3; }));
    EXPECT_EQ(PostedCameras(server.Requests()), (std::vector<std::string>{"B2", "B3", "B4"}));
    next->Stop();
}

TEST_F(DeliveryTest, EventsOlderThanTheAgeBoundAreDropped) {
    FakeEventServer server;
    ASSERT_TRUE(server.Started());
    {
        // Two events stored a day ago and one now.
        std::filesystem::create_directories(folder_ / "Data");
        // Writes the spool directly: two events stamped 86400 s ago and one stamped now, all for
        // target 1. The block closes the spool before the publisher opens the same file.
        CEventSpool spool(folder_ / "Data/" + CEventSpool::kFileName, nullptr);
        ASSERT_TRUE(spool.Open());
        const int64_t now = static_cast<int64_t>(time(nullptr));
        ASSERT_TRUE(spool.Append({1}, {Event("old0"), Event("old1")}, now - 86400));
        ASSERT_TRUE(spool.Append({1}, {Event("new")}, now));
    }
    CDeliveryOptions options = Durable();
    options.maxEventAgeSeconds = 3600;
    // With a 3600 s age bound the two old events are dropped as age without being sent, and only
    // the new one is posted.
    auto publisher = MakePublisher({Target(1, server.Port())}, options);
    publisher->Start();
    ASSERT_TRUE(WaitUntil([&] { return Counters(*publisher, 1).delivered == 1; }));
    EXPECT_EQ(PostedCameras(server.Requests()), (std::vector<std::string>{"new"}));
    EXPECT_EQ(Counters(*publisher, 1).GetDropped(DropReason::kAge), 2u);
    EXPECT_THAT(Log(),
                HasSubstr("WARN - Dropped 1 events of target 1 (age) in the last minute\r\n"));
    publisher->Stop();
}

TEST_F(DeliveryTest, AnUnusableSpoolRefusesTheEvents) {
    // The data folder is a file: the spool cannot be created there.
    WriteWholeFile(folder_ / "Data", "not a folder");
    auto publisher = MakePublisher({Target(1, FindFreePort())}, Durable());
    publisher->Start();
    EXPECT_FALSE(publisher->PublishEvent({Event("lost")}));
    EXPECT_THAT(Log(), HasSubstr("ERROR - Cannot open the event spool ("));
    publisher->Stop();
}

// Memory and durable mode, each with one or four delivery slots, must deliver all twelve events
// exactly once; with four slots only the sorted sets are compared, since order may vary.
TEST_F(DeliveryTest, EverySlotDeliversItsShareOnce) {
    struct Case {
        const char* name;
        CDeliveryOptions options;
    } cases[] = {
        {"memory, one slot", CDeliveryOptions()},
        {"memory, four slots",
         [] {
             CDeliveryOptions options;
             options.concurrency = 4;
             return options;
         }()},
        {"durable, one slot", Durable(1)},
        {"durable, four slots", Durable(4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder data;
        FakeEventServer server({"--latency", "0.02"});
        ASSERT_TRUE(server.Started());
        targets_.SetItems({Target(1, server.Port())});
        CAlarmEventPublisher publisher([this] { return targets_; }, data / "Data");
        publisher.SetDeliveryOptions(c.options);
        publisher.Start();
        ASSERT_TRUE(publisher.PublishEvent(Events("C", 12)));
        ASSERT_TRUE(WaitUntil([&] { return Counters(publisher, 1).delivered == 12; }));
        std::vector<std::string> posted = PostedCameras(server.Requests());
        if (c.options.concurrency == 1) {
            EXPECT_EQ(posted, Cameras("C", 12));  // one slot keeps the order exactly
        }
        std::sort(posted.begin(), posted.end());
        std::vector<std::string> expected = Cameras("C", 12);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(posted, expected);
        publisher.Stop();
    }
}

// In memory mode the first event sits in a two-second post; kSendQueueLimit + 1 more fill the
// queue and overflow it once, dropping the limit's worth of waiting events. queued counts every
// accepted event: the first plus limit + 1.
TEST_F(DeliveryTest, AFullQueueIsCountedAsDropped) {
    FakeEventServer slow({"--mode", "slow", "--delay", "2"});
    ASSERT_TRUE(slow.Started());
    auto publisher = MakePublisher({Target(1, slow.Port())}, CDeliveryOptions());
    publisher->Start();
    publisher->PublishEvent({Event("first")});
    ASSERT_EQ(PostedCameras(slow.WaitForRequests(2)).size(), 1u);
    for (size_t i = 0; i <= CAlarmEventPublisher::kSendQueueLimit; ++i) {
        publisher->PublishEvent({Event("pile")});
    }
    EXPECT_EQ(Counters(*publisher, 1).GetDropped(DropReason::kQueueFull),
              CAlarmEventPublisher::kSendQueueLimit);
    EXPECT_EQ(Counters(*publisher, 1).queued, CAlarmEventPublisher::kSendQueueLimit + 2);
    publisher->Stop();
}

// ReloadTargets returns an empty summary when stopped or when nothing changed. Target 1 points at
// a dead port and so still holds its first event when the list changes, and it is removed together
// with that event.
TEST_F(DeliveryTest, ReloadTargetsTouchesOnlyWhatChanged) {
    struct Case {
        const char* name;
        CDeliveryOptions options;
    } cases[] = {{"memory", CDeliveryOptions()}, {"durable", Durable()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder data;
        FakeEventServer first;
        FakeEventServer second;
        ASSERT_TRUE(first.Started() && second.Started());
        const uint16_t dead = FindFreePort();
        targets_.SetItems({Target(1, dead), Target(2, first.Port()), Target(3, first.Port())});
        CAlarmEventPublisher publisher([this] { return targets_; }, data / "Data");
        publisher.SetDeliveryOptions(c.options);
        EXPECT_EQ(publisher.ReloadTargets(), "");  // stopped: nothing to do
        publisher.Start();
        ASSERT_TRUE(publisher.PublishEvent({Event("before")}));
        ASSERT_TRUE(WaitUntil([&] {
            return Counters(publisher, 3).delivered == 1 &&
                   !publisher.GetStatus(3).GetLastDateTimeExecuted().empty();
        }));
        const CAlarmEventPublisherItemStatus kept = publisher.GetStatus(3);
        const auto keptCounters = publisher.GetCounters().at(3);
        EXPECT_EQ(publisher.ReloadTargets(), "");  // nothing changed

        // 1 goes (with its waiting event), 2 moves to the second server, 4 comes.
        targets_.SetItems(
            {Target(2, second.Port()), Target(3, first.Port()), Target(4, second.Port())});
        EXPECT_EQ(publisher.ReloadTargets(), "added 1; removed 1; changed 1");
        EXPECT_THAT(Log(), HasSubstr("[CAlarmEventPublisher::ReloadTargets]INFO - Targets "
                                     "reloaded (added 1; removed 1; changed 1)\r\n"));
        EXPECT_EQ(publisher.GetTarget(1).GetID(), 0);
        EXPECT_EQ(publisher.GetQueueLength(1), 0u);
        EXPECT_EQ(publisher.GetStatus(3), kept);
        // The unchanged target keeps the very same counters object, not a copy.
        EXPECT_EQ(publisher.GetCounters().at(3), keptCounters);

        // Every current target gets "after": 2 and 4 on the second server, and 3 on the first as
        // its second delivery.
        ASSERT_TRUE(publisher.PublishEvent({Event("after")}));
        // Target 2 may still be sending its "before" to the second server: wait
        // for the "after" of both targets there, not for any delivery of 2.
        const auto afterOnSecond = [&] {
            const std::vector<std::string> onSecond = PostedCameras(second.Requests());
            return std::count(onSecond.begin(), onSecond.end(), "after");
        };
        ASSERT_TRUE(WaitUntil([&] {
            return afterOnSecond() == 2 && Counters(publisher, 4).delivered == 1 &&
                   Counters(publisher, 3).delivered == 2;
        }));
        EXPECT_EQ(afterOnSecond(), 2);
        publisher.Stop();
    }
}

// NextBackoffMs gives the initial delay from 0, then doubles up to the largest: 32000 doubled is
// 64000, capped to 60000. An initial above the largest is capped too, and 0x90000000 doubled would
// pass 32 bits, yet the result is the largest, 0xF0000000.
TEST(AlarmEventPublisherBackoffTest, RetryWaitsDoubleUpToTheLargestWithJitter) {
    struct Case {
        uint32_t current;
        uint32_t next;
    } cases[] = {
        {0, 1000}, {1000, 2000}, {2000, 4000}, {16000, 32000}, {32000, 60000}, {60000, 60000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CAlarmEventPublisher::NextBackoffMs(c.current, 1000, 60000), c.next) << c.current;
    }
    EXPECT_EQ(CAlarmEventPublisher::NextBackoffMs(0, 90000, 60000), 60000u);
    EXPECT_EQ(CAlarmEventPublisher::NextBackoffMs(0x90000000u, 1000, 0xF0000000u), 0xF0000000u);

    uint32_t shortest = 4000;
    uint32_t longest = 0;
    for (int i = 0; i < 2000; ++i) {
        // JitteredDelayMs(4000) stays between half of the delay and all of it.
        const uint32_t delay = CAlarmEventPublisher::JitteredDelayMs(4000);
        shortest = std::min(shortest, delay);
        longest = std::max(longest, delay);
    }
    EXPECT_GE(shortest, 2000u);
    EXPECT_LE(longest, 4000u);
    EXPECT_LT(shortest, 2500u);  // the spread is used, not one fixed delay
    EXPECT_GT(longest, 3500u);
}

// A reload that moves a target to another server: the batch its slot took
// before the reload never reaches the old server after it, and what is
// abandoned is counted.
TEST_F(DeliveryTest, AMovedTargetsTakenBatchStopsAtTheReload) {
    // The old server answers after 0.2 s, so most of the twenty events are still in the taken
    // batch when the reload changes the URL. The counters object taken before the reload is kept,
    // and each event ends either delivered or dropped as removed.
    FakeEventServer oldServer({"--latency", "0.2"});
    FakeEventServer newServer;
    ASSERT_TRUE(oldServer.Started());
    ASSERT_TRUE(newServer.Started());
    auto publisher = MakePublisher({Target(1, oldServer.Port())}, CDeliveryOptions());
    publisher->Start();
    ASSERT_TRUE(publisher->PublishEvent(Events("M", 20)));
    ASSERT_TRUE(WaitUntil([&] { return Counters(*publisher, 1).delivered >= 1; }));
    const auto counters = publisher->GetCounters().at(1);
    targets_.SetItems({Target(1, newServer.Port())});
    EXPECT_EQ(publisher->ReloadTargets(), "changed 1");
    const size_t postedBefore = PostedCameras(oldServer.Requests()).size();
    ASSERT_TRUE(WaitUntil(
        [&] { return counters->delivered + counters->GetDropped(DropReason::kRemoved) == 20; }));
    // At most the post that was under way when the reload came.
    EXPECT_LE(PostedCameras(oldServer.Requests()).size(), postedBefore + 1);
    EXPECT_GT(counters->GetDropped(DropReason::kRemoved), 0u);
    EXPECT_THAT(Log(), HasSubstr("taken before it was changed or removed"));
    publisher->Stop();
}

// A spool that cannot be opened at the start (here a folder sits where the
// file goes) is tried again until it opens; meanwhile alarms are refused.
TEST_F(DeliveryTest, ASpoolThatCannotOpenIsTriedAgain) {
    FakeEventServer server;
    ASSERT_TRUE(server.Started());
    // A folder at the spool's file path keeps the spool from opening. Events are refused while it
    // is closed; once the folder is gone the spool opens, the open error has been logged once and
    // the recovery at INFO, and the two new events are delivered.
    const std::string blocker = folder_ / (std::string("Data/") + CEventSpool::kFileName);
    std::filesystem::create_directories(blocker);
    auto publisher = MakePublisher({Target(1, server.Port())}, Durable());
    publisher->Start();
    EXPECT_FALSE(publisher->IsSpoolOpen());
    EXPECT_FALSE(publisher->PublishEvent(Events("R", 1)));
    std::filesystem::remove_all(blocker);
    ASSERT_TRUE(WaitUntil([&] { return publisher->IsSpoolOpen(); }));
    EXPECT_TRUE(publisher->PublishEvent(Events("R", 2)));
    ASSERT_TRUE(WaitUntil([&] { return Counters(*publisher, 1).delivered == 2; }));
    const std::string log = Log();
    size_t errors = 0;
    for (size_t at = log.find("ERROR - Cannot open the event spool"); at != std::string::npos;
         at = log.find("ERROR - Cannot open the event spool", at + 1)) {
        ++errors;
    }
    EXPECT_EQ(errors, 1u) << log;
    EXPECT_THAT(log, HasSubstr("INFO - The event spool is open again"));
    publisher->Stop();
}
