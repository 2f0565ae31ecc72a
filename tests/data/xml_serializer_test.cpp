/*
 * Checks CXmlSerializer in both directions. ToXml writes a record's serialization tree as XML with
 * a declaration, CRLF line ends, one tab per level and escaped values; ToXmlFile writes the same
 * text to a file and returns it, or an empty string on failure. FromXml parses a document into a
 * tree whose leaf elements become values of their parent and whose nested elements become
 * children, then hands that tree to the record. A parse error keeps what was read before it, and
 * entity declarations are not expanded.
 */
#include "data/xml_serializer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <filesystem>
#include <string>

#include "config/alarm_mapping_item.h"
#include "data/serializable.h"
#include "data/serialization_info.h"
#include "data_test_support.h"
#include "delivery/alarm_event_publisher_item_status.h"
#include "foundation/text_codec.h"

namespace {

// The exact text written for MakeStatus with ID 3 and code 0: fields in the order the status
// serializes them, each line ending in CRLF.
constexpr const char* kStatusDocument =
    "<?xml version=\"1.0\"?>\r\n"
    "<AlarmEventPubItemStatus>\r\n"
    "\t<ID>3</ID>\r\n"
    "\t<LastDateTimeExecuted>2024-03-07 09:05:00</LastDateTimeExecuted>\r\n"
    "\t<LastErrorCode>0</LastErrorCode>\r\n"
    "</AlarmEventPubItemStatus>\r\n";

CAlarmEventPublisherItemStatus MakeStatus(int id, const char* time, int code) {
    CAlarmEventPublisherItemStatus status;
    status.SetID(id);
    status.SetLastDateTimeExecuted(time);
    status.SetLastErrorCode(code);
    return status;
}

// Parses xml into a TreeProbe and returns its rendering: each node as its name in angle brackets,
// indented by depth, then its values as lowercase name=value pairs. FromXml is expected to report
// success for every input passed here.
std::string ReadTree(const std::string& xml) {
    TreeProbe probe;
    EXPECT_TRUE(CXmlSerializer::FromXml(xml, &probe)) << xml;
    return probe.text;
}

}  // namespace

TEST(XmlSerializerTest, WritesTheStatusDocumentExactly) {
    EXPECT_EQ(CXmlSerializer::ToXml(MakeStatus(3, "2024-03-07 09:05:00", 0)), kStatusDocument);
}

// ToXmlFile returns the text it wrote. A second write to the same path replaces the content, and
// afterwards the folder still holds exactly one file, so the write leaves no side file.
TEST(XmlSerializerTest, StatusFileRoundTrip) {
    TempFolder folder;
    const std::string path = folder / "AlarmEvent_vms_Status_3.dat";
    const CAlarmEventPublisherItemStatus status = MakeStatus(3, "2024-03-07 09:05:00", 0);
    EXPECT_EQ(CXmlSerializer::ToXmlFile(path, status), kStatusDocument);
    EXPECT_EQ(ReadWholeFile(path), kStatusDocument);

    CAlarmEventPublisherItemStatus read;
    EXPECT_TRUE(CXmlSerializer::FromXmlFile(path, &read));
    EXPECT_EQ(read, status);

    // Rewriting replaces the whole file and leaves no temporary file behind.
    const CAlarmEventPublisherItemStatus next = MakeStatus(3, "2024-03-08 10:00:00", 5);
    EXPECT_EQ(CXmlSerializer::ToXmlFile(path, next), CXmlSerializer::ToXml(next));
    EXPECT_TRUE(CXmlSerializer::FromXmlFile(path, &read));
    EXPECT_EQ(read, next);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
        EXPECT_EQ(entry.path().filename(), "AlarmEvent_vms_Status_3.dat");
        ++files;
    }
    EXPECT_EQ(files, 1);
}

// Values are escaped on write, so < > & " ' become entities, and a default row still writes every
// element, empty or 0. Reading the text back gives rows equal to the original.
TEST(XmlSerializerTest, WritesNestedListsWithIndentation) {
    CAlarmMappingItems rows;
    CAlarmMappingItem row;
    row.SetID(1);
    row.SetAlarmDeviceAddress("A<1>");
    row.SetAlarmChannel(2);
    row.SetDeviceKey("K&\"'");
    rows.SetItems({row, CAlarmMappingItem()});
    const std::string xml = CXmlSerializer::ToXml(rows);
    EXPECT_EQ(xml,
              "<?xml version=\"1.0\"?>\r\n"
              "<AlarmMappingItems>\r\n"
              "\t<AlarmMappingItem>\r\n"
              "\t\t<ID>1</ID>\r\n"
              "\t\t<AlarmDeviceAddress>A&lt;1&gt;</AlarmDeviceAddress>\r\n"
              "\t\t<AlarmChannel>2</AlarmChannel>\r\n"
              "\t\t<DeviceKey>K&amp;&quot;&apos;</DeviceKey>\r\n"
              "\t</AlarmMappingItem>\r\n"
              "\t<AlarmMappingItem>\r\n"
              "\t\t<ID>0</ID>\r\n"
              "\t\t<AlarmDeviceAddress></AlarmDeviceAddress>\r\n"
              "\t\t<AlarmChannel>0</AlarmChannel>\r\n"
              "\t\t<DeviceKey></DeviceKey>\r\n"
              "\t</AlarmMappingItem>\r\n"
              "</AlarmMappingItems>\r\n");

    CAlarmMappingItems read;
    ASSERT_TRUE(CXmlSerializer::FromXml(xml, &read));
    EXPECT_EQ(read, rows);

    // A node without values or children writes nothing at all.
    CSerializationInfo empty;
    empty.SetName("Nothing");
    // A node with neither values nor children writes only the declaration line, not even its own
    // element.
    EXPECT_EQ(CXmlSerializer::ToXml(empty), "<?xml version=\"1.0\"?>\r\n");
}

// Each case pairs a document with the rendering of the tree read from it. Leaf names appear
// lowercase whatever their case, elements without text add no value, comments and CDATA add
// nothing, and text directly inside the root is no value. The parser decodes entities and the
// reader unescapes once more, so "&amp;lt;" ends as "<". A document without elements gives a root
// with an empty name.
TEST(XmlSerializerTest, ReaderBuildsTheTree) {
    struct Case {
        const char* what;
        const char* xml;
        const char* tree;
    } cases[] = {
        {"leaves are values of the parent", "<R><ID>3</ID><Name>x</Name></R>", "<R> id=3 name=x\n"},
        {"element names in any case", "<R><Id>1</Id><ID>2</ID></R>", "<R> id=1 id=2\n"},
        {"empty elements are skipped", "<R><ID/><A></A><B>1</B></R>", "<R> b=1\n"},
        {"nested elements become children",
         "<?xml version=\"1.0\"?>\r\n<List>\r\n\t<Item>\r\n\t\t<ID>1</ID>\r\n\t</Item>\r\n"
         "\t<Item><ID>2</ID></Item>\r\n</List>\r\n",
         "<List>\n <Item> id=1\n <Item> id=2\n"},
        {"comments and CDATA are ignored", "<R><!-- c --><A><![CDATA[x]]></A><B>2</B></R>",
         "<R> b=2\n"},
        {"entities decoded, then unescaped once more",
         "<R><A>a &lt; b &amp;&amp; c</A><B>&amp;lt;</B><C>&#65;&#x42;</C></R>",
         "<R> a=a < b && c b=< c=AB\n"},
        {"text of the root is not a value", "<R>loose<A>1</A></R>", "<R> a=1\n"},
        {"empty document", "", "<>\n"},
        {"only a declaration", "<?xml version=\"1.0\"?>", "<>\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadTree(c.xml), c.tree) << c.what;
    }
}

// FromXml still returns true on malformed text and keeps what was read before the parser stopped.
// In the truncated case ID 3 is set, but LastErrorCode's element never closes, so the code stays
// 0; text that is not XML leaves the defaults.
TEST(XmlSerializerTest, MalformedDocumentKeepsWhatWasRead) {
    struct Case {
        const char* what;
        const char* xml;
        int id;
        int code;
    } cases[] = {
        {"truncated", "<AlarmEventPubItemStatus><ID>3</ID><LastErrorCode>5</Last", 3, 0},
        {"mismatched end", "<AlarmEventPubItemStatus><ID>4</ID><X></Y></AlarmEventPubItemStatus>",
         4, 0},
        {"not XML", "garbage", 0, 0},
    };
    for (const auto& c : cases) {
        CAlarmEventPublisherItemStatus status;
        EXPECT_TRUE(CXmlSerializer::FromXml(c.xml, &status)) << c.what;
        EXPECT_EQ(status.GetID(), c.id) << c.what;
        EXPECT_EQ(status.GetLastErrorCode(), c.code) << c.what;
    }
}

// Each entity level repeats the previous one ten times, so &c; would grow to 1000 characters of a;
// the tree must still start with R's id value and hold no run of them.
TEST(XmlSerializerTest, EntitiesAreNotExpanded) {
    const std::string bomb =
        "<?xml version=\"1.0\"?><!DOCTYPE R [<!ENTITY a \"aaaaaaaaaa\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c "
        "\"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
        "<R><ID>1</ID><X>&c;</X></R>";
    const std::string tree = ReadTree(bomb);
    // rfind with position 0 can match only at the start, so this checks a prefix.
    EXPECT_EQ(tree.rfind("<R> id=1", 0), 0u) << tree;
    EXPECT_EQ(tree.find("aaaa"), std::string::npos) << tree;
}

// A root whose name is not the status type name, or no root at all, leaves the record as it was. A
// lowercase root name is accepted, and a field missing from the document returns to its default,
// so the code drops from 1 to 0. The empty <ID/> adds no value, so the id read is 3.
TEST(XmlSerializerTest, StatusReadsOnlyItsOwnDocument) {
    CAlarmEventPublisherItemStatus status = MakeStatus(9, "", 1);
    EXPECT_TRUE(CXmlSerializer::FromXml("<AlarmEvent><ID>3</ID></AlarmEvent>", &status));
    EXPECT_EQ(status, MakeStatus(9, "", 1));
    EXPECT_TRUE(CXmlSerializer::FromXml("", &status));
    EXPECT_EQ(status, MakeStatus(9, "", 1));
    EXPECT_TRUE(CXmlSerializer::FromXml(
        "<alarmeventpubitemstatus><id>3</id><ID/></alarmeventpubitemstatus>", &status));
    EXPECT_EQ(status, MakeStatus(3, "", 0));
}

// Without a record FromXml still parses and returns true, even for text that is not XML.
TEST(XmlSerializerTest, NullRecordOnlySetsUpTheReader) {
    EXPECT_TRUE(CXmlSerializer::FromXml("<R/>", nullptr));
    EXPECT_TRUE(CXmlSerializer::FromXml("garbage", nullptr));
}

// Both file errors are logged with the function in brackets, the path and error number 2, ENOENT:
// the missing folder for the write, the missing file for the read. ToXmlFile returns an empty
// string and FromXmlFile false.
TEST(XmlSerializerTest, FileErrorsAreLogged) {
    LogCapture log;
    TempFolder folder;
    const CAlarmEventPublisherItemStatus status = MakeStatus(1, "", 0);

    const std::string missingFolder = folder / "missing/status.dat";
    EXPECT_EQ(CXmlSerializer::ToXmlFile(missingFolder, status), "");
    CAlarmEventPublisherItemStatus read;
    EXPECT_FALSE(CXmlSerializer::FromXmlFile(folder / "absent.dat", &read));

    const std::string text = log.Text();
    EXPECT_NE(text.find("[CXmlSerializer::ToXmlFile]ERROR - Can't create file.(File: " +
                        missingFolder + ", Error: 2)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[CXmlSerializer::FromXmlFile]ERROR - Can't open file(Path: " +
                        (folder / "absent.dat") + ", Error: 2)"),
              std::string::npos)
        << text;
}

TEST(XmlSerializerTest, FailedWriteKeepsThePreviousFile) {
    TempFolder folder;
    const std::string path = folder / "status.dat";
    const CAlarmEventPublisherItemStatus status = MakeStatus(3, "2024-03-07 09:05:00", 0);
    ASSERT_EQ(CXmlSerializer::ToXmlFile(path, status), kStatusDocument);

    // A file size limit below the document's length makes the write fail
    // half-way (for root too); the old document must stay whole.
    const std::string longer = std::string(300, 'x');
    // Lowers the soft file-size limit to 64 bytes, below the new document with its 300-character
    // time, and ignores SIGXFSZ so that passing the limit makes the write return an error instead
    // of ending the process. Both are restored right after the call, before any assertion that
    // could return early.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    limited.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const std::string written = CXmlSerializer::ToXmlFile(path, MakeStatus(4, longer.c_str(), 5));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);

    // The failed write returns an empty string, the earlier document stays byte for byte, and
    // status.dat is the only file in the folder.
    EXPECT_EQ(written, "");
    EXPECT_EQ(ReadWholeFile(path), kStatusDocument);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
        EXPECT_EQ(entry.path().filename(), "status.dat");
        ++files;
    }
    EXPECT_EQ(files, 1);
}

// The reader converts UTF-8 text into the configured ANSI code page, and the saved code page is
// restored before the assertions. In the second document B's bytes are not valid UTF-8, so reading
// ends there: A keeps its value, B shows as a child node without one, and C is never read.
TEST(XmlSerializerTest, ReaderConvertsUtf8ToTheAnsiCodePage) {
    const std::string saved = GetAnsiCodePage();
    SetAnsiCodePage("CP949");
    // U+D55C in UTF-8 is C7 D1 in code page 949. Text written in the ANSI code
    // page is not UTF-8: the reader stops at it and keeps what came before,
    // the element it was reading included.
    const std::string utf8Tree = ReadTree("<R><A>\xED\x95\x9C</A><Key>\xED\x95\x9C</Key></R>");
    const std::string ansiTree = ReadTree("<R><A>x</A><B>\xC7\xD1</B><C>y</C></R>");
    SetAnsiCodePage(saved);
    EXPECT_EQ(utf8Tree, "<R> a=\xC7\xD1 key=\xC7\xD1\n");
    EXPECT_EQ(ansiTree, "<R> a=x\n <B>\n");
}
