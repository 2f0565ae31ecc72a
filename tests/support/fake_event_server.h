#pragma once
// A video-management event server for tests: tests/support/fake_event_server.py
// run by python3 on a loopback port, recording every request it receives.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "peers/http_client_peer_process.h"
#include "support/temp_folder.h"
#include "support/test_certificates.h"  // MakeTestCertificates, for the tests of TLS targets

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string requestLine;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;

    // The value of header `name` (any case); empty when absent.
    std::string Header(const std::string& name) const;
};

class FakeEventServer {
  public:
    // `arguments` go to the script: {"--mode", "fail500"}, {"--auth", "digest"}, ...
    explicit FakeEventServer(std::vector<std::string> arguments = {});
    ~FakeEventServer() = default;

    // False (with the reason in GTest's output) when python3 is missing or the
    // server did not start.
    bool Started() const { return port_ > 0; }
    uint16_t Port() const { return port_; }

    std::vector<RecordedRequest> Requests() const;
    // Waits until at least `count` requests were recorded (bounded).
    std::vector<RecordedRequest> WaitForRequests(
        size_t count, std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
    // Ends the server now.
    void Stop() { process_.Stop(); }

  private:
    TempFolder folder_;
    peer::Process process_;
    uint16_t port_ = 0;
};

// A loopback TCP port that was free a moment ago.
uint16_t FindFreePort();
