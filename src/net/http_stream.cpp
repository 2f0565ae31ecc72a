/*
 * Reads for each stream adapter: the socket and TLS streams pass `peek` on as MSG_PEEK, the
 * deadline stream cuts each wait to what is left, and the memory stream shows its bytes step by
 * step.
 */
#include "net/http_stream.h"

#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "net/secure_sock.h"

int CSocketHttpStream::Read(char* buffer, size_t size, bool peek, int timeoutMs) {
    return sock::Recv(socket_, buffer, size, peek ? MSG_PEEK : 0, timeoutMs);
}

int CSecureHttpStream::Read(char* buffer, size_t size, bool peek, int timeoutMs) {
    // The TLS read takes an int length, so a size above INT_MAX is capped rather than turned
    // negative.
    const int capped = static_cast<int>(std::min<size_t>(size, INT_MAX));
    return connection_.Read(buffer, capped, peek ? MSG_PEEK : 0, timeoutMs);
}

int CDeadlineHttpStream::Read(char* buffer, size_t size, bool peek, int timeoutMs) {
    if (sock::DeadlinePassed(deadline_))
        return 0;
    return source_.Read(buffer, size, peek, sock::LimitToDeadline(timeoutMs, deadline_));
}

int CMemoryHttpStream::Read(char* buffer, size_t size, bool peek, int /*timeoutMs*/) {
    if (arrived_ < data_.size()) {
        // Example: 10 bytes with step 4, successive calls show 4, 8, then 10 bytes. Comparing the
        // step with what is left keeps the default step (npos) from overflowing.
        arrived_ = arrivalStep_ >= data_.size() - arrived_ ? data_.size() : arrived_ + arrivalStep_;
    }
    if (position_ >= data_.size())
        return -1;
    const size_t count = std::min({size, arrived_ - position_, static_cast<size_t>(INT_MAX)});
    std::memcpy(buffer, data_.data() + position_, count);
    if (!peek)
        position_ += count;
    return static_cast<int>(count);
}
