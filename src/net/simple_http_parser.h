#pragma once
// CSimpleHttpParser: the few fields of an HTTP message that this system reads.
// One parser serves both directions: the HTTP server parses each request's
// header block with it, and the clients parse each response (header block,
// blank line and body) with it.
//
// It recognises the methods GET, POST and HEAD, the status code of a response, the
// header fields Content-Type, Content-Length, Authorization and X-Forwarded-For,
// and the body. Lines are cut at "\n" and empty pieces are dropped, so blank
// lines inside a body are lost and only a "\r" line ends the header block.
// A header value is seen up to its first ":" only.
//
// The object is built from one text and never changes afterwards; it may be
// read from any thread.

#include <string>
#include <string_view>
#include <vector>

class CSimpleHttpParser {
  public:
    enum Method : int {
        kMethodOther = 0,  // any other method, and every response
        kMethodGet = 1,
        kMethodPost = 2,
        kMethodHead = 3,
    };

    // Parses `text` at once.
    explicit CSimpleHttpParser(std::string_view text);
    virtual ~CSimpleHttpParser() = default;

    // kMethodGet, kMethodPost, kMethodHead or kMethodOther.
    int GetMethod() const { return method_; }
    // "GET", "POST", "HEAD" or "" (the method as Digest checks hash it).
    std::string GetMethodText() const;
    // The request target of a GET, POST or HEAD request line, blanks inside kept.
    const std::string& GetUri() const { return uri_; }
    // The status code of a response's status line; 0 for requests.
    int GetStatusCode() const { return statusCode_; }
    const std::string& GetContentType() const { return contentType_; }
    // The value of Content-Length; 0 when absent or not a number.
    int GetContentLength() const { return contentLength_; }
    // Every line after the blank line, each followed by "\n".
    const std::string& GetBody() const { return body_; }
    const std::string& GetAuthorization() const { return authorization_; }
    // The last X-Forwarded-For value split at ","; the pieces keep their blanks.
    const std::vector<std::string>& GetForwardedFor() const { return forwardedFor_; }

  private:
    void Parse(std::string_view text);
    bool ParseFirstLine(const std::string& line);
    void ParseHeaderLine(const std::string& line);

    int method_ = kMethodOther;
    std::string uri_;
    int statusCode_ = 0;
    std::string contentType_;
    int contentLength_ = 0;
    std::string body_;
    std::string authorization_;
    std::vector<std::string> forwardedFor_;
};
