#pragma once
// Where the running program lives, and the base folder below which Settings/,
// Log/, Data/, Dump/ and Language/ are kept: the executable's folder unless
// the -home option or SENTINEX_HOME names another.

#include <string>

// Full path of the running executable (/proc/self/exe), empty when unknown.
std::string GetExecutablePath();
// The executable's folder, without a trailing "/".
std::string GetExecutableFolder();
// The executable's file name as it is ("sentinexd").
std::string GetExecutableName();

// The base folder, without a trailing "/". Defaults to SENTINEX_HOME when set,
// else the executable's folder.
std::string GetBaseFolder();
void SetBaseFolder(const std::string& folder);
