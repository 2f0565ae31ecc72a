/*
 * Checks one publish target step by step, as delivery would reach it, and turns the first step
 * that fails into a sentence for the caller. Run first validates the URL and derives the account.
 * It then probes a plain TCP connection with ProbeTcp and, when the account uses TLS, runs a
 * handshake on its own CSecureSock. Last, it logs in and out with a CMirelEventSender. Each
 * failure returns at once with ok still false, and a refused login is worded by
 * DescribeLoginRefusal from the HTTP status and the server's words that ServerWords picks out of
 * the body.
 */
#include "delivery/target_check.h"

#include <json/json.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>

#include "config/alarm_event_publisher_item.h"
#include "delivery/alarm_event_publisher.h"
#include "delivery/mirel_event_sender.h"
#include "foundation/string_util.h"
#include "foundation/unique_fd.h"
#include "net/secure_sock.h"
#include "net/simple_http_parser.h"
#include "net/url_formatter.h"

namespace {

// A plain TCP connection to host:port within `timeoutMs`; on failure `why`
// says what went wrong (name not resolved, refused, timed out, ...).
bool ProbeTcp(const std::string& host, uint16_t port, int timeoutMs, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;  // IPv6 targets too, as delivery reaches them
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // The port goes in as a service string so getaddrinfo fills it into each address; only the
    // first address of the list is tried below.
    const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (resolved != 0 || found == nullptr) {
        why = std::string("the host name cannot be resolved (") + ::gai_strerror(resolved) + ")";
        return false;
    }
    // Owns the list from here on, so every later return frees it; found stays valid while
    // addresses lives.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    const CUniqueFd socket{
        ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (socket.Get() < 0) {
        why = std::string("no socket (") + std::strerror(errno) + ")";
        return false;
    }
    if (::connect(socket.Get(), found->ai_addr, found->ai_addrlen) == 0) {
        return true;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect; any other errno is reported as
    // it stands.
    if (errno != EINPROGRESS) {
        why = std::strerror(errno);
        return false;
    }
    pollfd writable{socket.Get(), POLLOUT, 0};
    // The socket turns writable once the connect has finished, whether it succeeded or not, so the
    // outcome must still be read from SO_ERROR.
    const int ready = ::poll(&writable, 1, timeoutMs);
    if (ready == 0) {
        why = FormatString("no answer within %d ms", timeoutMs);
        return false;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    // A failed poll or getsockopt leaves its errno as the error, so it is reported the same way as
    // a refused connection.
    if (ready < 0 || ::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
    }
    if (error != 0) {
        why = std::strerror(error);
        return false;
    }
    return true;
}

// The server's "code" and "message" members of a JSON answer, any letter case.
std::string ServerWords(const std::string& body) {
    Json::Value root;
    try {
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream in(body);
        // A body that is not JSON, or not an object, yields no words, and callers then add nothing
        // to their reason.
        if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) {
            return std::string();
        }
        std::string words;
        for (const std::string& name : root.getMemberNames()) {
            const Json::Value& value = root[name];
            // Each piece starts with a space: {"code": 401, "message": "bad password"} gives  code
            // 401 "bad password", with an integral code turned into text by asString.
            if (EqualsNoCase(name, "code") && (value.isIntegral() || value.isString())) {
                words += " code " + value.asString();
            } else if ((EqualsNoCase(name, "message") || EqualsNoCase(name, "detail")) &&
                       value.isString() && !value.asString().empty()) {
                words += " \"" + EscapeForLog(value.asString()) + "\"";
            }
        }
        return words;
    } catch (const std::exception&) {
        return std::string();
    }
}

}  // namespace

std::string CTargetCheck::DescribeLoginRefusal(const std::string& response) {
    CSimpleHttpParser parser(response);
    const int status = parser.GetStatusCode();
    const std::string words = ServerWords(parser.GetBody());
    // Any status but 200 is reported with its number: a 401 with the body above gives login
    // refused: HTTP 401; code 401 "bad password".
    if (status != 200) {
        return FormatString("login refused: HTTP %d", status) +
               (words.empty() ? std::string() : ";" + words);
    }
    // A 200 answer still counts as refused here because the sender's login failed, so the reason
    // says the answer held no usable login.
    return "login refused: the answer carries no valid login" +
           (words.empty() ? std::string() : " (server" + words + ")");
}

TargetCheckResult CTargetCheck::Run(const CAlarmEventPublisherItem& target) {
    TargetCheckResult result;
    // An empty problem means the URL is usable; otherwise the check stops before any network
    // access.
    const std::string problem = CheckServerUrl(target.GetTargetUrl());
    if (!problem.empty()) {
        result.reason = "the target URL cannot be used: " + problem;
        return result;
    }
    // The account delivery uses: an https:// URL is TLS, without a port 443.
    const HttpTarget account = CAlarmEventPublisher::GetAccount(target);
    const std::string& host = account.host;
    const std::string where = FormatString("%s:%u", UrlHost(host).c_str(), account.port);

    std::string why;
    // The bare TCP probe comes first so an unreachable host is told apart from a TLS or login
    // failure.
    if (!ProbeTcp(host, account.port, kConnectTimeoutMs, why)) {
        result.reason = "unreachable: no connection to " + where + " (" + why + ")";
        return result;
    }
    if (account.useTls) {
        // This connection only tells whether the handshake succeeds and why not; the sender below
        // connects on its own.
        CSecureSock tls;
        tls.SetUseTls(true);
        if (!tls.Connect(host, account.port, kConnectTimeoutMs)) {
            result.reason =
                "TLS failed with " + where + ": " +
                (tls.GetTlsFailure().empty() ? "handshake failed" : tls.GetTlsFailure());
            return result;
        }
    }

    CMirelEventSender sender(account);
    if (!sender.Login()) {
        // An empty last response means no answer arrived at all, which is reported apart from a
        // refusal.
        result.reason = sender.GetLastLoginResponse().empty()
                            ? "no login answer from " + where
                            : DescribeLoginRefusal(sender.GetLastLoginResponse());
        return result;
    }
    // A failing logout fails the whole check even after a good login.
    if (!sender.Logout()) {
        result.reason = "logged in, but the logout at " + where + " failed";
        return result;
    }
    result.ok = true;
    result.reason = "OK";
    return result;
}
