#pragma once
// A loopback HTTP server that answers slowly or never, for tests of the
// client's overall time limit. It serves its connections one after another,
// each in the way the next entry of its list says, on one thread of its own.
//
// Every wait is bounded: a connection is given up after kConnectionLimit, an
// accept after the same time, and the destructor ends whatever is running
// within about one step.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/sock.h"

class StallingServer {
  public:
    enum class Behaviour {
        kHoldOpen,        // accepts and neither reads nor answers (a TLS handshake stalls)
        kSilent,          // reads the request and never answers
        kTrickleHeader,   // the header block of a 200, one byte per step
        kTrickleChunks,   // a chunked 200's header at once, then one byte a chunk per step
        kDigestChallenge  // a Digest challenge (after `answerDelay`)
    };
    static constexpr std::chrono::seconds kConnectionLimit{15};

    explicit StallingServer(std::vector<Behaviour> connections,
                            std::chrono::milliseconds step = std::chrono::milliseconds(300),
                            std::chrono::milliseconds answerDelay = std::chrono::milliseconds(0));
    ~StallingServer();
    StallingServer(const StallingServer&) = delete;
    StallingServer& operator=(const StallingServer&) = delete;

    uint16_t Port() const { return port_; }
    // Connections whose request was read whole.
    int RequestsRead() const { return requestsRead_; }

  private:
    void Run();
    void Serve(sock::Socket connection, Behaviour behaviour);
    // Sleeps `pause` in short naps; false when the server is stopping.
    bool Nap(std::chrono::milliseconds pause) const;

    std::vector<Behaviour> connections_;
    std::chrono::milliseconds step_;
    std::chrono::milliseconds answerDelay_;
    sock::SocketHandle listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requestsRead_{0};
    std::thread thread_;
};

// A loopback port nothing listens on: one that was just bound and let go.
uint16_t ClosedLoopbackPort();
