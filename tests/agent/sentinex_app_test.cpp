/*
 * Checks the agent's command-line parser and a first start in a fresh home folder. The parser
 * cases show that options match case for case and take either '-' or '/' as prefix, that a flag
 * written with "=value" still counts, and that -home keeps everything after its first '='. The
 * startup test removes Hidden.xml and supplies AppSettings_Default.xml. It then starts the agent,
 * waits for its start line and compares the files the agent wrote.
 */
#include "agent/sentinex_app.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/agent_process.h"
#include "support/temp_folder.h"

// Each case lists the arguments after the program name and the expected start, hide and home
// values; home stays empty when no -home option is recognised.
TEST(AppCommandLineTest, OptionsAreExactAndTakeEitherPrefix) {
    struct Case {
        std::vector<const char*> arguments;
        bool start;
        bool hide;
        const char* home;
    } cases[] = {
        {{"-start"}, true, false, ""},
        {{"/start"}, true, false, ""},
        {{"-start=1"}, true, false, ""},
        {{"-Start"}, false, false, ""},
        {{"-START"}, false, false, ""},
        {{"start"}, false, false, ""},
        {{"-hide", "-start"}, true, true, ""},
        {{"/hide"}, false, true, ""},
        {{"-home=/srv/sentinex", "-start"}, true, false, "/srv/sentinex"},
        {{"-home=/a=b"}, false, false, "/a=b"},
        {{"-", "/", ""}, false, false, ""},
    };
    for (const auto& c : cases) {
        // argv[0] holds the program name, so the parser sees the case's arguments from index 1, as
        // a real main would pass them.
        std::vector<const char*> argv = {"sentinexd"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const CAppCommandLine line =
            CAppCommandLine::Parse(static_cast<int>(argv.size()), argv.data());
        // Streaming the first argument names the failing case in the test output.
        EXPECT_EQ(line.start, c.start) << c.arguments[0];
        EXPECT_EQ(line.hide, c.hide) << c.arguments[0];
        EXPECT_EQ(line.home, c.home) << c.arguments[0];
    }
}

TEST(SentinexdStartupTest, FreshFolderGetsSettingsFilesAndTheDefaultCopy) {
    AgentProcess agent;
    const std::string settings = agent.Home() + "/Settings";
    // Without Hidden.xml the agent writes its own default one, whose exact text is checked below.
    std::filesystem::remove(settings + "/Hidden.xml");
    // The default copy holds one item, so the equality check below shows AppSettings.xml was
    // copied from this file.
    WriteWholeFile(settings + "/AppSettings_Default.xml",
                   "<Settings>\r\n\t<Category ID=\"0\">\r\n\t\t<Item Name=\"UILanguage\" "
                   "Value=\"Korean\"/>\r\n\t</Category>\r\n</Settings>\r\n");
    // Port 85 of the default Hidden.xml may be taken or forbidden here: the
    // agent logs that and keeps running, which is all this test needs.
    ASSERT_TRUE(agent.Start({"-start"}, false));
    // Waiting for the start line makes sure startup has written both files before they are read.
    ASSERT_TRUE(agent.WaitForLog("Start Program"));
    EXPECT_EQ(ReadWholeFile(settings + "/Hidden.xml"),
              "<Hidden>\r\n\t<EventServer>\r\n\t\t<HttpPort>85</HttpPort>\r\n\t</EventServer>\r\n"
              "</Hidden>\r\n");
    EXPECT_EQ(ReadWholeFile(settings + "/AppSettings.xml"),
              ReadWholeFile(settings + "/AppSettings_Default.xml"));
    EXPECT_EQ(agent.Stop(), 0);
}
