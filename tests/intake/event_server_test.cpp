#include "intake/event_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "config/intake_options.h"
#include "delivery/alarm_event_publisher.h"
#include "delivery/delivery_counters.h"
#include "foundation/date_time.h"
#include "foundation/logger.h"
#include "foundation/string_util.h"
#include "intake/alarm_mapper.h"
#include "support/agent_process.h"
#include "support/fake_event_server.h"
#include "support/log_capture.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;

// A publisher that records what the endpoint hands it.
class RecordingPublisher : public CAlarmEventPublisher {
  public:
    // The base is built with a null first argument and an empty string; IsRunning and PublishEvent
    // are overridden, so the server's hand-over lands in this class.
    RecordingPublisher() : CAlarmEventPublisher(nullptr, std::string()) {}
    bool IsRunning() const override { return running; }
    // Every batch is recorded, even when accept is false, so a test can count the hand-overs made
    // up to and including a refused one.
    bool PublishEvent(const std::vector<CAlarmEventData>& events) override {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(events);
        return accept;
    }
    // Returns a copy taken under the lock, so a test can inspect the batches while a server worker
    // could still be appending.
    std::vector<std::vector<CAlarmEventData>> Calls() {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }

    // Read by the server without the lock; the tests only change it between requests.
    bool running = true;
    bool accept = true;  // false: as if the events could not be stored
    std::mutex lock;
    std::vector<std::vector<CAlarmEventData>> calls;
};

class EventServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        CAlarmMappingItems items;
        std::vector<CAlarmMappingItem> rows(3);
        const char* keys[] = {"CAM-1", "CAM-2", "CAM-A"};
        for (int i = 0; i < 3; ++i) {
            rows[i].SetID(i + 1);
            // Rows 0 and 1 share the first address; row 2 gets the second.
            rows[i].SetAlarmDeviceAddress(i < 2 ? "192.168.0.21" : "192.168.0.99");
            rows[i].SetAlarmChannel(2);
            rows[i].SetDeviceKey(keys[i]);
        }
        items.SetItems(rows);
        mapper_.SetItems(items);
        server_.SetMapper(&mapper_);
        server_.SetPublisher(&publisher_);
        // The port is chosen before Start, and every request in the test is sent to it.
        port_ = FindFreePort();
        server_.Start(port_);
    }
    void TearDown() override {
        // Handlers are removed before the HTTP server shuts down; a request arriving in between is
        // closed unanswered, as UnregisteredRequestsAreClosedUnanswered shows.
        server_.UnregisterAll();
        server_.GetHttpServer().Shutdown();
    }

    // Declared first, so it is built before the server starts and destroyed after it, capturing
    // every line the server writes.
    LogCapture log_;
    CAlarmMapper mapper_;
    RecordingPublisher publisher_;
    // Declared after mapper_ and publisher_, so it is destroyed before them and never outlives the
    // pointers SetUp gave it.
    CEventServer server_;
    uint16_t port_ = 0;
};

// Only the status line, so tests match it as a prefix, whatever headers follow.
constexpr const char* kOk = "HTTP/1.1 200 OK\r\n";

// The lines the alarm endpoint logged (the HTTP server logs its own too).
std::string EndpointLines(const LogCapture& log) {
    const std::string all = log.Lines();
    std::string lines;
    // Walks the text one line at a time; a last line without a newline is taken up to the end of
    // the text.
    for (size_t start = 0; start < all.size();) {
        size_t end = all.find('\n', start);
        end = end == std::string::npos ? all.size() : end + 1;
        // The tag is 28 characters long; compare clamps the length at the end of the text, so a
        // shorter line never matches.
        if (all.compare(start, 28, "[CEventServer::OnEventAlarm]") == 0) {
            lines.append(all, start, end - start);
        }
        start = end;
    }
    return lines;
}
constexpr const char* kBadRequest = "HTTP/1.1 400 Bad Request\r\n";

}  // namespace

TEST_F(EventServerTest, AMappedAlarmBecomesOneEventPerCamera) {
    // The path differs in letter case from the one AlarmRequest uses and carries a query string,
    // yet it still reaches the alarm endpoint.
    const std::string answer = PostAlarm(
        port_,
        R"([{"Address":"192.168.0.21","Channel":"2","Status":"1","EventTime":"2024-03-07 09:05:00"}])",
        "/Event/Alarm.cgi?x=1");
    EXPECT_THAT(answer, StartsWith(kOk));
    EXPECT_THAT(answer, HasSubstr("<Code>200</Code>"));
    const auto calls = publisher_.Calls();
    ASSERT_EQ(calls.size(), 1u);
    // One request gives one hand-over holding both cameras, in the order of their mapping rows.
    ASSERT_EQ(calls[0].size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const CAlarmEventData& event = calls[0][i];
        EXPECT_EQ(event.GetDeviceKey(), i == 0 ? "CAM-1" : "CAM-2");
        EXPECT_EQ(event.GetAlarmDeviceAddress(), "192.168.0.21");
        EXPECT_EQ(event.GetAlarmChannel(), 2);
        EXPECT_TRUE(event.GetAlarm());
        EXPECT_EQ(event.GetEventTime(), "2024-03-07 09:05:00");
    }
}

TEST_F(EventServerTest, ReportsAreReadWhateverTheirShape) {
    struct Case {
        const char* body;
        std::vector<std::string> keys;  // device keys published, in order
        std::vector<bool> alarms;
    } cases[] = {
        // Member names in any case; a member root keeps the byte order of names.
        {R"([{"ADDRESS":"192.168.0.21","channel":"2","STATUS":"1","eventtime":"t"}])",
         {"CAM-1", "CAM-2"},
         {true, true}},
        {R"({"b":{"Address":"192.168.0.99","Channel":"2","Status":"2"},)"
         R"("a":{"Address":"192.168.0.21","Channel":"2","Status":"0"}})",
         {"CAM-1", "CAM-2", "CAM-A"},
         {false, false, true}},
        {R"([{"Address":"192.168.0.99","Channel":"2","Status":"on"}])", {"CAM-A"}, {false}},
        // A boolean Status counts by its truth value.
        {R"([{"Address":"192.168.0.99","Channel":"2","Status":true}])", {"CAM-A"}, {true}},
        {R"([{"Address":"192.168.0.99","Channel":"2","Status":false}])", {"CAM-A"}, {false}},
        // A channel outside the 32-bit range does not wrap onto channel 2.
        {R"([{"Address":"192.168.0.99","Channel":"4294967298","Status":"1"}])", {}, {}},
        {R"([{"Address":"192.168.0.99","Channel":4294967298,"Status":"1"}])", {}, {}},
        {R"([{"Address":"192.168.0.99","Channel":"99999999999999999999999","Status":"1"}])",
         {},
         {}},
        // Numbers where strings belong are read by their text.
        {R"([{"Address":"192.168.0.99","Channel":2,"Status":1}])", {"CAM-A"}, {true}},
        {R"([{"Address":"10.0.0.1","Channel":"2","Status":"1"}])", {}, {}},  // no mapping
        {R"([null, 5, "x", {"Address":"192.168.0.99","Channel":"2"}])", {"CAM-A"}, {false}},
        {R"("just a string")", {}, {}},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty record, so the keys collected below belong to that case's
        // request only.
        publisher_.calls.clear();
        EXPECT_THAT(PostAlarm(port_, c.body), StartsWith(kOk)) << c.body;
        const auto calls = publisher_.Calls();
        std::vector<std::string> keys;
        std::vector<bool> alarms;
        for (const auto& call : calls) {
            for (const auto& event : call) {
                keys.push_back(event.GetDeviceKey());
                alarms.push_back(event.GetAlarm());
            }
        }
        EXPECT_EQ(keys, c.keys) << c.body;
        EXPECT_EQ(alarms, c.alarms) << c.body;
        // A request may make no hand-over at all, when no alarm maps, but never more than one for
        // these small reports.
        EXPECT_LE(calls.size(), 1u) << "one request, one hand-over";
    }
}

// A root object's members are each read as an alarm, so a single flat alarm yields two members
// whose values are strings, not objects; each is logged and nothing is published, yet the answer
// is still 200.
TEST_F(EventServerTest, AFlatObjectIsNoAlarmList) {
    EXPECT_THAT(PostAlarm(port_, R"({"Address":"192.168.0.21","Channel":"2"})"), StartsWith(kOk));
    EXPECT_TRUE(publisher_.Calls().empty());
    const std::string log = log_.Text();
    EXPECT_THAT(log, HasSubstr("[CEventServer::OnEventAlarm]ERROR - The member 'Address' is not "
                               "an alarm object.\r\n"));
    EXPECT_THAT(log, HasSubstr("[CEventServer::OnEventAlarm]ERROR - The member 'Channel' is not "
                               "an alarm object.\r\n"));
}

TEST_F(EventServerTest, BodiesThatAreNoJsonAreRefused) {
    const std::string emptyLine =
        "[CEventServer::OnEventAlarm]ERROR - Error rarised when check to valid contents.\r\n";
    // An empty body is refused before any parsing, with its own log line.
    EXPECT_THAT(PostAlarm(port_, ""), StartsWith(kBadRequest));
    // The answer goes out before the line is logged.
    EXPECT_TRUE(log_.WaitFor(emptyLine)) << log_.Text();
    // The reader's messages stay on the line of the message.
    const std::string parseLine =
        "[CEventServer::OnEventAlarm]ERROR - Error rarised when parse json data.(* Line 1, "
        "Column 1\\n  Syntax error: value, object or array expected.\\n)\r\n";
    EXPECT_THAT(PostAlarm(port_, "abc"), StartsWith(kBadRequest));
    EXPECT_TRUE(log_.WaitFor(parseLine)) << log_.Text();
    // Nesting deeper than the reader allows is refused, not a crash.
    EXPECT_THAT(PostAlarm(port_, std::string(5000, '[') + std::string(5000, ']')),
                StartsWith(kBadRequest));
    EXPECT_TRUE(publisher_.Calls().empty());
}

// Alarms taken while stopped are counted by the alarm, not by the camera, and
// only when a mapping would have sent them on.
TEST_F(EventServerTest, NothingIsPublishedWhileThePublisherIsStoppedAndTheMappedAlarmsAreCounted) {
    // The counters are process-wide, so the test compares differences from the value read before
    // the request.
    CIntakeCounters& counters = GetIntakeCounters();
    const uint64_t before = counters.alarmsNotForwarded;
    publisher_.running = false;
    // The first alarm maps to two cameras and the second to one, while the third has no mapping:
    // the counter rises by 2 (alarms), not by 3 (cameras).
    EXPECT_THAT(PostAlarm(port_, R"([{"Address":"192.168.0.21","Channel":"2","Status":"1"},)"
                                 R"({"Address":"192.168.0.99","Channel":"2","Status":"0"},)"
                                 R"({"Address":"10.9.9.9","Channel":"1","Status":"1"}])"),
                StartsWith(kOk));
    EXPECT_TRUE(publisher_.Calls().empty());
    EXPECT_EQ(counters.alarmsNotForwarded, before + 2);

    publisher_.running = true;
    EXPECT_THAT(PostAlarm(port_, R"([{"Address":"192.168.0.21","Channel":"2","Status":"1"}])"),
                StartsWith(kOk));
    EXPECT_EQ(publisher_.Calls().size(), 1u);
    // Once the publisher runs again, the delivered alarm leaves the counter where it was.
    EXPECT_EQ(counters.alarmsNotForwarded, before + 2);
}

// Durable delivery answers 200 only for stored events: while forwarding does
// not run (start-up, Stop) a mapped alarm is refused so the device sends it
// again; an alarm without a mapping has nothing to store and is taken.
TEST_F(EventServerTest, DurableDeliveryRefusesMappedAlarmsWhileStopped) {
    CDeliveryOptions durable;
    durable.mode = CDeliveryOptions::Mode::kDurable;
    // The options are set on the publisher, which the server consults when it decides how to
    // answer while the publisher is not running.
    publisher_.SetDeliveryOptions(durable);
    publisher_.running = false;
    const uint64_t notForwarded = GetIntakeCounters().alarmsNotForwarded;
    EXPECT_THAT(PostAlarm(port_, R"([{"Address":"192.168.0.21","Channel":"2","Status":"1"}])"),
                HasSubstr("<Code>400</Code>\r\n\t<Comment>Bad Request</Comment>\r\n"
                          "\t<Error>Forwarding is not running</Error>"));
    EXPECT_TRUE(log_.WaitFor(
        "[CEventServer::OnEventAlarm]ERROR - Alarm events not stored: forwarding is not running "
        "(2)\r\n"));
    EXPECT_THAT(PostAlarm(port_, R"([{"Address":"10.9.9.9","Channel":"1","Status":"1"}])"),
                StartsWith(kOk));
    EXPECT_TRUE(publisher_.Calls().empty());
    // The device sends the refused alarm again: it is not one the agent let go.
    EXPECT_EQ(GetIntakeCounters().alarmsNotForwarded, notForwarded);
}

TEST_F(EventServerTest, UnregisteredRequestsAreClosedUnanswered) {
    server_.UnregisterAll();
    // An empty answer means the connection was closed without a single byte sent back.
    EXPECT_EQ(PostAlarm(port_, R"([{"Address":"192.168.0.21","Channel":"2"}])"), "");
    EXPECT_TRUE(publisher_.Calls().empty());
}

// The reported time is kept only when it is a readable date and time text; an unknown word, an
// impossible date and a number all fall back to the time of receipt.
TEST_F(EventServerTest, AnAlarmWithoutAReadableTimeGetsTheTimeOfReceipt) {
    struct Case {
        const char* body;
        bool receiptTime;  // false: the reported time is kept
    } cases[] = {
        {R"([{"Address":"192.168.0.99","Channel":"2","Status":"1"}])", true},
        {R"([{"Address":"192.168.0.99","Channel":"2","EventTime":"yesterday"}])", true},
        {R"([{"Address":"192.168.0.99","Channel":"2","EventTime":"2024-13-45 99:00:00"}])", true},
        {R"([{"Address":"192.168.0.99","Channel":"2","EventTime":1709802300}])", true},
        {R"([{"Address":"192.168.0.99","Channel":"2","EventTime":"2024-03-07 09:05:00"}])", false},
    };
    for (const auto& c : cases) {
        publisher_.calls.clear();
        // The receipt time must lie between the two clock readings taken around the request; they
        // are compared as strings, which orders them by time because the text is fixed-width with
        // the year first, as the kept value shows.
        const std::string before = DateTimeToString(GetLocalSystemTime());
        EXPECT_THAT(PostAlarm(port_, c.body), StartsWith(kOk)) << c.body;
        const std::string after = DateTimeToString(GetLocalSystemTime());
        const auto calls = publisher_.Calls();
        ASSERT_EQ(calls.size(), 1u) << c.body;
        ASSERT_EQ(calls[0].size(), 1u) << c.body;
        const std::string time = calls[0][0].GetEventTime();
        if (c.receiptTime) {
            EXPECT_TRUE(time >= before && time <= after) << c.body << ": " << time;
        } else {
            EXPECT_EQ(time, "2024-03-07 09:05:00");
        }
    }
    // One WARN line per request, however many alarms lacked a time.
    const std::string log = log_.Lines();
    // Counts occurrences after the five cases: four of them lacked a readable time, each request
    // logging one line.
    size_t warnings = 0;
    for (size_t at = 0; (at = log.find("WARN - ", at)) != std::string::npos; ++at) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 4u) << log;
    EXPECT_THAT(log,
                HasSubstr("[CEventServer::OnEventAlarm]WARN - 1 alarm(s) without a "
                          "readable EventTime (the first: 'yesterday'): the time of receipt "));
    // Two alarms without a time in one request yield a single line that names the count 2.
    publisher_.calls.clear();
    PostAlarm(port_, R"([{"Address":"192.168.0.99","Channel":"2"},)"
                     R"({"Address":"192.168.0.99","Channel":"2"}])");
    EXPECT_THAT(log_.Lines(), HasSubstr("WARN - 2 alarm(s) without a readable EventTime"));
    // Only alarms that become events count: not a null element, not an
    // unmapped alarm.
    PostAlarm(port_, R"([null,{"Address":"10.9.9.9","Channel":"1"},)"
                     R"({"Address":"192.168.0.99","Channel":"2","EventTime":"x"}])");
    EXPECT_THAT(log_.Lines(),
                HasSubstr("WARN - 1 alarm(s) without a readable EventTime (the first: 'x')"));
}

TEST_F(EventServerTest, ARequestWritesABoundedNumberOfLines) {
    std::string body = "[";
    // 20000 number elements, then one object at index 20000, make 20001 elements, each of which
    // would log a line.
    for (int i = 0; i < 20000; ++i) {
        body += i == 0 ? "1" : ",1";
    }
    body += R"(,{"Address":"192.168.0.99","Channel":"4294967298"}])";
    EXPECT_THAT(PostAlarm(port_, body), StartsWith(kOk));
    std::string expected;
    // The first kRequestLogLineLimit lines are written in full; the rest are summed up in one
    // final line.
    for (size_t i = 0; i < CEventServer::kRequestLogLineLimit; ++i) {
        expected += FormatString(
            "[CEventServer::OnEventAlarm]ERROR - The member '[%zu]' is not an alarm object.\r\n",
            i);
    }
    // The remaining count includes the out-of-range channel warning for the last element, as well
    // as the number elements beyond the limit: with a limit of L, the line counts 20000 - L
    // numbers plus one warning, 20001 - L in all.
    expected += FormatString("[CEventServer::OnEventAlarm]ERROR - ... and %zu more\r\n",
                             20001 - CEventServer::kRequestLogLineLimit);
    // The alarm with a channel out of range makes no event: no time warning.
    const std::string lines = EndpointLines(log_);
    EXPECT_EQ(lines, expected);
}

// Text a device sent never starts a log line of its own.
TEST_F(EventServerTest, DeviceTextCannotForgeLogLines) {
    // The C++ text holds a backslash followed by r or n, which is a JSON escape, so the parsed
    // value contains real CR LF; the log shows it escaped again, which is why forged and escaped
    // are the same text.
    const std::string forged = "\\r\\n[00:00:00.000][CSentinexApp::ExitInstance]Stop Program\\r\\n";
    const std::string escaped =
        "\\r\\n[00:00:00.000][CSentinexApp::ExitInstance]Stop Program\\r\\n";
    struct Case {
        std::string body;
        std::string line;  // the one line the request logs, as it starts
    } cases[] = {
        {"{\"" + forged + "\":1}", "[CEventServer::OnEventAlarm]ERROR - The member '" + escaped},
        {R"([{"Address":"192.168.0.99","Channel":"2","EventTime":")" + forged + "\"}])",
         "[CEventServer::OnEventAlarm]WARN - 1 alarm(s) without a readable EventTime (the first: "
         "'" +
             escaped},
        {R"([{"Address":"192.168.0.99","EventTime":"2024-03-07 09:05:00","Channel":"9999999999)" +
             forged + "\"}])",
         "[CEventServer::OnEventAlarm]WARN - The member '[0]' has the channel '9999999999" +
             escaped.substr(0, 50)},
        {"[\"\r\n[00:00:00.000][CSentinexApp::ExitInstance]Stop Program\r\n",
         "[CEventServer::OnEventAlarm]ERROR - Error rarised when parse json data.(* Line 1, "
         "Column 2\\n"},
    };
    for (const auto& c : cases) {
        // A capture of its own for each case, so the line count below sees only that request.
        LogCapture log;
        PostAlarm(port_, c.body);
        // The line is logged after the answer is sent, so the test waits for it.
        ASSERT_TRUE(log.WaitFor("OnEventAlarm]")) << c.body;
        const std::string lines = EndpointLines(log);
        EXPECT_THAT(lines, StartsWith(c.line)) << c.body;
        // Exactly one newline: no device text broke the logged line in two.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    }
}

TEST_F(EventServerTest, LongDeviceTextIsCutInTheLog) {
    const std::string name(1000, 'n');
    PostAlarm(port_, "{\"" + name + "\":1}");
    // The name is cut to kLoggedTextLimit characters and marked with three dots.
    EXPECT_EQ(EndpointLines(log_), "[CEventServer::OnEventAlarm]ERROR - The member '" +
                                       name.substr(0, CEventServer::kLoggedTextLimit) +
                                       "...' is not an alarm object.\r\n");
}

TEST_F(EventServerTest, ReportsWhoseEventsCannotBeStoredAreAnswered400) {
    CIntakeCounters& counters = GetIntakeCounters();
    // The server counts an answer once its worker is done with the request.
    const auto answered = [this](int code) {
        // Reads the HTTP server's count of answers given for one status code, 0 when none were
        // given yet.
        const auto counts = server_.GetHttpServer().GetAnswerCounts();
        const auto it = counts.find(code);
        return it == counts.end() ? uint64_t{0} : it->second;
    };
    const auto answeredReaches = [&answered](int code, uint64_t count) {
        // Polls every 10 ms, up to 500 times (about 5 seconds), because the count rises only after
        // the worker has finished with the request.
        for (int i = 0; i < 500 && answered(code) < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return answered(code) == count;
    };
    const uint64_t answered400 = answered(400);
    const uint64_t answered200 = answered(200);
    const uint64_t failuresBefore = counters.storeFailures;
    const uint64_t receivedBefore = counters.alarmsReceived;
    const uint64_t unmappedBefore = counters.alarmsUnmapped;
    publisher_.accept = false;
    // The mapped alarm yields two events that cannot be stored; the unmapped one yields none, but
    // the whole report is still answered 400.
    const std::string answer =
        PostAlarm(port_, R"([{"Address":"192.168.0.21","Channel":"2","Status":"1"},)"
                         R"({"Address":"10.9.9.9","Channel":"1","Status":"1"}])");
    EXPECT_EQ(answer,
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/xml; charset=euc-kr\r\n"
              "Content-Length: 160\r\nConnection: close\r\n\r\n"
              "<?xml version=\"1.0\" encoding=\"EUC-KR\"?>\r\n"
              "<Result>\r\n\t<Code>400</Code>\r\n\t<Comment>Bad Request</Comment>\r\n"
              "\t<Error>The events could not be stored</Error>\r\n</Result>");
    // The number in brackets counts the events refused, two cameras for the one mapped alarm.
    EXPECT_TRUE(log_.WaitFor("ERROR - Error raised when store alarm events (2)\r\n"));
    EXPECT_EQ(counters.storeFailures, failuresBefore + 1);
    // Alarms received count both elements of the report, alarms unmapped only the one at 10.9.9.9.
    EXPECT_EQ(counters.alarmsReceived, receivedBefore + 2);
    EXPECT_EQ(counters.alarmsUnmapped, unmappedBefore + 1);
    EXPECT_TRUE(answeredReaches(400, answered400 + 1));

    publisher_.accept = true;
    EXPECT_THAT(PostAlarm(port_, R"([{"Address":"192.168.0.21","Channel":"2"}])"), StartsWith(kOk));
    EXPECT_TRUE(answeredReaches(200, answered200 + 1));
}

// A report whose alarms map to many cameras is handed on in bounded batches:
// what one request holds at a time follows the batch, not alarms x cameras.
TEST_F(EventServerTest, ManyEventsGoOutInBoundedBatches) {
    // 100 cameras at one address and channel: 200 alarms there make 200 x 100 = 20000 events.
    CAlarmMappingItems items;
    std::vector<CAlarmMappingItem> rows(100);
    for (int i = 0; i < 100; ++i) {
        rows[i].SetID(i + 1);
        rows[i].SetAlarmDeviceAddress("10.1.1.1");
        rows[i].SetAlarmChannel(1);
        rows[i].SetDeviceKey(FormatString("CAM-%d", i));
    }
    items.SetItems(rows);
    mapper_.SetItems(items);
    std::string body = "[";
    for (int i = 0; i < 200; ++i) {
        body += std::string(i == 0 ? "" : ",") +
                R"({"Address":"10.1.1.1","Channel":"1","EventTime":"2024-03-07 09:05:00"})";
    }
    body += "]";
    EXPECT_THAT(PostAlarm(port_, body), StartsWith(kOk));
    size_t total = 0;
    for (const auto& call : publisher_.Calls()) {
        // A batch may pass kPublishBatchEvents by at most one alarm's cameras (100 here), which
        // suggests an alarm's events are not split across batches.
        EXPECT_LE(call.size(), CEventServer::kPublishBatchEvents + 100);
        total += call.size();
    }
    EXPECT_EQ(total, 20000u);
    EXPECT_GT(publisher_.Calls().size(), 1u);

    // A batch that cannot be stored fails the report, whatever came before.
    publisher_.calls.clear();
    publisher_.accept = false;
    EXPECT_THAT(PostAlarm(port_, body), HasSubstr("The events could not be stored"));
    // The first batch is refused and the report stops there, so it is the only hand-over.
    EXPECT_EQ(publisher_.Calls().size(), 1u);  // no batch after the failed one
}

namespace {

// A request sent from `source` (any 127.0.0.0/8 address: loopback takes them
// all) and the whole answer; empty when the connection was closed unanswered.
std::string ExchangeFrom(const char* source, uint16_t port, const std::string& request) {
    // The socket is bound to the source address before connecting, so the server sees that address
    // as the peer.
    sock::SocketHandle s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!s.IsValid() || ::bind(s.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(s.Get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 ||
        sock::SendAll(s.Get(), request.data(), request.size()) !=
            static_cast<int>(request.size())) {
        // A distinct text, so a failed connection is never mistaken for an empty answer.
        return "<no connection>";
    }
    std::string answer;
    char buffer[4096];
    // Reads until the server closes the connection, a wait gives no data, or 100 reads have been
    // made.
    for (int reads = 0; reads < 100; ++reads) {
        if (sock::WaitReadable(s.Get(), 5000) <= 0) {
            break;
        }
        const ssize_t n = ::recv(s.Get(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<size_t>(n));
    }
    return answer;
}

std::string AlarmRequest(const std::string& body, const std::string& extraHeaders = "") {
    // The path is lower case and Content-Length follows the body's size; each header in
    // extraHeaders must end in CR LF.
    return "POST /event/alarm.cgi HTTP/1.1\r\nHost: agent\r\nContent-Type: application/json\r\n" +
           extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A report of one alarm on channel 2 per address.
std::string Report(std::initializer_list<const char*> addresses) {
    std::string body = "[";
    for (const char* address : addresses) {
        // A comma goes before every entry except the first, the body then holding only "[".
        body.append(body.size() > 1 ? "," : "");
        body.append(R"({"Address":")").append(address).append(R"(","Channel":"2","Status":"1"})");
    }
    return body.append("]");
}

}  // namespace

TEST_F(EventServerTest, AlarmsThatNameAnotherDeviceThanTheirSenderAreDropped) {
    std::vector<CAlarmMappingItem> rows(2);
    rows[0].SetID(1);
    rows[0].SetAlarmDeviceAddress("127.0.0.2");
    rows[0].SetAlarmChannel(2);
    rows[0].SetDeviceKey("CAM-OWN");
    rows[1].SetID(2);
    rows[1].SetAlarmDeviceAddress("192.168.0.21");
    rows[1].SetAlarmChannel(2);
    rows[1].SetDeviceKey("CAM-OTHER");
    CAlarmMappingItems items;
    items.SetItems(rows);
    mapper_.SetItems(items);
    CIntakeOptions options;
    std::string bad;
    ASSERT_TRUE(options.gateways.Parse("127.0.0.3", bad));
    options.matchPeerAddress = true;
    server_.GetAccess().Apply(options);
    // The counter is process-wide, so each case checks the rise from the value read before it.
    auto& foreign = GetIntakeCounters().alarmsForeign;

    struct Case {
        const char* label;
        const char* source;
        std::string request;
        std::vector<std::string> keys;  // published
        uint64_t foreign;
    } cases[] = {
        {"own address", "127.0.0.2", AlarmRequest(Report({"127.0.0.2"})), {"CAM-OWN"}, 0},
        {"forged address beside its own",
         "127.0.0.2",
         AlarmRequest(Report({"192.168.0.21", "127.0.0.2"})),
         {"CAM-OWN"},
         1},
        // The forwarded address is shown, never believed: the peer is what matches.
        {"forged X-Forwarded-For",
         "127.0.0.2",
         AlarmRequest(Report({"192.168.0.21"}), "X-Forwarded-For: 192.168.0.21\r\n"),
         {},
         1},
        {"gateway", "127.0.0.3", AlarmRequest(Report({"192.168.0.21"})), {"CAM-OTHER"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        publisher_.calls.clear();
        const uint64_t before = foreign.load();
        const std::string answer = ExchangeFrom(c.source, port_, c.request);
        // Dropping a foreign alarm does not fail the request: the answer is 200 and the other
        // alarms are published.
        EXPECT_THAT(answer, StartsWith(kOk));  // the rest of the report is taken as usual
        std::vector<std::string> keys;
        for (const auto& call : publisher_.Calls()) {
            for (const CAlarmEventData& event : call) {
                keys.push_back(event.GetDeviceKey());
            }
        }
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(foreign.load() - before, c.foreign);
    }
    // The line reports the first foreign Address the peer named, in the forged-address case.
    EXPECT_THAT(log_.Lines(), HasSubstr("WARN - Dropped 1 alarm(s) from 127.0.0.2 that name "
                                        "another device (the first: '192.168.0.21')"));
}

TEST_F(EventServerTest, PagesAnswerOnlyThePeersOfTheirList) {
    CIntakeOptions options;
    std::string bad;
    ASSERT_TRUE(options.allowedPeers.Parse("127.0.0.2", bad));
    ASSERT_TRUE(options.metricsPeers.Parse("127.0.0.4", bad));
    server_.GetAccess().Apply(options);
    const std::string health = "GET /healthz HTTP/1.1\r\nHost: agent\r\n\r\n";
    const std::string alarm = AlarmRequest(Report({"192.168.0.21"}));
    struct Case {
        const char* source;
        std::string request;
        bool forbidden;
    } cases[] = {
        {"127.0.0.2", alarm, false},
        {"127.0.0.4", alarm, true},
        {"127.0.0.4", health, false},
        {"127.0.0.2", health, true},
        // Forwarded for a listed device: still the peer that counts.
        {"127.0.0.4", AlarmRequest("{}", "X-Forwarded-For: 127.0.0.2\r\n"), true},
    };
    for (const Case& c : cases) {
        const std::string answer = ExchangeFrom(c.source, port_, c.request);
        // Every case is answered, refused or not: a refusal is a 403, not a closed connection.
        EXPECT_THAT(answer, StartsWith("HTTP/1.1 ")) << c.source;
        // rfind with position 0 tests only for a prefix.
        EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0) == 0, c.forbidden)
            << c.source << " " << c.request.substr(0, 20);
    }
}
