#pragma once
// CWorkQueue: items handed from one thread to a pool of takers that sleep in
// epoll until there is work (the HTTP server's complete requests, from its
// I/O thread to its workers).
//
// Its rule: one count per queued item, added with the item and taken once,
// with the item, by the taker that pops it. The count is an eventfd in
// semaphore mode that the queue owns and changes only under its lock, beside
// the items, so it always equals the number of items waiting. Each taker's
// epoll set watches it (Watch, as EPOLLEXCLUSIVE): a set is readable while,
// and only while, an item waits, and one push wakes one sleeping taker. No
// caller reads or writes the descriptor, so none can take a wake-up without
// its item or leave an item without its wake-up. A taker calls TryPop when
// its set reports the queue (and may call it any time).
//
// Close ends the queue for good: it hands back what was queued and leaves the
// descriptor readable, with one wake-up for every watching set, so that every
// taker wakes and finds TryPop empty.
//
// Threads: every member may be called from any thread; Push, TryPop and Close
// take one short lock. The queue owns its items until they are popped or
// handed back, and its descriptor for its whole life (closing it takes it out
// of every set).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

// The count of a CWorkQueue, apart from the item type. Not for other use: its
// operations keep the rule only when called as CWorkQueue calls them.
class CWorkCount {
  public:
    CWorkCount();
    ~CWorkCount();
    CWorkCount(const CWorkCount&) = delete;
    CWorkCount& operator=(const CWorkCount&) = delete;

    bool IsValid() const { return fd_ >= 0; }
    // Adds the count to the epoll set `epoll`, its events carrying `data`.
    [[nodiscard]] bool Watch(int epoll, uint64_t data);
    // One more; false when the count could not be raised.
    [[nodiscard]] bool Add();
    // One less; the count is never 0 here.
    void Take();
    // Readable for good, with a wake-up for every watching set.
    void WakeAll();

  private:
    int fd_;
    size_t watchers_ = 0;  // sets that Watch added it to; under CWorkQueue's lock or before use
};

template <typename Item>
class CWorkQueue {
  public:
    using Items = std::deque<Item>;
    enum class Pushed {
        kQueued,  // the item is the queue's now
        kFull,    // the byte budget is used up (or no wake-up could be given): the
                  // item stays the caller's
        kClosed,  // Close was called: the item stays the caller's
    };

    // `maxBytes`: the budget of what the queued items hold, as Push counts it.
    explicit CWorkQueue(size_t maxBytes) : maxBytes_(maxBytes) {}

    // False when the descriptor could not be made: the queue is of no use.
    bool IsValid() const { return count_.IsValid(); }

    // Adds the queue to the taker's epoll set `epoll` (before the takers run):
    // the set reports `data` while an item waits. False when it could not.
    [[nodiscard]] bool Watch(int epoll, uint64_t data) {
        std::lock_guard<std::mutex> guard(mutex_);
        return count_.Watch(epoll, data);
    }

    // Queues `item`, which holds `bytes` of the budget, and wakes one sleeping
    // taker. `item` is moved from only when the result is kQueued.
    [[nodiscard]] Pushed Push(Item& item, size_t bytes) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (closed_) {
            return Pushed::kClosed;
        }
        if (bytes > maxBytes_ - queuedBytes_ || !count_.Add()) {
            return Pushed::kFull;
        }
        entries_.push_back(Entry{std::move(item), bytes});
        queuedBytes_ += bytes;
        return Pushed::kQueued;
    }

    // The oldest item, taken with its count; none when the queue is empty or
    // closed.
    [[nodiscard]] std::optional<Item> TryPop() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (closed_ || entries_.empty()) {
            return std::nullopt;
        }
        std::optional<Item> item(std::move(entries_.front().item));
        queuedBytes_ -= entries_.front().bytes;
        entries_.pop_front();
        count_.Take();
        return item;
    }

    // Ends the queue and hands back what was queued, oldest first (nothing on
    // a second call). Every watching set stays readable from now on.
    [[nodiscard]] Items Close() {
        Items left;
        std::lock_guard<std::mutex> guard(mutex_);
        if (closed_) {
            return left;
        }
        closed_ = true;
        for (Entry& entry : entries_) {
            left.push_back(std::move(entry.item));
        }
        entries_.clear();
        queuedBytes_ = 0;
        count_.WakeAll();
        return left;
    }

  private:
    struct Entry {
        Item item;
        size_t bytes;
    };

    const size_t maxBytes_;
    std::mutex mutex_;  // guards the fields below, and every change of count_
    std::deque<Entry> entries_;
    size_t queuedBytes_ = 0;
    bool closed_ = false;
    CWorkCount count_;  // as many as entries_, until closed
};
