/*
 * Runs one post for the account on a client of its own. The overall limit is set before
 * connecting, authMethod picks how the credentials travel, and the connection is closed whatever
 * the outcome.
 */
#include "net/http_target.h"

#include "net/my_http.h"

bool HttpTarget::Post(const std::string& uri, const std::string& body, std::string& response,
                      bool* requestSent) const {
    // Cleared first, so a failed connect returns with it false.
    if (requestSent != nullptr)
        *requestSent = false;
    CMyHttp http;
    http.SetTimeLimit(exchangeTimeoutMs);
    if (!http.Connect(host, port, kConnectTimeoutSec, useTls))
        return false;

    bool posted = false;
    if (authMethod == kAuthBasic) {
        const std::string authorization = MakeBasicAuthHeader(loginId, password);
        if (http.IsConnected())
            posted = http.PostUri(uri, body, response, authorization);
    } else if (authMethod == kAuthDigest) {
        posted = http.PostUriUsingDigestAuth(uri, loginId, password, CMyHttp::kContentType, body,
                                             response, kDigestTimeoutSec);
    } else {
        // Credentials go in the query only when at least one of them is non-empty.
        const std::string target = (!loginId.empty() || !password.empty())
                                       ? AddCredentialsToUri(uri, loginId, password)
                                       : uri;
        if (http.IsConnected())
            posted = http.PostUri(target, body, response);
    }
    if (requestSent != nullptr)
        *requestSent = http.RequestSent();
    http.Close();
    return posted;
}
