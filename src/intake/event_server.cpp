#include "intake/event_server.h"

#include <json/json.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string_view>
#include <vector>

#include "delivery/alarm_event_data.h"
#include "delivery/alarm_event_publisher.h"
#include "delivery/delivery_counters.h"
#include "foundation/date_time.h"
#include "foundation/logger.h"
#include "foundation/str_list.h"
#include "foundation/string_util.h"
#include "foundation/token.h"
#include "intake/alarm_mapper.h"
#include "intake/metrics_page.h"
#include "net/http_result.h"
#include "net/simple_http_parser.h"

namespace {

constexpr const char* kAlarmFunction = "CEventServer::OnEventAlarm";

// A password callback for servers whose handlers need no authentication.
void IgnorePasswordQuery(int, CHttpServer::PasswordQuery&) {}

// A name or value a device sent, fit for one log line: control bytes escaped
// and cut to a length that keeps the line short.
std::string ForLog(std::string_view text) {
    if (text.size() <= CEventServer::kLoggedTextLimit) {
        return EscapeForLog(text);
    }
    return EscapeForLog(text.substr(0, CEventServer::kLoggedTextLimit)) + "...";
}

// The lines one request writes: the first few, then a single count of the
// rest, so that no body can fill the day's log. The count carries the most
// severe prefix of the lines it stands for.
class RequestLog {
  public:
    void Line(LogSeverity severity, const std::string& message) {
        if (written_ < CEventServer::kRequestLogLineLimit) {
            ++written_;
            SX_LOG_AS(kAlarmFunction, "%s\r\n", message.c_str());
            return;
        }
        ++withheld_;
        if (severity > withheldSeverity_) {
            withheldSeverity_ = severity;
        }
    }
    // Writes the count of the lines withheld, if any.
    void Finish() {
        if (withheld_ == 0) {
            return;
        }
        const char* prefix = withheldSeverity_ == LogSeverity::kError     ? "ERROR"
                             : withheldSeverity_ == LogSeverity::kWarning ? "WARN"
                                                                          : "INFO";
        SX_LOG_AS(kAlarmFunction, "%s - ... and %zu more\r\n", prefix, withheld_);
        withheld_ = 0;
    }

  private:
    size_t written_ = 0;
    size_t withheld_ = 0;
    LogSeverity withheldSeverity_ = LogSeverity::kInfo;
};

// What reading one alarm object found wrong.
struct AlarmFindings {
    bool channelOutOfRange = false;
    std::string channelText;
};

// A channel as atol reads it (leading blanks, a sign, leading digits; no
// digits give 0), or false when the number does not fit a 32-bit channel.
bool ReadChannel(const std::string& text, int& channel) {
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    channel = static_cast<int>(value);
    return true;
}

// Reads one alarm object's members into `alarm`; names match in any case.
void ReadAlarm(const Json::Value& value, CAlarmEventData& alarm, AlarmFindings& findings) {
    if (!value.isObject()) {
        return;  // null: the defaults stand
    }
    for (const std::string& name : value.getMemberNames()) {
        const Json::Value& member = value[name];
        if (member.isNull() || member.isObject() || member.isArray()) {
            continue;
        }
        // Devices send strings; a number is read by its text, a boolean by
        // its truth value.
        const std::string text = member.asString();
        if (EqualsNoCase(name, "Address")) {
            alarm.SetAlarmDeviceAddress(text);
        } else if (EqualsNoCase(name, "Channel")) {
            int channel = 0;
            if (ReadChannel(text, channel)) {
                alarm.SetAlarmChannel(channel);
                findings.channelOutOfRange = false;
            } else {
                findings.channelOutOfRange = true;
                findings.channelText = text;
            }
        } else if (EqualsNoCase(name, "Status")) {
            alarm.SetAlarm(member.isBool() ? member.asBool() : std::atol(text.c_str()) != 0);
        } else if (EqualsNoCase(name, "EventTime")) {
            alarm.SetEventTime(text);
        }
    }
}

}  // namespace

CEventServer::CEventServer() = default;

CEventServer::~CEventServer() {
    UnregisterAll();
    httpServer_.Stop();
    httpServer_.Shutdown();
    publisher_ = nullptr;
    mapper_ = nullptr;
}

bool CEventServer::Start(uint16_t port) {
    RegisterHandler(kAlarmCategory, kAlarmScript, &CEventServer::OnEventAlarm, false);
    RegisterHandler("", CMetricsPage::kHealthScript, &CEventServer::OnHealth, false);
    if (CMetricsPage::IsMetricsEnabled()) {
        RegisterHandler("", CMetricsPage::kMetricsScript, &CEventServer::OnMetrics, false);
    }
    std::vector<CHttpServer::CCgiMap> registrations;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& [category, scripts] : handlers_) {
            for (const auto& [script, entry] : scripts) {
                registrations.push_back(
                    {category, script, &CEventServer::Dispatch, entry.authRequired});
            }
        }
    }
    httpServer_.SetPasswordCallback(&IgnorePasswordQuery, this);
    httpServer_.SetConnectionFilter(
        [this](const std::string& peer) { return access_.AdmitConnection(peer); });
    httpServer_.Start(port, registrations, this);
    return true;
}

void CEventServer::RegisterHandler(const std::string& category, const std::string& script,
                                   Handler handler, bool authRequired) {
    std::lock_guard<std::mutex> guard(lock_);
    handlers_[category][script] = HandlerEntry{authRequired, handler};
}

void CEventServer::UnregisterAll() {
    std::lock_guard<std::mutex> guard(lock_);
    handlers_.clear();
}

int CEventServer::Dispatch(sock::Socket socket, const std::string& clientAddress,
                           uint16_t clientPort, const std::string& header,
                           const std::string& category, const std::string& script,
                           const std::string& query, const std::string& body, void* userData) {
    auto* self = static_cast<CEventServer*>(userData);
    Handler handler = nullptr;
    {
        std::lock_guard<std::mutex> guard(self->lock_);
        auto categoryIt = self->handlers_.find(category);
        if (categoryIt == self->handlers_.end()) {
            return 0;
        }
        auto scriptIt = categoryIt->second.find(script);
        if (scriptIt == categoryIt->second.end()) {
            return 0;
        }
        handler = scriptIt->second.handler;
    }
    CHttpRequest request{socket,   clientAddress, std::string(), clientPort, header,
                         category, script,        query,         body};
    const bool alarmPage = category == kAlarmCategory;
    const bool checkCredentials = alarmPage && self->authRequired_.load(std::memory_order_acquire);
    if (self->access_.NeedsPeer() || checkCredentials) {
        request.peerAddress = sock::GetPeerAddressText(socket);
    }
    if (self->access_.NeedsPeer() &&
        !self->access_.AdmitPage(
            alarmPage ? CIntakeAccess::Page::kAlarm : CIntakeAccess::Page::kStatus,
            request.peerAddress)) {
        SendResult(socket, CHttpResult(403));
        return 0;
    }
    if (checkCredentials && !self->CheckCredentials(request)) {
        return 0;
    }
    CStrList pieces;
    pieces.Split(query, "&");
    const CTokenList parameters(pieces);
    return (self->*handler)(request, parameters);
}

void CEventServer::ConfigureAuth(IntakeAuthMode mode,
                                 std::map<std::string, std::string> passwordsByLogin,
                                 bool basicAllowed) {
    authenticator_.Configure(mode, std::move(passwordsByLogin), basicAllowed);
    authRequired_.store(mode != IntakeAuthMode::kNone, std::memory_order_release);
}

bool CEventServer::CheckCredentials(const CHttpRequest& request) {
    const CSimpleHttpParser parser(request.header);
    const IntakeAuthVerdict verdict = authenticator_.Check(
        parser.GetMethodText(), parser.GetUri(), parser.GetAuthorization(), request.peerAddress);
    switch (verdict.outcome) {
        case IntakeAuthOutcome::kPass:
            return true;
        case IntakeAuthOutcome::kRefused:
            GetIntakeCounters().CountRefusal(IntakeRefusal::kAuth);
            break;
        case IntakeAuthOutcome::kThrottled:
            GetIntakeCounters().CountRefusal(IntakeRefusal::kThrottled);
            break;
        case IntakeAuthOutcome::kChallenge:
            break;
    }
    const CHttpResult result(verdict.statusCode);
    SendXmlResponse(request.socket, result.GetStatusLine(), result.ToXml(), verdict.HeaderLines());
    return false;
}

int CEventServer::OnEventAlarm(const CHttpRequest& request, const CTokenList&) {
    CIntakeCounters& counters = GetIntakeCounters();
    if (request.body.empty()) {
        SendResult(request.socket, CHttpResult(400));
        SX_LOG("ERROR - Error rarised when check to valid contents.\r\n");
        return 0;
    }
    // Alarms without a readable event time are sent with the time they arrived.
    const std::string receiptTime = DateTimeToString(GetLocalSystemTime());
    Json::Value root;
    std::string errors;
    bool parsed = false;
    try {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        Json::Reader reader;
        parsed = reader.parse(request.body, root);
        if (!parsed) {
            errors = reader.getFormattedErrorMessages();
        }
#pragma GCC diagnostic pop
    } catch (const std::exception& e) {
        errors = e.what();  // e.g. nesting beyond the reader's depth limit
    }
    if (!parsed) {
        SendResult(request.socket, CHttpResult(400));
        // The reader's messages quote the body: one line, control bytes escaped.
        SX_LOG("ERROR - Error rarised when parse json data.(%s)\r\n", EscapeForLog(errors).c_str());
        return 0;
    }

    std::vector<CAlarmEventData> events;
    CAlarmMapper* mapper = mapper_;
    CAlarmEventPublisher* publisher = publisher_;
    const bool forwarding = publisher && publisher->IsRunning();
    const bool durable = publisher && publisher->IsDurable();
    size_t eventCount = 0;    // events the report made
    size_t mappedAlarms = 0;  // alarms that made at least one event
    bool storeFailed = false;
    // The events go out in bounded batches while the report is read, so the
    // memory a report takes follows the batch, not alarms times cameras.
    auto publishBatch = [&] {
        eventCount += events.size();
        if (!events.empty() && forwarding && !storeFailed && !publisher->PublishEvent(events)) {
            storeFailed = true;
        }
        events.clear();
    };
    RequestLog log;
    const bool matchPeer = access_.MatchesPeerAddress();
    size_t foreignAlarms = 0;  // alarms that named another device than their sender
    std::string firstForeign;
    size_t untimedAlarms = 0;
    std::string firstBadTime;
    auto readMember = [&](const std::string& name, const Json::Value& value) {
        if (!value.isObject() && !value.isNull()) {
            log.Line(LogSeverity::kError,
                     FormatString("ERROR - The member '%s' is not an alarm object.",
                                  ForLog(name).c_str()));
            return;
        }
        CAlarmEventData alarm;
        AlarmFindings findings;
        try {
            ReadAlarm(value, alarm, findings);
        } catch (const std::exception&) {
            log.Line(LogSeverity::kError,
                     FormatString("ERROR - The member '%s' holds a value that cannot be read.",
                                  ForLog(name).c_str()));
            return;
        }
        const bool untimed = alarm.GetEventTimeValue() == 0;
        const std::string badTime = untimed ? alarm.GetEventTime() : std::string();
        if (untimed) {
            alarm.SetEventTime(receiptTime);
        }
        if (findings.channelOutOfRange) {
            log.Line(LogSeverity::kWarning,
                     FormatString("WARN - The member '%s' has the channel '%s', outside the "
                                  "32-bit range: it matches no mapping.",
                                  ForLog(name).c_str(), ForLog(findings.channelText).c_str()));
            return;
        }
        counters.alarmsReceived.fetch_add(1, std::memory_order_relaxed);
        if (matchPeer &&
            !access_.AlarmMayComeFrom(alarm.GetAlarmDeviceAddress(), request.peerAddress)) {
            counters.alarmsForeign.fetch_add(1, std::memory_order_relaxed);
            if (foreignAlarms++ == 0) {
                firstForeign = alarm.GetAlarmDeviceAddress();
            }
            return;
        }
        if (!mapper) {
            return;
        }
        const auto keys =
            mapper->GetDeviceKeys(alarm.GetAlarmDeviceAddress(), alarm.GetAlarmChannel());
        if (keys.empty()) {
            counters.alarmsUnmapped.fetch_add(1, std::memory_order_relaxed);
        } else {
            ++mappedAlarms;
            if (untimed && untimedAlarms++ == 0) {
                // Only alarms that become events are sent with the receipt time.
                firstBadTime = badTime;
            }
        }
        for (const std::string& key : keys) {
            events.push_back(alarm);
            events.back().SetDeviceKey(key);
        }
        if (events.size() >= kPublishBatchEvents) {
            publishBatch();
        }
    };
    if (root.isObject()) {
        for (const std::string& name : root.getMemberNames()) {
            readMember(name, root[name]);
        }
    } else if (root.isArray()) {
        for (Json::ArrayIndex i = 0; i < root.size(); ++i) {
            readMember(FormatString("[%u]", i), root[i]);
        }
    }
    log.Finish();
    if (foreignAlarms > 0) {
        SX_LOG(
            "WARN - Dropped %zu alarm(s) from %s that name another device (the first: "
            "'%s')\r\n",
            foreignAlarms, EscapeForLog(request.peerAddress).c_str(), ForLog(firstForeign).c_str());
    }
    if (untimedAlarms > 0) {
        SX_LOG(
            "WARN - %zu alarm(s) without a readable EventTime (the first: '%s'): the time of "
            "receipt %s is sent instead.\r\n",
            untimedAlarms, ForLog(firstBadTime).c_str(), receiptTime.c_str());
    }

    publishBatch();
    if (eventCount > 0 && durable && !forwarding) {
        // Durable delivery promises that an answered alarm is stored: while
        // forwarding is not running (starting, stopped, stopping) nothing is,
        // so the device must send it again.
        counters.storeFailures.fetch_add(1, std::memory_order_relaxed);
        CHttpResult result(400);
        result.SetExtra("Error", "Forwarding is not running");
        SendResult(request.socket, result);
        SX_LOG("ERROR - Alarm events not stored: forwarding is not running (%zu)\r\n", eventCount);
        return 0;
    }
    if (storeFailed) {
        // Durable delivery could not store the events: the device must see
        // that this report was not taken (batches stored before the fault go
        // out too; the device's resend makes them arrive twice at worst).
        counters.storeFailures.fetch_add(1, std::memory_order_relaxed);
        CHttpResult result(400);
        result.SetExtra("Error", "The events could not be stored");
        SendResult(request.socket, result);
        SX_LOG("ERROR - Error raised when store alarm events (%zu)\r\n", eventCount);
        return 0;
    }
    if (!forwarding && mappedAlarms > 0) {
        // Memory delivery takes alarms while stopped and lets them go: the
        // window tells the operator how many went nowhere.
        counters.alarmsNotForwarded.fetch_add(mappedAlarms, std::memory_order_relaxed);
    }
    SendResult(request.socket, CHttpResult(200));
    return 0;
}
