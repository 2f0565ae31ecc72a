// A settings save killed at any moment: the file on the disk is afterwards
// the whole old content or the whole new one, never a short or mixed file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/local_app_settings.h"
#include "foundation/string_util.h"
#include "support/temp_folder.h"

namespace {

// Settings with `rows` mappings: large enough that a kill often lands while
// the bytes are being written.
void FillSettings(CLocalAppSettings& settings, int rows) {
    std::vector<CAlarmMappingItem> mappings(rows);
    for (int i = 0; i < rows; ++i) {
        mappings[i].SetID(i + 1);
        mappings[i].SetAlarmDeviceAddress(FormatString("10.0.%d.%d", i / 250, i % 250));
        mappings[i].SetAlarmChannel(i % 16);
        mappings[i].SetDeviceKey(FormatString("CAMERA-%06d", i));
    }
    CAlarmMappingItems list;
    list.SetItems(mappings);
    settings.BeginUpdate();
    settings.Option_SetAlarmMappingItems(list);
    settings.EndUpdate();
}

}  // namespace

TEST(SettingsKillTest, SigkillDuringASaveLeavesTheOldOrTheNewFile) {
    constexpr int kRounds = 40;
    TempFolder folder;
    const std::string path = folder / "AppSettings.xml";

    // The two contents the saving process alternates between.
    CLocalAppSettings small;
    CLocalAppSettings large;
    small.Load(folder / "small.xml");
    large.Load(folder / "large.xml");
    FillSettings(small, 3);
    FillSettings(large, 4000);
    ASSERT_TRUE(small.Save(folder / "small.xml"));
    ASSERT_TRUE(large.Save(folder / "large.xml"));
    const std::string smallText = ReadWholeFile(folder / "small.xml");
    const std::string largeText = ReadWholeFile(folder / "large.xml");
    ASSERT_GT(largeText.size(), 100000u);
    ASSERT_TRUE(small.Save(path));

    std::mt19937 random(20240307);
    std::uniform_int_distribution<int> delayUs(0, 30000);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Saves without end; only the parent's SIGKILL stops it.
            for (;;) {
                large.Save(path);
                small.Save(path);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));

        const std::string text = ReadWholeFile(path);
        EXPECT_TRUE(text == smallText || text == largeText)
            << "a file of " << text.size() << " bytes after the kill";
    }
}
