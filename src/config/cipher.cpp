/*
 * Derives the AES key from the session secret and seals or opens passwords as three hex fields.
 * Both directions share gcm for context setup and the hex helpers for the text form. The stored
 * order is nonce, tag, ciphertext, so decryption puts the tag back behind the ciphertext before
 * splitting the two by length. Failures come back as errors, and no plaintext is returned until
 * its tag has been verified.
 */
#include "config/cipher.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

namespace quillmar::config {
namespace {

// These three costs feed straight into the derived key: changing one yields a different key, and
// passwords sealed under the old one no longer open.
constexpr uint64_t kScryptN = 16384;
constexpr uint64_t kScryptR = 8;
constexpr uint64_t kScryptP = 1;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using Bytes = std::vector<unsigned char>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string toHex(const Bytes& b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(b.size() * 2);
    for (unsigned char c : b) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0f]);
    }
    return out;
}

int hexValue(unsigned char c) {
    // Both cases are accepted although toHex writes lower case only; -1 marks a byte that is not a
    // hex digit.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "invalid byte: U+0067 'g'"; the character is shown only when printable.
Error invalidByte(unsigned char c) {
    std::string shown;
    if (c >= 0x20 && c < 0x7f) {
        shown = fmt::format(" '{}'", char(c));
    } else if (c >= 0xa1 && c != 0xad) {  // printable Latin-1, as UTF-8
        // Splits the code into two UTF-8 bytes: 0xe9 becomes 0xc0 | 3 = 0xc3 and 0x80 | 0x29 =
        // 0xa9.
        shown = fmt::format(" '{}{}'", char(0xc0 | (c >> 6)), char(0x80 | (c & 0x3f)));
    }
    return Error{fmt::format("invalid byte: U+{:04X}{}", unsigned(c), shown)};
}

Result<Bytes> fromHex(std::string_view s) {
    Bytes out;
    out.reserve(s.size() / 2);
    size_t i = 0;
    // Takes whole pairs only and leaves i on a lone last digit, if there is one. "abc" therefore
    // ends as an odd length, while "abg" names the bad byte g.
    for (; i + 1 < s.size(); i += 2) {
        int hi = hexValue(s[i]);
        if (hi < 0) return std::unexpected(invalidByte(s[i]));
        int lo = hexValue(s[i + 1]);
        if (lo < 0) return std::unexpected(invalidByte(s[i + 1]));
        // For "a3" this is 10 << 4 | 3 = 163.
        out.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    if (i < s.size()) {
        // A bad last digit says more than the length does.
        if (hexValue(s[i]) < 0) return std::unexpected(invalidByte(s[i]));
        return fail("odd length hex string");
    }
    return out;
}

Result<CipherCtx> gcm(const Key& key, const Bytes& nonce, bool encrypt) {
    if (nonce.empty()) return fail("cipher: the nonce can't have zero length");
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return fail("cipher: out of memory");
    int ivLen = static_cast<int>(nonce.size());
    // The order matters: the cipher is chosen first, then the nonce length is set, and only then
    // are key and nonce loaded. Loading the nonce earlier would read it at GCM's default length of
    // 12 bytes, which is wrong for stored nonces of another size.
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, ivLen, nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt) != 1)
        return fail(fmt::format("cipher: cannot set up AES-GCM with a {}-byte nonce", nonce.size()));
    return ctx;
}

}  // namespace

Result<Key> deriveKey(std::string_view secret) {
    Key key{};
    // maxmem 0 is OpenSSL's 32 MiB limit; these parameters need about 16 MiB.
    if (EVP_PBE_scrypt(secret.data(), secret.size(), reinterpret_cast<const unsigned char*>(kKeySalt.data()),
                       kKeySalt.size(), kScryptN, kScryptR, kScryptP, 0, key.data(), key.size()) != 1)
        return fail("scrypt: key derivation failed");
    return key;
}

Result<std::string> encryptPassword(const Key& key, std::string_view password) {
    Bytes nonce(kNonceSize);
    // The nonce must not repeat under one key: reuse in GCM exposes relations between plaintexts
    // and weakens the tag. Hence a failure of the random source ends the call instead of going on
    // with the zero-filled buffer.
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return fail("random: no nonce available");
    QM_TRY_ASSIGN(auto ctx, gcm(key, nonce, true));

    Bytes sealed(password.size());
    int n = 0;
    int total = 0;
    // An empty vector may have a null data pointer, and OpenSSL takes a null output as a request
    // to add authenticated data. An empty password therefore skips the update and ends up with an
    // empty third field.
    if (!password.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), sealed.data(), &n, reinterpret_cast<const unsigned char*>(password.data()),
                              static_cast<int>(password.size())) != 1)
            return fail("cipher: encryption failed");
        total = n;
    }
    // GCM adds no padding, so this writes no bytes, but it completes the tag, which can only be
    // fetched afterwards.
    if (EVP_EncryptFinal_ex(ctx.get(), sealed.data() + total, &n) != 1) return fail("cipher: encryption failed");
    Bytes tag(kTagSize);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag.data()) != 1)
        return fail("cipher: encryption failed");
    // An 8-byte password gives 24 + 1 + 32 + 1 + 16 = 74 characters.
    return toHex(nonce) + ":" + toHex(tag) + ":" + toHex(sealed);
}

Result<std::string> decryptPassword(const Key& key, std::string_view stored) {
    // At most three fields: any further colon belongs to the third.
    auto first = stored.find(':');
    // When the first search fails, npos is carried over, so one check covers both missing colons.
    // An extra colon lands in the third field and is then refused by fromHex.
    auto second = first == std::string_view::npos ? first : stored.find(':', first + 1);
    if (second == std::string_view::npos) return fail("invalid encrypted password format");

    QM_TRY_ASSIGN(auto nonce, fromHex(stored.substr(0, first)));
    QM_TRY_ASSIGN(auto tagPart, fromHex(stored.substr(first + 1, second - first - 1)));
    QM_TRY_ASSIGN(auto body, fromHex(stored.substr(second + 1)));

    QM_TRY_ASSIGN(auto ctx, gcm(key, nonce, false));

    // The sealed text is ciphertext then tag; the tag is its last 16 bytes
    // whatever the split between the two fields.
    Bytes sealed = std::move(body);
    sealed.insert(sealed.end(), tagPart.begin(), tagPart.end());
    const std::string authFailed = "cipher: message authentication failed";
    if (sealed.size() < kTagSize) return fail(authFailed);
    // A 16-byte tag field and an 8-byte body make 24 bytes, so ctLen is 8. The check above keeps
    // this subtraction from wrapping.
    size_t ctLen = sealed.size() - kTagSize;

    std::string plain(ctLen, '\0');
    int n = 0;
    if (ctLen > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, sealed.data(),
                                       static_cast<int>(ctLen)) != 1)
        return fail(authFailed);
    // The expected tag must be set before the final step, which compares it with the computed one.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), sealed.data() + ctLen) != 1)
        return fail(authFailed);
    int fin = 0;
    unsigned char scratch[16];
    // Fails when the key, nonce, ciphertext or tag does not match. The bytes already in plain are
    // unverified until this succeeds, so they are dropped on failure.
    if (EVP_DecryptFinal_ex(ctx.get(), scratch, &fin) != 1) return fail(authFailed);
    return plain;
}

}  // namespace quillmar::config
