#include "data/xml_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The nodes the reader returns, one letter per kind: E element (with its name,
// "/" when empty), T text (with its value), X end element, O other; then the
// way the walk ended.
std::string Trace(CXmlReader& reader) {
    std::string trace;
    CXmlReader::ReadResult result;
    while ((result = reader.Read()) == CXmlReader::ReadResult::kNode) {
        switch (reader.GetNodeType()) {
            case CXmlReader::NodeType::kElement:
                trace += 'E';
                trace += reader.GetLocalName();
                trace += reader.IsEmptyElement() ? "/ " : " ";
                break;
            case CXmlReader::NodeType::kText:
                trace += 'T';
                trace += reader.GetValue();
                trace += ' ';
                break;
            case CXmlReader::NodeType::kEndElement:
                trace += 'X';
                trace += reader.GetLocalName();
                trace += ' ';
                break;
            case CXmlReader::NodeType::kOther:
                trace += "O ";
                break;
        }
    }
    trace += result == CXmlReader::ReadResult::kEnd ? "end" : "error";
    return trace;
}

}  // namespace

TEST(XmlReaderTest, StepsThroughTheDocument) {
    CXmlReader reader;
    ASSERT_TRUE(
        reader.Open("<?xml version=\"1.0\"?>\n<a:R xmlns:a=\"urn:x\" "
                    "x=\"1\"><B/><C>t&amp;\xC3\xA9</C><!--c--></a:R>"));
    EXPECT_EQ(Trace(reader), "ER EB/ EC Tt&\xC3\xA9 XC O XR end");
    // The reader stays at the end.
    EXPECT_EQ(reader.Read(), CXmlReader::ReadResult::kEnd);
}

TEST(XmlReaderTest, FaultsEndTheWalk) {
    const std::string faulty = "<R><ID>4</ID><X></Y></R>";
    struct Case {
        size_t pieceSize;
        const char* trace;
    } cases[] = {
        {0, "error"},  // the parser rejects the whole piece
        {1, "ER EID T4 XID EX error"},
    };
    for (const auto& c : cases) {
        CXmlReader reader;
        ASSERT_TRUE(reader.Open(faulty, c.pieceSize));
        EXPECT_EQ(Trace(reader), c.trace) << c.pieceSize;
    }
}

TEST(XmlReaderTest, ReopenStartsOverAndCopiesTheText) {
    CXmlReader reader;
    EXPECT_EQ(reader.Read(), CXmlReader::ReadResult::kError);  // not open
    {
        std::string text = "<A>1</A>";
        ASSERT_TRUE(reader.Open(text));
        text.assign(text.size(), '#');  // the reader keeps its own copy
    }
    EXPECT_EQ(Trace(reader), "EA T1 XA end");
    ASSERT_TRUE(reader.Open("<B/>"));
    EXPECT_EQ(Trace(reader), "EB/ end");
    ASSERT_TRUE(reader.Open(""));
    EXPECT_EQ(Trace(reader), "error");
}
