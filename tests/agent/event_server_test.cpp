#include "agent/event_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "agent/alarm_event_publisher.h"
#include "agent/alarm_mapper.h"
#include "agent/delivery_counters.h"
#include "foundation/logger.h"
#include "support/agent_process.h"
#include "support/fake_event_server.h"
#include "support/log_capture.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;

// A publisher that records what the endpoint hands it.
class RecordingPublisher : public CAlarmEventPublisher {
  public:
    // Overrides IsRunning and PublishEvent, so events are only recorded and nothing is delivered.
    RecordingPublisher() : CAlarmEventPublisher(nullptr, std::string()) {}
    bool IsRunning() const override { return running; }
    bool PublishEvent(const std::vector<CAlarmEventData>& events) override {
        // Calls are stored and read under the lock, and Calls returns a copy, so the test reads a
        // snapshot.
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(events);
        return accept;
    }
    std::vector<std::vector<CAlarmEventData>> Calls() {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }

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
            rows[i].SetAlarmDeviceAddress(i < 2 ? "192.168.0.21" : "192.168.0.99");
            rows[i].SetAlarmChannel(2);
            rows[i].SetDeviceKey(keys[i]);
        }
        items.SetItems(rows);
        mapper_.SetItems(items);
        server_.SetMapper(&mapper_);
        server_.SetPublisher(&publisher_);
        port_ = FindFreePort();
        server_.Start(port_);
    }
    void TearDown() override {
        // Handlers are unregistered before the HTTP server shuts down.
        server_.UnregisterAll();
        server_.GetHttpServer().Shutdown();
    }

    LogCapture log_;
    CAlarmMapper mapper_;
    RecordingPublisher publisher_;
    CEventServer server_;
    uint16_t port_ = 0;
};

constexpr const char* kOk = "HTTP/1.1 200 OK\r\n";
constexpr const char* kBadRequest = "HTTP/1.1 400 Bad Request\r\n";

}  // namespace

TEST_F(EventServerTest, AMappedAlarmBecomesOneEventPerCamera) {
    const std::string answer = PostAlarm(
        port_,
        R"([{"Address":"192.168.0.21","Channel":"2","Status":"1","EventTime":"2024-03-07 09:05:00"}])",
        "/Event/Alarm.cgi?x=1");
    // One mapped alarm gives one hand-over of two events in row order, CAM-1 then CAM-2; Status
    // "1" makes each an alarm and the event time is passed through unchanged.
    EXPECT_THAT(answer, StartsWith(kOk));
    EXPECT_THAT(answer, HasSubstr("<Code>200</Code>"));
    const auto calls = publisher_.Calls();
    ASSERT_EQ(calls.size(), 1u);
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
        // Numbers where strings belong are read by their text.
        {R"([{"Address":"192.168.0.99","Channel":2,"Status":1}])", {"CAM-A"}, {true}},
        {R"([{"Address":"10.0.0.1","Channel":"2","Status":"1"}])", {}, {}},  // no mapping
        {R"([null, 5, "x", {"Address":"192.168.0.99","Channel":"2"}])", {"CAM-A"}, {false}},
        {R"("just a string")", {}, {}},
    };
    for (const auto& c : cases) {
        // Cleared between requests so each case checks only its own events.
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
        // At most one PublishEvent call per request, none when nothing mapped.
        EXPECT_LE(calls.size(), 1u) << "one request, one hand-over";
    }
}

TEST_F(EventServerTest, AFlatObjectIsNoAlarmList) {
    // The flat object's members are each taken as an alarm entry; none is an object, so each is
    // logged, nothing is published, and the answer is still 200.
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
    EXPECT_THAT(PostAlarm(port_, ""), StartsWith(kBadRequest));
    // The answer goes out before the line is logged.
    EXPECT_TRUE(log_.WaitFor(emptyLine)) << log_.Text();
    const std::string parseLine =
        "[CEventServer::OnEventAlarm]ERROR - Error rarised when parse json data.(* Line 1, "
        "Column 1\r\n";
    EXPECT_THAT(PostAlarm(port_, "abc"), StartsWith(kBadRequest));
    EXPECT_TRUE(log_.WaitFor(parseLine)) << log_.Text();
    // Nesting deeper than the reader allows is refused, not a crash.
    EXPECT_THAT(PostAlarm(port_, std::string(5000, '[') + std::string(5000, ']')),
                StartsWith(kBadRequest));
    EXPECT_TRUE(publisher_.Calls().empty());
}

TEST_F(EventServerTest, NothingIsPublishedWhileThePublisherIsStopped) {
    // The request is answered 200 while the publisher reports it is not running, but nothing is
    // handed over.
    publisher_.running = false;
    EXPECT_THAT(PostAlarm(port_, R"([{"Address":"192.168.0.21","Channel":"2","Status":"1"}])"),
                StartsWith(kOk));
    EXPECT_TRUE(publisher_.Calls().empty());
}

TEST_F(EventServerTest, UnregisteredRequestsAreClosedUnanswered) {
    // With no handler registered the connection closes without an answer, so PostAlarm returns an
    // empty string.
    server_.UnregisterAll();
    EXPECT_EQ(PostAlarm(port_, R"([{"Address":"192.168.0.21","Channel":"2"}])"), "");
    EXPECT_TRUE(publisher_.Calls().empty());
}

TEST_F(EventServerTest, ReportsWhoseEventsCannotBeStoredAreAnswered400) {
    // The counters are process-wide, so each check compares against the value read before this
    // request.
    CIntakeCounters& counters = GetIntakeCounters();
    const auto before = counters.GetAnswerCounts();
    const uint64_t failuresBefore = counters.storeFailures;
    const uint64_t receivedBefore = counters.alarmsReceived;
    const uint64_t unmappedBefore = counters.alarmsUnmapped;
    publisher_.accept = false;
    // Of the two alarms only the first maps: received rises by 2, unmapped by 1, and the refused
    // hand-over adds one store failure and one 400 answer.
    const std::string answer =
        PostAlarm(port_, R"([{"Address":"192.168.0.21","Channel":"2","Status":"1"},)"
                         R"({"Address":"10.9.9.9","Channel":"1","Status":"1"}])");
    EXPECT_EQ(answer,
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/xml; charset=euc-kr\r\n"
              "Content-Length: 160\r\n\r\n<?xml version=\"1.0\" encoding=\"EUC-KR\"?>\r\n"
              "<Result>\r\n\t<Code>400</Code>\r\n\t<Comment>Bad Request</Comment>\r\n"
              "\t<Error>The events could not be stored</Error>\r\n</Result>");
    EXPECT_TRUE(log_.WaitFor("ERROR - Error raised when store alarm events (2)\r\n"));
    EXPECT_EQ(counters.storeFailures, failuresBefore + 1);
    EXPECT_EQ(counters.alarmsReceived, receivedBefore + 2);
    EXPECT_EQ(counters.alarmsUnmapped, unmappedBefore + 1);
    EXPECT_EQ(counters.GetAnswerCounts()[400], before.at(400) + 1);

    // With the publisher accepting again, the same endpoint answers 200 and that count rises by
    // one.
    publisher_.accept = true;
    EXPECT_THAT(PostAlarm(port_, R"([{"Address":"192.168.0.21","Channel":"2"}])"), StartsWith(kOk));
    EXPECT_EQ(counters.GetAnswerCounts()[200], before.at(200) + 1);
}
