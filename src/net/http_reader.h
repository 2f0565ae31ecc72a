#pragma once
// The HTTP message readers shared by the client (CMyHttp) and the embedded
// server: the header block (found by peeking, so exactly the header block is
// consumed), a body of known length, and a chunked body. They read through an
// IHttpStream and never own it; they take no lock.
//
// Every limit of the readers is a field of HttpReaderLimits whose default is
// the named constant next to it; callers that need other bounds (tests, the
// server's request size limit) pass their own copy.

#include <climits>
#include <cstddef>
#include <string>
#include <string_view>

class IHttpStream;

struct HttpReaderLimits {
    static constexpr size_t kHeaderPeekMax = 4095;       // bytes examined for the blank line
    static constexpr int kHeaderTries = 100;             // peeks before giving up
    static constexpr int kRetryPauseMs = 10;             // pause between peeks / body pieces
    static constexpr size_t kBodyPieceMax = 7999;        // bytes per body read
    static constexpr long kBodyBytesPerTry = 7000;       // body try limit = length / this ...
    static constexpr int kBodyMinTries = 100;            // ... but at least this
    static constexpr long kBodyMax = LONG_MAX;           // largest Content-Length body read
    static constexpr size_t kChunkLinePeekMax = 255;     // bytes examined for a chunk-size line
    static constexpr int kChunkLineTries = 100;          // peeks for one chunk-size line
    static constexpr size_t kChunkPieceMax = 7999;       // bytes per chunk-data read
    static constexpr size_t kChunkedBodyMax = 16 << 20;  // whole decoded chunked body

    size_t headerPeekMax = kHeaderPeekMax;
    int headerTries = kHeaderTries;
    int retryPauseMs = kRetryPauseMs;
    size_t bodyPieceMax = kBodyPieceMax;
    long bodyBytesPerTry = kBodyBytesPerTry;
    int bodyMinTries = kBodyMinTries;
    long bodyMax = kBodyMax;
    size_t chunkLinePeekMax = kChunkLinePeekMax;
    int chunkLineTries = kChunkLineTries;
    size_t chunkPieceMax = kChunkPieceMax;
    size_t chunkedBodyMax = kChunkedBodyMax;
};

// Reads the header block (up to and including the blank line) into `header`
// and its Content-Length value into `contentLength` (0 when absent). Each wait
// is limited to `timeoutSec`. Returns the header length, 0 on failure (the
// block is incomplete within the peek window or the tries, or the stream
// closed or timed out). A block that fills the whole peek window without its
// blank line is logged.
int ReadHttpHeader(IHttpStream& stream, std::string& header, long& contentLength, int timeoutSec,
                   const HttpReaderLimits& limits = HttpReaderLimits{});

// Reads exactly `length` body bytes into `body`. False when the stream closes,
// times out or the try limit is reached first (`body` then holds what arrived),
// and, with a log line and nothing read, when `length` is over bodyMax.
bool ReadHttpBody(IHttpStream& stream, std::string& body, long length, int timeoutSec,
                  const HttpReaderLimits& limits = HttpReaderLimits{});

// Reads a chunked body and stores the decoded data in `body`. A chunk of any
// size is read as long as the whole body stays within chunkedBodyMax; each read
// waits at most `timeoutSec` and must bring bytes. Chunk extensions are
// ignored; the last chunk's CR LF and any trailer lines are left unread.
// False when no data chunk arrives, a read fails, a size line is not a hex
// number (or is missing), chunk data is not followed by CR LF, or the body
// would grow beyond chunkedBodyMax; all but a failed read are logged.
bool ReadHttpBodyChunked(IHttpStream& stream, std::string& body, int timeoutSec,
                         const HttpReaderLimits& limits = HttpReaderLimits{});

// Header lines by name (case-insensitive), skipping the start line. The value
// is the text after the colon with surrounding blanks removed. False when no
// line has that name.
bool FindHttpHeader(std::string_view header, std::string_view name, std::string& value);

// The decimal value of the first Content-Length line (leading blanks skipped,
// digits read as far as they go); 0 when there is none.
long FindContentLength(std::string_view header);

// True when a Transfer-Encoding line lists "chunked" (any case).
bool IsChunkedTransfer(std::string_view header);
