/*
 * Checks CGenericLogger, which writes each decorated line to Log/<day>/<program>.log and, with
 * LOGF_DEBUGGER, a shorter copy to stderr. The fixture fixes the clock through SetClock, so every
 * timestamp and day folder is known in advance, and disables clean-up so nothing is deleted behind
 * a test. The tests drive the logger through LogSource::Print and cover splitting and decoration,
 * the daily size caps, refused files, short or failing writes injected through SetWriteCall,
 * restarts, concurrency and the removal of old day folders. The last tests cover the process
 * logger after shutdown and how QualifiedFunctionName shortens a compiler's function signature.
 */
#include "foundation/logger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "foundation/string_util.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// LOGF_DEBUGGER adds the stderr copy that the tests capture; the file still gets every line.
constexpr uint32_t kAgentFlags = LOGF_FUNCTION | LOGF_FILE | LOGF_DEBUGGER;

// tm_isdst = -1 lets mktime decide daylight saving, so the point is the wall-clock time the logger
// prints and names its day folder after.
std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&tm));
}

class LoggerTest : public ::testing::Test {
  protected:
    // Only level 1 is configured, to write the file with the function name; level 2 stays unset
    // for the test that expects it to write nothing.
    void SetUp() override {
        logger_ = std::make_unique<CGenericLogger>("sentinexd", folder_ / "Log");
        logger_->SetLevelFlags(1, LOGF_FUNCTION | LOGF_FILE);
        logger_->SetCleanup(false, 60, false);
        SetNow(2024, 3, 2, 14, 3, 7);
    }
    void SetNow(int y, int mo, int d, int h, int mi, int s) {
        // The extra 42 ms shows up as ".042" in every expected timestamp, proving the milliseconds
        // are printed.
        now_ = LocalTime(y, mo, d, h, mi, s) + std::chrono::milliseconds(42);
        // The lambda reads now_ on each call, so changing now_ moves the logger's clock without a
        // new logger.
        logger_->SetClock([this] { return now_; });
    }
    void Print(int level, const char* format, const char* text) {
        LogSource{"src/agent/app.cpp", "CSentinexApp::InitInstance", 12, logger_.get()}.Print(
            level, format, text);
    }
    std::string DayFile(const char* day) const {
        return folder_ / ("Log/" + std::string(day) + "/sentinexd.log");
    }

    TempFolder folder_;
    std::unique_ptr<CGenericLogger> logger_;
    std::chrono::system_clock::time_point now_;
};

}  // namespace

// Each CRLF ends a line, and every non-empty piece gets its own timestamp and function prefix; the
// empty line between A and B, and a message that is only CRLF, write nothing.
TEST_F(LoggerTest, SplitsMessagesIntoDecoratedLines) {
    Print(1, "%s", "A\r\n\r\nB\r\n");
    Print(1, "%s", "\r\n");
    Print(1, "INFO - %s\r\n", "Start Program");
    EXPECT_EQ(ReadWholeFile(DayFile("20240302")),
              "[14:03:07.042][CSentinexApp::InitInstance]A\r\n"
              "[14:03:07.042][CSentinexApp::InitInstance]B\r\n"
              "[14:03:07.042][CSentinexApp::InitInstance]INFO - Start Program\r\n");
}

// Level 2 has no flags and level 1 is set to 0, so neither call even creates the day file.
TEST_F(LoggerTest, UnconfiguredLevelsWriteNothing) {
    Print(2, "%s", "level two has no entry");
    logger_->SetLevelFlags(1, 0);
    Print(1, "%s", "level one switched off");
    EXPECT_FALSE(fs::exists(DayFile("20240302")));
}

// LOGF_SOURCE appends "(File:<base name>(<line>))" with only the last part of the source path;
// with timestamps off and only LOGF_FILE left, the text is written bare.
TEST_F(LoggerTest, DecorationsFollowTheFlags) {
    logger_->SetLevelFlags(1, LOGF_FILE | LOGF_FUNCTION | LOGF_SOURCE);
    Print(1, "%s", "x");
    logger_->SetFileTimeStamps(false);
    logger_->SetLevelFlags(1, LOGF_FILE);
    Print(1, "%s", "plain");
    EXPECT_EQ(ReadWholeFile(DayFile("20240302")),
              "[14:03:07.042][CSentinexApp::InitInstance]x(File:app.cpp(12))\r\nplain\r\n");
}

// The stderr copy is "[function] " plus the text, cut so that 510 characters come before the CRLF:
// the 29-character prefix leaves 481 of the 600 'm's. The file line is not cut.
TEST_F(LoggerTest, DebuggerLinesAreCappedButFileLinesAreNot) {
    logger_->SetLevelFlags(1, kAgentFlags);
    const std::string message(600, 'm');
    testing::internal::CaptureStderr();
    Print(1, "%s", message.c_str());
    const std::string debugger = testing::internal::GetCapturedStderr();
    const std::string prefix = "[CSentinexApp::InitInstance] ";
    EXPECT_EQ(debugger, prefix + message.substr(0, 510 - prefix.size()) + "\r\n");
    EXPECT_EQ(ReadWholeFile(DayFile("20240302")),
              "[14:03:07.042][CSentinexApp::InitInstance]" + message + "\r\n");
}

// Only a leading "ERROR - " or "WARN - ", optionally after a bracketed tag, sets the severity; the
// same word later in the text does not. The start and stop lines are notices, and anything else,
// the empty string included, is info.
TEST(LogSeverityTest, ReadFromTheMessageText) {
    struct Case {
        const char* message;
        LogSeverity severity;
    } cases[] = {
        {"ERROR - Error raised when post uri (1)\r\n", LogSeverity::kError},
        {"[CSimpleThreadPool] ERROR - Exception raised in worker function\n", LogSeverity::kError},
        {"WARN - EventTime missing\r\n", LogSeverity::kWarning},
        {"Start Program -----\r\n", LogSeverity::kNotice},
        {"Stop Program -----\r\n", LogSeverity::kNotice},
        {"INFO - Request command : event/alarm.cgi\r\n", LogSeverity::kInfo},
        {"Contents=ERROR - forged\r\n", LogSeverity::kInfo},
        {"", LogSeverity::kInfo},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetLogSeverity(c.message), c.severity) << c.message;
    }
}

// The day's file stops taking INFO lines at its maximum size and says so in
// its last line below it; warnings, errors and the start and stop lines go on
// up to a tenth more, and the next day starts over.
TEST_F(LoggerTest, TheDayCapStopsInfoFirstAndEverythingAtTheReserve) {
    // With a 40000-byte cap, INFO lines stop short of it and a WARN notice becomes the file's last
    // line; warnings, errors and the start and stop lines may go on to 44000 bytes (kMax + kMax /
    // 10).
    constexpr int64_t kMax = 40000;
    logger_->SetMaxFileSize(kMax);
    const std::string prefix = "[14:03:07.042][CSentinexApp::InitInstance]";
    const std::string filler(60, 'i');
    for (int i = 0; i < 1000; ++i) {
        Print(1, "INFO - %s\r\n", filler.c_str());
    }
    std::string content = ReadWholeFile(DayFile("20240302"));
    // The notice itself fits under the cap, so the file never passes 40000 bytes during the INFO
    // phase.
    ASSERT_LE(content.size(), static_cast<size_t>(kMax));
    const std::string infoNotice =
        "[14:03:07.042][CGenericLogger::WriteFile]WARN - The log of this day reached its limit "
        "of 40000 bytes: INFO lines are dropped until the next day, warnings and errors go on up "
        "to 44000 bytes\r\n";
    ASSERT_TRUE(content.ends_with(infoNotice)) << content.substr(content.size() - 300);
    const size_t atCap = content.size();

    // Severity is judged per message, so this INFO line is dropped while the others stay; the
    // warning's second line "continued" has no tag of its own and is kept with its message.
    Print(1, "%s", "Stop Program -----\r\n");
    Print(1, "INFO - %s\r\n", "dropped");
    Print(1, "ERROR - %s\r\n", "still visible");
    Print(1, "[CSimpleThreadPool] ERROR - %s\n", "tagged error");
    Print(1, "WARN - %s\r\ncontinued\r\n", "a warning");
    Print(1, "%s", "Start Program -----\r\n");
    content = ReadWholeFile(DayFile("20240302"));
    EXPECT_EQ(content.substr(atCap),
              prefix + "Stop Program -----\r\n" + prefix + "ERROR - still visible\r\n" + prefix +
                  "[CSimpleThreadPool] ERROR - tagged error\r\n" + prefix + "WARN - a warning\r\n" +
                  prefix + "continued\r\n" + prefix + "Start Program -----\r\n");

    // Enough 60-character errors to cross 44000, after which an ERROR notice ends the file.
    for (int i = 0; i < 100; ++i) {
        Print(1, "ERROR - %s\r\n", filler.c_str());
    }
    content = ReadWholeFile(DayFile("20240302"));
    EXPECT_LE(content.size(), static_cast<size_t>(kMax + kMax / 10));
    EXPECT_TRUE(
        content.ends_with("[14:03:07.042][CGenericLogger::WriteFile]ERROR - The log of "
                          "this day reached its limit of 44000 bytes: every line is "
                          "dropped until the next day\r\n"));
    // After that notice even an error adds no bytes.
    const size_t atReserve = content.size();
    Print(1, "ERROR - %s\r\n", "after the reserve");
    EXPECT_EQ(ReadWholeFile(DayFile("20240302")).size(), atReserve);

    // The next day opens a new folder with fresh caps, so a plain INFO line is written again.
    SetNow(2024, 3, 3, 0, 0, 1);
    Print(1, "%s", "INFO - next day");
    EXPECT_EQ(ReadWholeFile(DayFile("20240303")),
              "[00:00:01.042][CSentinexApp::InitInstance]INFO - next day\r\n");
}

// A single line longer than the whole day's cap is replaced by a WARN note with its size, and the
// lines on both sides of it are written as usual.
TEST_F(LoggerTest, OneOverlongLineIsDroppedAloneWithANote) {
    Print(1, "%s", "INFO - before");
    Print(1, "INFO - %s", std::string(CGenericLogger::kDefaultMaxFileSize, 'x').c_str());
    Print(1, "%s", "INFO - after");
    EXPECT_EQ(ReadWholeFile(DayFile("20240302")),
              "[14:03:07.042][CSentinexApp::InitInstance]INFO - before\r\n"
              "[14:03:07.042][CGenericLogger::WriteFile]WARN - A log line of 10485811 bytes was "
              "dropped: it does not fit in the log of this day\r\n"
              "[14:03:07.042][CSentinexApp::InitInstance]INFO - after\r\n");
}

// With stderr on a pipe or socket that nobody reads, logging goes on: the
// lines stderr cannot take are dropped there and the file gets every one.
TEST_F(LoggerTest, AStuckStderrNeverHoldsUpLogging) {
    // Far more than a pipe or socket buffer holds, so a blocking write to stderr would stall for
    // good.
    constexpr int kLines = 4000;  // about 1.6 MB, far more than a pipe or socket buffer
    struct Case {
        const char* label;
        bool socket;
    } cases[] = {{"pipe", false}, {"socket", true}};
    for (const auto& c : cases) {
        int ends[2];
        // For socketpair either end can write and ends[0] is used; for pipe, ends[1] is the write
        // end.
        ASSERT_EQ(c.socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : pipe(ends), 0);
        const int writeEnd = c.socket ? ends[0] : ends[1];
        const int keptEnd = c.socket ? ends[1] : ends[0];  // open, never read
        const std::string folder = folder_ / c.label;
        // The logging runs in a child so that a hang stalls only the child, which the parent can
        // kill; the parent keeps the other end open and never reads, so the child's writes neither
        // fail with EPIPE nor drain.
        const pid_t child = fork();
        if (child == 0) {
            dup2(writeEnd, STDERR_FILENO);
            CGenericLogger logger("sentinexd", folder);
            logger.SetLevelFlags(1, kAgentFlags);
            logger.SetCleanup(false, 60, false);
            const std::string text(400, 's');
            for (int i = 0; i < kLines; ++i) {
                LogSource{__FILE__, "Worker::Run", __LINE__, &logger}.Print(1, "INFO - %d %s\r\n",
                                                                            i, text.c_str());
            }
            // _exit ends the forked child without running the test framework's exit handlers.
            _exit(0);
        }
        close(writeEnd);
        ASSERT_GT(child, 0);
        int status = 0;
        pid_t ended = 0;
        // Waits with WNOHANG for up to 60 seconds; a child still running then is killed, so the
        // test reports a hang rather than blocking.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((ended = waitpid(child, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (ended == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        close(keptEnd);
        ASSERT_EQ(ended, child) << c.label << ": the logging child hung on stderr";
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.label;
        size_t lines = 0;
        // Counts line ends across every file under the child's folder: all kLines must reach the
        // file, whatever stderr dropped.
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file()) {
                const std::string content = ReadWholeFile(entry.path().string());
                lines += static_cast<size_t>(std::count(content.begin(), content.end(), '\n'));
            }
        }
        EXPECT_EQ(lines, static_cast<size_t>(kLines)) << c.label;
    }
}

// A link or a foreign file planted at the day folder's or the day file's
// place is refused: nothing is appended to the file it leads to, stderr says
// why once, and the lines still reach stderr.
TEST_F(LoggerTest, PlantedLinksAndForeignFilesAreRefused) {
    // The user the root-only cases give the planted file or folder to; the expected texts assume
    // the test runs as user 0.
    constexpr uid_t kOtherUser = 65534;
    struct Case {
        const char* label;
        bool needsRoot;  // chown to another user
        std::function<void(const std::string& log, const std::string& elsewhere)> plant;
        // A format whose %s is filled with this case's Log folder.
        std::string refusal;  // of the day folder's or file's path, after "Log/20240302"
    } cases[] = {
        {"a link at the file's place", false,
         [](const std::string& log, const std::string& elsewhere) {
             fs::create_directories(log + "/20240302");
             fs::create_symlink(elsewhere + "/victim", log + "/20240302/sentinexd.log");
         },
         "the log file '%s/20240302/sentinexd.log' is a symbolic link"},
        {"a link at the day folder's place", false,
         [](const std::string& log, const std::string& elsewhere) {
             fs::create_directories(log);
             fs::create_directory_symlink(elsewhere, log + "/20240302");
         },
         "the day folder '%s/20240302' is a symbolic link"},
        {"a pipe at the file's place", false,
         [](const std::string& log, const std::string&) {
             fs::create_directories(log + "/20240302");
             ASSERT_EQ(mkfifo((log + "/20240302/sentinexd.log").c_str(), 0600), 0);
         },
         "the log file '%s/20240302/sentinexd.log' is not a regular file"},
        {"a file of another user", true,
         [](const std::string& log, const std::string&) {
             fs::create_directories(log + "/20240302");
             WriteWholeFile(log + "/20240302/sentinexd.log", "theirs\n");
             ASSERT_EQ(chown((log + "/20240302/sentinexd.log").c_str(), kOtherUser, kOtherUser), 0);
         },
         "the log file '%s/20240302/sentinexd.log' belongs to user 65534, not to this process's "
         "user 0"},
        {"a day folder of another user", true,
         [](const std::string& log, const std::string&) {
             fs::create_directories(log + "/20240302");
             ASSERT_EQ(chown((log + "/20240302").c_str(), kOtherUser, kOtherUser), 0);
         },
         "the day folder '%s/20240302' belongs to user 65534, not to this process's user 0"},
    };
    int index = 0;
    std::string notRun;
    for (const auto& c : cases) {
        // chown to another user needs root, so without it those cases are collected and reported
        // together as skipped after the rest have run.
        if (c.needsRoot && geteuid() != 0) {
            notRun += std::string(" ") + c.label + ";";
            continue;
        }
        const std::string root = folder_ / std::to_string(index++);
        const std::string log = root + "/Log";
        const std::string elsewhere = root + "/elsewhere";
        fs::create_directories(elsewhere);
        WriteWholeFile(elsewhere + "/victim", "victim\n");
        c.plant(log, elsewhere);
        // A pipe is not read: that would wait for a writer.
        const std::string dayFile = log + "/20240302/sentinexd.log";
        auto contentOfDayFile = [&dayFile] {
            return fs::is_fifo(dayFile) ? std::string("a pipe") : ReadWholeFile(dayFile);
        };
        // What is at the day file's place before logging, to prove afterwards that nothing was
        // appended.
        const std::string theirs = contentOfDayFile();

        CGenericLogger logger("sentinexd", log);
        logger.SetLevelFlags(1, kAgentFlags);
        logger.SetCleanup(false, 60, false);
        logger.SetClock([this] { return now_; });
        testing::internal::CaptureStderr();
        for (const char* text : {"first", "second"}) {
            LogSource{"app.cpp", "CSentinexApp::InitInstance", 12, &logger}.Print(1, "%s", text);
        }
        const std::string debugger = testing::internal::GetCapturedStderr();

        // The stderr copy of "first" comes before the refusal, and the refusal appears only once
        // although two lines were logged.
        EXPECT_EQ(debugger,
                  "[CSentinexApp::InitInstance] first\r\n"
                  "[CGenericLogger::ChooseFile] ERROR - The log of this day goes to stderr only: " +
                      FormatString(c.refusal.c_str(), log.c_str()) +
                      "\r\n[CSentinexApp::InitInstance] second\r\n")
            << c.label;
        // An empty file path means the logger adopted no file for the day.
        EXPECT_EQ(logger.GetFilePath(), "") << c.label;
        EXPECT_EQ(ReadWholeFile(elsewhere + "/victim"), "victim\n") << c.label;
        // Nothing was created inside the folder the planted link points to.
        EXPECT_FALSE(fs::exists(elsewhere + "/sentinexd.log")) << c.label;
        EXPECT_EQ(contentOfDayFile(), theirs) << c.label;
    }
    if (!notRun.empty()) {
        GTEST_SKIP() << "only root can give a file to another user; not run:" << notRun;
    }
}

// A write that the disk cuts short leaves the line cut, but never lets the
// next line run into it: the line end goes at once, or before the next line.
TEST_F(LoggerTest, ACutLineIsEndedBeforeTheNextLine) {
    const std::string first = "[14:03:07.042][CSentinexApp::InitInstance]INFO - first\r\n";
    const std::string second = "[14:03:07.042][CSentinexApp::InitInstance]INFO - second\r\n";
    // Marks an injected write that fails with ENOSPC.
    constexpr ssize_t kFail = -1;
    struct Case {
        const char* label;
        std::vector<ssize_t> writes;  // bytes each write takes at most, or kFail; then all
        std::string afterFirst;
    } cases[] = {
        {"the rest fails, the line end goes", {20, kFail}, first.substr(0, 20) + "\r\n"},
        {"short writes are continued", {20, 20}, first},
        {"the line end fails too", {20, kFail, kFail}, first.substr(0, 20)},
        {"the line end fails after its CR", {20, kFail, 1, kFail}, first.substr(0, 20) + "\r"},
        {"only the LF is missing", {static_cast<ssize_t>(first.size()) - 1, kFail}, first},
        {"nothing written", {kFail}, ""},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string log = folder_ / std::to_string(index++);
        CGenericLogger logger("sentinexd", log);
        logger.SetLevelFlags(1, LOGF_FUNCTION | LOGF_FILE);
        logger.SetCleanup(false, 60, false);
        logger.SetClock([this] { return now_; });
        size_t call = 0;
        // The injected write follows the case's list one call at a time: a number caps the bytes
        // that call takes, kFail fails it, and once the list is used up writes go through whole.
        logger.SetWriteCall([&](int fd, const void* data, size_t size) -> ssize_t {
            if (call >= c.writes.size()) {
                return write(fd, data, size);
            }
            const ssize_t limit = c.writes[call++];
            if (limit == kFail) {
                errno = ENOSPC;
                return -1;
            }
            return write(fd, data, std::min(size, static_cast<size_t>(limit)));
        });
        auto print = [&logger](const char* text) {
            return LogSource{"app.cpp", "CSentinexApp::InitInstance", 12, &logger}.Print(
                1, "INFO - %s\r\n", text);
        };
        const std::string file = log + "/20240302/sentinexd.log";
        // Print returns 1 only when the whole line reached the file; for {20, kFail} the first 20
        // bytes are written, the rest fails, the CRLF goes next, and Print returns 0.
        EXPECT_EQ(print("first"), c.afterFirst == first ? 1 : 0) << c.label;
        EXPECT_EQ(ReadWholeFile(file), c.afterFirst) << c.label;
        EXPECT_EQ(print("second"), 1) << c.label;
        // Trailing CRs of a cut line are stripped and one CRLF added, so a line left as "...\r"
        // becomes "...\r\n" before the second line starts.
        const std::string ended =
            c.afterFirst.empty() || c.afterFirst.ends_with("\r\n")
                ? c.afterFirst
                : c.afterFirst.substr(0, c.afterFirst.find_last_not_of('\r') + 1) + "\r\n";
        EXPECT_EQ(ReadWholeFile(file), ended + second) << c.label;
    }
}

// A file that a crash left in the middle of a line is continued on a new line.
TEST_F(LoggerTest, ARestartEndsALineACrashCut) {
    // A line with no end, one ending in a lone CR, and a whole line: a restart adds only what is
    // missing, and nothing after a whole line.
    struct Case {
        const char* left;
        const char* ended;
    } cases[] = {{"[09:00:00.000][A::B]cut", "[09:00:00.000][A::B]cut\r\n"},
                 {"[09:00:00.000][A::B]cut\r", "[09:00:00.000][A::B]cut\r\n"},
                 {"[09:00:00.000][A::B]whole\r\n", "[09:00:00.000][A::B]whole\r\n"}};
    for (const auto& c : cases) {
        fs::create_directories(folder_ / "Log/20240302");
        WriteWholeFile(DayFile("20240302"), c.left);
        // A new logger over the file left behind stands for the restarted program.
        logger_ = std::make_unique<CGenericLogger>("sentinexd", folder_ / "Log");
        logger_->SetLevelFlags(1, LOGF_FUNCTION | LOGF_FILE);
        logger_->SetCleanup(false, 60, false);
        SetNow(2024, 3, 2, 14, 3, 7);
        Print(1, "%s", "INFO - after the restart");
        EXPECT_EQ(ReadWholeFile(DayFile("20240302")),
                  std::string(c.ended) +
                      "[14:03:07.042][CSentinexApp::InitInstance]INFO - after the restart\r\n")
            << c.left;
    }
}

// A second logger on the same day appends to the existing file; once the clock passes midnight,
// the next line opens the next day's file and GetFilePath follows it.
TEST_F(LoggerTest, SameDayRestartAppendsAndMidnightStartsANewFile) {
    Print(1, "%s", "first run");
    logger_ = std::make_unique<CGenericLogger>("sentinexd", folder_ / "Log");
    logger_->SetLevelFlags(1, LOGF_FUNCTION | LOGF_FILE);
    logger_->SetCleanup(false, 60, false);
    SetNow(2024, 3, 2, 23, 59, 59);
    Print(1, "%s", "second run");
    SetNow(2024, 3, 3, 0, 0, 0);
    Print(1, "%s", "after midnight");
    EXPECT_EQ(ReadWholeFile(DayFile("20240302")),
              "[14:03:07.042][CSentinexApp::InitInstance]first run\r\n"
              "[23:59:59.042][CSentinexApp::InitInstance]second run\r\n");
    EXPECT_EQ(ReadWholeFile(DayFile("20240303")),
              "[00:00:00.042][CSentinexApp::InitInstance]after midnight\r\n");
    EXPECT_EQ(logger_->GetFilePath(), DayFile("20240303"));
}

// Each message holds two lines from one thread; the regex needs every first line to be followed
// directly by its own second line, so 800 matches mean no other thread's line ever came between
// them.
TEST_F(LoggerTest, ConcurrentMessagesNeverInterleave) {
    constexpr int kThreads = 4;
    constexpr int kMessages = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kMessages; ++i) {
                LogSource{__FILE__, "Worker::Run", __LINE__, logger_.get()}.Print(
                    1, "INFO - thread %d message %d first\r\nthread %d message %d second\r\n", t, i,
                    t, i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const std::string content = ReadWholeFile(DayFile("20240302"));
    const std::regex pair(
        R"(\[14:03:07\.042\]\[Worker::Run\]INFO - thread (\d) message (\d+) first\r\n)"
        R"(\[14:03:07\.042\]\[Worker::Run\]thread \1 message \2 second\r\n)");
    size_t pairs = 0;
    for (std::sregex_iterator it(content.begin(), content.end(), pair), end; it != end; ++it) {
        ++pairs;
    }
    EXPECT_EQ(pairs, static_cast<size_t>(kThreads * kMessages));
}

TEST_F(LoggerTest, CleanupDeletesOnlyOldDayFolders) {
    const std::string log = folder_ / "Log";
    // Noon of the test day gives a cutoff at the last second of the day 60 days earlier.
    const time_t today = std::chrono::system_clock::to_time_t(LocalTime(2024, 3, 2, 12, 0, 0));
    const time_t cutoff = logger_->ComputeCutoff(today);
    EXPECT_EQ(cutoff, std::chrono::system_clock::to_time_t(LocalTime(2024, 1, 2, 23, 59, 59)));

    struct Case {
        std::vector<std::string> folders;
        std::vector<std::string> remaining;
    } cases[] = {
        {{"2024", "backup", "19691231", "19991231", "20240102", "20240103", "20240302"},
         {"2024", "20240103", "20240302", "backup", "19691231"}},
        // Names that are no date are skipped and the pass goes on.
        {{"19701301", "19991231", "20200229", "20231301", "20230230", "20240100", "20240102",
          "20240103"},
         {"19701301", "20231301", "20230230", "20240100", "20240103"}},
    };
    // Only folders whose name is a real calendar date on or before the cutoff are removed; a day
    // before 1970 stays, leap day 20200229 goes, and names with month 13, a 30th of February or
    // day 00 are skipped without stopping the pass. The plain file with a date name is never
    // touched.
    for (const auto& c : cases) {
        fs::remove_all(log);
        for (const auto& name : c.folders) {
            fs::create_directories(log + "/" + name);
            WriteWholeFile(log + "/" + name + "/sentinexd.log", "x");
        }
        WriteWholeFile(log + "/20000101", "a plain file is ignored");
        logger_->RunCleanupPass(cutoff);
        std::vector<std::string> remaining;
        for (const auto& entry : fs::directory_iterator(log)) {
            if (entry.is_directory()) {
                remaining.push_back(entry.path().filename().string());
            }
        }
        std::sort(remaining.begin(), remaining.end());
        auto expected = c.remaining;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(remaining, expected);
        EXPECT_TRUE(fs::exists(log + "/20000101"));
    }
}

// ComputeCutoff(time(nullptr)) uses the real time, so 19991231 is old whatever the test clock
// says. Without delete-all only this program's own log goes and the folder stays for other.log;
// with it the whole folder is removed.
TEST_F(LoggerTest, CleanupKeepsOtherFilesUnlessAllAreDeleted) {
    const std::string old = folder_ / "Log/19991231";
    fs::create_directories(old);
    WriteWholeFile(old + "/sentinexd.log", "mine");
    WriteWholeFile(old + "/other.log", "another program's");
    logger_->RunCleanupPass(logger_->ComputeCutoff(time(nullptr)));
    EXPECT_FALSE(fs::exists(old + "/sentinexd.log"));
    EXPECT_TRUE(fs::exists(old + "/other.log"));
    logger_->SetCleanup(true, 60, true);
    logger_->RunCleanupPass(logger_->ComputeCutoff(time(nullptr)));
    EXPECT_FALSE(fs::exists(old));
}

// An old day folder that is a link is not followed: the files of the folder
// it points to stay, whatever the clean-up deletes.
TEST_F(LoggerTest, CleanupLeavesLinkedDayFoldersAlone) {
    const std::string elsewhere = folder_ / "elsewhere";
    fs::create_directories(elsewhere);
    WriteWholeFile(elsewhere + "/sentinexd.log", "not a day's log");
    WriteWholeFile(elsewhere + "/other.log", "another program's");
    fs::create_directories(folder_ / "Log");
    fs::create_directory_symlink(elsewhere, folder_ / "Log/19991231");
    // Under both settings the files behind the link stay; whether the link itself remains is not
    // checked.
    for (const bool deleteAll : {false, true}) {
        logger_->SetCleanup(true, 60, deleteAll);
        logger_->RunCleanupPass(logger_->ComputeCutoff(time(nullptr)));
        EXPECT_EQ(ReadWholeFile(elsewhere + "/sentinexd.log"), "not a day's log") << deleteAll;
        EXPECT_EQ(ReadWholeFile(elsewhere + "/other.log"), "another program's") << deleteAll;
    }
}

// Opening the day's first file starts a clean-up pass, and WaitForCleanup waits for it so the
// checks see its result; 20231231 is older than the cutoff and 20240103 is not.
TEST_F(LoggerTest, OpeningTheFirstFileOffersACleanup) {
    fs::create_directories(folder_ / "Log/20231231");
    fs::create_directories(folder_ / "Log/20240103");
    logger_->SetCleanup(true, 60, false);
    Print(1, "%s", "opens the file");
    logger_->WaitForCleanup();
    EXPECT_FALSE(fs::exists(folder_ / "Log/20231231"));
    EXPECT_TRUE(fs::exists(folder_ / "Log/20240103"));
    EXPECT_TRUE(fs::exists(DayFile("20240302")));
}

namespace {

// Runs in a child process: shutting the process logger down cannot be undone.
[[noreturn]] void LogAcrossShutdown(const std::string& folder) {
    // After ShutdownProcessLogger, SX_LOG must write nothing and leave GetProcessLogger null,
    // which the exit code reports to the test.
    ResetProcessLogger(std::make_unique<CGenericLogger>("app", folder));
    GetProcessLogger()->SetLevelFlags(1, LOGF_FILE);
    SX_LOG("INFO - before\r\n");
    ShutdownProcessLogger();
    SX_LOG("INFO - after\r\n");
    std::exit(GetProcessLogger() == nullptr ? 0 : 1);
}

}  // namespace

TEST(ProcessLoggerTest, LogCallsAfterShutdownDoNothing) {
    TempFolder folder;
    // EXPECT_EXIT runs the function in a child process, so the shutdown leaves this process
    // untouched; the parent then reads every file the child wrote.
    EXPECT_EXIT(LogAcrossShutdown(folder / "Log"), ::testing::ExitedWithCode(0), "");
    std::string content;
    for (const auto& entry : fs::recursive_directory_iterator(folder / "Log")) {
        if (entry.is_regular_file()) {
            content += ReadWholeFile(entry.path().string());
        }
    }
    EXPECT_NE(content.find("INFO - before"), std::string::npos);
    EXPECT_EQ(content.find("after"), std::string::npos);
}

// The return type, parameters, qualifiers, template arguments, lambda suffix and the anonymous
// namespace are all removed, while nested class and method names stay.
TEST(QualifiedFunctionNameTest, KeepsClassAndMethod) {
    struct Case {
        const char* pretty;
        const char* name;
    } cases[] = {
        {"bool CHttpServer::Start(int)", "CHttpServer::Start"},
        {"virtual bool CHttpServer::CWorkerThread::OnRun()", "CHttpServer::CWorkerThread::OnRun"},
        {"static CIDCreater* CIDCreater::GetInstance()", "CIDCreater::GetInstance"},
        {"std::map<int, int> Store::Read(const std::string&) const", "Store::Read"},
        {"CAlarmMapper::SetItems(const Items&)::<lambda()>", "CAlarmMapper::SetItems"},
        {"void Box<T>::Put(T) [with T = int]", "Box::Put"},
        {"void {anonymous}::Helper()", "Helper"},
        {"int main()", "main"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QualifiedFunctionName(c.pretty), c.name) << c.pretty;
    }
}
