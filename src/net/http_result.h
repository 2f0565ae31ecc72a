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
// socket that the caller owns. Sending never closes the socket.
//
// Every answer says whether the server keeps the connection: "Connection:
// close" unless a CHttpAnswerScope on the sending thread allows keep-alive.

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

// Set by the server's worker around one request: tells the answers sent on
// this thread whether the connection stays open, and records what was sent.
// One scope per thread at a time; it lives on the stack of that thread.
class CHttpAnswerScope {
  public:
    explicit CHttpAnswerScope(bool keepAlive);
    ~CHttpAnswerScope();
    CHttpAnswerScope(const CHttpAnswerScope&) = delete;
    CHttpAnswerScope& operator=(const CHttpAnswerScope&) = delete;

    // The scope of the calling thread; null outside one.
    static CHttpAnswerScope* Current();

    bool KeepsAlive() const { return keepAlive_; }
    // The status code of the last answer sent in the scope; 0 when none was.
    int GetCode() const { return code_; }
    // True when an answer was sent and every answer went out whole.
    bool SentWhole() const { return code_ != 0 && whole_; }
    // Records one answer sent with `statusLine` and whether all of it went out.
    void Record(const std::string& statusLine, bool whole);

  private:
    bool keepAlive_;
    int code_ = 0;
    bool whole_ = true;
    CHttpAnswerScope* outer_;
};

// The whole answer: "HTTP/1.1 <status line>", the `extraHeaders` (whole lines,
// each ending in CR LF), Content-Type, Content-Length and Connection headers,
// then the declaration (unless the document starts with one) and the document.
std::string BuildXmlResponse(const std::string& statusLine, const std::string& document,
                             const std::string& extraHeaders = std::string());
// Sends BuildXmlResponse on `socket` with sock::SendAll and returns its result:
// the full length when everything was sent, less when the time ran out, -1 on
// an error.
int SendXmlResponse(int socket, const std::string& statusLine, const std::string& document,
                    const std::string& extraHeaders = std::string());
// SendXmlResponse with the result's status line and document.
int SendResult(int socket, const CHttpResult& result);
