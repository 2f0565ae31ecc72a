// Base64Decode on any text; whatever it accepts must encode back to a text
// that decodes to the same bytes, and any bytes must survive a round trip.
//
// Input: the text to decode (and, as bytes, the data of the round trip).

#include <string>

#include "foundation/base64.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::AsText(data, size);
    std::string decoded;
    const int count = Base64Decode(text, decoded);
    if (count < 0) {
        if (!decoded.empty()) {
            __builtin_trap();  // a refused text leaves `out` empty
        }
    } else {
        if (static_cast<size_t>(count) != decoded.size()) {
            __builtin_trap();
        }
        std::string again;
        if (Base64Decode(Base64Encode(decoded), again) != count || again != decoded) {
            __builtin_trap();
        }
    }
    std::string back;
    if (Base64Decode(Base64Encode(text), back) != static_cast<int>(size) || back != text) {
        __builtin_trap();
    }
    return 0;
}
