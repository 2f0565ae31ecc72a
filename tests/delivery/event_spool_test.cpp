/*
 * Tests the event spool, a per-target store of events in a database file that keeps rows across
 * reopening until they are removed, dropped or cleared by target. Every test builds its spool
 * through the fixture's Open, which records each drop callback as a tuple in drops_, so tests can
 * check both what stays readable and what was reported as dropped. The tests cover a round trip
 * through a reopen, concurrent appends mixed with removals, the per-target bound and age limit
 * with their callbacks, the sync and journal settings seen through a second read-only sqlite
 * connection, a spool whose file cannot be opened, and a removal whose commit fails and is
 * retried.
 */
#include "delivery/event_spool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <thread>
#include <tuple>

#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace {

CAlarmEventData Event(const std::string& key) {
    CAlarmEventData event;
    event.SetDeviceKey(key);
    event.SetAlarmDeviceAddress("10.0.0.1");
    event.SetAlarmChannel(7);
    event.SetAlarm(true);
    event.SetEventTime("2024-03-07 09:05:00");
    return event;
}

// The rows a read returns; a failed read fails the test.
std::vector<CEventSpool::Row> Rows(CEventSpool& spool, int targetId, int64_t afterSeq,
                                   size_t limit) {
    std::vector<CEventSpool::Row> rows;
    EXPECT_TRUE(spool.Load(targetId, afterSeq, limit, rows));
    return rows;
}

std::vector<std::string> Keys(const std::vector<CEventSpool::Row>& rows) {
    std::vector<std::string> keys;
    for (const auto& row : rows) {
        keys.push_back(row.event.GetDeviceKey());
    }
    return keys;
}

class EventSpoolTest : public ::testing::Test {
  protected:
    std::string Path() const { return folder_ / CEventSpool::kFileName; }
    // EXPECT on Open records a failed open but still returns the spool, so the test continues.
    std::unique_ptr<CEventSpool> Open() {
        auto spool = std::make_unique<CEventSpool>(
            Path(), [this](int target, DropReason reason, int64_t count, int64_t upTo) {
                drops_.emplace_back(target, reason, count, upTo);
            });
        EXPECT_TRUE(spool->Open());
        return spool;
    }

    LogCapture log_;
    TempFolder folder_;
    // Each entry is target, reason, count and the newest dropped seq, in that order.
    std::vector<std::tuple<int, DropReason, int64_t, int64_t>> drops_;
};

}  // namespace

TEST_F(EventSpoolTest, RowsSurviveAReopenUntilRemoved) {
    // Text from devices goes in and out unchanged, whatever it holds.
    const std::string hostile = "x'); DROP TABLE events; --\x01\"";
    {
        auto spool = Open();
        // One Append stores both events for each listed target, so target 1 gets A and the hostile
        // text, then C, and target 2 gets the first two.
        ASSERT_TRUE(spool->Append({1, 2}, {Event("A"), Event(hostile)}, 1000));
        ASSERT_TRUE(spool->Append({1}, {Event("C")}, 1001));
    }
    auto spool = Open();
    EXPECT_EQ(spool->GetCounts(), (std::map<int, int64_t>{{1, 3}, {2, 2}}));
    const auto rows = Rows(*spool, 1, 0, 10);
    ASSERT_EQ(Keys(rows), (std::vector<std::string>{"A", hostile, "C"}));
    EXPECT_EQ(rows[0].event, Event("A"));
    EXPECT_EQ(rows[0].created, 1000);
    EXPECT_EQ(rows[2].created, 1001);
    // afterSeq is exclusive and limit caps the result: starting after A's seq with limit 1 returns
    // only the next row.
    EXPECT_EQ(Keys(Rows(*spool, 1, rows[0].seq, 1)), (std::vector<std::string>{hostile}));

    // kQueued means the removal was accepted. Flush commits it, and the reopen shows the row gone.
    EXPECT_EQ(spool->Remove(1, rows[0].seq), CEventSpool::RemoveResult::kQueued);
    EXPECT_TRUE(spool->Flush());
    spool.reset();
    spool = Open();
    EXPECT_EQ(Keys(Rows(*spool, 1, 0, 10)), (std::vector<std::string>{hostile, "C"}));
    // DropTarget returns the number of rows cleared (2 here) and reports no drop, as drops_
    // staying empty shows.
    EXPECT_EQ(spool->DropTarget(2), 2);
    EXPECT_EQ(spool->GetCount(2), 0);
    EXPECT_TRUE(drops_.empty());
}

// 8 threads each append 40 events to targets 1 and 2. On every fourth append a thread also removes
// the front row of target 2.
TEST_F(EventSpoolTest, ConcurrentAppendsAreAllStored) {
    auto spool = Open();
    constexpr int kThreads = 8;
    constexpr int kAppends = 40;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kAppends; ++i) {
                const std::string key = std::to_string(t) + "-" + std::to_string(i);
                if (!spool->Append({1, 2}, {Event(key)}, 5)) {
                    ++failures;
                }
                if (i % 4 == 0) {
                    // Removals mixed into the groups (two threads may pick the same row).
                    const auto front = Rows(*spool, 2, 0, 1);
                    // When two threads pick the same row, kGone or kQueued is fine; only kKept, a
                    // removal left uncommitted, counts as a failure.
                    if (!front.empty() &&
                        spool->Remove(2, front[0].seq) == CEventSpool::RemoveResult::kKept) {
                        ++failures;
                    }
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(spool->Flush());
    // Nothing is removed from target 1, so all 8 × 40 = 320 rows remain.
    EXPECT_EQ(spool->GetCount(1), kThreads * kAppends);
    EXPECT_EQ(spool->GetCount(2), static_cast<int64_t>(Rows(*spool, 2, 0, 1000).size()));
    // Each thread removes at least once (at i = 0), so target 2 holds fewer than 320.
    EXPECT_LT(spool->GetCount(2), kThreads * kAppends);
    const auto rows = Rows(*spool, 1, 0, kThreads * kAppends + 1);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kThreads * kAppends));
    // Each thread's events keep their order.
    std::map<std::string, int> last;
    // Keys are "thread-index"; within each thread prefix the index must strictly increase in seq
    // order.
    for (const auto& row : rows) {
        const std::string& key = row.event.GetDeviceKey();
        const std::string thread = key.substr(0, key.find('-'));
        const int index = std::stoi(key.substr(key.find('-') + 1));
        EXPECT_GT(index, last.count(thread) ? last[thread] : -1) << key;
        last[thread] = index;
    }
}

// With a bound of 3, target 1 holds 2 + 3 = 5 rows, so its two oldest (seq 1 and 2) are dropped in
// one callback: count 2, up to seq 2. Target 2 holds exactly 3 and loses nothing.
TEST_F(EventSpoolTest, BoundsDropTheOldestAndSayHowMany) {
    auto spool = Open();
    spool->SetMaxPerTarget(3);
    ASSERT_TRUE(spool->Append({1}, {Event("0"), Event("1")}, 100));
    ASSERT_TRUE(spool->Append({1, 2}, {Event("2"), Event("3"), Event("4")}, 200));
    EXPECT_EQ(Keys(Rows(*spool, 1, 0, 10)), (std::vector<std::string>{"2", "3", "4"}));
    EXPECT_EQ(Keys(Rows(*spool, 2, 0, 10)), (std::vector<std::string>{"2", "3", "4"}));
    ASSERT_EQ(drops_.size(), 1u);
    EXPECT_EQ(std::get<0>(drops_[0]), 1);
    EXPECT_EQ(std::get<1>(drops_[0]), DropReason::kSpoolFull);
    EXPECT_EQ(std::get<2>(drops_[0]), 2);
    EXPECT_EQ(std::get<3>(drops_[0]), 2);  // the second row was the newest dropped
    // A dropped row's sender hears that it is gone (it was counted as
    // dropped); a row still there is removed.
    EXPECT_EQ(spool->Remove(1, 2), CEventSpool::RemoveResult::kGone);
    // Seq 1 was dropped from target 1; target 2 never dropped anything.
    EXPECT_TRUE(spool->IsDropped(1, 1));
    EXPECT_FALSE(spool->IsDropped(2, 1));
    EXPECT_EQ(spool->Remove(2, Rows(*spool, 2, 0, 1).at(0).seq),
              CEventSpool::RemoveResult::kQueued);
    EXPECT_EQ(spool->GetCount(2), 2);

    drops_.clear();
    // Every remaining row was created at 200, before 250, so target 1's three and target 2's two
    // go, reported as one kAge callback per target with counts summing to 5.
    EXPECT_TRUE(spool->DropOlderThan(250));
    EXPECT_EQ(spool->GetCount(1), 0);
    ASSERT_EQ(drops_.size(), 2u);
    EXPECT_EQ(std::get<1>(drops_[0]), DropReason::kAge);
    EXPECT_EQ(std::get<2>(drops_[0]) + std::get<2>(drops_[1]), 5);
}

// An alarm answered 200 survives a power cut: every commit is synced before
// Append returns (synchronous FULL; NORMAL would sync a WAL database only at
// its checkpoints), and the journal is written ahead (WAL, kept in the file,
// so another connection sees it).
TEST_F(EventSpoolTest, CommitsAreSyncedToTheDisk) {
    constexpr int kSynchronousFull = 2;
    auto spool = Open();
    EXPECT_EQ(spool->GetSynchronousMode(), kSynchronousFull);

    // A second read-only connection: WAL mode is stored in the database file, so a fresh
    // connection reports it too.
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(Path().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Closes the reader even when an ASSERT returns early.
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(reader, sqlite3_close);
    std::string journalMode;
    ASSERT_EQ(sqlite3_exec(
                  reader, "PRAGMA journal_mode",
                  [](void* out, int, char** values, char**) {
                      *static_cast<std::string*>(out) = values[0] ? values[0] : "";
                      return 0;
                  },
                  &journalMode, nullptr),
              SQLITE_OK);
    EXPECT_EQ(journalMode, "wal");

    // A spool never opened reports -1.
    CEventSpool unopened(folder_ / "other.db", nullptr);
    EXPECT_EQ(unopened.GetSynchronousMode(), -1);
}

TEST_F(EventSpoolTest, AnUnopenedSpoolStoresNothing) {
    // The folder does not exist, so Open fails and every operation below reports failure: false,
    // or -1 from DropTarget.
    CEventSpool spool(folder_ / "missing/folder/spool.db", nullptr);
    EXPECT_FALSE(spool.Open());
    EXPECT_FALSE(spool.IsOpen());
    EXPECT_FALSE(spool.Append({1}, {Event("A")}, 1));
    std::vector<CEventSpool::Row> rows;
    EXPECT_FALSE(spool.Load(1, 0, 10, rows));
    EXPECT_TRUE(rows.empty());
    EXPECT_FALSE(spool.DropOlderThan(10));
    EXPECT_EQ(spool.DropTarget(1), -1);
    EXPECT_TRUE(log_.Contains("ERROR - Cannot open the event spool ("));
}

// A removal whose commit fails (a full disk) is not thrown away: the caller
// hears of it, the delivered row no longer counts as waiting, and the next
// write removes it for good.
TEST_F(EventSpoolTest, ARemovalThatFailsToCommitIsTriedAgain) {
    auto spool = Open();
    ASSERT_TRUE(spool->Append({1}, {Event("A"), Event("B"), Event("C")}, 1000));
    const std::vector<CEventSpool::Row> rows = Rows(*spool, 1, 0, 10);
    ASSERT_EQ(rows.size(), 3u);
    // Only the next commit fails, so the removal's own commit fails and the later Flush succeeds.
    spool->FailNextCommits(1);
    // kKept: the count already leaves out the delivered row, but the row can still be read until a
    // commit removes it.
    EXPECT_EQ(spool->Remove(1, rows[0].seq), CEventSpool::RemoveResult::kKept);
    EXPECT_EQ(spool->GetCount(1), 2);
    EXPECT_EQ(Rows(*spool, 1, 0, 10).size(), 3u);
    EXPECT_TRUE(spool->Flush());
    EXPECT_EQ(spool->GetCount(1), 2);
    spool.reset();
    spool = Open();  // on the disk, not only in the counts
    EXPECT_EQ(Keys(Rows(*spool, 1, 0, 10)), (std::vector<std::string>{"B", "C"}));
}
