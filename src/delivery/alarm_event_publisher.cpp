#include "delivery/alarm_event_publisher.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>

#include "config/atomic_file.h"
#include "data/xml_serializer.h"
#include "delivery/delivery_mode.h"
#include "delivery/event_spool.h"
#include "delivery/mirel_event_sender.h"
#include "delivery/target_runtime.h"
#include "foundation/logger.h"
#include "foundation/repeated_failure.h"
#include "foundation/simple_thread_pool.h"
#include "foundation/string_util.h"
#include "net/http_target.h"
#include "net/url_formatter.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kStatusFilePrefix = "AlarmEvent_";
constexpr const char* kStatusFileSuffix = ".dat";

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
    return static_cast<uint32_t>(value >> 40) & 0xffffff;
}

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
    std::mutex stateLock;  // serialises Start, Stop and ReloadTargets

    mutable std::mutex tablesLock;  // guards runtimes and mode
    std::map<int, std::shared_ptr<CTargetRuntime>> runtimes;
    // This run's delivery mode; replaced only by Start, while no job runs.
    std::shared_ptr<IDeliveryMode> mode;
    uint32_t nextGeneration = 1;  // guarded by stateLock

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
    CRepeatedFailure spoolOpenFailure;

    std::weak_ptr<Core> self;  // handed to the pools as the jobs' keep-alive

    std::string StatusPath(const CAlarmEventPublisherItem& target) const {
        return JoinPath(dataFolder, CAlarmEventPublisher::GetStatusFileName(target));
    }
    std::shared_ptr<CTargetRuntime> FindRuntime(int targetId) const {
        std::lock_guard<std::mutex> guard(tablesLock);
        auto it = runtimes.find(targetId);
        return it == runtimes.end() ? nullptr : it->second;
    }
    std::vector<std::shared_ptr<CTargetRuntime>> AllRuntimes() const {
        std::lock_guard<std::mutex> guard(tablesLock);
        std::vector<std::shared_ptr<CTargetRuntime>> all;
        all.reserve(runtimes.size());
        for (const auto& entry : runtimes) {
            all.push_back(entry.second);
        }
        return all;
    }
    std::shared_ptr<IDeliveryMode> GetMode() const {
        std::lock_guard<std::mutex> guard(tablesLock);
        return mode;
    }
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
            if (dropped < 0) {
                SX_LOG_AS(function,
                          "ERROR - Cannot drop the spooled events of a removed target (%d)\r\n",
                          id);
                continue;
            }
            SX_LOG_AS(function, "WARN - Dropped %lld spooled events of a removed target (%d)\r\n",
                      static_cast<long long>(dropped), id);
        }
    }
    // Opens the spool; its failures are logged once, then summarised once a
    // minute, and its recovery gets a line.
    bool TryOpenSpool(std::map<int, int64_t>* rows = nullptr) {
        std::string error;
        if (spool->Open(&error, rows)) {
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
    // A runtime for `target` with its saved status and what an earlier run
    // left for it; added to the tables, its slots started.
    void AddTarget(const CAlarmEventPublisherItem& target, const CAlarmEventPublisher& owner);
    void StartSlots(int targetId, uint32_t generation) {
        for (int slot = 0; slot < active.concurrency; ++slot) {
            senderPool.AddJob(&CAlarmEventPublisher::OnEventDataSend, this,
                              JobValue(targetId, slot, generation), 0, self.lock());
        }
    }
    std::shared_ptr<CMirelEventSender> MakeSender(const CAlarmEventPublisherItem& target) const {
        HttpTarget account = CAlarmEventPublisher::GetAccount(target);
        account.exchangeTimeoutMs = active.exchangeTimeoutSeconds * 1000;
        return std::make_shared<CMirelEventSender>(std::move(account), texts);
    }
    void OnSpoolDrop(int targetId, DropReason reason, int64_t count, int64_t upToSeq);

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
    const uint32_t generation = nextGeneration++;
    auto runtime = std::make_shared<CTargetRuntime>(
        target, generation,
        [this](const CAlarmEventPublisherItem& settings) { return MakeSender(settings); });
    CAlarmEventPublisherItemStatus status;
    status.SetID(target.GetID());
    owner.LoadPublisherStatus(target, status);
    runtime->SetStatus(status);
    std::shared_ptr<IDeliveryMode> current = GetMode();
    if (current) {
        // Events an earlier run left for the target are this run's too.
        runtime->Counters().queued.store(
            static_cast<uint64_t>(current->GetCarriedOver(target.GetID())));
    }
    {
        std::lock_guard<std::mutex> guard(tablesLock);
        runtimes[target.GetID()] = runtime;
    }
    StartSlots(target.GetID(), generation);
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
    std::shared_ptr<IDeliveryMode> mode;
    if (core.active.IsDurable()) {
        mode = std::make_shared<CDurableDelivery>(core.running, core.active, *core.spool);
    } else {
        mode = std::make_shared<CMemoryDelivery>(core.running, core.active);
    }
    {
        // A new run starts with empty tables: the last run's queues go.
        std::lock_guard<std::mutex> tablesGuard(core.tablesLock);
        core.runtimes.clear();
        core.mode = std::move(mode);
    }
    core.durableRun = core.active.IsDurable();

    const CAlarmEventPublisherItems configured =
        core.targetSource ? core.targetSource() : CAlarmEventPublisherItems();
    std::map<int, CAlarmEventPublisherItem> listed;
    for (const CAlarmEventPublisherItem& target : configured.GetItems()) {
        listed[target.GetID()] = target;
        statusFiles.erase(target.GetID());
    }
    if (core.active.IsDurable() && !spoolClosed) {
        core.DropUnlistedSpool(listed, "CAlarmEventPublisher::Start");
    }
    core.running = true;
    // A thread for every slot: a target whose server is slow or silent holds
    // its own slots' threads only, never another target's.
    core.senderPool.Start(kSenderPoolName, SenderWorkersFor(core.active.concurrency *
                                                            static_cast<int>(listed.size())));
    for (const auto& [id, target] : listed) {
        core.AddTarget(target, *this);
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
    if (!core.running) {
        return;
    }
    // Start, Stop and reloads hold stateLock, and Stop waits for this job:
    // while one of them runs, the spool is tried at the next period.
    std::unique_lock<std::mutex> guard(core.stateLock, std::try_to_lock);
    std::map<int, int64_t> rows;
    if (!guard.owns_lock() || !core.TryOpenSpool(&rows)) {
        core.publisherPool.AddJob(&CAlarmEventPublisher::OnSpoolReopenTimer, &core, 0,
                                  kSpoolReopenPeriodMs, core.self.lock());
        return;
    }
    std::map<int, CAlarmEventPublisherItem> listed;
    for (const auto& runtime : core.AllRuntimes()) {
        listed[runtime->GetID()] = runtime->GetTarget();
        // What the spool held when it opened is this run's now; what was
        // published since is counted by its publish.
        auto it = rows.find(runtime->GetID());
        if (it != rows.end()) {
            runtime->Counters().queued.fetch_add(static_cast<uint64_t>(it->second));
        }
    }
    core.DropUnlistedSpool(listed, "CAlarmEventPublisher::Start");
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
    for (const auto& runtime : core.AllRuntimes()) {
        runtime->DropSenders();
        runtime->WriteDropSummaries(true);
        // The status since the last 10 s save, so that a restart shows it.
        core.SaveStatus(runtime->GetTarget(), runtime->GetStatus());
    }
    if (core.spool && !core.spool->Flush()) {
        SX_LOG_AS("CAlarmEventPublisher::Stop",
                  "ERROR - Removals of delivered events could not be committed to the spool; "
                  "those events are sent once more after the next start\r\n");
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
    const std::shared_ptr<IDeliveryMode> mode = core.GetMode();
    int added = 0;
    int removed = 0;
    int changed = 0;
    for (const auto& runtime : core.AllRuntimes()) {
        const int id = runtime->GetID();
        auto it = wanted.find(id);
        if (it == wanted.end()) {
            ++removed;
            {
                std::lock_guard<std::mutex> tablesGuard(core.tablesLock);
                core.runtimes.erase(id);
            }
            // Its slots end at their next step; what waited is counted as
            // removed before the target's counters go.
            runtime->Retire();
            mode->Remove(*runtime);
            runtime->WriteDropSummaries(true);
        } else if (!(runtime->GetTarget() == it->second)) {
            ++changed;
            const uint32_t generation = core.nextGeneration++;
            runtime->Change(it->second, generation);  // the old slots end
            core.StartSlots(id, generation);
        }
    }
    if (core.active.IsDurable() && core.spool && core.spool->IsOpen()) {
        // Targets a damaged file did not list at the start, now known removed.
        core.DropUnlistedSpool(wanted, "CAlarmEventPublisher::ReloadTargets");
    }
    for (const auto& [id, target] : wanted) {
        if (!core.FindRuntime(id)) {
            ++added;
            core.AddTarget(target, *this);
        }
    }
    // Old slots of changed or removed targets may still be inside an
    // exchange: they keep their threads until it ends.
    const int slots = core.active.concurrency * static_cast<int>(wanted.size() + changed + removed);
    if (!core.senderPool.GrowTo(SenderWorkersFor(slots))) {
        SX_LOG_AS("CAlarmEventPublisher::ReloadTargets",
                  "ERROR - Cannot start sender workers for %d slots\r\n", slots);
    }
    std::string summary;
    const auto addPart = [&summary](const char* name, int count) {
        if (count > 0) {
            summary.append(summary.empty() ? "" : "; ").append(FormatString("%s %d", name, count));
        }
    };
    addPart("added", added);
    addPart("removed", removed);
    addPart("changed", changed);
    if (!summary.empty()) {
        SX_LOG_AS("CAlarmEventPublisher::ReloadTargets", "INFO - Targets reloaded (%s)\r\n",
                  summary.c_str());
    }
    return summary;
}

bool CAlarmEventPublisher::PublishEvent(const std::vector<CAlarmEventData>& events) {
    Core& core = *core_;
    std::vector<std::shared_ptr<CTargetRuntime>> runtimes;
    std::shared_ptr<IDeliveryMode> mode;
    {
        std::lock_guard<std::mutex> guard(core.tablesLock);
        mode = core.mode;
        runtimes.reserve(core.runtimes.size());
        for (const auto& entry : core.runtimes) {
            runtimes.push_back(entry.second);
        }
    }
    if (!mode) {
        return !core.durableRun;  // never started: there is no target to give them to
    }
    if (!mode->Publish(runtimes, events)) {
        return false;
    }
    // A waiting delivery pass starts now rather than at the pool's next poll.
    core.senderPool.WakeWorkers();
    return true;
}

std::map<int, CAlarmEventPublisherItem> CAlarmEventPublisher::GetTargets() const {
    std::map<int, CAlarmEventPublisherItem> targets;
    for (const auto& runtime : core_->AllRuntimes()) {
        targets[runtime->GetID()] = runtime->GetTarget();
    }
    return targets;
}

CAlarmEventPublisherItem CAlarmEventPublisher::GetTarget(int id) const {
    const std::shared_ptr<CTargetRuntime> runtime = core_->FindRuntime(id);
    return runtime ? runtime->GetTarget() : CAlarmEventPublisherItem();
}

CAlarmEventPublisherItemStatus CAlarmEventPublisher::GetStatus(int id) const {
    const std::shared_ptr<CTargetRuntime> runtime = core_->FindRuntime(id);
    return runtime ? runtime->GetStatus() : CAlarmEventPublisherItemStatus();
}

size_t CAlarmEventPublisher::GetQueueLength(int id) const {
    const std::shared_ptr<CTargetRuntime> runtime = core_->FindRuntime(id);
    const std::shared_ptr<IDeliveryMode> mode = core_->GetMode();
    return runtime && mode ? static_cast<size_t>(std::max<int64_t>(0, mode->GetWaiting(*runtime)))
                           : 0;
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
    const std::shared_ptr<IDeliveryMode> mode = core_->GetMode();
    std::map<int, std::shared_ptr<const CTargetCounters>> result;
    for (const auto& runtime : core_->AllRuntimes()) {
        CTargetCounters& counters = runtime->Counters();
        counters.waiting.store(mode ? mode->GetWaiting(*runtime) : 0, std::memory_order_relaxed);
        result[runtime->GetID()] = runtime->SharedCounters();
    }
    return result;
}

void CAlarmEventPublisher::OnEventDataSend(void* context, uint64_t value) {
    Core& core = *static_cast<Core*>(context);
    const uint32_t generation = JobGeneration(value);
    const std::shared_ptr<CTargetRuntime> runtime = core.FindRuntime(JobTarget(value));
    if (!runtime || !runtime->IsCurrent(generation)) {
        return;  // a removed or changed target's old slots end here
    }
    const uint32_t delayMs = core.GetMode()->Pass(*runtime, JobSlot(value), generation);
    if (core.running) {
        core.ScheduleDelivery(value, delayMs);
    }
}

void CAlarmEventPublisher::Core::OnSpoolDrop(int targetId, DropReason reason, int64_t count,
                                             int64_t upToSeq) {
    const std::shared_ptr<CTargetRuntime> runtime = FindRuntime(targetId);
    if (!runtime) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(runtime->cursor.lock);
        runtime->cursor.droppedUpTo = std::max(runtime->cursor.droppedUpTo, upToSeq);
    }
    runtime->CountDrop(reason, static_cast<uint64_t>(count));
}

void CAlarmEventPublisher::OnStatusSaveTimer(void* context, uint64_t) {
    Core& core = *static_cast<Core*>(context);
    for (const auto& runtime : core.AllRuntimes()) {
        core.SaveStatus(runtime->GetTarget(), runtime->GetStatus());
        runtime->WriteDropSummaries(false);
    }
    core.GetMode()->OnTimer();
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
