/*
 * Reads HTTP messages from an IHttpStream in three parts: the header block, a body of announced
 * length and a chunked body. It also looks up single header lines. The header reader and the
 * chunk-size reader both peek with PeekFor until their terminator shows within a fixed window,
 * then consume exactly the bytes up to it with ReadExactly, so nothing past the header or size
 * line leaves the stream. Callers read the header first, then choose ReadHttpBody or
 * ReadHttpBodyChunked from FindContentLength and IsChunkedTransfer. Every bound and retry count
 * comes from the HttpReaderLimits passed in, and no state is kept between calls.
 */
#include "net/http_reader.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "foundation/logger.h"
#include "foundation/string_util.h"
#include "net/http_stream.h"

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";

// PeekFor's results other than an offset.
constexpr long kStreamFailed = -1;
constexpr long kMarkerNotSeen = -2;  // the tries ran out
constexpr long kWindowFull = -3;     // the window filled up without the marker

unsigned ThreadId() {
    return static_cast<unsigned>(syscall(SYS_gettid));
}

void Pause(const HttpReaderLimits& limits) {
    if (limits.retryPauseMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(limits.retryPauseMs));
}

// Converts seconds to milliseconds for stream.Read, clamped so the product cannot overflow an int:
// 5 gives 5000, a negative value gives 0, and anything from INT_MAX / 1000 (2147483) up gives
// INT_MAX.
int ToMs(int timeoutSec) {
    return timeoutSec >= INT_MAX / 1000 ? INT_MAX : std::max(timeoutSec, 0) * 1000;
}

// Reads exactly `count` bytes into `out` (appending). The bytes were seen by a
// peek, so they are there; the loop only guards against sources that hand them
// out in pieces.
bool ReadExactly(IHttpStream& stream, std::string& out, size_t count, int timeoutMs, int tries) {
    const size_t start = out.size();
    // The buffer is grown to the full count first so reads land in place; after a short read it is
    // cut back to the bytes that arrived, so `out` never keeps unfilled bytes.
    out.resize(start + count);
    size_t got = 0;
    for (int attempt = 0; got < count && attempt < tries; ++attempt) {
        const int n = stream.Read(out.data() + start + got, count - got, false, timeoutMs);
        // A closed, failed or timed-out read ends the loop, and the count check below then returns
        // false.
        if (n < 1)
            break;
        got += static_cast<size_t>(n);
    }
    out.resize(start + got);
    return got == count;
}

// Peeks until `marker` shows up within the first `window` bytes. Returns the
// offset of the marker, kStreamFailed when the stream closed, failed or timed
// out, kMarkerNotSeen when the tries ran out, kWindowFull when the window
// filled up without it.
long PeekFor(IHttpStream& stream, std::string_view marker, size_t window, int tries, int timeoutMs,
             const HttpReaderLimits& limits) {
    // Each try peeks again from the start of the unread data, so the buffer only needs the
    // window's size, and a marker whose bytes arrived across several tries is found whole once its
    // last byte is in.
    std::vector<char> peeked(window);
    for (int attempt = 0; attempt < tries; ++attempt) {
        const int n = stream.Read(peeked.data(), window, true, timeoutMs);
        if (n < 1)
            return kStreamFailed;
        const std::string_view seen(peeked.data(), static_cast<size_t>(n));
        const size_t at = seen.find(marker);
        if (at != std::string_view::npos)
            return static_cast<long>(at);
        if (static_cast<size_t>(n) >= window)
            return kWindowFull;  // more peeks cannot see further
        Pause(limits);
    }
    return kMarkerNotSeen;
}

// A chunk-size line without its CR LF: hex digits, then optionally blanks and
// extensions after ";". False for anything else, and for sizes that do not fit.
bool ParseChunkSize(std::string_view line, size_t& size) {
    size = 0;
    size_t digits = 0;
    for (; digits < line.size(); ++digits) {
        const auto c = static_cast<unsigned char>(line[digits]);
        if (!std::isxdigit(c))
            break;
        const size_t value = std::isdigit(c) ? c - '0' : (std::tolower(c) - 'a' + 10);
        // This is checked before shifting: once the value exceeds SIZE_MAX >> 4, another hex digit
        // would push bits out of the top, so the size is refused instead of wrapping.
        if (size > (SIZE_MAX >> 4))
            return false;
        size = (size << 4) | value;
    }
    if (digits == 0)
        return false;
    // Only blanks, or a ';' that starts extensions, may follow the digits: "1a" and "1A ;x" both
    // give 26, while "1a x" and "1g" are refused.
    const std::string_view rest = line.substr(digits);
    const size_t extension = rest.find_first_not_of(" \t");
    return extension == std::string_view::npos || rest[extension] == ';';
}

}  // namespace

bool FindHttpHeader(std::string_view header, std::string_view name, std::string& value) {
    size_t lineStart = header.find(kLineEnd);  // the start line is never a header line
    while (lineStart != std::string_view::npos) {
        lineStart += kLineEnd.size();
        size_t lineEnd = header.find(kLineEnd, lineStart);
        const std::string_view line =
            header.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                       : lineEnd - lineStart);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos &&
            EqualsNoCase(TrimString(line.substr(0, colon)), name)) {
            value = TrimString(line.substr(colon + 1));
            return true;
        }
        // When the last line has no CR LF, lineEnd is npos and the loop ends after checking that
        // line; a blank line has no colon and is passed over.
        lineStart = lineEnd;
    }
    return false;
}

long FindContentLength(std::string_view header) {
    std::string value;
    if (!FindHttpHeader(header, "Content-Length", value))
        return 0;
    // atol rules: leading blanks, an optional sign, then the digits.
    errno = 0;
    const long length = std::strtol(value.c_str(), nullptr, 10);
    // Out-of-range values saturate by sign: a huge positive length becomes LONG_MAX and a huge
    // negative one 0. Text with no digits also yields 0, and a small negative value passes through
    // unchanged; ReadHttpBody treats anything at or below 0 as no body.
    return errno == ERANGE ? (length > 0 ? LONG_MAX : 0) : length;
}

bool IsChunkedTransfer(std::string_view header) {
    std::string value;
    if (!FindHttpHeader(header, "Transfer-Encoding", value))
        return false;
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // This is a substring test over the whole lower-cased value, so "gzip, chunked" counts, as
    // does any value that merely contains the word.
    return value.find("chunked") != std::string::npos;
}

int ReadHttpHeader(IHttpStream& stream, std::string& header, long& contentLength, int timeoutSec,
                   const HttpReaderLimits& limits) {
    header.clear();
    contentLength = 0;
    const int timeoutMs = ToMs(timeoutSec);
    // Peeking leaves the bytes in the stream; only after the blank line is seen are exactly the
    // header bytes consumed, so the body stays unread for the body readers.
    const long at =
        PeekFor(stream, kBlankLine, limits.headerPeekMax, limits.headerTries, timeoutMs, limits);
    if (at == kWindowFull) {
        SX_LOG_AS("CMyHttp::RecvHeader", "ERROR - Header block larger than %zu bytes\r\n",
                  limits.headerPeekMax);
    }
    if (at < 0)
        return 0;
    // The offset is where the blank line starts, and adding its four bytes gives the block length:
    // an offset of 120 reads 124 bytes.
    const size_t headerLength = static_cast<size_t>(at) + kBlankLine.size();
    if (headerLength < 1 || headerLength > limits.headerPeekMax)
        return 0;
    // The consumed copy is checked again for the blank line, which rejects a read whose bytes
    // differ from what the peek showed.
    if (!ReadExactly(stream, header, headerLength, timeoutMs, limits.headerTries) ||
        header.find(kBlankLine) == std::string::npos) {
        return 0;
    }
    contentLength = FindContentLength(header);
    return static_cast<int>(headerLength);
}

bool ReadHttpBody(IHttpStream& stream, std::string& body, long length, int timeoutSec,
                  const HttpReaderLimits& limits) {
    body.clear();
    if (length <= 0)
        return true;
    if (length > limits.bodyMax) {
        SX_LOG_AS("CMyHttp::RecvBody", "ERROR - Body of %ld bytes is larger than %ld bytes\r\n",
                  length, limits.bodyMax);
        return false;
    }
    const int timeoutMs = ToMs(timeoutSec);
    // The number of tries scales with the length: 1,400,000 bytes at 7000 per try allow 200 reads,
    // while 10,000 bytes still get the minimum of 100. Taking the max with 1 keeps a zero
    // bodyBytesPerTry from dividing by zero.
    const long tryLimit =
        std::max<long>(length / std::max(limits.bodyBytesPerTry, 1L), limits.bodyMinTries);
    const size_t total = static_cast<size_t>(length);
    try {
        // Grow with the bytes that actually arrive; a huge announced length alone
        // reserves no memory.
        body.reserve(std::min(total, limits.bodyPieceMax * 16));
        std::vector<char> piece(std::min(total, limits.bodyPieceMax));
        for (long tries = 1;; ++tries) {
            // Each read asks for at most one piece and never more than is still missing, so bytes
            // that follow the body are not consumed.
            const size_t want = std::min(total - body.size(), piece.size());
            const int n = stream.Read(piece.data(), want, false, timeoutMs);
            if (n < 1)
                return false;
            body.append(piece.data(), static_cast<size_t>(n));
            if (body.size() >= total)
                return true;
            if (tries >= tryLimit)
                return false;
            Pause(limits);
        }
    } catch (const std::bad_alloc&) {
        // The logged size is clamped to INT_MAX to fit the %d format.
        SX_LOG_AS("CMyHttp::RecvBody",
                  "ERROR - Error raised when allocate %d memory in %u thread.\r\n",
                  static_cast<int>(std::min<size_t>(total + 1, INT_MAX)), ThreadId());
        return false;
    }
}

bool ReadHttpBodyChunked(IHttpStream& stream, std::string& body, int timeoutSec,
                         const HttpReaderLimits& limits) {
    static constexpr const char* kLogName = "CMyHttp::RecvBodyChunked";
    body.clear();
    const int timeoutMs = ToMs(timeoutSec);
    int chunkCount = 0;
    try {
        for (;;) {
            const long lineEnd = PeekFor(stream, kLineEnd, limits.chunkLinePeekMax,
                                         limits.chunkLineTries, timeoutMs, limits);
            // A stream failure returns without a log line; only a missing or overlong size line is
            // logged.
            if (lineEnd == kStreamFailed)
                return false;
            if (lineEnd < 0) {
                SX_LOG_AS(kLogName, "ERROR - Chunk size line missing or longer than %zu bytes\r\n",
                          limits.chunkLinePeekMax);
                return false;
            }
            std::string line;
            const size_t lineLength = static_cast<size_t>(lineEnd) + kLineEnd.size();
            // Consumes the size line with its CR LF, as located by the peek, so the chunk data
            // comes next in the stream.
            if (!ReadExactly(stream, line, lineLength, timeoutMs, limits.chunkLineTries))
                return false;
            size_t chunkSize = 0;
            if (!ParseChunkSize(std::string_view(line).substr(0, lineEnd), chunkSize)) {
                SX_LOG_AS(kLogName, "ERROR - Bad chunk size line (%s)\r\n",
                          EscapeForLog(line.substr(0, lineEnd)).c_str());
                return false;
            }
            // This is the last chunk; its trailer and closing CR LF stay in the stream.
            if (chunkSize == 0)
                break;
            // The test is written as a subtraction so it cannot overflow; body.size() never
            // exceeds chunkedBodyMax because each chunk passes this check first. With the 16 MiB
            // default (16,777,216) and 16,000,000 bytes held, a chunk may add at most 777,216.
            if (chunkSize > limits.chunkedBodyMax - body.size()) {
                SX_LOG_AS(kLogName,
                          "ERROR - Chunk of %zu bytes makes the body larger than %zu bytes\r\n",
                          chunkSize, limits.chunkedBodyMax);
                return false;
            }

            // The chunk data goes straight into the body, in pieces; every read
            // must bring bytes within the time limit.
            const size_t start = body.size();
            body.resize(start + chunkSize);
            size_t got = 0;
            while (got < chunkSize) {
                // Taking the max with 1 keeps a zero chunkPieceMax from asking for zero bytes on
                // every pass.
                const size_t want =
                    std::min(chunkSize - got, std::max<size_t>(limits.chunkPieceMax, 1));
                const int n = stream.Read(body.data() + start + got, want, false, timeoutMs);
                if (n < 1) {
                    // On a failed read the body is cut back to the bytes that arrived, dropping
                    // the unfilled tail of the resize.
                    body.resize(start + got);
                    return false;
                }
                got += static_cast<size_t>(n);
            }
            std::string lineBreak;
            const bool complete =
                ReadExactly(stream, lineBreak, kLineEnd.size(), timeoutMs, limits.chunkLineTries);
            // The bytes are compared against as much of CR LF as arrived: wrong bytes are logged,
            // while a read that stopped after a correct CR fails below without a log line.
            if (lineBreak != kLineEnd.substr(0, lineBreak.size())) {
                SX_LOG_AS(kLogName, "ERROR - Chunk data of %zu bytes is not followed by CR LF\r\n",
                          chunkSize);
                return false;
            }
            if (!complete)
                return false;
            ++chunkCount;
        }
    } catch (const std::bad_alloc&) {
        SX_LOG_AS(kLogName, "Memory allocation for Body failed. \r\n");
        return false;
    }
    // A first size line of 0 means no data chunk came, and that counts as a failure here.
    if (chunkCount == 0) {
        SX_LOG_AS(kLogName, "Invalid chunk count. vChunk=%d, vChunkSize=%d\r\n", 0, 0);
        return false;
    }
    return true;
}
