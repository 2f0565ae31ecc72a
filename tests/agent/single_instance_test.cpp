/*
 * Checks that only one agent per executable name holds a runtime folder. A second Acquire under
 * the same name fails and hands an open request to the first instance, whose handler has run
 * before Acquire returns. A file left at the socket path is replaced. A folder that others can
 * write to gets no lock file, though Acquire still succeeds.
 */
#include "agent/single_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/temp_folder.h"

TEST(SingleInstanceTest, SecondLaunchHandsOverOpenAndEnds) {
    TempFolder folder;
    std::atomic<int> opens{0};
    CSingleInstance first("sentinexd", folder.Path());
    first.SetOpenHandler([&] { ++opens; });
    ASSERT_TRUE(first.Acquire());

    CSingleInstance second("sentinexd", folder.Path());
    EXPECT_FALSE(second.Acquire());
    EXPECT_EQ(opens.load(), 1);  // the hand-over is complete when Acquire returns

    // Another executable name is another agent.
    CSingleInstance other("sentinex", folder.Path());
    EXPECT_TRUE(other.Acquire());

    first.Release();
    CSingleInstance third("sentinexd", folder.Path());
    EXPECT_TRUE(third.Acquire());
}

TEST(SingleInstanceTest, StaleSocketOfACrashedAgentIsReplaced) {
    TempFolder folder;
    // A plain file at the socket path stands for what a crashed agent leaves behind.
    WriteWholeFile(folder / "sentinexd.sock", "left behind");
    CSingleInstance instance("sentinexd", folder.Path());
    EXPECT_TRUE(instance.Acquire());
    EXPECT_EQ(instance.GetSocketPath(), folder / "sentinexd.sock");
}

TEST(SingleInstanceTest, ARuntimeFolderOpenToOthersIsNotUsed) {
    TempFolder folder;
    // perms::all lets every user write to the folder.
    std::filesystem::permissions(folder.Path(), std::filesystem::perms::all);
    CSingleInstance instance("sentinexd", folder.Path());
    EXPECT_TRUE(instance.Acquire());  // runs, but holds no lock there
    EXPECT_FALSE(std::filesystem::exists(folder / "sentinexd.lock"));
}
