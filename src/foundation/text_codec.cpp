/*
 * Escapes and unescapes XML and JSON text in single passes over the bytes, and converts between
 * code pages through iconv. The process code page is cached in a global under a mutex; it is read
 * from the environment on first use and consulted on every named conversion, so a SetAnsiCodePage
 * change applies to the next call. Every named conversion goes through ConvertCodePage with
 * replacement turned on. The UTF-16 variants have iconv produce UTF-16LE bytes and pack or unpack
 * them into char16_t units here. ToLowerMbcs uses the same code-page setting to decide whether to
 * step over trail bytes.
 */
#include "foundation/text_codec.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

// Used when SENTINEX_CODEPAGE is unset or empty, and when SetAnsiCodePage gets an empty name.
constexpr const char* kDefaultAnsiCodePage = "CP949";
constexpr const char* kUtf8 = "UTF-8";
// An explicit little-endian name, so the byte order matches the low-byte-first packing in
// BytesToWide and WideToBytes.
constexpr const char* kUtf16 = "UTF-16LE";

std::mutex g_codePageLock;
std::string g_ansiCodePage;  // guarded by g_codePageLock; empty: not read yet

// Deleter that lets a unique_ptr close the iconv descriptor on every return path of
// ConvertCodePage, failures included.
struct IconvCloser {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

}  // namespace

// Replaces each of the five XML special characters by its named entity and copies every other
// byte, so a<b&c becomes a&lt;b&amp;c.
std::string EscapeXml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '"':
                out += "&quot;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Bytes after an & are held in `name` until a ; decides them. The five named entities become their
// characters, and any other name, numeric references such as &#65; included, is written back as it
// came. An & inside a pending entity, or one still open at the end, flushes the held text
// literally, so a&b&lt; gives a&b<.
std::string UnescapeXml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::string name;
    bool inEntity = false;
    for (char c : text) {
        if (c == '&') {
            if (inEntity) {
                out += '&';  // the earlier "&" began no entity
                out += name;
            }
            name.clear();
            inEntity = true;
        } else if (c == ';' && inEntity) {
            if (name == "amp") {
                out += '&';
            } else if (name == "quot") {
                out += '"';
            } else if (name == "apos") {
                out += '\'';
            } else if (name == "lt") {
                out += '<';
            } else if (name == "gt") {
                out += '>';
            } else {
                out += '&';
                out += name;
                out += ';';
            }
            inEntity = false;
        } else if (inEntity) {
            name += c;
        } else {
            out += c;
        }
    }
    if (inEntity) {
        out += '&';
        out += name;
    }
    return out;
}

// Escapes quote, backslash, slash and the five short control escapes, and copies all other bytes,
// UTF-8 included, unchanged.
std::string EscapeJson(std::string_view text) {
    std::string out;
    // The extra 8 bytes leave room for a few two-byte escapes before the string has to grow.
    out.reserve(text.size() + 8);
    for (char c : text) {
        switch (c) {
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '/':
                out += "\\/";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// `pending` records one unpaired backslash. A quote or slash is written as itself, dropping a
// pending backslash. A pair of backslashes gives one backslash, and b, f, n, r or t after a
// backslash give their control bytes. A backslash before any other byte, u included, is kept along
// with that byte. For example, a, backslash, backslash, n gives a, one backslash, then n.
std::string UnescapeJson(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending = false;
    for (char c : text) {
        if (c == '"' || c == '/') {
            out += c;
            pending = false;
        } else if (c == '\\') {
            if (pending) {
                out += '\\';
            }
            pending = !pending;
        } else if (pending && (c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't')) {
            out += c == 'b' ? '\b' : c == 'f' ? '\f' : c == 'n' ? '\n' : c == 'r' ? '\r' : '\t';
            pending = false;
        } else {
            if (pending) {
                out += '\\';
                pending = false;
            }
            out += c;
        }
    }
    // A lone trailing backslash is kept.
    if (pending) {
        out += '\\';
    }
    return out;
}

// The environment is read only by the first call that finds no cached name, so a SetAnsiCodePage
// before that call means it is never read. The reference returned points at the cached global.
const std::string& GetAnsiCodePage() {
    std::lock_guard<std::mutex> guard(g_codePageLock);
    if (g_ansiCodePage.empty()) {
        const char* name = std::getenv("SENTINEX_CODEPAGE");
        g_ansiCodePage = name && *name ? name : kDefaultAnsiCodePage;
    }
    return g_ansiCodePage;
}

void SetAnsiCodePage(const std::string& iconvName) {
    std::lock_guard<std::mutex> guard(g_codePageLock);
    g_ansiCodePage = iconvName.empty() ? kDefaultAnsiCodePage : iconvName;
}

namespace {

// Bytes that make up the character at the start of `in` in encoding `from`.
size_t CharacterLength(const char* in, size_t left, const char* from) {
    // Used only to step over a character that is being replaced. Encodings are recognised by exact
    // name: UTF-16LE steps one two-byte unit, and UTF-8 steps by its lead byte (0xE3 gives 3, a
    // stray continuation byte 0x80 gives 1, a length past the end of the input gives 1). Any other
    // encoding steps one byte.
    const std::string_view name(from);
    if (name == kUtf16) {
        return left >= 2 ? 2 : left;
    }
    if (name == kUtf8) {
        const auto lead = static_cast<unsigned char>(*in);
        const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        return length <= left ? length : 1;
    }
    return 1;
}

}  // namespace

bool ConvertCodePage(std::string_view text, const char* from, const char* to, std::string& out,
                     bool replaceInvalid) {
    out.clear();
    // Empty input succeeds without opening iconv, even for unknown encoding names.
    if (text.empty()) {
        return true;
    }
    IconvHandle cd(iconv_open(to, from));
    // iconv_open reports failure as (iconv_t)-1, not null; release keeps the deleter from closing
    // that value.
    if (cd.get() == reinterpret_cast<void*>(-1)) {
        cd.release();
        return false;
    }
    // Four output bytes per input byte plus 16 covers most conversions in one pass (10 input bytes
    // give 56); otherwise E2BIG doubles the buffer.
    std::string result(text.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    size_t written = 0;
    while (inLeft > 0) {
        // The output pointer is rebuilt from result.data() on each pass because a resize may move
        // the buffer. iconv has already advanced in and inLeft past what it converted, so a retry
        // resumes there.
        char* outPtr = result.data() + written;
        size_t outLeft = result.size() - written;
        const size_t rc = iconv(static_cast<iconv_t>(cd.get()), &in, &inLeft, &outPtr, &outLeft);
        // iconv advances outPtr even when it fails, so written counts the bytes produced before
        // the stop.
        written = static_cast<size_t>(outPtr - result.data());
        if (rc == static_cast<size_t>(-1)) {
            if (errno == E2BIG) {
                result.resize(result.size() * 2);
                continue;
            }
            if (!replaceInvalid) {
                return false;  // not valid in the source, or not representable in the target
            }
            // Like the platform converters: an unconvertible character becomes "?".
            const size_t skip = CharacterLength(in, inLeft, from);
            in += skip;
            inLeft -= skip;
            // The '?' needs one byte, so the buffer grows first when it is full.
            if (written + 1 > result.size()) {
                result.resize(result.size() * 2);
            }
            result[written++] = '?';
        }
    }
    // Let a stateful target encoding close its shift sequence.
    for (;;) {
        char* outPtr = result.data() + written;
        size_t outLeft = result.size() - written;
        const size_t rc =
            iconv(static_cast<iconv_t>(cd.get()), nullptr, nullptr, &outPtr, &outLeft);
        written = static_cast<size_t>(outPtr - result.data());
        // Null input asks iconv to write the target's reset sequence. E2BIG here also doubles the
        // buffer and retries; any other failure returns with `out` still empty.
        if (rc != static_cast<size_t>(-1)) {
            break;
        }
        if (errno != E2BIG) {
            return false;
        }
        result.resize(result.size() * 2);
    }
    // Drops the unused tail of the buffer. `out` is filled only here, so every false return leaves
    // it empty.
    result.resize(written);
    out = std::move(result);
    return true;
}

namespace {

// Always replaces invalid characters, so it fails only on an unknown encoding or a failed reset,
// and then yields an empty string.
std::string Convert(std::string_view text, const char* from, const char* to) {
    std::string out;
    ConvertCodePage(text, from, to, out, true);
    return out;
}

// Packs UTF-16LE bytes low byte first: 0x41 0x00 gives u'A'. An odd last byte is dropped.
std::u16string BytesToWide(const std::string& bytes) {
    std::u16string wide(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < wide.size(); ++i) {
        wide[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                        (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    }
    return wide;
}

// The inverse packing: 0xAC00 gives the bytes 0x00 then 0xAC.
std::string WideToBytes(std::u16string_view wide) {
    std::string bytes(wide.size() * 2, '\0');
    for (size_t i = 0; i < wide.size(); ++i) {
        bytes[2 * i] = static_cast<char>(wide[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(wide[i] >> 8);
    }
    return bytes;
}

}  // namespace

std::string Utf8ToMbcs(std::string_view utf8) {
    return Convert(utf8, kUtf8, GetAnsiCodePage().c_str());
}

std::string MbcsToUtf8(std::string_view mbcs) {
    return Convert(mbcs, GetAnsiCodePage().c_str(), kUtf8);
}

std::u16string MbcsToWide(std::string_view mbcs) {
    return BytesToWide(Convert(mbcs, GetAnsiCodePage().c_str(), kUtf16));
}

std::string WideToMbcs(std::u16string_view wide) {
    return Convert(WideToBytes(wide), kUtf16, GetAnsiCodePage().c_str());
}

std::u16string Utf8ToWide(std::string_view utf8) {
    return BytesToWide(Convert(utf8, kUtf8, kUtf16));
}

std::string WideToUtf8(std::u16string_view wide) {
    return Convert(WideToBytes(wide), kUtf16, kUtf8);
}

std::string ToLowerMbcs(std::string_view mbcs) {
    // In the double-byte code pages a lead byte (0x81 and above) is followed by
    // a trail byte that may look like an ASCII letter; it must stay as it is.
    // UTF-8 never has ASCII bytes inside a sequence, so the same walk is safe.
    std::string out(mbcs);
    // Only a code page named exactly UTF-8 or UTF8 is walked byte by byte. With any other name,
    // each byte of 0x81 or more is a lead byte whose next byte is skipped: in CP949 the bytes 0xB0
    // 0x41 stay as they are, while AB becomes ab.
    const bool doubleByte = GetAnsiCodePage() != kUtf8 && GetAnsiCodePage() != "UTF8";
    for (size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c >= 0x81 && doubleByte) {
            // A lead byte in the last position moves i past the end, which simply ends the loop.
            ++i;
        } else if (c >= 'A' && c <= 'Z') {
            out[i] = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}
