// sentinexctl against a running sentinexd and a fake event server: a target
// added with its password on stdin, tested, mappings imported from CSV, an
// alarm delivered without restarting the agent, and the delivery in status;
// device accounts added, listed and removed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "config/local_app_settings.h"
#include "foundation/string_util.h"
#include "support/agent_process.h"
#include "support/fake_event_server.h"
#include "support/temp_folder.h"

namespace {

using testing::HasSubstr;

constexpr const char* kAlarm =
    R"([{"Address":"192.168.0.21","Channel":"2","Status":"1","EventTime":"2024-03-07 09:05:00"}])";

using CtlResult = CommandResult;

// sentinexctl on `home`; see RunSentinexctl.
CtlResult RunCtl(const std::string& home, const std::string& arguments,
                 const std::string& input = std::string(), const std::string& environment = "",
                 const std::string& stderrTo = "&1") {
    return RunSentinexctl(home, arguments, input, environment, stderrTo);
}

class SentinexctlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (peer::FindTool("python3").empty()) {
            GTEST_SKIP() << "python3 is not installed";
        }
    }
};

}  // namespace

TEST_F(SentinexctlTest, AddTestImportDeliverAndStatusWithoutRestart) {
    FakeEventServer server;
    ASSERT_TRUE(server.Started());
    AgentProcess agent;
    agent.WriteHidden(FindFreePort());
    agent.WriteSettings({}, {});
    ASSERT_TRUE(agent.Start({"-start"}));
    const std::string home = agent.Home();

    const CtlResult added =
        RunCtl(home,
               FormatString("target add --url http://127.0.0.1:%u/ --login operator --auth basic",
                            server.Port()),
               "s3cret\n");
    EXPECT_EQ(added.exitCode, 0) << added.output;
    EXPECT_THAT(added.output, HasSubstr("1\n"));
    EXPECT_THAT(added.output, HasSubstr("The running agent reloaded its settings."));
    EXPECT_TRUE(agent.WaitForLog("Settings reloaded: targets added 1"));

    const CtlResult tested = RunCtl(home, "target test 1");
    EXPECT_EQ(tested.exitCode, 0) << tested.output;
    EXPECT_EQ(tested.output, "OK\n");
    // The stored password reached the server's login.
    const auto logins = server.WaitForRequests(1);
    ASSERT_FALSE(logins.empty());
    EXPECT_EQ(logins[0].Header("x-account-pass"), "s3cret");

    WriteWholeFile(home + "/cameras.csv",
                   "Address,Channel,DeviceKey\n192.168.0.21,2,CAM-1\n192.168.0.21,2,CAM-2\n");
    const CtlResult imported = RunCtl(home, "mapping import '" + home + "/cameras.csv'");
    EXPECT_EQ(imported.exitCode, 0) << imported.output;
    EXPECT_THAT(imported.output, HasSubstr("Imported 2 mapping rows."));
    EXPECT_TRUE(agent.WaitForLog("Settings reloaded: mappings 0 -> 2 rows"));

    const size_t before = server.Requests().size();
    EXPECT_THAT(PostAlarm(agent.Port(), kAlarm), HasSubstr("<Code>200</Code>"));
    std::vector<std::string> cameras;
    for (const RecordedRequest& request : server.WaitForRequests(before + 6)) {
        if (request.path.rfind("/api/event/send-vca", 0) == 0) {
            cameras.push_back(request.body.find("CAM-1") != std::string::npos ? "CAM-1" : "CAM-2");
        }
    }
    EXPECT_EQ(cameras, (std::vector<std::string>{"CAM-1", "CAM-2"}));

    // The statuses reach their files every 10 seconds.
    CtlResult status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        status = RunCtl(home, "--json status");
    } while (status.output.find("\"last_error\" : \"delivered\"") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_THAT(status.output, HasSubstr("\"last_error\" : \"delivered\""));
    EXPECT_THAT(status.output, HasSubstr("\"last_error_code\" : 0"));
    EXPECT_THAT(status.output, HasSubstr("\"agent_running\" : true"));
    EXPECT_EQ(agent.Stop(), 0);
}

TEST_F(SentinexctlTest, JournalLinesCarryTheirPriority) {
    FakeEventServer refusing({"--mode", "refuse-login"});
    ASSERT_TRUE(refusing.Started());
    TempFolder home;
    const CtlResult added = RunCtl(
        home.Path(), FormatString("target add --url http://127.0.0.1:%u/", refusing.Port()), "x\n");
    ASSERT_EQ(added.exitCode, 0) << added.output;

    // stderr is a file that JOURNAL_STREAM names, as systemd's journal stream.
    const std::string journal = home / "journal";
    WriteWholeFile(journal, "");
    const CtlResult tested =
        RunCtl(home.Path(), "-v target test 1", "",
               "JOURNAL_STREAM=$(stat -c %d:%i '" + journal + "')", ">'" + journal + "'");
    EXPECT_EQ(tested.exitCode, 1);
    const std::string lines = ReadWholeFile(journal);
    EXPECT_THAT(lines, HasSubstr("<3>[CMirelEventSender::Login] ERROR - "));
    // Without the journal no prefix.
    const CtlResult plain = RunCtl(home.Path(), "-v target test 1");
    EXPECT_THAT(plain.output, HasSubstr("\n[CMirelEventSender::Login] ERROR - "));
}

namespace {

// Runs `script` in a shell with `sentinexctl` naming the program and
// SENTINEX_HOME set; bounded by timeout(1). Its stdout and stderr.
std::string RunScript(const std::string& home, const std::string& script) {
    return RunShellCommand(FormatString("SENTINEX_HOME='%s' XDG_RUNTIME_DIR='%s/run' "
                                        "sentinexctl='%s/sentinexctl' timeout 120 sh -c '%s' 2>&1",
                                        home.c_str(), home.c_str(), SENTINEX_BIN_DIR,
                                        script.c_str()))
        .output;
}

// The IDs of `mapping list --json` (or `target list --json`) output.
std::vector<int> ListedIds(const std::string& json) {
    std::vector<int> ids;
    for (size_t at = json.find("\"id\" : "); at != std::string::npos;
         at = json.find("\"id\" : ", at + 1)) {
        ids.push_back(std::atoi(json.c_str() + at + 7));
    }
    return ids;
}

}  // namespace

// Two programs changing the settings at once take turns under the folder's
// lock: no row is lost and no ID is given twice.
TEST_F(SentinexctlTest, ConcurrentChangesKeepEveryRowWithDistinctIds) {
    AgentProcess agent;
    agent.WriteSettings({}, {});
    const std::string home = agent.Home();
    RunScript(home,
              "for i in $(seq 1 20); do $sentinexctl mapping add --address 10.0.0.1 --channel 1 "
              "--key A$i >/dev/null; done & "
              "for i in $(seq 1 20); do $sentinexctl mapping add --address 10.0.0.2 --channel 1 "
              "--key B$i >/dev/null; done & wait");
    const CtlResult list = RunCtl(home, "--json mapping list", "", "", "/dev/null");
    ASSERT_EQ(list.exitCode, 0);
    std::vector<int> ids = ListedIds(list.output);
    EXPECT_EQ(ids.size(), 40u) << list.output;
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << list.output;
}

// A removed target's ID is never given to the next one: whatever is keyed by
// it (spooled events, status files) cannot pass to another server.
TEST_F(SentinexctlTest, RemovedIdsAreNeverGivenAgain) {
    AgentProcess agent;
    agent.WriteSettings({}, {});
    const std::string home = agent.Home();
    const std::string added =
        RunScript(home,
                  "echo pw | $sentinexctl target add --url http://127.0.0.1:1/ 2>/dev/null; "
                  "echo pw | $sentinexctl target add --url http://127.0.0.1:2/ 2>/dev/null; "
                  "$sentinexctl target remove 2 2>/dev/null; "
                  "echo pw | $sentinexctl target add --url http://127.0.0.1:3/ 2>/dev/null; "
                  "$sentinexctl mapping add --address a --channel 1 --key k 2>/dev/null; "
                  "$sentinexctl mapping remove 1 2>/dev/null; "
                  "$sentinexctl mapping add --address a --channel 1 --key k 2>/dev/null");
    EXPECT_EQ(added, "1\n2\n3\n1\n2\n");
}

// Exit codes: 0 done, 1 refused or failed (with the reason), 2 a usage error,
// 3 no agent answers.
TEST_F(SentinexctlTest, RefusalsSayWhyWithTheirExitCode) {
    AgentProcess agent;
    agent.WriteHidden(FindFreePort());
    agent.WriteSettings({}, {});
    const std::string home = agent.Home();
    const struct Case {
        const char* arguments;
        int exitCode;
        const char* said;
    } cases[] = {
        {"target add", 2, "--url is required"},
        {"bogus", 2, "subcommand"},
        {"target add --url notaurl", 1, "must begin with http:// or https://"},
        {"target add --url ftp://host/", 1, "the scheme \"ftp\" is not http or https"},
        {"target add --url http://", 1, "the URL names no host"},
        {"target add --url http://h:99999/", 1, "the port \"99999\" is not a number"},
        {"target add --url http://127.0.0.1:8080/ --auth query", 0, "password travels in the"},
        {"status", 3, "not answering on its control socket"},
        {"reload", 3, "no agent answers"},
        {"check", 0, "OK"},
    };
    for (const Case& c : cases) {
        const CtlResult result = RunCtl(home, c.arguments, "pw\n");
        EXPECT_EQ(result.exitCode, c.exitCode) << c.arguments << "\n" << result.output;
        EXPECT_THAT(result.output, HasSubstr(c.said)) << c.arguments;
    }
    // A new target authenticates with Basic unless told otherwise.
    const CtlResult basic = RunCtl(home, "target add --url https://127.0.0.1/", "pw\n");
    ASSERT_EQ(basic.exitCode, 0) << basic.output;
    const std::string list = RunCtl(home, "--json target list", "", "", "/dev/null").output;
    EXPECT_THAT(list.substr(list.rfind("\"auth\"")), testing::StartsWith("\"auth\" : \"basic\""));
}

// A damaged file is never written over, and reading it says where it broke.
TEST_F(SentinexctlTest, ADamagedOrUnreadableFileIsNeitherShownEmptyNorOverwritten) {
    AgentProcess agent;
    agent.WriteSettings({}, {});
    const std::string home = agent.Home();
    const std::string path = home + "/Settings/AppSettings.xml";
    const std::string damaged =
        "<Settings>\n<Setting><Category>1</Category><Name>AlarmMappingItems</Nmae>\n";
    WriteWholeFile(path, damaged);
    for (const char* arguments :
         {"mapping list", "target list", "check", "mapping add --address a --channel 1 --key k"}) {
        const CtlResult result = RunCtl(home, arguments);
        EXPECT_EQ(result.exitCode, 1) << arguments;
        EXPECT_THAT(result.output, HasSubstr(path + ":2:")) << arguments;
    }
    EXPECT_EQ(ReadWholeFile(path), damaged);

    // As a user who may not read the file: the system's reason.
    if (::geteuid() == 0 && !peer::FindTool("setpriv").empty()) {
        agent.WriteSettings({}, {});
        ::chmod(home.c_str(), 0711);
        ::chmod((home + "/Settings").c_str(), 0711);
        const CtlResult result =
            RunCtl(home, "mapping list", "", "setpriv --reuid=65534 --regid=65534 --clear-groups");
        EXPECT_EQ(result.exitCode, 1) << result.output;
        EXPECT_THAT(result.output, HasSubstr("Permission denied"));
    }
}

// Device accounts: the password comes from stdin and reaches the file only
// encrypted; the list never shows it; refusals say why with exit code 1.
TEST_F(SentinexctlTest, DeviceAccountsKeepTheirPasswordsOutOfSight) {
    AgentProcess agent;
    agent.WriteSettings({}, {});
    const std::string home = agent.Home();
    const std::string path = home + "/Settings/AppSettings.xml";

    const CtlResult added =
        RunCtl(home, "device add gate-1 --description \"north gate\"", "Gate-Secret\n");
    EXPECT_EQ(added.exitCode, 0) << added.output;
    EXPECT_EQ(added.output, "No running agent found; the change applies at its next start.\n");
    EXPECT_EQ(ReadWholeFile(path).find("Gate-Secret"), std::string::npos);
    {
        CLocalAppSettings settings;
        ASSERT_TRUE(settings.Load(path));
        const CIntakeDeviceAccounts accounts = settings.Option_GetIntakeDeviceAccounts();
        ASSERT_EQ(accounts.GetItems().size(), 1u);
        EXPECT_EQ(accounts.GetItems()[0].GetPlainPassword(), "Gate-Secret");
    }

    const CtlResult listed = RunCtl(home, "device list");
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_EQ(listed.output, "LOGIN   DESCRIPTION\ngate-1  north gate\n");
    const CtlResult json = RunCtl(home, "--json device list");
    EXPECT_EQ(json.exitCode, 0);
    EXPECT_EQ(json.output,
              "[\n  {\n    \"description\" : \"north gate\",\n    \"login\" : "
              "\"gate-1\"\n  }\n]\n");

    const struct Case {
        const char* arguments;
        const char* input;
        int exitCode;
        const char* said;
    } cases[] = {
        {"device add", "pw\n", 2, "LOGIN is required"},
        {"device add gate-1", "pw\n", 1, "there is already a device account \"gate-1\""},
        {"device add cam:2", "pw\n", 1, "the login \"cam:2\" cannot be used"},
        {"device add cam-2", "", 1, "a device account needs a password"},
        {"device remove cam-2", "", 1, "there is no device account \"cam-2\""},
        {"device set-password cam-2", "pw\n", 1, "there is no device account \"cam-2\""},
    };
    for (const Case& c : cases) {
        const CtlResult result = RunCtl(home, c.arguments, c.input);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.arguments << "\n" << result.output;
        EXPECT_THAT(result.output, HasSubstr(c.said)) << c.arguments;
    }

    const CtlResult changed = RunCtl(home, "device set-password gate-1", "New-Secret\n");
    EXPECT_EQ(changed.exitCode, 0) << changed.output;
    const CtlResult removed = RunCtl(home, "device remove gate-1");
    EXPECT_EQ(removed.exitCode, 0) << removed.output;
    EXPECT_EQ(RunCtl(home, "device list").output, "LOGIN  DESCRIPTION\n");
    const std::string file = ReadWholeFile(path);
    EXPECT_EQ(file.find("Gate-Secret"), std::string::npos);
    EXPECT_EQ(file.find("New-Secret"), std::string::npos);
}
