#pragma once
// IHttpStream: the byte source the HTTP readers (http_reader.h) read from. A
// reader never touches a socket itself, so a test or a fuzzer can feed it raw
// bytes through CMemoryHttpStream.
//
// Adapters: CSocketHttpStream over a plain socket, CSecureHttpStream over a
// CSecureSock connection (TLS or not), CDeadlineHttpStream over another stream
// whose waits must end by a deadline. An adapter borrows its source, which
// must outlive it. One thread at a time uses a stream.

#include <cstddef>
#include <string>

#include "net/sock.h"

class CSecureSock;

class IHttpStream {
  public:
    virtual ~IHttpStream() = default;
    // Waits up to `timeoutMs` for data, then returns up to `size` bytes; with
    // `peek` the bytes stay for the next read. Returns the count, 0 when nothing
    // arrived in time, -1 when the source closed or failed.
    virtual int Read(char* buffer, size_t size, bool peek, int timeoutMs) = 0;
};

// A plain socket (sock::Recv).
class CSocketHttpStream : public IHttpStream {
  public:
    explicit CSocketHttpStream(sock::Socket s) : socket_(s) {}
    int Read(char* buffer, size_t size, bool peek, int timeoutMs) override;

  private:
    sock::Socket socket_;
};

// A client connection (CSecureSock::Read, peeking through its TLS buffer).
class CSecureHttpStream : public IHttpStream {
  public:
    explicit CSecureHttpStream(CSecureSock& connection) : connection_(connection) {}
    int Read(char* buffer, size_t size, bool peek, int timeoutMs) override;

  private:
    CSecureSock& connection_;
};

// Another stream whose every wait ends by a deadline: a read's time limit is
// cut to what is left, and once the deadline has passed Read returns 0 (as on
// a time-out) without reading, so a reader that keeps getting a byte now and
// then still stops. Without a deadline it passes every read on unchanged.
class CDeadlineHttpStream : public IHttpStream {
  public:
    CDeadlineHttpStream(IHttpStream& source, const sock::Deadline& deadline)
        : source_(source), deadline_(deadline) {}
    int Read(char* buffer, size_t size, bool peek, int timeoutMs) override;

  private:
    IHttpStream& source_;
    sock::Deadline deadline_;
};

// Bytes in memory that "arrive" in steps: each Read call makes `arrivalStep`
// more bytes visible (all of them by default). Once everything has been
// consumed, Read reports the source closed.
class CMemoryHttpStream : public IHttpStream {
  public:
    explicit CMemoryHttpStream(std::string data, size_t arrivalStep = std::string::npos)
        : data_(std::move(data)), arrivalStep_(arrivalStep == 0 ? 1 : arrivalStep) {}
    int Read(char* buffer, size_t size, bool peek, int timeoutMs) override;

    // Bytes not yet consumed.
    size_t Remaining() const { return data_.size() - position_; }

  private:
    std::string data_;
    size_t arrivalStep_;
    size_t position_ = 0;  // first unconsumed byte
    size_t arrived_ = 0;   // bytes visible so far
};
