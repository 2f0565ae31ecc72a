/*
 * Wraps a python fake event server: the constructor starts the script with --record pointing at
 * requests.jsonl in its temp folder and reads the listening port from the script's first output
 * line. Requests rereads that file, turning each JSON line into a RecordedRequest, and
 * WaitForRequests repeats this until enough requests exist or time runs out. FindFreePort asks the
 * kernel for an unused loopback port.
 */
#include "support/fake_event_server.h"

#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "foundation/string_util.h"

// The first header whose name matches regardless of case wins; a missing header and an empty value
// both give an empty string.
std::string RecordedRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (EqualsNoCase(key, name)) {
            return value;
        }
    }
    return {};
}

// Without python3 nothing starts and port_ keeps its initial value.
FakeEventServer::FakeEventServer(std::vector<std::string> arguments) {
    const std::string python = peer::FindTool("python3");
    if (python.empty()) {
        return;
    }
    std::vector<std::string> command = {
        python, std::string(SENTINEX_SOURCE_DIR) + "/tests/support/fake_event_server.py",
        "--record", folder_ / "requests.jsonl"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    if (process_.Start(command)) {
        port_ = static_cast<uint16_t>(std::atoi(process_.ReadLine().c_str()));
    }
}

std::vector<RecordedRequest> FakeEventServer::Requests() const {
    std::vector<RecordedRequest> requests;
    std::istringstream lines(ReadWholeFile(folder_ / "requests.jsonl"));
    std::string line;
    Json::CharReaderBuilder builder;
    while (std::getline(lines, line)) {
        Json::Value entry;
        std::string errors;
        std::istringstream text(line);
        if (!Json::parseFromStream(builder, text, &entry, &errors)) {
            // The loop skips lines that fail to parse instead of ending.
            continue;  // a line still being written
        }
        RecordedRequest request;
        request.method = entry["method"].asString();
        request.path = entry["path"].asString();
        request.requestLine = entry["request_line"].asString();
        request.body = entry["body"].asString();
        for (const Json::Value& header : entry["headers"]) {
            // Each recorded header is a two-element array of name and value, kept in the order
            // received.
            request.headers.emplace_back(header[0].asString(), header[1].asString());
        }
        requests.push_back(std::move(request));
    }
    return requests;
}

std::vector<RecordedRequest> FakeEventServer::WaitForRequests(
    size_t count, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<RecordedRequest> requests = Requests();
    while (requests.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        requests = Requests();
    }
    return requests;
}

// Binding to port 0 makes the kernel pick a free port, getsockname reads it back, and closing the
// socket frees it again; 0 means bind or getsockname failed.
uint16_t FindFreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}
