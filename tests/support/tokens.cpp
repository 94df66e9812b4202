/*
 * Builds signed tokens from JSON: header and claims are dumped, base64url-encoded and joined with
 * a dot, and the HMAC of exactly that text is encoded as the third part. unb64url() turns one such
 * part back into bytes.
 */
#include "support/tokens.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

namespace quillmar::test {

std::string b64url(std::string_view in) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes: 5 bytes need 8 + 1, and dropping the padding leaves 7 characters.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

std::string unb64url(std::string s) {
    for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (s.size() % 4) s.push_back('=');
    std::string out(s.size(), '\0');
    // EVP_DecodeBlock counts padding as zero bytes, so one byte is dropped for each '=' below: 7
    // characters are padded to 8, decode to 6 bytes and end as 5.
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    out.resize(static_cast<size_t>(n));
    while (!s.empty() && s.back() == '=') s.pop_back(), out.pop_back();
    return out;
}

std::string makeToken(const nlohmann::json& header, const nlohmann::json& claims, const std::string& secret,
                      const EVP_MD* md) {
    std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
    if (!md) return input + ".";
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &len);
    return input + "." + b64url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string tokenExpiringIn(const std::string& email, const std::string& secret, int seconds) {
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
    // A negative `seconds` gives a token that has already expired.
    return makeToken({{"alg", "HS256"}, {"typ", "JWT"}}, {{"email", email}, {"exp", now + seconds}, {"iat", now}},
                     secret, EVP_sha256());
}

}  // namespace quillmar::test
