#pragma once
// The stored form of every password: ARIA-192 in ECB mode over the
// zero-padded text, then Base64. Equal passwords give equal stored text.
//
// The key is a process setting whose default is the built-in 24-character key;
// settings written with one key can only be read with the same key.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The ARIA block cipher (RFC 5794) for one direction and one key.
class Aria {
  public:
    static constexpr size_t kBlockSize = 16;

    // Sets up for encryption or decryption with a key of 128, 192 or 256 bits.
    // `Valid` tells whether the set-up succeeded.
    Aria(std::string_view key, bool encrypt);
    virtual ~Aria();
    Aria(const Aria&) = delete;
    Aria& operator=(const Aria&) = delete;

    bool Valid() const { return context_ != nullptr; }
    // Transforms one 16-byte block. False when the cipher is not set up.
    bool Crypt(const uint8_t* in, uint8_t* out);
    int Rounds() const { return rounds_; }

  private:
    struct Context;
    std::unique_ptr<Context> context_;
    int rounds_ = 0;
};

inline constexpr std::string_view kDefaultPasswordKey = "Qelt!Sentinex#Pw0rd$2024";

// The key in use (default kDefaultPasswordKey). Must be 24 bytes; others are refused.
bool SetPasswordKey(std::string_view key);
std::string GetPasswordKey();

std::string EncryptPassword(std::string_view text);
// The password, or empty when `text` is not a stored password.
std::string DecryptPassword(std::string_view text);
