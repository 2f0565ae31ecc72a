/*
 * Small string helpers: printf-style formatting into std::string, splitting and joining paths on
 * '/', trimming ASCII blanks, case-insensitive comparison, and escaping control characters for log
 * lines. None of them keeps any state.
 */
#include "foundation/string_util.h"

#include <strings.h>
#include <cstdio>

std::string FormatStringV(const char* format, va_list args) {
    if (!format) {
        return {};
    }
    // Most texts fit the stack buffer and are formatted once; longer ones a
    // second time, into a string of their length.
    char buffer[512];
    va_list first;
    // The first vsnprintf consumes the list, so it works on a copy. This leaves args intact for
    // the second pass.
    va_copy(first, args);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, first);
    va_end(first);
    // An empty result and an encoding error (a negative length) both give an empty string.
    if (length <= 0) {
        return {};
    }
    if (static_cast<size_t>(length) < sizeof buffer) {
        return std::string(buffer, static_cast<size_t>(length));
    }
    std::string text(static_cast<size_t>(length), '\0');
    // The size of text plus one leaves room for the terminating zero that vsnprintf writes just
    // past the string's last character.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

std::string FormatString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatStringV(format, args);
    va_end(args);
    return text;
}

std::string GetDirectoryOfPath(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return {};
    }
    // The slash is kept: "a/b.txt" gives "a/". A path with no slash gives an empty string.
    return std::string(path.substr(0, slash + 1));
}

std::string JoinPath(std::string_view folder, std::string_view name) {
    std::string path(folder);
    // An empty folder gets no slash added, so the name stays as given.
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    path += name;
    return path;
}

std::string TrimString(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(kBlanks);
    return std::string(text.substr(first, last - first + 1));
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    // Lengths are compared first, so strncasecmp never reads past the end of either view; the
    // views need not be zero-terminated.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string EscapeForLog(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\r':
                escaped += "\\r";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\t':
                escaped += "\\t";
                break;
            default:
                // Other control bytes and DEL become two lowercase hex digits; for example, byte
                // 0x1B becomes \x1b. Bytes from 0x80 up pass through unchanged.
                if (byte < 0x20 || byte == 0x7F) {
                    escaped += "\\x";
                    escaped += kHex[byte >> 4];
                    escaped += kHex[byte & 0x0F];
                } else {
                    escaped += c;
                }
        }
    }
    return escaped;
}
