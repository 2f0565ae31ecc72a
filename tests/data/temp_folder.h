#pragma once
// Test helpers of the data tests: a temporary folder removed with its content,
// and a process logger that writes into one so a test can read its lines.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/logger.h"

class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "sx_data_XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Routes the process logger into a temporary folder for the test's lifetime.
class LogCapture {
  public:
    LogCapture() {
        auto logger = std::make_unique<CGenericLogger>("test", folder_.Path());
        logger->SetLevelFlags(1, LOGF_FUNCTION | LOGF_FILE);
        ResetProcessLogger(std::move(logger));
    }
    ~LogCapture() { ResetProcessLogger(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far.
    std::string Text() const {
        CGenericLogger* logger = GetProcessLogger();
        return logger != nullptr ? ReadWholeFile(logger->GetFilePath()) : std::string();
    }

  private:
    TempFolder folder_;
};
