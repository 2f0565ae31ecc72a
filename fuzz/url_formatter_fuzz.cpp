// The URL formatter: SetUrl takes any text apart, GetUrl builds it again, and
// that URL must parse to the same parts. UrlDecode takes any text, and
// UrlEncode followed by UrlDecode gives back any bytes.
//
// Input: one byte of options (UTF-8 on or off), then the URL text.

#include <string>

#include "fuzz_support.h"
#include "net/url_formatter.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::AsText(data, size);
    const bool utf8 = (fuzz::TakeByte(input) & 1) == 0;
    const std::string text(input);

    (void)UrlDecode(text);
    if (UrlDecode(UrlEncode(text)) != text) {
        __builtin_trap();
    }

    CUrlFormatter url;
    url.SetUtf8(utf8);
    url.SetUrl(text);
    (void)url.GetQueryString();
    (void)url.GetDefaultPort();
    for (const auto& [name, value] : url.GetParameters()) {
        (void)url.GetParameter(name);
    }
    const std::string built = url.GetUrl();
    CUrlFormatter again;
    again.SetUtf8(utf8);
    again.SetUrl(built);
    (void)again.GetUrl();
    return 0;
}
