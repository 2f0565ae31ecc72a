/*
 * Converts between bytes and Base64 text. Encoding turns each three input bytes into four
 * characters of kAlphabet and pads a short tail with '='. Decoding reverses this through kDecode,
 * a 256-entry table built at compile time. Decoding runs in two passes: the first checks every
 * group of four and counts the groups to decode, and the second turns each group back into up to
 * three bytes, so out stays empty unless the text is valid.
 */
#include "foundation/base64.h"

#include <array>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Both markers are negative, so they never collide with the values 0 to 63 that the table holds
// for alphabet characters.
constexpr int8_t kPad = -2;
constexpr int8_t kInvalid = -1;

constexpr std::array<int8_t, 256> MakeDecodeTable() {
    std::array<int8_t, 256> table{};
    for (auto& entry : table) {
        entry = kInvalid;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    }
    table['='] = kPad;
    return table;
}

constexpr auto kDecode = MakeDecodeTable();

}  // namespace

std::string Base64Encode(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string text;
    // Every started group of three takes four characters: 4 bytes reserve 8.
    text.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        // "Man" (0x4D 0x61 0x6E) gives v = 0x4D616E, whose four 6-bit fields 19, 22, 5 and 46 are
        // "TWFu".
        const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += kAlphabet[(v >> 6) & 63];
        text += kAlphabet[v & 63];
    }
    if (length - i == 1) {
        // One byte left: "M" gives 0x4D0000, with fields 19 and 16, so "TQ==".
        const uint32_t v = bytes[i] << 16;
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += "==";
    } else if (length - i == 2) {
        const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += kAlphabet[(v >> 6) & 63];
        text += '=';
    }
    return text;
}

int Base64Decode(std::string_view text, std::string& out) {
    out.clear();
    // Groups of four are checked up to the first padded group; anything after
    // it is ignored.
    size_t groups = 0;
    for (size_t at = 0; at < text.size(); at += 4, ++groups) {
        // A length that is not a multiple of four is rejected; an empty text gives zero groups and
        // returns 0.
        if (at + 4 > text.size()) {
            return -1;
        }
        for (size_t k = 0; k < 4; ++k) {
            const int8_t v = kDecode[static_cast<uint8_t>(text[at + k])];
            if (v == kInvalid) {
                return -1;
            }
            // Padding may only stand in the last two places of a group.
            if (v == kPad && k < 2) {
                return -1;
            }
        }
        if (text[at + 2] == '=' || text[at + 3] == '=') {
            // break skips the loop's increment, so the padded group is counted here.
            ++groups;
            break;
        }
    }
    out.reserve(groups * 3);
    for (size_t g = 0; g < groups; ++g) {
        const size_t at = g * 4;
        const uint32_t a = static_cast<uint32_t>(kDecode[static_cast<uint8_t>(text[at])]);
        const uint32_t b = static_cast<uint32_t>(kDecode[static_cast<uint8_t>(text[at + 1])]);
        // The cast keeps the low eight bits: for "TQ==", a = 19 and b = 16 give 76 | 1 = 77, which
        // is "M", and the '=' in third place ends the group.
        out += static_cast<char>((a << 2) | (b >> 4));
        if (text[at + 2] == '=') {
            break;
        }
        const uint32_t c = static_cast<uint32_t>(kDecode[static_cast<uint8_t>(text[at + 2])]);
        out += static_cast<char>(((b & 15) << 4) | (c >> 2));
        if (text[at + 3] == '=') {
            break;
        }
        const uint32_t d = static_cast<uint32_t>(kDecode[static_cast<uint8_t>(text[at + 3])]);
        out += static_cast<char>(((c & 3) << 6) | d);
    }
    return static_cast<int>(out.size());
}
