/*
 * Tests the in-process message publisher that the tests drive through Subscribe, Publish and
 * Unsubscribe. Handlers are plain function pointers that get a PublishedMessage holding the topic,
 * up to three integer arguments and a context pointer. The cases show that every subscriber sees
 * every topic, in the order of subscription names rather than subscription order, and that a name
 * subscribed again replaces its handler. Handlers can return results by writing through a pointer
 * passed as an argument, and can unsubscribe themselves while a publish is running.
 */
#include "foundation/message_publisher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Handlers are capture-free function pointers, so they reach the fixture's call log only through
// this global, which SetUp points at calls_ and TearDown clears.
std::vector<std::string>* g_calls = nullptr;

void HandlerA(PublishedMessage* m) {
    g_calls->push_back("A:" + m->topic + ":" + std::to_string(m->argument1) + "," +
                       std::to_string(m->argument2) + "," + std::to_string(m->argument3));
}
void HandlerB(PublishedMessage* m) {
    g_calls->push_back("B:" + m->topic);
}
void Answer(PublishedMessage* m) {
    *reinterpret_cast<int*>(m->argument1) = 42;
}
void LeaveAfterOne(PublishedMessage* m) {
    g_calls->push_back("leave");
    // context1 carries whatever pointer was given at subscription time; here the test passes the
    // publisher itself so the handler can remove its own "self" entry during dispatch.
    static_cast<IMessagePublisher*>(m->context1)->Unsubscribe("self");
}

class MessagePublisherTest : public ::testing::Test {
  protected:
    void SetUp() override { g_calls = &calls_; }
    void TearDown() override { g_calls = nullptr; }
    std::vector<std::string> calls_;
    IMessagePublisher publisher_;
};

}  // namespace

TEST_F(MessagePublisherTest, HandlersRunInNameOrderAndNamesReplace) {
    publisher_.Publish("NOBODY", 1, 2);  // no subscribers: nothing happens
    publisher_.Subscribe("B", &HandlerB, nullptr, nullptr);
    publisher_.Subscribe("A", &HandlerB, nullptr, nullptr);
    publisher_.Subscribe("A", &HandlerA, nullptr, nullptr);  // replaces the first "A"
    publisher_.Publish("TOPIC", 1, 2);
    publisher_.Publish("TOPIC", 1, 2, 3);
    EXPECT_EQ(calls_,
              (std::vector<std::string>{"A:TOPIC:1,2,0", "B:TOPIC", "A:TOPIC:1,2,3", "B:TOPIC"}));
}

TEST_F(MessagePublisherTest, HandlerRegistrationsByAddressShareOneName) {
    publisher_.Subscribe(&HandlerB, nullptr, nullptr);
    publisher_.Subscribe(&HandlerB, nullptr, nullptr);
    publisher_.Publish("T", 0, 0);
    EXPECT_EQ(calls_.size(), 1u);
    // An address-only subscription gets a generated name with this prefix, and the same address
    // always maps to the same name, so the second Subscribe above replaced the first.
    EXPECT_EQ(IMessagePublisher::HandlerName(&HandlerB).rfind("NONE_", 0), 0u);
    publisher_.Unsubscribe(&HandlerB);
    publisher_.Publish("T", 0, 0);
    EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(MessagePublisherTest, HandlersAnswerThroughArgumentsAndMayLeave) {
    int answer = 0;
    publisher_.Subscribe("answer", &Answer, nullptr, nullptr);
    publisher_.Subscribe("self", &LeaveAfterOne, &publisher_, nullptr);
    publisher_.Publish("QUERY", reinterpret_cast<uint64_t>(&answer), 0);
    publisher_.Publish("QUERY", reinterpret_cast<uint64_t>(&answer), 0);
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(calls_, (std::vector<std::string>{"leave"}));
    publisher_.UnsubscribeAll();
    answer = 0;
    publisher_.Publish("QUERY", reinterpret_cast<uint64_t>(&answer), 0);
    EXPECT_EQ(answer, 0);
}
