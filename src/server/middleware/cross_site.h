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

// What a route's requests carry as their body.
enum class BodyKind { JSON, Form };

// True when the request says its body is application/json: a form or a
// text/plain post from another page cannot say so without the browser
// asking first.
bool labelledJSONBody(const http::Request& req);

// The checks of an unsafe method, before its body is read; false with the
// refusal in `res`: another site's request (403); a body of another type on
// a route whose body is JSON (415 {"error":"Content-Type must be
// application/json"}); a request that says nothing of where it comes from,
// neither Origin nor Sec-Fetch-Site, unless it is labelled JSON (403).
bool admitChange(const http::Request& req, const config::Config& cfg, BodyKind body, http::Response& res);

// Unsafe methods that admitChange refuses never reach `next`.
http::Handler crossSiteGuard(const config::Config& cfg, BodyKind body, http::Handler next);

}  // namespace quillmar::middleware
