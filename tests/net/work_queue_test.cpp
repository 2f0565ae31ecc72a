#include "net/work_queue.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Queue = CWorkQueue<std::unique_ptr<std::string>>;

constexpr uint64_t kQueueEvent = 7;

// An epoll set of one taker, closed with the test.
class EpollSet {
  public:
    EpollSet() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}
    ~EpollSet() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    EpollSet(const EpollSet&) = delete;
    EpollSet& operator=(const EpollSet&) = delete;
    int Get() const { return fd_; }
    // True when the set reports the queue within `waitMs`.
    bool Reports(int waitMs = 0) const {
        epoll_event event{};
        return ::epoll_wait(fd_, &event, 1, waitMs) == 1 && event.data.u64 == kQueueEvent;
    }

  private:
    int fd_;
};

std::unique_ptr<std::string> Item(const char* text) {
    return std::make_unique<std::string>(text);
}

// The set reports the queue while, and only while, an item waits: each pop
// takes its own item's wake-up and no other's.
TEST(WorkQueueTest, TheSetReportsTheQueueWhileAnItemWaits) {
    Queue queue(1000);
    ASSERT_TRUE(queue.IsValid());
    EpollSet set;
    ASSERT_TRUE(queue.Watch(set.Get(), kQueueEvent));
    EXPECT_FALSE(set.Reports());

    const char* texts[] = {"a", "b", "c"};
    for (const char* text : texts) {
        auto item = Item(text);
        ASSERT_EQ(queue.Push(item, 1), Queue::Pushed::kQueued);
        EXPECT_EQ(item, nullptr);
        EXPECT_TRUE(set.Reports());
    }
    for (size_t i = 0; i < std::size(texts); ++i) {
        EXPECT_TRUE(set.Reports()) << "an item waits, item " << i;
        std::optional<std::unique_ptr<std::string>> popped = queue.TryPop();
        ASSERT_TRUE(popped.has_value());
        EXPECT_EQ(**popped, texts[i]);  // oldest first
    }
    EXPECT_FALSE(set.Reports());
    EXPECT_FALSE(queue.TryPop().has_value());
}

TEST(WorkQueueTest, TheByteBudgetLeavesTheItemWithTheCaller) {
    Queue queue(10);
    auto first = Item("first");
    ASSERT_EQ(queue.Push(first, 6), Queue::Pushed::kQueued);
    auto second = Item("second");
    EXPECT_EQ(queue.Push(second, 5), Queue::Pushed::kFull);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(*second, "second");
    EXPECT_EQ(queue.Push(second, 4), Queue::Pushed::kQueued);  // exactly the budget
    ASSERT_TRUE(queue.TryPop().has_value());
    auto third = Item("third");
    EXPECT_EQ(queue.Push(third, 6), Queue::Pushed::kQueued);  // room again
}

TEST(WorkQueueTest, CloseHandsBackWhatWasQueuedAndTakesNoMore) {
    Queue queue(1000);
    for (const char* text : {"a", "b"}) {
        auto item = Item(text);
        ASSERT_EQ(queue.Push(item, 1), Queue::Pushed::kQueued);
    }
    const Queue::Items left = queue.Close();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(*left[0], "a");
    EXPECT_EQ(*left[1], "b");
    EXPECT_FALSE(queue.TryPop().has_value());
    auto late = Item("late");
    EXPECT_EQ(queue.Push(late, 1), Queue::Pushed::kClosed);
    EXPECT_NE(late, nullptr);
    EXPECT_TRUE(queue.Close().empty());
}

// Close wakes every taker: those asleep in their set (one wake-up each would
// leave all but one asleep) and one that only waits afterwards.
TEST(WorkQueueTest, CloseWakesEveryTaker) {
    constexpr size_t kTakers = 3;
    Queue queue(1000);
    std::array<EpollSet, kTakers> sets;
    for (const EpollSet& set : sets) {
        ASSERT_TRUE(queue.Watch(set.Get(), kQueueEvent));
    }
    std::array<bool, kTakers> woken{};
    std::vector<std::thread> sleepers;
    for (size_t i = 0; i + 1 < kTakers; ++i) {
        sleepers.emplace_back([&, i] { woken[i] = sets[i].Reports(5000); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // most likely asleep by now

    EXPECT_TRUE(queue.Close().empty());
    for (std::thread& sleeper : sleepers) {
        sleeper.join();
    }
    woken[kTakers - 1] = sets[kTakers - 1].Reports(5000);
    for (size_t i = 0; i < kTakers; ++i) {
        EXPECT_TRUE(woken[i]) << "taker " << i;
    }
}

}  // namespace
