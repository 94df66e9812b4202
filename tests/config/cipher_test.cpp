/*
 * Checks the password cipher against values made by another implementation, then against itself. A
 * secret is turned into a key, and the key opens or makes texts of three hex fields joined by
 * colons: nonce, tag, ciphertext. Fixed texts pin the format and the key derivation, the fault
 * table pins the wording and order of errors, and the round trip covers fresh encryption, whose
 * output cannot be compared with a constant.
 */
#include "config/cipher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>

#include <string>

namespace quillmar::config {
namespace {

// Computed once, outside this code, with Python's hashlib.scrypt (salt
// "quire-harbor-glint", N=16384, r=8, p=1, 32 bytes) and AESGCM of the
// cryptography package, so a fault shared by encrypt and decrypt shows.
constexpr const char* kSecret = "correct horse battery staple";
constexpr const char* kSecretKeyHex = "170ff6f36958bf3d28f8a79eaac76570c41582868be5c85c070e45fafcdc45d3";
constexpr const char* kOtherSecretKeyHex = "26014d625d89583a1dcbe741e9789a875f6c299a73d772a5cb11053107ade758";
constexpr const char* kEmptySecretKeyHex = "cece7434d9bf311b148b8b3052e4a49b1bb959487fe2c8251b568e387b51d2a8";

// Nonce 00112233445566778899aabb.
constexpr const char* kPassword = "Tr0ub4dor&3 \u2014 p\u00e4ssw\u00f6rd";
// The tag stands before the ciphertext, although AESGCM in Python returns it at the end. The 52
// digits of the last field are the 26 UTF-8 bytes of kPassword, since GCM adds no padding.
constexpr const char* kStored =
    "00112233445566778899aabb:22b85b577f052280a3231e1b886ff2cb:"
    "5496c1618c380bfb3a28d4bfa5c2bb35b2c355ebf94124977265";
// An empty password has no ciphertext, but the second colon stays.
constexpr const char* kStoredEmpty = "00112233445566778899aabb:6c2798de9f5f4ff80b271d0c5334fd9e:";
// A 16-byte nonce: texts with other nonce sizes still open.
constexpr const char* kStored16 =
    "000102030405060708090a0b0c0d0e0f:0ada723cc7cfd75315e17e0280408c86:1c8724937dc721739d";

std::string hex(const Key& k) {
    std::string out;
    // Two digits per byte keep leading zeros, which the comparison with fixed texts needs.
    for (auto b : k) out += fmt::format("{:02x}", b);
    return out;
}

std::string upper(std::string s) {
    // toupper is undefined for negative char values, hence the cast; colons pass through
    // unchanged.
    for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Lower-case hex fields of 24, 32 and bodyDigits digits.
bool storedForm(const std::string& text, size_t bodyDigits) {
    // An empty field passes, as the body of an empty password must.
    auto lowerHex = [](std::string_view f) {
        return f.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    };
    std::string_view t = text;
    // The colons sit at 24 and at 24 + 1 + 32 = 57. The size is compared first, so the indexing
    // and the substr calls stay in range.
    if (t.size() != 24 + 1 + 32 + 1 + bodyDigits || t[24] != ':' || t[57] != ':') return false;
    return lowerHex(t.substr(0, 24)) && lowerHex(t.substr(25, 32)) && lowerHex(t.substr(58));
}

Key key(const char* secret) {
    auto k = deriveKey(secret);
    // ASSERT_TRUE needs a void function, so a failed derivation is recorded here and the test goes
    // on with a value-initialised key.
    EXPECT_TRUE(k.has_value());
    return k.value_or(Key{});
}

TEST(CipherKey, MatchesIndependentScrypt) {
    EXPECT_EQ(hex(key(kSecret)), kSecretKeyHex);
    EXPECT_EQ(hex(key("another-secret")), kOtherSecretKeyHex);
    EXPECT_EQ(hex(key("")), kEmptySecretKeyHex);
}

TEST(CipherDecrypt, OpensTextsMadeElsewhere) {
    const Key k = key(kSecret);
    struct Case {
        const char* name;
        std::string stored;
        std::string want;
    } cases[] = {
        {"utf8 password", kStored, kPassword},
        {"upper-case hex", upper(kStored), kPassword},
        {"empty password", kStoredEmpty, ""},
        {"16-byte nonce", kStored16, "imap-pass"},
    };
    for (const auto& c : cases) {
        auto got = decryptPassword(k, c.stored);
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

// The checks run in this order: number of fields, hex of all fields, nonce length, authentication.
// Only the first two colons split the text, so a third one stays in the last field and is reported
// there as a bad digit.
TEST(CipherDecrypt, ReportsEachFaultInOrder) {
    const Key k = key(kSecret);
    const std::string nonce = "00112233445566778899aabb";
    const std::string tag = "22b85b577f052280a3231e1b886ff2cb";
    const std::string body = "5496c1618c380bfb3a28d4bfa5c2bb35b2c355ebf94124977265";
    std::string tampered = kStored;
    // The last digit is swapped for another valid one, so the text passes the hex check and fails
    // at authentication.
    tampered.back() = tampered.back() == '5' ? '6' : '5';

    struct Case {
        const char* name;
        std::string stored;
        std::string error;
    } cases[] = {
        {"empty text", "", "invalid encrypted password format"},
        {"two parts", nonce + ":" + tag, "invalid encrypted password format"},
        {"four parts: third field holds a colon", nonce + ":" + tag + ":" + body + ":00", "invalid byte: U+003A ':'"},
        {"odd nonce", "001:" + tag + ":" + body, "odd length hex string"},
        {"bad digit", nonce + ":" + tag + ":" + "zz", "invalid byte: U+007A 'z'"},
        // A bad digit is named even when the length is odd as well.
        {"bad odd last digit", nonce + ":" + tag + "g:" + body, "invalid byte: U+0067 'g'"},
        // Hex is checked before the nonce is looked at.
        {"empty nonce and bad hex", ":" + tag + ":x", "invalid byte: U+0078 'x'"},
        {"empty nonce", ":" + tag + ":" + body, "cipher: the nonce can't have zero length"},
        {"tampered ciphertext", tampered, "cipher: message authentication failed"},
        {"tag cut short", nonce + ":" + tag.substr(0, 30) + ":", "cipher: message authentication failed"},
        {"no tag at all", nonce + "::", "cipher: message authentication failed"},
    };
    for (const auto& c : cases) {
        auto got = decryptPassword(k, c.stored);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().message, c.error) << c.name;
    }
}

TEST(CipherDecrypt, OtherSecretFailsAuthentication) {
    auto got = decryptPassword(key("another-secret"), kStored);
    ASSERT_FALSE(got.has_value());
    // A wrong key gives the same message as a damaged text; GCM cannot tell them apart.
    EXPECT_EQ(got.error().message, "cipher: message authentication failed");
}

TEST(CipherEncrypt, FreshNonceEachTimeAndStoredForm) {
    const Key k = key(kSecret);
    const std::string password = kPassword;
    auto a = encryptPassword(k, password);
    auto b = encryptPassword(k, password);
    ASSERT_TRUE(a && b);
    // Equal passwords give different texts because the nonce is drawn anew for each call.
    EXPECT_NE(*a, *b);
    for (const auto& text : {*a, *b}) {
        // size() counts bytes, not characters, and each byte takes two digits: 26 give 52.
        EXPECT_TRUE(storedForm(text, password.size() * 2)) << text;
        auto back = decryptPassword(k, text);
        ASSERT_TRUE(back.has_value()) << back.error().message;
        EXPECT_EQ(*back, password);
    }

    auto empty = encryptPassword(k, "");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(storedForm(*empty, 0)) << *empty;
    EXPECT_EQ(decryptPassword(k, *empty).value_or("not opened"), "");
}

}  // namespace
}  // namespace quillmar::config
