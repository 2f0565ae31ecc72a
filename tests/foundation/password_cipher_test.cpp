/*
 * Tests Base64 coding, the ARIA block cipher and the password storage built on them.
 * EncryptPassword zero-pads the text, encrypts it block by block with ARIA under the current
 * password key, and Base64-encodes the result. DecryptPassword reverses these steps and gives an
 * empty string for input that is not a stored password. The key is a process-wide setting, so
 * tests that change it restore the default before they finish.
 */
#include "foundation/password_cipher.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/base64.h"

namespace {

std::string FromHex(std::string_view hex) {
    std::string bytes;
    // Reads two hex digits at a time; an odd final digit is ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return bytes;
}

}  // namespace

TEST(Base64Test, EncodesAndDecodes) {
    struct Case {
        const char* bytes;
        const char* text;
    } cases[] = {{"abc", "YWJj"},
                 {"ab", "YWI="},
                 {"a", "YQ=="},
                 {"", ""},
                 {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="}};
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Encode(std::string_view(c.bytes)), c.text);
        std::string out;
        // Base64Decode returns the number of decoded bytes and fills out with them.
        EXPECT_EQ(Base64Decode(c.text, out), static_cast<int>(strlen(c.bytes)));
        EXPECT_EQ(out, c.bytes);
    }
}

TEST(Base64Test, RejectsMalformedText) {
    // Line breaks, spaces, foreign characters, misplaced or short padding and lengths that are not
    // a multiple of four all give -1. The output is also cleared, so no leftover value is kept.
    for (const char* bad : {"YWJj\n", "YWJ", "YW Jj", "YWJj!AAA", "=AAA", "A=AA", "YQ=", "Y"}) {
        std::string out = "stale";
        EXPECT_EQ(Base64Decode(bad, out), -1) << bad;
        EXPECT_TRUE(out.empty()) << bad;
    }
    std::string out;
    EXPECT_EQ(Base64Decode("YQ==garbage!", out), 1);  // after the padded group nothing counts
    EXPECT_EQ(out, "a");
}

TEST(AriaTest, ReproducesTheAria192Vector) {
    const std::string key = FromHex("000102030405060708090a0b0c0d0e0f1011121314151617");
    const std::string plain = FromHex("00112233445566778899aabbccddeeff");
    const std::string expected = FromHex("26449c1805dbe7aa25a468ce263a9e79");
    Aria encrypt(key, true);
    ASSERT_TRUE(encrypt.Valid());
    // A 24-byte key selects 14 rounds.
    EXPECT_EQ(encrypt.Rounds(), 14);
    std::string out(16, '\0');
    ASSERT_TRUE(encrypt.Crypt(reinterpret_cast<const uint8_t*>(plain.data()),
                              reinterpret_cast<uint8_t*>(out.data())));
    EXPECT_EQ(out, expected);
    Aria decrypt(key, false);
    std::string back(16, '\0');
    ASSERT_TRUE(decrypt.Crypt(reinterpret_cast<const uint8_t*>(out.data()),
                              reinterpret_cast<uint8_t*>(back.data())));
    EXPECT_EQ(back, plain);
    // A key of the wrong length leaves the cipher invalid instead of being padded or cut.
    EXPECT_FALSE(Aria("short", true).Valid());
}

TEST(PasswordCipherTest, StoredFormLengthsAndRoundTrip) {
    struct Case {
        std::string text;
        // Stored lengths show at least one padding zero byte: up to 15 bytes of text fill one
        // 16-byte block, which Base64 turns into 24 characters. Sixteen bytes need two blocks, or
        // 32 bytes, giving 44 characters.
        size_t storedLength;
    } cases[] = {{"", 24},
                 {std::string(15, 'p'), 24},
                 {std::string(16, 'p'), 44},
                 {"s3cret!", 24},
                 {"\xB0\xE6\xBA\xB8 password", 24}};
    for (const auto& c : cases) {
        const std::string stored = EncryptPassword(c.text);
        EXPECT_EQ(stored.size(), c.storedLength) << c.text;
        EXPECT_EQ(EncryptPassword(c.text), stored) << "the same text gives the same stored form";
        EXPECT_EQ(DecryptPassword(stored), c.text);
    }
}

// Settings files written by every earlier version hold these stored forms
// (ARIA-192-ECB under the default key, zero padding, Base64; the same as
// `openssl enc -aria-192-ecb -nopad` gives): a change of cipher, mode,
// padding or encoding would make their passwords unreadable.
TEST(PasswordCipherTest, StoredFormsOfTheDefaultKeyAreFixed) {
    // These stored forms depend on the default key; a test that changed the key and left it would
    // break every case here.
    ASSERT_EQ(GetPasswordKey(), kDefaultPasswordKey);
    struct Case {
        std::string text;
        const char* stored;
    } cases[] = {
        {"", "yeyBhwPKdyUWfeo5sTwSuw=="},
        {"s3cret!", "5U1mirS75FU0owoJdwFNbQ=="},
        {"Sixteen bytes!!!x", "ht0X3VTwOwl0kFDM+UL2xRUbpgmic56gTipT3lY5ehc="},
        {"\xB0\xE6\xBA\xB8 1234", "IT7raa0DpW3KyjHuJ1a+4A=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncryptPassword(c.text), c.stored) << c.text;
        EXPECT_EQ(DecryptPassword(c.stored), c.text) << c.stored;
    }
}

TEST(PasswordCipherTest, RejectsWhatIsNoStoredPassword) {
    // Twenty bytes is not a whole number of 16-byte blocks, so it decodes as Base64 but still
    // cannot be a stored password.
    const std::string twentyBytes = Base64Encode(std::string(20, 'x'));
    for (const std::string& bad :
         {std::string(), std::string("not base64!"), twentyBytes, std::string("====")}) {
        EXPECT_EQ(DecryptPassword(bad), "") << bad;
    }
}

TEST(PasswordCipherTest, KeyIsASetting) {
    EXPECT_EQ(GetPasswordKey(), kDefaultPasswordKey);
    EXPECT_EQ(kDefaultPasswordKey.size(), 24u);
    const std::string stored = EncryptPassword("secret");
    EXPECT_FALSE(SetPasswordKey("too short"));
    ASSERT_TRUE(SetPasswordKey("ABCDEFGHIJKLMNOPQRSTUVWX"));
    EXPECT_NE(EncryptPassword("secret"), stored);
    EXPECT_NE(DecryptPassword(stored), "secret");
    // Restoring the default key both checks the old stored form decrypts again and leaves the
    // process-wide key as the other tests expect.
    ASSERT_TRUE(SetPasswordKey(kDefaultPasswordKey));
    EXPECT_EQ(DecryptPassword(stored), "secret");
}
