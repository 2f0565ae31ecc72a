/*
 * Parses one HTTP request incrementally from bytes handed to Feed, in whatever pieces they arrive,
 * and refuses framing that different readers could interpret differently. Feed routes by state.
 * FeedHeader collects the header block up to maxHeaderBytes, StartBody checks it through
 * ReadFraming and chooses a body mode from Content-Length or chunked coding, and FeedBody walks
 * the length or chunk states until the request is complete. Each Feed returns the bytes it used,
 * so the bytes of a following request stay with the caller. Once the request is complete or
 * failed, Feed uses nothing until Reset, and a failure carries an HTTP status code and a reason.
 */
#include "net/http_request_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

#include "foundation/string_util.h"
#include "net/http_reader.h"

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";
constexpr size_t kMaxChunkSizeDigits = 16;  // more hex digits overflow a size_t
constexpr size_t kMaxLengthDigits = 19;     // more decimal digits may overflow 64 bits
constexpr std::string_view kVersion10 = "HTTP/1.0";
constexpr std::string_view kVersion11 = "HTTP/1.1";

std::string ToLower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The text with blanks and tabs removed at both ends.
std::string_view Trim(std::string_view text) {
    // Only space and tab are removed; CR and LF are kept.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

bool IsDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; });
}

// A header name: letters, digits and the few marks a name may hold; no
// blank, so "Content-Length :" is no Content-Length to us or to anyone.
bool IsHeaderName(std::string_view text) {
    constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [&](unsigned char c) {
        return std::isalnum(c) != 0 || kMarks.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// "HTTP/" digit "." digit.
bool IsHttpVersion(std::string_view text) {
    // The version must be exactly eight characters: "HTTP/2.0" passes here and the caller refuses
    // it as unsupported, while "HTTP/1.10" fails.
    return text.size() == kVersion11.size() && text.substr(0, 5) == "HTTP/" &&
           std::isdigit(static_cast<unsigned char>(text[5])) && text[6] == '.' &&
           std::isdigit(static_cast<unsigned char>(text[7]));
}

// The elements of a comma-separated value, blanks around each removed
// (empty elements kept, for the caller to judge).
std::vector<std::string_view> SplitList(std::string_view value) {
    // Always returns at least one element: "" gives one empty element, "5, 5" gives "5" and "5",
    // and "a,,b" keeps the empty middle element.
    std::vector<std::string_view> elements;
    for (;;) {
        const size_t comma = value.find(',');
        elements.push_back(Trim(value.substr(0, comma)));
        if (comma == std::string_view::npos) {
            return elements;
        }
        value.remove_prefix(comma + 1);
    }
}

// How a complete header block says its body is framed, or why it cannot be
// trusted to say so.
struct Framing {
    int failureCode = 0;  // 0: none of the refusals below
    const char* failureReason = "";
    bool http11 = false;
    bool chunked = false;
    // This points into the header text given to ReadFraming, so it is valid only while that text
    // is unchanged.
    std::optional<std::string_view> length;  // Content-Length digits, leading zeros removed
};

Framing Refused(int code, const char* reason) {
    Framing framing;
    framing.failureCode = code;
    framing.failureReason = reason;
    return framing;
}

// `header` ends with its blank line and holds no other.
Framing ReadFraming(std::string_view header) {
    // A lone CR or LF ends a line for some readers and not for others: the
    // header lines a proxy sees would not be ours.
    for (size_t at = header.find_first_of("\r\n"); at != std::string_view::npos;
         at = header.find_first_of("\r\n", at + kLineEnd.size())) {
        // Every CR or LF found must begin a CR LF pair, and the search resumes after that pair, so
        // a line ended by LF alone, or a CR without its LF, is refused.
        if (header.compare(at, kLineEnd.size(), kLineEnd) != 0) {
            return Refused(400, "bare CR or LF in the header");
        }
    }

    // Method, target (blanks inside are the routing's business) and version.
    const size_t lineEnd = header.find(kLineEnd);
    // The version is the text after the last blank of the trimmed request line, and the target
    // lies between the first and last blank: "GET /a b HTTP/1.1" gives the target "/a b". With a
    // single blank the two positions coincide, the target is empty and the line is refused.
    const std::string_view requestLine = Trim(header.substr(0, lineEnd));
    const size_t firstBlank = requestLine.find(' ');
    const size_t lastBlank = requestLine.rfind(' ');
    if (firstBlank == 0 || firstBlank == std::string_view::npos ||
        Trim(requestLine.substr(firstBlank, lastBlank - firstBlank)).empty()) {
        return Refused(400, "bad request line");
    }
    const std::string_view version = requestLine.substr(lastBlank + 1);
    if (!IsHttpVersion(version)) {
        return Refused(400, "bad request line");
    }
    // A well-formed version other than 1.0 or 1.1, such as HTTP/2.0, gets 505 rather than 400.
    if (version != kVersion10 && version != kVersion11) {
        return Refused(505, "HTTP version not supported");
    }

    Framing framing;
    framing.http11 = version == kVersion11;
    bool lengthSeen = false;
    bool encodingSeen = false;
    size_t chunkedCodings = 0;
    bool otherCoding = false;
    // Keeps the header lines without the request line and without the final CR LF of the blank
    // line, so each remaining line ends in exactly one CR LF that the loop below always finds; a
    // request with no header lines leaves this empty.
    std::string_view lines =
        header.substr(lineEnd + kLineEnd.size(), header.size() - lineEnd - kBlankLine.size());
    while (!lines.empty()) {
        const size_t end = lines.find(kLineEnd);
        const std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end + kLineEnd.size());
        // A continuation of the line before: obsolete, and read as a header
        // of its own by some.
        if (line.front() == ' ' || line.front() == '\t') {
            return Refused(400, "folded header line");
        }
        const size_t colon = line.find(':');
        // The name is everything before the first colon and must be a token with no blank, or the
        // line is refused.
        if (colon == std::string_view::npos || !IsHeaderName(line.substr(0, colon))) {
            return Refused(400, "bad header line");
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = Trim(line.substr(colon + 1));
        if (EqualsNoCase(name, "Content-Length")) {
            lengthSeen = true;
            // Each listed value must be all digits, and values across repeated Content-Length
            // lines must all agree, or the request is refused.
            for (std::string_view digits : SplitList(value)) {
                if (!IsDigits(digits)) {
                    return Refused(400, "bad Content-Length");
                }
                // Leading zeros are cut down to at least one digit, so "005, 5" agrees and "0000"
                // becomes "0".
                digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
                if (framing.length && *framing.length != digits) {
                    return Refused(400, "differing Content-Length values");
                }
                framing.length = digits;
            }
        } else if (EqualsNoCase(name, "Transfer-Encoding")) {
            encodingSeen = true;
            // Codings are counted, not ordered: chunked exactly once, with no other coding, is the
            // only encoding accepted below.
            for (const std::string_view coding : SplitList(value)) {
                if (coding.empty()) {
                    return Refused(400, "bad Transfer-Encoding");
                }
                if (EqualsNoCase(coding, "chunked")) {
                    ++chunkedCodings;
                } else {
                    otherCoding = true;
                }
            }
        }
    }
    // Without Transfer-Encoding, the length (if any) decides the framing, and the caller checks
    // it.
    if (!encodingSeen) {
        return framing;
    }
    // Which of the two a proxy in front of us believes is anyone's guess.
    if (lengthSeen) {
        return Refused(400, "both Transfer-Encoding and Content-Length");
    }
    if (!framing.http11) {
        return Refused(400, "Transfer-Encoding in an HTTP/1.0 request");
    }
    // The checks run in this order, so "gzip, chunked" on HTTP/1.1 gets 501 and "chunked, chunked"
    // gets 400.
    if (otherCoding) {
        return Refused(501, "transfer coding not supported");
    }
    if (chunkedCodings != 1) {
        return Refused(400, "chunked more than once");
    }
    framing.chunked = true;
    return framing;
}

}  // namespace

// Returns every per-request field to its starting value so the next request on the same connection
// starts from the header; limits_ is kept.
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

// expectsContinue_ is cleared so the reader stops asking for 100 Continue once the request has
// failed.
void CHttpRequestReader::Fail(int code, const char* reason) {
    state_ = State::kFailed;
    failureCode_ = code;
    failureReason_ = reason;
    expectsContinue_ = false;
}

// A complete or failed request takes no more bytes; the caller must Reset before feeding the next
// request.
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
    // Only a byte other than CR or LF sets started_, so blank lines between requests do not count
    // as a begun request.
    started_ = true;

    // Only one byte beyond the limit is ever kept: enough to know it is exceeded.
    const size_t old = header_.size();
    // old never exceeds maxHeaderBytes here, because a longer header_ has already failed, so room
    // is at least 1. With a limit of 8192 and 8000 bytes held, at most 193 bytes are taken.
    const size_t room = limits_.maxHeaderBytes + 1 - old;
    const size_t take = std::min(bytes.size(), room);
    header_.append(bytes.data(), take);
    // The search backs up three bytes so that a blank line split across two Feeds, such as CR LF
    // CR followed by LF, is still found.
    const size_t end = header_.find(kBlankLine, old >= 3 ? old - 3 : 0);
    if (end == std::string::npos) {
        if (header_.size() > limits_.maxHeaderBytes) {
            Fail(431, "header block over the limit");
        }
        return used + take;
    }
    headerEnd_ = end + kBlankLine.size();
    // The blank line was found but ends past the limit, so the header block itself is too large.
    if (headerEnd_ > limits_.maxHeaderBytes) {
        Fail(431, "header block over the limit");
        return used + take;
    }
    // Only headerUsed bytes of this call belong to the header; header_ is cut back to drop
    // anything appended after the blank line, and those bytes are fed to the body from the
    // caller's buffer instead.
    const size_t headerUsed = headerEnd_ - old;
    header_.resize(headerEnd_);
    used += headerUsed;
    StartBody();
    // When StartBody completes or fails the request, the bytes after the header are left unused
    // for the caller.
    if (state_ == State::kBody) {
        used += FeedBody(bytes.substr(headerUsed));
    }
    return used;
}

bool CHttpRequestReader::IsHead() const {
    constexpr std::string_view kHead = "HEAD ";
    // Compares the first five bytes of the request line in any case; the blank keeps a method such
    // as "HEADER" from matching.
    return header_.size() >= kHead.size() && EqualsNoCase(header_.substr(0, kHead.size()), kHead);
}

void CHttpRequestReader::StartBody() {
    const Framing framing = ReadFraming(header_);
    if (framing.failureCode != 0) {
        Fail(framing.failureCode, framing.failureReason);
        return;
    }

    // Keep-alive: HTTP/1.1 unless the client says close; HTTP/1.0 only when it asks.
    std::string connection;
    // These are substring tests on the lower-cased value, and any "close" wins, so "Keep-Alive,
    // close" turns keep-alive off. A missing header leaves the value empty, which gives HTTP/1.1's
    // default.
    FindHttpHeader(header_, "Connection", connection);
    connection = ToLower(connection);
    if (connection.find("close") != std::string::npos) {
        allowsKeepAlive_ = false;
    } else {
        allowsKeepAlive_ = framing.http11 || connection.find("keep-alive") != std::string::npos;
    }

    uint64_t length = 0;
    if (framing.length) {
        const std::string_view digits = *framing.length;
        // More than 19 digits, a from_chars error, or a length over maxBodyBytes each give 413.
        // Nineteen digits can never overflow uint64_t, so from_chars only sees values it can hold.
        if (digits.size() > kMaxLengthDigits ||
            std::from_chars(digits.data(), digits.data() + digits.size(), length).ec !=
                std::errc() ||
            length > limits_.maxBodyBytes) {
            Fail(413, "body over the limit");
            return;
        }
    }
    // A Content-Length of 0 completes the request at once; chunked coding and Content-Length never
    // both get here, because ReadFraming refuses that pair.
    if (length > 0) {
        bodyMode_ = BodyMode::kLength;
        remaining_ = static_cast<size_t>(length);
        // The reservation is bounded by maxBodyBytes through the check above.
        body_.reserve(remaining_);
    } else if (framing.chunked) {
        bodyMode_ = BodyMode::kChunkSize;
    } else {
        state_ = State::kComplete;
        return;
    }
    state_ = State::kBody;
    // 100-continue is asked for only while a body is still to come, and only for that exact token
    // in any case.
    std::string expect;
    expectsContinue_ =
        FindHttpHeader(header_, "Expect", expect) && ToLower(expect) == "100-continue";
}

// Appends up to and including the first LF to lineBuffer_, so a line may build up over several
// Feeds; `complete` tells whether its LF has arrived.
size_t CHttpRequestReader::TakeLine(std::string_view bytes, bool& complete) {
    const size_t newline = bytes.find('\n');
    complete = newline != std::string_view::npos;
    const size_t take = complete ? newline + 1 : bytes.size();
    lineBuffer_.append(bytes.data(), take);
    return take;
}

bool CHttpRequestReader::TakeChunkSize() {
    std::string_view line(lineBuffer_);
    // This is called only with a complete line, so the last byte is the LF; the CR before it is
    // optional, so a bare LF also ends a size line.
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
    // Leading zeros are dropped before the digit count, so a long run of zeros is not taken for an
    // overflow; one digit always remains.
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
    // The first test keeps the sum from wrapping. With a limit of 1,000,000 and 999,000 bytes
    // held, a size of 3e8 (1000) is accepted and 3e9 (1001) is refused.
    if (size > limits_.maxBodyBytes || body_.size() + size > limits_.maxBodyBytes) {
        Fail(413, "body over the limit");
        return false;
    }
    remaining_ = size;
    // A zero size marks the last chunk, and trailer lines follow it.
    bodyMode_ = size == 0 ? BodyMode::kTrailer : BodyMode::kChunkData;
    return true;
}

size_t CHttpRequestReader::FeedBody(std::string_view bytes) {
    size_t used = 0;
    // Each pass does one step of the current mode, so the loop repeats until the bytes run out or
    // the request completes or fails; bytes after completion are not used.
    while (state_ == State::kBody && used < bytes.size()) {
        const std::string_view rest = bytes.substr(used);
        switch (bodyMode_) {
            case BodyMode::kLength:
            case BodyMode::kChunkData: {
                // Takes no more than the current chunk or length still needs, so the next size
                // line or the next request stays in `bytes`.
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
                // A size line that grows past kMaxChunkLineBytes before its LF arrives fails, so
                // an endless line is refused.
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
                // Trailer lines are counted but not kept; together with the line in progress they
                // may not exceed maxHeaderBytes. An empty line, with or without its CR, ends the
                // request.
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
            // StartBody always chooses a mode before entering the body state, so this mode is not
            // expected here; if it is reached, the request is treated as complete.
            case BodyMode::kNone:
                state_ = State::kComplete;
                break;
        }
    }
    // Once the request is complete or failed, 100 Continue is no longer wanted.
    if (state_ != State::kBody) {
        expectsContinue_ = false;
    }
    return used;
}
