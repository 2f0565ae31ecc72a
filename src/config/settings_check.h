#pragma once
// CSettingsCheck reads the two settings files of a base folder the way the
// agent does (the same XML store, list formats and value rules) and reports
// every fault with its file and line: what the agent would refuse on a reload
// and take only in part at its start. It changes nothing: no copy aside, no
// default written. A missing file is no fault (the agent starts from its
// defaults).
//
// Also here: the table of the hidden settings (Hidden.xml) the agent knows,
// with the form of each value and whether a running agent can take a change
// of it without a restart.
//
// Stateless; any thread.

#include <string>
#include <vector>

// One fault of a settings file.
struct SettingsFault {
    std::string file;  // the file's path
    int line = 0;      // 1-based; 0: the file as a whole
    std::string message;
    // The file cannot be read whole (unreadable, not XML, cut short, a list
    // that is not a list), as opposed to a value outside its rules.
    bool damage = false;

    // "FILE:LINE: message", or "FILE: message" without a line.
    std::string Format() const;
};

// How a hidden setting's value must look.
enum class HiddenValueKind {
    kPort,         // 1..65535
    kPositive,     // a whole number above 0
    kNonNegative,  // a whole number, 0 or more
    kSwitch,       // 0 or 1
    kConcurrency,  // 1..16
    kMode,         // memory or durable (blanks around and letter case do not count)
    kAddress,      // empty, or one IPv4 or IPv6 address
    kKey,          // empty, or exactly the password cipher's key length
    kAddressList,  // IPv4 and IPv6 addresses and CIDR ranges, separated by commas or blanks
    kAuth,         // none, basic or digest (blanks around and letter case do not count)
    kText,         // anything
};

struct HiddenSettingRule {
    const char* path;  // the store path, "$Hidden$$EventServer$$HttpPort$"
    const char* name;  // as an operator writes it, "EventServer/HttpPort"
    HiddenValueKind kind;
    bool live;  // a running agent applies a change at once
};

const std::vector<HiddenSettingRule>& GetHiddenSettingRules();

class CSettingsCheck {
  public:
    // The faults of an AppSettings.xml file (none when it is missing).
    static std::vector<SettingsFault> CheckAppSettings(const std::string& path);
    // The faults of a Hidden.xml file (none when it is missing).
    static std::vector<SettingsFault> CheckHiddenSettings(const std::string& path);
    // Both files of the current base folder, AppSettings.xml first.
    static std::vector<SettingsFault> CheckBaseFolder();

    // The same checks on a text that came from `file`.
    static std::vector<SettingsFault> CheckAppSettingsText(const std::string& file,
                                                           const std::string& text);
    static std::vector<SettingsFault> CheckHiddenSettingsText(const std::string& file,
                                                              const std::string& text);
};
