// Session tokens: HS256-signed JSON Web Tokens naming the signed-in address.
// Nothing is stored on the server: a token is good exactly as long as its
// signature verifies and its expiry has not passed.
#pragma once

#include "config/config.h"
#include "platform/result.h"

#include <chrono>
#include <string>
#include <string_view>

namespace quillmar::auth {

inline constexpr std::chrono::seconds kTokenLifetime{604800};  // 7 days

struct Claims {
    std::string email;  // empty when the token carries none
    std::chrono::sys_seconds expiresAt{};
    std::chrono::sys_seconds issuedAt{};  // the epoch when the token carries none
};

// Signs a token for the address, issued now and expiring kTokenLifetime later.
Result<std::string> generateToken(std::string_view email, const config::Config& cfg);

// Accepts only HS256 under the configured secret, with an expiry that has not
// passed and no not-before in the future. Every other algorithm, "none"
// included, fails with "unexpected signing method: <alg>".
Result<Claims> verifyToken(std::string_view token, const config::Config& cfg);

// The address of a valid token; an empty text fails with "no token".
Result<std::string> resolveEmail(std::string_view token, const config::Config& cfg);

}  // namespace quillmar::auth
