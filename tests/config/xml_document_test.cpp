/*
 * Tests XmlParseText, which parses XML text into a document with a root element, an errorText of
 * the form "[error near line N]: message", and flags such as standalone and nestedTooDeep. Each
 * element holds its name, its decoded text, its attributes in order, a parent pointer, and links
 * to children through firstChild and nextInOrder. The tests cover error messages and line numbers,
 * the decoding of texts and attributes, entities declared in a DOCTYPE and the bounds on their
 * expansion, the nesting limit, UTF-16 input with a byte-order mark, and the streamed form that
 * reports elements to an XmlElementSink. A last test checks that cut and randomly edited input
 * always ends in a bounded error text.
 */
#include "config/xml_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Follows firstChild and then the nextInOrder links, so the children come back in document order.
std::vector<const XmlElement*> Children(const XmlElement& element) {
    std::vector<const XmlElement*> children;
    for (const XmlElement* child = element.firstChild; child; child = child->nextInOrder) {
        children.push_back(child);
    }
    return children;
}

TEST(XmlDocumentTest, ErrorMessagesAndLines) {
    struct Case {
        std::string text;
        std::string errorText;
    };
    const std::vector<Case> cases = {
        {"", "[error near line 1]: root tag missing"},
        {"   ", "[error near line 1]: root tag missing"},
        {"<?xml version=\"1.0\"?>", "[error near line 1]: root tag missing"},
        {"<a/><b/>", "[error near line 1]: markup outside of root element"},
        {"<a b=\"x></a>", "[error near line 1]: missing \""},
        {"<a c='x></a>", "[error near line 1]: missing '"},
        {"<a>\n<b\n", "[error near line 2]: missing >"},
        {"<a/x>", "[error near line 1]: missing >"},
        {"<a></ab", "[error near line 1]: missing >"},
        {"<a><b></a>", "[error near line 1]: unexpected closing tag </a>"},
        {"<a>\r\n<b>\r\n</c>", "[error near line 3]: unexpected closing tag </c>"},
        {"<a><!-- a -- b --></a>", "[error near line 1]: unclosed <!--"},
        {"<a><!-- a </a>", "[error near line 1]: unclosed <!--"},
        {"<a><![CDATA[x</a>", "[error near line 1]: unclosed <![CDATA["},
        {"<!DOCTYPE a [<!ENTITY e 'x'> ", "[error near line 1]: unclosed <!DOCTYPE"},
        {"<a><?pi x</a>", "[error near line 1]: unclosed <?"},
        {"<a><1/></a>", "[error near line 1]: unexpected <"},
        {"<a><b></b>", "[error near line 1]: unclosed tag <a>"},
        {"<!DOCTYPE a [<!ENTITY e '&e;'>]><a/>",
         "[error near line 1]: circular entity declaration &e;"},
        {"<!DOCTYPE a [\n<!ENTITY x '&y;'>\n<!ENTITY y '&x;'>]><a/>",
         "[error near line 3]: circular entity declaration &y;"},
        {"<!DOCTYPE a [<!ATTLIST ]><a/>", "[error near line 1]: unclosed <!ATTLIST"},
        {"<!DOCTYPE a [<!ATTLIST a b CDATA junk>]><a/>",
         "[error near line 1]: malformed <!ATTLIST"},
        {"<!DOCTYPE a [<!ATTLIST a b (x|y]><a/>", "[error near line 1]: malformed <!ATTLIST"},
    };
    for (const Case& c : cases) {
        const auto document = XmlParseText(c.text);
        EXPECT_EQ(c.errorText, document->errorText) << c.text;
    }
}

// The 300-character name would make the message longer than the limit, so the text is cut to 127
// characters and keeps its start.
TEST(XmlDocumentTest, ErrorTextIsCutTo127Characters) {
    const std::string name(300, 'n');
    const auto document = XmlParseText("<" + name + ">");
    EXPECT_EQ(127u, document->errorText.size());
    EXPECT_EQ(0u, document->errorText.find("[error near line 1]: unclosed tag <nnn"));
}

// An element's text joins only its own text pieces, "x", "y" and "z" around the children; the text
// of the children stays with them.
TEST(XmlDocumentTest, TreeKeepsTextAndOrder) {
    const auto document = XmlParseText("<a>x<b>1</b>y<b>2</b>z</a>");
    ASSERT_EQ("", document->errorText);
    const XmlElement& root = document->Root();
    EXPECT_EQ("a", root.name);
    EXPECT_EQ("xyz", root.text);
    const auto children = Children(root);
    ASSERT_EQ(2u, children.size());
    EXPECT_EQ("b", children[0]->name);
    EXPECT_EQ("1", children[0]->text);
    EXPECT_EQ("2", children[1]->text);
    EXPECT_EQ(&root, children[1]->parent);
    EXPECT_EQ(nullptr, root.parent);
}

// Elements opened before the faulty closing tag remain in the tree next to the error text.
TEST(XmlDocumentTest, ElementsReadBeforeAnErrorStay) {
    const auto document = XmlParseText("<a>\r\n<b>\r\n</c>");
    EXPECT_EQ("[error near line 3]: unexpected closing tag </c>", document->errorText);
    EXPECT_EQ("a", document->Root().name);
    ASSERT_NE(nullptr, document->Root().firstChild);
    EXPECT_EQ("b", document->Root().firstChild->name);
}

TEST(XmlDocumentTest, DecodesTexts) {
    struct Case {
        std::string text;
        std::string decoded;
    };
    // Only the five predefined names and complete numeric references are decoded. Unknown names, a
    // missing ';', &#0; and &#; stay as written. A numeric reference becomes its UTF-8 bytes,
    // while raw bytes around it pass unchanged. CR and CRLF become LF, also inside CDATA, which is
    // otherwise kept undecoded. Text outside the root element is ignored. Entity values are
    // expanded in turn, including character references and parameter entities.
    const std::vector<Case> cases = {
        {"<a/>", ""},
        {"<a>&lt;&gt;&amp;&quot;&apos;</a>", "<>&\"'"},
        {"<a>&unknown;|&lt|&#0;|&#;|&#65</a>", "&unknown;|&lt|&#0;|&#;|&#65"},
        {"<a>&#65;&#x41;</a>", "AA"},
        {"<a>\xB0\xA1&#44032;\xB0\xA1</a>", "\xB0\xA1\xEA\xB0\x80\xB0\xA1"},
        {"<a>x\r\ny\rz\n</a>", "x\ny\nz\n"},
        {"<a><![CDATA[<&amp;>\r\n]]></a>", "<&amp;>\n"},
        {"<a>x</a>", "x"},
        {"<a>x</a>\r\n", "x"},
        {"<?xml version=\"1.0\"?>\r\nignored<a>x</a>\r\nignored too", "x"},
        {"<!DOCTYPE a [<!ENTITY who \"W&#111;rld\"><!ENTITY hi 'Hello &who;'>]><a>&hi;!</a>",
         "Hello World!"},
        {"<!DOCTYPE a [<!ENTITY % p 'pv'><!ENTITY e '%p;'>]><a>&e;</a>", "pv"},
    };
    for (const Case& c : cases) {
        const auto document = XmlParseText(c.text);
        EXPECT_EQ("", document->errorText) << c.text;
        EXPECT_EQ(c.decoded, document->Root().text) << c.text;
    }
}

// An unquoted value is not taken as a value: "b=c" gives two names, b and c, with empty values,
// like d. In values, CR, LF and tab become spaces. t, declared NMTOKENS, is trimmed and its runs
// of spaces are collapsed, while u, declared CDATA, keeps its spaces. GetAttribute returns nullptr
// for a missing name.
TEST(XmlDocumentTest, ReadsAttributes) {
    const auto document = XmlParseText(
        "<!DOCTYPE a [<!ATTLIST a t NMTOKENS #IMPLIED u CDATA #IMPLIED>]>"
        "<a b=c d s='1\r\n2\t3' t=\"  x \r\n  y  \" u='  p  q ' e=\"&lt;\"></a>");
    ASSERT_EQ("", document->errorText);
    const auto& attributes = document->Root().attributes;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"b", ""},    {"c", ""},        {"d", ""}, {"s", "1 2 3"},
        {"t", "x y"}, {"u", "  p  q "}, {"e", "<"}};
    ASSERT_EQ(expected.size(), attributes.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].first, attributes[i].name);
        EXPECT_EQ(expected[i].second, attributes[i].value);
    }
    ASSERT_NE(nullptr, document->Root().GetAttribute("t"));
    EXPECT_EQ(nullptr, document->Root().GetAttribute("zz"));
}

// Spaces around '=' and either kind of quote are accepted; "no" leaves the flag false.
TEST(XmlDocumentTest, StandaloneDeclaration) {
    EXPECT_TRUE(XmlParseText("<?xml version='1.0' standalone = \"yes\"?><a/>")->standalone);
    EXPECT_FALSE(XmlParseText("<?xml version='1.0' standalone='no'?><a/>")->standalone);
}

TEST(XmlDocumentTest, ConvertsUtf16WithByteOrderMark) {
    const std::u16string text = u"<a b='\u00e9'>x\U0001F600</a>";
    // Each input is the byte-order mark followed by the 16-bit units, low byte first for
    // little-endian and high byte first for big-endian. The emoji outside the 16-bit range takes
    // two units. Both orders must give the same UTF-8 text and attribute value.
    std::string little("\xFF\xFE", 2);
    std::string big("\xFE\xFF", 2);
    for (char16_t unit : text) {
        little += static_cast<char>(unit & 0xFF);
        little += static_cast<char>(unit >> 8);
        big += static_cast<char>(unit >> 8);
        big += static_cast<char>(unit & 0xFF);
    }
    for (const std::string& input : {little, big}) {
        const auto document = XmlParseText(input);
        EXPECT_EQ("", document->errorText);
        EXPECT_EQ("a", document->Root().name);
        EXPECT_EQ("x\xF0\x9F\x98\x80", document->Root().text);
        ASSERT_EQ(1u, document->Root().attributes.size());
        EXPECT_EQ("\xC3\xA9", document->Root().attributes[0].value);
    }
    // A byte-order mark without a whole code unit is an empty text.
    EXPECT_EQ("[error near line 1]: root tag missing", XmlParseText("\xFF\xFE\x3C")->errorText);
    // A single byte is not a whole byte-order mark and is also read as holding no root tag.
    EXPECT_EQ("[error near line 1]: root tag missing", XmlParseText("\xFE")->errorText);
}

TEST(XmlDocumentTest, BoundsEntityExpansion) {
    // "Billion laughs": ten levels of ten references each.
    std::string doctype = "<!DOCTYPE a [<!ENTITY l0 'lol'>";
    // Each level refers ten times to the level below, so &l9; would expand to 10^9 copies of the
    // three bytes "lol", far beyond the 1048576-byte bound.
    for (int level = 1; level <= 9; ++level) {
        doctype += "<!ENTITY l" + std::to_string(level) + " '";
        for (int i = 0; i < 10; ++i) {
            doctype += "&l" + std::to_string(level - 1) + ";";
        }
        doctype += "'>";
    }
    doctype += "]>";
    const auto laughs = XmlParseText(doctype + "<a>&l9;</a>");
    EXPECT_EQ("[error near line 1]: entity expansion exceeds 1048576 bytes", laughs->errorText);

    // A parameter entity that names itself would expand for ever.
    const auto loop = XmlParseText("<!DOCTYPE a [<!ENTITY % a '%a;'><!ENTITY % b '%a;'>]><a/>");
    // The self-referring parameter entity is stopped by the same byte bound, not reported as a
    // circular declaration.
    EXPECT_EQ("[error near line 1]: entity expansion exceeds 1048576 bytes", loop->errorText);

    // Expansion within the bound works: 10^4 * 3 bytes.
    const auto small = XmlParseText(doctype + "<a>&l4;</a>");
    EXPECT_EQ("", small->errorText);
    EXPECT_EQ(30000u, small->Root().text.size());

    // The predefined entities do not count against the bound.
    std::string many = "<a>";
    // 300000 &quot; references give 300000 bytes of text without error, because predefined
    // entities are not counted against the bound.
    for (int i = 0; i < 300000; ++i) {
        many += "&quot;";
    }
    many += "</a>";
    const auto quotes = XmlParseText(many);
    EXPECT_EQ("", quotes->errorText);
    EXPECT_EQ(300000u, quotes->Root().text.size());
}

// One element per line, so that the error names the line of the first
// element that is too deep.
std::string Nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += "<e>\n";
    }
    for (int i = 0; i < depth; ++i) {
        text += "</e>";
    }
    return text;
}

TEST(XmlDocumentTest, NestingDeeperThanTheLimitStopsTheParse) {
    struct Case {
        int depth;
        std::string error;
    };
    const std::string tooDeep = "[error near line 257]: elements nested deeper than 256";
    const std::vector<Case> cases = {
        {kMaxXmlDepth, ""}, {kMaxXmlDepth + 1, tooDeep}, {100000, tooDeep}};
    for (const Case& c : cases) {
        const auto document = XmlParseText(Nested(c.depth));
        EXPECT_EQ(c.error, document->errorText) << c.depth;
        EXPECT_EQ(!c.error.empty(), document->nestedTooDeep) << c.depth;
    }
    std::string wide = "<a>";
    for (int i = 0; i < 100000; ++i) {
        wide += "<b/>";
    }
    wide += "</a>";
    XmlFreeDocument(XmlParseText(wide));
}

// Records the streamed elements as "+name" and "-name:text".
class RecordingSink : public XmlElementSink {
  public:
    void OnElementStart(const XmlElement& element) override { events += "+" + element.name + " "; }
    void OnElementEnd(const XmlElement& element) override {
        events += "-" + element.name + ":" + element.text + " ";
    }
    std::string events;
};

// Each element is reported when it starts and when it ends. The end event carries the text
// gathered up to that point, for example "-a:xy" after both text pieces. After streaming, the root
// keeps no children. When the parse stops, the elements still open get end events, here c before
// a, so the root's text is only the "x" read before the fault. Text without markup gives no
// events.
TEST(XmlDocumentTest, StreamedParseReportsEveryElementAndKeepsOnlyTheRoot) {
    struct Case {
        std::string text;
        std::string events;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"<a>x<b>1</b><c/>y</a>", "+a +b -b:1 +c -c: -a:xy ", ""},
        // Elements still open when the parse stops end innermost first.
        {"<a>x<b>1</b><c>2</d>", "+a +b -b:1 +c -c:2 -a:x ",
         "[error near line 1]: unexpected closing tag </d>"},
        {Nested(2), "+e +e -e:\n -e:\n ", ""},
        {"no markup", "", "[error near line 1]: root tag missing"},
    };
    for (const Case& c : cases) {
        RecordingSink sink;
        const auto document = XmlParseText(c.text, sink);
        EXPECT_EQ(c.events, sink.events) << c.text;
        EXPECT_EQ(c.error, document->errorText) << c.text;
        EXPECT_EQ(nullptr, document->Root().firstChild) << c.text;
    }
}

}  // namespace

namespace {

// Cut and damaged documents never make the parser read outside its text (run
// under the sanitizers) and always end in a bounded error text.
TEST(XmlDocumentTest, SurvivesDamagedDocuments) {
    // The first seed uses most of the markup the parser knows. The second is UTF-16 little-endian
    // with a byte-order mark, given with an explicit length of 18 because of its zero bytes. The
    // third is the settings layout.
    const std::vector<std::string> seeds = {
        "<?xml version=\"1.0\" standalone='yes'?>\r\n<!DOCTYPE s [<!ENTITY e 'v&lt;'>"
        "<!ENTITY % p 'q'><!ATTLIST s a NMTOKEN #REQUIRED b CDATA 'x' c (u|v) #FIXED 'u'>"
        "<!-- c --><?pi x?>%p;]>\r\n<s a=' 1  2 ' b=\"&e;\">t&#65;&#x42;<![CDATA[<>]]>"
        "<!-- n --><k/>&e;</s>\r\n",
        std::string("\xFF\xFE<\0a\0>\0x\0<\0/\0a\0>\0", 18),
        "<Settings>\r\n\t<Setting>\r\n\t\t<Category>0</Category>\r\n\t</Setting>\r\n</Settings>",
    };
    // A generator with a fixed seed, so every run makes the same edits. The shift drops the low
    // bits, whose cycles are short in this kind of generator.
    uint32_t random = 12345;
    auto next = [&random] {
        random = random * 1103515245u + 12345u;
        return random >> 8;
    };
    // The bytes most likely to change how the text parses. sizeof minus one leaves out the
    // terminating NUL.
    const char markupBytes[] = "<>/!?[]-&#;%'\"= \r\n\t";
    for (const std::string& seed : seeds) {
        // Every prefix of each seed, from the empty text to the whole seed.
        for (size_t cut = 0; cut <= seed.size(); ++cut) {
            const auto document = XmlParseText(seed.substr(0, cut));
            EXPECT_LE(document->errorText.size(), kXmlErrorTextLimit);
        }
        for (int round = 0; round < 3000; ++round) {
            std::string text = seed;
            const int edits = 1 + static_cast<int>(next() % 4);
            // Stops once the text is empty, because next() % text.size() would then divide by
            // zero.
            for (int e = 0; e < edits && !text.empty(); ++e) {
                const size_t at = next() % text.size();
                // The edit is chosen at random: replace one byte, erase one to three bytes (erase
                // stops at the end of the string), or insert one byte.
                switch (next() % 3) {
                    case 0:
                        text[at] = markupBytes[next() % (sizeof(markupBytes) - 1)];
                        break;
                    case 1:
                        text.erase(at, 1 + next() % 3);
                        break;
                    default:
                        text.insert(at, 1, markupBytes[next() % (sizeof(markupBytes) - 1)]);
                }
            }
            const auto document = XmlParseText(text);
            EXPECT_LE(document->errorText.size(), kXmlErrorTextLimit);
        }
    }
}

}  // namespace
