// Session tokens made without the code under test, so its tests can forge,
// expire and mis-sign them.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

typedef struct evp_md_st EVP_MD;

namespace quillmar::test {

std::string b64url(std::string_view in);
std::string unb64url(std::string s);

// Header and claims as given, signed with HMAC of the digest (null: an empty signature).
std::string makeToken(const nlohmann::json& header, const nlohmann::json& claims, const std::string& secret,
                      const EVP_MD* md);

// An HS256 session token for `email` that stops verifying `seconds` from now.
std::string tokenExpiringIn(const std::string& email, const std::string& secret, int seconds);

}  // namespace quillmar::test
