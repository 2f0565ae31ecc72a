#pragma once
// Base64 with the standard alphabet and "=" padding, no line breaks.

#include <cstddef>
#include <string>
#include <string_view>

std::string Base64Encode(const void* data, size_t length);
inline std::string Base64Encode(std::string_view bytes) {
    return Base64Encode(bytes.data(), bytes.size());
}
// Decodes `text` into `out`. Returns the byte count, or -1 (with `out` empty)
// when the text is not valid Base64. Anything after the first padded group is
// ignored.
int Base64Decode(std::string_view text, std::string& out);
