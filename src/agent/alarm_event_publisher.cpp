#include "agent/alarm_event_publisher.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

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
    std::map<int, std::shared_ptr<CMirelEventSender>> senders;

    mutable std::mutex queueLock;  // guards sendQueues and droppedCounts; never held while sending
    std::map<int, std::vector<CAlarmEventData>> sendQueues;
    std::map<int, uint64_t> droppedCounts;  // events dropped by a full queue, per target

    std::weak_ptr<Core> self;  // handed to the pools as the jobs' keep-alive

    std::string StatusPath(const CAlarmEventPublisherItem& target) const {
        return JoinPath(dataFolder, CAlarmEventPublisher::GetStatusFileName(target));
    }
    std::shared_ptr<CMirelEventSender> SenderFor(const CAlarmEventPublisherItem& target);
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
    void ScheduleDelivery(int targetId, uint32_t delayMs) {
        senderPool.AddJob(&CAlarmEventPublisher::OnEventDataSend, this,
                          static_cast<uint64_t>(targetId), delayMs, self.lock());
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

int CAlarmEventPublisher::GetStatusFileID(const std::string& fileName) {
    const std::string stem = fs::path(fileName).stem().string();
    const size_t underscore = stem.rfind('_');
    return std::atoi(stem.c_str() + (underscore == std::string::npos ? 0 : underscore + 1));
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
    // The tables are complete before the flag lets the endpoint publish.
    std::map<int, CAlarmEventPublisherItem> targets;
    std::map<int, std::shared_ptr<TargetStatus>> statuses;
    const CAlarmEventPublisherItems configured =
        core.targetSource ? core.targetSource() : CAlarmEventPublisherItems();
    for (const CAlarmEventPublisherItem& target : configured.GetItems()) {
        targets[target.GetID()] = target;
        auto status = std::make_shared<TargetStatus>();
        status->status.SetID(target.GetID());
        LoadPublisherStatus(target, status->status);
        statuses[target.GetID()] = status;
        statusFiles.erase(target.GetID());
    }
    {
        std::lock_guard<std::mutex> tablesGuard(core.tablesLock);
        core.targets = std::move(targets);
        core.statuses = std::move(statuses);
    }

    core.running = true;
    core.senderPool.Start(kSenderPoolName, kSenderWorkers);
    for (const CAlarmEventPublisherItem& target : configured.GetItems()) {
        core.ScheduleDelivery(target.GetID(), 0);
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
    std::lock_guard<std::mutex> sendersGuard(core.sendersLock);
    core.senders.clear();
}

void CAlarmEventPublisher::PublishEvent(const std::vector<CAlarmEventData>& events) {
    Core& core = *core_;
    std::vector<int> ids;
    {
        std::lock_guard<std::mutex> guard(core.tablesLock);
        ids.reserve(core.targets.size());
        for (const auto& entry : core.targets) {
            ids.push_back(entry.first);
        }
    }
    {
        std::lock_guard<std::mutex> guard(core.queueLock);
        for (int id : ids) {
            std::vector<CAlarmEventData>& queue = core.sendQueues[id];
            uint64_t& dropped = core.droppedCounts[id];
            if (queue.size() >= kSendQueueLimit) {
                SX_LOG_AS("CAlarmEventPublisher::PublishEvent", "INFO - SendQ is full (%d)\r\n",
                          id);
                dropped += queue.size();
                queue.clear();
            }
            queue.insert(queue.end(), events.begin(), events.end());
            // One large post must not overfill the queue either: the oldest
            // events beyond the limit go, as a full queue's do.
            if (queue.size() > kSendQueueLimit) {
                SX_LOG_AS("CAlarmEventPublisher::PublishEvent", "INFO - SendQ is full (%d)\r\n",
                          id);
                const size_t excess = queue.size() - kSendQueueLimit;
                dropped += excess;
                queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(excess));
            }
        }
    }
    // A waiting delivery pass starts now rather than at the pool's next poll.
    core.senderPool.WakeWorkers();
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

uint64_t CAlarmEventPublisher::GetDroppedCount(int id) const {
    std::lock_guard<std::mutex> guard(core_->queueLock);
    auto it = core_->droppedCounts.find(id);
    return it == core_->droppedCounts.end() ? 0 : it->second;
}

size_t CAlarmEventPublisher::GetQueueLength(int id) const {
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

std::shared_ptr<CMirelEventSender> CAlarmEventPublisher::Core::SenderFor(
    const CAlarmEventPublisherItem& target) {
    std::lock_guard<std::mutex> guard(sendersLock);
    std::shared_ptr<CMirelEventSender>& sender = senders[target.GetID()];
    if (!sender) {
        HttpTarget account = CAlarmEventPublisher::GetAccount(target);
        sender = std::make_shared<CMirelEventSender>(std::move(account), texts);
    }
    return sender;
}

void CAlarmEventPublisher::OnEventDataSend(void* context, uint64_t value) {
    Core& core = *static_cast<Core*>(context);
    const int targetId = static_cast<int>(value);

    std::vector<CAlarmEventData> batch;
    {
        std::lock_guard<std::mutex> guard(core.queueLock);
        batch.swap(core.sendQueues[targetId]);
    }
    if (batch.empty()) {
        if (core.running) {
            core.ScheduleDelivery(targetId, kRepollDelayMs);
        }
        return;
    }

    CAlarmEventPublisherItem target;
    std::shared_ptr<TargetStatus> status;
    {
        std::lock_guard<std::mutex> guard(core.tablesLock);
        auto targetIt = core.targets.find(targetId);
        auto statusIt = core.statuses.find(targetId);
        if (targetIt == core.targets.end() || statusIt == core.statuses.end()) {
            return;  // not a target of this run
        }
        target = targetIt->second;
        status = statusIt->second;
    }
    std::shared_ptr<CMirelEventSender> sender = core.SenderFor(target);

    if (!core.running) {
        status->SetErrorCode(kErrorNone);
    } else {
        bool answerFailed = false;
        bool postFailed = false;
        for (const CAlarmEventData& event : batch) {
            if (!sender->SendAlarmEvent(event)) {
                SX_LOG_AS("CAlarmEventPublisher::OnEventDataSend",
                          "ERROR - Error raised when post uri (%d)\r\n", targetId);
                status->SetErrorCode(kErrorPostFailed);
                postFailed = true;
                break;
            }
            CSimpleHttpParser answer(sender->GetLastResponse());
            if (answer.GetStatusCode() != 200) {
                status->SetErrorCode(kErrorBadAnswer);
                answerFailed = true;
                // The server's text stays on this one line, without a token.
                const std::string body =
                    answer.GetBody().empty()
                        ? std::string()
                        : EscapeForLog(MaskAuthToken(Utf8ToMbcs(answer.GetBody())));
                SX_LOG_AS("CAlarmEventPublisher::OnEventDataSend",
                          "ERROR - Error raised when post uri (Response error return : %d (%s)) "
                          "(%d)\r\n",
                          answer.GetStatusCode(), body.c_str(), targetId);
            }
            if (!core.running) {
                break;
            }
        }
        if (!postFailed && !answerFailed) {
            status->SetErrorCode(kErrorNone);
        }
    }
    status->SetExecutedNow();
    if (core.running) {
        core.ScheduleDelivery(targetId, kRepollDelayMs);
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

// Applies a new target list to the tables. Removed targets lose their queue,
// status and sender (their delivery job finds no target and ends); changed
// targets get a new sender on their next pass; added targets start a job.
std::string CAlarmEventPublisher::ReloadTargets() {
    Core& core = *core_;
    std::lock_guard<std::mutex> guard(core.stateLock);
    const CAlarmEventPublisherItems configured =
        core.targetSource ? core.targetSource() : CAlarmEventPublisherItems();
    std::map<int, CAlarmEventPublisherItem> wanted;
    for (const CAlarmEventPublisherItem& target : configured.GetItems()) {
        wanted[target.GetID()] = target;
    }
    std::vector<int> added;
    std::vector<int> removed;
    std::vector<int> changed;
    {
        std::lock_guard<std::mutex> tablesGuard(core.tablesLock);
        for (const auto& [id, target] : core.targets) {
            auto it = wanted.find(id);
            if (it == wanted.end()) {
                removed.push_back(id);
            } else if (!(it->second == target)) {
                changed.push_back(id);
            }
        }
        for (const auto& [id, target] : wanted) {
            if (core.targets.count(id) == 0) {
                added.push_back(id);
                auto status = std::make_shared<TargetStatus>();
                status->status.SetID(id);
                LoadPublisherStatus(target, status->status);
                core.statuses[id] = status;
            }
        }
        for (int id : removed) {
            core.statuses.erase(id);
        }
        core.targets = wanted;
    }
    {
        std::lock_guard<std::mutex> sendersGuard(core.sendersLock);
        for (int id : removed) {
            core.senders.erase(id);
        }
        for (int id : changed) {
            core.senders.erase(id);
        }
    }
    {
        std::lock_guard<std::mutex> queueGuard(core.queueLock);
        for (int id : removed) {
            core.sendQueues.erase(id);
        }
    }
    if (core.running) {
        for (int id : added) {
            core.ScheduleDelivery(id, 0);
        }
    }
    std::string summary;
    const auto append = [&summary](const char* what, size_t count) {
        if (count > 0) {
            summary += FormatString("%s%s %zu", summary.empty() ? "" : "; ", what, count);
        }
    };
    append("added", added.size());
    append("removed", removed.size());
    append("changed", changed.size());
    if (!summary.empty()) {
        SX_LOG("INFO - Targets reloaded: %s\r\n", summary.c_str());
    }
    return summary;
}
