/*
 * Checks CHttpResult's status lines and XML documents, the byte-exact answers BuildXmlResponse and
 * BuildHttpAnswer make of them, and how a CHttpAnswerScope changes those answers. A scope is found
 * through the static Current(), and while it lives it sets the Connection header to keep-alive or
 * close. A HEAD scope drops the body but keeps its Content-Length. Record stores the code read
 * from a status line and whether the answer went out whole; SendResult records the same way.
 * SendResult and SendAnswerBytes send bytes for the scope's connection through its sink and bytes
 * for any other socket straight to that socket.
 */
#include "net/http_result.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "net/sock.h"

namespace {

TEST(HttpResultTest, StatusLinesAndComments) {
    // Each case pairs a code with the status line and text CHttpResult gives it. The last two, 418
    // and 0, have no known text, so the status line is just the number and a space, and the text
    // is empty.
    struct Case {
        int code;
        const char* statusLine;
        const char* statusText;
    } cases[] = {
        {200, "200 OK", "OK"},
        {204, "204 No Content", "No Content"},
        {400, "400 Bad Request", "Bad Request"},
        {401, "401 Unauthorized", "Unauthorized"},
        {408, "408 Request Timeout", "Request Timeout"},
        {413, "413 Payload Too Large", "Payload Too Large"},
        {429, "429 Too Many Requests", "Too Many Requests"},
        {431, "431 Request Header Fields Too Large", "Request Header Fields Too Large"},
        {501, "501 Not Implemented", "Not Implemented"},
        {503, "503 Service Unavailable", "Service Unavailable"},
        {505, "505 HTTP Version Not Supported", "HTTP Version Not Supported"},
        {418, "418 ", ""},
        {0, "0 ", ""},
    };
    for (const Case& c : cases) {
        CHttpResult result(c.code);
        // The code streamed after each check names the failing case, since one test runs every
        // code.
        EXPECT_EQ(result.GetStatusLine(), c.statusLine) << c.code;
        EXPECT_STREQ(result.GetStatusText(), c.statusText) << c.code;
    }
}

TEST(HttpResultTest, WholeResponsesAreByteExact) {
    // Content-Length counts only the body. The prolog line with its CR LF is 41 bytes, and the
    // result document is 62 (10 for the opening tag line, 19 for the code line, 24 for the comment
    // line, 9 for the closing tag), so 103 in all. No CR LF follows the closing tag.
    EXPECT_EQ(BuildXmlResponse(CHttpResult(200).GetStatusLine(), CHttpResult(200).ToXml()),
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: text/xml; charset=euc-kr\r\n"
              "Content-Length: 103\r\n"
              "Connection: close\r\n"
              "\r\n"
              "<?xml version=\"1.0\" encoding=\"EUC-KR\"?>\r\n"
              "<Result>\r\n"
              "\t<Code>200</Code>\r\n"
              "\t<Comment>OK</Comment>\r\n"
              "</Result>");
    // Only the comment differs from the 200 case: 'Bad Request' is nine bytes longer than 'OK', so
    // the length grows from 103 to 112.
    EXPECT_EQ(BuildXmlResponse(CHttpResult(400).GetStatusLine(), CHttpResult(400).ToXml()),
              "HTTP/1.1 400 Bad Request\r\n"
              "Content-Type: text/xml; charset=euc-kr\r\n"
              "Content-Length: 112\r\n"
              "Connection: close\r\n"
              "\r\n"
              "<?xml version=\"1.0\" encoding=\"EUC-KR\"?>\r\n"
              "<Result>\r\n"
              "\t<Code>400</Code>\r\n"
              "\t<Comment>Bad Request</Comment>\r\n"
              "</Result>");
}

TEST(HttpResultTest, ExtrasAreSortedAndWrittenUnchanged) {
    // 418 has no status text, so the Comment element is written empty.
    CHttpResult result(418);
    result.SetExtra("B", "2");
    result.SetExtra("A", "1 < 2 & 3");
    result.SetExtra("a", "lower");
    // Extras follow Code and Comment in byte order of their names, whatever order they were set
    // in, so 'A' and 'B' (65, 66) come before 'a' (97). Values go out as given, with '<' and '&'
    // not escaped.
    EXPECT_EQ(result.ToXml(),
              "<Result>\r\n"
              "\t<Code>418</Code>\r\n"
              "\t<Comment></Comment>\r\n"
              "\t<A>1 < 2 & 3</A>\r\n"
              "\t<B>2</B>\r\n"
              "\t<a>lower</a>\r\n"
              "</Result>");
}

TEST(HttpResultTest, PrologOnlyWhenTheDocumentHasNone) {
    // The prolog is put in front only when the document does not start with one of its own.
    // Content-Length then covers the prolog too: 25 for the document with its own prolog, 41 + 1
    // for 'x', and 41 for the empty document.
    struct Case {
        const char* document;
        const char* response;
    } cases[] = {
        {"<?xml version=\"1.0\"?><R/>",
         "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=euc-kr\r\nContent-Length: "
         "25\r\nConnection: close\r\n\r\n"
         "<?xml version=\"1.0\"?><R/>"},
        {"x",
         "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=euc-kr\r\nContent-Length: "
         "42\r\nConnection: close\r\n\r\n"
         "<?xml version=\"1.0\" encoding=\"EUC-KR\"?>\r\nx"},
        {"",
         "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=euc-kr\r\nContent-Length: "
         "41\r\nConnection: close\r\n\r\n"
         "<?xml version=\"1.0\" encoding=\"EUC-KR\"?>\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BuildXmlResponse("200 OK", c.document), c.response) << c.document;
    }
}

// The worker's scope turns the Connection header to keep-alive and records
// what was sent; outside a scope every answer says close.
TEST(HttpResultTest, AnswerScopeSetsTheConnectionHeaderAndRecordsTheCode) {
    // The Connection line is the last before the blank line, so each form is matched with the CR
    // LF before it and the blank line after it.
    const std::string closeHeader = "\r\nConnection: close\r\n\r\n";
    const std::string keepHeader = "\r\nConnection: keep-alive\r\n\r\n";
    // Current is null when no scope exists, and it is null again once the block's scope is
    // destroyed.
    EXPECT_EQ(CHttpAnswerScope::Current(), nullptr);
    {
        CHttpAnswerScope scope(true);
        EXPECT_EQ(CHttpAnswerScope::Current(), &scope);
        EXPECT_NE(BuildXmlResponse("200 OK", "x").find(keepHeader), std::string::npos);
        // A fresh scope has recorded nothing: code 0 and not whole.
        EXPECT_EQ(scope.GetCode(), 0);
        EXPECT_FALSE(scope.SentWhole());
        {
            // The nested scope is current while it lives, and its false turns the header back to
            // close. The outer scope is current again once it ends.
            CHttpAnswerScope inner(false);
            EXPECT_NE(BuildXmlResponse("200 OK", "x").find(closeHeader), std::string::npos);
        }
        EXPECT_EQ(CHttpAnswerScope::Current(), &scope);
        // Record takes the code from the status line's leading number and the whole flag as given.
        // A later call overwrites both, as the 200 after the 400 shows.
        scope.Record("400 Bad Request", true);
        EXPECT_EQ(scope.GetCode(), 400);
        EXPECT_TRUE(scope.SentWhole());
        scope.Record("200 OK", false);
        EXPECT_EQ(scope.GetCode(), 200);
        EXPECT_FALSE(scope.SentWhole());
    }
    EXPECT_EQ(CHttpAnswerScope::Current(), nullptr);
    EXPECT_NE(BuildXmlResponse("200 OK", "x").find(closeHeader), std::string::npos);
    // Extra header lines go right after the status line, before Content-Type. rfind from position
    // 0 tests whether the answer starts with that text.
    EXPECT_EQ(BuildXmlResponse("401 Unauthorized", "x", "WWW-Authenticate: Digest a=1\r\n")
                  .rfind("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest a=1\r\n"
                         "Content-Type: ",
                         0),
              0u);
}

// A HEAD scope sends the header block alone, with the length of the body it
// leaves out; an answer recorded without saying it left its body out may
// have sent one, so the connection cannot carry on after it.
TEST(HttpResultTest, AHeadScopeSendsTheHeaderBlockAlone) {
    {
        // The second argument marks a HEAD scope. The answer ends at the blank line, yet
        // Content-Length still gives the 103 bytes the body would have had.
        CHttpAnswerScope scope(true, true);
        EXPECT_EQ(BuildXmlResponse(CHttpResult(200).GetStatusLine(), CHttpResult(200).ToXml()),
                  "HTTP/1.1 200 OK\r\n"
                  "Content-Type: text/xml; charset=euc-kr\r\n"
                  "Content-Length: 103\r\n"
                  "Connection: keep-alive\r\n"
                  "\r\n");
        // BuildHttpAnswer writes its extra lines first, then the length of the body it leaves out
        // (4 for 'body'), then the Connection line.
        EXPECT_EQ(BuildHttpAnswer("204 No Content", "X-A: 1\r\n", "body"),
                  "HTTP/1.1 204 No Content\r\nX-A: 1\r\nContent-Length: 4\r\n"
                  "Connection: keep-alive\r\n\r\n");
    }
    // Outside any scope, the same call sends the body and says close.
    EXPECT_EQ(BuildHttpAnswer("200 OK", "", "body"),
              "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");

    struct Case {
        // headerOnly is what Record is told about the answer; sentWhole is what the scope then
        // reports.
        const char* label;
        bool head;
        bool headerOnly;
        bool sentWhole;
    } cases[] = {
        {"GET, whole answer", false, false, true},
        {"HEAD, header block alone", true, true, true},
        {"HEAD, maybe with a body", true, false, false},
    };
    for (const Case& c : cases) {
        // Under a HEAD scope, an answer counts as whole only if Record is told it was header only.
        // A GET scope needs no such flag.
        CHttpAnswerScope scope(true, c.head);
        scope.Record("200 OK", true, c.headerOnly);
        EXPECT_EQ(scope.SentWhole(), c.sentWhole) << c.label;
    }
}

// A sink that keeps what it is given, taking at most `room` bytes.
class KeepingSink : public CHttpAnswerSink {
  public:
    // Takes the smaller of length and room, so it reports a short send as a partial write would.
    // It keeps the time limit it was passed so the test can check it.
    int SendAll(const void* data, size_t length, int limitMs) override {
        const size_t taken = std::min(length, room);
        kept.append(static_cast<const char*>(data), taken);
        room -= taken;
        lastLimitMs = limitMs;
        return static_cast<int>(taken);
    }
    std::string kept;
    // npos means no limit until a test sets room.
    size_t room = std::string::npos;
    int lastLimitMs = 0;
};

// Answers on the scope's socket go through its sink (the connection's TLS
// session), bounded as sock::SendAll is; answers on any other socket go to
// that socket itself.
TEST(HttpResultTest, AScopesSinkCarriesTheAnswersOnItsSocket) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    sock::SocketHandle ours(pair[0]);
    sock::SocketHandle peer(pair[1]);
    constexpr int kConnection = 1000;  // never read or written: the sink stands for it
    KeepingSink sink;
    {
        // The scope is keyed by kConnection and its sink. SinkFor returns the sink only for that
        // number and null for any other socket.
        CHttpAnswerScope scope(false, false, kConnection, &sink);
        EXPECT_EQ(scope.SinkFor(kConnection), &sink);
        EXPECT_EQ(scope.SinkFor(ours.Get()), nullptr);
        const std::string answer = BuildXmlResponse("200 OK", CHttpResult(200).ToXml());
        // SendResult returns the byte count the sink took, here the whole answer, and passes
        // sock::kSendAllLimitMs as the limit.
        EXPECT_EQ(SendResult(kConnection, CHttpResult(200)), static_cast<int>(answer.size()));
        EXPECT_EQ(sink.kept, answer);
        EXPECT_EQ(sink.lastLimitMs, sock::kSendAllLimitMs);
        EXPECT_TRUE(scope.SentWhole());
        EXPECT_EQ(SendAnswerBytes(kConnection, "raw", 3), 3);
        EXPECT_EQ(sink.kept, answer + "raw");

        // Another socket is written to directly.
        EXPECT_EQ(SendAnswerBytes(ours.Get(), "direct", 6), 6);
        char buffer[16];
        // The 6 bytes reach the peer end of the pair and leave the sink's bytes unchanged.
        EXPECT_EQ(::recv(peer.Get(), buffer, sizeof buffer, 0), 6);
        EXPECT_EQ(sink.kept, answer + "raw");

        // A sink that takes part of an answer makes it not whole.
        sink.room = 10;
        // With room 10, the sink takes 10 bytes and SendResult returns 10, so the scope records
        // the answer as not whole.
        EXPECT_EQ(SendResult(kConnection, CHttpResult(200)), 10);
        EXPECT_FALSE(scope.SentWhole());
    }
}

}  // namespace
