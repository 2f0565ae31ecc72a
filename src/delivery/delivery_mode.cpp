/*
 * Makes one exchange of one event for a target, shared by both delivery modes. The sender posts
 * the event while a thread log hold collects the lines. The outcome then sets the target's status
 * code, counters and last failure, and the hold goes to the runtime's success or failure handler.
 * The result tells the mode whether the event was delivered, answered with another code or failed,
 * and whether the request reached the server.
 */
#include "delivery/delivery_mode.h"

#include <ctime>

#include "delivery/mirel_event_sender.h"
#include "delivery/target_runtime.h"
#include "foundation/logger.h"
#include "foundation/string_util.h"
#include "foundation/text_codec.h"
#include "net/simple_http_parser.h"

namespace {

// The first error line the exchange held, without its line end.
std::string FirstErrorLine(const CThreadLogHold& hold) {
    // Held lines are scanned in order and only the first one starting with "ERROR" is taken; it is
    // cut at its line end, so "ERROR - x\r\n" gives "ERROR - x".
    for (const CThreadLogHold::Line& line : hold.GetLines()) {
        if (line.text.rfind("ERROR", 0) == 0) {
            return line.text.substr(0, line.text.find_first_of("\r\n"));
        }
    }
    return std::string();
}

// What a failed exchange ran into, from its code and its lines.
FailureKind KindOfFailure(const CThreadLogHold& hold, bool loginRefused) {
    for (const CThreadLogHold::Line& line : hold.GetLines()) {
        // A TLS rejection line outranks the login flag, so an exchange that logged both counts as
        // kTlsRejected.
        if (line.text.find("TLS certificate of ") != std::string::npos &&
            line.text.find(" rejected") != std::string::npos) {
            return FailureKind::kTlsRejected;
        }
    }
    return loginRefused ? FailureKind::kLoginRefused : FailureKind::kUnreachable;
}

}  // namespace

ExchangeResult ExchangeEvent(CTargetRuntime& runtime, CMirelEventSender& sender,
                             const CAlarmEventData& event) {
    static constexpr const char* kFunction = "CAlarmEventPublisher::OnEventDataSend";
    CTargetCounters& counts = runtime.Counters();
    ExchangeResult result;
    // The hold is created before the send so that the sender's own lines are captured for
    // FirstErrorLine, KindOfFailure and the runtime's handlers.
    CThreadLogHold hold;
    if (!sender.SendAlarmEvent(event)) {
        // A failed post still records whether it reached the server, while the outcome stays
        // kFailed and the code stays 0.
        result.reachedServer = sender.PostReachedServer();
        SX_LOG_AS(kFunction, "ERROR - Error raised when post uri (%d)\r\n", runtime.GetID());
        runtime.SetErrorCode(kStatusPostFailed);
        counts.failedAttempts.fetch_add(1, std::memory_order_relaxed);
        counts.lastErrorCode.store(sender.GetLastFailureCode(), std::memory_order_relaxed);
        counts.SetLastFailure(KindOfFailure(hold, sender.LoginWasRefused()),
                              FirstErrorLine(hold));
        runtime.OnExchangeFailed(hold);
        return result;
    }
    result.reachedServer = true;
    CSimpleHttpParser answer(sender.GetLastResponse());
    result.code = answer.GetStatusCode();
    // Only 200 counts as delivered; any other code, 503 for example, becomes kAnswered with status
    // kStatusBadAnswer, and the mode decides what follows.
    if (result.code == 200) {
        result.outcome = ExchangeResult::Outcome::kDelivered;
        runtime.SetErrorCode(kStatusErrorNone);
        counts.lastSuccessTime.store(static_cast<int64_t>(time(nullptr)),
                                     std::memory_order_relaxed);
        counts.SetLastFailure(FailureKind::kNone, std::string());
        runtime.OnExchangeSucceeded(hold);
        return result;
    }
    result.outcome = ExchangeResult::Outcome::kAnswered;
    runtime.SetErrorCode(kStatusBadAnswer);
    counts.failedAttempts.fetch_add(1, std::memory_order_relaxed);
    counts.lastErrorCode.store(result.code, std::memory_order_relaxed);
    // The server's text stays on this one line, without a token.
    const std::string body = answer.GetBody().empty()
                                 ? std::string()
                                 : EscapeForLog(MaskAuthToken(Utf8ToMbcs(answer.GetBody())));
    SX_LOG_AS(kFunction,
              "ERROR - Error raised when post uri (Response error return : %d (%s)) (%d)\r\n",
              result.code, body.c_str(), runtime.GetID());
    // The hold is still active, so the first held ERROR line may be the sender's own or the one
    // logged just above.
    counts.SetLastFailure(FailureKind::kServerAnswered, FirstErrorLine(hold));
    runtime.OnExchangeFailed(hold);
    return result;
}
