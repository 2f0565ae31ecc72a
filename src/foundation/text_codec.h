#pragma once
// Text conversions shared by every subsystem: XML and JSON escaping, and the
// code-page conversions between the process ANSI code page, UTF-8 and UTF-16.
//
// The "ANSI code page" is a process setting: CP949 unless the environment
// variable SENTINEX_CODEPAGE names another iconv encoding (for example UTF-8).
// All functions are stateless and safe on any thread.

#include <string>
#include <string_view>

std::string EscapeXml(std::string_view text);
std::string UnescapeXml(std::string_view text);
std::string EscapeJson(std::string_view text);
std::string UnescapeJson(std::string_view text);

// The iconv name of the process ANSI code page.
const std::string& GetAnsiCodePage();
// Overrides the process ANSI code page (tests; start-up reads the environment).
void SetAnsiCodePage(const std::string& iconvName);

// Converts `text` from one iconv encoding to another. A character that is not
// valid in the source or has no place in the target makes the call fail (false,
// empty `out`), or becomes "?" when `replaceInvalid` is set. False also when
// the encodings are unknown.
bool ConvertCodePage(std::string_view text, const char* from, const char* to, std::string& out,
                     bool replaceInvalid = false);

// The conversions below replace unconvertible characters with "?".
// UTF-8 → ANSI.
std::string Utf8ToMbcs(std::string_view utf8);
// ANSI → UTF-8.
std::string MbcsToUtf8(std::string_view mbcs);
// UTF-16 ↔ ANSI and UTF-8.
std::u16string MbcsToWide(std::string_view mbcs);
std::string WideToMbcs(std::u16string_view wide);
std::u16string Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::u16string_view wide);

// Lowercases ASCII letters of an ANSI text, leaving the trail bytes of
// double-byte characters alone.
std::string ToLowerMbcs(std::string_view mbcs);
