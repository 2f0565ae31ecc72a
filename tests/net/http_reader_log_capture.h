#pragma once
// Routes the process log into a temporary folder for one test so that the
// network code's log lines can be checked; restores a default logger after.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "foundation/logger.h"
#include "support/temp_folder.h"

class LogCapture {
  public:
    LogCapture() {
        auto logger = std::make_unique<CGenericLogger>("net_test", folder_.Path());
        logger->SetLevelFlags(1, LOGF_FUNCTION | LOGF_FILE);
        ResetProcessLogger(std::move(logger));
    }
    ~LogCapture() { ResetProcessLogger(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far.
    std::string Text() const {
        CGenericLogger* logger = GetProcessLogger();
        if (logger == nullptr || logger->GetFilePath().empty())
            return "";
        std::ifstream in(logger->GetFilePath(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    TempFolder folder_;
};
