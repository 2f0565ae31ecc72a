#include "net/url_formatter.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/text_codec.h"

namespace {

using Parameters = std::vector<std::pair<std::string, std::string>>;

TEST(UrlCodecTest, EncodeAndDecode) {
    struct Case {
        std::string bytes;
        std::string encoded;
    } cases[] = {
        {"a b/c", "a+b%2fc"},
        {"\xB0", "%b0"},
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"p@ss:w&rd=1?", "p%40ss%3aw%26rd%3d1%3f"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UrlEncode(c.bytes), c.encoded) << c.bytes;
        EXPECT_EQ(UrlDecode(c.encoded), c.bytes) << c.encoded;
    }
    EXPECT_EQ(UrlDecode("%4A%4a+x"), "JJ x");
    // Malformed escapes yield some bytes rather than failing.
    EXPECT_EQ(UrlDecode("100%"), "100%");
    EXPECT_EQ(UrlDecode("%4"), "%4");
}

TEST(UrlFormatterTest, ParsesAndBuilds) {
    struct Case {
        const char* label;
        std::string url;
        std::string scheme, user, password, host;
        int port;
        bool secure;
        std::string path;
        Parameters parameters;
        std::string rebuilt;
    } cases[] = {
        {"ipv6 with port",
         "http://[fd00::5]:8080/api?a=1",
         "http",
         "",
         "",
         "fd00::5",
         8080,
         false,
         "/api",
         {{"a", "1"}},
         "http://[fd00::5]:8080/api?a=1"},
        {"ipv6 without port",
         "https://[::1]/",
         "https",
         "",
         "",
         "::1",
         0,
         true,
         "",
         {},
         "https://[::1]"},
        {"full",
         "https://10.1.2.3:8443/api/event/send-vca?a=1&b=2",
         "https",
         "",
         "",
         "10.1.2.3",
         8443,
         true,
         "/api/event/send-vca",
         {{"a", "1"}, {"b", "2"}},
         "https://10.1.2.3:8443/api/event/send-vca?a=1&b=2"},
        {"credentials",
         "http://admin:p%40ss@vms.local/x",
         "http",
         "admin",
         "p@ss",
         "vms.local",
         0,
         false,
         "/x",
         {},
         "http://admin:p%40ss@vms.local/x"},
        {"trailing slash",
         "http://10.0.0.5/",
         "http",
         "",
         "",
         "10.0.0.5",
         0,
         false,
         "",
         {},
         "http://10.0.0.5"},
        {"capital scheme", "HTTPS://h", "HTTPS", "", "", "h", 0, true, "", {}, "HTTPS://h"},
        {"no scheme",
         "/a//b/?x=1/2&y",
         "",
         "",
         "",
         "",
         0,
         false,
         "/a/b/",
         {{"x", "1"}},
         "/a/b?x=1"},
        {"repeated name",
         "/a/b?x=1&y&x=3",
         "",
         "",
         "",
         "",
         0,
         false,
         "/a/b",
         {{"x", "3"}, {"y", ""}},
         "/a/b?x=3&y="},
        {"encoded path and query",
         "http://h/a%20b/c+d?k%3d=v+w",
         "http",
         "",
         "",
         "h",
         0,
         false,
         "/a b/c d",
         {{"k=", "v w"}},
         "http://h/a+b/c+d?k%3d=v+w"},
        {"scheme only", "http:", "http", "", "", "", 0, false, "", {}, ""},
    };
    for (const auto& c : cases) {
        CUrlFormatter url;
        url.SetUrl(c.url);
        EXPECT_EQ(url.GetScheme(), c.scheme) << c.label;
        EXPECT_EQ(url.GetUser(), c.user) << c.label;
        EXPECT_EQ(url.GetPassword(), c.password) << c.label;
        EXPECT_EQ(url.GetHost(), c.host) << c.label;
        EXPECT_EQ(url.GetPort(), c.port) << c.label;
        EXPECT_EQ(url.IsSecure(), c.secure) << c.label;
        EXPECT_EQ(url.GetDefaultPort(), c.secure ? 443 : 80) << c.label;
        EXPECT_EQ(url.GetPath(), c.path) << c.label;
        EXPECT_EQ(url.GetParameters(), c.parameters) << c.label;
        EXPECT_EQ(url.GetUrl(), c.rebuilt) << c.label;
    }
}

TEST(UrlFormatterTest, ParametersKeepTheirPlaces) {
    CUrlFormatter url;
    url.SetParameter("a", "1");
    url.SetParameter("b", "2");
    url.SetParameter("c", "3");
    url.SetParameter("a", "x");
    EXPECT_EQ(url.GetQueryString(), "a=x&b=2&c=3");
    url.RemoveParameter("a");
    url.SetParameter("c", "z");
    EXPECT_EQ(url.GetParameters(), (Parameters{{"b", "2"}, {"c", "z"}}));
    EXPECT_EQ(url.GetUrl(), "b=2&c=z") << "parameters alone give a bare query string";
    url.RemoveParameter("missing");
    EXPECT_EQ(url.GetParameterCount(), 2);
    url.ClearParameters();
    EXPECT_EQ(url.GetQueryString(), "");
}

TEST(UrlFormatterTest, EncodesAnsiTextAsUtf8) {
    const std::string previous = GetAnsiCodePage();
    SetAnsiCodePage("CP949");
    const std::string hangul = "\xB0\xA1";  // U+AC00 in CP949, EA B0 80 in UTF-8
    CUrlFormatter url;
    url.SetParameter("name", hangul);
    EXPECT_EQ(url.GetQueryString(), "name=%ea%b0%80");
    CUrlFormatter parsed;
    parsed.SetUrl("/p?name=%ea%b0%80");
    EXPECT_EQ(parsed.GetParameter("name"), hangul);

    CUrlFormatter raw;
    raw.SetUtf8(false);
    raw.SetParameter("name", hangul);
    EXPECT_EQ(raw.GetQueryString(), "name=%b0%a1");
    SetAnsiCodePage(previous);
}

TEST(UrlCodecTest, PercentEncodeAndHosts) {
    EXPECT_EQ(PercentEncode("a b&c#d\r\n+/=%"), "a%20b%26c%23d%0D%0A%2B%2F%3D%25");
    EXPECT_EQ(PercentEncode("Az09-_.~"), "Az09-_.~");
    EXPECT_EQ(UrlHost("fd00::5"), "[fd00::5]");
    EXPECT_EQ(UrlHost("[::1]"), "[::1]");
    EXPECT_EQ(UrlHost("vms.local"), "vms.local");
    EXPECT_EQ(UrlHost("10.1.2.3"), "10.1.2.3");
}

}  // namespace
