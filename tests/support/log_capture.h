#pragma once
// Routes the process logger into a temporary folder while a test runs, so the
// test can read the lines the code under test logged. Lines carry the
// function name; the time of day is left out unless asked for.

#include <chrono>
#include <memory>
#include <string>

#include "foundation/logger.h"
#include "support/temp_folder.h"

class LogCapture {
  public:
    explicit LogCapture(bool timeStamps = false);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far.
    std::string Text() const;
    // The logged lines as "[Class::Method]message\r\n", whatever the time stamps.
    std::string Lines() const;
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
    // Waits until `text` was logged (bounded); true when it was.
    bool WaitFor(const std::string& text,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    TempFolder folder_;
    CGenericLogger* logger_ = nullptr;  // owned by the process logger slot
};
