/*
 * Tests a crash dumper by forking children that install a CMiniDumper and crash in several ways,
 * then checking from the parent the single report left in the dump folder: its name pattern, its
 * local-time stamp, its contents, and that the child still ended by the original signal. Further
 * tests cover the time zone used in the name, that only the first dumper in a process registers,
 * and pruning of old dumps in name order. Each test gets a fresh mkdtemp folder, which TearDown
 * removes while ignoring errors.
 */
#include "app/mini_dumper.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/process_info.h"

namespace {

namespace fs = std::filesystem;

// A low address that the kBadWrite child writes to; the bad-write case expects the report to quote
// it as the fault address.
constexpr uintptr_t kBadAddress = 0x10;

class MiniDumperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable array, and
        // folder_ takes the finished name.
        char pattern[] = "/tmp/sentinex-dump-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing during teardown.
        fs::remove_all(folder_, ignored);
    }

    // A missing folder or a read error yields the names gathered so far, which is empty for a
    // missing folder, so tests can assert that a folder was never filled or created.
    static std::set<std::string> Names(const std::string& folder) {
        std::set<std::string> names;
        std::error_code error;
        // The error_code overloads end the loop at the first error instead of throwing.
        for (fs::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            names.insert(it->path().filename().string());
        }
        return names;
    }
    // The temporary stream writes and closes at the end of the statement, so the file is complete
    // when Touch returns.
    void Touch(const std::string& name, const std::string& content = "x") {
        std::ofstream(folder_ + "/" + name, std::ios::binary) << content;
    }

    std::string folder_;
};

// kRaise raises the given signal, kBadWrite writes to kBadAddress, and kAbort calls abort.
enum class Crash { kRaise, kBadWrite, kAbort };

// Runs `crash` in a child process that installed a dumper writing to
// `dumpFolder`; returns the child's wait status.
int CrashInChild(const std::string& dumpFolder, int signalNumber, Crash crash,
                 const std::string& secondFolder = "") {
    // The dumper is installed only in the child, so the gtest process keeps its own handlers and
    // survives every crash.
    const pid_t child = fork();
    if (child == 0) {
        CMiniDumper dumper;
        dumper.SetDumpFolder(dumpFolder);
        if (!secondFolder.empty()) {
            CMiniDumper later;  // a later dumper neither installs nor registers
            later.SetDumpFolder(secondFolder);
            // Exit code 3 reports a failed registration check; the parent then sees a normal exit,
            // so its WIFSIGNALED assertion fails and prints the status.
            if (later.IsRegistered() || !dumper.IsRegistered()) {
                _exit(3);
            }
        }
        switch (crash) {
            case Crash::kRaise:
                raise(signalNumber);
                break;
            case Crash::kBadWrite: {
                volatile uintptr_t address = kBadAddress;  // opaque to the compiler
                *reinterpret_cast<volatile int*>(address) = 1;
                break;
            }
            case Crash::kAbort:
                abort();
        }
        _exit(2);  // not reached when the dumper re-raises the signal
    }
    int status = 0;
    // A failed fork or wait returns -1, and the callers' status assertions then fail with that
    // value.
    if (child < 0 || waitpid(child, &status, 0) != child) {
        return -1;
    }
    return status;
}

// "<executable>-<8 digits>-<6 digits>.dmp"
bool IsDumpName(const std::string& name) {
    // The name must be the executable's name, a dash, and a fixed-width stamp.
    const std::string prefix = GetExecutableName() + "-";
    const std::string shape = "########-######.dmp";
    if (name.size() != prefix.size() + shape.size() ||
        name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        const char c = name[prefix.size() + i];
        // A '#' position takes any digit and every other position must match exactly; with
        // executable x, "x-20260301-101500.dmp" passes and "x-2026031-101500.dmp" already fails on
        // length.
        if (shape[i] == '#' ? (c < '0' || c > '9') : c != shape[i]) {
            return false;
        }
    }
    return true;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stamp has the name's shape and fixed-width digits, so string order is time order and the
// test can compare stamps as strings.
std::string LocalStamp(time_t t) {
    struct tm local {};
    localtime_r(&t, &local);
    char text[32];
    strftime(text, sizeof(text), "%Y%m%d-%H%M%S", &local);
    return text;
}

TEST_F(MiniDumperTest, CrashWritesAReportAndEndsBySignal) {
    struct Case {
        const char* label;
        int signalNumber;
        Crash crash;
        const char* signalText;
    } cases[] = {
        {"bad write", SIGSEGV, Crash::kBadWrite, "Signal: 11 (SIGSEGV)"},
        {"raised SIGSEGV", SIGSEGV, Crash::kRaise, "Signal: 11 (SIGSEGV)"},
        {"SIGBUS", SIGBUS, Crash::kRaise, "(SIGBUS)"},
        {"SIGFPE", SIGFPE, Crash::kRaise, "(SIGFPE)"},
        {"SIGILL", SIGILL, Crash::kRaise, "(SIGILL)"},
        {"abort", SIGABRT, Crash::kAbort, "(SIGABRT)"},
    };
    for (const auto& c : cases) {
        // Each signal gets its own parent folder, and Dump itself is not created, so the dumper
        // must make that last level itself.
        const std::string dumpFolder = folder_ + "/" + std::to_string(c.signalNumber) + "/Dump";
        fs::create_directory(folder_ + "/" + std::to_string(c.signalNumber));
        // before and after bracket the crash; the stamp, at one-second resolution, must fall
        // between their local stamps.
        const time_t before = time(nullptr);
        const int status = CrashInChild(dumpFolder, c.signalNumber, c.crash);
        const time_t after = time(nullptr);
        ASSERT_TRUE(WIFSIGNALED(status)) << c.label << " status " << status;
        EXPECT_EQ(WTERMSIG(status), c.signalNumber) << c.label;

        const std::set<std::string> names = Names(dumpFolder);
        ASSERT_EQ(names.size(), 1u) << c.label;
        const std::string& name = *names.begin();
        EXPECT_TRUE(IsDumpName(name)) << c.label << ": " << name;
        // The 15 characters after "<executable>-" are the "YYYYMMDD-HHMMSS" stamp.
        const std::string stamp = name.substr(GetExecutableName().size() + 1, 15);
        EXPECT_TRUE(stamp >= LocalStamp(before) && stamp <= LocalStamp(after))
            << c.label << ": " << stamp;

        const std::string report = ReadFile(dumpFolder + "/" + name);
        EXPECT_NE(report.find(c.signalText), std::string::npos) << c.label << "\n" << report;
        EXPECT_NE(report.find("Executable: " + GetExecutablePath()), std::string::npos);
        EXPECT_NE(report.find("\nBacktrace:\n"), std::string::npos) << c.label;
        EXPECT_NE(report.find("\nMemory map (/proc/self/maps):\n"), std::string::npos) << c.label;
        EXPECT_NE(report.find("[stack]"), std::string::npos) << c.label;
#if defined(__x86_64__)
        // The register dump is checked only on x86-64, where rip is the instruction pointer's
        // name.
        EXPECT_NE(report.find("  rip = 0x"), std::string::npos) << c.label;
#endif
        if (c.crash == Crash::kBadWrite) {
            // The fault address must appear as 16 zero-padded hex digits.
            EXPECT_NE(report.find("Fault address: 0x0000000000000010"), std::string::npos)
                << report.substr(0, 400);
        }
    }
}

// The name carries the local time of the crash, even when the UTC offset
// changes (daylight saving begins) between the start and the crash.
TEST_F(MiniDumperTest, TheNameFollowsAnOffsetChangeAfterTheStart) {
    // A zone at UTC whose "summer time", 5 hours ahead, begins 3 seconds from
    // now and ends a day later.
    const time_t change = time(nullptr) + 3;
    // The change moment's UTC fields become both rule times; the zone's standard offset is 0, so
    // local time equals UTC until then.
    struct tm utc {};
    gmtime_r(&change, &utc);
    const int year = utc.tm_year + 1900;
    // The Gregorian leap-year rule gives the year length used to wrap the end day.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int daysInYear = leap ? 366 : 365;
    char rule[96];
    // In a POSIX TZ rule, "AAA0BBB-5" is AAA at UTC with BBB five hours east; days in the n form
    // count from 0 like tm_yday, so day 364 of a 365-day year wraps to an end day of 0.
    snprintf(rule, sizeof(rule), "AAA0BBB-5,%d/%02d:%02d:%02d,%d/%02d:%02d:%02d", utc.tm_yday,
             utc.tm_hour, utc.tm_min, utc.tm_sec, (utc.tm_yday + 1) % daysInYear, utc.tm_hour,
             utc.tm_min, utc.tm_sec);
    const std::string dumpFolder = folder_ + "/Dump";
    const pid_t child = fork();
    if (child == 0) {
        // TZ is set only in the child and before the dumper exists, so the parent's zone is
        // untouched and the dumper starts under standard time.
        setenv("TZ", rule, 1);
        tzset();
        CMiniDumper dumper;
        dumper.SetDumpFolder(dumpFolder);
        // The loop waits until a full second past the change, so the crash surely falls in summer
        // time.
        while (time(nullptr) < change + 1) {
            usleep(50 * 1000);
        }
        raise(SIGSEGV);
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const time_t after = time(nullptr);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    const std::set<std::string> names = Names(dumpFolder);
    ASSERT_EQ(names.size(), 1u);
    const std::string stamp = names.begin()->substr(GetExecutableName().size() + 1, 15);
    // The expected stamp is computed as UTC plus five hours, which does not depend on the parent's
    // zone.
    auto ahead = [](time_t t) {
        t += 5 * 3600;
        struct tm fields {};
        gmtime_r(&t, &fields);
        char text[32];
        strftime(text, sizeof(text), "%Y%m%d-%H%M%S", &fields);
        return std::string(text);
    };
    EXPECT_TRUE(stamp >= ahead(change) && stamp <= ahead(after)) << rule << ": " << stamp;
}

// Only the first folder gets a report; the second dumper's folder must not even be created.
TEST_F(MiniDumperTest, OnlyTheFirstDumperReports) {
    const std::string first = folder_ + "/First";
    const std::string second = folder_ + "/Second";
    const int status = CrashInChild(first, SIGSEGV, Crash::kRaise, second);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(Names(first).size(), 1u);
    EXPECT_FALSE(fs::exists(second));
}

// Seven dumps dated the 11th to the 17th, kept at 5, must lose exactly the 11th and 12th by name
// order.
TEST_F(MiniDumperTest, PruningKeepsTheNewestDumps) {
    const std::string stem = "sentinexd-202612";
    for (int day = 1; day <= 7; ++day) {
        Touch(stem + std::to_string(10 + day) + "-101500.dmp");
    }
    const std::string oldest = folder_ + "/" + stem + "11-101500.dmp";
    // The oldest dump is read-only, yet it must still go, since removal needs only the folder's
    // permission.
    chmod(oldest.c_str(), 0444);
    Touch("readme.txt", "keep me");
    Touch("notes.dmp.txt");
    // A folder and a symlink named like dumps, plus non-.dmp files, must all survive;
    // "aaa-link.dmp" sorts before every real dump, so counting it would delete it first.
    fs::create_directory(folder_ + "/archive.dmp");
    Touch("archive.dmp/sentinexd-20200101-000000.dmp");
    fs::create_symlink(folder_ + "/readme.txt", folder_ + "/aaa-link.dmp");

    // Pruning is static and installs no handlers, so it runs in the test process itself.
    CMiniDumper::PruneDumpFolder(folder_, 5);

    const std::set<std::string> expected = {
        "aaa-link.dmp",         "archive.dmp",          "notes.dmp.txt",
        "readme.txt",           stem + "13-101500.dmp", stem + "14-101500.dmp",
        stem + "15-101500.dmp", stem + "16-101500.dmp", stem + "17-101500.dmp",
    };
    EXPECT_EQ(Names(folder_), expected);
    EXPECT_EQ(ReadFile(folder_ + "/readme.txt"), "keep me");
    EXPECT_TRUE(fs::exists(folder_ + "/archive.dmp/sentinexd-20200101-000000.dmp"));

    CMiniDumper::PruneDumpFolder(folder_, 5);  // five left: nothing more goes
    EXPECT_EQ(Names(folder_), expected);
    CMiniDumper::PruneDumpFolder(folder_ + "/missing", 5);  // no folder: nothing happens
}

TEST_F(MiniDumperTest, PruneDumpsUsesTheDumpFolder) {
    for (int i = 0; i < 3; ++i) {
        // The names differ only in the last day digit: 0, 1 and 2; keeping 1 leaves the one ending
        // in 2.
        Touch("a-2026010" + std::to_string(i) + "-000000.dmp");
    }
    // Only a child may install the crash handlers; pruning itself needs none.
    const pid_t child = fork();
    if (child == 0) {
        CMiniDumper dumper;
        dumper.SetDumpFolder(folder_);
        dumper.PruneDumps(1);
        // The child reports the getter check through its exit code, since its gtest assertions
        // would not reach the parent.
        _exit(dumper.GetDumpFolder() == folder_ ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Names(folder_), (std::set<std::string>{"a-20260102-000000.dmp"}));
}

}  // namespace
