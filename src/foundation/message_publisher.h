#pragma once
// IMessagePublisher: a small in-process notification hub. Subscribers register
// a handler under a name; Publish hands every topic synchronously to every
// handler, in ascending name order, on the publishing thread. Handlers decide
// by the topic text whether they are concerned, and answer by writing through
// pointers passed as arguments.
//
// Any thread may subscribe, unsubscribe or publish. No lock is held while a
// handler runs, so a handler may (un)subscribe; the change applies from the
// next Publish, and a handler removed during a Publish may still be called by it.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct PublishedMessage {
    std::string topic;
    uint64_t argument1 = 0;
    uint64_t argument2 = 0;
    uint64_t argument3 = 0;
    void* context1 = nullptr;
    void* context2 = nullptr;
};

using MessageHandler = void (*)(PublishedMessage* message);

class IMessagePublisher {
  public:
    IMessagePublisher() = default;
    virtual ~IMessagePublisher() = default;
    IMessagePublisher(const IMessagePublisher&) = delete;
    IMessagePublisher& operator=(const IMessagePublisher&) = delete;

    // Registers `handler` under `name`, replacing an earlier registration of that name.
    virtual void Subscribe(const std::string& name, MessageHandler handler, void* context1,
                           void* context2);
    // Registers `handler` under the name "NONE_<address in hex>".
    virtual void Subscribe(MessageHandler handler, void* context1, void* context2);
    virtual void Unsubscribe(const std::string& name);
    virtual void Unsubscribe(MessageHandler handler);
    virtual void UnsubscribeAll();

    virtual void Publish(const std::string& topic, uint64_t argument1, uint64_t argument2);
    virtual void Publish(const std::string& topic, uint64_t argument1, uint64_t argument2,
                         uint64_t argument3);

    // The automatic name of a handler registered without one.
    static std::string HandlerName(MessageHandler handler);

  private:
    struct Subscriber {
        MessageHandler handler = nullptr;
        void* context1 = nullptr;
        void* context2 = nullptr;
    };

    std::mutex lock_;
    std::map<std::string, Subscriber> subscribers_;  // guarded by lock_
};
