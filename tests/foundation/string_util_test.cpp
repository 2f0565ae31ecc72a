/*
 * Checks that FormatString keeps long arguments whole, and that directory extraction keeps the
 * trailing slash. Checks that JoinPath adds a slash only when one is missing, and that TrimString
 * drops spaces and CR/LF. Checks that EscapeForLog turns control bytes into backslash escapes
 * while leaving printable ASCII, backslashes and bytes from 0x80 up unchanged.
 */
#include "foundation/string_util.h"

#include <gtest/gtest.h>

TEST(FormatStringTest, FormatsLongTextsWhole) {
    // A 5000-character argument; all of it must appear in the result.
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

TEST(EscapeForLogTest, ControlBytesBecomeEscapesAndOtherBytesStay) {
    struct Case {
        std::string text;
        std::string escaped;
    } cases[] = {
        {"plain text", "plain text"},
        {"a\r\n[12:00:00.000] [CSentinexApp::ExitInstance] Stop Program",
         "a\\r\\n[12:00:00.000] [CSentinexApp::ExitInstance] Stop Program"},
        {"tab\there", "tab\\there"},
        {"back\\slash", "back\\slash"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"caf\xc3\xa9 \xb0\xa1", "caf\xc3\xa9 \xb0\xa1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeForLog(c.text), c.escaped) << c.escaped;
    }
}
