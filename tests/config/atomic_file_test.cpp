#include "config/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// Puts the real calls back when a test ends, whatever it asserted.
struct ScopedAtomicFileCalls {
    explicit ScopedAtomicFileCalls(AtomicFileCalls calls) { SetAtomicFileCalls(std::move(calls)); }
    ~ScopedAtomicFileCalls() { SetAtomicFileCalls(RealAtomicFileCalls()); }
    ScopedAtomicFileCalls(const ScopedAtomicFileCalls&) = delete;
    ScopedAtomicFileCalls& operator=(const ScopedAtomicFileCalls&) = delete;
};

std::vector<std::string> FolderNames(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// The new content reaches the disk before it replaces the old, and the
// replacement reaches the disk through the folder after it: a power cut at
// any moment leaves the old file or the complete new one. A step that fails
// stops the ones after it and leaves the old file and no temporary file.
TEST(AtomicFileTest, DurableStepsComeInOrderAndStopAtAFailure) {
    const std::vector<std::string> all = {"fsync file", "rename", "fsync folder"};
    struct Case {
        const char* label;
        std::string failing;  // the step that fails with EIO; empty: none
        std::vector<std::string> steps;
        AtomicWriteStep failedStep;
        std::string content;  // of the target afterwards
    } cases[] = {
        {"all succeed", "", all, AtomicWriteStep::kNone, "new"},
        {"the file sync fails", "fsync file", {"fsync file"}, AtomicWriteStep::kFlush, "old"},
        {"the rename fails", "rename", {"fsync file", "rename"}, AtomicWriteStep::kRename, "old"},
        // The new content is complete in place; only its name may not be on disk yet.
        {"the folder sync fails", "fsync folder", all, AtomicWriteStep::kNone, "new"},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        const std::string path = folder / "Status.dat";
        WriteWholeFile(path, "old");
        struct stat folderStat {};
        ASSERT_EQ(stat(folder.Path().c_str(), &folderStat), 0);

        // Each call checks what it is given and the target's state when it comes.
        std::vector<std::string> steps;
        auto record = [&](const std::string& step) {
            steps.push_back(step);
            if (step == c.failing) {
                errno = EIO;
                return true;
            }
            return false;
        };
        ScopedAtomicFileCalls calls(AtomicFileCalls{
            [&](int fd) {
                struct stat st {};
                EXPECT_EQ(fstat(fd, &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_size == 3) << c.label;
                EXPECT_EQ(ReadWholeFile(path), "old") << c.label;
                return record("fsync file") ? -1 : fsync(fd);
            },
            [&](const char* from, const char* to) {
                EXPECT_EQ(to, path) << c.label;
                EXPECT_EQ(ReadWholeFile(from), "new") << c.label;
                return record("rename") ? -1 : ::rename(from, to);
            },
            [&](int fd) {
                struct stat st {};
                EXPECT_EQ(fstat(fd, &st), 0);
                EXPECT_TRUE(SameFile(st, folderStat)) << c.label << ": not the target's folder";
                EXPECT_EQ(ReadWholeFile(path), "new") << c.label;
                return record("fsync folder") ? -1 : fsync(fd);
            },
        });

        const AtomicWriteResult result = ReplaceFileAtomically(path, "new");
        EXPECT_EQ(steps, c.steps) << c.label;
        EXPECT_EQ(result.failedStep, c.failedStep) << c.label;
        EXPECT_EQ(result.error, c.failedStep == AtomicWriteStep::kNone ? 0 : EIO) << c.label;
        EXPECT_EQ(ReadWholeFile(path), c.content) << c.label;
        EXPECT_EQ(FolderNames(folder.Path()), std::vector<std::string>{"Status.dat"}) << c.label;
    }
}
