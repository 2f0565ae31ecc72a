#pragma once
// How the event publisher delivers: in memory and best effort (the default),
// or through the durable spool with retries; and how many exchanges run at
// once for one target. Read from Settings/Hidden.xml (GetDeliveryOptions).

#include <cstdint>

struct CDeliveryOptions {
    enum class Mode { kMemory, kDurable };

    static constexpr int kMinConcurrency = 1;
    static constexpr int kMaxConcurrency = 16;
    static constexpr uint32_t kDefaultRetryInitialMs = 1000;
    static constexpr uint32_t kDefaultRetryMaxMs = 60000;
    static constexpr int64_t kDefaultMaxSpoolEvents = 100000;
    static constexpr int64_t kDefaultMaxEventAgeSeconds = 86400;

    Mode mode = Mode::kMemory;
    int concurrency = kMinConcurrency;                        // exchanges at once per target
    uint32_t retryInitialMs = kDefaultRetryInitialMs;         // first retry delay (durable)
    uint32_t retryMaxMs = kDefaultRetryMaxMs;                 // the doubling stops here
    int64_t maxSpoolEvents = kDefaultMaxSpoolEvents;          // per target (durable)
    int64_t maxEventAgeSeconds = kDefaultMaxEventAgeSeconds;  // durable

    bool IsDurable() const { return mode == Mode::kDurable; }
};
