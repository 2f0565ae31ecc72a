/*
 * Percent-encodes and decodes URL text, parses URLs into CUrlFormatter's parts and builds them
 * back, and checks server URLs. SetUrl splits the text on "/" with empty pieces dropped, takes a
 * first piece ending in ":" as the scheme and the next as the authority (login, host, port), then
 * joins path pieces up to a "?", and feeds the query's pairs to SetParameter. GetUrl runs the
 * other way, passing each part through Encode, which applies MbcsToUtf8 before UrlEncode when
 * utf8_ is set; Decode applies UrlDecode, then Utf8ToMbcs. Parameters sit in a vector that keeps
 * their order, with a map from name to position that SetParameter and RemoveParameter keep in
 * step.
 */
#include "net/url_formatter.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "foundation/string_util.h"
#include "foundation/text_codec.h"

namespace {

// Only ASCII bytes can pass, so every byte of a multi-byte UTF-8 sequence is escaped.
bool IsUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// A digit gives its value; any other character its lower-case code minus 87
// ("a".."f" → 10..15).
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    const unsigned char lower =
        static_cast<unsigned char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    // 'F' becomes 'f' (102), and 102 - 87 = 15.
    return static_cast<int>(lower) - 87;
}

std::vector<std::string> SplitNonEmpty(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // The "<=" lets a piece that ends the text be kept: "a//b/" gives {"a", "b"}. Once start
    // reaches the end, end > start fails, and start moves past the end, which stops the loop.
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

int LeadingNumber(const std::string& text) {
    // atoi reads the leading digits and stops at the first other character ("8080x" gives 8080);
    // with no leading digits it gives 0.
    return std::atoi(text.c_str());
}

// Unreserved bytes as they are, the others as "%XX" with `digits`; a blank
// as "+" when `blankAsPlus` (form encoding).
std::string EscapeBytes(std::string_view bytes, const char* digits, bool blankAsPlus) {
    std::string out;
    // The worst case is three characters per byte, when every byte is escaped.
    out.reserve(bytes.size() * 3);
    for (char ch : bytes) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (IsUnreserved(c)) {
            out += ch;
        } else if (c == ' ' && blankAsPlus) {
            out += '+';
        } else {
            out += '%';
            // High nibble, then low: '/' (0x2F) gives "%2f" from UrlEncode and "%2F" from
            // PercentEncode.
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
    }
    return out;
}

}  // namespace

std::string UrlEncode(std::string_view bytes) {
    return EscapeBytes(bytes, "0123456789abcdef", true);
}

std::string PercentEncode(std::string_view bytes) {
    return EscapeBytes(bytes, "0123456789ABCDEF", false);
}

std::string UrlHost(const std::string& host) {
    // "fd00::5" becomes "[fd00::5]"; "example.com" and "[::1]" stay as they are.
    if (host.find(':') == std::string::npos || (!host.empty() && host.front() == '['))
        return host;
    return "[" + host + "]";
}

std::string UrlDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size()) {
            out += static_cast<char>((HexValue(text[i + 1]) << 4) | (HexValue(text[i + 2]) & 0xF));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string CUrlFormatter::Encode(const std::string& text) const {
    if (!utf8_)
        return UrlEncode(text);
    const std::string utf8 = MbcsToUtf8(text);
    // A text that is not valid in the ANSI code page goes out as its bytes.
    return UrlEncode(utf8.empty() ? text : utf8);
}

std::string CUrlFormatter::Decode(std::string_view text) const {
    const std::string bytes = UrlDecode(text);
    if (!utf8_)
        return bytes;
    const std::string ansi = Utf8ToMbcs(bytes);
    // An empty result from Utf8ToMbcs counts as a failure, and the decoded bytes are kept.
    return ansi.empty() ? bytes : ansi;
}

void CUrlFormatter::SetUrl(const std::string& url) {
    // Only the parameters are reset; scheme, host, port and the other parts keep earlier values
    // unless this text sets them.
    ClearParameters();
    if (url.empty())
        return;
    std::vector<std::string> segments = SplitNonEmpty(url, '/');
    if (segments.empty())
        return;

    size_t next = 0;
    // Without such a piece the whole text is path and query: "host/p?x=1" gives the path
    // "/host/p".
    if (segments[0].back() == ':') {
        scheme_ = segments[0].substr(0, segments[0].size() - 1);
        if (EqualsNoCase(scheme_, "https"))
            secure_ = true;
        if (segments.size() == 1)
            return;
        std::string authority = segments[1];
        next = 2;
        // The text before the first "@" is "user:password", split on ":" with empty pieces
        // dropped.
        const size_t at = authority.find('@');
        if (at != std::string::npos) {
            const std::vector<std::string> login = SplitNonEmpty(authority.substr(0, at), ':');
            user_ = login.size() > 0 ? Decode(login[0]) : std::string();
            password_ = login.size() > 1 ? Decode(login[1]) : std::string();
            authority = authority.substr(at + 1);
        }
        const size_t close = authority.find(']');
        // "[fd00::5]:8080" gives host "fd00::5" and the rest ":8080", so port 8080; a rest of ":"
        // alone gives port 0.
        if (!authority.empty() && authority.front() == '[' && close != std::string::npos) {
            // An IPv6 address: its colons are not the port's.
            host_ = authority.substr(1, close - 1);
            const std::string rest = authority.substr(close + 1);
            port_ = rest.size() > 1 && rest.front() == ':' ? LeadingNumber(rest.substr(1)) : 0;
        } else {
            // "example.com:8080" gives host and port; with no port, port_ is 0, and GetUrl then
            // writes none.
            const std::vector<std::string> hostPort = SplitNonEmpty(authority, ':');
            host_ = hostPort.size() > 0 ? Decode(hostPort[0]) : std::string();
            port_ = hostPort.size() > 1 ? LeadingNumber(Decode(hostPort[1])) : 0;
        }
        if (next >= segments.size())
            return;
    }

    std::string path;
    std::string query;
    bool hasQuery = false;
    // Each decoded piece gets a leading "/", so doubled and trailing slashes vanish: "/a//b/"
    // gives "/a/b".
    for (; next < segments.size(); ++next) {
        const std::string& segment = segments[next];
        const size_t question = segment.find('?');
        if (question != std::string::npos) {
            path += '/';
            path += Decode(std::string_view(segment).substr(0, question));
            query = segment.substr(question + 1);
            hasQuery = true;
            break;  // a "/" inside the query has already cut it
        }
        path += '/';
        path += Decode(segment);
    }
    path_ = path;

    if (!hasQuery)
        return;
    // "x=1&y" gives x = "1" and y = ""; a repeated name keeps its first place and takes the last
    // value.
    for (const std::string& piece : SplitNonEmpty(query, '&')) {
        const size_t equals = piece.find('=');
        if (equals == std::string::npos) {
            SetParameter(Decode(piece), std::string());
        } else {
            SetParameter(Decode(std::string_view(piece).substr(0, equals)),
                         Decode(std::string_view(piece).substr(equals + 1)));
        }
    }
}

std::string CUrlFormatter::GetUrl() const {
    std::string url;
    // The scheme and host are written only when both are set; otherwise the URL starts at the
    // path.
    if (!scheme_.empty() && !host_.empty()) {
        url = scheme_ + "://";
        if (!user_.empty()) {
            url += Encode(user_);
            if (!password_.empty()) {
                url += ':';
                url += Encode(password_);
            }
            url += '@';
        }
        // A host with a ":" is an IPv6 address; Encode would escape its colons, so UrlHost
        // brackets it unencoded.
        url += host_.find(':') == std::string::npos ? Encode(host_) : UrlHost(host_);
        if (port_ > 0)
            url += FormatString(":%d", port_);
    }
    if (!path_.empty()) {
        // The path is split again so that each piece is encoded on its own and its slashes stay
        // literal.
        for (const std::string& segment : SplitNonEmpty(path_, '/')) {
            url += '/';
            url += Encode(segment);
        }
    }
    const std::string query = GetQueryString();
    if (!query.empty()) {
        if (!path_.empty())
            url += "?";
        url += query;
    }
    return url;
}

std::string CUrlFormatter::GetQueryString() const {
    std::string query;
    for (const auto& [name, value] : parameters_) {
        // The "=" is written even for an empty value, so a parsed "y" comes back as "y=".
        if (!query.empty())
            query += "&";
        query += Encode(name);
        query += '=';
        query += Encode(value);
    }
    return query;
}

void CUrlFormatter::SetParameter(const std::string& name, const std::string& value) {
    auto it = parameterIndex_.find(name);
    if (it != parameterIndex_.end()) {
        parameters_[static_cast<size_t>(it->second)].second = value;
        return;
    }
    // The position is taken before appending, so it is the index the new pair will have.
    parameterIndex_.emplace(name, static_cast<int>(parameters_.size()));
    parameters_.emplace_back(name, value);
}

void CUrlFormatter::RemoveParameter(const std::string& name) {
    auto it = parameterIndex_.find(name);
    if (it == parameterIndex_.end())
        return;
    const int position = it->second;
    parameters_.erase(parameters_.begin() + position);
    parameterIndex_.erase(it);
    // Positions after the erased one move down by one: removing b from [a, b, c] turns c's
    // position from 2 to 1.
    for (auto& [other, index] : parameterIndex_) {
        if (index > position)
            --index;
    }
}

void CUrlFormatter::ClearParameters() {
    parameters_.clear();
    parameterIndex_.clear();
}

std::string CUrlFormatter::GetParameter(const std::string& name) const {
    auto it = parameterIndex_.find(name);
    return it == parameterIndex_.end() ? std::string()
                                       : parameters_[static_cast<size_t>(it->second)].second;
}

std::string CheckServerUrl(const std::string& url) {
    const size_t separator = url.find("://");
    if (separator == std::string::npos) {
        return "the URL must begin with http:// or https://";
    }
    const std::string scheme = url.substr(0, separator);
    if (!EqualsNoCase(scheme, "http") && !EqualsNoCase(scheme, "https")) {
        return "the scheme \"" + scheme + "\" is not http or https";
    }
    std::string authority = url.substr(separator + 3);
    // The authority ends at the first "/", "?" or "#".
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // rfind: the last "@" ends the account part, so "u:p@x@host" leaves "host".
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    std::string host;
    std::string port;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) {
            return "the IPv6 address has no closing \"]\"";
        }
        host = authority.substr(1, close - 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            return "unexpected text after the IPv6 address";
        }
        // "[::1]" has no port; "[::1]:" has one that is empty, and the port check below refuses
        // it.
        hasPort = !rest.empty();
        port = hasPort ? rest.substr(1) : std::string();
        if (host.empty() ||
            host.find_first_not_of("0123456789abcdefABCDEF:.%") != std::string::npos) {
            return "the IPv6 address is not valid";
        }
    } else {
        // The first colon splits host from port, so "h:1:2" yields the port "1:2", which fails the
        // digit test.
        const size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        hasPort = colon != std::string::npos;
        port = hasPort ? authority.substr(colon + 1) : std::string();
        if (host.empty()) {
            return "the URL names no host";
        }
        const bool nameCharacters = std::all_of(host.begin(), host.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
        });
        if (!nameCharacters) {
            return "the host \"" + host + "\" is not a host name or address";
        }
    }
    if (hasPort) {
        // Five digits at most, checked before stoi, so stoi cannot overflow; "65536" and "0" fail
        // the range test.
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
            std::stoi(port) > 65535) {
            return "the port \"" + port + "\" is not a number from 1 to 65535";
        }
    }
    return std::string();
}
