#include "agent/alarm_event_publisher.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>

#include "agent/event_spool.h"
#include "agent/mirel_event_sender.h"
#include "config/atomic_file.h"
#include "data/xml_serializer.h"
#include "foundation/logger.h"
#include "foundation/repeated_failure.h"
#include "foundation/string_util.h"
#include "foundation/text_codec.h"
#include "net/http_target.h"
#include "net/simple_http_parser.h"
#include "net/url_formatter.h"
#include "publish/simple_thread_pool.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kStatusFilePrefix = "AlarmEvent_";
constexpr const char* kStatusFileSuffix = ".dat";

// One target's status, written by its delivery job and read by the save job
// and the window.
struct TargetStatus {
    mutable std::mutex lock;
    CAlarmEventPublisherItemStatus status;

    CAlarmEventPublisherItemStatus Get() const {
        std::lock_guard<std::mutex> guard(lock);
        return status;
    }
    void SetErrorCode(int code) {
        std::lock_guard<std::mutex> guard(lock);
        status.SetLastErrorCode(code);
    }
    void SetExecutedNow() {
        std::lock_guard<std::mutex> guard(lock);
        status.SetLastDateTimeExecutedValue(static_cast<int64_t>(time(nullptr)));
    }
};

// A delivery job's value: the target ID, the slot and the target's
// generation (a changed or re-added target starts a new one, and the jobs of
// the old one end).
uint64_t JobValue(int targetId, int slot, uint32_t generation) {
    return static_cast<uint32_t>(targetId) | (static_cast<uint64_t>(slot & 0xff) << 32) |
           (static_cast<uint64_t>(generation & 0xffffff) << 40);
}
int JobTarget(uint64_t value) {
    return static_cast<int>(static_cast<uint32_t>(value));
}
int JobSlot(uint64_t value) {
    return static_cast<int>((value >> 32) & 0xff);
}
uint32_t JobGeneration(uint64_t value) {
    return static_cast<uint32_t>(value >> 40);
}

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Answers the durable mode retries: the server may take the event later.
// An answer without a status line (code 0: cut off, timed out or not HTTP)
// is a transport failure, not the server's refusal: it is retried too.
bool IsRetriedAnswer(int code) {
    return code == 0 || code == 408 || code == 429 || (code >= 500 && code <= 599);
}

// The durable mode's view of one target's spool: rows taken into memory and
// the retry timing. Shared by the target's slots.
struct SpoolCursor {
    struct Entry {
        CEventSpool::Row row;
        bool unclear = false;  // an earlier attempt may have reached the server
    };
    std::mutex lock;           // guards everything below
    std::deque<Entry> window;  // taken from the spool, not yet sent, by seq
    int64_t loadedUpTo = 0;    // highest seq taken from the spool
    int64_t droppedUpTo = 0;   // rows up to this seq were dropped by the bounds
    int64_t retryAtMs = 0;     // no exchange before this steady time
    uint32_t backoffMs = 0;    // the next retry delay (0: the first one)
};

bool IsStatusFileName(const std::string& name) {
    const std::string_view prefix(kStatusFilePrefix);
    const std::string_view suffix(kStatusFileSuffix);
    return name.size() >= prefix.size() + suffix.size() &&
           name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

struct CAlarmEventPublisher::Core {
    Core(TargetSource source, std::string folder, const CMultiLang* languageTexts)
        : targetSource(std::move(source)), dataFolder(std::move(folder)), texts(languageTexts) {}

    const TargetSource targetSource;
    const std::string dataFolder;
    const CMultiLang* const texts;

    CSimpleThreadPool publisherPool;
    CSimpleThreadPool senderPool;
    std::atomic<bool> running{false};
    std::mutex stateLock;  // serialises Start and Stop

    mutable std::mutex tablesLock;  // guards targets and statuses (filled only by Start)
    std::map<int, CAlarmEventPublisherItem> targets;
    std::map<int, std::shared_ptr<TargetStatus>> statuses;

    std::mutex sendersLock;  // guards senders
    // A slot's sender, made with the target's settings of one generation.
    struct SenderEntry {
        uint32_t generation = 0;
        std::shared_ptr<CMirelEventSender> sender;
    };
    std::map<int64_t, SenderEntry> senders;  // by SenderKey

    mutable std::mutex queueLock;  // guards sendQueues; never held while sending
    std::map<int, std::vector<CAlarmEventData>> sendQueues;

    // Also guarded by tablesLock, changed by Start and ReloadTargets.
    std::map<int, std::shared_ptr<CTargetCounters>> counters;
    std::map<int, uint32_t> generations;
    std::map<int, std::shared_ptr<SpoolCursor>> cursors;  // durable mode only
    uint32_t nextGeneration = 1;

    CDeliveryOptions options;  // for the next Start; guarded by stateLock
    CDeliveryOptions active;   // this run's; written by Start before the jobs start
    // Spooled events of targets the settings do not list are kept (the
    // settings were read only in part); guarded by stateLock.
    bool keepUnlistedSpool = false;
    // active.IsDurable() for the threads Start does not start (HTTP workers,
    // the metrics page): set after spool, so a reader that sees it true also
    // sees the spool.
    std::atomic<bool> durableRun{false};
    std::atomic<bool> durableConfigured{false};  // options.IsDurable(), read without a lock
    std::unique_ptr<CEventSpool> spool;          // created by the first durable Start, then kept

    std::weak_ptr<Core> self;  // handed to the pools as the jobs' keep-alive

    std::string StatusPath(const CAlarmEventPublisherItem& target) const {
        return JoinPath(dataFolder, CAlarmEventPublisher::GetStatusFileName(target));
    }
    // The slot's sender for `target` as it is in `generation`. A sender made
    // for another generation is replaced: a pass that began before a change
    // may still make one with the old settings after the change dropped the
    // old ones, and the new slots must not pick it up.
    std::shared_ptr<CMirelEventSender> SenderFor(const CAlarmEventPublisherItem& target, int slot,
                                                 uint32_t generation);
    // Drops the spooled events of every target not in `listed`, with a line
    // each; while keepUnlistedSpool holds they are kept, with a line each.
    // Caller holds stateLock.
    void DropUnlistedSpool(const std::map<int, CAlarmEventPublisherItem>& listed,
                           const char* function) {
        for (const auto& [id, count] : spool->GetCounts()) {
            if (listed.count(id) != 0) {
                continue;
            }
            if (keepUnlistedSpool) {
                SX_LOG_AS(function,
                          "WARN - Kept %lld spooled events of target %d, which the damaged "
                          "settings do not list\r\n",
                          static_cast<long long>(count), id);
                continue;
            }
            const int64_t dropped = spool->DropTarget(id);
            SX_LOG_AS(function, "WARN - Dropped %lld spooled events of a removed target (%d)\r\n",
                      static_cast<long long>(dropped), id);
        }
    }
    // Opens the spool; its failures are logged once, then summarised once a
    // minute, and its recovery gets a line.
    bool TryOpenSpool() {
        std::string error;
        if (spool->Open(&error)) {
            uint64_t unlogged = 0;
            if (spoolOpenFailure.OnSuccess(&unlogged)) {
                SX_LOG_AS("CAlarmEventPublisher::Start",
                          "INFO - The event spool is open again (%s)\r\n",
                          JoinPath(dataFolder, CEventSpool::kFileName).c_str());
            }
            return true;
        }
        const CRepeatedFailure::Decision decision = spoolOpenFailure.OnFailure();
        if (decision.log) {
            SX_LOG_AS(
                "CAlarmEventPublisher::Start",
                "ERROR - Cannot open the event spool (%s): %s; alarms are refused until "
                "it opens%s\r\n",
                JoinPath(dataFolder, CEventSpool::kFileName).c_str(), EscapeForLog(error).c_str(),
                decision.first ? ""
                               : FormatString(", %llu tries since the last line",
                                              static_cast<unsigned long long>(decision.repeats))
                                     .c_str());
        }
        return false;
    }
    CRepeatedFailure spoolOpenFailure;
    void DropSenders(int targetId) {
        std::lock_guard<std::mutex> guard(sendersLock);
        senders.erase(senders.lower_bound(SenderKey(targetId, 0)),
                      senders.lower_bound(SenderKey(targetId + 1, 0)));
    }
    static int64_t SenderKey(int targetId, int slot) {
        return static_cast<int64_t>(targetId) * 256 + slot;
    }
    // Adds the target to the tables (a new generation) and starts its slots.
    void AddTarget(const CAlarmEventPublisherItem& target, const CAlarmEventPublisher& owner);
    void StartSlots(int targetId, uint32_t generation) {
        for (int slot = 0; slot < active.concurrency; ++slot) {
            senderPool.AddJob(&CAlarmEventPublisher::OnEventDataSend, this,
                              JobValue(targetId, slot, generation), 0, self.lock());
        }
    }
    void OnSpoolDrop(int targetId, DropReason reason, int64_t count, int64_t upToSeq);
    void MemoryPass(int targetId, int slot, uint32_t generation);
    // One durable pass of a slot of `generation`; the delay before the slot's
    // next pass.
    uint32_t DurablePass(int targetId, int slot, uint32_t generation);
    // Whether `generation` is still the target's (it is not once the target
    // was changed or removed).
    bool IsCurrent(int targetId, uint32_t generation) const {
        std::lock_guard<std::mutex> guard(tablesLock);
        auto it = generations.find(targetId);
        return it != generations.end() && it->second == generation;
    }
    // A status file that cannot be saved fails again every 10 s: one line
    // when it starts, one a minute while it lasts, one when it is over.
    mutable std::mutex saveFailuresLock;  // guards saveFailures (entries are never removed)
    mutable std::map<std::string, CRepeatedFailure> saveFailures;

    void SaveStatus(const CAlarmEventPublisherItem& target,
                    const CAlarmEventPublisherItemStatus& status) const {
        static constexpr const char* kFunction = "CAlarmEventPublisher::SavePublisherStatus";
        const std::string path = StatusPath(target);
        const AtomicWriteResult result = ReplaceFileAtomically(path, CXmlSerializer::ToXml(status));
        CRepeatedFailure* failure = nullptr;
        {
            std::lock_guard<std::mutex> guard(saveFailuresLock);
            failure = &saveFailures[path];
        }
        if (result.Succeeded()) {
            if (failure->OnSuccess()) {
                SX_LOG_AS(kFunction, "INFO - Status data written to file again. (%s)\r\n",
                          path.c_str());
            }
            return;
        }
        const CRepeatedFailure::Decision decision = failure->OnFailure();
        if (decision.first) {
            SX_LOG_AS(kFunction,
                      "ERROR - Error raised when write status data to file. (%s) the error is "
                      "%d\r\n",
                      path.c_str(), result.error);
        } else if (decision.log) {
            SX_LOG_AS(kFunction,
                      "ERROR - Error raised when write status data to file. (%s) the error is "
                      "%d, %llu times since the last line\r\n",
                      path.c_str(), result.error,
                      static_cast<unsigned long long>(decision.repeats));
        }
    }
    void ScheduleDelivery(uint64_t jobValue, uint32_t delayMs) {
        senderPool.AddJob(&CAlarmEventPublisher::OnEventDataSend, this, jobValue, delayMs,
                          self.lock());
    }
};

CAlarmEventPublisher::CAlarmEventPublisher(TargetSource targetSource, std::string dataFolder,
                                           const CMultiLang* texts)
    : core_(std::make_shared<Core>(std::move(targetSource), std::move(dataFolder), texts)) {
    core_->self = core_;
}

CAlarmEventPublisher::~CAlarmEventPublisher() {
    core_->running = false;
    core_->senderPool.Stop(false, kStopWaitSeconds);
    core_->publisherPool.Stop(false, kStopWaitSeconds);
}

bool CAlarmEventPublisher::IsRunning() const {
    return core_->running;
}

std::string CAlarmEventPublisher::GetStatusFileName(const CAlarmEventPublisherItem& target) {
    CUrlFormatter url;
    if (!target.GetTargetUrl().empty()) {
        url.SetUrl(target.GetTargetUrl());
    }
    // Only letters, digits, "-" and "_" reach the file name, so no URL can
    // lead the file out of the data folder.
    std::string host = target.GetTargetUrl().empty() ? std::string() : url.GetHost();
    for (char& c : host) {
        const auto byte = static_cast<unsigned char>(c);
        if (!(std::isalnum(byte) && byte < 0x80) && c != '-' && c != '_') {
            c = '_';
        }
    }
    if (host.size() > kStatusFileHostMax) {
        // A long host keeps its start and gains a hash of the whole, so the
        // name fits a file system's limit and stays the same on every start.
        uint64_t hash = 14695981039346656037ull;  // FNV-1a, 64 bits
        for (const char c : url.GetHost()) {
            hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        }
        host = FormatString("%s_%016llx", host.substr(0, kStatusFileHostKept).c_str(),
                            static_cast<unsigned long long>(hash));
    }
    return FormatString("AlarmEvent_%s_Status_%d.dat", host.c_str(), target.GetID());
}

uint32_t CAlarmEventPublisher::NextBackoffMs(uint32_t currentMs, uint32_t initialMs,
                                             uint32_t maxMs) {
    if (currentMs == 0) {
        return std::min(initialMs, maxMs);
    }
    return currentMs > maxMs / 2 ? maxMs : currentMs * 2;
}

uint32_t CAlarmEventPublisher::JitteredDelayMs(uint32_t backoffMs) {
    // Between half and all of the wait, so that slots and agents that failed
    // together do not retry together.
    thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<uint32_t> spread(0, backoffMs / 2);
    return backoffMs - spread(random);
}

int CAlarmEventPublisher::GetStatusFileID(const std::string& fileName) {
    const std::string stem = fs::path(fileName).stem().string();
    const size_t underscore = stem.rfind('_');
    return std::atoi(stem.c_str() + (underscore == std::string::npos ? 0 : underscore + 1));
}

void CAlarmEventPublisher::SetDeliveryOptions(const CDeliveryOptions& options) {
    std::lock_guard<std::mutex> guard(core_->stateLock);
    core_->options = options;
    core_->options.concurrency = std::clamp(options.concurrency, CDeliveryOptions::kMinConcurrency,
                                            CDeliveryOptions::kMaxConcurrency);
    core_->durableConfigured = options.IsDurable();
}

void CAlarmEventPublisher::SetKeepUnlistedSpool(bool keep) {
    std::lock_guard<std::mutex> guard(core_->stateLock);
    core_->keepUnlistedSpool = keep;
}

bool CAlarmEventPublisher::IsDurable() const {
    return core_->durableConfigured;
}

CDeliveryOptions CAlarmEventPublisher::GetDeliveryOptions() const {
    std::lock_guard<std::mutex> guard(core_->stateLock);
    return core_->options;
}

void CAlarmEventPublisher::Core::AddTarget(const CAlarmEventPublisherItem& target,
                                           const CAlarmEventPublisher& owner) {
    auto status = std::make_shared<TargetStatus>();
    status->status.SetID(target.GetID());
    owner.LoadPublisherStatus(target, status->status);
    std::lock_guard<std::mutex> guard(tablesLock);
    targets[target.GetID()] = target;
    statuses[target.GetID()] = status;
    counters[target.GetID()] = std::make_shared<CTargetCounters>();
    generations[target.GetID()] = nextGeneration++;
    if (active.IsDurable()) {
        cursors[target.GetID()] = std::make_shared<SpoolCursor>();
    }
}

void CAlarmEventPublisher::Start() {
    Core& core = *core_;
    std::lock_guard<std::mutex> guard(core.stateLock);
    if (core.running) {
        return;
    }
    std::error_code ec;
    fs::create_directories(core.dataFolder, ec);

    std::map<int, std::vector<std::string>> statusFiles;
    for (fs::directory_iterator it(core.dataFolder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code typeError;
        if (it->is_regular_file(typeError) && IsStatusFileName(name)) {
            statusFiles[GetStatusFileID(name)].push_back(it->path().string());
        }
    }

    {
        std::lock_guard<std::mutex> queueGuard(core.queueLock);
        core.sendQueues.clear();
    }
    core.active = core.options;
    if (core.active.IsDurable() && !core.spool) {
        std::weak_ptr<Core> weak = core.self;
        core.spool = std::make_unique<CEventSpool>(
            JoinPath(core.dataFolder, CEventSpool::kFileName),
            [weak](int targetId, DropReason reason, int64_t count, int64_t upToSeq) {
                if (auto alive = weak.lock()) {
                    alive->OnSpoolDrop(targetId, reason, count, upToSeq);
                }
            });
    }
    bool spoolClosed = false;
    if (core.spool) {
        core.spool->SetMaxPerTarget(core.active.maxSpoolEvents);
        spoolClosed = core.active.IsDurable() && !core.TryOpenSpool();
    }
    core.durableRun = core.active.IsDurable();
    // The tables are complete before the flag lets the endpoint publish.
    {
        std::lock_guard<std::mutex> tablesGuard(core.tablesLock);
        core.targets.clear();
        core.statuses.clear();
        core.counters.clear();
        core.generations.clear();
        core.cursors.clear();
    }
    const CAlarmEventPublisherItems configured =
        core.targetSource ? core.targetSource() : CAlarmEventPublisherItems();
    for (const CAlarmEventPublisherItem& target : configured.GetItems()) {
        core.AddTarget(target, *this);
        statusFiles.erase(target.GetID());
    }
    if (core.active.IsDurable()) {
        core.DropUnlistedSpool(GetTargets(), "CAlarmEventPublisher::Start");
    }

    core.running = true;
    // A thread for every slot: a target whose server is slow or silent holds
    // its own slots' threads only, never another target's.
    core.senderPool.Start(
        kSenderPoolName,
        SenderWorkersFor(core.active.concurrency * static_cast<int>(configured.GetItems().size())));
    for (const CAlarmEventPublisherItem& target : configured.GetItems()) {
        std::unique_lock<std::mutex> tablesGuard(core.tablesLock);
        const uint32_t generation = core.generations[target.GetID()];
        tablesGuard.unlock();
        core.StartSlots(target.GetID(), generation);
    }
    for (const auto& [id, paths] : statusFiles) {
        for (const std::string& path : paths) {
            fs::remove(path, ec);
            SX_LOG_AS("CAlarmEventPublisher::Start", "INFO - Remove cache file (%s)\r\n",
                      path.c_str());
        }
    }
    core.publisherPool.Start(kPublisherPoolName, kPublisherWorkers);
    core.publisherPool.AddJob(&CAlarmEventPublisher::OnStatusSaveTimer, &core, 0,
                              kStatusSavePeriodMs, core_);
    if (spoolClosed) {
        // Alarms are refused (400) until the spool opens; its cause (a full
        // disk, a damaged file moved away) may go at any time.
        core.publisherPool.AddJob(&CAlarmEventPublisher::OnSpoolReopenTimer, &core, 0,
                                  kSpoolReopenPeriodMs, core_);
    }
}

int CAlarmEventPublisher::SenderWorkersFor(int slots) {
    return std::clamp(slots, kSenderWorkers, kMaxSenderWorkers);
}

void CAlarmEventPublisher::OnSpoolReopenTimer(void* context, uint64_t) {
    Core& core = *static_cast<Core*>(context);
    if (!core.running || core.TryOpenSpool()) {
        return;
    }
    core.publisherPool.AddJob(&CAlarmEventPublisher::OnSpoolReopenTimer, &core, 0,
                              kSpoolReopenPeriodMs, core.self.lock());
}

bool CAlarmEventPublisher::IsSpoolOpen() const {
    const Core& core = *core_;
    return !core.durableRun || (core.spool && core.spool->IsOpen());
}

void CAlarmEventPublisher::Stop() {
    Core& core = *core_;
    std::lock_guard<std::mutex> guard(core.stateLock);
    if (!core.running) {
        return;
    }
    core.running = false;
    core.senderPool.Stop(false, kStopWaitSeconds);
    core.publisherPool.Stop(false, kStopWaitSeconds);
    {
        std::lock_guard<std::mutex> sendersGuard(core.sendersLock);
        core.senders.clear();
    }
    if (core.spool) {
        core.spool->Flush();
    }
}

std::string CAlarmEventPublisher::ReloadTargets() {
    Core& core = *core_;
    std::lock_guard<std::mutex> guard(core.stateLock);
    if (!core.running) {
        return std::string();
    }
    const CAlarmEventPublisherItems configured =
        core.targetSource ? core.targetSource() : CAlarmEventPublisherItems();
    std::map<int, CAlarmEventPublisherItem> wanted;
    for (const CAlarmEventPublisherItem& target : configured.GetItems()) {
        wanted[target.GetID()] = target;
    }
    const std::map<int, CAlarmEventPublisherItem> current = GetTargets();
    std::shared_ptr<CTargetCounters> removedCounters;
    int added = 0;
    int removed = 0;
    int changed = 0;
    for (const auto& [id, target] : current) {
        if (wanted.count(id) != 0) {
            continue;
        }
        ++removed;
        {
            std::lock_guard<std::mutex> tablesGuard(core.tablesLock);
            auto counters = core.counters.find(id);
            removedCounters = counters == core.counters.end() ? nullptr : counters->second;
            core.targets.erase(id);
            core.statuses.erase(id);
            core.counters.erase(id);
            core.generations.erase(id);  // its jobs end at their next pass
            core.cursors.erase(id);
        }
        size_t queued = 0;
        {
            std::lock_guard<std::mutex> queueGuard(core.queueLock);
            auto it = core.sendQueues.find(id);
            if (it != core.sendQueues.end()) {
                queued = it->second.size();
                core.sendQueues.erase(it);
            }
        }
        core.DropSenders(id);
        if (core.active.IsDurable() && core.spool) {
            const int64_t dropped = core.spool->DropTarget(id);
            if (removedCounters && dropped > 0) {
                removedCounters->CountDrop(DropReason::kRemoved, static_cast<uint64_t>(dropped));
            }
            SX_LOG_AS("CAlarmEventPublisher::ReloadTargets",
                      "WARN - Dropped %lld spooled events of a removed target (%d)\r\n",
                      static_cast<long long>(dropped), id);
        } else if (queued > 0) {
            if (removedCounters) {
                removedCounters->CountDrop(DropReason::kRemoved, queued);
            }
            SX_LOG_AS("CAlarmEventPublisher::ReloadTargets",
                      "WARN - Dropped %zu queued events of a removed target (%d)\r\n", queued, id);
        }
    }
    if (core.active.IsDurable() && core.spool) {
        // Targets a damaged file did not list at the start, now known removed.
        core.DropUnlistedSpool(wanted, "CAlarmEventPublisher::ReloadTargets");
    }
    for (const auto& [id, target] : wanted) {
        auto it = current.find(id);
        if (it == current.end()) {
            ++added;
            core.AddTarget(target, *this);
        } else if (!(it->second == target)) {
            ++changed;
            std::lock_guard<std::mutex> tablesGuard(core.tablesLock);
            core.targets[id] = target;
            core.generations[id] = core.nextGeneration++;  // the old slots end
        } else {
            continue;
        }
        core.DropSenders(id);
        std::unique_lock<std::mutex> tablesGuard(core.tablesLock);
        const uint32_t generation = core.generations[id];
        tablesGuard.unlock();
        core.StartSlots(id, generation);
    }
    // Old slots of changed or removed targets may still be inside an
    // exchange: they keep their threads until it ends.
    const int slots = core.active.concurrency * static_cast<int>(wanted.size() + changed + removed);
    if (!core.senderPool.GrowTo(SenderWorkersFor(slots))) {
        SX_LOG_AS("CAlarmEventPublisher::ReloadTargets",
                  "ERROR - Cannot start sender workers for %d slots\r\n", slots);
    }
    std::vector<std::string> parts;
    if (added > 0) {
        parts.push_back(FormatString("added %d", added));
    }
    if (removed > 0) {
        parts.push_back(FormatString("removed %d", removed));
    }
    if (changed > 0) {
        parts.push_back(FormatString("changed %d", changed));
    }
    std::string summary;
    for (const std::string& part : parts) {
        summary += (summary.empty() ? "" : "; ") + part;
    }
    if (!summary.empty()) {
        SX_LOG_AS("CAlarmEventPublisher::ReloadTargets", "INFO - Targets reloaded (%s)\r\n",
                  summary.c_str());
    }
    return summary;
}

bool CAlarmEventPublisher::PublishEvent(const std::vector<CAlarmEventData>& events) {
    Core& core = *core_;
    std::vector<int> ids;
    std::vector<std::shared_ptr<CTargetCounters>> targetCounters;
    {
        std::lock_guard<std::mutex> guard(core.tablesLock);
        ids.reserve(core.targets.size());
        for (const auto& entry : core.targets) {
            ids.push_back(entry.first);
            auto it = core.counters.find(entry.first);
            targetCounters.push_back(it == core.counters.end() ? nullptr : it->second);
        }
    }
    if (core.durableRun) {
        if (!core.spool || !core.spool->Append(ids, events, static_cast<int64_t>(time(nullptr)))) {
            return false;
        }
    } else {
        std::lock_guard<std::mutex> guard(core.queueLock);
        for (size_t i = 0; i < ids.size(); ++i) {
            const int id = ids[i];
            std::vector<CAlarmEventData>& queue = core.sendQueues[id];
            if (queue.size() >= kSendQueueLimit) {
                SX_LOG_AS("CAlarmEventPublisher::PublishEvent", "INFO - SendQ is full (%d)\r\n",
                          id);
                if (targetCounters[i]) {
                    targetCounters[i]->CountDrop(DropReason::kQueueFull, queue.size());
                }
                queue.clear();
            }
            queue.insert(queue.end(), events.begin(), events.end());
            // One large post must not overfill the queue either: the oldest
            // events beyond the limit go, as a full queue's do.
            if (queue.size() > kSendQueueLimit) {
                SX_LOG_AS("CAlarmEventPublisher::PublishEvent", "INFO - SendQ is full (%d)\r\n",
                          id);
                const size_t excess = queue.size() - kSendQueueLimit;
                if (targetCounters[i]) {
                    targetCounters[i]->CountDrop(DropReason::kQueueFull, excess);
                }
                queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(excess));
            }
        }
    }
    for (const auto& counters : targetCounters) {
        if (counters) {
            counters->queued.fetch_add(events.size(), std::memory_order_relaxed);
        }
    }
    // A waiting delivery pass starts now rather than at the pool's next poll.
    core.senderPool.WakeWorkers();
    return true;
}

std::map<int, CAlarmEventPublisherItem> CAlarmEventPublisher::GetTargets() const {
    std::lock_guard<std::mutex> guard(core_->tablesLock);
    return core_->targets;
}

CAlarmEventPublisherItem CAlarmEventPublisher::GetTarget(int id) const {
    std::lock_guard<std::mutex> guard(core_->tablesLock);
    auto it = core_->targets.find(id);
    return it == core_->targets.end() ? CAlarmEventPublisherItem() : it->second;
}

CAlarmEventPublisherItemStatus CAlarmEventPublisher::GetStatus(int id) const {
    std::shared_ptr<TargetStatus> status;
    {
        std::lock_guard<std::mutex> guard(core_->tablesLock);
        auto it = core_->statuses.find(id);
        if (it == core_->statuses.end()) {
            return CAlarmEventPublisherItemStatus();
        }
        status = it->second;
    }
    return status->Get();
}

size_t CAlarmEventPublisher::GetQueueLength(int id) const {
    if (core_->durableRun && core_->spool) {
        return static_cast<size_t>(std::max<int64_t>(0, core_->spool->GetCount(id)));
    }
    std::lock_guard<std::mutex> guard(core_->queueLock);
    auto it = core_->sendQueues.find(id);
    return it == core_->sendQueues.end() ? 0 : it->second.size();
}

HttpTarget CAlarmEventPublisher::GetAccount(const CAlarmEventPublisherItem& target) {
    CUrlFormatter url;
    url.SetUrl(target.GetTargetUrl());
    HttpTarget account;
    account.host = url.GetHost();
    // An "https" URL is a TLS target whatever the switch says.
    account.useTls = target.GetTargetUseSecureSession() || url.IsSecure();
    const int defaultPort = account.useTls ? kDefaultTlsServerPort : kDefaultServerPort;
    account.port = static_cast<uint16_t>(url.GetPort() > 0 ? url.GetPort() : defaultPort);
    account.loginId = target.GetTargetLoginID();
    account.password = target.GetPlainPassword();
    account.authMethod = target.GetTargetAuthMethod();
    return account;
}

std::map<int, std::shared_ptr<const CTargetCounters>> CAlarmEventPublisher::GetCounters() const {
    std::map<int, std::shared_ptr<CTargetCounters>> counters;
    {
        std::lock_guard<std::mutex> guard(core_->tablesLock);
        counters = core_->counters;
    }
    std::map<int, std::shared_ptr<const CTargetCounters>> result;
    for (const auto& [id, entry] : counters) {
        entry->waiting.store(static_cast<int64_t>(GetQueueLength(id)), std::memory_order_relaxed);
        result[id] = entry;
    }
    return result;
}

std::shared_ptr<CMirelEventSender> CAlarmEventPublisher::Core::SenderFor(
    const CAlarmEventPublisherItem& target, int slot, uint32_t generation) {
    std::lock_guard<std::mutex> guard(sendersLock);
    SenderEntry& entry = senders[SenderKey(target.GetID(), slot)];
    if (!entry.sender || entry.generation != generation) {
        HttpTarget account = CAlarmEventPublisher::GetAccount(target);
        entry.sender = std::make_shared<CMirelEventSender>(std::move(account), texts);
        entry.generation = generation;
    }
    return entry.sender;
}

void CAlarmEventPublisher::OnEventDataSend(void* context, uint64_t value) {
    Core& core = *static_cast<Core*>(context);
    const int targetId = JobTarget(value);
    if (!core.IsCurrent(targetId, JobGeneration(value))) {
        return;  // a removed or changed target's old slots end here
    }
    uint32_t delayMs = kRepollDelayMs;
    if (core.active.IsDurable()) {
        delayMs = core.DurablePass(targetId, JobSlot(value), JobGeneration(value));
    } else {
        core.MemoryPass(targetId, JobSlot(value), JobGeneration(value));
    }
    if (core.running) {
        core.ScheduleDelivery(value, delayMs);
    }
}

void CAlarmEventPublisher::Core::MemoryPass(int targetId, int slot, uint32_t generation) {
    std::vector<CAlarmEventData> batch;
    {
        std::lock_guard<std::mutex> guard(queueLock);
        std::vector<CAlarmEventData>& queue = sendQueues[targetId];
        if (active.concurrency <= 1) {
            batch.swap(queue);
        } else {
            // Each slot takes its share from the front, so the target's
            // events still go out oldest first.
            const size_t share = (queue.size() + active.concurrency - 1) / active.concurrency;
            batch.assign(std::make_move_iterator(queue.begin()),
                         std::make_move_iterator(queue.begin() + static_cast<long>(share)));
            queue.erase(queue.begin(), queue.begin() + static_cast<long>(share));
        }
    }
    if (batch.empty()) {
        return;
    }

    CAlarmEventPublisherItem target;
    std::shared_ptr<TargetStatus> status;
    std::shared_ptr<CTargetCounters> counts;
    {
        std::lock_guard<std::mutex> guard(tablesLock);
        auto targetIt = targets.find(targetId);
        auto statusIt = statuses.find(targetId);
        auto countersIt = counters.find(targetId);
        if (targetIt == targets.end() || statusIt == statuses.end() ||
            countersIt == counters.end()) {
            return;  // not a target of this run
        }
        target = targetIt->second;
        status = statusIt->second;
        counts = countersIt->second;
    }
    std::shared_ptr<CMirelEventSender> sender = SenderFor(target, slot, generation);

    if (!running) {
        status->SetErrorCode(kErrorNone);
    } else {
        bool answerFailed = false;
        bool postFailed = false;
        for (size_t i = 0; i < batch.size(); ++i) {
            if (!IsCurrent(targetId, generation)) {
                // A reload changed or removed the target after this batch was
                // taken: the rest must not reach the old server.
                counts->CountDrop(DropReason::kRemoved, batch.size() - i);
                SX_LOG_AS("CAlarmEventPublisher::OnEventDataSend",
                          "WARN - Dropped %zu events of target %d taken before it was changed "
                          "or removed\r\n",
                          batch.size() - i, targetId);
                break;
            }
            if (!sender->SendAlarmEvent(batch[i])) {
                SX_LOG_AS("CAlarmEventPublisher::OnEventDataSend",
                          "ERROR - Error raised when post uri (%d)\r\n", targetId);
                status->SetErrorCode(kErrorPostFailed);
                counts->failedAttempts.fetch_add(1, std::memory_order_relaxed);
                counts->lastErrorCode.store(sender->GetLastFailureCode(),
                                            std::memory_order_relaxed);
                counts->CountDrop(DropReason::kSendFailed, batch.size() - i);
                postFailed = true;
                break;
            }
            CSimpleHttpParser answer(sender->GetLastResponse());
            if (answer.GetStatusCode() != 200) {
                status->SetErrorCode(kErrorBadAnswer);
                answerFailed = true;
                // The server's text stays on this one line, without a token.
                counts->failedAttempts.fetch_add(1, std::memory_order_relaxed);
                counts->lastErrorCode.store(answer.GetStatusCode(), std::memory_order_relaxed);
                const std::string body =
                    answer.GetBody().empty()
                        ? std::string()
                        : EscapeForLog(MaskAuthToken(Utf8ToMbcs(answer.GetBody())));
                SX_LOG_AS("CAlarmEventPublisher::OnEventDataSend",
                          "ERROR - Error raised when post uri (Response error return : %d (%s)) "
                          "(%d)\r\n",
                          answer.GetStatusCode(), body.c_str(), targetId);
            } else {
                counts->delivered.fetch_add(1, std::memory_order_relaxed);
                counts->lastSuccessTime.store(static_cast<int64_t>(time(nullptr)),
                                              std::memory_order_relaxed);
            }
            if (!running) {
                break;
            }
        }
        if (!postFailed && !answerFailed) {
            status->SetErrorCode(kErrorNone);
        }
    }
    status->SetExecutedNow();
}

uint32_t CAlarmEventPublisher::Core::DurablePass(int targetId, int slot, uint32_t generation) {
    CAlarmEventPublisherItem target;
    std::shared_ptr<TargetStatus> status;
    std::shared_ptr<CTargetCounters> counts;
    std::shared_ptr<SpoolCursor> cursor;
    {
        std::lock_guard<std::mutex> guard(tablesLock);
        auto targetIt = targets.find(targetId);
        auto statusIt = statuses.find(targetId);
        auto countersIt = counters.find(targetId);
        auto cursorIt = cursors.find(targetId);
        if (targetIt == targets.end() || statusIt == statuses.end() ||
            countersIt == counters.end() || cursorIt == cursors.end() || !spool) {
            return kRepollDelayMs;
        }
        target = targetIt->second;
        status = statusIt->second;
        counts = countersIt->second;
        cursor = cursorIt->second;
    }
    std::shared_ptr<CMirelEventSender> sender;
    bool attempted = false;
    uint32_t delayMs = kRepollDelayMs;
    for (size_t sent = 0; sent < kDurablePassEvents && running; ++sent) {
        SpoolCursor::Entry entry;
        {
            std::lock_guard<std::mutex> guard(cursor->lock);
            const int64_t nowMs = SteadyMs();
            if (nowMs < cursor->retryAtMs) {
                delayMs = static_cast<uint32_t>(cursor->retryAtMs - nowMs);
                break;
            }
            while (!cursor->window.empty() &&
                   cursor->window.front().row.seq <= cursor->droppedUpTo) {
                cursor->window.pop_front();
            }
            if (cursor->window.empty()) {
                for (CEventSpool::Row& row :
                     spool->Load(targetId, std::max(cursor->loadedUpTo, cursor->droppedUpTo),
                                 kSpoolWindowRows)) {
                    cursor->loadedUpTo = row.seq;
                    cursor->window.push_back({std::move(row), false});
                }
            }
            if (cursor->window.empty()) {
                break;
            }
            // A pass that began before its target was changed must not send
            // an event with the old settings: it leaves the event to the new
            // slots. Checked after the event was taken from the spool, so
            // that one published after the change is always seen as such.
            if (!IsCurrent(targetId, generation)) {
                break;
            }
            entry = std::move(cursor->window.front());
            cursor->window.pop_front();
        }
        const int64_t now = static_cast<int64_t>(time(nullptr));
        if (active.maxEventAgeSeconds > 0 && entry.row.created < now - active.maxEventAgeSeconds) {
            spool->Remove(targetId, entry.row.seq);
            counts->CountDrop(DropReason::kAge);
            SX_LOG_AS("CAlarmEventPublisher::OnEventDataSend",
                      "INFO - Dropped 1 events older than %lld seconds (%d)\r\n",
                      static_cast<long long>(active.maxEventAgeSeconds), targetId);
            continue;
        }
        if (!sender) {
            sender = SenderFor(target, slot, generation);
        }
        attempted = true;
        bool retry = false;
        if (!sender->SendAlarmEvent(entry.row.event)) {
            SX_LOG_AS("CAlarmEventPublisher::OnEventDataSend",
                      "ERROR - Error raised when post uri (%d)\r\n", targetId);
            status->SetErrorCode(kErrorPostFailed);
            counts->lastErrorCode.store(sender->GetLastFailureCode(), std::memory_order_relaxed);
            entry.unclear = true;  // the post may have reached the server
            retry = true;
        } else {
            CSimpleHttpParser answer(sender->GetLastResponse());
            const int code = answer.GetStatusCode();
            if (code == 200) {
                spool->Remove(targetId, entry.row.seq);
                counts->delivered.fetch_add(1, std::memory_order_relaxed);
                counts->lastSuccessTime.store(now, std::memory_order_relaxed);
                if (entry.unclear) {
                    counts->resent.fetch_add(1, std::memory_order_relaxed);
                }
                status->SetErrorCode(kErrorNone);
                std::lock_guard<std::mutex> guard(cursor->lock);
                cursor->backoffMs = 0;
                continue;
            }
            status->SetErrorCode(kErrorBadAnswer);
            counts->lastErrorCode.store(code, std::memory_order_relaxed);
            const std::string body =
                answer.GetBody().empty() ? std::string() : Utf8ToMbcs(answer.GetBody());
            SX_LOG_AS("CAlarmEventPublisher::OnEventDataSend",
                      "ERROR - Error raised when post uri (Response error return : %d (%s)) "
                      "(%d)\r\n",
                      code, body.c_str(), targetId);
            retry = IsRetriedAnswer(code);
            entry.unclear = entry.unclear || code == 0;  // the post may have been taken
            if (!retry) {
                // Refused for good: sending it again would be refused again.
                spool->Remove(targetId, entry.row.seq);
                counts->CountDrop(DropReason::kRefused);
                SX_LOG_AS("CAlarmEventPublisher::OnEventDataSend",
                          "INFO - Event refused by the server, dropped (%d)\r\n", targetId);
            }
        }
        counts->failedAttempts.fetch_add(1, std::memory_order_relaxed);
        if (retry) {
            std::lock_guard<std::mutex> guard(cursor->lock);
            const auto at = std::lower_bound(
                cursor->window.begin(), cursor->window.end(), entry.row.seq,
                [](const SpoolCursor::Entry& e, int64_t seq) { return e.row.seq < seq; });
            cursor->window.insert(at, std::move(entry));
            cursor->backoffMs =
                NextBackoffMs(cursor->backoffMs, active.retryInitialMs, active.retryMaxMs);
            const uint32_t wait = JitteredDelayMs(cursor->backoffMs);
            cursor->retryAtMs = SteadyMs() + wait;
            delayMs = wait;
            break;
        }
    }
    if (attempted) {
        status->SetExecutedNow();
    }
    return delayMs;
}

void CAlarmEventPublisher::Core::OnSpoolDrop(int targetId, DropReason reason, int64_t count,
                                             int64_t upToSeq) {
    std::shared_ptr<CTargetCounters> counts;
    std::shared_ptr<SpoolCursor> cursor;
    {
        std::lock_guard<std::mutex> guard(tablesLock);
        auto countersIt = counters.find(targetId);
        auto cursorIt = cursors.find(targetId);
        counts = countersIt == counters.end() ? nullptr : countersIt->second;
        cursor = cursorIt == cursors.end() ? nullptr : cursorIt->second;
    }
    if (counts) {
        counts->CountDrop(reason, static_cast<uint64_t>(count));
    }
    if (cursor) {
        std::lock_guard<std::mutex> guard(cursor->lock);
        cursor->droppedUpTo = std::max(cursor->droppedUpTo, upToSeq);
    }
    if (reason == DropReason::kSpoolFull) {
        SX_LOG_AS("CAlarmEventPublisher::PublishEvent",
                  "INFO - Spool is full, dropped the %lld oldest events (%d)\r\n",
                  static_cast<long long>(count), targetId);
    } else {
        SX_LOG_AS("CAlarmEventPublisher::OnStatusSaveTimer",
                  "INFO - Dropped %lld events older than %lld seconds (%d)\r\n",
                  static_cast<long long>(count), static_cast<long long>(active.maxEventAgeSeconds),
                  targetId);
    }
}

void CAlarmEventPublisher::OnStatusSaveTimer(void* context, uint64_t) {
    Core& core = *static_cast<Core*>(context);
    std::map<int, CAlarmEventPublisherItem> targets;
    std::map<int, std::shared_ptr<TargetStatus>> statuses;
    {
        std::lock_guard<std::mutex> guard(core.tablesLock);
        targets = core.targets;
        statuses = core.statuses;
    }
    for (const auto& [id, target] : targets) {
        auto it = statuses.find(id);
        if (it != statuses.end()) {
            core.SaveStatus(target, it->second->Get());
        }
    }
    if (core.active.IsDurable() && core.spool && core.active.maxEventAgeSeconds > 0) {
        core.spool->DropOlderThan(static_cast<int64_t>(time(nullptr)) -
                                  core.active.maxEventAgeSeconds);
    }
    if (core.active.IsDurable() && core.spool) {
        core.spool->Flush();  // removals a failed commit kept, also while no event comes
    }
    if (core.running) {
        core.publisherPool.AddJob(&CAlarmEventPublisher::OnStatusSaveTimer, &core, 0,
                                  kStatusSavePeriodMs, core.self.lock());
    }
}

void CAlarmEventPublisher::LoadPublisherStatus(const CAlarmEventPublisherItem& target,
                                               CAlarmEventPublisherItemStatus& status) const {
    const std::string path = core_->StatusPath(target);
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return;
    }
    if (!CXmlSerializer::FromXmlFile(path, &status)) {
        SX_LOG("ERROR - Error raised when read status data from file. (%s)\r\n", path.c_str());
    }
}

void CAlarmEventPublisher::SavePublisherStatus(const CAlarmEventPublisherItem& target,
                                               const CAlarmEventPublisherItemStatus& status) const {
    core_->SaveStatus(target, status);
}
