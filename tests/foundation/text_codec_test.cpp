/*
 * Tests CStrList splitting, CTokenList name=value parsing, XML and JSON escaping, and code-page
 * conversions. CodePageTest sets the ANSI code page to CP949 before each test and clears it
 * afterwards, so the Mbcs side of each conversion refers to that page only while the test runs.
 */
#include "foundation/text_codec.h"

#include <gtest/gtest.h>

#include "foundation/str_list.h"
#include "foundation/token.h"

// Split returns the number of non-empty pieces; separators may be several characters long, and
// repeated or edge separators yield nothing.
TEST(StrListTest, SplitDropsEmptyPieces) {
    struct Case {
        const char* text;
        const char* separator;
        std::vector<std::string> pieces;
    } cases[] = {
        {"&a=1&&b=2&", "&", {"a=1", "b=2"}},
        {"", "&", {}},
        {"abc", ",", {"abc"}},
        {"a<>b<><>c", "<>", {"a", "b", "c"}},
        {"2024-03-07  09:05:00", " ", {"2024-03-07", "09:05:00"}},
    };
    for (const auto& c : cases) {
        CStrList list;
        // Both the returned count and the stored pieces are checked, so they must agree.
        EXPECT_EQ(list.Split(c.text, c.separator), static_cast<int>(c.pieces.size())) << c.text;
        EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), c.pieces) << c.text;
    }
}

TEST(TokenListTest, PairsKeepEveryTokenAndIndexTheLast) {
    struct Case {
        const char* pair;
        const char* name;
        const char* value;
    } cases[] = {{"a=b", "a", "b"}, {"a", "a", ""},     {"a=b=c", "a", "b"},
                 {"=b", "b", ""},   {"a==b", "a", "b"}, {"", "", ""}};
    for (const auto& c : cases) {
        CStrList list;
        list.Add(c.pair);
        CTokenList tokens(list);
        ASSERT_EQ(tokens.GetTokens().size(), 1u);
        EXPECT_EQ(tokens.GetTokens()[0].name, c.name) << c.pair;
        EXPECT_EQ(tokens.GetTokens()[0].value, c.value) << c.pair;
    }

    CStrList query;
    // Duplicate id and an empty password: all three tokens are kept, Lookup returns the last id
    // and succeeds on an empty value, and name matching is case-sensitive.
    query.Split("id=x&password=&id=y", "&");
    CTokenList tokens(query);
    EXPECT_EQ(tokens.GetTokens().size(), 3u);
    std::string value;
    EXPECT_TRUE(tokens.Lookup("id", value));
    EXPECT_EQ(value, "y");
    EXPECT_TRUE(tokens.Lookup("password", value));
    EXPECT_EQ(value, "");
    EXPECT_FALSE(tokens.Lookup("ID", value));
}

TEST(XmlEscapeTest, UnescapeKeepsUnknownEntities) {
    // Only named entities are decoded; numeric references and a bare & stay as written.
    EXPECT_EQ(UnescapeXml("a &amp;&lt;b&gt; &#39; &x"), "a &<b> &#39; &x");
    EXPECT_EQ(UnescapeXml("&amp"), "&amp");
    // The first & starts no entity, while the "&amp;" after it does, leaving "&&;".
    EXPECT_EQ(UnescapeXml("&&amp;;"), "&&;");
    EXPECT_EQ(UnescapeXml("&quot;&apos;"), "\"'");
    EXPECT_EQ(EscapeXml("<a href=\"x\">'&'</a>"),
              "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;");
    // The round trip includes text that already holds "&amp;", which must be escaped again so
    // unescaping restores it literally.
    for (const char* text : {"plain", "<&>\"'", "&amp; already", "a;b&c"}) {
        EXPECT_EQ(UnescapeXml(EscapeXml(text)), text);
    }
}

TEST(JsonEscapeTest, EscapesAndUnescapes) {
    // The forward slash is escaped as \/ as well.
    EXPECT_EQ(EscapeJson("a\tb\"c/d\\e\r\n\b\f"), "a\\tb\\\"c\\/d\\\\e\\r\\n\\b\\f");
    EXPECT_EQ(EscapeJson("\x01\xB0"), "\x01\xB0");  // no Unicode escapes are written
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a\\qb", "a\\qb"}, {"\\\"x\\/", "\"x/"}, {"\\t\\n\\r\\b\\f", "\t\n\r\b\f"},
        {"\\\\", "\\"},     {"end\\", "end\\"},   {"\\u0041", "\\u0041"},
        {"tnr", "tnr"},     {"\"bare", "\"bare"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UnescapeJson(c.in), c.out) << c.in;
    }
    const std::string text = "tab\t quote\" slash/ back\\ cr\r";
    EXPECT_EQ(UnescapeJson(EscapeJson(text)), text);
}

class CodePageTest : public ::testing::Test {
  protected:
    void SetUp() override { SetAnsiCodePage("CP949"); }
    void TearDown() override { SetAnsiCodePage(""); }
};

TEST_F(CodePageTest, KoreanRoundTripsThroughCp949) {
    const std::string utf8 = "경보 발생 - 카메라 1";
    const std::string cp949 = Utf8ToMbcs(utf8);
    EXPECT_EQ(cp949, "\xB0\xE6\xBA\xB8 \xB9\xDF\xBB\xFD - \xC4\xAB\xB8\xDE\xB6\xF3 1");
    EXPECT_EQ(MbcsToUtf8(cp949), utf8);
    // Converting to wide and back must reproduce the CP949 bytes exactly.
    EXPECT_EQ(WideToMbcs(MbcsToWide(cp949)), cp949);
    EXPECT_EQ(WideToUtf8(Utf8ToWide(utf8)), utf8);
    EXPECT_EQ(Utf8ToWide("A\xC3\xA9"), u"A\u00E9");
}

TEST_F(CodePageTest, UnconvertibleCharactersBecomeQuestionMarks) {
    EXPECT_EQ(Utf8ToMbcs("a\xF0\x9F\x98\x80z"), "a?z");  // an emoji has no CP949 form
    EXPECT_EQ(Utf8ToMbcs("a\xFFz"), "a?z");              // not UTF-8 at all
    std::string out;
    // Unlike Utf8ToMbcs, which substitutes '?', ConvertCodePage reports failure on invalid input
    // and leaves out empty.
    EXPECT_FALSE(ConvertCodePage("a\xFFz", "UTF-8", "CP949", out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(ConvertCodePage("x", "NO-SUCH-CODEPAGE", "UTF-8", out));
    EXPECT_EQ(Utf8ToMbcs(""), "");
}

TEST_F(CodePageTest, LowercasingLeavesTrailBytesAlone) {
    // 0xB0 0x41 is a lead byte followed by a trail byte that looks like "A".
    EXPECT_EQ(ToLowerMbcs("AbC\xB0\x41Z"), "abc\xB0\x41z");
    // Under UTF-8 the multibyte sequence is also left alone while the ASCII letters are
    // lowercased.
    SetAnsiCodePage("UTF-8");
    EXPECT_EQ(ToLowerMbcs("ID \xEA\xB2\xBD"), "id \xEA\xB2\xBD");
}
