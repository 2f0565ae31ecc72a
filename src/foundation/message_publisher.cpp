/*
 * Keeps a name-keyed map of subscribers under lock_ and lets any thread publish to them. Publish
 * copies the map under the lock and then calls each handler outside it, in the map's name order. A
 * handler registered without a name gets one made from its address by HandlerName, so Subscribe
 * and Unsubscribe by handler both reach the same key.
 */
#include "foundation/message_publisher.h"

#include "foundation/string_util.h"

std::string IMessagePublisher::HandlerName(MessageHandler handler) {
    const auto address = reinterpret_cast<uintptr_t>(handler);
    // Only the low 32 bits of the address are printed, in lowercase hex with no padding: an
    // address ending in 0x4011a0 gives "NONE_4011a0".
    return FormatString("NONE_%x", static_cast<unsigned>(address & 0xFFFFFFFFu));
}

void IMessagePublisher::Subscribe(const std::string& name, MessageHandler handler, void* context1,
                                  void* context2) {
    std::lock_guard<std::mutex> guard(lock_);
    subscribers_[name] = Subscriber{handler, context1, context2};
}

void IMessagePublisher::Subscribe(MessageHandler handler, void* context1, void* context2) {
    Subscribe(HandlerName(handler), handler, context1, context2);
}

void IMessagePublisher::Unsubscribe(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    subscribers_.erase(name);
}

void IMessagePublisher::Unsubscribe(MessageHandler handler) {
    Unsubscribe(HandlerName(handler));
}

void IMessagePublisher::UnsubscribeAll() {
    std::lock_guard<std::mutex> guard(lock_);
    subscribers_.clear();
}

void IMessagePublisher::Publish(const std::string& topic, uint64_t argument1, uint64_t argument2) {
    // The three-argument form forwards with argument3 set to zero.
    Publish(topic, argument1, argument2, 0);
}

void IMessagePublisher::Publish(const std::string& topic, uint64_t argument1, uint64_t argument2,
                                uint64_t argument3) {
    std::map<std::string, Subscriber> subscribers;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // lock_ is a plain std::mutex, so it is released before any handler runs; a handler that
        // calls Subscribe or Unsubscribe would otherwise block on a lock its own thread holds.
        subscribers = subscribers_;
    }
    for (const auto& [name, subscriber] : subscribers) {
        // A registration with a null handler keeps its name but is skipped.
        if (!subscriber.handler) {
            continue;
        }
        // Each handler gets its own message, so what one handler writes into its fields never
        // reaches the next.
        PublishedMessage message{topic,     argument1,           argument2,
                                 argument3, subscriber.context1, subscriber.context2};
        subscriber.handler(&message);
    }
}
