// Start at logon: the XDG autostart entry, with XDG_CONFIG_HOME pointing into
// a temporary folder.

#include "app/startup_registration.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "support/temp_folder.h"

namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

class StartupRegistrationTest : public testing::Test {
  protected:
    TempFolder config_;
    ScopedEnvironment configHome_{"XDG_CONFIG_HOME", config_.Path().c_str()};
};

TEST_F(StartupRegistrationTest, PathsFollowTheConfigFolderAndTheExecutableName) {
    EXPECT_EQ(GetStartupFolder(), config_ / "autostart");
    EXPECT_EQ(GetExecutableBaseName(), "sentinex_tests");
    EXPECT_EQ(GetStartupShortcutPath(), config_ / "autostart/sentinex_tests.desktop");
}

TEST_F(StartupRegistrationTest, EntryStartsTheProgramRunningAndHiddenInItsFolder) {
    ASSERT_TRUE(CreateStartupShortcut("/opt/sentinex/bin/sentinex_tests", "sentinex_tests",
                                      "/opt/sentinex/bin"));
    EXPECT_EQ(ReadWholeFile(GetStartupShortcutPath()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=sentinex_tests\n"
              "Exec=\"/opt/sentinex/bin/sentinex_tests\" -start -hide\n"
              "Path=/opt/sentinex/bin\n");
    EXPECT_TRUE(StartupShortcutExists());
}

TEST_F(StartupRegistrationTest, AChosenBaseFolderTravelsWithTheEntry) {
    // Without it the agent would start at logon from its executable's folder,
    // with no targets and no language files.
    ASSERT_TRUE(CreateStartupShortcut("/opt/sentinex/bin/sentinex_tests", "sentinex_tests",
                                      "/opt/sentinex/bin", "/srv/my agent/$x"));
    EXPECT_EQ(
        ReadWholeFile(GetStartupShortcutPath()),
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=sentinex_tests\n"
        "Exec=\"/opt/sentinex/bin/sentinex_tests\" -start -hide \"-home=/srv/my agent/\\\\$x\"\n"
        "Path=/opt/sentinex/bin\n");
    EXPECT_FALSE(CreateStartupShortcut("/usr/bin/x", "sentinex_tests", "/usr/bin", "/srv\nX=1"));
}

TEST_F(StartupRegistrationTest, CreatedAndRemoved) {
    EXPECT_FALSE(StartupShortcutExists());
    EXPECT_FALSE(DeleteStartupShortcut());  // nothing to delete yet

    ASSERT_TRUE(CreateStartupShortcut("/usr/bin/x", GetExecutableBaseName(), "/usr/bin"));
    // Creating it again replaces the entry.
    ASSERT_TRUE(
        CreateStartupShortcut("/usr/local/bin/x", GetExecutableBaseName(), "/usr/local/bin"));
    EXPECT_NE(ReadWholeFile(GetStartupShortcutPath()).find("Path=/usr/local/bin\n"),
              std::string::npos);

    EXPECT_TRUE(DeleteStartupShortcut());
    EXPECT_FALSE(StartupShortcutExists());
    EXPECT_FALSE(std::filesystem::exists(GetStartupShortcutPath()));
}

TEST_F(StartupRegistrationTest, AnotherNameIsNotTheRegistration) {
    ASSERT_TRUE(CreateStartupShortcut("/usr/bin/other", "other", "/usr/bin"));
    EXPECT_TRUE(std::filesystem::exists(config_ / "autostart/other.desktop"));
    EXPECT_FALSE(StartupShortcutExists());
}

TEST_F(StartupRegistrationTest, SpecialCharactersOfThePathAreEscaped) {
    ASSERT_TRUE(
        CreateStartupShortcut("/opt/my apps/a\"b$c`d\\e%f", "sentinex_tests", "/opt/my apps"));
    EXPECT_EQ(ReadWholeFile(GetStartupShortcutPath()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=sentinex_tests\n"
              "Exec=\"/opt/my apps/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f\" -start -hide\n"
              "Path=/opt/my apps\n");
}

TEST_F(StartupRegistrationTest, ValuesThatWouldAddLinesAreRefused) {
    EXPECT_FALSE(CreateStartupShortcut("/usr/bin/x\nExec=/bin/evil", "sentinex_tests", "/usr/bin"));
    EXPECT_FALSE(CreateStartupShortcut("/usr/bin/x", "sentinex_tests", "/usr/bin\nHidden=true"));
    EXPECT_FALSE(CreateStartupShortcut("/usr/bin/x", "../sentinex_tests", "/usr/bin"));
    EXPECT_FALSE(StartupShortcutExists());
}

TEST(StartupRegistrationFolderTest, HomeIsTheFallbackAndNothingIsWrittenWithoutEither) {
    TempFolder home;
    ScopedEnvironment configHome("XDG_CONFIG_HOME", nullptr);
    {
        ScopedEnvironment homeVariable("HOME", home.Path().c_str());
        EXPECT_EQ(GetStartupFolder(), home / ".config/autostart");
        EXPECT_TRUE(CreateStartupShortcut("/usr/bin/x", "x", "/usr/bin"));
        EXPECT_TRUE(std::filesystem::exists(home / ".config/autostart/x.desktop"));
    }
    ScopedEnvironment noHome("HOME", nullptr);
    EXPECT_EQ(GetStartupFolder(), "");
    EXPECT_FALSE(CreateStartupShortcut("/usr/bin/x", "x", "/usr/bin"));
}

}  // namespace
