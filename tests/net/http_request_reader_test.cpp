/*
 * Tests CHttpRequestReader, a request parser fed byte slices through Feed, whose state moves from
 * kHeader through kBody to kComplete, or to kFailed with an HTTP status as the failure code.
 * FeedInPieces replays each input at several slice sizes, so every result must hold wherever the
 * bytes are split. The main table covers well-formed requests, incomplete ones and many ways to
 * refuse a header or body. Further tests check that Feed stops at the end of one request and takes
 * nothing more until Reset, and how the reader reports HEAD, Expect: 100-continue and keep-alive.
 */
#include "net/http_request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using State = CHttpRequestReader::State;

// used adds up what each Feed call reports as taken; the state defaults to kHeader, which is what
// an empty input leaves.
struct Outcome {
    State state = State::kHeader;
    int failureCode = 0;
    std::string header;
    std::string body;
    size_t used = 0;
};

// Feeds `bytes` in pieces of `piece` bytes (0: all at once), as a socket may
// deliver them, and tells where the reader ended.
Outcome FeedInPieces(const std::string& bytes, size_t piece,
                     const CHttpRequestReader::Limits& limits = {}) {
    CHttpRequestReader reader(limits);
    Outcome out;
    // A piece of 0 turns the whole input into one slice.
    const size_t step = piece == 0 ? bytes.size() : piece;
    for (size_t at = 0; at < bytes.size(); at += step) {
        // substr clamps at the end, so the last slice may be shorter than step.
        const size_t used = reader.Feed(std::string_view(bytes).substr(at, step));
        out.used += used;
        // Once the request is complete or refused, the rest of the input is not fed.
        if (reader.GetState() == State::kComplete || reader.GetState() == State::kFailed) {
            break;
        }
        // While the request is unfinished, each slice must be taken whole; only the slice that
        // completes or fails the request may be taken in part.
        EXPECT_EQ(used, std::min(step, bytes.size() - at));  // all taken while incomplete
    }
    out.state = reader.GetState();
    out.failureCode = reader.GetFailureCode();
    out.header = reader.GetHeader();
    out.body = reader.GetBody();
    return out;
}

// 32 bytes including its CR LF, which the header-limit case below counts on.
const std::string kPost = "POST /event/alarm.cgi HTTP/1.1\r\n";

// Failure codes: 400 for malformed or ambiguous framing, 413 for a body or chunk too large, 431
// for a header too large, 501 for a transfer coding other than chunked, 505 for an unsupported
// version. The last case builds a header of 32 + 3 + (4095 - 39) + 4 = 4095 bytes, which must
// still complete, while the 4100-byte filler fails with 431. A Content-Length of 1048577 is
// refused with 413 before any body byte is sent.
TEST(HttpRequestReaderTest, AssemblesRequestsFromAnySplit) {
    struct Case {
        const char* label;
        std::string bytes;
        State state;
        int failureCode;
        std::string body;
    } cases[] = {
        {"no body", "GET /event/alarm.cgi HTTP/1.1\r\nHost: a\r\n\r\n", State::kComplete, 0, ""},
        {"content length", kPost + "Content-Length: 5\r\n\r\nhello", State::kComplete, 0, "hello"},
        {"content length, lowercase", kPost + "content-length: 3\r\n\r\nabc", State::kComplete, 0,
         "abc"},
        {"chunked", kPost + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         State::kComplete, 0, "abcde"},
        {"chunk extensions and trailer",
         kPost + "Transfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
         State::kComplete, 0, "abc"},
        {"upper-case hex size",
         kPost + "Transfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n", State::kComplete,
         0, "0123456789"},
        {"same content length twice", kPost + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nok",
         State::kComplete, 0, "ok"},
        {"same content length listed twice, leading zeros",
         kPost + "Content-Length: 2, 002\r\n\r\nok", State::kComplete, 0, "ok"},
        {"chunked in any case", kPost + "Transfer-Encoding:  Chunked \r\n\r\n2\r\nok\r\n0\r\n\r\n",
         State::kComplete, 0, "ok"},
        {"1.0 with a length", "POST /a HTTP/1.0\r\nContent-Length: 2\r\n\r\nok", State::kComplete,
         0, "ok"},
        {"blanks inside the target", "GET /a b HTTP/1.1\r\n\r\n", State::kComplete, 0, ""},
        {"empty value", kPost + "X-Empty:\r\nContent-Length: 2\r\n\r\nok", State::kComplete, 0,
         "ok"},
        {"header incomplete", kPost + "Host: a\r\n", State::kHeader, 0, ""},
        {"body incomplete", kPost + "Content-Length: 10\r\n\r\nabc", State::kBody, 0, "abc"},
        {"chunked without last chunk", kPost + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
         State::kBody, 0, "abc"},
        {"bad chunk size", kPost + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
         State::kFailed, 400, ""},
        {"negative chunk size after a good chunk",
         kPost + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n-5\r\nabcde\r\n0\r\n\r\n",
         State::kFailed, 400, ""},
        {"empty chunk size", kPost + "Transfer-Encoding: chunked\r\n\r\n\r\nabc\r\n",
         State::kFailed, 400, ""},
        {"no CR LF after chunk data",
         kPost + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", State::kFailed, 400,
         ""},
        {"LF only after chunk data",
         kPost + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\n0\r\n\r\n", State::kFailed, 400, ""},
        {"chunk-size line too long",
         kPost + "Transfer-Encoding: chunked\r\n\r\n3;" + std::string(300, 'x') + "\r\n",
         State::kFailed, 400, ""},
        {"body over the limit", kPost + "Content-Length: 1048577\r\n\r\n", State::kFailed, 413, ""},
        {"huge announcement", kPost + "Content-Length: 99999999999999999999\r\n\r\n",
         State::kFailed, 413, ""},
        {"oversized chunk after a good one",
         kPost + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nfffffffffffffffff\r\n",
         State::kFailed, 413, ""},
        {"header over the limit", kPost + "X: " + std::string(4100, 'a') + "\r\n\r\n",
         State::kFailed, 431, ""},
        // Where the body ends must not be in doubt: each of these could end
        // elsewhere for a proxy in front of us.
        {"length and chunked", kPost + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\nok",
         State::kFailed, 400, ""},
        {"chunked and length", kPost + "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n",
         State::kFailed, 400, ""},
        {"differing lengths", kPost + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nok",
         State::kFailed, 400, ""},
        {"differing lengths in a list", kPost + "Content-Length: 2, 3\r\n\r\nok", State::kFailed,
         400, ""},
        {"length not a number", kPost + "Content-Length: abc\r\n\r\n", State::kFailed, 400, ""},
        {"negative length", kPost + "Content-Length: -1\r\n\r\n", State::kFailed, 400, ""},
        {"two numbers in a length", kPost + "Content-Length: 1 2\r\n\r\n", State::kFailed, 400, ""},
        {"signed length", kPost + "Content-Length: +2\r\n\r\nok", State::kFailed, 400, ""},
        {"empty length", kPost + "Content-Length:\r\n\r\n", State::kFailed, 400, ""},
        {"empty element in a length list", kPost + "Content-Length: 2,\r\n\r\nok", State::kFailed,
         400, ""},
        {"folded line", kPost + "X-A: 1\r\n Content-Length: 2\r\n\r\nok", State::kFailed, 400, ""},
        {"folded with a tab", kPost + "Transfer-Encoding:\r\n\tchunked\r\n\r\n", State::kFailed,
         400, ""},
        {"blank before the colon", kPost + "Transfer-Encoding : chunked\r\n\r\n", State::kFailed,
         400, ""},
        {"line without a colon", kPost + "Content-Length 2\r\n\r\nok", State::kFailed, 400, ""},
        {"bare LF inside the header", kPost + "X-A: 1\nContent-Length: 2\r\n\r\nok", State::kFailed,
         400, ""},
        {"bare CR inside the header", kPost + "X-A: 1\rContent-Length: 2\r\n\r\nok", State::kFailed,
         400, ""},
        {"chunked twice", kPost + "Transfer-Encoding: chunked, chunked\r\n\r\n", State::kFailed,
         400, ""},
        {"empty coding", kPost + "Transfer-Encoding: chunked,\r\n\r\n", State::kFailed, 400, ""},
        {"chunked in 1.0", "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", State::kFailed,
         400, ""},
        {"no version", "GET /a\r\n\r\n", State::kFailed, 400, ""},
        {"no target", "GET HTTP/1.1\r\n\r\n", State::kFailed, 400, ""},
        {"not a version", "GET /a HTTP/1.1x\r\n\r\n", State::kFailed, 400, ""},
        {"other coding", kPost + "Transfer-Encoding: notchunkedatall\r\n\r\n", State::kFailed, 501,
         ""},
        {"a coding before chunked", kPost + "Transfer-Encoding: gzip, chunked\r\n\r\n",
         State::kFailed, 501, ""},
        {"a coding on a second line",
         kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", State::kFailed,
         501, ""},
        {"version 9.9", "GET /a HTTP/9.9\r\n\r\n", State::kFailed, 505, ""},
        {"version 2.0", "GET /a HTTP/2.0\r\n\r\n", State::kFailed, 505, ""},
        {"version 1.2", "GET /a HTTP/1.2\r\n\r\n", State::kFailed, 505, ""},
        {"header just at the limit",
         kPost + "X: " + std::string(4095 - kPost.size() - 7, 'a') + "\r\n\r\n", State::kComplete,
         0, ""},
    };
    for (const Case& c : cases) {
        // Slices of 1, 2 and 7 bytes cut through CR LF pairs, names and chunk sizes; 0 and 1000
        // deliver each case in one piece.
        for (const size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{1000}}) {
            SCOPED_TRACE(std::string(c.label) + ", pieces of " + std::to_string(piece));
            const Outcome out = FeedInPieces(c.bytes, piece);
            EXPECT_EQ(out.state, c.state);
            EXPECT_EQ(out.failureCode, c.failureCode);
            if (c.state == State::kComplete) {
                EXPECT_EQ(out.body, c.body);
                // A complete request must account for every input byte, since none of these cases
                // has bytes after the request.
                EXPECT_EQ(out.used, c.bytes.size());
                // rfind with position 0 checks that the header is a prefix of the input.
                EXPECT_EQ(c.bytes.rfind(out.header, 0), 0u);
            }
        }
    }
}

TEST(HttpRequestReaderTest, AChunkOfAnySizeUpToTheLimitIsRead) {
    // Chunks far larger than a network packet, and one that fills the limit.
    for (const size_t size : {size_t{146 * 1024}, size_t{600000}, size_t{1 << 20}}) {
        SCOPED_TRACE(size);
        char hex[32];
        std::snprintf(hex, sizeof hex, "%zx", size);
        const std::string data(size, 'q');
        const std::string bytes =
            kPost + "Transfer-Encoding: chunked\r\n\r\n" + hex + "\r\n" + data + "\r\n0\r\n\r\n";
        const Outcome out = FeedInPieces(bytes, 1460);
        EXPECT_EQ(out.state, State::kComplete);
        EXPECT_EQ(out.body, data);
    }
    // Chunks of 0x80000 (524288) and 0x80001 (524289) bytes add up to 1048577, one byte over the
    // limit, so the second size line alone is enough to fail with 413.
    const Outcome over = FeedInPieces(kPost + "Transfer-Encoding: chunked\r\n\r\n80000\r\n" +
                                          std::string(0x80000, 'q') + "\r\n80001\r\n",
                                      4096);
    EXPECT_EQ(over.state, State::kFailed);
    EXPECT_EQ(over.failureCode, 413);
}

TEST(HttpRequestReaderTest, LeavesTheNextRequestAndResets) {
    CHttpRequestReader reader;
    const std::string first = kPost + "Content-Length: 2\r\n\r\nok";
    const std::string second = "GET /x HTTP/1.1\r\n\r\n";
    // Feed stops at the end of the first request and reports only its bytes as taken; once
    // complete, it takes none until Reset.
    EXPECT_EQ(reader.Feed(first + second), first.size());
    EXPECT_EQ(reader.GetState(), State::kComplete);
    EXPECT_EQ(reader.Feed(second), 0u);
    reader.Reset();
    EXPECT_FALSE(reader.HasStarted());
    // Line ends between two requests do not start one.
    EXPECT_EQ(reader.Feed("\r\n"), 2u);
    EXPECT_FALSE(reader.HasStarted());
    EXPECT_EQ(reader.Feed(second), second.size());
    EXPECT_EQ(reader.GetState(), State::kComplete);
    // For a request without a body, the header is the whole request.
    EXPECT_EQ(reader.GetHeader(), second);
}

// HEAD is recognised without regard to case once the method and its following blank have arrived:
// "HEA" is too early and "HEADER" is another method. A refused version does not change this.
TEST(HttpRequestReaderTest, TellsAHeadRequestFromItsFirstBytes) {
    struct Case {
        const char* bytes;
        bool head;
    } cases[] = {
        {"HEAD /healthz HTTP/1.1\r\n\r\n", true},
        {"head /healthz HTTP/1.1\r\n\r\n", true},
        {"HEAD /healthz HTTP/9.9\r\n\r\n", true},  // refused, and still answered as HEAD
        {"HEAD ", true},
        {"HEA", false},
        {"GET /healthz HTTP/1.1\r\n\r\n", false},
        {"HEADER / HTTP/1.1\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        CHttpRequestReader reader;
        reader.Feed(c.bytes);
        EXPECT_EQ(reader.IsHead(), c.head) << c.bytes;
    }
}

// Keep-alive is the default for 1.1 unless Connection: close is sent, and applies to 1.0 only with
// Connection: Keep-Alive. Expects-continue needs the expectation and a body still to come.
TEST(HttpRequestReaderTest, ExpectContinueAndKeepAlive) {
    struct Case {
        const char* label;
        std::string header;
        bool expectsContinue;  // with the header complete, before the body
        bool keepAlive;
    } cases[] = {
        {"1.1 expects continue", kPost + "Expect: 100-continue\r\nContent-Length: 3\r\n\r\n", true,
         true},
        {"any case", kPost + "expect: 100-Continue\r\nContent-Length: 3\r\n\r\n", true, true},
        {"no body, nothing to wait for", kPost + "Expect: 100-continue\r\n\r\n", false, true},
        {"1.1 close", kPost + "Connection: close\r\nContent-Length: 3\r\n\r\n", false, false},
        {"1.0", "POST /a HTTP/1.0\r\nContent-Length: 3\r\n\r\n", false, false},
        {"1.0 keep-alive",
         "POST /a HTTP/1.0\r\nConnection: Keep-Alive\r\nContent-Length: 3\r\n\r\n", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CHttpRequestReader reader;
        reader.Feed(c.header);
        EXPECT_TRUE(reader.IsHeaderComplete());
        EXPECT_EQ(reader.ExpectsContinue(), c.expectsContinue);
        EXPECT_EQ(reader.AllowsKeepAlive(), c.keepAlive);
        // Every case but the bodiless one announces 3 bytes, which "abc" completes; the bodiless
        // request is already complete, so these bytes are not taken. Either way nothing is left to
        // wait for.
        reader.Feed("abc");
        EXPECT_EQ(reader.GetState(), State::kComplete);
        EXPECT_FALSE(reader.ExpectsContinue());
    }
}

}  // namespace
