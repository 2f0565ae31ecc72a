/*
 * Manages a desktop-entry shortcut in the user's autostart folder that starts the program with
 * "-start -hide", plus "-home=<folder>" when a home is given. GetStartupFolder takes the folder
 * from XDG_CONFIG_HOME or HOME. CreateStartupShortcut checks its inputs, builds the entry's Exec
 * line from quoted arguments and writes the file with ReplaceFileAtomically. StartupShortcutExists
 * and DeleteStartupShortcut work on the file named after the executable's base name.
 */
#include "app/startup_registration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "config/atomic_file.h"
#include "foundation/process_info.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kAutostartFolderName = "autostart";
constexpr const char* kShortcutExtension = ".desktop";
constexpr const char* kStartupArguments = "-start -hide";
constexpr const char* kHomeOption = "-home=";

// Newlines and tabs count too: a newline inside a value would end that key's line and begin a new
// line in the entry file.
bool HasControlCharacters(std::string_view text) {
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

// A string value of a desktop entry: backslashes doubled (newlines never
// reach here).
std::string EscapeValue(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '\\') {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

// An argument of an Exec line (the program too): quoted, with the characters that are special
// inside quotes escaped, and "%" doubled so that it is not a field code. The
// value-level escaping of backslashes applies on top (EscapeValue).
std::string QuoteExecProgram(std::string_view path) {
    // For example, `a"b%c` becomes `"a\"b%%c"`, and EscapeValue later doubles that backslash in
    // the written entry.
    std::string quoted = "\"";
    for (const char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        if (c == '%') {
            quoted += '%';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

}  // namespace

std::string GetStartupFolder() {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    // Only absolute values are used. Otherwise HOME is tried, and with neither the result is
    // empty, which CreateStartupShortcut refuses.
    if (configHome && configHome[0] == '/') {
        return std::string(configHome) + "/" + kAutostartFolderName;
    }
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') {
        return std::string(home) + "/.config/" + kAutostartFolderName;
    }
    return {};
}

std::string GetExecutableBaseName() {
    const std::string name = GetExecutableName();
    const size_t dot = name.rfind('.');
    // A dot at position 0 keeps the whole name, so ".agent" stays ".agent", while "sentinexd.bin"
    // becomes "sentinexd".
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string GetStartupShortcutPath() {
    return GetStartupFolder() + "/" + GetExecutableBaseName() + kShortcutExtension;
}

bool CreateStartupShortcut(const std::string& target, const std::string& name,
                           const std::string& folder, const std::string& home) {
    const std::string startupFolder = GetStartupFolder();
    // A "/" in the name would place the file outside the startup folder.
    if (startupFolder.empty() || target.empty() || name.empty() ||
        name.find('/') != std::string::npos || HasControlCharacters(target) ||
        HasControlCharacters(name) || HasControlCharacters(folder) || HasControlCharacters(home)) {
        return false;
    }
    std::string exec = QuoteExecProgram(target) + " " + kStartupArguments;
    if (!home.empty()) {
        std::string homeArgument(kHomeOption);
        homeArgument += home;
        exec += " ";
        // The option and the folder form one quoted argument, so spaces in the folder stay inside
        // it.
        exec += QuoteExecProgram(homeArgument);
    }
    std::error_code ec;
    fs::create_directories(startupFolder, ec);
    if (ec) {
        return false;
    }
    const std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=" +
        EscapeValue(name) +
        "\n"
        "Exec=" +
        EscapeValue(exec) +
        "\n"
        "Path=" +
        EscapeValue(folder) + "\n";
    // The file is named after `name`. StartupShortcutExists and DeleteStartupShortcut find it only
    // when `name` equals GetExecutableBaseName().
    return ReplaceFileAtomically(startupFolder + "/" + name + kShortcutExtension, entry)
        .Succeeded();
}

bool StartupShortcutExists() {
    struct stat info {};
    return ::stat(GetStartupShortcutPath().c_str(), &info) == 0;
}

bool DeleteStartupShortcut() {
    return ::unlink(GetStartupShortcutPath().c_str()) == 0;
}
