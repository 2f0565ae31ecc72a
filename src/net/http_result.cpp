/*
 * Formats and sends the embedded HTTP server's answers. CHttpResult turns a code and its extras
 * into an XML result document, with the reason phrase taken from a fixed table. The free functions
 * wrap a body in an HTTP/1.1 header block and send it. A thread-local pointer to the innermost
 * CHttpAnswerScope gives them the keep-alive, HEAD and TLS sink choices. SendHttpAnswer, which the
 * XML senders go through, records each answer back in that scope.
 */
#include "net/http_result.h"

#include <cstdlib>

#include "foundation/string_util.h"
#include "net/sock.h"

namespace {

struct StatusEntry {
    int code;
    const char* text;
};

// Searched linearly, in order; a code not listed here gets an empty reason phrase.
constexpr StatusEntry kStatusTable[] = {
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {415, "Unsupported Media Type"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
    {505, "HTTP Version Not Supported"},
};

// A document that already starts with "<?" carries its own declaration; one
// shorter than two characters always gets ours.
bool NeedsProlog(const std::string& document) {
    return document.size() < 2 || document[1] != '?';
}

constexpr const char kXmlContentTypeLine[] = "Content-Type: text/xml; charset=euc-kr\r\n";

// The innermost live scope on this thread; each scope saves the previous one in outer_, so nested
// scopes form a stack.
thread_local CHttpAnswerScope* currentAnswerScope = nullptr;

}  // namespace

const char* CHttpResult::GetStatusText(int code) {
    for (const StatusEntry& entry : kStatusTable) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    return "";
}

std::string CHttpResult::GetStatusLine() const {
    return FormatString("%d %s", code, GetStatusText());
}

std::string CHttpResult::ToXml() const {
    std::string xml = "<Result>\r\n";
    xml += FormatString("\t<Code>%d</Code>\r\n", code);
    xml += FormatString("\t<Comment>%s</Comment>\r\n", GetStatusText());
    for (const auto& [name, text] : extras) {
        xml += "\t<" + name + ">" + text + "</" + name + ">\r\n";
    }
    xml += "</Result>";
    return xml;
}

CHttpAnswerScope::CHttpAnswerScope(bool keepAlive, bool headOnly)
    : keepAlive_(keepAlive), headOnly_(headOnly), outer_(currentAnswerScope) {
    currentAnswerScope = this;
}

// With no sink, sinkSocket_ stays -1, so SinkFor sends every socket's bytes directly.
CHttpAnswerScope::CHttpAnswerScope(bool keepAlive, bool headOnly, int socket, CHttpAnswerSink* sink)
    : keepAlive_(keepAlive),
      headOnly_(headOnly),
      sinkSocket_(sink != nullptr ? socket : -1),
      sink_(sink),
      outer_(currentAnswerScope) {
    currentAnswerScope = this;
}

// Restores the enclosing scope, which only works if scopes end in the reverse order of their
// creation, as stack objects do.
CHttpAnswerScope::~CHttpAnswerScope() {
    currentAnswerScope = outer_;
}

CHttpAnswerScope* CHttpAnswerScope::Current() {
    return currentAnswerScope;
}

void CHttpAnswerScope::Record(const std::string& statusLine, bool whole, bool headerOnly) {
    // atoi reads the leading digits, so "404 Not Found" records 404; a line not starting with
    // digits records 0.
    code_ = std::atoi(statusLine.c_str());
    // Once false, whole_ stays false for the rest of the scope; in a HEAD scope an answer that
    // carried its body also clears it.
    whole_ = whole_ && whole && (!headOnly_ || headerOnly);
}

std::string BuildHttpAnswer(const std::string& statusLine, const std::string& headerLines,
                            const std::string& body) {
    const CHttpAnswerScope* scope = CHttpAnswerScope::Current();
    // Outside any scope the answer always says "Connection: close" and keeps its body.
    const bool keepAlive = scope != nullptr && scope->KeepsAlive();
    std::string response = FormatString(
        "HTTP/1.1 %s\r\n%sContent-Length: %zu\r\nConnection: %s\r\n\r\n", statusLine.c_str(),
        headerLines.c_str(), body.size(), keepAlive ? "keep-alive" : "close");
    // A HEAD answer still states the Content-Length of the body it drops.
    if (scope == nullptr || !scope->IsHeadOnly()) {
        response += body;
    }
    return response;
}

int SendAnswerBytes(int socket, const void* data, size_t length) {
    const CHttpAnswerScope* scope = CHttpAnswerScope::Current();
    // The sink is used only for the scope's own socket; other sockets are written directly.
    if (CHttpAnswerSink* sink = scope != nullptr ? scope->SinkFor(socket) : nullptr) {
        return sink->SendAll(data, length, sock::kSendAllLimitMs);
    }
    return sock::SendAll(socket, data, length);
}

int SendHttpAnswer(int socket, const std::string& statusLine, const std::string& headerLines,
                   const std::string& body) {
    const std::string response = BuildHttpAnswer(statusLine, headerLines, body);
    const int sent = SendAnswerBytes(socket, response.data(), response.size());
    if (CHttpAnswerScope* scope = CHttpAnswerScope::Current()) {
        // A short send or -1 never equals the size, so either marks the scope as not whole.
        scope->Record(statusLine, sent == static_cast<int>(response.size()), true);
    }
    return sent;
}

std::string BuildXmlResponse(const std::string& statusLine, const std::string& document,
                             const std::string& extraHeaders) {
    const std::string prolog = NeedsProlog(document) ? kXmlResultProlog : "";
    return BuildHttpAnswer(statusLine, extraHeaders + kXmlContentTypeLine, prolog + document);
}

int SendXmlResponse(int socket, const std::string& statusLine, const std::string& document,
                    const std::string& extraHeaders) {
    const std::string prolog = NeedsProlog(document) ? kXmlResultProlog : "";
    return SendHttpAnswer(socket, statusLine, extraHeaders + kXmlContentTypeLine,
                          prolog + document);
}

int SendResult(int socket, const CHttpResult& result) {
    return SendXmlResponse(socket, result.GetStatusLine(), result.ToXml());
}
