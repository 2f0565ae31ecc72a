#pragma once
// How the event publisher delivers: in memory and best effort (the default),
// or through the durable spool with retries; how many exchanges run at once
// for one target, and how long one exchange may take in all. Read from
// Settings/Hidden.xml (GetDeliveryOptions).

#include <climits>
#include <cstdint>

struct CDeliveryOptions {
    enum class Mode { kMemory, kDurable };

    static constexpr int kMinConcurrency = 1;
    static constexpr int kMaxConcurrency = 16;
    static constexpr uint32_t kDefaultRetryInitialMs = 1000;
    static constexpr uint32_t kDefaultRetryMaxMs = 60000;
    static constexpr int64_t kDefaultMaxSpoolEvents = 100000;
    static constexpr int64_t kDefaultMaxEventAgeSeconds = 86400;
    static constexpr int kDefaultExchangeTimeoutSeconds = 10;
    // The largest limit whose milliseconds still fit an int.
    static constexpr int kMaxExchangeTimeoutSeconds = INT_MAX / 1000;

    Mode mode = Mode::kMemory;
    int concurrency = kMinConcurrency;                        // exchanges at once per target
    uint32_t retryInitialMs = kDefaultRetryInitialMs;         // first retry delay (durable)
    uint32_t retryMaxMs = kDefaultRetryMaxMs;                 // the doubling stops here
    int64_t maxSpoolEvents = kDefaultMaxSpoolEvents;          // per target (durable)
    int64_t maxEventAgeSeconds = kDefaultMaxEventAgeSeconds;  // durable
    // One exchange with a server (a login, a post, a logout) from connecting
    // to the answer's last byte; beyond it the exchange fails.
    int exchangeTimeoutSeconds = kDefaultExchangeTimeoutSeconds;

    bool IsDurable() const { return mode == Mode::kDurable; }
};
