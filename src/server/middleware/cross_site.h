// Refuses requests another site makes a browser send: a page elsewhere can
// post forms and fetches to us with the user's cookie attached.
#pragma once

#include "config/config.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

#include <string_view>

namespace quillmar::middleware {

// GET, HEAD and OPTIONS change nothing, so another site may send them.
bool safeMethod(std::string_view method);

// False when the request's Origin is neither this server as the browser
// reached it (its Host) nor the configured origin; without an Origin, when
// Sec-Fetch-Site says "cross-site". Requests without either (not a browser,
// or an old one) pass.
bool sameSiteRequest(const http::Request& req, const config::Config& cfg);

// 403 {"error":"Cross-site request refused"}.
void refuseCrossSite(http::Response& res);

// Unsafe methods from another site are refused before `next` runs.
http::Handler crossSiteGuard(const config::Config& cfg, http::Handler next);

}  // namespace quillmar::middleware
