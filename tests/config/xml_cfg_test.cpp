/*
 * Tests CXmlCfg, which turns an XML document into an ordered list of path/value tokens and writes
 * XML back from such a list. In a path each element name is wrapped in '$' and the names of its
 * ancestors come first. ToCfg and LoadFile fill the list, Add appends to it, Lookup and
 * GetRepeatCount query it, and BuildXmlText, SaveFile and ToXml2Core write it out. Saves go
 * through WriteFileAtomically, whose steps can be made to fail with InjectAtomicWriteFault. The
 * fixture gives each test a fresh log capture, so every test can compare the exact log lines it
 * caused, and a fresh temporary folder.
 */
#include "config/xml_cfg.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "config/atomic_file.h"
#include "config/xml_document.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace {

// The layout BuildXmlText writes: CRLF after every tag line and one tab per level of depth.
// Parsing this text and building it again must give back the same bytes.
constexpr const char* kHiddenText =
    "<Hidden>\r\n\t<EventServer>\r\n\t\t<HttpPort>85</HttpPort>\r\n\t</EventServer>\r\n</"
    "Hidden>\r\n";

// Reads the tokens by index in stored order, so a comparison checks their order as well as their
// paths and values.
std::vector<std::pair<std::string, std::string>> Tokens(const CXmlCfg& cfg) {
    std::vector<std::pair<std::string, std::string>> tokens;
    for (size_t i = 0; i < cfg.GetTokenCount(); ++i) {
        tokens.emplace_back(cfg.GetTokenPath(i), cfg.GetTokenValue(i));
    }
    return tokens;
}

class XmlCfgTest : public ::testing::Test {
  protected:
    LogCapture log_;
    TempFolder folder_;
};

// An element with children gets a token with an empty value; only the innermost element carries
// text, so three tokens come out in document order.
TEST_F(XmlCfgTest, HiddenDocumentRoundTrip) {
    CXmlCfg cfg;
    ASSERT_TRUE(cfg.ToCfg(kHiddenText));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"$Hidden$", ""}, {"$Hidden$$EventServer$", ""}, {"$Hidden$$EventServer$$HttpPort$", "85"}};
    EXPECT_EQ(expected, Tokens(cfg));
    std::string text;
    EXPECT_TRUE(cfg.BuildXmlText(text));
    EXPECT_EQ(kHiddenText, text);
}

// The "%1" in a path makes the element a numbered repeat, but the written tag is plain <Setting>.
// Children of a numbered element are indented one tab further, just as under a plain element.
TEST_F(XmlCfgTest, WritesSettingsLayout) {
    CXmlCfg cfg;
    cfg.Add("$Settings$", "");
    cfg.Add("$Settings$$Setting%1$", "");
    cfg.Add("$Settings$$Setting%1$$Category$", "0");
    cfg.Add("$Settings$$Setting%1$$Name$", "DatabaseAddress");
    cfg.Add("$Settings$$Setting%1$$Value$", "127.0.0.1");
    std::string text;
    cfg.BuildXmlText(text);
    EXPECT_EQ(
        "<Settings>\r\n"
        "\t<Setting>\r\n"
        "\t\t<Category>0</Category>\r\n"
        "\t\t<Name>DatabaseAddress</Name>\r\n"
        "\t\t<Value>127.0.0.1</Value>\r\n"
        "\t</Setting>\r\n"
        "</Settings>\r\n",
        text);
}

// Only names given in the second argument of ToCfg are numbered, and the count starts again under
// each parent path. The three Setting elements under Settings become %1 to %3, while the one under
// Group is %1 of its own parent. A number past the count, such as %4, looks up as an empty string.
TEST_F(XmlCfgTest, NumbersRepeatedElementsPerParent) {
    const std::string text =
        "<Settings><Setting><Value>1</Value></Setting><Setting><Value>2</Value></Setting>"
        "<Setting><Value>3</Value></Setting><Group><Setting><Value>4</Value></Setting></Group>"
        "</Settings>";
    CXmlCfg cfg;
    ASSERT_TRUE(cfg.ToCfg(text, {"Setting"}));
    EXPECT_EQ(3, cfg.GetRepeatCount("$Settings$$Setting$"));
    EXPECT_EQ(1, cfg.GetRepeatCount("$Settings$$Group$$Setting$"));
    EXPECT_EQ(0, cfg.GetRepeatCount("$Settings$$Value$"));
    EXPECT_EQ("2", cfg.Lookup("$Settings$$Setting%2$$Value$"));
    EXPECT_EQ("3", cfg.Lookup("$Settings$$Setting%3$$Value$"));
    EXPECT_EQ("4", cfg.Lookup("$Settings$$Group$$Setting%1$$Value$"));
    EXPECT_EQ("", cfg.Lookup("$Settings$$Setting%4$$Value$"));

    // Without the name list the three Setting elements share one path, and Lookup yields the value
    // of the last one read, "3".
    CXmlCfg plain;
    ASSERT_TRUE(plain.ToCfg(text));
    EXPECT_EQ(0, plain.GetRepeatCount("$Settings$$Setting$"));
    EXPECT_EQ("3", plain.Lookup("$Settings$$Setting$$Value$"));
    // Names are compared exactly.
    CXmlCfg otherCase;
    ASSERT_TRUE(otherCase.ToCfg(text, {"setting"}));
    EXPECT_EQ(0, otherCase.GetRepeatCount("$Settings$$Setting$"));
}

// afterLoad is what a direct parse of the value as element text gives, and afterSave is what a
// save followed by a load gives. For example, " a b " keeps its spaces when parsed but comes back
// as "a b" after a save. CRLF inside a value becomes LF both ways, and surrounding CRLF and tabs
// are dropped.
TEST_F(XmlCfgTest, ValuesSurviveSaveAndLoad) {
    struct Case {
        std::string value;
        std::string afterLoad;  // read back from the element text
        std::string afterSave;  // read back after a save and a load
    };
    const std::vector<Case> cases = {
        {" a b ", " a b ", "a b"},
        {"<&\"'>", "<&\"'>", "<&\"'>"},
        {"x\r\ny", "x\ny", "x\ny"},
        {"\r\n\tx\t\r\n", "x", "x"},
    };
    for (const Case& c : cases) {
        CXmlCfg built;
        built.Add("$Root$", "");
        built.Add("$Root$$Value$", c.value);
        const std::string path = folder_ / "values.xml";
        ASSERT_TRUE(built.SaveFile(path));
        CXmlCfg loaded;
        ASSERT_TRUE(loaded.LoadFile(path));
        EXPECT_EQ(c.afterSave, loaded.Lookup("$Root$$Value$")) << c.value;

        CXmlCfg parsed;
        ASSERT_TRUE(parsed.ToCfg("<Root><Value>" + c.value + "</Value></Root>"));
        // A value holding '<' or '&' would be read as markup if pasted raw, so only the other
        // values get the direct parse check. The "<&\"'>" case is covered by the save and load
        // only, which shows that the writer escapes it.
        if (c.value.find_first_of("<&") == std::string::npos) {
            EXPECT_EQ(c.afterLoad, parsed.Lookup("$Root$$Value$")) << c.value;
        }
    }
}

// The explicit length 13 keeps the zero byte inside the written file. ReadTextFile returns only
// the text before that byte, and it fails on an empty file, a missing file and a folder.
TEST_F(XmlCfgTest, ReadTextFileStopsAtZeroByte) {
    const std::string path = folder_ / "zero.xml";
    WriteWholeFile(path, std::string("<a>x</a>\0<b/>", 13));
    std::string text;
    ASSERT_TRUE(ReadTextFile(path, text));
    EXPECT_EQ("<a>x</a>", text);
    WriteWholeFile(path, "");
    EXPECT_FALSE(ReadTextFile(path, text));
    EXPECT_FALSE(ReadTextFile(folder_ / "missing.xml", text));
    EXPECT_FALSE(ReadTextFile(folder_.Path(), text));
}

// An empty token list still writes the file and so replaces "old" with nothing. The failing calls
// with an empty or unset path log nothing at all.
TEST_F(XmlCfgTest, EmptyListWritesEmptyFileAndEmptyPathNothing) {
    CXmlCfg cfg;
    const std::string path = folder_ / "empty.xml";
    WriteWholeFile(path, "old");
    EXPECT_TRUE(cfg.SaveFile(path));
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ("", ReadWholeFile(path));
    EXPECT_FALSE(cfg.ToXml2Core(""));
    EXPECT_FALSE(cfg.SaveFile());  // nothing remembered
    EXPECT_EQ("", log_.Lines());
}

// A failed load still records the path it was given, but it leaves the earlier tokens in place and
// logs one ERROR line.
TEST_F(XmlCfgTest, LoadFailures) {
    CXmlCfg cfg;
    ASSERT_TRUE(cfg.ToCfg(kHiddenText));
    const std::string missing = folder_ / "missing.xml";
    EXPECT_FALSE(cfg.LoadFile(missing));
    EXPECT_EQ(missing, cfg.GetFilePath());
    EXPECT_EQ("85", cfg.Lookup("$Hidden$$EventServer$$HttpPort$"));  // untouched
    EXPECT_EQ("[CXmlCfg::ToCfgCore]ERROR - Error raised when read '" + missing + "' xml.\r\n",
              log_.Lines());

    // None of these texts holds an element: empty, spaces only, plain text, and a declaration
    // alone. Each of them fails and clears the token list.
    for (const char* text : {"", "   ", "no markup", "<?xml version=\"1.0\"?>"}) {
        EXPECT_FALSE(cfg.ToCfg(text)) << text;
        EXPECT_EQ(0u, cfg.GetTokenCount()) << text;
    }
    EXPECT_NE(std::string::npos,
              log_.Lines().find("[CXmlCfg::ToCfg]ERROR - Not found tag name from xml.\r\n"));

    // Malformed after the root element: what was read before the error stands.
    ASSERT_TRUE(cfg.ToCfg("<Hidden><EventServer><HttpPort>85</HttpPort></Oops>"));
    EXPECT_EQ("85", cfg.Lookup("$Hidden$$EventServer$$HttpPort$"));
}

std::string NestedSettings(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += "<e>\r\n";
    }
    text += "deep";
    for (int i = 0; i < depth; ++i) {
        text += "</e>";
    }
    return text;
}

// Every path is stored once, however deep, and still looks up and writes back.
TEST_F(XmlCfgTest, DeepestAllowedFileLoadsAndTooDeepLoadsNothing) {
    CXmlCfg cfg;
    // At the deepest allowed level there is one token per element, and the last path is "$e$"
    // repeated kMaxXmlDepth times. The rebuilt text parses back to the same tokens.
    ASSERT_TRUE(cfg.ToCfg(NestedSettings(kMaxXmlDepth)));
    ASSERT_EQ(static_cast<size_t>(kMaxXmlDepth), cfg.GetTokenCount());
    std::string deepest;
    for (int i = 0; i < kMaxXmlDepth; ++i) {
        deepest += "$e$";
    }
    EXPECT_EQ(deepest, cfg.GetTokenPath(kMaxXmlDepth - 1));
    EXPECT_EQ("deep", cfg.Lookup(deepest));
    std::string text;
    cfg.BuildXmlText(text);
    CXmlCfg again;
    ASSERT_TRUE(again.ToCfg(text));
    EXPECT_EQ(Tokens(cfg), Tokens(again));

    // One level more makes ToCfg fail and clear the list. This differs from a fault after the root
    // element, where the elements read so far are kept.
    EXPECT_FALSE(cfg.ToCfg(NestedSettings(kMaxXmlDepth + 1)));
    EXPECT_EQ(0u, cfg.GetTokenCount());
    EXPECT_EQ("", cfg.Lookup("$e$"));
}

// A damaged file is named in the log with the line of the fault and what was
// kept of it.
TEST_F(XmlCfgTest, DamagedFileIsLoggedWithLineAndWhatWasKept) {
    // A fault after the root element has opened is a WARN, the load succeeds and the count of kept
    // elements is logged. Nesting too deep or a missing root is an ERROR, and the load fails with
    // nothing kept.
    struct Case {
        std::string text;
        bool loaded;
        std::string line;  // behind "[CXmlCfg::ToCfgCore]" and "<level> - Damaged '<path>' xml "
    };
    const std::vector<Case> cases = {
        {"<Hidden>\r\n<EventServer>\r\n<HttpPort>85</HttpPort>\r\n</Oops>", true,
         "WARN - [error near line 4]: unexpected closing tag </Oops>. Kept 3 elements read "
         "before the fault.\r\n"},
        {"<Hidden>\r\n<EventServer>", true,
         "WARN - [error near line 2]: unclosed tag <EventServer>. Kept 2 elements read before "
         "the fault.\r\n"},
        {"<Hidden>\r\n\x1b[2J</Hidden>\r\n<Second/>", true,
         "WARN - [error near line 3]: markup outside of root element. Kept 1 elements read "
         "before the fault.\r\n"},
        {NestedSettings(300), false,
         "ERROR - [error near line 257]: elements nested deeper than 256. Kept nothing.\r\n"},
        {"just text", false, "ERROR - [error near line 1]: root tag missing. Kept nothing.\r\n"},
    };
    const std::string path = folder_ / "Hidden.xml";
    for (const Case& c : cases) {
        const LogCapture log;
        WriteWholeFile(path, c.text);
        CXmlCfg cfg;
        EXPECT_EQ(c.loaded, cfg.LoadFile(path)) << c.text;
        const std::string level = c.line.substr(0, c.line.find(" - ") + 3);
        const std::string expected = "[CXmlCfg::ToCfgCore]" + level + "Damaged '" + path +
                                     "' xml " + c.line.substr(level.size());
        EXPECT_NE(std::string::npos, log.Lines().find(expected)) << log.Lines();
    }
    const LogCapture log;
    WriteWholeFile(path, kHiddenText);
    CXmlCfg cfg;
    ASSERT_TRUE(cfg.LoadFile(path));
    // A clean file leaves GetParseError empty and writes no "Damaged" line.
    EXPECT_EQ("", cfg.GetParseError());
    EXPECT_EQ(std::string::npos, log.Lines().find("Damaged"));
}

// A successful load writes exactly one line, at INFO level.
TEST_F(XmlCfgTest, LoadLogsTheFileItParses) {
    const std::string path = folder_ / "Hidden.xml";
    WriteWholeFile(path, kHiddenText);
    CXmlCfg cfg;
    ASSERT_TRUE(cfg.LoadFile(path));
    EXPECT_EQ("[CXmlCfg::ToCfgCore]INFO - Try parse '" + path + "' xml.\r\n", log_.Lines());
}

// A save that fails at any step leaves the previous file whole and no
// temporary file behind.
TEST_F(XmlCfgTest, FailedSaveKeepsPreviousFile) {
    // Each case makes one step of the atomic write fail with the matching errno from errors.
    // FileWrite then logs the step with that number, followed by the general line from ToXml2Core.
    struct Case {
        AtomicWriteStep step;
        std::string line;
    };
    const std::string path = folder_ / "Hidden.xml";
    const std::vector<Case> cases = {
        {AtomicWriteStep::kCreate, "[CXmlCfg::FileWrite]ERROR - Error raised when create '" + path +
                                       "' file. the error is 13\r\n"},
        {AtomicWriteStep::kWrite, "[CXmlCfg::FileWrite]ERROR - Error raised when write to '" +
                                      path + "' file. the error is 28\r\n"},
        {AtomicWriteStep::kFlush,
         "[CXmlCfg::FileWrite]ERROR - Error raised when flush buffer for '" + path +
             "' file. the error is 5\r\n"},
        {AtomicWriteStep::kRename, "[CXmlCfg::FileWrite]ERROR - Error raised when replace '" +
                                       path + "' file. the error is 5\r\n"},
    };
    // Paired with cases by index: the numbers 13, 28 and 5 in the expected lines are these errno
    // values.
    const int errors[] = {EACCES, ENOSPC, EIO, EIO};
    for (size_t i = 0; i < cases.size(); ++i) {
        const LogCapture log;
        WriteWholeFile(path, kHiddenText);
        CXmlCfg cfg;
        ASSERT_TRUE(cfg.LoadFile(path));
        cfg.Add("$Hidden$$EventServer$$HttpPort$", "8080");
        InjectAtomicWriteFault(cases[i].step, errors[i]);
        EXPECT_FALSE(cfg.SaveFile());
        // The fault is cleared before the checks, so the next case and the final save run without
        // it.
        InjectAtomicWriteFault(AtomicWriteStep::kNone, 0);
        EXPECT_EQ(kHiddenText, ReadWholeFile(path));
        EXPECT_EQ("[CXmlCfg::ToCfgCore]INFO - Try parse '" + path + "' xml.\r\n" + cases[i].line +
                      "[CXmlCfg::ToXml2Core]ERROR - Error raised when write to '" + path +
                      "' file.\r\n",
                  log.Lines());
        // Only Hidden.xml may remain in the folder, which shows that the failed write left no
        // temporary file behind.
        size_t files = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator(folder_.Path())) {
            ++files;
        }
        EXPECT_EQ(1u, files);
    }
    // Once the fault is cleared, the same change saves and reaches the file.
    CXmlCfg cfg;
    ASSERT_TRUE(cfg.LoadFile(path));
    cfg.Add("$Hidden$$EventServer$$HttpPort$", "8080");
    ASSERT_TRUE(cfg.SaveFile());
    EXPECT_NE(std::string::npos, ReadWholeFile(path).find("8080"));
}

// A written file is its owner's alone whatever the umask, and a replacement
// never keeps bits wider than that (a file an older version made 0644).
TEST_F(XmlCfgTest, AtomicWriteCreatesOwnerOnlyFiles) {
    namespace fs = std::filesystem;
    // before is the mode set ahead of the write (none when the file does not exist), and after is
    // the mode the write must leave. New files and wider modes end as owner read/write, while the
    // narrower owner_read alone is kept.
    struct Case {
        bool exists;
        fs::perms before;
        fs::perms after;
    };
    const fs::perms ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
    const std::vector<Case> cases = {
        {false, fs::perms::none, ownerOnly},
        {true, ownerOnly | fs::perms::group_read | fs::perms::others_read, ownerOnly},
        {true, fs::perms::all, ownerOnly},
        {true, fs::perms::owner_read, fs::perms::owner_read},
    };
    // With a zero umask, created files get the mode the writer asks for, so any narrowing seen
    // here comes from the writer itself. The old mask is restored at the end.
    const mode_t previousUmask = ::umask(0);
    for (const Case& c : cases) {
        const std::string path = folder_ / "AppSettings.xml";
        fs::remove(path);
        if (c.exists) {
            WriteWholeFile(path, "old");
            fs::permissions(path, c.before);
        }
        EXPECT_TRUE(WriteFileAtomically(path, "new"));
        EXPECT_EQ(c.after, fs::status(path).permissions()) << static_cast<int>(c.before);
        fs::permissions(path, ownerOnly);
    }
    ::umask(previousUmask);
}

// An existing owner-only mode survives the replacement. A missing parent folder fails at creating
// the temporary file, and that error is logged with errno 2.
TEST_F(XmlCfgTest, AtomicWriteKeepsPermissionsAndLogsFailure) {
    const std::string path = folder_ / "status.dat";
    WriteWholeFile(path, "old");
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_TRUE(WriteFileAtomically(path, "new"));
    EXPECT_EQ("new", ReadWholeFile(path));
    EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
              std::filesystem::status(path).permissions());

    EXPECT_FALSE(WriteFileAtomically(folder_ / "no/such/folder/file", "x"));
    EXPECT_EQ("[WriteFileAtomically]ERROR - Error raised when create a temporary file for '" +
                  (folder_ / "no/such/folder/file") + "' file. the error is 2\r\n",
              log_.Lines());
}

}  // namespace
