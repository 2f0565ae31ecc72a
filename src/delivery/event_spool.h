#pragma once
// CEventSpool keeps the events of the durable delivery mode in one SQLite
// database (WAL journal, synchronous commits) so that an alarm answered 200
// survives a crash, SIGKILL and a restart. Rows are kept per target, oldest
// first (by sequence number), until they are delivered, refused, or dropped
// by the bounds.
//
// Writes are grouped: concurrent Append calls, and the removals queued
// meanwhile, share one transaction and so one sync to disk. Append returns
// only after its rows are committed: the calls that arrive during a commit
// each sleep on their own group until it is committed, and the oldest of them
// is woken to lead the next commit, so no caller is woken for a commit that
// is not its own and a leader returns once its own group is in. Remove never
// waits for another writer: its deletion goes out with the next commit (the
// next Append's, Remove's or Flush's), or the caller commits it itself when
// no one is writing (a removal lost to a crash means the event is sent once
// more).
//
// Any thread may call any operation after Open. The drop callback runs on the
// thread that committed the group, with no spool lock held.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "delivery/alarm_event_data.h"
#include "delivery/delivery_counters.h"

struct sqlite3;

class CEventSpool {
  public:
    static constexpr const char* kFileName = "EventSpool.db";
    static constexpr int kBusyTimeoutMs = 5000;

    struct Row {
        int64_t seq = 0;
        int targetId = 0;
        int64_t created = 0;  // seconds since 1970
        CAlarmEventData event;
    };
    // Rows given up by the bounds: `count` rows of `targetId`, the newest of
    // them `upToSeq`.
    using DropCallback =
        std::function<void(int targetId, DropReason reason, int64_t count, int64_t upToSeq)>;

    // `path` is the database file; `onDrop` (may be empty) hears of rows the
    // bounds dropped.
    CEventSpool(std::string path, DropCallback onDrop);
    ~CEventSpool();
    CEventSpool(const CEventSpool&) = delete;
    CEventSpool& operator=(const CEventSpool&) = delete;

    // Opens (creating) the database. False when it cannot be opened or set
    // up: with a log line, or with the reason in `error` when one is given
    // (a caller that retries decides what to log). The spool is then closed
    // and every write fails; Open may be called again. `rows`, when given,
    // gets the rows per target the database held when it opened, before any
    // write could add to them (nothing when it was open already).
    [[nodiscard]] bool Open(std::string* error = nullptr,
                            std::map<int, int64_t>* rows = nullptr);
    bool IsOpen() const;

    // At most `maxPerTarget` rows per target are kept: an Append beyond it
    // drops the target's oldest rows (kSpoolFull). Default: no bound.
    void SetMaxPerTarget(int64_t maxPerTarget);

    // Stores a copy of every event for every target, created at `now`. True
    // once committed; false (with a log line) when the write failed.
    [[nodiscard]] bool Append(const std::vector<int>& targetIds,
                              const std::vector<CAlarmEventData>& events, int64_t now);
    enum class RemoveResult {
        kQueued,  // removed, or goes with the group being written
        kKept,    // this call's commit failed: kept, and tried again with the next write
        kGone,    // a bound dropped the row already (and reported it)
    };
    // Removes row `seq` of `targetId` (delivered or refused), with the next
    // group or at once; does not wait for another writer. A removal whose
    // commit fails (a full disk) is kept and tried again with the next write
    // or Flush, so the row is neither sent again nor counted as waiting
    // meanwhile. A row a bound dropped while it was being sent is kGone from
    // the moment its drop can commit, so each row is either removed by its
    // sender or dropped by a bound, never both.
    [[nodiscard]] RemoveResult Remove(int targetId, int64_t seq);
    // Whether a bound dropped row `seq` of `targetId`.
    bool IsDropped(int targetId, int64_t seq) const;
    // Commits what is queued, removals a failed commit kept included (the
    // publisher's timer, tests and shutdown). False when removals are still
    // kept afterwards.
    [[nodiscard]] bool Flush();
    // Test seam: the next `count` commits fail as on a full disk.
    void FailNextCommits(int count);

    // Up to `limit` rows of `targetId` newer than `afterSeq`, oldest first,
    // into `rows`. False when the spool is closed or the read failed.
    [[nodiscard]] bool Load(int targetId, int64_t afterSeq, size_t limit, std::vector<Row>& rows);
    // Deletes every row of `targetId`; the number deleted (-1 on failure).
    [[nodiscard]] int64_t DropTarget(int targetId);
    // Deletes rows created before `cutoff` (kAge); reported through the
    // callback. False when the spool is closed or the write failed.
    [[nodiscard]] bool DropOlderThan(int64_t cutoff);

    // The open connection's PRAGMA synchronous: 0 OFF, 1 NORMAL, 2 FULL (a
    // commit is synced to the disk before it returns), 3 EXTRA; -1 when the
    // spool is not open.
    int GetSynchronousMode() const;

    // Rows per target, as counted since Open, without the rows whose removal
    // is queued or kept (they are delivered or refused already).
    std::map<int, int64_t> GetCounts() const;
    int64_t GetCount(int targetId) const;

  private:
    struct Group;
    struct Statements;

    // Writes the groups and removals in one transaction. False when the
    // removals did not reach the disk.
    bool Commit(const std::vector<Group*>& groups,
                std::vector<std::pair<int, int64_t>>& removals);
    // Commits what is waiting; called with lock_ held and no write running.
    // An appender (`forAppend`) commits once; a remover or a flush goes on
    // while only removals are waiting.
    void WriteLoop(std::unique_lock<std::mutex>& guard, bool forAppend);
    bool IsDroppedLocked(int targetId, int64_t seq) const;
    // Raises each target's dropped mark to the newest row of `drops` (target,
    // count, newest seq) and sets `reported` to each drop's rows that no
    // queued removal covers; returns the marks before, for RestoreDropped
    // when the drop does not commit.
    std::map<int, int64_t> MarkDropped(const std::vector<std::tuple<int, int64_t, int64_t>>& drops,
                                       std::vector<int64_t>& reported);
    void RestoreDropped(const std::map<int, int64_t>& before);
    void Close();

    const std::string path_;
    const DropCallback onDrop_;

    mutable std::mutex dbLock_;  // guards db_ and statements_ (one user at a time)
    sqlite3* db_ = nullptr;
    std::unique_ptr<Statements> statements_;
    int failCommits_ = 0;  // guarded by dbLock_

    mutable std::mutex lock_;  // guards everything below
    std::condition_variable idle_;  // Flush waits here for a running write to end
    int idleWaiters_ = 0;
    bool writing_ = false;  // a thread is committing a group
    std::vector<Group*> pendingAppends_;  // oldest first; each caller waits on its group
    std::vector<std::pair<int, int64_t>> pendingRemovals_;
    std::vector<std::pair<int, int64_t>> failedRemovals_;  // for the next write
    std::map<int, int64_t> counts_;
    std::map<int, int64_t> uncommittedRemovals_;  // queued or kept, by target
    std::map<int, int64_t> droppedUpTo_;          // rows up to these were dropped by a bound
    int64_t maxPerTarget_ = 0;                    // 0: no bound
};
