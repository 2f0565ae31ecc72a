/*
 * Tests the agent's command-line parser against a table of options. It then starts the real agent
 * through AgentProcess to check the settings files created at first start, the owner-only modes of
 * what the agent writes under its base folder, and its handling of hangup and user signals. The
 * -encrypt-password path is called in-process, with memory streams standing in for stdin, stdout
 * and stderr.
 */
#include "app/sentinex_app.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/password_cipher.h"
#include "foundation/process_info.h"
#include "support/agent_process.h"
#include "support/temp_folder.h"

// Names match whole and case-sensitively after a "-", "/" or "--" prefix. A value follows after
// the first '=' or as the next argument, so "-home=/a=b" gives "/a=b". A value-taking option with
// no value is refused, as are bare words and empty names.
TEST(AppCommandLineTest, OptionsAreExactAndTakeEitherPrefix) {
    struct Case {
        std::vector<const char*> arguments;
        bool start;
        bool hide;
        const char* home;
        bool refused;
    } cases[] = {
        {{"-start"}, true, false, "", false},
        {{"/start"}, true, false, "", false},
        {{"--start"}, true, false, "", false},
        {{"-start=1"}, true, false, "", false},
        {{"-Start"}, false, false, "", true},
        {{"-START"}, false, false, "", true},
        {{"-strat"}, false, false, "", true},
        {{"start"}, false, false, "", true},
        {{"-hide", "-start"}, true, true, "", false},
        {{"/hide"}, false, true, "", false},
        {{"-home=/srv/sentinex", "-start"}, true, false, "/srv/sentinex", false},
        {{"--home=/srv/sentinex"}, false, false, "/srv/sentinex", false},
        {{"--home", "/srv/sentinex", "-hide"}, false, true, "/srv/sentinex", false},
        {{"-home", "/srv/sentinex"}, false, false, "/srv/sentinex", false},
        {{"-home=/a=b"}, false, false, "/a=b", false},
        {{"--home"}, false, false, "", true},
        {{"-t"}, false, false, "", true},
        {{"-", "/", ""}, false, false, "", true},
    };
    for (const auto& c : cases) {
        // The program name is put first, as in a real argv, and the case's arguments follow it.
        std::vector<const char*> argv = {"sentinexd"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const CAppCommandLine line =
            CAppCommandLine::Parse(static_cast<int>(argv.size()), argv.data());
        // Each failure is labelled with the case's first argument.
        EXPECT_EQ(line.start, c.start) << c.arguments[0];
        EXPECT_EQ(line.hide, c.hide) << c.arguments[0];
        EXPECT_EQ(line.home, c.home) << c.arguments[0];
        EXPECT_EQ(!line.error.empty(), c.refused) << c.arguments[0] << ": " << line.error;
    }
    // A toolkit's own options pass, with their values.
    const char* qt[] = {"sentinex", "-platform", "offscreen", "-start"};
    // The third argument adds extra option names, with true meaning the option takes a value, so
    // "offscreen" is taken as platform's value rather than refused as a bare word.
    const CAppCommandLine line = CAppCommandLine::Parse(4, qt, {{"platform", true}});
    EXPECT_TRUE(line.error.empty()) << line.error;
    EXPECT_TRUE(line.start);
}

TEST(SentinexdStartupTest, FreshFolderGetsSettingsFilesAndTheDefaultCopy) {
    AgentProcess agent;
    const std::string settings = agent.Home() + "/Settings";
    // With Hidden.xml gone and a template written, the agent must create the default Hidden.xml
    // and copy the template byte for byte, CR LF included.
    std::filesystem::remove(settings + "/Hidden.xml");
    WriteWholeFile(settings + "/AppSettings_Default.xml",
                   "<Settings>\r\n\t<Category ID=\"0\">\r\n\t\t<Item Name=\"UILanguage\" "
                   "Value=\"Korean\"/>\r\n\t</Category>\r\n</Settings>\r\n");
    // The template is widened to 0644, so the copy's owner-only mode cannot come from the
    // template.
    std::filesystem::permissions(settings + "/AppSettings_Default.xml",
                                 std::filesystem::perms(0644));
    // Port 85 of the default Hidden.xml may be taken or forbidden here: the
    // agent logs that and keeps running, which is all this test needs.
    ASSERT_TRUE(agent.Start({"-start"}, false));
    // The startup log line marks the point by which both files must exist.
    ASSERT_TRUE(agent.WaitForLog("Start Program"));
    EXPECT_EQ(ReadWholeFile(settings + "/Hidden.xml"),
              "<Hidden>\r\n\t<EventServer>\r\n\t\t<HttpPort>85</HttpPort>\r\n\t</EventServer>\r\n"
              "</Hidden>\r\n");
    EXPECT_EQ(ReadWholeFile(settings + "/AppSettings.xml"),
              ReadWholeFile(settings + "/AppSettings_Default.xml"));
    // The copy will hold passwords: its owner's alone, whatever the template's mode.
    EXPECT_EQ(std::filesystem::status(settings + "/AppSettings.xml").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // An exit code of 0 means the agent stopped in order.
    EXPECT_EQ(agent.Stop(), 0);
}

// Settings hold passwords: whatever the agent creates below its base folder is
// its owner's alone (the log may be readable by the group).
TEST(SentinexdStartupTest, CreatesItsFoldersAndFilesForItsOwnerOnly) {
    namespace fs = std::filesystem;
    AgentProcess agent;
    // Without Settings, the agent must create the folder as well as its files.
    fs::remove_all(agent.Home() + "/Settings");
    ASSERT_TRUE(agent.Start({"-start"}, false));
    ASSERT_TRUE(agent.WaitForLog("Start Program"));
    EXPECT_EQ(agent.Stop(), 0);
    ASSERT_TRUE(fs::exists(agent.Home() + "/Settings/Hidden.xml"));
    ASSERT_TRUE(fs::exists(agent.Home() + "/Log"));
    // Outside Log no group or other bits may be set; inside Log only group read and execute are
    // allowed.
    const fs::perms group = fs::perms::group_all | fs::perms::others_all;
    const fs::perms logAllowed = fs::perms::group_read | fs::perms::group_exec;
    int checked = 0;
    for (auto it = fs::recursive_directory_iterator(agent.Home()); it != fs::end(it); ++it) {
        const std::string relative = fs::relative(it->path(), agent.Home()).string();
        // rfind(x, 0) == 0 is a starts-with test on the path relative to the home folder.
        if (relative.rfind("Language", 0) == 0) {
            continue;  // copied in by the test
        }
        const fs::perms wider = it->status().permissions() & group;
        const bool inLog = relative.rfind("Log", 0) == 0;
        EXPECT_EQ(fs::perms::none, inLog ? (wider & ~logAllowed) : wider) << relative;
        ++checked;
    }
    EXPECT_GE(checked, 4);  // Settings, Hidden.xml, Log and a log file at least
}

// SIGHUP, SIGUSR1 and SIGUSR2 leave the agent running and taking alarms;
// SIGHUP reloads the settings. SIGTERM still stops it in order.
TEST(SentinexdStartupTest, HangupAndUserSignalsDoNotEndTheAgent) {
    AgentProcess agent;
    ASSERT_TRUE(agent.Start());
    ASSERT_TRUE(agent.WaitForLog("Start Program"));
    // All three signals are sent back to back, and the agent must outlive each of them.
    for (const int signal : {SIGHUP, SIGUSR1, SIGUSR2}) {
        ASSERT_EQ(0, ::kill(agent.Pid(), signal));
    }
    // The reload triggered by SIGHUP finds the settings unchanged and logs so.
    EXPECT_TRUE(agent.WaitForLog("INFO - Settings reloaded: no change\r\n"));
    // A posted alarm still getting 200 OK shows that the listener kept working after the signals.
    const std::string answer = PostAlarm(
        agent.Port(),
        R"([{"Address":"192.168.0.21","Channel":"2","Status":"1","EventTime":"2024-03-07 09:05:00"}])");
    EXPECT_EQ(0u, answer.rfind("HTTP/1.1 200 OK\r\n", 0)) << answer;
    EXPECT_EQ(agent.Stop(), 0);
    const std::string log = agent.Log();
    // The stop line must end the log, so nothing may be logged after it.
    const std::string stop =
        "[CSentinexApp::ExitInstance]Stop Program "
        "-----------------------------------------\r\n";
    ASSERT_GE(log.size(), stop.size());
    EXPECT_EQ(stop, log.substr(log.size() - stop.size()));
}

// -encrypt-password never prints passwords under the built-in key when the
// operator's Hidden.xml names another key it cannot use.
TEST(EncryptPasswordTest, BadOrUnreadableKeyFailsWithAMessage) {
    struct Case {
        std::string hidden;  // "" for no Hidden.xml
        int exitCode;
        std::string message;  // part of what stderr gets; "" for nothing
    };
    // Exactly 24 bytes; the cases test 5 bytes and 25 bytes as too short and too long.
    const std::string key = "0123456789abcdefghijklmn";
    auto withKey = [](const std::string& text) {
        return "<Hidden><Security><PasswordKey>" + text + "</PasswordKey></Security></Hidden>";
    };
    const std::vector<Case> cases = {
        {"", 0, ""},
        {withKey(key), 0, ""},
        {withKey("short"), CSentinexApp::kBadPasswordKeyExit, "is not 24 bytes long"},
        {withKey(key + "x"), CSentinexApp::kBadPasswordKeyExit, "is not 24 bytes long"},
        {"not xml", CSentinexApp::kBadPasswordKeyExit, "cannot be read"},
    };
    // The base folder and the password key are process-wide, so both are restored after the loop
    // for later tests.
    const std::string previousBase = GetBaseFolder();
    for (const Case& c : cases) {
        TempFolder home;
        std::filesystem::create_directories(home / "Settings");
        if (!c.hidden.empty()) {
            WriteWholeFile(home / "Settings/Hidden.xml", c.hidden);
        }
        CAppCommandLine line;
        line.encryptPassword = true;
        line.home = home.Path();
        char input[] = "s3cret\n";
        // The size excludes the terminating NUL, so the stream holds only "s3cret\n".
        std::FILE* in = fmemopen(input, sizeof(input) - 1, "r");
        char* outText = nullptr;
        size_t outSize = 0;
        char* errText = nullptr;
        size_t errSize = 0;
        // open_memstream allocates the buffers; outText and outSize are valid after fclose, and
        // the buffers are freed once copied.
        std::FILE* out = open_memstream(&outText, &outSize);
        std::FILE* err = open_memstream(&errText, &errSize);
        // The key is reset for each case so that a key loaded by an earlier case does not carry
        // over.
        SetPasswordKey(kDefaultPasswordKey);
        EXPECT_EQ(c.exitCode, CSentinexApp::EncryptPasswords(line, in, out, err)) << c.hidden;
        std::fclose(in);
        std::fclose(out);
        std::fclose(err);
        const std::string printed(outText, outSize);
        const std::string complaint(errText, errSize);
        std::free(outText);
        std::free(errText);
        if (c.exitCode == 0) {
            // Success must print exactly what EncryptPassword gives under the key in force after
            // the call, plus a newline.
            EXPECT_EQ(EncryptPassword("s3cret") + "\n", printed) << c.hidden;
            EXPECT_EQ("", complaint) << c.hidden;
        } else {
            EXPECT_EQ("", printed) << c.hidden;
            EXPECT_NE(std::string::npos, complaint.find(c.message)) << complaint;
            // The complaint must not echo the rejected key text, and "short" is that text in one
            // case.
            EXPECT_EQ(std::string::npos, complaint.find("short")) << complaint;
        }
    }
    SetPasswordKey(kDefaultPasswordKey);
    SetBaseFolder(previousBase);
}
