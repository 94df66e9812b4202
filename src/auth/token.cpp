/*
 * Signs session tokens and checks them, with a per-thread memo between the two halves of the
 * check. resolveEmail calls verifyToken, which gets the parsed token from signedToken; on a memo
 * miss verifySignature tests form, method and signature and extracts the claims. None of that
 * looks at the clock, which is what makes its result fit to keep, and verifyToken compares the
 * times on each call.
 */
#include "auth/token.h"

#include <fmt/format.h>
#include <jwt.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace quillmar::auth {
namespace {

using Json = nlohmann::json;
using std::chrono::sys_seconds;

// Lets JwtPtr release the library's handle on every early return.
struct JwtFree {
    void operator()(jwt_t* j) const { jwt_free(j); }
};
using JwtPtr = std::unique_ptr<jwt_t, JwtFree>;

std::string errnoText(int rc) { return std::strerror(rc); }

sys_seconds nowSeconds() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// Unpadded base64url, as the compact form uses it; anything else is refused.
std::optional<std::string> base64UrlDecode(std::string_view in) {
    // Four characters carry three bytes; two or three left over still hold one or two, but a
    // single one has 6 bits, too few for a byte.
    if (in.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(in.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '-') v = 62;
        else if (c == '_') v = 63;
        else return std::nullopt;
        // "QUI" gives 16, 20 and 8: after "U" 12 bits are held and the upper 8 are 65, "A"; the 4
        // kept bits and the 6 of "I" then yield 66, "B". Bits already written stay in acc, and the
        // 0xFF mask drops them.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

Result<Json> segmentObject(std::string_view segment, const char* what) {
    auto bytes = base64UrlDecode(segment);
    if (!bytes) return fail(fmt::format("token is malformed: could not base64 decode {}", what));
    // With exceptions turned off, bad JSON comes back as a discarded value instead of a throw.
    Json j = Json::parse(*bytes, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return fail(fmt::format("token is malformed: could not JSON decode {}", what));
    return j;
}

// Whole seconds of a NumericDate (integer or fractional); none when not a number.
std::optional<int64_t> numericDate(const Json& v) {
    // is_number_integer also holds for unsigned values, so these are sent on to the next branch,
    // where 2^63 is capped at the largest int64_t instead of turning negative.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                              : static_cast<int64_t>(u);
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        // Casting a double outside int64_t is undefined, so values are capped just inside its
        // limit of about 9.223e18. Below that, floor makes 1000.9 into 1000 and -0.5 into -1.
        if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
        if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(std::floor(d));
    }
    return std::nullopt;
}

// An absent or null claim is a success without a value, while a claim of the wrong type is an
// error, so a malformed date never passes for a missing one.
Result<std::optional<int64_t>> dateClaim(const Json& claims, const char* name) {
    auto it = claims.find(name);
    if (it == claims.end() || it->is_null()) return std::optional<int64_t>{};
    auto v = numericDate(*it);
    if (!v) return fail(fmt::format("token is malformed: {} is not a number", name));
    return v;
}

}  // namespace

Result<std::string> generateToken(std::string_view email, const config::Config& cfg, int64_t sessionEpoch) {
    if (cfg.jwtSecret.empty()) return fail("sign token: no session secret is configured");
    // The library takes a C string, which ends at the first NUL: the token would name a shortened,
    // different address.
    if (email.find('\0') != std::string_view::npos) return fail("sign token: the address contains a NUL byte");
    const auto issued = nowSeconds();
    const auto expires = issued + kTokenLifetime;

    jwt_t* raw = nullptr;
    if (int rc = jwt_new(&raw); rc != 0) return fail("sign token: " + errnoText(rc));
    JwtPtr jwt(raw);
    // The library writes the claims in key order, which is email, exp, iat, sep.
    const std::string address(email);
    if (int rc = jwt_add_grant(jwt.get(), "email", address.c_str()); rc != 0)
        return fail("sign token: email: " + errnoText(rc));
    if (int rc = jwt_add_grant_int(jwt.get(), "exp", static_cast<long>(expires.time_since_epoch().count())); rc != 0)
        return fail("sign token: exp: " + errnoText(rc));
    if (int rc = jwt_add_grant_int(jwt.get(), "iat", static_cast<long>(issued.time_since_epoch().count())); rc != 0)
        return fail("sign token: iat: " + errnoText(rc));
    // verifySignature reads a missing sep as 0, so the omission loses nothing.
    if (sessionEpoch != 0) {
        if (int rc = jwt_add_grant_int(jwt.get(), "sep", static_cast<long>(sessionEpoch)); rc != 0)
            return fail("sign token: sep: " + errnoText(rc));
    }
    const auto* key = reinterpret_cast<const unsigned char*>(cfg.jwtSecret.data());
    // A new handle starts with the method "none"; without this call the token would be encoded
    // unsigned.
    if (int rc = jwt_set_alg(jwt.get(), JWT_ALG_HS256, key, static_cast<int>(cfg.jwtSecret.size())); rc != 0)
        return fail("sign token: " + errnoText(rc));
    char* text = jwt_encode_str(jwt.get());
    // errno can be 0 here, and the message would then describe a success.
    if (!text) return fail("sign token: " + errnoText(errno ? errno : ENOMEM));
    std::string token(text);
    std::free(text);
    return token;
}

namespace {

// What a token says once its form, its method and its signature passed: a
// function of the token and the secret alone.
struct Signed {
    Claims claims;
    int64_t expires = 0;
    // Empty when the token names no start; verifyToken then skips that test.
    std::optional<int64_t> notBefore;
};

// Claims are read before the signature is checked, but they stay in a local and are returned only
// once jwt_decode has accepted the token.
Result<Signed> verifySignature(std::string_view token, const config::Config& cfg) {
    const auto firstDot = token.find('.');
    // Without a first dot the second search is skipped, as npos + 1 would wrap to 0.
    const auto secondDot = firstDot == std::string_view::npos ? firstDot : token.find('.', firstDot + 1);
    if (secondDot == std::string_view::npos || token.find('.', secondDot + 1) != std::string_view::npos)
        return fail("token is malformed: token contains an invalid number of segments");

    QM_TRY_ASSIGN(auto header, segmentObject(token.substr(0, firstDot), "header"));
    // Only the HMAC methods, spelled exactly: the library would also take
    // "none" or any case spelling of a method it knows.
    auto alg = header.find("alg");
    if (alg == header.end()) return fail("unexpected signing method: ");
    // get<std::string> throws on a value that is not a string, so such a value is dumped for the
    // message and fails the comparison below.
    const std::string algText = alg->is_string() ? alg->get<std::string>() : alg->dump();
    if (algText != "HS256" && algText != "HS384" && algText != "HS512")
        return fail("unexpected signing method: " + algText);

    // In "aa.bbb.c" the dots are at 2 and 6, so the claims start at 3 and are 6 - 2 - 1 = 3
    // characters long.
    QM_TRY_ASSIGN(auto claims, segmentObject(token.substr(firstDot + 1, secondDot - firstDot - 1), "claims"));
    Signed out;
    if (auto e = claims.find("email"); e != claims.end() && !e->is_null()) {
        if (!e->is_string()) return fail("token is malformed: email is not a text");
        out.claims.email = e->get<std::string>();
    }
    if (auto e = claims.find("sep"); e != claims.end() && !e->is_null()) {
        if (!e->is_number_integer()) return fail("token is malformed: sep is not an integer");
        out.claims.sessionEpoch = e->get<int64_t>();
    }
    QM_TRY_ASSIGN(auto exp, dateClaim(claims, "exp"));
    QM_TRY_ASSIGN(auto nbf, dateClaim(claims, "nbf"));
    QM_TRY_ASSIGN(auto iat, dateClaim(claims, "iat"));

    // Anyone could sign with an empty key, so no token passes without a secret.
    if (cfg.jwtSecret.empty()) return fail("token signature is invalid: no session secret is configured");
    jwt_t* raw = nullptr;
    // jwt_decode needs a terminated string, which a string_view does not promise.
    const std::string text(token);
    const auto* key = reinterpret_cast<const unsigned char*>(cfg.jwtSecret.data());
    int rc = jwt_decode(&raw, text.c_str(), key, static_cast<int>(cfg.jwtSecret.size()));
    JwtPtr jwt(raw);
    if (rc != 0 || !jwt) return fail("token signature is invalid");
    // Tests the method again as the library read it, so that both parsers have to agree.
    if (const auto a = jwt_get_alg(jwt.get()); a != JWT_ALG_HS256 && a != JWT_ALG_HS384 && a != JWT_ALG_HS512)
        return fail(std::string("unexpected signing method: ") + jwt_alg_str(jwt_get_alg(jwt.get())));

    if (!exp) return fail("token has invalid claims: token has no expiry");
    out.expires = *exp;
    out.notBefore = nbf;
    out.claims.expiresAt = sys_seconds(std::chrono::seconds(*exp));
    if (iat) out.claims.issuedAt = sys_seconds(std::chrono::seconds(*iat));
    return out;
}

// Checking the signature costs more than the rest of a small request, and
// one browser sends the same token with every request. So each thread
// remembers the tokens that passed under the secret they passed with; the
// clock is checked on every use, and the user behind the token is still
// read by the caller every time. Only tokens signed with the secret get
// in, and the memo starts over when full.
constexpr std::size_t kRememberedTokens = 1024;

// With std::equal_to<>, this allows lookups by string_view without building a string; the standard
// guarantees that both types hash alike.
struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Every entry in tokens passed under this secret, so the two are replaced together.
struct SignedMemo {
    std::string secret;
    std::unordered_map<std::string, Signed, TransparentHash, std::equal_to<>> tokens;
};

// The pointer leads into this thread's memo and is good until a later call clears it, so copy what
// is needed before calling again. Failures are not remembered.
Result<const Signed*> signedToken(std::string_view token, const config::Config& cfg) {
    thread_local SignedMemo memo;
    if (memo.secret != cfg.jwtSecret) {
        memo.tokens.clear();
        memo.secret = cfg.jwtSecret;
    }
    if (auto it = memo.tokens.find(token); it != memo.tokens.end()) return &it->second;
    QM_TRY_ASSIGN(auto s, verifySignature(token, cfg));
    // Cleared before the insertion, so the new entry survives: token 1025 leaves a memo of one.
    if (memo.tokens.size() >= kRememberedTokens) memo.tokens.clear();
    return &memo.tokens.emplace(std::string(token), std::move(s)).first->second;
}

}  // namespace

Result<Claims> verifyToken(std::string_view token, const config::Config& cfg) {
    QM_TRY_ASSIGN(const Signed* s, signedToken(token, cfg));
    // No leeway: a token is dead from the second its expiry names.
    const int64_t now = nowSeconds().time_since_epoch().count();
    if (now >= s->expires) return fail("token has invalid claims: token is expired");
    // The first second counts as valid: a not-before of 1000 fails at 999 and passes at 1000.
    if (s->notBefore && now < *s->notBefore) return fail("token has invalid claims: token is not valid yet");
    return s->claims;
}

// Success can still carry an empty address, since a token without an email claim verifies.
Result<std::string> resolveEmail(std::string_view token, const config::Config& cfg) {
    if (token.empty()) return fail("no token");
    QM_TRY_ASSIGN(auto claims, verifyToken(token, cfg));
    return std::move(claims.email);
}

}  // namespace quillmar::auth
