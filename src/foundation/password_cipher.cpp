/*
 * Turns passwords into their stored form and back. EncryptPassword zero-pads the text to whole
 * 16-byte blocks, encrypts each block on its own with an Aria object keyed by the current process
 * key, and Base64-encodes the result. DecryptPassword reverses these steps and cuts the text at
 * its first zero byte. The key is one mutex-guarded global: SetPasswordKey replaces it and
 * GetPasswordKey returns a copy, so each call works with one consistent key.
 */
#include "foundation/password_cipher.h"

#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <vector>

#include "foundation/base64.h"

namespace {

// SetPasswordKey refuses any key that is not exactly this many bytes long.
constexpr size_t kPasswordKeyLength = 24;  // ARIA-192

std::mutex g_keyLock;
std::string g_passwordKey(kDefaultPasswordKey);  // guarded by g_keyLock

// Maps a key length in bytes to the matching OpenSSL ARIA ECB cipher. Any other length gives null,
// which leaves the Aria object without a context.
const EVP_CIPHER* AriaEcb(size_t keyBytes) {
    switch (keyBytes) {
        case 16:
            return EVP_aria_128_ecb();
        case 24:
            return EVP_aria_192_ecb();
        case 32:
            return EVP_aria_256_ecb();
        default:
            return nullptr;
    }
}

}  // namespace

struct Aria::Context {
    EVP_CIPHER_CTX* ctx = nullptr;
    ~Context() { EVP_CIPHER_CTX_free(ctx); }
};

// Any failure makes the constructor return early with context_ still null, so Valid is false and
// every Crypt call fails. The context is moved in only after set-up and padding-off both succeed.
Aria::Aria(std::string_view key, bool encrypt) {
    const EVP_CIPHER* cipher = AriaEcb(key.size());
    if (!cipher) {
        return;
    }
    auto context = std::make_unique<Context>();
    context->ctx = EVP_CIPHER_CTX_new();
    // Padding is turned off so that each 16-byte update yields its 16-byte result at once. The
    // callers add the zero padding themselves.
    if (!context->ctx ||
        EVP_CipherInit_ex(context->ctx, cipher, nullptr,
                          reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                          encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(context->ctx, 0) != 1) {
        return;
    }
    // These are the ARIA round counts by key size: 12 for 128-bit, 14 for 192-bit and 16 for
    // 256-bit keys.
    rounds_ = key.size() == 16 ? 12 : key.size() == 24 ? 14 : 16;
    context_ = std::move(context);
}

Aria::~Aria() = default;

bool Aria::Crypt(const uint8_t* in, uint8_t* out) {
    if (!context_) {
        return false;
    }
    // ECB carries no state between blocks, so blocks can be fed one at a time. A call succeeds
    // only when OpenSSL reports exactly one block written.
    int length = 0;
    return EVP_CipherUpdate(context_->ctx, out, &length, in, static_cast<int>(kBlockSize)) == 1 &&
           length == static_cast<int>(kBlockSize);
}

bool SetPasswordKey(std::string_view key) {
    if (key.size() != kPasswordKeyLength) {
        return false;
    }
    std::lock_guard<std::mutex> guard(g_keyLock);
    g_passwordKey = key;
    return true;
}

std::string GetPasswordKey() {
    std::lock_guard<std::mutex> guard(g_keyLock);
    return g_passwordKey;
}

std::string EncryptPassword(std::string_view text) {
    // Zero padding to the next multiple of 16 above the length: at least one
    // zero byte always follows the text.
    const size_t padded = text.size() - text.size() % Aria::kBlockSize + Aria::kBlockSize;
    // For example, a 16-byte text gives 32 bytes, and an empty text gives one block of 16 zero
    // bytes.
    std::vector<uint8_t> plain(padded, 0);
    std::copy(text.begin(), text.end(), plain.begin());
    std::vector<uint8_t> cipher(padded, 0);
    // A failed set-up shows on the first Crypt call, which makes the whole result empty.
    Aria aria(GetPasswordKey(), true);
    for (size_t at = 0; at < padded; at += Aria::kBlockSize) {
        if (!aria.Crypt(plain.data() + at, cipher.data() + at)) {
            return {};
        }
    }
    return Base64Encode(cipher.data(), cipher.size());
}

std::string DecryptPassword(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    std::string cipher;
    const int count = Base64Decode(text, cipher);
    // The decoded count must be a positive whole number of blocks; anything else is not a stored
    // password.
    if (count <= 0 || count % static_cast<int>(Aria::kBlockSize) != 0) {
        return {};
    }
    std::string plain(cipher.size(), '\0');
    Aria aria(GetPasswordKey(), false);
    for (size_t at = 0; at < cipher.size(); at += Aria::kBlockSize) {
        if (!aria.Crypt(reinterpret_cast<const uint8_t*>(cipher.data() + at),
                        reinterpret_cast<uint8_t*>(plain.data() + at))) {
            return {};
        }
    }
    // Cutting at the first zero byte drops the padding. If there is no zero byte, the whole
    // decrypted text is returned.
    return plain.substr(0, plain.find('\0'));
}
