#include "net/simple_http_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ParseCase {
    const char* name;
    std::string text;
    int method;
    std::string methodText;
    std::string uri;
    int statusCode;
    std::string contentType;
    int contentLength;
    std::string body;
};

TEST(SimpleHttpParserTest, RequestAndStatusLinesHeadersAndBody) {
    const std::vector<ParseCase> cases = {
        {"get request", "GET /event/alarm.cgi?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", 1, "GET",
         "/event/alarm.cgi?a=1", 0, "", 0, ""},
        {"lowercase post, blank in target", "post /a b HTTP/1.0\r\n\r\n", 2, "POST", "/a b", 0, "",
         0, ""},
        {"runs of blanks between words", "POST   /a   b  c   HTTP/1.0  \r\n\r\n", 2, "POST",
         "/a b c", 0, "", 0, ""},
        {"head request", "HEAD /healthz HTTP/1.1\r\n\r\n", 3, "HEAD", "/healthz", 0, "", 0, ""},
        {"other method", "PUT /x HTTP/1.1\r\n\r\n", 0, "", "", 0, "", 0, ""},
        {"response with body", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{\"a\":1}", 0, "", "",
         200, "", 7, "{\"a\":1}\n"},
        {"response without body", "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/xml\r\n\r\n", 0,
         "", "", 401, "text/xml", 0, ""},
        {"lowercase name, extra blanks", "HTTP/1.1 200 OK\r\ncontent-length:  12 \r\n\r\n", 0, "",
         "", 200, "", 12, ""},
        {"status word not a number", "HTTP/1.1 abc OK\r\n\r\n", 0, "", "", 0, "", 0, ""},
        {"short lines before the first line", "\r\nHTTP/1.1\r\nHTTP/1.1 204 No Content\r\n\r\n", 0,
         "", "", 204, "", 0, ""},
        {"bare line feeds: no blank line, body read as headers",
         "HTTP/1.1 200 OK\nContent-Length: 7\n\n{\"a\":1}", 0, "", "", 200, "", 7, ""},
        {"body lines keep CR, lose empty lines, get a final LF",
         "HTTP/1.1 200 OK\r\n\r\nline1\r\n\n\nline2", 0, "", "", 200, "", 0, "line1\r\nline2\n"},
        {"value cut at its first colon", "HTTP/1.1 200 OK\r\nContent-Type: a:b\r\n\r\n", 0, "", "",
         200, "a", 0, ""},
        {"header line without value ignored", "HTTP/1.1 200 OK\r\nContent-Type:\r\n\r\n", 0, "", "",
         200, "", 0, ""},
        {"empty text", "", 0, "", "", 0, "", 0, ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSimpleHttpParser parser(c.text);
        EXPECT_EQ(parser.GetMethod(), c.method);
        EXPECT_EQ(parser.GetMethodText(), c.methodText);
        EXPECT_EQ(parser.GetUri(), c.uri);
        EXPECT_EQ(parser.GetStatusCode(), c.statusCode);
        EXPECT_EQ(parser.GetContentType(), c.contentType);
        EXPECT_EQ(parser.GetContentLength(), c.contentLength);
        EXPECT_EQ(parser.GetBody(), c.body);
    }
}

TEST(SimpleHttpParserTest, ForwardedForKeepsBlanksAndTheLastHeaderWins) {
    CSimpleHttpParser one("GET / HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1, 10.0.0.2\r\n\r\n");
    EXPECT_EQ(one.GetForwardedFor(), (std::vector<std::string>{"10.0.0.1", " 10.0.0.2"}));

    CSimpleHttpParser two(
        "GET / HTTP/1.1\r\nx-forwarded-for: 1.1.1.1\r\nX-Forwarded-For: 2.2.2.2,,3.3.3.3\r\n\r\n");
    EXPECT_EQ(two.GetForwardedFor(), (std::vector<std::string>{"2.2.2.2", "3.3.3.3"}));

    CSimpleHttpParser none("GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(none.GetForwardedFor().empty());
}

TEST(SimpleHttpParserTest, AuthorizationValueIsTrimmedWhole) {
    const std::string value =
        "Digest username=\"admin\", realm=\"KSR\", nonce=\"abc=\", uri=\"/a/b.cgi\", "
        "response=\"0123\", qop=auth, nc=00000001, cnonce=\"xyz\"";
    CSimpleHttpParser parser("POST /a/b.cgi HTTP/1.1\r\nAuthorization:   " + value +
                             "  \r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(parser.GetAuthorization(), value);
    EXPECT_EQ(parser.GetContentLength(), 2);
    EXPECT_EQ(parser.GetBody(), "{}\n");
}

}  // namespace
