/*
 * Drives a live CHttpServer over loopback sockets and checks what clients get back: routing, body
 * framing, refusals with their codes and log lines, time limits, keep-alive, HEAD, worker pooling,
 * shutdown and Digest authentication. The HttpServerTest fixture starts the server on port 0 with
 * handlers that record into a shared Recorder, and reads the port once it is known. On teardown it
 * opens the recorder's gate before Shutdown. Expected answers are built with CHttpResult,
 * BuildXmlResponse and CHttpAnswerScope, so whole answers are compared byte for byte.
 * HttpServerDigestTest adds a password callback and builds MD5 answers to the server's challenges.
 */
#include "net/http_server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "net/http_digest.h"
#include "net/http_server_test_support.h"
#include "net/simple_http_parser.h"

namespace {

using namespace http_server_test;
using namespace std::chrono_literals;

// Two routes: event/alarm.cgi, open to all, and secure/door.cgi with the last flag set. The Digest
// tests expect door.cgi to ask for credentials.
const std::vector<CHttpServer::CCgiMap> kAlarmMaps = {
    {"event", "alarm.cgi", &Recorder::Handler, false},
    {"secure", "door.cgi", &Recorder::Handler, true},
};

// A running server on a free port whose handlers record into `recorder`.
class HttpServerTest : public ::testing::Test {
  protected:
    // Start is given port 0, so the port is read only after GetPort turns non-zero. Tests use the
    // port field after that.
    void StartServer(const std::vector<CHttpServer::CCgiMap>& maps = kAlarmMaps) {
        ASSERT_TRUE(server.Start(0, maps, &recorder));
        ASSERT_TRUE(WaitUntil([this] { return server.GetPort() != 0; }));
        port = server.GetPort();
    }
    void TearDown() override {
        // Opening the gate first lets any handler held at it return, so Shutdown is not kept
        // waiting on it.
        recorder.OpenGate();
        server.Shutdown();
    }

    LogCapture log;
    Recorder recorder;
    CHttpServer server;
    uint16_t port = 0;
};

TEST_F(HttpServerTest, RoutesByLowercaseCategoryAndScript) {
    StartServer();
    // Handled cases must reach the handler with the category and script in lowercase. The rest get
    // the plain greeting with no handler call. logLine, when set, must appear in the captured log.
    struct Case {
        const char* label;
        std::string request;
        bool handled;
        std::string query;
        std::string logLine;
    } cases[] = {
        {"mixed case path", "GET /Event/Alarm.CGI?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", true, "x=1",
         "INFO - Request command : event/alarm.cgi (127.0.0.1)"},
        {"no query", "POST /event/alarm.cgi HTTP/1.1\r\n\r\n", true, "", ""},
        {"query kept as sent", "GET /event/alarm.cgi?A=%41&b HTTP/1.1\r\n\r\n", true, "A=%41&b",
         ""},
        {"no second slash", "GET /event HTTP/1.1\r\n\r\n", false, "", ""},
        {"root", "GET / HTTP/1.1\r\n\r\n", false, "", ""},
        {"empty script", "GET /event/ HTTP/1.1\r\n\r\n", false, "",
         "ERROR - Not found '' cgi (event)"},
        {"unknown script", "GET /event/other.cgi HTTP/1.1\r\n\r\n", false, "",
         "ERROR - Not found 'other.cgi' cgi (event)"},
        {"unknown category", "GET /Other/alarm.cgi HTTP/1.1\r\n\r\n", false, "",
         "ERROR - Not found 'other' category"},
        {"other method", "PUT /event/alarm.cgi HTTP/1.1\r\n\r\n", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Counting before each exchange shows whether this request, and not an earlier one,
        // reached the handler.
        const size_t before = recorder.Count();
        const std::string answer = Exchange(port, c.request);
        if (c.handled) {
            EXPECT_EQ(answer, OkResponse());
            ASSERT_EQ(recorder.Count(), before + 1);
            const Request got = recorder.Requests().back();
            EXPECT_EQ(got.category, "event");
            EXPECT_EQ(got.script, "alarm.cgi");
            EXPECT_EQ(got.query, c.query);
            EXPECT_EQ(got.clientAddress, "127.0.0.1");
            // The handler's header is the whole request text. These requests have no body, so it
            // equals what was sent.
            EXPECT_EQ(got.header, c.request);
        } else {
            // Paths without both a category and a script, unknown routes, and PUT all get the same
            // greeting.
            EXPECT_EQ(answer, "Welcome to Qelt!!!\r\n\r\n");
            EXPECT_EQ(recorder.Count(), before);
        }
        // The unknown-route cases log what was looked up, already lowercased: 'Other' is logged as
        // 'other'.
        if (!c.logLine.empty()) {
            EXPECT_TRUE(log.Contains(c.logLine)) << log.Text();
        }
    }
}

TEST_F(HttpServerTest, ReadsContentLengthAndChunkedBodies) {
    StartServer();
    // Bodies come framed by Content-Length in any letter case of the name, or by chunked coding
    // with the chunks joined (3 + 2 bytes give 'abcde'), or not at all.
    struct Case {
        const char* label;
        std::string request;
        std::string body;
    } cases[] = {
        {"content length", "POST /event/alarm.cgi HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
         "hello"},
        {"lowercase name", "POST /event/alarm.cgi HTTP/1.1\r\ncontent-length: 3\r\n\r\nabc", "abc"},
        {"first letter only capital",
         "POST /event/alarm.cgi HTTP/1.1\r\nContent-length: 3\r\n\r\nxyz", "xyz"},
        {"chunked",
         "POST /event/alarm.cgi HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         "abcde"},
        {"no body", "GET /event/alarm.cgi HTTP/1.1\r\n\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Exchange(port, c.request), OkResponse());
        ASSERT_FALSE(recorder.Requests().empty());
        EXPECT_EQ(recorder.Requests().back().body, c.body);
    }
}

// A proxy in front of the server names the client in X-Forwarded-For: the
// handler gets that address while proxies are trusted, and the log line names
// the proxy beside it; untrusted, the header is ignored.
TEST_F(HttpServerTest, ForwardedForNamesTheClientWhileProxiesAreTrusted) {
    StartServer();
    const std::string forwarded = "X-Forwarded-For: 10.6.6.6, 10.2.2.2\r\n";
    struct Case {
        const char* label;
        bool trust;
        std::string headerLines;
        std::string clientAddress;
        std::string logLine;
    } cases[] = {
        {"trusted proxy", true, forwarded, "10.6.6.6",
         "INFO - Request command : event/alarm.cgi (10.6.6.6 via 127.0.0.1)\r\n"},
        {"no proxy", true, "", "127.0.0.1",
         "INFO - Request command : event/alarm.cgi (127.0.0.1)\r\n"},
        {"untrusted proxy", false, forwarded, "127.0.0.1",
         "INFO - Request command : event/alarm.cgi (127.0.0.1)\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // SetTrustProxy takes effect on a running server from the next request on.
        server.SetTrustProxy(c.trust);  // while running
        // Only log text written after this point is compared, and it must be exactly the one
        // request line with its prefix.
        const size_t logged = log.Lines().size();
        EXPECT_EQ(Exchange(port, "GET /event/alarm.cgi HTTP/1.1\r\n" + c.headerLines + "\r\n"),
                  OkResponse());
        ASSERT_FALSE(recorder.Requests().empty());
        EXPECT_EQ(recorder.Requests().back().clientAddress, c.clientAddress);
        // clientPort is the loopback connection's source port in every case.
        EXPECT_NE(recorder.Requests().back().clientPort, 0);
        EXPECT_EQ(log.Lines().substr(logged), "[CHttpServer::CWorkerThread::Service]" + c.logLine);
    }
}

// A filter sees each peer's address right after the accept; a peer it refuses
// is closed at once, unread and unanswered, and the server logs nothing of it.
TEST_F(HttpServerTest, AConnectionFilterClosesRefusedPeersUnanswered) {
    // The filter may run on another thread than the test, so the addresses it sees are collected
    // under a lock.
    std::mutex seenLock;
    std::vector<std::string> seen;
    server.SetConnectionFilter([&](const std::string& peer) {
        std::lock_guard<std::mutex> guard(seenLock);
        seen.push_back(peer);
        return peer != "127.0.0.2";
    });
    StartServer();
    const std::string get = "GET /event/alarm.cgi HTTP/1.1\r\n\r\n";
    struct Case {
        const char* from;
        std::string answer;
    } cases[] = {{"127.0.0.2", ""}, {"127.0.0.1", OkResponse()}, {"127.0.0.3", OkResponse()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        // The second argument chooses the loopback address the client connects from, which is the
        // address the filter is expected to see.
        sock::SocketHandle s = ConnectLoopback(port, c.from);
        ASSERT_TRUE(s.IsValid());
        SendText(s, get);  // may meet the closed connection already
        bool closed = false;
        EXPECT_EQ(ReadUntilClosed(s, &closed), c.answer);
        EXPECT_TRUE(closed);
    }
    // Two of the three peers are served; the refused one never reaches the handler.
    EXPECT_EQ(recorder.Count(), 2u);
    {
        std::lock_guard<std::mutex> guard(seenLock);
        // The filter is called once per accepted connection, in connect order.
        EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.2", "127.0.0.1", "127.0.0.3"}));
    }
    // The refused peer's address appears nowhere in the log.
    EXPECT_EQ(log.Text().find("127.0.0.2"), std::string::npos) << log.Text();
}

// The whole answer the server gives by itself with `code`.
std::string RefusalOf(int code) {
    const CHttpResult result(code);
    return BuildXmlResponse(result.GetStatusLine(), result.ToXml());
}

TEST_F(HttpServerTest, AnswersWhatCannotBecomeARequest) {
    // The 16-byte limit is on the body. The header block has its own 4,095-byte limit, as the 431
    // case shows with a header far above 16 bytes.
    server.SetMaxRequestBytes(16);
    StartServer();
    const std::string post = "POST /event/alarm.cgi HTTP/1.1\r\n";
    const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    // Each case is sent on its own connection, which must close after the answer. Code 200 means
    // the request is served; any other code means the exact answer RefusalOf builds.
    struct Case {
        const char* label;
        std::string request;
        int code;  // 200: handled
        std::string logLine;
    } cases[] = {
        {"at the limit", post + "Content-Length: 16\r\n\r\n" + std::string(16, 'a'), 200, ""},
        {"announced beyond it", post + "Content-Length: 17\r\n\r\n" + std::string(17, 'a'), 413,
         "ERROR - Request from 127.0.0.1 refused with 413 (body over the limit)"},
        {"huge announcement", post + "Content-Length: 99999999999\r\n\r\n", 413, ""},
        {"chunks beyond it", chunked + "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n", 413, ""},
        {"bad chunk size", chunked + "3\r\nabc\r\nxyz\r\nabc\r\n0\r\n\r\n", 400,
         "ERROR - Request from 127.0.0.1 refused with 400 (bad chunk size)"},
        {"negative chunk size after a good chunk", chunked + "3\r\nabc\r\n-5\r\n", 400, ""},
        {"no CR LF after chunk data", chunked + "3\r\nabcde\r\n0\r\n\r\n", 400,
         "ERROR - Request from 127.0.0.1 refused with 400 (no CR LF after chunk data)"},
        {"header over the limit", post + "X-Pad: " + std::string(4096, 'p') + "\r\n\r\n", 431,
         "ERROR - Request from 127.0.0.1 refused with 431 (header block over the limit)"},
        {"length and chunked",
         post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello", 400,
         "ERROR - Request from 127.0.0.1 refused with 400 (both Transfer-Encoding and "
         "Content-Length)"},
        {"differing lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400,
         "ERROR - Request from 127.0.0.1 refused with 400 (differing Content-Length values)"},
        {"same length twice", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 200,
         ""},
        {"length not a number", post + "Content-Length: abc\r\n\r\n", 400,
         "ERROR - Request from 127.0.0.1 refused with 400 (bad Content-Length)"},
        {"negative length", post + "Content-Length: -1\r\n\r\n", 400, ""},
        {"two numbers in a length", post + "Content-Length: 1 2\r\n\r\nab", 400, ""},
        {"folded line", post + "X-A: 1\r\n Content-Length: 5\r\n\r\nhello", 400,
         "ERROR - Request from 127.0.0.1 refused with 400 (folded header line)"},
        {"other coding", post + "Transfer-Encoding: notchunkedatall\r\n\r\n", 501,
         "ERROR - Request from 127.0.0.1 refused with 501 (transfer coding not supported)"},
        {"a coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501,
         ""},
        {"version 9.9", "GET /event/alarm.cgi HTTP/9.9\r\n\r\n", 505,
         "ERROR - Request from 127.0.0.1 refused with 505 (HTTP version not supported)"},
        {"version 2.0", "GET /event/alarm.cgi HTTP/2.0\r\n\r\n", 505, ""},
    };
    // Example: the two chunks of size a (ten bytes each) add up to 20, four over the limit, so
    // that request gets 413 although each chunk alone fits. 'same length twice' is served because
    // the two values agree.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const size_t before = recorder.Count();
        // GetAnswerCounts maps each status code to how many answers carried it. Each case must add
        // exactly one to its own code.
        const auto countsBefore = server.GetAnswerCounts();
        sock::SocketHandle s = ConnectLoopback(port);
        ASSERT_TRUE(s.IsValid());
        SendText(s, c.request);
        bool closed = false;
        const std::string answer = ReadUntilClosed(s, &closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(answer, c.code == 200 ? OkResponse() : RefusalOf(c.code));
        EXPECT_EQ(recorder.Count(), before + (c.code == 200 ? 1 : 0));
        if (!c.logLine.empty()) {
            EXPECT_TRUE(log.Contains(c.logLine)) << log.Text();
        }
        auto counts = server.GetAnswerCounts();
        // A code not counted before the case is taken as zero.
        EXPECT_EQ(counts[c.code], (countsBefore.count(c.code) ? countsBefore.at(c.code) : 0) + 1);
    }
}

// The header block, request line to blank line, may hold 4,095 bytes; one
// byte more is refused with 431.
TEST_F(HttpServerTest, AHeaderBlockOver4095BytesIsRefused) {
    StartServer();
    const std::string start = "GET /event/alarm.cgi HTTP/1.1\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    struct Case {
        size_t headerBytes;
        int code;
    } cases[] = {{4095, 200}, {4096, 431}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headerBytes);
        // The padding makes the block exactly headerBytes long. start is 38 bytes and end is 4, so
        // 4095 takes 4053 'p's, and 4096 takes one more.
        const std::string request =
            start + std::string(c.headerBytes - start.size() - end.size(), 'p') + end;
        ASSERT_EQ(request.size(), c.headerBytes);
        const size_t before = recorder.Count();
        EXPECT_EQ(Exchange(port, request), c.code == 200 ? OkResponse() : RefusalOf(c.code));
        EXPECT_EQ(recorder.Count(), before + (c.code == 200 ? 1 : 0));
    }
}

// A kept-alive connection carries 100 requests: the 100th is answered with
// "Connection: close" and the connection ends, so a 101st, sent with the
// others, is never served.
TEST_F(HttpServerTest, AKeptAliveConnectionCarries100Requests) {
    // Keep-alive must be on for a connection to carry more than one request.
    server.SetKeepAliveSeconds(30);
    StartServer();
    std::string keepAliveOk;
    {
        // OkResponse built inside a keep-alive scope gives the answer with 'Connection:
        // keep-alive'; outside a scope it gives the close form.
        CHttpAnswerScope scope(true);
        keepAliveOk = OkResponse();
    }
    std::string requests;
    // All 101 requests go out in one send, each numbered in its query so the last one served can
    // be named.
    for (int i = 1; i <= 101; ++i) {
        requests += "GET /event/alarm.cgi?n=" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
    }
    std::string expected;
    // Expected: 99 keep-alive answers, then one close answer for the 100th, and nothing for the
    // 101st.
    for (int i = 1; i < 100; ++i) {
        expected += keepAliveOk;
    }
    expected += OkResponse();

    sock::SocketHandle s = ConnectLoopback(port);
    ASSERT_TRUE(SendText(s, requests));
    bool closed = false;
    EXPECT_EQ(ReadUntilClosed(s, &closed), expected);
    EXPECT_TRUE(closed);
    ASSERT_EQ(recorder.Count(), 100u);
    // The last request served is the 100th.
    EXPECT_EQ(recorder.Requests().back().query, "n=100");
}

// A proxy in front of the server may read where a request ends differently
// when its framing is in doubt; a second request hidden in the first one's
// body would then reach a handler unseen by the proxy. On a kept-alive
// connection each such request is refused and the connection closed, so the
// hidden request is never served.
TEST_F(HttpServerTest, ARequestHiddenInABodyIsNeverServed) {
    // With keep-alive on, a served request leaves the connection open, so the closes seen below
    // come from the refusals.
    server.SetKeepAliveSeconds(5);
    StartServer();
    const std::string post = "POST /event/alarm.cgi HTTP/1.1\r\n";
    const std::string hidden =
        "GET /event/alarm.cgi?hidden=1 HTTP/1.1\r\nConnection: close\r\n\r\n";
    char hiddenChunk[16];
    // The chunk-size line for a chunk holding the hidden request: its length in hex, then CR LF.
    // The hidden request is 61 bytes, so the line is '3d\r\n'.
    std::snprintf(hiddenChunk, sizeof hiddenChunk, "%zx\r\n", hidden.size());
    std::string keepAliveOk;
    {
        CHttpAnswerScope scope(true);
        keepAliveOk = OkResponse();
    }
    struct Case {
        // Every case but the honest pair must get the exact refusal and no handler call, hidden
        // request included. In 'length and chunked', Content-Length covers just the chunk-size
        // line, so reading by length would leave the hidden request as the next one.
        const char* label;
        std::string bytes;
        int code;  // 200: the honest pair, both served
    } cases[] = {
        {"honest pair", post + "Content-Length: 2\r\n\r\nok" + hidden, 200},
        {"length and chunked",
         post + "Transfer-Encoding: chunked\r\nContent-Length: " +
             std::to_string(std::strlen(hiddenChunk)) + "\r\n\r\n" + hiddenChunk + hidden +
             "\r\n0\r\n\r\n",
         400},
        {"differing lengths",
         post + "Content-Length: 0\r\nContent-Length: " + std::to_string(hidden.size()) +
             "\r\n\r\n" + hidden,
         400},
        {"folded length",
         post + "Content-Length:\r\n " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden, 400},
        {"blank before the colon", post + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n" + hidden,
         400},
        {"length after a bare LF",
         post + "X-A: 1\nContent-Length: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden,
         400},
        {"not quite chunked", post + "Transfer-Encoding: notchunkedatall\r\n\r\n0\r\n\r\n" + hidden,
         501},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const size_t before = recorder.Count();
        sock::SocketHandle s = ConnectLoopback(port);
        ASSERT_TRUE(s.IsValid());
        ASSERT_TRUE(SendText(s, c.bytes));
        bool closed = false;
        const std::string answer = ReadUntilClosed(s, &closed);
        EXPECT_TRUE(closed);
        if (c.code == 200) {
            EXPECT_EQ(answer, keepAliveOk + OkResponse());
            // The honest pair is a 2-byte body followed by a real second request. That request
            // carries Connection: close, so the connection ends after both answers.
            ASSERT_EQ(recorder.Count(), before + 2);
            EXPECT_EQ(recorder.Requests().back().query, "hidden=1");
        } else {
            // The refusal is the only answer and the connection closes after it, so nothing hidden
            // behind it is read as a request.
            EXPECT_EQ(answer, RefusalOf(c.code));
            EXPECT_EQ(recorder.Count(), before);
        }
    }
}

// The header block of a whole answer.
std::string HeaderOf(const std::string& answer) {
    // Keeps everything up to and including the first blank line; the +4 keeps the four bytes CR LF
    // CR LF.
    return answer.substr(0, answer.find("\r\n\r\n") + 4);
}

// A page written the way a handler with its own header lines might: whole,
// body included, whatever the method.
int RawPage(sock::Socket socket, const std::string&, uint16_t, const std::string&,
            const std::string&, const std::string&, const std::string&, const std::string&, void*) {
    // The page goes straight to the socket, body and all. It is recorded as whole without saying
    // it was header only, so under a HEAD scope the connection cannot carry on.
    const std::string page = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npage";
    const bool whole =
        sock::SendAll(socket, page.data(), page.size()) == static_cast<int>(page.size());
    // Current is null outside a scope, so the page is recorded only when a scope exists.
    if (CHttpAnswerScope* scope = CHttpAnswerScope::Current()) {
        scope->Record("200 OK", whole);
    }
    return 0;
}

TEST_F(HttpServerTest, HeadGetsTheHeaderBlockAlone) {
    server.SetKeepAliveSeconds(30);
    std::vector<CHttpServer::CCgiMap> maps = kAlarmMaps;
    // The empty category puts this script at the top level, requested as /rawpage.
    maps.push_back({"", "rawpage", &RawPage, false});
    StartServer(maps);
    std::string keepAliveOk;
    {
        CHttpAnswerScope scope(true);
        keepAliveOk = OkResponse();
    }
    const std::string close = "Connection: close\r\n";
    // handled counts recorder calls; code is the status the answer is counted under. The
    // greeting's header block gives 22, the length of the greeting text a GET would carry.
    struct Case {
        const char* label;
        std::string bytes;
        std::string answer;
        size_t handled;
        int code;  // as counted
    } cases[] = {
        {"handler", "HEAD /event/alarm.cgi HTTP/1.1\r\n" + close + "\r\n", HeaderOf(OkResponse()),
         1, 200},
        {"any letter case", "head /event/alarm.cgi HTTP/1.1\r\n" + close + "\r\n",
         HeaderOf(OkResponse()), 1, 200},
        {"no handler: the greeting's header block", "HEAD /other/x HTTP/1.1\r\n" + close + "\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 22\r\n" + close + "\r\n",
         0, 200},
        {"refused", "HEAD /event/alarm.cgi HTTP/9.9\r\n\r\n", HeaderOf(RefusalOf(505)), 0, 505},
        {"kept alive for the next request",
         "HEAD /event/alarm.cgi HTTP/1.1\r\n\r\nGET /event/alarm.cgi HTTP/1.1\r\n" + close + "\r\n",
         HeaderOf(keepAliveOk) + OkResponse(), 2, 200},
        // Its body went out after the header block: the next request must not
        // be answered after it, where the client expects an answer to start.
        {"a handler's own page: the connection ends",
         "HEAD /rawpage HTTP/1.1\r\n\r\nGET /event/alarm.cgi HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npage", 0, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const size_t before = recorder.Count();
        auto counts = server.GetAnswerCounts();
        const uint64_t countBefore = counts[c.code];
        sock::SocketHandle s = ConnectLoopback(port);
        ASSERT_TRUE(s.IsValid());
        ASSERT_TRUE(SendText(s, c.bytes));
        bool closed = false;
        EXPECT_EQ(ReadUntilClosed(s, &closed), c.answer);
        EXPECT_TRUE(closed);
        EXPECT_EQ(recorder.Count(), before + c.handled);
        counts = server.GetAnswerCounts();
        // counts[c.code] reads zero for a code never counted, so the check also holds for a code's
        // first answer.
        EXPECT_GT(counts[c.code], countBefore);
    }
}

TEST_F(HttpServerTest, TimeLimitsCountFromTheFirstByte) {
    // The idle limit ends a connection that sends nothing. Per the cases' log lines, the header
    // limit ends one whose header is late, and the request limit ends one whose body is late.
    server.SetIdleTimeLimit(400ms);
    server.SetHeaderTimeLimit(1000ms);
    server.SetRequestTimeLimit(2000ms);
    StartServer();
    const std::string header = "POST /event/alarm.cgi HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
    struct Case {
        const char* label;
        std::vector<std::string> pieces;  // sent kPause apart
        std::string answer;
        std::string logLine;
    } cases[] = {
        {"nothing sent: closed unanswered", {}, "", ""},
        {"header in pieces within its limit",
         {"POST /event/alarm.cgi HTTP/1.1\r\n", "Content-Length: 4\r\n", "\r\nbody"},
         OkResponse(),
         ""},
        {"header never complete",
         {"POST /event/alarm.cgi HTTP/1.1\r\n"},
         RefusalOf(408),
         "ERROR - Request from 127.0.0.1 refused with 408 (header not complete in time)"},
        {"body never complete",
         {header + "b", "o", "d"},
         RefusalOf(408),
         "ERROR - Request from 127.0.0.1 refused with 408 (request not complete in time)"},
    };
    // Pieces go out 300 ms apart. In the second case the last piece, which ends the header and
    // carries the body, leaves at 600 ms, inside the 1000 ms header limit. The body case sends 3
    // of its 4 body bytes and stops.
    constexpr auto kPause = 300ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        sock::SocketHandle s = ConnectLoopback(port);
        ASSERT_TRUE(s.IsValid());
        for (const std::string& piece : c.pieces) {
            ASSERT_TRUE(SendText(s, piece));
            std::this_thread::sleep_for(kPause);
        }
        bool closed = false;
        // The read waits up to 5 s, longer than any of the limits, so the server decides when the
        // connection ends.
        EXPECT_EQ(ReadUntilClosed(s, &closed, 5000ms), c.answer);
        EXPECT_TRUE(closed);
        if (!c.logLine.empty()) {
            EXPECT_TRUE(log.Contains(c.logLine)) << log.Text();
        }
    }
    // Only the second case reaches the handler.
    EXPECT_EQ(recorder.Count(), 1u);
    // Every timed-out connection must have left the set of waiting connections.
    EXPECT_TRUE(WaitUntil([this] { return server.GetWaitingConnectionCount() == 0; }));
}

// A request that has not (all) come when its connection is accepted is read
// by the accepting worker when its bytes come soon, by the I/O thread when
// they come later or when workers do not watch connections.
TEST_F(HttpServerTest, RequestsThatComeLateOrInPiecesAreServed) {
    const std::string header = "POST /event/alarm.cgi HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
    struct Case {
        const char* label;
        std::chrono::milliseconds beforeRequest;
        std::chrono::milliseconds beforeBody;
    } cases[] = {
        {"whole request soon after connecting", 5ms, 0ms},
        {"whole request long after connecting", 200ms, 0ms},
        {"body soon after the header", 0ms, 5ms},
        {"body long after the header", 0ms, 200ms},
    };
    // The setting is applied before each Start, and the server is shut down after each mode, so
    // each run uses its own setting.
    for (const bool parking : {true, false}) {
        server.SetParking(parking);
        StartServer();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (parking ? ", watched" : ", not watched"));
            sock::SocketHandle s = ConnectLoopback(port);
            ASSERT_TRUE(s.IsValid());
            std::this_thread::sleep_for(c.beforeRequest);
            ASSERT_TRUE(SendText(s, header));
            std::this_thread::sleep_for(c.beforeBody);
            ASSERT_TRUE(SendText(s, "body"));
            EXPECT_EQ(ReadUntilClosed(s), OkResponse());
        }
        server.Shutdown();
    }
    // Four cases in each of two modes give eight handled requests.
    EXPECT_EQ(recorder.Count(), 8u);
}

TEST_F(HttpServerTest, AFixedPoolServesMoreConnectionsThanWorkers) {
    server.SetWorkerCount(2);
    StartServer();
    EXPECT_EQ(server.GetWorkerCount(), 2);
    // Two workers mean exactly two CWorkerThread threads and one CHttpServer thread. The thread
    // total taken below must not grow, however many connections come.
    EXPECT_TRUE(WaitUntil([] { return CountThreadsNamed("CWorkerThread") == 2; }));
    EXPECT_EQ(CountThreadsNamed("CHttpServer"), 1);
    const size_t threadsBefore = ThreadNames().size();

    // The closed gate holds each handler inside it, so both workers stay busy with the first two
    // requests.
    recorder.CloseGate();
    std::vector<sock::SocketHandle> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(ConnectLoopback(port));
        ASSERT_TRUE(SendText(clients.back(), "GET /event/alarm.cgi HTTP/1.1\r\n\r\n"));
    }
    ASSERT_TRUE(WaitUntil([this] { return recorder.Entered() == 2; }));
    // The pause gives any further request time to enter a handler; none may.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder.Entered(), 2u);  // the others wait, complete, for a worker
    EXPECT_EQ(server.GetIdleWorkerCount(), 0);
    EXPECT_EQ(ThreadNames().size(), threadsBefore);

    // Once the gate opens, all five requests are answered by the same two workers.
    recorder.OpenGate();
    for (const auto& client : clients) {
        EXPECT_EQ(ReadUntilClosed(client), OkResponse());
    }
    EXPECT_EQ(recorder.Count(), 5u);
    EXPECT_EQ(ThreadNames().size(), threadsBefore);
    EXPECT_TRUE(WaitUntil([this] { return server.GetIdleWorkerCount() == 2; }));
}

// A request completed by the I/O thread goes to an idle worker at once, however
// many were queued with it: with as many slow requests as workers, every one
// starts right away, none waits for a busy worker to finish (kHandlerTime) or
// for an idle one to look again on its own (a second).
TEST_F(HttpServerTest, QueuedRequestsStartWhileWorkersAreIdle) {
    // Six rounds of six requests, one per worker. Each handler is held at the gate for up to 500
    // ms, and each request must enter within 250 ms of being sent.
    constexpr int kWorkers = 6;
    constexpr auto kHandlerTime = 500ms;
    constexpr auto kStartLimit = 250ms;  // generous, and still well below both waits
    server.SetWorkerCount(kWorkers);
    server.SetParking(false);  // a request that is not complete at once goes to the I/O thread
    recorder.SetGateLimit(kHandlerTime);
    recorder.CloseGate();
    StartServer();
    const std::string get = "GET /event/alarm.cgi HTTP/1.1\r\n\r\n";
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(WaitUntil([this] { return server.GetIdleWorkerCount() == kWorkers; }));
        std::vector<sock::SocketHandle> clients;
        for (int i = 0; i < kWorkers; ++i) {
            clients.push_back(ConnectLoopback(port));
            ASSERT_TRUE(clients.back().IsValid());
        }
        // Accepted without a request: each waits with the I/O thread, which
        // queues the requests for the workers when they come.
        ASSERT_TRUE(WaitUntil([this] { return server.GetWaitingConnectionCount() == kWorkers; }));
        const size_t before = recorder.Entered();
        // sent is taken before the first send, so the 250 ms bound also covers sending all six.
        const Clock::time_point sent = Clock::now();
        for (const auto& client : clients) {
            ASSERT_TRUE(SendText(client, get));
        }
        for (const auto& client : clients) {
            EXPECT_EQ(ReadUntilClosed(client), OkResponse());
        }
        const std::vector<Clock::time_point> entries = recorder.EntryTimes();
        ASSERT_EQ(entries.size(), before + kWorkers);
        for (size_t i = before; i < entries.size(); ++i) {
            // Entry times from 'before' on belong to this round.
            EXPECT_LT(entries[i] - sent, kStartLimit)
                << "request " << i - before << " started after "
                << std::chrono::duration_cast<std::chrono::milliseconds>(entries[i] - sent).count()
                << " ms";
        }
    }
}

TEST_F(HttpServerTest, ExpectContinueGetsItsInterimAnswerBeforeTheBody) {
    StartServer();
    sock::SocketHandle s = ConnectLoopback(port);
    ASSERT_TRUE(SendText(s,
                         "POST /event/alarm.cgi HTTP/1.1\r\nExpect: 100-continue\r\n"
                         "Content-Length: 5\r\n\r\n"));
    // The interim answer is 25 bytes and must arrive before any body byte is sent. It is polled
    // with nonblocking reads until that many bytes are in.
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    std::string got;
    ASSERT_TRUE(WaitUntil([&] {
        char buffer[64];
        const ssize_t n = ::recv(s.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            got.append(buffer, static_cast<size_t>(n));
        }
        return got.size() >= interim.size();
    }));
    // Nothing beyond the interim answer may have come yet.
    EXPECT_EQ(got, interim);
    ASSERT_TRUE(SendText(s, "hello"));
    EXPECT_EQ(ReadUntilClosed(s), OkResponse());
    ASSERT_EQ(recorder.Count(), 1u);
    EXPECT_EQ(recorder.Requests()[0].body, "hello");
}

TEST_F(HttpServerTest, KeepAliveCarriesFurtherRequestsWhenEnabled) {
    // A one-second keep-alive also bounds how long the idle connection below stays open.
    server.SetKeepAliveSeconds(1);
    server.SetWorkerCount(8);  // most of them never accept a connection
    StartServer();
    std::string keepAliveOk;
    {
        CHttpAnswerScope scope(true);
        keepAliveOk = OkResponse();
    }
    const std::string get = "GET /event/alarm.cgi HTTP/1.1\r\n\r\n";
    const std::string post = "POST /event/alarm.cgi HTTP/1.1\r\nContent-Length: 2\r\n\r\nok";

    // Two requests one after the other, then two sent at once, then a close.
    sock::SocketHandle s = ConnectLoopback(port);
    // Polls until as many bytes as count keep-alive answers have come. It returns what it got even
    // if WaitUntil gives up, so a short or wrong answer shows up in the comparison.
    auto readAnswers = [&](size_t count) {
        std::string got;
        WaitUntil([&] {
            char buffer[4096];
            const ssize_t n = ::recv(s.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                got.append(buffer, static_cast<size_t>(n));
            }
            return got.size() >= count * keepAliveOk.size();
        });
        return got;
    };
    ASSERT_TRUE(SendText(s, get));
    EXPECT_EQ(readAnswers(1), keepAliveOk);
    // A pause longer than a worker waits for the next request itself: the
    // connection waits with the I/O thread then, and whichever worker serves
    // that request watches the connection for the next one.
    for (int round = 0; round < 4; ++round) {
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(SendText(s, post));
        EXPECT_EQ(readAnswers(1), keepAliveOk);
        ASSERT_TRUE(SendText(s, get));
        EXPECT_EQ(readAnswers(1), keepAliveOk);
    }
    // Two requests in one send must get two answers, in order.
    ASSERT_TRUE(SendText(s, get + post));
    EXPECT_EQ(readAnswers(2), keepAliveOk + keepAliveOk);
    ASSERT_TRUE(SendText(s, "GET /event/alarm.cgi HTTP/1.1\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(ReadUntilClosed(s, &closed), OkResponse());
    EXPECT_TRUE(closed);
    // 1 + 4 rounds of 2 + 2 + 1 = 12 requests served.
    EXPECT_EQ(recorder.Count(), 12u);

    // An idle kept-alive connection is closed after the keep-alive time.
    sock::SocketHandle idle = ConnectLoopback(port);
    // An HTTP/1.0 request asking for keep-alive is kept alive. With no further request, the server
    // closes it after about the one-second keep-alive time, hence the 900 ms floor.
    ASSERT_TRUE(SendText(idle, "GET /event/alarm.cgi HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    const auto started = Clock::now();
    closed = false;
    EXPECT_EQ(ReadUntilClosed(idle, &closed, 5000ms), keepAliveOk);
    EXPECT_TRUE(closed);
    EXPECT_GE(Clock::now() - started, 900ms);

    // The greeting has no length: the connection ends after it.
    sock::SocketHandle greeted = ConnectLoopback(port);
    ASSERT_TRUE(SendText(greeted, "GET /other/x HTTP/1.1\r\n\r\n"));
    closed = false;
    EXPECT_EQ(ReadUntilClosed(greeted, &closed), "Welcome to Qelt!!!\r\n\r\n");
    EXPECT_TRUE(closed);
}

TEST_F(HttpServerTest, ListensOnIpv6AndIpv4AndOnABoundAddress) {
    StartServer();
    EXPECT_TRUE(log.Contains("INFO - Listening on port " + std::to_string(port))) << log.Text();
    // The same port also takes IPv6 loopback connections; a host with no IPv6 loopback skips the
    // test.
    sock::SocketHandle v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    if (::connect(v6.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_TRUE(SendText(v6, "GET /event/alarm.cgi HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(ReadUntilClosed(v6), OkResponse());
    EXPECT_EQ(Exchange(port, "GET /event/alarm.cgi HTTP/1.1\r\n\r\n"), OkResponse());
    ASSERT_EQ(recorder.Count(), 2u);
    EXPECT_EQ(recorder.Requests()[0].clientAddress, "::1");
    EXPECT_EQ(recorder.Requests()[1].clientAddress, "127.0.0.1");  // not "::ffff:127.0.0.1"
    EXPECT_TRUE(log.Contains("INFO - Request command : event/alarm.cgi (::1)")) << log.Text();
    server.Shutdown();

    struct Case {
        const char* bindAddress;
        bool v4;
        bool v6;
    } cases[] = {{"127.0.0.1", true, false}, {"::1", false, true}, {"[::1]", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bindAddress);
        server.SetBindAddress(c.bindAddress);
        StartServer();
        EXPECT_EQ(ConnectLoopback(port).IsValid(), c.v4);
        sock::SocketHandle s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Each run gets a new port, so the IPv6 address is updated before connecting.
        address.sin6_port = htons(port);
        EXPECT_EQ(::connect(s.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0,
                  c.v6);
        server.Shutdown();
    }
}

TEST_F(HttpServerTest, TextFromTheClientIsEscapedInTheLog) {
    StartServer();
    // The path and the forwarded address hold an escape byte. The log must show it as the text
    // backslash-x1b, lowercased along with the category, and never as the raw byte.
    Exchange(port, "GET /ev\x1b[2Jent/x HTTP/1.1\r\n\r\n");
    Exchange(port, "GET /event/alarm.cgi HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1\x1b[31m\r\n\r\n");
    EXPECT_TRUE(log.Contains("ERROR - Not found 'ev\\x1b[2jent' category")) << log.Text();
    EXPECT_TRUE(
        log.Contains("INFO - Request command : event/alarm.cgi (10.0.0.1\\x1b[31m via 127.0.0.1)"))
        << log.Text();
    EXPECT_EQ(log.Text().find('\x1b'), std::string::npos);
}

TEST_F(HttpServerTest, StopAndWaitEndEveryThreadAndThePort) {
    StartServer();
    EXPECT_EQ(Exchange(port, "GET /event/alarm.cgi HTTP/1.1\r\n\r\n"), OkResponse());
    ASSERT_EQ(CountThreadsNamed("CHttpServer"), 1);

    // A connection that never sends, one in the middle of its header, and one
    // whose handler is still at work.
    sock::SocketHandle idle = ConnectLoopback(port);
    sock::SocketHandle half = ConnectLoopback(port);
    ASSERT_TRUE(SendText(half, "GET /event/alarm.cgi HTTP/1.1\r\n"));
    // The test goes on only once the server counts both the silent and the half-sent connection as
    // waiting.
    ASSERT_TRUE(WaitUntil([this] { return server.GetWaitingConnectionCount() == 2; }));

    const auto started = Clock::now();
    server.Stop();
    EXPECT_TRUE(server.Wait(5));
    // Stop and Wait must finish well within the 5-second wait, even with connections still open.
    EXPECT_LT(Clock::now() - started, 4s);

    EXPECT_EQ(CountThreadsNamed("CHttpServer"), 0);
    EXPECT_EQ(CountThreadsNamed("CWorkerThread"), 0);
    // After Wait, the port and worker count read zero and the port refuses connections.
    EXPECT_EQ(server.GetPort(), 0);
    EXPECT_EQ(server.GetWorkerCount(), 0);
    EXPECT_FALSE(ConnectLoopback(port).IsValid());
    bool closed = false;
    // The server closes both held connections rather than leaving them open.
    ReadUntilClosed(idle, &closed, 2000ms);
    EXPECT_TRUE(closed);
    closed = false;
    ReadUntilClosed(half, &closed, 2000ms);
    EXPECT_TRUE(closed);

    // The registrations survive Stop and Wait: a new run serves them again.
    ASSERT_TRUE(server.Start(0, {}, &recorder));
    // Start with an empty list still serves event/alarm.cgi, registered by the first run.
    ASSERT_TRUE(WaitUntil([this] { return server.GetPort() != 0; }));
    EXPECT_EQ(Exchange(server.GetPort(), "GET /event/alarm.cgi HTTP/1.1\r\n\r\n"), OkResponse());
}

TEST_F(HttpServerTest, AWorkerThatOutlivesTheWaitIsLetGo) {
    server.SetWorkerCount(3);
    // The gate holds the handler for up to 3000 ms, so the worker is still inside it when Wait
    // returns.
    recorder.SetGateLimit(3000ms);
    StartServer();
    recorder.CloseGate();
    sock::SocketHandle client = ConnectLoopback(port);
    ASSERT_TRUE(SendText(client, "GET /event/alarm.cgi HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(WaitUntil([this] { return recorder.Entered() == 1; }));

    const auto started = Clock::now();
    server.Stop();
    EXPECT_TRUE(server.Wait(5));
    EXPECT_LT(Clock::now() - started, 4s);
    // The log reports the worker that did not end in time, and that worker is the one thread left
    // running.
    EXPECT_TRUE(log.Contains("CWorkerThread : FALSE")) << log.Text();
    EXPECT_EQ(CountThreadsNamed("CHttpServer"), 0);
    EXPECT_EQ(CountThreadsNamed("CWorkerThread"), 1);

    // A new run works beside the detached worker, which ends on its own.
    ASSERT_TRUE(server.Start(0, {}, &recorder));
    ASSERT_TRUE(WaitUntil([this] { return server.GetPort() != 0; }));
    // Waits up to 5 s for the count to settle at three. That happens once the detached worker,
    // freed by the 3000 ms gate limit, has ended beside the new run's workers.
    EXPECT_TRUE(WaitUntil([] { return CountThreadsNamed("CWorkerThread") == 3; }, 5000ms));
    EXPECT_EQ(server.GetWorkerCount(), 3);
    EXPECT_EQ(Exchange(server.GetPort(), "GET /event/alarm.cgi HTTP/1.1\r\n\r\n"), OkResponse());
}

TEST_F(HttpServerTest, APortInUseIsRetriedUntilItIsFree) {
    // Hold a port with a listening socket of our own.
    sock::SocketHandle blocker(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Binding port 0 on all IPv4 addresses lets the system pick a free port, which getsockname
    // reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(blocker.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker.Get(), 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(blocker.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint16_t busyPort = ntohs(address.sin_port);

    // Start succeeds although the port is taken. It logs the failure and keeps trying from its
    // thread, and GetPort reads 0 until a listen works.
    ASSERT_TRUE(server.Start(busyPort, kAlarmMaps, &recorder));
    EXPECT_TRUE(log.Contains("ERROR - Cannot listen on port " + std::to_string(busyPort)))
        << log.Text();
    EXPECT_EQ(server.GetPort(), 0);
    // After 1.2 s the port is still held, and the server thread is still alive and trying.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(server.GetPort(), 0);
    EXPECT_EQ(CountThreadsNamed("CHttpServer"), 1);

    // Freeing the port lets a retry succeed within 5 s, on the same port number.
    blocker.Reset();
    ASSERT_TRUE(WaitUntil([this] { return server.GetPort() != 0; }, 5000ms));
    EXPECT_EQ(server.GetPort(), busyPort);
    EXPECT_EQ(Exchange(busyPort, "GET /event/alarm.cgi HTTP/1.1\r\n\r\n"), OkResponse());
    EXPECT_TRUE(log.Contains("INFO - Listening on port " + std::to_string(busyPort)));
}

TEST_F(HttpServerTest, IdleAndTricklingConnectionsHoldNoWorker) {
    constexpr rlim_t kConnections = 2000;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Each of the 2000 connections uses two descriptors in this process, one per end, plus 200 to
    // spare, so the hard limit must allow 4200. The soft limit is raised to it and restored at the
    // end.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kConnections * 2 + 200) {
        GTEST_SKIP() << "descriptor hard limit " << limit.rlim_max << " is too low";
    }
    const rlimit saved = limit;
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    server.SetWorkerCount(2);
    StartServer();
    ASSERT_TRUE(WaitUntil([] { return CountThreadsNamed("CWorkerThread") == 2; }));
    const size_t threadsBefore = ThreadNames().size();

    // Half of them say nothing, half are in the middle of a body.
    std::vector<sock::SocketHandle> held;
    held.reserve(kConnections);
    for (rlim_t i = 0; i < kConnections; ++i) {
        held.push_back(ConnectLoopback(port));
        ASSERT_TRUE(held.back().IsValid()) << i;
        // Odd connections send a header announcing 9 body bytes and then only 2 of them; even ones
        // send nothing.
        if (i % 2 == 1) {
            ASSERT_TRUE(SendText(held.back(),
                                 "POST /event/alarm.cgi HTTP/1.1\r\nContent-Length: 9\r\n\r\nab"));
        }
    }
    ASSERT_TRUE(WaitUntil(
        [this] { return server.GetWaitingConnectionCount() == static_cast<int>(kConnections); },
        10000ms));
    // No thread was added for the 2000 waiting connections, and both workers are idle.
    EXPECT_EQ(ThreadNames().size(), threadsBefore);
    EXPECT_EQ(server.GetIdleWorkerCount(), 2);

    // A request meanwhile is served at once, however many connections wait.
    const auto started = Clock::now();
    // A new request must be served within 2 s while all 2000 connections wait.
    EXPECT_EQ(Exchange(port, "GET /event/alarm.cgi HTTP/1.1\r\n\r\n"), OkResponse());
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_EQ(ThreadNames().size(), threadsBefore);

    // The held sockets are closed before Shutdown, and the descriptor limit is then put back as it
    // was.
    held.clear();
    server.Shutdown();
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// Digest authentication against the server's own challenge.
class HttpServerDigestTest : public HttpServerTest {
  protected:
    // In lookup mode the callback gives admin's password and an empty one for any other user. In
    // the other mode it says whether to let the request through. Both modes record the category
    // and script asked about.
    static void Passwords(int mode, CHttpServer::PasswordQuery& query) {
        auto* self = static_cast<HttpServerDigestTest*>(query.userValue);
        if (mode == CHttpServer::kPasswordLookup) {
            self->askedUser = query.userName;
            query.password = query.userName == "admin" ? "secret" : "";
        } else {
            query.letThrough = self->letThrough ? 1 : 0;
        }
        self->askedCategory = query.category;
        self->askedScript = query.script;
    }

    void SetUp() override {
        // The callback gets this fixture as its user value, set before the server starts.
        server.SetPasswordCallback(&HttpServerDigestTest::Passwords, this);
        StartServer();
    }

    // The challenge's WWW-Authenticate value of a 401 answer.
    static std::string ChallengeOf(const std::string& answer) {
        // Returns the header value up to its CR LF, or an empty string when the answer has no
        // challenge.
        const std::string marker = "WWW-Authenticate: ";
        const size_t at = answer.find(marker);
        if (at == std::string::npos) {
            return "";
        }
        return answer.substr(at + marker.size(), answer.find("\r\n", at) - at - marker.size());
    }
    // Returns the text after from, up to the next double quote, or an empty string when from is
    // absent.
    static std::string Between(const std::string& text, const std::string& from) {
        const size_t at = text.find(from);
        if (at == std::string::npos) {
            return "";
        }
        return text.substr(at + from.size(), text.find('"', at + from.size()) - at - from.size());
    }

    // An MD5 Authorization value answering `nonce` for `method` and `uri`.
    static std::string Md5Authorization(const std::string& nonce, const std::string& method,
                                        const std::string& uri, const std::string& user,
                                        const std::string& password) {
        // A fixed client nonce and count 00000001. The digest helpers compute HA1 and the response
        // for realm KSR with qop auth.
        const std::string cnonce = "0a4f113b";
        const std::string ha1 = DigestHA1Md5("MD5", user, "KSR", password, nonce, cnonce);
        const std::string response =
            DigestResponseMd5(ha1, nonce, "00000001", cnonce, "auth", method, uri, "");
        return "Digest username=\"" + user + "\", realm=\"KSR\", nonce=\"" + nonce + "\", uri=\"" +
               uri + "\", qop=auth, nc=00000001, cnonce=\"" + cnonce + "\", response=\"" +
               response + "\"";
    }

    // Each call gets a new challenge for a request without credentials and returns its nonce.
    std::string FreshNonce() {
        const std::string answer = Exchange(port, "GET /secure/door.cgi HTTP/1.1\r\n\r\n");
        return Between(ChallengeOf(answer), "nonce=\"");
    }

    bool letThrough = false;
    std::string askedUser;
    std::string askedCategory;
    std::string askedScript;
};

TEST_F(HttpServerDigestTest, ChallengesARequestWithoutCredentials) {
    const std::string answer = Exchange(port, "GET /secure/door.cgi HTTP/1.1\r\n\r\n");
    const std::string challenge = ChallengeOf(answer);
    const std::string nonce = Between(challenge, "nonce=\"");
    const std::string opaque = Between(challenge, "opaque=\"");
    ASSERT_FALSE(nonce.empty());
    // The challenge names SHA-256, yet the other tests answer with MD5 and pass.
    EXPECT_EQ(challenge, "Digest algorithm=SHA-256, realm=\"KSR\", qop=\"auth\", nonce=\"" + nonce +
                             "\", opaque=\"" + opaque + "\"");
    // The expected 401 body is the CHttpResult document with the challenge as an extra element,
    // after kXmlResultProlog. The challenge is also sent as a header line.
    CHttpResult result(401);
    result.SetExtra("WWW-Authenticate", challenge);
    const std::string document = std::string(kXmlResultProlog) + result.ToXml();
    EXPECT_EQ(answer, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + challenge +
                          "\r\nContent-Type: text/xml; charset=euc-kr\r\nContent-Length: " +
                          std::to_string(document.size()) + "\r\nConnection: close\r\n\r\n" +
                          document);
    EXPECT_EQ(recorder.Count(), 0u);
    // The open endpoint beside it needs nothing.
    EXPECT_EQ(Exchange(port, "GET /event/alarm.cgi HTTP/1.1\r\n\r\n"), OkResponse());
}

TEST_F(HttpServerDigestTest, PassesVerifiedCredentialsToTheHandler) {
    // passes says whether the request reaches the handler. query and handlerBody are what the
    // handler then receives, with the verified user name and password added to the query or to a
    // JSON body.
    struct Case {
        const char* label;
        std::string method;
        std::string user;
        std::string password;
        bool letThrough;
        std::string body;
        bool passes;
        std::string query;        // as the handler sees it
        std::string handlerBody;  // as the handler sees it
    } cases[] = {
        {"get", "GET", "admin", "secret", false, "", true, "a=1&id=admin&password=secret", ""},
        {"post with a json body", "POST", "admin", "secret", false, "{\"b\":2,\"id\":\"x\"}", true,
         "a=1", "{\"b\":\"2\",\"id\":\"admin\",\"password\":\"secret\"}"},
        {"post with another body", "POST", "admin", "secret", false, "not json", true, "a=1",
         "not json"},
        {"wrong password", "GET", "admin", "guess", false, "", false, "", ""},
        {"unknown user", "GET", "nobody", "x", false, "", false, "", ""},
        {"let through by the callback", "GET", "admin", "guess", true, "", true,
         "a=1&id=admin&password=secret!", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        letThrough = c.letThrough;
        // A new nonce for each case, since a nonce already answered with count 00000001 is refused
        // with that count again.
        const std::string nonce = FreshNonce();
        ASSERT_FALSE(nonce.empty());
        const std::string uri = "/secure/door.cgi?a=1";
        // The response is computed over the full URI with its query, which must match the request
        // line.
        std::string request = c.method + " " + uri + " HTTP/1.1\r\nAuthorization: " +
                              Md5Authorization(nonce, c.method, uri, c.user, c.password) + "\r\n";
        if (!c.body.empty()) {
            request += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
        }
        request += "\r\n" + c.body;
        const size_t before = recorder.Count();
        const std::string answer = Exchange(port, request);
        // The callback is asked for the user's password in every case, pass or fail.
        EXPECT_EQ(askedUser, c.user);
        EXPECT_EQ(askedCategory, "secure");
        EXPECT_EQ(askedScript, "door.cgi");
        if (c.passes) {
            EXPECT_EQ(answer, OkResponse());
            ASSERT_EQ(recorder.Count(), before + 1);
            EXPECT_EQ(recorder.Requests().back().query, c.query);
            EXPECT_EQ(recorder.Requests().back().body, c.handlerBody);
        } else {
            EXPECT_EQ(answer.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << answer;
            EXPECT_EQ(recorder.Count(), before);
        }
    }
}

TEST_F(HttpServerDigestTest, RefusesNoncesItNeverIssuedAndOtherSchemes) {
    const std::string uri = "/secure/door.cgi";
    // A digest answer to a nonce the server never issued, a Basic header, and a Digest header with
    // only a user name are each challenged again.
    const std::string requests[] = {
        "GET " + uri + " HTTP/1.1\r\nAuthorization: " +
            Md5Authorization("bm56FAsgf9CaEK==", "GET", uri, "admin", "secret") + "\r\n\r\n",
        "GET " + uri + " HTTP/1.1\r\nAuthorization: Basic YWRtaW46c2VjcmV0\r\n\r\n",
        "GET " + uri + " HTTP/1.1\r\nAuthorization: Digest username=\"admin\"\r\n\r\n",
    };
    for (const std::string& request : requests) {
        const std::string answer = Exchange(port, request);
        EXPECT_EQ(answer.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << request;
    }
    EXPECT_EQ(recorder.Count(), 0u);

    // An answer made for another request target.
    const std::string nonce = FreshNonce();
    // The response was computed for /secure/door.cgi, but the request line asks for ?other=1, so
    // the URIs disagree and the request is refused.
    const std::string replayed = "GET /secure/door.cgi?other=1 HTTP/1.1\r\nAuthorization: " +
                                 Md5Authorization(nonce, "GET", uri, "admin", "secret") +
                                 "\r\n\r\n";
    EXPECT_EQ(Exchange(port, replayed).rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u);
    EXPECT_EQ(recorder.Count(), 0u);
}

TEST_F(HttpServerDigestTest, CapturedAnswersDoNotReplayAndExpiredNoncesAreStale) {
    const std::string uri = "/secure/door.cgi";
    const std::string nonce = FreshNonce();
    ASSERT_FALSE(nonce.empty());
    const std::string request = "GET " + uri + " HTTP/1.1\r\nAuthorization: " +
                                Md5Authorization(nonce, "GET", uri, "admin", "secret") + "\r\n\r\n";
    EXPECT_EQ(Exchange(port, request), OkResponse());
    // The replay reuses the nonce with the same count. The refusal has no stale flag, since the
    // nonce itself is still in its lifetime.
    const std::string replayed = Exchange(port, request);
    EXPECT_EQ(replayed.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << "the same count again";
    EXPECT_EQ(ChallengeOf(replayed).find("stale"), std::string::npos);
    EXPECT_EQ(recorder.Count(), 1u);

    // A nonce issued longer ago than its lifetime: a correct answer is told to
    // retry with the fresh nonce of a stale=true challenge.
    const std::string old = "b2xkLW5vbmNl";
    // The nonce goes into the process-wide store as issued one second more than its lifetime ago.
    CDigestNonceStore::Process().Add(
        old, CDigestNonceStore::Clock::now() - kDigestNonceLifetime - std::chrono::seconds(1));
    const std::string expired =
        Exchange(port, "GET " + uri + " HTTP/1.1\r\nAuthorization: " +
                           Md5Authorization(old, "GET", uri, "admin", "secret") + "\r\n\r\n");
    EXPECT_EQ(expired.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u);
    const std::string challenge = ChallengeOf(expired);
    // ', stale=true' is the last 12 characters of the challenge.
    EXPECT_EQ(challenge.substr(challenge.size() - 12), ", stale=true") << challenge;
    // A wrong password over the same expired nonce is no reason to say stale.
    const std::string wrong =
        Exchange(port, "GET " + uri + " HTTP/1.1\r\nAuthorization: " +
                           Md5Authorization(old, "GET", uri, "admin", "guess") + "\r\n\r\n");
    EXPECT_EQ(ChallengeOf(wrong).find("stale"), std::string::npos);
    EXPECT_EQ(recorder.Count(), 1u);
}

TEST_F(HttpServerDigestTest, QueryCredentialsMustMatchTheUsersPassword) {
    // Credentials may also come in the query as id and password. They are percent-decoded and
    // matched by whole parameter name, and the handler still sees the query as sent.
    struct Case {
        const char* query;
        bool passes;
    } cases[] = {
        {"id=admin&password=secret", true},
        {"x=1&password=sec%72et&id=adm%69n", true},  // percent-encoded, in any order
        {"id=admin&password=guess", false},
        {"id=nobody&password=", false},  // no known password: never a match
        {"id=a&password=b", false},
        {"valid=1&passwordless=1", false},  // names, not substrings
    };
    for (const auto& c : cases) {
        const size_t before = recorder.Count();
        const std::string answer =
            Exchange(port, std::string("GET /secure/door.cgi?") + c.query + " HTTP/1.1\r\n\r\n");
        if (c.passes) {
            EXPECT_EQ(answer, OkResponse()) << c.query;
            ASSERT_EQ(recorder.Count(), before + 1) << c.query;
            EXPECT_EQ(recorder.Requests().back().query, c.query);
        } else {
            EXPECT_EQ(answer.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << c.query;
            EXPECT_EQ(recorder.Count(), before) << c.query;
        }
    }
}

}  // namespace
