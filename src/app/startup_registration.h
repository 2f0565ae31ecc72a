#pragma once
// Start at logon: the agent registers itself in the user's autostart folder
// as an XDG desktop entry named after the executable, which starts it with
// "-start -hide" (pipeline running, window hidden in the notification area).
// The General page of the option dialog shows whether the entry exists and
// creates or deletes it. Nothing is logged here; failures are results.
// Called on the user-interface thread.

#include <string>

// "$XDG_CONFIG_HOME/autostart", or "$HOME/.config/autostart" when
// XDG_CONFIG_HOME is unset or not absolute; empty when neither is known.
std::string GetStartupFolder();
// The running executable's file name without its extension ("sentinex").
std::string GetExecutableBaseName();
// GetStartupFolder() + "/" + GetExecutableBaseName() + ".desktop".
std::string GetStartupShortcutPath();

// Writes "<startup folder>/<name>.desktop" (creating the folder when needed,
// replacing an existing entry) that runs `target` with "-start -hide" in
// `folder`, and with "-home=<home>" when `home` (the base folder the agent
// was told to use) is not empty. False when the startup folder is unknown, a
// value cannot be written safely into a desktop entry (control characters),
// or writing fails.
bool CreateStartupShortcut(const std::string& target, const std::string& name,
                           const std::string& folder, const std::string& home = std::string());
// True when the entry of GetStartupShortcutPath() exists.
bool StartupShortcutExists();
// Deletes the entry of GetStartupShortcutPath(); false when it was missing or
// could not be removed.
bool DeleteStartupShortcut();
