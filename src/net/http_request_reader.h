#pragma once
// CHttpRequestReader: assembles one HTTP request from bytes as they arrive,
// without a socket and without waiting. The server's I/O thread feeds it what
// a non-blocking read gave; a test or a fuzz target feeds it any split of any
// bytes. It takes the header block (up to and including the blank line), then
// a Content-Length or chunked body, within the limits given at construction.
//
// The header block is read strictly, so that where this request ends is never
// in doubt (a proxy in front of us that reads the same bytes otherwise would
// let a second request hide in the body): every line ends in CR LF; the
// request line is method, target and HTTP/1.0 or HTTP/1.1 (another version
// "HTTP/d.d" is refused with 505); a header line is a name without blanks, a
// colon and a value, never a continuation (a line starting with a blank);
// Content-Length is digits only, repeated only with the same value;
// Transfer-Encoding is "chunked" alone, in an HTTP/1.1 request without
// Content-Length (any other coding is refused with 501: this server decodes
// none, so "gzip, chunked" is 501 too). Everything else that breaks these
// rules is refused with 400.
//
// Time limits are not its business: the caller knows when bytes arrived and
// ends a request that takes too long.
//
// A plain value used by one thread at a time; no lock, no log line.

#include <cstddef>
#include <string>
#include <string_view>

class CHttpRequestReader {
  public:
    static constexpr size_t kDefaultMaxHeaderBytes = 4095;  // header block with its blank line
    static constexpr size_t kDefaultMaxBodyBytes = 1 << 20;
    static constexpr size_t kMaxChunkLineBytes = 255;  // a chunk-size line with its extensions

    struct Limits {
        size_t maxHeaderBytes = kDefaultMaxHeaderBytes;
        size_t maxBodyBytes = kDefaultMaxBodyBytes;  // decoded body bytes
    };

    enum class State {
        kHeader,    // the header block is not complete yet
        kBody,      // header complete, body bytes still to come
        kComplete,  // a whole request: GetHeader and GetBody hold it
        kFailed,    // GetFailureCode and GetFailureReason say why
    };

    CHttpRequestReader() = default;
    explicit CHttpRequestReader(const Limits& limits) : limits_(limits) {}

    // Takes bytes of the request. Returns how many were used: all of them until
    // the request is complete, then none (bytes after the request belong to
    // the next one, which needs Reset first). Nothing is taken once failed.
    size_t Feed(std::string_view bytes);

    // Forgets the request, for the next one on the same connection.
    void Reset();

    State GetState() const { return state_; }
    bool HasStarted() const { return started_; }  // any byte taken since Reset
    bool IsHeaderComplete() const { return state_ != State::kHeader && headerEnd_ != 0; }
    // The answer the failure calls for: 400 (malformed header block or chunked
    // body), 413 (body over the limit), 431 (header block over the limit), 501
    // (a transfer coding other than chunked) or 505 (an HTTP version other
    // than 1.0 and 1.1); 0 while not failed.
    int GetFailureCode() const { return failureCode_; }
    const char* GetFailureReason() const { return failureReason_; }

    // The header block, blank line included (valid once the header is complete).
    const std::string& GetHeader() const { return header_; }
    // The decoded body (valid once complete).
    const std::string& GetBody() const { return body_; }

    // True when the header asked for "Expect: 100-continue" and a body is
    // still to come: the client waits for an interim answer before sending it.
    bool ExpectsContinue() const { return expectsContinue_; }
    // True when the request line so far names the HEAD method (any letter
    // case, as the routing reads it): its answer is the header block alone.
    bool IsHead() const;
    // True when the client allows the connection to carry another request:
    // HTTP/1.1 without "Connection: close", or "Connection: keep-alive".
    bool AllowsKeepAlive() const { return allowsKeepAlive_; }

  private:
    enum class BodyMode { kNone, kLength, kChunkSize, kChunkData, kChunkDataEnd, kTrailer };

    size_t FeedHeader(std::string_view bytes);
    size_t FeedBody(std::string_view bytes);
    // Reads one CR LF terminated line into lineBuffer_; returns bytes used and
    // sets `complete` when the line end was found.
    size_t TakeLine(std::string_view bytes, bool& complete);
    // Checks the complete header block and starts its body, or fails.
    void StartBody();
    bool TakeChunkSize();
    void Fail(int code, const char* reason);

    Limits limits_;
    State state_ = State::kHeader;
    bool started_ = false;
    int failureCode_ = 0;
    const char* failureReason_ = "";
    std::string header_;
    size_t headerEnd_ = 0;
    std::string body_;
    BodyMode bodyMode_ = BodyMode::kNone;
    size_t remaining_ = 0;  // bytes of the current length body or chunk still due
    std::string lineBuffer_;
    size_t trailerBytes_ = 0;
    bool expectsContinue_ = false;
    bool allowsKeepAlive_ = false;
};
