// The server's reading of a Digest Authorization header value, then the
// check of the parsed answer (which must refuse every nonce this process did
// not issue) and the parameter lookup on its own.
//
// Input: the header value.

#include <string>

#include "fuzz_support.h"
#include "net/http_digest.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string header(fuzz::AsText(data, size));
    DigestCredentials credentials;
    if (ParseDigestAuthorization(header, credentials)) {
        if (credentials.username.empty() ||
            credentials.username.size() >= DigestCredentials::kUsernameSize ||
            credentials.uri.size() >= DigestCredentials::kUriSize ||
            credentials.nonce.size() >= DigestCredentials::kNonceSize) {
            __builtin_trap();  // a field beyond its limit was accepted
        }
        if (VerifyDigestResponse(credentials, "POST", "secret")) {
            __builtin_trap();  // no nonce was ever issued here
        }
    }
    std::string value;
    GetAuthParam(header, "realm=\"", value, "\"", DigestCredentials::kRealmSize);
    GetAuthParam(header, "nc=", value, ", \r\n", 16);
    return 0;
}
