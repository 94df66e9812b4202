// The API-key check in front of the public calendar route: a personal key in
// X-API-Key or "Authorization: Bearer" stands in for the session cookie.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"

#include <string>

namespace quillmar::middleware {

// The presented key, or empty. A non-blank X-API-Key wins; otherwise a
// "Bearer " Authorization header (that exact case and one space).
std::string extractAPIKey(const http::Request& req);

// Runs `next` as the key's owner (never an administrator, never for another
// account); a missing, unknown or revoked key is answered 401 here.
http::Handler apiKeyAuth(http::Handler next);

}  // namespace quillmar::middleware
