#include "net/http_reader.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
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

unsigned ThreadId() {
    return static_cast<unsigned>(syscall(SYS_gettid));
}

void Pause(const HttpReaderLimits& limits) {
    if (limits.retryPauseMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(limits.retryPauseMs));
}

int ToMs(int timeoutSec) {
    return timeoutSec >= INT_MAX / 1000 ? INT_MAX : std::max(timeoutSec, 0) * 1000;
}

// Reads exactly `count` bytes into `out` (appending). The bytes were seen by a
// peek, so they are there; the loop only guards against sources that hand them
// out in pieces.
bool ReadExactly(IHttpStream& stream, std::string& out, size_t count, int timeoutMs, int tries) {
    const size_t start = out.size();
    out.resize(start + count);
    size_t got = 0;
    for (int attempt = 0; got < count && attempt < tries; ++attempt) {
        const int n = stream.Read(out.data() + start + got, count - got, false, timeoutMs);
        if (n < 1)
            break;
        got += static_cast<size_t>(n);
    }
    out.resize(start + got);
    return got == count;
}

// Peeks until `marker` shows up within the first `window` bytes. Returns the
// offset of the marker, -1 when the stream failed, -2 when the tries ran out
// or the window filled up without it.
long PeekFor(IHttpStream& stream, std::string_view marker, size_t window, int tries, int timeoutMs,
             const HttpReaderLimits& limits) {
    std::vector<char> peeked(window);
    for (int attempt = 0; attempt < tries; ++attempt) {
        const int n = stream.Read(peeked.data(), window, true, timeoutMs);
        if (n < 1)
            return -1;
        const std::string_view seen(peeked.data(), static_cast<size_t>(n));
        const size_t at = seen.find(marker);
        if (at != std::string_view::npos)
            return static_cast<long>(at);
        if (static_cast<size_t>(n) >= window)
            return -2;  // more peeks cannot see further
        Pause(limits);
    }
    return -2;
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
    return errno == ERANGE ? (length > 0 ? LONG_MAX : 0) : length;
}

bool IsChunkedTransfer(std::string_view header) {
    std::string value;
    if (!FindHttpHeader(header, "Transfer-Encoding", value))
        return false;
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return value.find("chunked") != std::string::npos;
}

int ReadHttpHeader(IHttpStream& stream, std::string& header, long& contentLength, int timeoutSec,
                   const HttpReaderLimits& limits) {
    header.clear();
    contentLength = 0;
    const int timeoutMs = ToMs(timeoutSec);
    const long at =
        PeekFor(stream, kBlankLine, limits.headerPeekMax, limits.headerTries, timeoutMs, limits);
    if (at < 0)
        return 0;
    const size_t headerLength = static_cast<size_t>(at) + kBlankLine.size();
    if (headerLength < 1 || headerLength > limits.headerPeekMax)
        return 0;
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
    const int timeoutMs = ToMs(timeoutSec);
    const long tryLimit =
        std::max<long>(length / std::max(limits.bodyBytesPerTry, 1L), limits.bodyMinTries);
    const size_t total = static_cast<size_t>(length);
    try {
        // Grow with the bytes that actually arrive; a huge announced length alone
        // reserves no memory.
        body.reserve(std::min(total, limits.bodyPieceMax * 16));
        std::vector<char> piece(std::min(total, limits.bodyPieceMax));
        for (long tries = 1;; ++tries) {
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
            // The chunk-size line; extensions after the digits are ignored by strtol.
            long chunkSize = 0;
            const long lineEnd = PeekFor(stream, kLineEnd, limits.chunkLinePeekMax,
                                         limits.chunkLineTries, timeoutMs, limits);
            if (lineEnd == -1)
                return false;
            if (lineEnd >= 0) {
                std::string line;
                const size_t lineLength = static_cast<size_t>(lineEnd) + kLineEnd.size();
                if (!ReadExactly(stream, line, lineLength, timeoutMs, limits.chunkLineTries) ||
                    line.size() < 3) {
                    return false;
                }
                chunkSize = std::strtol(line.c_str(), nullptr, 16);
            }
            if (chunkSize > limits.chunkSizeMax) {
                SX_LOG_AS(kLogName, "Chunk size is too large. nChunkSize=%ld\r\n", chunkSize);
                chunkSize = 0;
            }
            if (chunkSize <= 0)
                break;
            if (body.size() + static_cast<size_t>(chunkSize) > limits.chunkedBodyMax) {
                SX_LOG_AS(kLogName, "ERROR - Chunked body larger than %zu bytes\r\n",
                          limits.chunkedBodyMax);
                return false;
            }

            // The chunk data and its CR LF, in pieces.
            const size_t withLineEnd = static_cast<size_t>(chunkSize) + kLineEnd.size();
            const long tryLimit = std::max<long>(
                static_cast<long>(withLineEnd / std::max<size_t>(limits.chunkPieceMax, 1)),
                limits.chunkMinTries);
            std::string chunk;
            chunk.reserve(withLineEnd);
            for (long tries = 0; chunk.size() < withLineEnd; ++tries) {
                if (tries >= tryLimit)
                    return false;
                const size_t want = std::min(withLineEnd - chunk.size(), limits.chunkPieceMax);
                const size_t before = chunk.size();
                chunk.resize(before + want);
                const int n = stream.Read(chunk.data() + before, want, false, timeoutMs);
                if (n < 1)
                    return false;
                chunk.resize(before + static_cast<size_t>(n));
            }
            body.append(chunk, 0, static_cast<size_t>(chunkSize));
            ++chunkCount;
        }
    } catch (const std::bad_alloc&) {
        SX_LOG_AS(kLogName, "Memory allocation for Body failed. \r\n");
        return false;
    }
    if (chunkCount == 0) {
        SX_LOG_AS(kLogName, "Invalid chunk count. vChunk=%d, vChunkSize=%d\r\n", 0, 0);
        return false;
    }
    return true;
}
