#include "net/http_request_reader.h"

#include <algorithm>
#include <cctype>

#include "net/http_reader.h"

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr size_t kMaxChunkSizeDigits = 16;  // more hex digits overflow a size_t

std::string ToLower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The text with blanks and tabs removed at both ends.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

void CHttpRequestReader::Reset() {
    state_ = State::kHeader;
    started_ = false;
    failureCode_ = 0;
    failureReason_ = "";
    header_.clear();
    headerEnd_ = 0;
    body_.clear();
    bodyMode_ = BodyMode::kNone;
    remaining_ = 0;
    lineBuffer_.clear();
    trailerBytes_ = 0;
    expectsContinue_ = false;
    allowsKeepAlive_ = false;
}

void CHttpRequestReader::Fail(int code, const char* reason) {
    state_ = State::kFailed;
    failureCode_ = code;
    failureReason_ = reason;
    expectsContinue_ = false;
}

size_t CHttpRequestReader::Feed(std::string_view bytes) {
    switch (state_) {
        case State::kHeader:
            return FeedHeader(bytes);
        case State::kBody:
            return FeedBody(bytes);
        case State::kComplete:
        case State::kFailed:
            break;
    }
    return 0;
}

size_t CHttpRequestReader::FeedHeader(std::string_view bytes) {
    size_t used = 0;
    // Line ends between two requests on one connection are no request.
    if (header_.empty()) {
        while (used < bytes.size() && (bytes[used] == '\r' || bytes[used] == '\n')) {
            ++used;
        }
        bytes.remove_prefix(used);
    }
    if (bytes.empty()) {
        return used;
    }
    started_ = true;

    // Only one byte beyond the limit is ever kept: enough to know it is exceeded.
    const size_t old = header_.size();
    const size_t room = limits_.maxHeaderBytes + 1 - old;
    const size_t take = std::min(bytes.size(), room);
    header_.append(bytes.data(), take);
    const size_t end = header_.find(kBlankLine, old >= 3 ? old - 3 : 0);
    if (end == std::string::npos) {
        if (header_.size() > limits_.maxHeaderBytes) {
            Fail(431, "header block over the limit");
        }
        return used + take;
    }
    headerEnd_ = end + kBlankLine.size();
    if (headerEnd_ > limits_.maxHeaderBytes) {
        Fail(431, "header block over the limit");
        return used + take;
    }
    const size_t headerUsed = headerEnd_ - old;
    header_.resize(headerEnd_);
    used += headerUsed;
    StartBody();
    if (state_ == State::kBody) {
        used += FeedBody(bytes.substr(headerUsed));
    }
    return used;
}

void CHttpRequestReader::StartBody() {
    // Keep-alive: HTTP/1.1 unless the client says close; HTTP/1.0 only when it asks.
    const size_t lineEnd = header_.find("\r\n");
    const std::string_view requestLine(header_.data(), lineEnd);
    const bool http11 =
        requestLine.size() >= 8 && requestLine.substr(requestLine.size() - 8) == "HTTP/1.1";
    std::string connection;
    FindHttpHeader(header_, "Connection", connection);
    connection = ToLower(connection);
    if (connection.find("close") != std::string::npos) {
        allowsKeepAlive_ = false;
    } else {
        allowsKeepAlive_ = http11 || connection.find("keep-alive") != std::string::npos;
    }

    // Content-Length first, then chunked, as the blocking readers do.
    const long contentLength = FindContentLength(header_);
    if (contentLength > 0) {
        if (static_cast<unsigned long>(contentLength) > limits_.maxBodyBytes) {
            Fail(413, "body over the limit");
            return;
        }
        bodyMode_ = BodyMode::kLength;
        remaining_ = static_cast<size_t>(contentLength);
        body_.reserve(remaining_);
    } else if (IsChunkedTransfer(header_)) {
        bodyMode_ = BodyMode::kChunkSize;
    } else {
        state_ = State::kComplete;
        return;
    }
    state_ = State::kBody;
    std::string expect;
    expectsContinue_ =
        FindHttpHeader(header_, "Expect", expect) && ToLower(expect) == "100-continue";
}

size_t CHttpRequestReader::TakeLine(std::string_view bytes, bool& complete) {
    const size_t newline = bytes.find('\n');
    complete = newline != std::string_view::npos;
    const size_t take = complete ? newline + 1 : bytes.size();
    lineBuffer_.append(bytes.data(), take);
    return take;
}

bool CHttpRequestReader::TakeChunkSize() {
    std::string_view line(lineBuffer_);
    line.remove_suffix(1);  // the LF
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    line = Trim(line.substr(0, line.find(';')));  // extensions are ignored
    if (line.empty() || !std::all_of(line.begin(), line.end(),
                                     [](unsigned char c) { return std::isxdigit(c) != 0; })) {
        Fail(400, "bad chunk size");
        return false;
    }
    while (line.size() > 1 && line.front() == '0') {
        line.remove_prefix(1);
    }
    if (line.size() > kMaxChunkSizeDigits) {
        Fail(413, "body over the limit");
        return false;
    }
    size_t size = 0;
    for (const char c : line) {
        size = size * 16 + static_cast<size_t>(std::isdigit(static_cast<unsigned char>(c))
                                                   ? c - '0'
                                                   : std::tolower(c) - 'a' + 10);
    }
    if (size > limits_.maxBodyBytes || body_.size() + size > limits_.maxBodyBytes) {
        Fail(413, "body over the limit");
        return false;
    }
    remaining_ = size;
    bodyMode_ = size == 0 ? BodyMode::kTrailer : BodyMode::kChunkData;
    return true;
}

size_t CHttpRequestReader::FeedBody(std::string_view bytes) {
    size_t used = 0;
    while (state_ == State::kBody && used < bytes.size()) {
        const std::string_view rest = bytes.substr(used);
        switch (bodyMode_) {
            case BodyMode::kLength:
            case BodyMode::kChunkData: {
                const size_t take = std::min(remaining_, rest.size());
                body_.append(rest.data(), take);
                remaining_ -= take;
                used += take;
                if (remaining_ == 0) {
                    if (bodyMode_ == BodyMode::kLength) {
                        state_ = State::kComplete;
                    } else {
                        bodyMode_ = BodyMode::kChunkDataEnd;
                        lineBuffer_.clear();
                    }
                }
                break;
            }
            case BodyMode::kChunkDataEnd: {
                // Exactly CR LF after the data, byte by byte as they come.
                const char expected = lineBuffer_.empty() ? '\r' : '\n';
                if (rest.front() != expected) {
                    Fail(400, "no CR LF after chunk data");
                    break;
                }
                ++used;
                lineBuffer_.push_back(expected);
                if (lineBuffer_.size() == 2) {
                    lineBuffer_.clear();
                    bodyMode_ = BodyMode::kChunkSize;
                }
                break;
            }
            case BodyMode::kChunkSize: {
                bool complete = false;
                used += TakeLine(rest, complete);
                if (lineBuffer_.size() > kMaxChunkLineBytes) {
                    Fail(400, "bad chunk size");
                } else if (complete) {
                    TakeChunkSize();
                    lineBuffer_.clear();
                }
                break;
            }
            case BodyMode::kTrailer: {
                bool complete = false;
                used += TakeLine(rest, complete);
                if (trailerBytes_ + lineBuffer_.size() > limits_.maxHeaderBytes) {
                    Fail(431, "trailer over the limit");
                } else if (complete) {
                    if (lineBuffer_ == "\r\n" || lineBuffer_ == "\n") {
                        state_ = State::kComplete;
                    }
                    trailerBytes_ += lineBuffer_.size();
                    lineBuffer_.clear();
                }
                break;
            }
            case BodyMode::kNone:
                state_ = State::kComplete;
                break;
        }
    }
    if (state_ != State::kBody) {
        expectsContinue_ = false;
    }
    return used;
}
