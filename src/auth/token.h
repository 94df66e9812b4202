// Session tokens: HS256-signed JSON Web Tokens naming the signed-in address.
// A token is good as long as its signature verifies and its expiry has not
// passed; the session check also holds it against the user's session epoch,
// which sign-out raises, so that a signed-out token is refused.
#pragma once

#include "config/config.h"
#include "platform/result.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmar::auth {

inline constexpr std::chrono::seconds kTokenLifetime{604800};  // 7 days

struct Claims {
    std::string email;  // empty when the token carries none
    std::chrono::sys_seconds expiresAt{};
    std::chrono::sys_seconds issuedAt{};  // the epoch when the token carries none
    // The user's session epoch when the token was issued ("sep"; 0 when absent).
    int64_t sessionEpoch = 0;
};

// Signs a token for the address, issued now and expiring kTokenLifetime later,
// in the user's current session epoch (left out of the claims while it is 0).
Result<std::string> generateToken(std::string_view email, const config::Config& cfg, int64_t sessionEpoch = 0);

// Accepts only HS256 under the configured secret, with an expiry that has not
// passed and no not-before in the future. Every other algorithm, "none"
// included, fails with "unexpected signing method: <alg>".
Result<Claims> verifyToken(std::string_view token, const config::Config& cfg);

// The address of a valid token; an empty text fails with "no token".
Result<std::string> resolveEmail(std::string_view token, const config::Config& cfg);

}  // namespace quillmar::auth
