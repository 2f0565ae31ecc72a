#include "net/simple_http_parser.h"

#include <climits>
#include <cstdlib>

#include "foundation/str_list.h"
#include "foundation/string_util.h"

namespace {

constexpr int kMinFirstLineWords = 3;  // method or version, target or code, version or reason
constexpr int kMinHeaderPieces = 2;    // name and value

// The leading decimal number of `text` as atol reads it (blanks skipped, sign
// allowed, trailing text ignored), clamped to int; 0 when there is none.
int ParseDecimal(const std::string& text) {
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

}  // namespace

CSimpleHttpParser::CSimpleHttpParser(std::string_view text) {
    Parse(text);
}

std::string CSimpleHttpParser::GetMethodText() const {
    switch (method_) {
        case kMethodGet:
            return "GET";
        case kMethodPost:
            return "POST";
        case kMethodHead:
            return "HEAD";
        default:
            return "";
    }
}

void CSimpleHttpParser::Parse(std::string_view text) {
    method_ = kMethodOther;
    uri_.clear();
    statusCode_ = 0;
    contentType_.clear();
    contentLength_ = 0;
    body_.clear();
    authorization_.clear();
    forwardedFor_.clear();

    // Lines keep their trailing "\r"; runs of "\n" give no empty lines, so only a
    // "\r" line (the CR LF CR LF of a header block) ends the header phase.
    CStrList lines;
    lines.Split(text, "\n");

    enum class Phase { kFirstLine, kHeader, kBody } phase = Phase::kFirstLine;
    for (const std::string& line : lines) {
        switch (phase) {
            case Phase::kFirstLine:
                if (ParseFirstLine(line)) {
                    phase = Phase::kHeader;
                }
                break;
            case Phase::kHeader: {
                const std::string trimmed = TrimString(line);
                if (trimmed.empty()) {
                    phase = Phase::kBody;
                } else {
                    ParseHeaderLine(trimmed);
                }
                break;
            }
            case Phase::kBody:
                body_ += line;
                body_ += '\n';
                break;
        }
    }
}

bool CSimpleHttpParser::ParseFirstLine(const std::string& line) {
    CStrList words;
    if (words.Split(TrimString(line), " ") < kMinFirstLineWords) {
        return false;  // not a request or status line: the next line is tried
    }
    const std::string& first = words[0];
    const int method = EqualsNoCase(first, "get")    ? kMethodGet
                       : EqualsNoCase(first, "post") ? kMethodPost
                       : EqualsNoCase(first, "head") ? kMethodHead
                                                     : kMethodOther;
    if (method != kMethodOther) {
        method_ = method;
        // The target may contain blanks: every word but the method and the
        // protocol version belongs to it.
        uri_ = words[1];
        for (int i = 2; i < words.GetCount() - 1; ++i) {
            uri_ += ' ';
            uri_ += words[i];
        }
    } else {
        statusCode_ = ParseDecimal(words[1]);
    }
    return true;
}

void CSimpleHttpParser::ParseHeaderLine(const std::string& line) {
    CStrList pieces;
    if (pieces.Split(line, ":") < kMinHeaderPieces) {
        return;
    }
    const std::string& name = pieces[0];
    const std::string value = TrimString(pieces[1]);
    if (EqualsNoCase(name, "content-type")) {
        contentType_ = value;
    } else if (EqualsNoCase(name, "content-length")) {
        contentLength_ = ParseDecimal(value);
    } else if (EqualsNoCase(name, "authorization")) {
        authorization_ = value;
    } else if (EqualsNoCase(name, "x-forwarded-for")) {
        CStrList addresses;
        addresses.Split(value, ",");
        forwardedFor_.assign(addresses.begin(), addresses.end());
    }
}
