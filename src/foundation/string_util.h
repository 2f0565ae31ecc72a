#pragma once
// General string helpers: printf-style formatting and path pieces.

#include <cstdarg>
#include <string>
#include <string_view>

// The printf-formatted text.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatStringV(const char* format, va_list args);

// The folder part of a path with its trailing "/": "/a/b.exe" gives "/a/", a
// bare name gives "".
std::string GetDirectoryOfPath(std::string_view path);
// `folder` + "/" + `name`, adding the slash only when the folder lacks one.
std::string JoinPath(std::string_view folder, std::string_view name);
// `text` without leading and trailing blanks, tabs and line breaks.
std::string TrimString(std::string_view text);
// Case-insensitive ASCII comparison.
bool EqualsNoCase(std::string_view a, std::string_view b);
// `text` made safe to log as part of one line: CR, LF, tab and the other
// control bytes (below 0x20, and 0x7F) become escapes ("\r", "\n", "\t",
// "\x1b"). Every other byte is kept, so ANSI and UTF-8 text reads as it came.
// Use it on every text that a device, a client or a server sent.
std::string EscapeForLog(std::string_view text);
