/*
 * Implements the per-target event queue on one SQLite connection, with grouped commits. Append
 * parks a Group from its stack in pendingAppends_, and Remove queues a (target, seq) pair in
 * pendingRemovals_. Whichever caller finds writing_ false runs WriteLoop, which swaps out
 * everything queued and passes it to Commit with lock_ released. Commit inserts rows, deletes
 * removals, trims rows over the per-target bound and marks trimmed seqs as dropped, all in one
 * transaction; it then updates counts_ and reports drops through onDrop_. dbLock_ guards the
 * connection and lock_ guards the queues and counts. lock_ may be taken while dbLock_ is held, but
 * every path releases lock_ before taking dbLock_.
 */
#include "delivery/event_spool.h"

#include <sqlite3.h>

#include <algorithm>
#include <tuple>

#include "foundation/logger.h"

namespace {

// Every value reaches SQLite through a bound parameter; no text of an event
// ever becomes part of a statement.
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS events ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " target INTEGER NOT NULL,"
    " created INTEGER NOT NULL,"
    " device_key TEXT NOT NULL,"
    " address TEXT NOT NULL,"
    " channel INTEGER NOT NULL,"
    " alarm INTEGER NOT NULL,"
    " event_time TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS events_by_target ON events(target, seq);";

// seq is left to SQLite; Commit reads none of the new seqs back.
constexpr const char* kInsertSql =
    "INSERT INTO events(target, created, device_key, address, channel, alarm, event_time) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* kRemoveSql = "DELETE FROM events WHERE seq = ?1";
// Paging by seq relies on AUTOINCREMENT never reusing a seq, so a row added after a load always
// sorts after the cursor's marks. The events_by_target index serves this query.
constexpr const char* kLoadSql =
    "SELECT seq, created, device_key, address, channel, alarm, event_time FROM events "
    "WHERE target = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3";
// The newest of the `count` oldest rows of a target.
constexpr const char* kTrimEdgeSql =
    "SELECT MAX(seq) FROM (SELECT seq FROM events WHERE target = ?1 ORDER BY seq LIMIT ?2)";
// Used with the edge from kTrimEdgeSql to delete a target's oldest rows. For example, rows 10, 11,
// 12 and 15 with a count of 2 give an edge of 11, so 10 and 11 go.
constexpr const char* kTrimSql = "DELETE FROM events WHERE target = ?1 AND seq <= ?2";
constexpr const char* kDropTargetSql = "DELETE FROM events WHERE target = ?1";
// One line per target with its aged row count and newest aged seq, which is the shape MarkDropped
// takes.
constexpr const char* kAgedSql =
    "SELECT target, COUNT(*), MAX(seq) FROM events WHERE created < ?1 GROUP BY target";
constexpr const char* kDropAgedSql = "DELETE FROM events WHERE created < ?1";
// Read only once, at Open, to seed counts_; after that counts_ is kept in memory.
constexpr const char* kCountSql = "SELECT target, COUNT(*) FROM events GROUP BY target";

struct StatementDeleter {
    // Finalizes on destruction, so each prepared statement ends together with the Statements that
    // owns it.
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Returns null when the statement cannot be prepared.
Statement Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    return Statement(statement);
}

// Runs a statement without result rows; resets it for the next use.
bool Step(sqlite3_stmt* statement) {
    const int result = sqlite3_step(statement);
    // Resets and clears bindings even on failure, so the statement can be reused and holds no text
    // from the last event.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return result == SQLITE_DONE;
}

void BindText(sqlite3_stmt* statement, int index, const std::string& text) {
    // The explicit length keeps text with zero bytes whole, and SQLITE_TRANSIENT makes SQLite copy
    // the text during the call.
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
    const auto* text = sqlite3_column_text(statement, column);
    // A NULL column gives an empty string.
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<size_t>(sqlite3_column_bytes(statement, column)))
                : std::string();
}

}  // namespace

// Prepared once per connection in Open and finalized in Close before the connection closes,
// because SQLite will not close a connection that still has open statements.
struct CEventSpool::Statements {
    Statement insert;
    Statement remove;
    Statement load;
    Statement trimEdge;
    Statement trim;
    Statement dropTarget;
    Statement aged;
    Statement dropAged;
    Statement count;
};

// The rows of one Append call and, once committed, its result. It lives on
// the caller's stack; the caller waits on `wake` (under lock_) until `done`,
// or until it is called to lead the next commit.
struct CEventSpool::Group {
    const std::vector<int>* targetIds = nullptr;
    const std::vector<CAlarmEventData>* events = nullptr;
    int64_t now = 0;
    bool done = false;
    // Commit sets stored the same way for every group of one commit, since all rows of a commit go
    // in or none do.
    bool stored = false;
    std::condition_variable wake;
};

CEventSpool::CEventSpool(std::string path, DropCallback onDrop)
    : path_(std::move(path)), onDrop_(std::move(onDrop)) {}

CEventSpool::~CEventSpool() {
    (void)Flush();  // what cannot be committed now is sent once more after the next start
    Close();
}

void CEventSpool::Close() {
    std::lock_guard<std::mutex> guard(dbLock_);
    statements_.reset();
    if (db_) {
        sqlite3_close(db_);
        db_ = nullptr;
    }
}

bool CEventSpool::Open(std::string* reason, std::map<int, int64_t>* rows) {
    std::lock_guard<std::mutex> guard(dbLock_);
    if (db_) {
        return true;
    }
    sqlite3* db = nullptr;
    // FULLMUTEX serializes use of the connection inside SQLite as well. The busy timeout makes a
    // lock held by another connection wait up to kBusyTimeoutMs instead of failing at once.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    char* error = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, flags, nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK ||
        sqlite3_exec(db, kSchema, nullptr, nullptr, &error) != SQLITE_OK) {
        // The exec error text is preferred; with no connection at all, the failure is reported as
        // out of memory.
        const std::string why = error ? error : (db ? sqlite3_errmsg(db) : "out of memory");
        if (reason) {
            *reason = why;
        } else {
            SX_LOG("ERROR - Cannot open the event spool (%s): %s\r\n", path_.c_str(), why.c_str());
        }
        // sqlite3_free and sqlite3_close both accept null, so this one path cleans up after
        // whichever of the three steps failed.
        sqlite3_free(error);
        sqlite3_close(db);
        return false;
    }
    auto statements = std::make_unique<Statements>();
    statements->insert = Prepare(db, kInsertSql);
    statements->remove = Prepare(db, kRemoveSql);
    statements->load = Prepare(db, kLoadSql);
    statements->trimEdge = Prepare(db, kTrimEdgeSql);
    statements->trim = Prepare(db, kTrimSql);
    statements->dropTarget = Prepare(db, kDropTargetSql);
    statements->aged = Prepare(db, kAgedSql);
    statements->dropAged = Prepare(db, kDropAgedSql);
    statements->count = Prepare(db, kCountSql);
    const Statements& s = *statements;
    // If any statement fails to prepare, the whole Open fails, because every operation uses its
    // statements without checking them.
    if (!s.insert || !s.remove || !s.load || !s.trimEdge || !s.trim || !s.dropTarget || !s.aged ||
        !s.dropAged || !s.count) {
        if (reason) {
            *reason = sqlite3_errmsg(db);
        } else {
            SX_LOG("ERROR - Cannot prepare the event spool (%s): %s\r\n", path_.c_str(),
                   sqlite3_errmsg(db));
        }
        statements.reset();
        sqlite3_close(db);
        return false;
    }
    std::map<int, int64_t> counts;
    // The counts are read before db_ is published, so counts_ starts from exactly what was on
    // disk.
    while (sqlite3_step(s.count.get()) == SQLITE_ROW) {
        counts[sqlite3_column_int(s.count.get(), 0)] = sqlite3_column_int64(s.count.get(), 1);
    }
    sqlite3_reset(s.count.get());
    db_ = db;
    statements_ = std::move(statements);
    if (rows) {
        *rows = counts;
    }
    // lock_ is taken inside dbLock_, the only order in which the two locks nest.
    std::lock_guard<std::mutex> countsGuard(lock_);
    counts_ = std::move(counts);
    return true;
}

bool CEventSpool::IsOpen() const {
    std::lock_guard<std::mutex> guard(dbLock_);
    return db_ != nullptr;
}

int CEventSpool::GetSynchronousMode() const {
    std::lock_guard<std::mutex> guard(dbLock_);
    if (!db_) {
        return -1;
    }
    const Statement pragma = Prepare(db_, "PRAGMA synchronous");
    if (!pragma || sqlite3_step(pragma.get()) != SQLITE_ROW) {
        return -1;
    }
    return sqlite3_column_int(pragma.get(), 0);
}

void CEventSpool::SetMaxPerTarget(int64_t maxPerTarget) {
    std::lock_guard<std::mutex> guard(lock_);
    // Zero and negative values both mean no bound.
    maxPerTarget_ = maxPerTarget > 0 ? maxPerTarget : 0;
}

bool CEventSpool::Append(const std::vector<int>& targetIds,
                         const std::vector<CAlarmEventData>& events, int64_t now) {
    Group group;
    group.targetIds = &targetIds;
    group.events = &events;
    group.now = now;
    std::unique_lock<std::mutex> guard(lock_);
    pendingAppends_.push_back(&group);
    // Whoever finds no commit running commits every group waiting, its own
    // and those that arrived meanwhile; the others sleep until their own
    // group is committed, or until the oldest of them is called to lead the
    // next commit.
    while (!group.done) {
        if (!writing_) {
            WriteLoop(guard, true);
        } else {
            group.wake.wait(guard);
        }
    }
    // stored is the outcome of the commit that carried this group, which another caller may have
    // led.
    return group.stored;
}

CEventSpool::RemoveResult CEventSpool::Remove(int targetId, int64_t seq) {
    std::unique_lock<std::mutex> guard(lock_);
    // A row covered by a committed or committing bound drop is refused, so its sender does not
    // count it a second time.
    if (IsDroppedLocked(targetId, seq)) {
        return RemoveResult::kGone;
    }
    pendingRemovals_.emplace_back(targetId, seq);
    // Counted at once, so GetCount stops showing the row as waiting before its delete commits.
    ++uncommittedRemovals_[targetId];
    // With a writer running, the removal simply waits in pendingRemovals_ for a later write; only
    // an idle spool makes this caller write.
    if (!writing_) {
        WriteLoop(guard, false);
        // Returns kKept whenever this write left removals kept, which includes this one if its
        // commit failed.
        return failedRemovals_.empty() ? RemoveResult::kQueued : RemoveResult::kKept;
    }
    return RemoveResult::kQueued;
}

bool CEventSpool::IsDropped(int targetId, int64_t seq) const {
    std::lock_guard<std::mutex> guard(lock_);
    return IsDroppedLocked(targetId, seq);
}

bool CEventSpool::IsDroppedLocked(int targetId, int64_t seq) const {
    auto it = droppedUpTo_.find(targetId);
    return it != droppedUpTo_.end() && seq <= it->second;
}

std::map<int, int64_t> CEventSpool::MarkDropped(
    const std::vector<std::tuple<int, int64_t, int64_t>>& drops, std::vector<int64_t>& reported) {
    std::lock_guard<std::mutex> guard(lock_);
    std::map<int, int64_t> before;
    reported.clear();
    for (const auto& [targetId, count, upTo] : drops) {
        // Rows whose removal is queued were delivered or refused, and counted
        // so by their sender: the drop deletes them, but does not report them.
        int64_t removing = 0;
        // Only removals still waiting are counted, because those carried by the running commit
        // were deleted before the trim and are not in count. For example, a trim of 5 rows up to
        // seq 40 with queued removals of seqs 33 and 38 of that target reports 3.
        for (const auto* removals : {&pendingRemovals_, &failedRemovals_}) {
            removing +=
                std::count_if(removals->begin(), removals->end(),
                              [targetId = targetId, upTo = upTo](const auto& removal) {
                                  return removal.first == targetId && removal.second <= upTo;
                              });
        }
        reported.push_back(std::max<int64_t>(0, count - removing));
        auto it = droppedUpTo_.find(targetId);
        // before keeps the mark as it was (0 when there was none) for RestoreDropped.
        before.emplace(targetId, it == droppedUpTo_.end() ? 0 : it->second);
        // A drop of no rows leaves the mark alone, and max means an older drop never lowers it.
        if (count > 0) {
            droppedUpTo_[targetId] = std::max(droppedUpTo_[targetId], upTo);
        }
    }
    return before;
}

void CEventSpool::RestoreDropped(const std::map<int, int64_t>& before) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [targetId, upTo] : before) {
        droppedUpTo_[targetId] = upTo;
    }
}

bool CEventSpool::Flush() {
    std::unique_lock<std::mutex> guard(lock_);
    // idleWaiters_ lets WriteLoop skip notify_all when no flush is waiting.
    ++idleWaiters_;
    // Unlike Remove, Flush waits for a running write and then writes itself, so every removal
    // queued before the call is committed or kept when it returns.
    idle_.wait(guard, [this] { return !writing_; });
    --idleWaiters_;
    WriteLoop(guard, false);
    return failedRemovals_.empty();
}

void CEventSpool::WriteLoop(std::unique_lock<std::mutex>& guard, bool forAppend) {
    writing_ = true;
    // Removals a failed commit gave back are tried once more with this write,
    // not again and again within it.
    pendingRemovals_.insert(pendingRemovals_.end(), failedRemovals_.begin(), failedRemovals_.end());
    failedRemovals_.clear();
    // One commit of everything waiting. Groups that arrive meanwhile are led
    // by their own oldest caller, so an appender returns once its own group
    // is in; removals that arrive meanwhile are written here by a remover or
    // a flush, by an appender with the next write.
    bool first = true;
    // The first round runs when anything is queued. Later rounds run only for a remover or a
    // flush, and only while removals alone wait. For example, a remover commits while two Appends
    // arrive; the loop ends and the older group's caller is woken below to lead.
    while ((first && (!pendingAppends_.empty() || !pendingRemovals_.empty())) ||
           (!forAppend && pendingAppends_.empty() && !pendingRemovals_.empty())) {
        first = false;
        std::vector<Group*> groups;
        std::vector<std::pair<int, int64_t>> removals;
        groups.swap(pendingAppends_);
        removals.swap(pendingRemovals_);
        // Commit runs with lock_ released, so Appends and Removes keep queuing during the disk
        // sync.
        guard.unlock();
        const bool removalsCommitted = Commit(groups, removals);
        guard.lock();
        // Kept removals go to failedRemovals_, which the loop condition does not check, so a
        // failing disk ends the loop rather than repeating it. Meanwhile uncommittedRemovals_
        // still subtracts them.
        if (!removalsCommitted) {
            // A delivered event whose removal is lost would be sent again:
            // keep it for the next write.
            failedRemovals_.insert(failedRemovals_.end(), removals.begin(), removals.end());
        } else {
            for (const auto& [targetId, seq] : removals) {
                // Commit has already lowered counts_ for these rows, so they stop being subtracted
                // here.
                if (--uncommittedRemovals_[targetId] == 0) {
                    uncommittedRemovals_.erase(targetId);
                }
            }
        }
        // Every group taken in this round is released, stored or not, and each Append returns its
        // group.stored.
        for (Group* group : groups) {
            group->done = true;
            group->wake.notify_one();
        }
    }
    writing_ = false;
    if (!pendingAppends_.empty()) {
        pendingAppends_.front()->wake.notify_one();  // the next leader
    }
    if (idleWaiters_ > 0) {
        idle_.notify_all();
    }
}

bool CEventSpool::Commit(const std::vector<Group*>& groups,
                         std::vector<std::pair<int, int64_t>>& removals) {
    // (target, reason, count, newest seq) of rows dropped by the bound.
    std::vector<std::tuple<int, int64_t, int64_t>> trimmed;
    std::vector<int64_t> reported;  // of each trim, the rows no sender removes
    std::map<int, int64_t> added;
    std::map<int, int64_t> removed;
    bool stored = false;
    // With nothing to remove, the removals count as committed.
    bool removalsCommitted = removals.empty();
    int64_t maxPerTarget = 0;
    std::map<int, int64_t> counts;
    {
        std::lock_guard<std::mutex> guard(lock_);
        maxPerTarget = maxPerTarget_;
        counts = counts_;
    }
    {
        std::lock_guard<std::mutex> guard(dbLock_);
        // A closed spool writes nothing: groups come back not stored, and any queued removals come
        // back kept.
        if (db_) {
            // BEGIN IMMEDIATE takes SQLite's write lock at the start; if it fails, no row is
            // inserted.
            stored = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
            sqlite3_stmt* insert = statements_->insert.get();
            for (const auto& group : groups) {
                for (int targetId : *group->targetIds) {
                    // Every event goes in once per target, so 2 targets and 3 events make 6 rows;
                    // the first failed insert stops the rest.
                    for (const CAlarmEventData& event : *group->events) {
                        if (!stored) {
                            break;
                        }
                        sqlite3_bind_int(insert, 1, targetId);
                        sqlite3_bind_int64(insert, 2, group->now);
                        BindText(insert, 3, event.GetDeviceKey());
                        BindText(insert, 4, event.GetAlarmDeviceAddress());
                        sqlite3_bind_int(insert, 5, event.GetAlarmChannel());
                        sqlite3_bind_int(insert, 6, event.GetAlarm() ? 1 : 0);
                        BindText(insert, 7, event.GetEventTime());
                        stored = Step(insert);
                        ++added[targetId];
                    }
                }
            }
            sqlite3_stmt* remove = statements_->remove.get();
            for (const auto& [targetId, seq] : removals) {
                // When an insert failed, the transaction is rolled back, so the deletes are not
                // tried; a commit of removals alone runs them all.
                if (!stored && !groups.empty()) {
                    break;
                }
                sqlite3_bind_int64(remove, 1, seq);
                // A removal lowers counts_ only when a row was actually deleted.
                if (Step(remove) && sqlite3_changes(db_) > 0) {
                    ++removed[targetId];
                }
            }
            if (stored || groups.empty()) {
                // Only targets that received rows in this commit are checked against the bound.
                // For example, with a bound of 100, 99 rows counted, 3 added and none removed, the
                // total is 102, so the target's 2 oldest rows are trimmed.
                for (const auto& [targetId, count] : added) {
                    const int64_t total = counts[targetId] + count - removed[targetId];
                    if (maxPerTarget <= 0 || total <= maxPerTarget) {
                        continue;
                    }
                    sqlite3_stmt* edge = statements_->trimEdge.get();
                    sqlite3_bind_int(edge, 1, targetId);
                    sqlite3_bind_int64(edge, 2, total - maxPerTarget);
                    int64_t upTo = 0;
                    if (sqlite3_step(edge) == SQLITE_ROW) {
                        upTo = sqlite3_column_int64(edge, 0);
                    }
                    sqlite3_reset(edge);
                    sqlite3_stmt* trim = statements_->trim.get();
                    sqlite3_bind_int(trim, 1, targetId);
                    sqlite3_bind_int64(trim, 2, upTo);
                    if (Step(trim)) {
                        trimmed.emplace_back(targetId, sqlite3_changes(db_), upTo);
                    }
                }
            }
            // A transaction that carries groups commits only if every insert succeeded; one that
            // carries only removals always tries to commit.
            const bool commit = stored || groups.empty();
            // Removals of trimmed rows are refused from here on, before the
            // trim is visible, so that no row is both delivered and dropped.
            const std::map<int, int64_t> droppedBefore = MarkDropped(trimmed, reported);
            bool committed = false;
            // While failCommits_ is above zero, the commit is skipped and treated as failed, so
            // the rollback path below runs just as on a real failure.
            if (commit && failCommits_ > 0) {
                --failCommits_;  // a test standing in for a full disk
            } else {
                committed = sqlite3_exec(db_, commit ? "COMMIT" : "ROLLBACK", nullptr, nullptr,
                                         nullptr) == SQLITE_OK;
            }
            // Removals count as committed only when this transaction was committed, not rolled
            // back.
            removalsCommitted = committed && commit;
            if (!committed || !commit) {
                // Marks raised for a trim that did not commit are lowered again, so removals of
                // those rows are accepted once more.
                RestoreDropped(droppedBefore);
            }
            if (!committed || !stored) {
                if (!groups.empty()) {
                    SX_LOG("ERROR - Cannot store events in the spool: %s\r\n", sqlite3_errmsg(db_));
                }
                if (!committed) {
                    // A failed COMMIT can leave the transaction open; this ROLLBACK ends it so the
                    // next BEGIN can start.
                    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                }
                stored = false;
                // Clearing the tallies leaves counts_ and the drop reports unchanged for a write
                // that left the disk unchanged.
                trimmed.clear();
                removed.clear();
                added.clear();
            }
        }
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& [targetId, count] : added) {
            counts_[targetId] += count;
        }
        for (const auto& [targetId, count] : removed) {
            counts_[targetId] -= count;
        }
        for (const auto& [targetId, count, upTo] : trimmed) {
            counts_[targetId] -= count;
        }
    }
    for (const auto& group : groups) {
        group->stored = stored;
    }
    // The callback runs with no spool lock held, and only for trims that have rows no queued
    // removal covers.
    if (onDrop_) {
        for (size_t i = 0; i < trimmed.size() && i < reported.size(); ++i) {
            if (reported[i] > 0) {
                onDrop_(std::get<0>(trimmed[i]), DropReason::kSpoolFull, reported[i],
                        std::get<2>(trimmed[i]));
            }
        }
    }
    return removalsCommitted;
}

void CEventSpool::FailNextCommits(int count) {
    std::lock_guard<std::mutex> guard(dbLock_);
    failCommits_ = count;
}

bool CEventSpool::Load(int targetId, int64_t afterSeq, size_t limit, std::vector<Row>& rows) {
    // rows is cleared first, so on a read error it may still hold the rows read before the error.
    rows.clear();
    std::lock_guard<std::mutex> guard(dbLock_);
    if (!db_) {
        return false;
    }
    sqlite3_stmt* load = statements_->load.get();
    sqlite3_bind_int(load, 1, targetId);
    sqlite3_bind_int64(load, 2, afterSeq);
    sqlite3_bind_int64(load, 3, static_cast<int64_t>(limit));
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(load)) == SQLITE_ROW) {
        Row row;
        row.seq = sqlite3_column_int64(load, 0);
        // targetId comes from the argument, because the query does not select it.
        row.targetId = targetId;
        row.created = sqlite3_column_int64(load, 1);
        row.event.SetDeviceKey(ColumnText(load, 2));
        row.event.SetAlarmDeviceAddress(ColumnText(load, 3));
        row.event.SetAlarmChannel(sqlite3_column_int(load, 4));
        row.event.SetAlarm(sqlite3_column_int(load, 5) != 0);
        row.event.SetEventTime(ColumnText(load, 6));
        rows.push_back(std::move(row));
    }
    sqlite3_reset(load);
    sqlite3_clear_bindings(load);
    return step == SQLITE_DONE;
}

int64_t CEventSpool::DropTarget(int targetId) {
    // Removals kept by a failed commit are dropped with their rows below.
    (void)Flush();
    int64_t count = -1;
    {
        std::lock_guard<std::mutex> guard(dbLock_);
        if (!db_) {
            return -1;
        }
        sqlite3_stmt* drop = statements_->dropTarget.get();
        sqlite3_bind_int(drop, 1, targetId);
        // Runs outside any group transaction; on failure the counts and the queued removals stay
        // as they were.
        if (Step(drop)) {
            count = sqlite3_changes(db_);
        }
    }
    if (count >= 0) {
        std::lock_guard<std::mutex> guard(lock_);
        // On success the target's count and any of its removals still queued or kept are
        // forgotten, so they are neither subtracted from counts nor run again against rows that
        // are gone.
        counts_.erase(targetId);
        uncommittedRemovals_.erase(targetId);
        const auto ofTarget = [targetId](const std::pair<int, int64_t>& removal) {
            return removal.first == targetId;
        };
        std::erase_if(pendingRemovals_, ofTarget);
        std::erase_if(failedRemovals_, ofTarget);
    }
    return count;
}

bool CEventSpool::DropOlderThan(int64_t cutoff) {
    // A removal a failed commit kept must not count its aged row twice.
    if (!Flush()) {
        return false;
    }
    std::vector<std::tuple<int, int64_t, int64_t>> aged;
    std::vector<int64_t> reported;
    {
        std::lock_guard<std::mutex> guard(dbLock_);
        if (!db_) {
            return false;
        }
        // One immediate transaction makes the per-target tally and the delete see the same rows.
        if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            return false;
        }
        sqlite3_stmt* select = statements_->aged.get();
        sqlite3_bind_int64(select, 1, cutoff);
        while (sqlite3_step(select) == SQLITE_ROW) {
            aged.emplace_back(sqlite3_column_int(select, 0), sqlite3_column_int64(select, 1),
                              sqlite3_column_int64(select, 2));
        }
        sqlite3_reset(select);
        sqlite3_stmt* drop = statements_->dropAged.get();
        sqlite3_bind_int64(drop, 1, cutoff);
        // Marks go up before the delete commits, so from then on a Remove of an aged row in flight
        // returns kGone; they are restored below if the delete or the commit fails.
        const std::map<int, int64_t> droppedBefore = MarkDropped(aged, reported);
        if (!Step(drop) || sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            RestoreDropped(droppedBefore);
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& [targetId, count, upTo] : aged) {
            // All aged rows are subtracted; a queued removal of one of them later deletes nothing,
            // so it lowers no count a second time.
            counts_[targetId] -= count;
        }
    }
    // Reports each target's aged rows that no queued removal covers, with no lock held.
    if (onDrop_) {
        for (size_t i = 0; i < aged.size(); ++i) {
            if (reported[i] > 0) {
                onDrop_(std::get<0>(aged[i]), DropReason::kAge, reported[i], std::get<2>(aged[i]));
            }
        }
    }
    return true;
}

std::map<int, int64_t> CEventSpool::GetCounts() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::map<int, int64_t> counts = counts_;
    // Rows whose removal is queued or kept are subtracted, so a delivered row stops counting as
    // waiting before its delete commits.
    for (const auto& [targetId, removals] : uncommittedRemovals_) {
        counts[targetId] -= removals;
    }
    return counts;
}

// Same as GetCounts for one target; a target never seen gives 0.
int64_t CEventSpool::GetCount(int targetId) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = counts_.find(targetId);
    auto removals = uncommittedRemovals_.find(targetId);
    return (it == counts_.end() ? 0 : it->second) -
           (removals == uncommittedRemovals_.end() ? 0 : removals->second);
}
