#pragma once
// The windows' edge between the agent's texts and Qt: everything below the
// windows (settings, language texts, records) holds byte strings in the
// process ANSI code page; Qt holds UTF-16. Texts cross here, and only here.
// Stateless; safe on any thread.

#include <QString>
#include <string>
#include <string_view>

// An ANSI text as a QString (unconvertible bytes become "?").
QString AnsiToQString(std::string_view ansi);
// A QString as an ANSI text (characters the code page lacks become "?").
std::string QStringToAnsi(const QString& text);
// The characters of `text` that the ANSI code page cannot hold, each once, in
// order of appearance, separated by spaces; empty when it can hold them all.
QString FindUnstorableCharacters(const QString& text);
