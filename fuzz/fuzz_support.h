#pragma once
// What every fuzz program shares: the inputs are hostile on purpose, so the
// components' error log lines would only fill a log folder beside the program.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/logger.h"
#include "net/http_reader.h"

namespace fuzz {

// Switches the process logger off for good (call once, from LLVMFuzzerInitialize).
inline void SilenceLogs() {
    ShutdownProcessLogger();
}

// Reader limits with every pause removed: a memory stream never makes a
// reader wait, so only the try counts bound the work.
inline HttpReaderLimits FastReaderLimits() {
    HttpReaderLimits limits;
    limits.retryPauseMs = 0;
    return limits;
}

// Takes a leading byte off `input` (0 when it is empty); fuzzers use it to
// choose options, so that one input describes a whole run.
inline uint8_t TakeByte(std::string_view& input) {
    if (input.empty()) {
        return 0;
    }
    const auto value = static_cast<uint8_t>(input.front());
    input.remove_prefix(1);
    return value;
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz
