#include "foundation/string_util.h"

#include <gtest/gtest.h>

TEST(FormatStringTest, FormatsLongTextsWhole) {
    const std::string wide(5000, 'x');
    EXPECT_EQ(FormatString("[%s]%d", wide.c_str(), 7), "[" + wide + "]7");
    EXPECT_EQ(FormatString("%s", ""), "");
}

TEST(PathTest, DirectoryAndJoin) {
    struct Case {
        const char* path;
        const char* directory;
    } cases[] = {{"/a/b.exe", "/a/"}, {"b.exe", ""}, {"/b", "/"}, {"a/b/c", "a/b/"}};
    for (const auto& c : cases) {
        EXPECT_EQ(GetDirectoryOfPath(c.path), c.directory) << c.path;
    }
    EXPECT_EQ(JoinPath("/x", "y"), "/x/y");
    EXPECT_EQ(JoinPath("/x/", "y"), "/x/y");
    EXPECT_EQ(TrimString("  a b \r\n"), "a b");
}
