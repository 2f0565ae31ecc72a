#pragma once
// CHttpResult: the answer of the embedded HTTP server, a status code with
// optional named elements, sent as an XML result document:
//
//   <?xml version="1.0" encoding="EUC-KR"?>
//   <Result>
//   	<Code>200</Code>
//   	<Comment>OK</Comment>
//   	<Name>text</Name>          one line per extra element, sorted by name
//   </Result>
//
// Names and texts are written as they are (no escaping): callers put only
// their own plain texts into a result. Text is the process ANSI code page,
// which the header declares as EUC-KR.
//
// A plain value; the free send functions may be called from any thread on a
// socket that the caller owns. Sending never closes the socket. Inside the
// server's scope, bytes for a TLS connection go through its session.
//
// Every answer says whether the server keeps the connection: "Connection:
// close" unless a CHttpAnswerScope on the sending thread allows keep-alive.
// An answer to a HEAD request (the scope says so) is its header block alone,
// with the Content-Length of the body it leaves out.

#include <cstddef>
#include <map>
#include <string>

class CHttpResult {
  public:
    explicit CHttpResult(int code = 200) : code(code) {}

    // The reason phrase of `code` ("OK", "Bad Request", ...); "" for a code
    // outside the server's table.
    static const char* GetStatusText(int code);
    // The reason phrase of this result's code.
    const char* GetStatusText() const { return GetStatusText(code); }
    // "<code> <reason phrase>", e.g. "200 OK"; "418 " for a code outside the table.
    std::string GetStatusLine() const;
    // The document text, without the XML declaration and without a final line end.
    std::string ToXml() const;

    // Adds or replaces the extra element `name`.
    void SetExtra(const std::string& name, const std::string& text) { extras[name] = text; }

    int code;
    std::map<std::string, std::string> extras;  // sorted by name, byte order
};

// The XML declaration put before every document that has none.
inline constexpr const char kXmlResultProlog[] = "<?xml version=\"1.0\" encoding=\"EUC-KR\"?>\r\n";

// Where the answers on a connection go when their bytes must not be written
// to its socket directly: through the connection's TLS session. The server
// implements it; handlers reach it through their CHttpAnswerScope, never
// directly.
class CHttpAnswerSink {
  public:
    // Sends all `length` bytes within about `limitMs`. Returns as
    // sock::SendAll does: `length` when everything went out, less when the
    // time ran out, -1 on an error.
    virtual int SendAll(const void* data, size_t length, int limitMs) = 0;

  protected:
    ~CHttpAnswerSink() = default;
};

// Set by the server's worker around one request: tells the answers sent on
// this thread whether the connection stays open, whether they carry a body
// (not for HEAD) and, for a TLS connection, which sink carries the bytes
// meant for its socket; and records what was sent. One scope per thread at a
// time; it lives on the stack of that thread, and its sink outlives it.
class CHttpAnswerScope {
  public:
    explicit CHttpAnswerScope(bool keepAlive, bool headOnly = false);
    // Answers on `socket` go through `sink` (null: to the socket itself).
    CHttpAnswerScope(bool keepAlive, bool headOnly, int socket, CHttpAnswerSink* sink);
    ~CHttpAnswerScope();
    CHttpAnswerScope(const CHttpAnswerScope&) = delete;
    CHttpAnswerScope& operator=(const CHttpAnswerScope&) = delete;

    // The scope of the calling thread; null outside one.
    static CHttpAnswerScope* Current();

    bool KeepsAlive() const { return keepAlive_; }
    // True for the answer to a HEAD request: header block only.
    bool IsHeadOnly() const { return headOnly_; }
    // The sink for bytes meant for `socket`; null when they go to it directly.
    CHttpAnswerSink* SinkFor(int socket) const { return socket == sinkSocket_ ? sink_ : nullptr; }
    // The status code of the last answer sent in the scope; 0 when none was.
    int GetCode() const { return code_; }
    // True when an answer was sent and every answer went out whole, and, in a
    // HEAD scope, left its body out: a body after a HEAD answer would be read
    // as the next answer, so the connection cannot carry on.
    bool SentWhole() const { return code_ != 0 && whole_; }
    // Records one answer sent with `statusLine`, whether all of it went out
    // and whether it was its header block alone (SendHttpAnswer in a HEAD scope).
    void Record(const std::string& statusLine, bool whole, bool headerOnly = false);

  private:
    bool keepAlive_;
    bool headOnly_;
    int sinkSocket_ = -1;
    CHttpAnswerSink* sink_ = nullptr;
    int code_ = 0;
    bool whole_ = true;
    CHttpAnswerScope* outer_;
};

// Sends `length` bytes of an answer on `socket` within sock::kSendAllLimitMs:
// through the sink of the calling thread's scope when it has one for this
// socket (a TLS connection), else with sock::SendAll. Returns as SendAll does.
// Handlers that write an answer byte by byte use it instead of SendAll, so
// that the answer reaches a client over TLS too.
int SendAnswerBytes(int socket, const void* data, size_t length);

// The whole answer: "HTTP/1.1 <status line>", the `headerLines` (whole lines,
// each ending in CR LF), Content-Length (of `body`) and Connection headers, the
// blank line and `body`, which a HEAD scope leaves out.
std::string BuildHttpAnswer(const std::string& statusLine, const std::string& headerLines,
                            const std::string& body);
// Sends BuildHttpAnswer on `socket` with SendAnswerBytes, records it in the
// scope, and returns its result: the full length when everything was
// sent, less when the time ran out, -1 on an error. A handler that writes its
// own header lines answers with it, so that HEAD and keep-alive come out right.
int SendHttpAnswer(int socket, const std::string& statusLine, const std::string& headerLines,
                   const std::string& body);

// BuildHttpAnswer of an XML document: the `extraHeaders` (whole lines, each
// ending in CR LF) and Content-Type before the length, the declaration (unless
// the document starts with one) and the document as the body.
std::string BuildXmlResponse(const std::string& statusLine, const std::string& document,
                             const std::string& extraHeaders = std::string());
// Sends BuildXmlResponse on `socket` with SendAnswerBytes and returns its result:
// the full length when everything was sent, less when the time ran out, -1 on
// an error.
int SendXmlResponse(int socket, const std::string& statusLine, const std::string& document,
                    const std::string& extraHeaders = std::string());
// SendXmlResponse with the result's status line and document.
int SendResult(int socket, const CHttpResult& result);
