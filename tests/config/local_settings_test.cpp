/*
 * Tests CLocalSettings, a table of string values keyed by integer category and name that loads
 * from and saves to an XML file. Once a file has been loaded, each setter writes the whole table
 * right away unless an update batch is open, and the file lists settings by category and then by
 * name, with tab indents and CRLF ends. The tests cover typed reads and writes, hand-edited and
 * damaged files, the copy made aside before a damaged file is first overwritten, batches across
 * threads, the save made on destruction, a failed write, and keeping changes that another object
 * saved to the same file.
 */
#include "config/local_settings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "config/atomic_file.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace {

// The exact text written for two category-0 settings. DatabaseName comes first by name, even
// though WritesTheFileLayout sets it second.
constexpr const char* kTwoValues =
    "<Settings>\r\n"
    "\t<Setting>\r\n"
    "\t\t<Category>0</Category>\r\n"
    "\t\t<Name>DatabaseName</Name>\r\n"
    "\t\t<Value>veltrin</Value>\r\n"
    "\t</Setting>\r\n"
    "\t<Setting>\r\n"
    "\t\t<Category>0</Category>\r\n"
    "\t\t<Name>UILanguage</Name>\r\n"
    "\t\t<Value>Auto</Value>\r\n"
    "\t</Setting>\r\n"
    "</Settings>\r\n";

class LocalSettingsTest : public ::testing::Test {
  protected:
    // Lies inside the temporary folder; the fixture does not create the file.
    std::string Path() const { return folder_ / "AppSettings.xml"; }

    LogCapture log_;
    TempFolder folder_;
};

// After a Load, each SetString saves at once and returns true.
TEST_F(LocalSettingsTest, WritesTheFileLayout) {
    CLocalSettings settings;
    ASSERT_TRUE(settings.Load(Path()));
    EXPECT_TRUE(settings.SetString(0, "UILanguage", "Auto"));
    EXPECT_TRUE(settings.SetString(0, "DatabaseName", "veltrin"));
    EXPECT_EQ(kTwoValues, ReadWholeFile(Path()));
}

// Categories are ordered as numbers (-1, 0, 1) and names by byte value, so "B" precedes "b". An
// empty value is written as an open Value tag, a CRLF, two tabs and the closing tag.
TEST_F(LocalSettingsTest, OrdersByCategoryThenName) {
    CLocalSettings settings;
    settings.Load(Path());
    settings.SetString(1, "A", "list");
    settings.SetString(0, "b", "2");
    settings.SetString(0, "B", "1");
    settings.SetString(-1, "z", "");
    EXPECT_EQ(
        "<Settings>\r\n"
        "\t<Setting>\r\n\t\t<Category>-1</Category>\r\n\t\t<Name>z</Name>\r\n\t\t<Value>\r\n"
        "\t\t</Value>\r\n\t</Setting>\r\n"
        "\t<Setting>\r\n\t\t<Category>0</Category>\r\n\t\t<Name>B</Name>\r\n\t\t<Value>1</Value>"
        "\r\n\t</Setting>\r\n"
        "\t<Setting>\r\n\t\t<Category>0</Category>\r\n\t\t<Name>b</Name>\r\n\t\t<Value>2</Value>"
        "\r\n\t</Setting>\r\n"
        "\t<Setting>\r\n\t\t<Category>1</Category>\r\n\t\t<Name>A</Name>\r\n\t\t<Value>list"
        "</Value>\r\n\t</Setting>\r\n"
        "</Settings>\r\n",
        ReadWholeFile(Path()));
}

// Saving a table that was never loaded writes an empty root element.
TEST_F(LocalSettingsTest, EmptyTableFile) {
    CLocalSettings settings;
    EXPECT_TRUE(settings.Save(Path()));
    EXPECT_EQ("<Settings>\r\n</Settings>\r\n", ReadWholeFile(Path()));
}

// Reading skips leading blanks and stops at the first character that does not fit. "  42xyz" gives
// 42, and "1.5e3" gives 1 as an integer but 1500 as a double. The signed reads clamp to the int32
// range. GetUInt wraps modulo 2^32: 99999999999 - 23*4294967296 = 1215752191, and -1 gives
// 4294967295. A non-number gives 0, not the default.
TEST_F(LocalSettingsTest, TypedReads) {
    struct Case {
        std::string stored;
        int32_t asInt;
        uint32_t asUInt;
        double asDouble;
    };
    const std::vector<Case> cases = {
        {"abc", 0, 0, 0.0},
        {"  42xyz", 42, 42, 42.0},
        {"99999999999", std::numeric_limits<int32_t>::max(), 1215752191u, 99999999999.0},
        {"-99999999999", std::numeric_limits<int32_t>::min(), 3079215105u, -99999999999.0},
        {"-1", -1, 4294967295u, -1.0},
        {"+7", 7, 7, 7.0},
        {"4294967295", std::numeric_limits<int32_t>::max(), 4294967295u, 4294967295.0},
        {"1.5e3", 1, 1, 1500.0},
    };
    CLocalSettings settings;
    for (const Case& c : cases) {
        settings.SetValue(0, "n", c.stored);
        EXPECT_EQ(c.asInt, settings.GetInt(0, "n", 5)) << c.stored;
        EXPECT_EQ(c.asInt, settings.GetLong(0, "n", 5)) << c.stored;
        EXPECT_EQ(c.asUInt, settings.GetUInt(0, "n", 5)) << c.stored;
        EXPECT_EQ(c.asDouble, settings.GetDouble(0, "n", 5)) << c.stored;
    }
    EXPECT_EQ(5, settings.GetInt(0, "missing", 5));
    // Category 1 holds no "n", so the default comes back.
    EXPECT_EQ(5u, settings.GetUInt(1, "n", 5));
    EXPECT_EQ(2.5f, settings.GetFloat(0, "missing", 2.5f));
    EXPECT_EQ("dflt", settings.GetString(0, "missing", "dflt"));
    settings.SetString(0, "empty", "");
    EXPECT_EQ("", settings.GetValue(0, "empty"));
    // A stored empty value reads as "" through GetValue, but the typed getters treat it as missing
    // and return their defaults.
    EXPECT_EQ("dflt", settings.GetString(0, "empty", "dflt"));
    EXPECT_EQ(9, settings.GetInt(0, "empty", 9));
}

// Floats are written with six significant digits ("0.333333"). Doubles are written with enough
// digits to read back exactly, even at the extremes, and with no trailing zeros ("1.5").
TEST_F(LocalSettingsTest, TypedWritesRoundTrip) {
    CLocalSettings settings;
    settings.Load(Path());
    EXPECT_TRUE(settings.SetUInt(0, "u", 4294967295u));
    EXPECT_EQ("4294967295", settings.GetValue(0, "u"));
    EXPECT_EQ(4294967295u, settings.GetUInt(0, "u", 0));
    EXPECT_TRUE(settings.SetInt(0, "i", -2147483647 - 1));
    EXPECT_EQ("-2147483648", settings.GetValue(0, "i"));
    EXPECT_TRUE(settings.SetLong(0, "l", 77));
    EXPECT_EQ(77, settings.GetLong(0, "l", 0));
    EXPECT_TRUE(settings.SetDouble(0, "d", 1.5));
    EXPECT_EQ("1.5", settings.GetValue(0, "d"));
    EXPECT_TRUE(settings.SetFloat(0, "f", 1.0f / 3.0f));
    EXPECT_EQ("0.333333", settings.GetValue(0, "f"));
    EXPECT_EQ(0.333333f, settings.GetFloat(0, "f", 0));
    for (double value : {0.1, 1.0 / 3.0, -2.5e-300, 1.7976931348623157e308, 123456789.123456789}) {
        settings.SetDouble(0, "d", value);
        EXPECT_EQ(value, settings.GetDouble(0, "d", 0)) << settings.GetValue(0, "d");
    }
    // Through the file as well.
    CLocalSettings reloaded;
    reloaded.Load(Path());
    EXPECT_EQ(123456789.123456789, reloaded.GetDouble(0, "d", 0));
    EXPECT_EQ(4294967295u, reloaded.GetUInt(0, "u", 0));
}

// Loading trims blanks around a value and turns CRLF inside it into LF. The characters <, & and
// quotes survive, and equal names in different categories stay apart.
TEST_F(LocalSettingsTest, SaveAndLoadGiveTheSameTable) {
    {
        CLocalSettings settings;
        settings.Load(Path());
        settings.BeginUpdate();
        settings.SetString(0, "Plain", "value");
        settings.SetString(0, "Spaced", "  padded  ");
        settings.SetString(0, "Lines", "a\r\nb");
        settings.SetString(1, "Json", "[{\"ID\":\"3\", \"Name\":\"<x & y>\"}]");
        settings.SetString(7, "Plain", "other category");
        settings.EndUpdate();
    }
    CLocalSettings loaded;
    ASSERT_TRUE(loaded.Load(Path()));
    EXPECT_EQ("value", loaded.GetValue(0, "Plain"));
    EXPECT_EQ("padded", loaded.GetValue(0, "Spaced"));
    EXPECT_EQ("a\nb", loaded.GetValue(0, "Lines"));
    EXPECT_EQ("[{\"ID\":\"3\", \"Name\":\"<x & y>\"}]", loaded.GetValue(1, "Json"));
    EXPECT_EQ("other category", loaded.GetValue(7, "Plain"));
}

// The hand-written file has an XML declaration, a comment, LF ends and Setting children in any
// order. A missing Category counts as 0, a Setting without a Name and any non-Setting element are
// dropped, and the later UILanguage wins over the earlier one.
TEST_F(LocalSettingsTest, HandWrittenFileLoadsLikeAWrittenOne) {
    {
        CLocalSettings settings;
        settings.Load(Path());
        settings.SetString(0, "UILanguage", "Korean");
        settings.SetInt(0, "DatabasePort", 3307);
        settings.SetString(1, "AlarmMappingItems", "[{\"ID\":\"1\"}]");
    }
    const std::string byHand = folder_ / "ByHand.xml";
    WriteWholeFile(byHand,
                   "<?xml version=\"1.0\" encoding=\"euc-kr\"?>\n"
                   "<!-- edited by hand -->\n"
                   "<Settings>\n"
                   "  <Setting><Category>1</Category><Name>AlarmMappingItems</Name>"
                   "<Value>[{&quot;ID&quot;:&quot;1&quot;}]</Value></Setting>\n"
                   "  <Setting>\n    <Name>DatabasePort</Name>\n    <Value>3307</Value>\n"
                   "  </Setting>\n"
                   "  <Setting><Name>UILanguage</Name><Value>English</Value><Category>0</Category>"
                   "</Setting>\n"
                   "  <Setting><Category>0</Category><Value>no name</Value></Setting>\n"
                   "  <Other><Name>Ignored</Name><Value>x</Value></Other>\n"
                   "  <Setting><Name>UILanguage</Name><Value>Korean</Value></Setting>\n"
                   "</Settings>\n");
    CLocalSettings written;
    CLocalSettings hand;
    ASSERT_TRUE(written.Load(Path()));
    ASSERT_TRUE(hand.Load(byHand));
    // Same table: saving both gives the same text.
    const std::string a = folder_ / "a.xml";
    const std::string b = folder_ / "b.xml";
    ASSERT_TRUE(written.Save(a));
    ASSERT_TRUE(hand.Save(b));
    // Both tables are saved and the texts compared, which checks the whole table instead of each
    // value one by one.
    EXPECT_EQ(ReadWholeFile(a), ReadWholeFile(b));
    EXPECT_EQ("Korean", hand.GetValue(0, "UILanguage"));
    EXPECT_EQ("", hand.GetValue(0, "Ignored"));
}

// The root and Setting names must match in letter case. A mismatch loads an empty table, yet Load
// still reports success.
TEST_F(LocalSettingsTest, OtherRootOrLetterCaseLoadsEmpty) {
    WriteWholeFile(Path(),
                   "<settings><Setting><Name>A</Name><Value>1</Value></Setting></settings>");
    CLocalSettings settings;
    EXPECT_TRUE(settings.Load(Path()));
    EXPECT_EQ("", settings.GetValue(0, "A"));
    WriteWholeFile(Path(),
                   "<Settings><setting><Name>A</Name><Value>1</Value></setting></Settings>");
    settings.Load(Path());
    EXPECT_EQ("", settings.GetValue(0, "A"));
}

// A missing file loads as an empty table: no log line, the path is remembered and no file is
// created until the first change.
TEST_F(LocalSettingsTest, MissingAndUnreadableFiles) {
    CLocalSettings settings;
    EXPECT_TRUE(settings.Load(Path()));
    EXPECT_EQ("", log_.Lines());
    EXPECT_EQ(Path(), settings.GetFilePath());
    EXPECT_FALSE(std::filesystem::exists(Path()));
    EXPECT_TRUE(settings.SetString(0, "A", "1"));  // the first change creates the file
    EXPECT_TRUE(std::filesystem::exists(Path()));

    WriteWholeFile(Path(), "not xml");
    // Text that is not XML makes Load fail and empties the table, so "A" is gone.
    EXPECT_FALSE(settings.Load(Path()));
    EXPECT_EQ("", settings.GetValue(0, "A"));
}

// The copies "AppSettings.xml.damaged-YYYYMMDD-HHMMSS" of the fixture's file.
std::vector<std::string> DamagedCopies(const std::string& path) {
    // Returns the contents of the copies and deletes them, so each call sees only the copies made
    // since the call before.
    const std::filesystem::path file(path);
    std::vector<std::string> copies;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        if (entry.path().filename().string().rfind(file.filename().string() + ".damaged-", 0) ==
            0) {
            copies.push_back(ReadWholeFile(entry.path().string()));
            std::filesystem::remove(entry.path());
        }
    }
    return copies;
}

// A damaged file loads what can be read, and is copied aside once before the
// first save writes the table over it.
TEST_F(LocalSettingsTest, DamagedFileIsCopiedAsideBeforeTheFirstSave) {
    struct Case {
        std::string text;
        bool loaded;
        std::string kept;  // DatabaseName read from it
        bool damaged;
    };
    // Nests 300 Setting tags, deeper than the XML reader accepts.
    std::string tooDeep = "<Settings>";
    for (int i = 0; i < 300; ++i) {
        tooDeep += "<Setting>";
    }
    const std::string twoValues = kTwoValues;
    const std::vector<Case> cases = {
        {twoValues, true, "veltrin", false},
        {twoValues.substr(0, twoValues.find("UILanguage")), true, "veltrin", true},
        {"not xml", false, "", true},
        {tooDeep, false, "", true},
        {"", false, "", true},
    };
    for (const Case& c : cases) {
        const LogCapture log;
        WriteWholeFile(Path(), c.text);
        CLocalSettings settings;
        EXPECT_EQ(c.loaded, settings.Load(Path())) << c.text;
        EXPECT_EQ(c.kept, settings.GetValue(0, "DatabaseName")) << c.text;
        EXPECT_EQ(std::vector<std::string>{}, DamagedCopies(Path())) << c.text;
        EXPECT_TRUE(settings.SetString(0, "A", "1")) << c.text;
        EXPECT_EQ(c.damaged ? std::vector<std::string>{c.text} : std::vector<std::string>{},
                  DamagedCopies(Path()))
            << c.text;
        EXPECT_TRUE(settings.SetString(0, "B", "2")) << c.text;
        EXPECT_EQ(std::vector<std::string>{}, DamagedCopies(Path())) << c.text;
        CLocalSettings reread;
        ASSERT_TRUE(reread.Load(Path()));
        EXPECT_EQ("2", reread.GetValue(0, "B"));
        EXPECT_EQ(c.kept, reread.GetValue(0, "DatabaseName")) << c.text;
        EXPECT_EQ(c.damaged,
                  log.Lines().find("WARN - Copied damaged '" + Path() + "' file aside to '" +
                                   Path() + ".damaged-") != std::string::npos)
            << log.Lines();
    }
}

// With no file loaded, the setter returns false but keeps the value in memory.
TEST_F(LocalSettingsTest, WritesBeforeLoadStayInMemory) {
    CLocalSettings settings;
    EXPECT_FALSE(settings.SetString(0, "A", "1"));
    EXPECT_EQ("1", settings.GetValue(0, "A"));
}

// Batches nest, so an inner EndUpdate does not save. An EndUpdate on a thread with no batch
// changes nothing, and IsUpdating stays true while any thread's batch is open. The final EndUpdate
// saves all three values; an extra one saves nothing. A batch begun on another thread and never
// ended keeps "D" out of the file, even though SetString returns true.
TEST_F(LocalSettingsTest, UpdateBatches) {
    CLocalSettings settings;
    settings.Load(Path());
    settings.BeginUpdate();
    EXPECT_TRUE(settings.IsUpdating());
    EXPECT_TRUE(settings.SetString(0, "A", "1"));
    EXPECT_TRUE(settings.SetString(0, "B", "2"));
    EXPECT_TRUE(settings.SetString(0, "C", "3"));
    EXPECT_FALSE(std::filesystem::exists(Path()));
    settings.BeginUpdate();
    settings.EndUpdate();
    EXPECT_FALSE(std::filesystem::exists(Path()));

    // A batch on another thread holds back saving here too.
    std::thread([&] { settings.EndUpdate(); }).join();  // no batch there: nothing
    EXPECT_TRUE(settings.IsUpdating());
    settings.EndUpdate();
    EXPECT_FALSE(settings.IsUpdating());
    CLocalSettings loaded;
    loaded.Load(Path());
    EXPECT_EQ("3", loaded.GetValue(0, "C"));

    settings.EndUpdate();  // without a batch: no change, no save
    std::filesystem::remove(Path());
    settings.EndUpdate();
    EXPECT_FALSE(std::filesystem::exists(Path()));

    std::thread([&] { settings.BeginUpdate(); }).join();
    EXPECT_TRUE(settings.SetString(0, "D", "4"));
    EXPECT_FALSE(std::filesystem::exists(Path()));
}

// Destruction saves changes that an open batch held back.
TEST_F(LocalSettingsTest, DestructionSavesPendingChanges) {
    {
        CLocalSettings settings;
        settings.Load(Path());
        settings.BeginUpdate();
        settings.SetString(0, "A", "1");
    }
    CLocalSettings loaded;
    loaded.Load(Path());
    EXPECT_EQ("1", loaded.GetValue(0, "A"));
}

// Destruction writes only changes that are not in the file yet, so a file the
// program could not read (or a hand edit made while it ran) survives the exit.
TEST_F(LocalSettingsTest, UnchangedTableIsNotRewrittenAtExit) {
    // Text that is not XML and a truncated document both load with no "A". Leaving the scope must
    // not overwrite either file.
    for (const char* text : {"not xml at all", "<Settings><Setting><Name>A</Name>"}) {
        WriteWholeFile(Path(), text);
        {
            CLocalSettings settings;
            settings.Load(Path());
            EXPECT_EQ("", settings.GetValue(0, "A"));
        }
        EXPECT_EQ(text, ReadWholeFile(Path()));
    }
}

// A fault injected at the write step makes the setter return false. The file keeps its earlier
// text, memory keeps the new value, and the log gives errno 28, which is ENOSPC.
TEST_F(LocalSettingsTest, FailedSaveKeepsFileAndTable) {
    CLocalSettings settings;
    settings.Load(Path());
    ASSERT_TRUE(settings.SetString(0, "A", "1"));
    const std::string before = ReadWholeFile(Path());
    InjectAtomicWriteFault(AtomicWriteStep::kWrite, ENOSPC);
    EXPECT_FALSE(settings.SetString(0, "A", "2"));
    // Clears the fault so that later saves in this process write normally.
    InjectAtomicWriteFault(AtomicWriteStep::kNone, 0);
    EXPECT_EQ(before, ReadWholeFile(Path()));
    EXPECT_EQ("2", settings.GetValue(0, "A"));
    EXPECT_NE(std::string::npos,
              log_.Lines().find("[CXmlCfg::FileWrite]ERROR - Error raised when write to '" +
                                Path() + "' file. the error is 28\r\n"));
}

}  // namespace

// Two stores on one file (the agent and its control command): a save takes
// the file's values again under the folder's lock, so the other program's
// change stays beside this one's.
TEST_F(LocalSettingsTest, ASaveKeepsWhatAnotherProgramChangedMeanwhile) {
    // Agent saves, then control loads and saves the mapping, then agent saves again without
    // reloading. The reader finds all three values, so agent's second save did not drop control's
    // change.
    CLocalSettings agent;
    ASSERT_TRUE(agent.Load(Path()));
    ASSERT_TRUE(agent.SetString(0, "UILanguage", "English"));
    CLocalSettings control;
    ASSERT_TRUE(control.Load(Path()));
    ASSERT_TRUE(control.SetString(1, "AlarmMappingItems", "[rows]"));

    ASSERT_TRUE(agent.SetInt(0, "MainWindowWidth", 900));
    CLocalSettings reader;
    ASSERT_TRUE(reader.Load(Path()));
    EXPECT_EQ(reader.GetString(1, "AlarmMappingItems", ""), "[rows]");
    EXPECT_EQ(reader.GetString(0, "UILanguage", ""), "English");
    EXPECT_EQ(reader.GetInt(0, "MainWindowWidth", 0), 900);
}
