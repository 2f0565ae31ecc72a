/*
 * Tests the response-reading functions against in-memory streams that hand out their bytes in
 * steps of a set size. ReadMessage chains them the way a client would: ReadHttpHeader first, then
 * ReadHttpBody when a Content-Length was found, else ReadHttpBodyChunked when the header names
 * chunked transfer. Other tests check exactly how many bytes the header read takes from the
 * stream, the peek window and try count for headers, and the size limits on chunked bodies. They
 * also check the log lines written for bad chunk framing, and how CDeadlineHttpStream shortens
 * each wait and then stops reads altogether.
 */
#include "net/http_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/http_stream.h"
#include "support/log_capture.h"

namespace {

// No pauses between peeks: the memory stream never makes anyone wait.
HttpReaderLimits FastLimits() {
    HttpReaderLimits limits;
    limits.retryPauseMs = 0;
    return limits;
}

// Result of one ReadMessage call; bodyOk stays false when the header read fails, because the body
// is then never attempted.
struct Message {
    std::string header;
    long contentLength = 0;
    std::string body;
    bool headerOk = false;
    bool bodyOk = false;
};

// Reads a whole response the way the client does: header, then a
// Content-Length body, else a chunked one.
Message ReadMessage(const std::string& raw, size_t arrivalStep = std::string::npos) {
    // The step sets how many bytes each read may deliver; the cases use npos for everything at
    // once and 1 for byte by byte.
    CMemoryHttpStream stream(raw, arrivalStep);
    const HttpReaderLimits limits = FastLimits();
    Message m;
    // ReadHttpHeader returns the size of the header block (25 in ConsumesExactlyTheHeaderBlock) or
    // 0 on failure, so only a positive result counts as success.
    m.headerOk = ReadHttpHeader(stream, m.header, m.contentLength, 1, limits) > 0;
    if (!m.headerOk)
        return m;
    // Content-Length is checked before chunked, so a header carrying both is read by length: the
    // "both: length first" case gets "abc" with length 3.
    if (m.contentLength > 0) {
        m.bodyOk = ReadHttpBody(stream, m.body, m.contentLength, 1, limits);
    } else if (IsChunkedTransfer(m.header)) {
        m.bodyOk = ReadHttpBodyChunked(stream, m.body, 1, limits);
    } else {
        // Neither a length nor chunked, as in the 204 case, means an empty body that still counts
        // as read.
        m.bodyOk = true;
    }
    return m;
}

// Among the cases, a name that only appears inside another header's value does not count, a
// chunked body made of only the last chunk is a failure, and bare LF line ends make the header
// read fail.
TEST(HttpReaderTest, ReadsHeaderAndBody) {
    struct Case {
        const char* label;
        std::string raw;
        size_t step;
        bool headerOk;
        bool bodyOk;
        long contentLength;
        std::string body;
    } cases[] = {
        {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", std::string::npos,
         true, true, 5, "hello"},
        {"lower-case name", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", std::string::npos,
         true, true, 5, "hello"},
        {"mixed case, blanks", "HTTP/1.1 200 OK\r\nContent-length:    5\r\n\r\nhello",
         std::string::npos, true, true, 5, "hello"},
        {"upper case, no blank", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH:5\r\n\r\nhello",
         std::string::npos, true, true, 5, "hello"},
        {"name inside a value", "HTTP/1.1 200 OK\r\nX: Content-Length: 5\r\n\r\nhello",
         std::string::npos, true, true, 0, ""},
        {"no length", "HTTP/1.1 204 No Content\r\nServer: x\r\n\r\n", std::string::npos, true, true,
         0, ""},
        {"arrives byte by byte", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 1, true, true,
         5, "hello"},
        {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", std::string::npos,
         true, false, 10, "hello"},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         std::string::npos, true, true, 0, "abcde"},
        {"chunked, any case, extensions and trailer",
         "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n3;name=value\r\nabc\r\n"
         "A\r\n0123456789\r\n0\r\nX-Trailer: 1\r\n\r\n",
         std::string::npos, true, true, 0, "abc0123456789"},
        {"chunked byte by byte",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 1,
         true, true, 0, "abcde"},
        {"both: length first",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc",
         std::string::npos, true, true, 3, "abc"},
        {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nabc",
         std::string::npos, true, false, 0, ""},
        {"chunked without data chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", std::string::npos, true,
         false, 0, ""},
        {"no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", std::string::npos, false,
         false, 0, ""},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 5\n\nhello", std::string::npos, false,
         false, 0, ""},
    };
    for (const auto& c : cases) {
        const Message m = ReadMessage(c.raw, c.step);
        EXPECT_EQ(m.headerOk, c.headerOk) << c.label;
        EXPECT_EQ(m.contentLength, c.contentLength) << c.label;
        EXPECT_EQ(m.bodyOk, c.bodyOk) << c.label;
        // A body is only compared when it is expected to be read; a truncated body may hold a
        // partial result.
        if (c.bodyOk) {
            EXPECT_EQ(m.body, c.body) << c.label;
        }
    }
}

// 25 is the 17-byte status line, the 6-byte "A: b" line and the 2-byte blank line; the 4 bytes of
// "rest" stay unread, and the length goes from -1 to 0 because no Content-Length is present.
TEST(HttpReaderTest, ConsumesExactlyTheHeaderBlock) {
    CMemoryHttpStream stream("HTTP/1.1 200 OK\r\nA: b\r\n\r\nrest");
    std::string header;
    long length = -1;
    EXPECT_EQ(ReadHttpHeader(stream, header, length, 1, FastLimits()), 25);
    EXPECT_EQ(header, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n");
    EXPECT_EQ(length, 0);
    EXPECT_EQ(stream.Remaining(), 4u);
}

TEST(HttpReaderTest, HeaderBlockMustEndWithinThePeekWindow) {
    // The start is 25 bytes, so the filler is total minus 29 once the 4 bytes of the two CR LFs
    // are added; 4096 bytes gives 4067 filler bytes.
    const std::string start = "HTTP/1.1 200 OK\r\nX-Fill: ";
    for (size_t total : {size_t{4095}, size_t{4096}, size_t{9000}}) {
        // A header block of exactly `total` bytes, blank line included.
        const std::string raw = start + std::string(total - start.size() - 4, 'x') + "\r\n\r\nbody";
        CMemoryHttpStream stream(raw);
        std::string header;
        long length = 0;
        const int got = ReadHttpHeader(stream, header, length, 1, FastLimits());
        // The header is found only when the whole block fits within kHeaderPeekMax bytes; a longer
        // block gives 0 even though its blank line is in the stream.
        EXPECT_EQ(got, total <= HttpReaderLimits::kHeaderPeekMax ? static_cast<int>(total) : 0)
            << total;
    }
}

TEST(HttpReaderTest, HeaderThatNeverCompletesGivesUpAfterItsTries) {
    HttpReaderLimits limits = FastLimits();
    limits.headerTries = 5;
    // Ten bytes arrive per read: five peeks see 50 bytes, never the blank line.
    CMemoryHttpStream stream("HTTP/1.1 200 OK\r\nX-Long: " + std::string(200, 'x') + "\r\n\r\n",
                             10);
    std::string header;
    long length = 0;
    // The full header is 229 bytes (17 + 8 + 200 + 4), far beyond the 50 bytes five tries can see,
    // so the read gives up with 0.
    EXPECT_EQ(ReadHttpHeader(stream, header, length, 1, limits), 0);
}

// Hands out its bytes like CMemoryHttpStream and records the time limit of
// every read it was asked for.
class RecordingStream : public IHttpStream {
  public:
    // source_ is public so the test can ask how many bytes were never handed out.
    explicit RecordingStream(std::string data) : source_(std::move(data)) {}
    int Read(char* buffer, size_t size, bool peek, int timeoutMs) override {
        // The limit is recorded before delegating, so an empty list proves the wrapped stream was
        // never asked at all.
        limits.push_back(timeoutMs);
        return source_.Read(buffer, size, peek, timeoutMs);
    }
    std::vector<int> limits;
    CMemoryHttpStream source_;
};

TEST(HttpStreamTest, ADeadlineCutsEveryWaitAndThenEndsTheReads) {
    using Clock = std::chrono::steady_clock;
    const std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n";
    char buffer[8];

    // Without a deadline every read goes through as asked.
    RecordingStream unbounded(answer);
    // With no deadline set, the 3000 ms asked for passes through unchanged.
    CDeadlineHttpStream plain(unbounded, sock::Deadline());
    EXPECT_EQ(plain.Read(buffer, 4, true, 3000), 4);
    EXPECT_EQ(unbounded.limits, std::vector<int>{3000});

    // A deadline ahead shortens the wait to what is left of it.
    RecordingStream ahead(answer);
    CDeadlineHttpStream soon(ahead, Clock::now() + std::chrono::milliseconds(500));
    EXPECT_EQ(soon.Read(buffer, 4, false, 3000), 4);
    ASSERT_EQ(ahead.limits.size(), 1u);
    // Time has passed since the deadline was set, so the wait passed on is positive but no more
    // than 500 ms.
    EXPECT_GT(ahead.limits[0], 0);
    EXPECT_LE(ahead.limits[0], 500);

    // Past it nothing is read, though bytes are there: a header that is
    // still incomplete and a body that would come a byte at a time both end.
    RecordingStream behind(answer);
    // A deadline 1 ms in the past makes both readers fail, while every byte of the answer is still
    // unread in the source.
    CDeadlineHttpStream late(behind, Clock::now() - std::chrono::milliseconds(1));
    std::string header;
    long length = 0;
    EXPECT_EQ(ReadHttpHeader(late, header, length, 3, FastLimits()), 0);
    std::string body;
    EXPECT_FALSE(ReadHttpBodyChunked(late, body, 3, FastLimits()));
    EXPECT_TRUE(behind.limits.empty());
    EXPECT_EQ(behind.source_.Remaining(), answer.size());
}

TEST(HttpReaderTest, LargeBodyArrivesInPieces) {
    // The i * 7 pattern fills the body with every byte value, zero included, and a step of 3000
    // makes it arrive over many reads.
    std::string body(100000, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 7);
    const Message m = ReadMessage(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        3000);
    EXPECT_TRUE(m.bodyOk);
    EXPECT_EQ(m.body, body);
}

// Each case gets a fresh LogCapture, so a log line from one case cannot satisfy the next. The size
// 1000001 is hex for 16777217, and 300 size digits exceed the 255-byte line limit named in that
// message.
TEST(HttpReaderTest, BadChunkedBodiesFailWithALogLine) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* label;
        std::string chunks;
        const char* logLine;
    } cases[] = {
        {"oversized size after a good chunk", "3\r\nabc\r\n100000000000000000\r\nzzz",
         "Bad chunk size line (100000000000000000)"},
        {"negative size after a good chunk", "3\r\nabc\r\n-5\r\nzzz", "Bad chunk size line (-5)"},
        {"size that is not hex", "3\r\nabc\r\nxyz\r\n0\r\n\r\n", "Bad chunk size line (xyz)"},
        {"empty size line", "3\r\nabc\r\n\r\n0\r\n\r\n", "Bad chunk size line ()"},
        {"digits then junk", "3x\r\nabc\r\n0\r\n\r\n", "Bad chunk size line (3x)"},
        {"size line never ends", "3\r\nabc\r\n" + std::string(300, '1'),
         "Chunk size line missing or longer than 255 bytes"},
        {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n",
         "Chunk data of 3 bytes is not followed by CR LF"},
        {"no CR LF after the data", "3\r\nabc0\r\n\r\n",
         "Chunk data of 3 bytes is not followed by CR LF"},
        {"chunk over the body limit", "1000001\r\nzzz", "Chunk of 16777217 bytes makes the body"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        const Message m = ReadMessage(head + c.chunks);
        EXPECT_TRUE(m.headerOk) << c.label;
        EXPECT_FALSE(m.bodyOk) << c.label;
        // HasSubstr matches only the start of each message, so text that follows it in the log
        // line is not pinned down.
        EXPECT_THAT(log.Text(), testing::HasSubstr(c.logLine)) << c.label;
    }
}

TEST(HttpReaderTest, ChunkOfAnySizeUpToTheLimitIsRead) {
    HttpReaderLimits limits = FastLimits();
    // The limit is 1048576 bytes; the second size fills it exactly, so a chunk as large as the
    // limit must still be read.
    limits.chunkedBodyMax = 1 << 20;
    for (size_t size : {size_t{200000}, size_t{1} << 20}) {
        std::string data(size, '\0');
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>(i * 13);
        char sizeLine[32];
        // The size line is hex, as chunked framing needs: 200000 becomes "30d40".
        snprintf(sizeLine, sizeof(sizeLine), "%zx\r\n", size);
        // The bytes arrive in pieces smaller than a network packet.
        CMemoryHttpStream stream(sizeLine + data + "\r\n0\r\n\r\n", 1000);
        std::string body;
        EXPECT_TRUE(ReadHttpBodyChunked(stream, body, 1, limits)) << size;
        // EXPECT_TRUE on the comparison keeps a failure from printing a megabyte of body.
        EXPECT_TRUE(body == data) << size;
    }
}

TEST(HttpReaderTest, ChunkedBodyIsBoundedInTotal) {
    HttpReaderLimits limits = FastLimits();
    // The limit counts all chunks together: 3 + 2 = 5 is accepted, while 3 + 3 = 6 fails even
    // though each chunk is below 5.
    limits.chunkedBodyMax = 5;
    CMemoryHttpStream within("3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    std::string body;
    EXPECT_TRUE(ReadHttpBodyChunked(within, body, 1, limits));
    EXPECT_EQ(body, "abcde");
    CMemoryHttpStream beyond("3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n");
    EXPECT_FALSE(ReadHttpBodyChunked(beyond, body, 1, limits));
}

// The name lookup ignores case and returns the value without its leading blank. FindContentLength
// takes 12 from the CONTENT-LENGTH line, not the 9 inside the x-note value. gzip is not chunked,
// and the first line of a header block is never treated as a header line.
TEST(HttpReaderTest, HeaderLookupByName) {
    const std::string header =
        "POST /x HTTP/1.1\r\nx-note: Content-Length: 9\r\nCONTENT-LENGTH: 12\r\n"
        "Transfer-Encoding: gzip\r\n\r\n";
    std::string value;
    EXPECT_TRUE(FindHttpHeader(header, "x-NOTE", value));
    EXPECT_EQ(value, "Content-Length: 9");
    EXPECT_EQ(FindContentLength(header), 12);
    EXPECT_FALSE(IsChunkedTransfer(header));
    EXPECT_FALSE(FindHttpHeader("Content-Length: 3\r\n\r\n", "Content-Length", value))
        << "the start line is not a header line";
}

}  // namespace
