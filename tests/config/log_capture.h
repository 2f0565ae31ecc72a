#pragma once
// Routes the process logger into a temporary folder while a test runs, so the
// test can read the lines the code under test logged.

#include <memory>
#include <string>

#include "foundation/logger.h"
#include "support/temp_folder.h"

class ConfigLogCapture {
  public:
    ConfigLogCapture() {
        auto logger = std::make_unique<CGenericLogger>("test", folder_.Path());
        logger->SetLevelFlags(1, LOGF_FUNCTION | LOGF_FILE);
        logger->SetCleanup(false, 60, false);
        ResetProcessLogger(std::move(logger));
    }
    ~ConfigLogCapture() { ResetProcessLogger(nullptr); }
    ConfigLogCapture(const ConfigLogCapture&) = delete;
    ConfigLogCapture& operator=(const ConfigLogCapture&) = delete;

    // The logged lines without their time of day: "[Class::Method]message\r\n".
    std::string Lines() const {
        CGenericLogger* logger = GetProcessLogger();
        const std::string text = logger ? ReadWholeFile(logger->GetFilePath()) : std::string();
        std::string lines;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            end = end == std::string::npos ? text.size() : end + 1;
            const std::string line = text.substr(start, end - start);
            const size_t function = line.find("][");
            lines += function == std::string::npos ? line : line.substr(function + 1);
            start = end;
        }
        return lines;
    }

  private:
    TempFolder folder_;
};
