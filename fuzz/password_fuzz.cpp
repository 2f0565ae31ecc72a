// DecryptPassword on any stored text, and the round trip of any password
// without zero bytes (the cipher pads with zeros, so a zero ends the text).
//
// Input: the stored text (and, cut at its first zero byte, the password).

#include <string>

#include "foundation/password_cipher.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::AsText(data, size);
    (void)DecryptPassword(text);

    const std::string_view password = text.substr(0, text.find('\0'));
    const std::string stored = EncryptPassword(password);
    if (!password.empty() && DecryptPassword(stored) != password) {
        __builtin_trap();
    }
    return 0;
}
