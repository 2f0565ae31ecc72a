/*
 * Installs a fresh file logger in the process logger slot for as long as a test runs, then reads
 * back what it wrote. Text reads the log file whole, Lines strips any leading time stamp from each
 * line, and WaitFor polls Contains every 10 ms until a deadline. The destructor empties the slot,
 * so only calls logged while the capture exists reach its file.
 */
#include "support/log_capture.h"

#include <thread>

LogCapture::LogCapture(bool timeStamps) {
    auto logger = std::make_unique<CGenericLogger>("test", folder_ / "Log");
    logger->SetLevelFlags(1, LOGF_FUNCTION | LOGF_FILE);
    logger->SetFileTimeStamps(timeStamps);
    logger->SetCleanup(false, CGenericLogger::kDefaultRetentionDays, false);
    // The raw pointer is taken before ownership moves into the slot, and it is kept only when the
    // slot still holds that same logger afterwards.
    CGenericLogger* ours = logger.get();
    ResetProcessLogger(std::move(logger));
    // After a process shut-down (a test of the whole lifecycle) the slot stays
    // empty and the logger is gone: capture nothing rather than dangle.
    logger_ = GetProcessLogger() == ours ? ours : nullptr;
}

LogCapture::~LogCapture() {
    ResetProcessLogger(nullptr);
}

std::string LogCapture::Text() const {
    // With no logger, or a logger that has no file path yet, the result is empty text rather than
    // an attempt to read a path that does not exist.
    const std::string path = logger_ ? logger_->GetFilePath() : std::string();
    return path.empty() ? std::string() : ReadWholeFile(path);
}

std::string LogCapture::Lines() const {
    const std::string text = Text();
    std::string lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without '\n' runs to the end of the text; every other line keeps its
        // terminator.
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        // "[HH:MM:SS.mmm]" leads a line when time stamps are on.
        const bool stamped =
            line.size() > 14 && line[0] == '[' && line[3] == ':' && line[13] == ']';
        lines += stamped ? line.substr(14) : line;
        start = end;
    }
    return lines;
}

bool LogCapture::WaitFor(const std::string& text, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!Contains(text)) {
        // The deadline is checked only after Contains, so even a zero limit gets one look at the
        // log.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
