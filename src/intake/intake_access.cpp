/*
 * Decides from allow-lists which peers may connect, use the alarm or status pages, and name a
 * given device in an alarm. Apply builds a fresh set of lists and swaps it in under the mutex;
 * readers take a copy of the shared pointer and test against it without holding the lock. The
 * restricted_ and matchPeer_ flags let every check return at once while nothing is restricted.
 * Refusals are counted and logged through LogRefusal, which writes at most one line per address
 * per kLogEvery and folds the rest into a count.
 */
#include "intake/intake_access.h"

#include "delivery/delivery_counters.h"
#include "foundation/logger.h"
#include "foundation/string_util.h"

// The three lists of one Apply, kept together so that a reader always tests against one consistent
// set.
struct CIntakeAccess::Lists {
    CAddressList intake;
    CAddressList metrics;
    CAddressList gateways;
};

// Starts with empty lists so that GetLists never returns null, even before the first Apply.
CIntakeAccess::CIntakeAccess() : lists_(std::make_shared<Lists>()) {}

CIntakeAccess::~CIntakeAccess() = default;

void CIntakeAccess::Apply(const CIntakeOptions& options) {
    auto lists = std::make_shared<Lists>();
    lists->intake = options.allowedPeers;
    lists->metrics = options.metricsPeers;
    lists->gateways = options.gateways;
    // A gateways list alone does not restrict anything: it is consulted only by AlarmMayComeFrom,
    // once the address match is on.
    const bool restricted =
        !lists->intake.IsEmpty() || !lists->metrics.IsEmpty() || options.matchPeerAddress;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The lists are published before the flags, so a reader that sees the new restricted_
        // value finds the new lists.
        lists_ = std::move(lists);
    }
    matchPeer_.store(options.matchPeerAddress, std::memory_order_release);
    restricted_.store(restricted, std::memory_order_release);
}

// The copy keeps this snapshot alive for the caller even if Apply replaces lists_ in the meantime.
std::shared_ptr<const CIntakeAccess::Lists> CIntakeAccess::GetLists() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lists_;
}

bool CIntakeAccess::AdmitConnection(const std::string& peer) {
    if (!NeedsPeer()) {
        return true;
    }
    const auto lists = GetLists();
    // A peer found only in the metrics list is admitted here, but AdmitPage still refuses it the
    // alarm page when an intake list is set.
    if (lists->intake.IsEmpty() || lists->intake.Contains(peer) || lists->metrics.Contains(peer)) {
        return true;
    }
    GetIntakeCounters().CountRefusal(IntakeRefusal::kPeer);
    LogRefusal(peer, "a connection");
    return false;
}

bool CIntakeAccess::AdmitPage(Page page, const std::string& peer) {
    if (!NeedsPeer()) {
        return true;
    }
    const auto lists = GetLists();
    // An empty list for the page admits any peer that AdmitConnection let through.
    const CAddressList& list = page == Page::kAlarm ? lists->intake : lists->metrics;
    if (list.IsEmpty() || list.Contains(peer)) {
        return true;
    }
    GetIntakeCounters().CountRefusal(IntakeRefusal::kPeer);
    LogRefusal(peer, page == Page::kAlarm ? "an alarm request" : "a status page request");
    return false;
}

bool CIntakeAccess::AlarmMayComeFrom(const std::string& alarmAddress,
                                     const std::string& peer) const {
    if (!MatchesPeerAddress()) {
        return true;
    }
    const std::string sender = CAddressList::Canonical(peer);
    // An empty canonical sender never counts as a match, so such an alarm passes only if its peer
    // is a listed gateway.
    if (!sender.empty() && sender == CAddressList::Canonical(TrimString(alarmAddress))) {
        return true;
    }
    return GetLists()->gateways.Contains(peer);
}

// For example, refusals from one address at 0 s, 10 s, 20 s and 70 s produce a line at 0 s and a
// line at 70 s that reports 2 more since the last line.
void CIntakeAccess::LogRefusal(const std::string& peer, const char* what) {
    const auto now = std::chrono::steady_clock::now();
    uint64_t since = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = logged_.find(peer);
        if (it != logged_.end() && now - it->second.at < kLogEvery) {
            ++it->second.since;
            return;
        }
        if (it == logged_.end()) {
            if (logged_.size() >= kLoggedAddressLimit) {
                // Clearing the table drops every pending count, so the next refusal from any
                // address writes a fresh line.
                logged_.clear();  // a spread of addresses: start afresh rather than grow
            }
            it = logged_.emplace(peer, Logged{}).first;
        }
        since = it->second.since;
        it->second = Logged{now, 0};
    }
    // The line is written after the lock is released, so logging does not hold up other checks.
    if (since == 0) {
        SX_LOG("WARN - Refused %s from %s: not in the allowed peers\r\n", what,
               EscapeForLog(peer).c_str());
    } else {
        SX_LOG(
            "WARN - Refused %s from %s: not in the allowed peers (%llu more since the "
            "last line)\r\n",
            what, EscapeForLog(peer).c_str(), static_cast<unsigned long long>(since));
    }
}
