#include "delivery/mirel_event_sender.h"

#include <json/json.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <sstream>

#include "delivery/alarm_event_data.h"
#include "foundation/date_time.h"
#include "foundation/logger.h"
#include "foundation/multi_lang.h"
#include "foundation/string_util.h"
#include "foundation/text_codec.h"
#include "net/http_reader.h"
#include "net/my_http.h"
#include "net/simple_http_parser.h"
#include "net/url_formatter.h"

namespace {

constexpr size_t kTokenShownChars = 4;
// The event server wants to know what kind of client logs in.
constexpr const char* kClientHeaderLine = "x-client-type: alarm-agent\r\n";

// The token as the log may show it.
std::string ShortToken(const std::string& token) {
    return token.size() <= kTokenShownChars ? std::string(token.size(), '*')
                                            : token.substr(0, kTokenShownChars) + "...";
}

bool IsControlByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// The length of an auth-token key ("auth_token", "AUTH-TOKEN", "x-auth-token",
// "authtoken" in any case) starting at `at`, 0 when none starts there.
size_t TokenKeyLength(const std::string& text, size_t at) {
    constexpr std::string_view kAuth = "auth";
    constexpr std::string_view kToken = "token";
    if (text.size() - at < kAuth.size() || !EqualsNoCase(text.substr(at, kAuth.size()), kAuth)) {
        return 0;
    }
    size_t next = at + kAuth.size();
    if (next < text.size() && (text[next] == '_' || text[next] == '-')) {
        ++next;
    }
    if (text.size() - next < kToken.size() ||
        !EqualsNoCase(text.substr(next, kToken.size()), kToken)) {
        return 0;
    }
    return next + kToken.size() - at;
}

// Masks the value after every auth-token key written as text: a JSON member
// (also inside an escaped JSON string), a query parameter or a header line.
void MaskTokenValues(std::string& text) {
    // JSON allows line ends around its colon; a header or query value ends at one.
    constexpr std::string_view kBlanks = " \t";
    constexpr std::string_view kJsonBlanks = " \t\r\n";
    for (size_t at = 0; at < text.size(); ++at) {
        const size_t keyLength = TokenKeyLength(text, at);
        if (keyLength == 0) {
            continue;
        }
        size_t next = at + keyLength;
        bool quotedKey = false;      // a JSON member name
        bool escapedQuotes = false;  // the JSON sits inside a JSON string
        if (text.compare(next, 2, "\\\"") == 0) {
            next += 2;
            quotedKey = escapedQuotes = true;
        } else if (next < text.size() && text[next] == '"') {
            ++next;
            quotedKey = true;
        }
        const std::string_view blanks = quotedKey ? kJsonBlanks : kBlanks;
        next = text.find_first_not_of(blanks, next);
        if (next == std::string::npos || (text[next] != ':' && text[next] != '=')) {
            continue;
        }
        next = text.find_first_not_of(blanks, next + 1);
        if (next == std::string::npos) {
            break;
        }
        // An array or object is the JSON pass's; a quote after a bare key
        // closes the text around it ("... auth_token:", "x": 1), no value.
        if (text[next] == '[' || text[next] == '{' || (!quotedKey && text[next] == '"')) {
            continue;
        }
        size_t start = next;
        size_t end = std::string::npos;
        if (escapedQuotes && text.compare(next, 2, "\\\"") == 0) {
            start = next + 2;
            end = text.find("\\\"", start);
        } else if (text[next] == '"') {
            start = next + 1;
            for (end = start; end < text.size() && text[end] != '"'; ++end) {
                if (text[end] == '\\') {
                    ++end;  // an escaped character never ends the value
                }
            }
        } else {
            end = text.find_first_of("&,;}] \t\r\n\"", start);
        }
        end = std::min(end, text.size());
        if (end <= start) {
            continue;
        }
        const std::string shown = ShortToken(text.substr(start, end - start));
        text.replace(start, end - start, shown);
        at = start + shown.size() - 1;
    }
}

// Sets the values of auth-token members, at any depth and whatever the
// escaping of their names, to their shown form. True when one was not shown
// that way yet.
bool MaskJsonValue(Json::Value& value) {
    bool found = false;
    if (value.isObject()) {
        for (const std::string& name : value.getMemberNames()) {
            Json::Value& member = value[name];
            if (TokenKeyLength(name, 0) == name.size() ||
                (name.size() > 2 && TokenKeyLength(name, 2) == name.size() - 2 &&
                 EqualsNoCase(name.substr(0, 2), "x-"))) {
                Json::StreamWriterBuilder compact;
                compact["indentation"] = "";
                const std::string shown = ShortToken(
                    member.isString() ? member.asString() : Json::writeString(compact, member));
                // A value the text pass already masked needs no rewrite.
                found = found || !member.isString() || member.asString() != shown;
                member = shown;
            } else {
                found = MaskJsonValue(member) || found;
            }
        }
    } else if (value.isArray()) {
        for (Json::Value& item : value) {
            found = MaskJsonValue(item) || found;
        }
    }
    return found;
}

bool ParseJson(const std::string& text, Json::Value& root, std::string& errors);

// A JSON body (the text after a header block, or the whole text) that holds an
// auth-token member is replaced by its masked form, however it wrote the token.
void MaskJsonTokens(std::string& text) {
    const size_t blankLine = text.find("\r\n\r\n");
    const size_t bodyStart = blankLine == std::string::npos ? 0 : blankLine + 4;
    Json::Value root;
    std::string errors;
    if (text.find_first_of("{[", bodyStart) == std::string::npos ||
        !ParseJson(text.substr(bodyStart), root, errors) || !MaskJsonValue(root)) {
        return;
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    // The line ends after the document stay, so the log line keeps its shape.
    const size_t bodyEnd = text.find_last_not_of(" \t\r\n");
    const size_t bodyLength =
        bodyEnd == std::string::npos || bodyEnd < bodyStart ? 0 : bodyEnd + 1 - bodyStart;
    text.replace(bodyStart, bodyLength, Json::writeString(writer, root));
}

// Truth of a JSON value: true, non-zero numbers, non-empty strings, arrays
// and objects.
bool IsTruthy(const Json::Value& value) {
    switch (value.type()) {
        case Json::booleanValue:
            return value.asBool();
        case Json::intValue:
            return value.asInt64() != 0;
        case Json::uintValue:
            return value.asUInt64() != 0;
        case Json::realValue:
            return value.asDouble() != 0.0;
        case Json::stringValue:
            return !value.asString().empty();
        case Json::arrayValue:
        case Json::objectValue:
            return value.size() != 0;
        default:
            return false;
    }
}

bool ParseJson(const std::string& text, Json::Value& root, std::string& errors) {
    try {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        Json::Reader reader;
        if (!reader.parse(text, root)) {
            errors = reader.getFormattedErrorMessages();
            return false;
        }
#pragma GCC diagnostic pop
        return true;
    } catch (const std::exception& e) {
        errors = e.what();
        return false;
    }
}

// The values of a login answer.
struct LoginAnswer {
    bool success = false;
    int code = -1;
    std::string authToken;
    int apiSerial = -1;
    int vmsId = -1;
    int userSerial = -1;
    bool utc = false;

    bool Accepted() const {
        return success && code == 200 && !authToken.empty() && apiSerial >= 0 && vmsId >= 0 &&
               userSerial >= 0;
    }
};

// Reads the answer's members by name in any case. Throws Json::Exception
// when a value does not convert to the type wanted.
void ReadLoginAnswer(const Json::Value& root, LoginAnswer& answer) {
    if (!root.isObject()) {
        return;  // an array's elements have no names to match
    }
    for (const std::string& name : root.getMemberNames()) {
        const Json::Value& value = root[name];
        if (EqualsNoCase(name, "success")) {
            answer.success = IsTruthy(value);
        } else if (EqualsNoCase(name, "code")) {
            answer.code = value.asInt();
        } else if (EqualsNoCase(name, "message") || EqualsNoCase(name, "detail")) {
            (void)value.asString();
        } else if (EqualsNoCase(name, "results") && value.isObject()) {
            for (const std::string& field : value.getMemberNames()) {
                const Json::Value& item = value[field];
                if (EqualsNoCase(field, "auth_token")) {
                    answer.authToken = item.asString();
                } else if (EqualsNoCase(field, "api_serial")) {
                    answer.apiSerial = item.asInt();
                } else if (EqualsNoCase(field, "vms_id")) {
                    answer.vmsId = item.asInt();
                } else if (EqualsNoCase(field, "user_serial")) {
                    answer.userSerial = item.asInt();
                } else if (EqualsNoCase(field, "utc")) {
                    answer.utc = item.asInt() != 0;
                }
            }
        }
    }
}

}  // namespace

std::string MaskAuthToken(const std::string& text, const std::string& token) {
    std::string masked = text;
    if (!token.empty()) {
        // The token as it is, and as JSON or a URI would carry it.
        for (const std::string& form : {token, EscapeJson(token), PercentEncode(token)}) {
            const std::string shown = ShortToken(token);
            for (size_t at = masked.find(form); at != std::string::npos;
                 at = masked.find(form, at + shown.size())) {
                masked.replace(at, form.size(), shown);
            }
        }
    }
    MaskTokenValues(masked);
    MaskJsonTokens(masked);
    return masked;
}

CMirelEventSender::CMirelEventSender(HttpTarget target, const CMultiLang* texts)
    : target_(std::move(target)), texts_(texts) {}

std::string CMirelEventSender::GetDisplayName() const {
    return FormatString("MIREL event server [%s:%d]", UrlHost(target_.host).c_str(), target_.port);
}

void CMirelEventSender::ClearLogin() {
    loggedIn_ = false;
    authToken_.clear();
    apiSerial_ = -1;
    vmsId_ = -1;
    userSerial_ = -1;
    utc_ = false;
}

bool CMirelEventSender::Connect(CMyHttp& connection) {
    // A login or a logout is one exchange: the target's overall limit starts
    // here and holds for its request and answer too (SendRawRequest).
    connection.SetTimeLimit(target_.exchangeTimeoutMs);
    return target_.port != 0 &&
           connection.Connect(target_.host, target_.port, kConnectTimeoutSec, target_.useTls);
}

bool CMirelEventSender::SendRawRequest(CMyHttp& connection, const std::string& method,
                                       const std::string& path, const std::string& extraHeaders,
                                       std::string& response) {
    const std::string request =
        EqualsNoCase(method, "DELETE")
            ? FormatString("DELETE %s HTTP/1.1\r\n%sHost: %s\r\n\r\n", path.c_str(),
                           extraHeaders.c_str(), UrlHost(target_.host).c_str())
            : FormatString(
                  "%s %s HTTP/1.1\r\n%sAccept: */*\r\nUser-Agent: Qelt\r\nHost: "
                  "%s\r\nConnection: Keep-Alive\r\n\r\n",
                  method.c_str(), path.c_str(), extraHeaders.c_str(),
                  UrlHost(target_.host).c_str());
    if (connection.Send(request.data(), static_cast<int>(request.size())) !=
        static_cast<int>(request.size())) {
        return false;
    }
    return connection.RecvResponse(response, kRawRequestTimeoutSec);
}

bool CMirelEventSender::Login() {
    const time_t now = clock_(nullptr);
    if (loggedIn_) {
        if (now - loginTime_ < kLoginLifetimeSec) {
            return true;
        }
        ClearLogin();
    }
    lastLoginResponse_.clear();
    CMyHttp connection;
    if (!Connect(connection)) {
        SX_LOG("ERROR - Can't connect to %s\r\n", GetDisplayName().c_str());
        return false;
    }
    const std::string headers =
        FormatString("x-account-id: %s\r\nx-account-pass: %s\r\nx-account-group: group1\r\n",
                     target_.loginId.c_str(), target_.password.c_str()) +
        kClientHeaderLine;
    std::string response;
    const bool sent = SendRawRequest(connection, "GET", kLoginPath, headers, response);
    connection.Close();
    if (!sent) {
        SX_LOG("ERROR - Error raised when login request to %s\r\n", GetDisplayName().c_str());
        return false;
    }
    lastLoginResponse_ = response;

    // The login answer must say how long it is: a chunked answer is refused.
    CSimpleHttpParser parser(response);
    if (parser.GetStatusCode() != 200 || FindContentLength(response) == 0) {
        SX_LOG("ERROR - Login reponse code error.\r\nresp=%s\r\n",
               EscapeForLog(MaskAuthToken(response)).c_str());
        return false;
    }
    const std::string body = parser.GetBody();
    Json::Value root;
    std::string errors;
    if (!ParseJson(body, root, errors)) {
        SX_LOG("ERROR - Error rarised when parse json data.(%s)\r\n",
               EscapeForLog(MaskAuthToken(errors)).c_str());
        return false;
    }
    LoginAnswer answer;
    bool converted = true;
    try {
        ReadLoginAnswer(root, answer);
    } catch (const std::exception&) {
        converted = false;
    }
    if (!converted || !answer.Accepted()) {
        SX_LOG("ERROR - Error raised when parse response fromm %s.\r\nContents=%s\r\n",
               GetDisplayName().c_str(), EscapeForLog(MaskAuthToken(body)).c_str());
        return false;
    }
    // The token goes into header lines and the event URI: a control byte in it
    // could end a line and smuggle a request of the server's choosing.
    if (std::any_of(answer.authToken.begin(), answer.authToken.end(), IsControlByte)) {
        SX_LOG("ERROR - Login answer from %s holds an auth token with control bytes.\r\n",
               GetDisplayName().c_str());
        return false;
    }
    authToken_ = answer.authToken;
    apiSerial_ = answer.apiSerial;
    vmsId_ = answer.vmsId;
    userSerial_ = answer.userSerial;
    utc_ = answer.utc;
    SX_LOG(
        "INFO - Login successed. auth_token=%s, api_serial=%d, vms_id=%d, user_serial=%d, "
        "utc=%d\r\n",
        ShortToken(authToken_).c_str(), apiSerial_, vmsId_, userSerial_, utc_ ? 1 : 0);
    loggedIn_ = true;
    loginTime_ = now;
    return true;
}

bool CMirelEventSender::Logout() {
    if (!loggedIn_) {
        return true;
    }
    if (clock_(nullptr) - loginTime_ >= kLoginLifetimeSec) {
        ClearLogin();
        return true;
    }
    CMyHttp connection;
    if (!Connect(connection)) {
        SX_LOG("ERROR - Can't connect to %s\r\n", GetDisplayName().c_str());
        ClearLogin();
        return false;
    }
    std::string response;
    const bool sent =
        SendRawRequest(connection, "DELETE", kLogoutPath,
                       FormatString("x-auth-token: %s\r\n", authToken_.c_str()), response);
    connection.Close();
    if (!sent) {
        SX_LOG("ERROR - Error raised when logout request to %s\r\n", GetDisplayName().c_str());
    }
    ClearLogin();
    return sent;
}

std::string CMirelEventSender::BuildEventTime(const CAlarmEventData& event) const {
    SystemTime fields = TimeToLocalSystemTime(static_cast<time_t>(event.GetEventTimeValue()));
    if (!utc_) {
        fields = TimeToLocalSystemTime(UtcToTime(fields));
    }
    // The server reads a fixed year-first form whatever this host's locale is.
    return FormatDateTime(fields, 1);
}

std::string CMirelEventSender::BuildEventBody(const CAlarmEventData& event) const {
    const std::string message =
        texts_ ? texts_->GetText(event.GetAlarm() ? kAlarmRaisedText : kAlarmClearedText)
               : std::string();
    const std::string body = FormatString(
        "{\r\n\t\"camera_id\": \"%s\",\r\n\t\"event_id\": %d,\r\n\t\"event_time\": "
        "\"%s.000\",\r\n\t\"event_msg\": \"%s\",\r\n\t\"event_status\": %d\r\n}",
        EscapeJson(event.GetDeviceKey()).c_str(), kEventId, BuildEventTime(event).c_str(),
        EscapeJson(message).c_str(), event.GetAlarm() ? 1 : 0);
    return MbcsToUtf8(body);
}

bool CMirelEventSender::SendAlarmEvent(CAlarmEventData event) {
    lastResponse_.clear();
    lastFailureCode_ = kTransportFailure;
    postReachedServer_ = false;
    loginRefused_ = false;
    // A server that restarted meanwhile no longer knows the token: a 401 to
    // the post gets one fresh login and one more try.
    for (int attempt = 0; attempt < kPostAttempts; ++attempt) {
        if (!Login()) {
            // A server that answered the login with a refusal names its code.
            const int code = lastLoginResponse_.empty()
                                 ? 0
                                 : CSimpleHttpParser(lastLoginResponse_).GetStatusCode();
            if (code > 0 && code != 200) {
                lastFailureCode_ = code;
            }
            loginRefused_ = code > 0;
            ClearLogin();
            SX_LOG("ERROR - Error raised when login to %s", GetDisplayName().c_str());
            return false;
        }
        // The event time follows the clock of the server the login reached.
        const std::string body = BuildEventBody(event);
        ++apiSerial_;
        // Bytes of the token outside the URI-safe set travel percent-encoded.
        const std::string uri =
            FormatString(kEventPathFormat, PercentEncode(authToken_).c_str(), apiSerial_);
        std::string response;
        bool requestSent = false;
        const bool answered = target_.Post(uri, body, response, &requestSent);
        postReachedServer_ = postReachedServer_ || requestSent || answered;
        if (!answered) {
            // The token may be what failed: the next try logs in afresh.
            ClearLogin();
            SX_LOG("ERROR - Error raised when vca event request to %s\r\n",
                   GetDisplayName().c_str());
            return false;
        }
        lastResponse_ = std::move(response);
        if (CSimpleHttpParser(lastResponse_).GetStatusCode() != kStaleTokenStatus ||
            attempt + 1 == kPostAttempts) {
            break;
        }
        SX_LOG("WARN - %s refused the login token (401): logging in again\r\n",
               GetDisplayName().c_str());
        ClearLogin();
    }
    Logout();
    return true;
}
