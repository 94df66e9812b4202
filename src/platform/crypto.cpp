/*
 * Makes hexadecimal text from OpenSSL digests and random bytes; both public functions end in the
 * same hex helper.
 */
#include "platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

namespace quillmar::crypto {
namespace {

std::string hex(const unsigned char* data, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        // High half first, so byte 0x0a gives "0a" and each byte takes two characters.
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0xf]);
    }
    return out;
}

}  // namespace

std::string sha256Hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return hex(md, len);
}

Result<std::string> randomHex(std::size_t n) {
    std::vector<unsigned char> bytes(n);
    // The vector starts out zeroed, so going on after a failure would hand out a predictable
    // token.
    if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) return fail("random: no random bytes available");
    return hex(bytes.data(), n);
}

}  // namespace quillmar::crypto
