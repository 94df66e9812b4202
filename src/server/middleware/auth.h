// The session middleware: turns the authToken cookie into a known user and
// fills the request context, or answers in the form the client can use.
#pragma once

#include "config/config.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/middleware/context.h"
#include "server/middleware/delegation.h"

#include <functional>

namespace quillmar::middleware {

inline constexpr const char* kAuthCookie = "authToken";

using Wrapper = std::function<http::Handler(http::Handler)>;

// The answer to a request for a delegating account whose grant does not
// cover the route.
inline constexpr std::string_view kDelegationRefused = R"({"error":"Your delegation does not allow this"})";

// Wraps a protected route's handler. The sign-in page, the sign-in, sign-out
// and session-check routes, the icon and "/static/" pass unchecked. A request
// that names another account (query `email` or a /mailbox/<account>/ path)
// acts for it when that account's grant covers `need`, is refused with 403
// when the account granted the user less, and acts as the signed-in user when
// the account granted nothing. The configuration must outlive the handlers.
Wrapper auth(const config::Config& cfg, Need need);

// The session check alone, for a request whose body is not read yet: true
// when the request is signed in (or its path is open); otherwise `res` holds
// the refusal. The handler's own wrapper checks again and fills the context.
bool admitSession(const config::Config& cfg, const http::Request& req, http::Response& res);
// The same for a route of administrators only: a signed-in user without the
// admin flag is refused by `refuse`.
bool admitAdmin(const config::Config& cfg, http::Request& req, http::Response& res, const http::Handler& refuse);

// The refusal: an htmx request gets 401 with HX-Redirect /login and no body,
// an /api/ path 401 {"error":"Not authenticated"}, a page 303 to
// /login?next=<the path and query> (a plain /login for "/" and "//..." paths).
void rejectUnauthenticated(http::Response& res, const http::Request& req);

}  // namespace quillmar::middleware
