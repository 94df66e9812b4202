// The session middleware: turns the authToken cookie into a known user and
// fills the request context, or answers in the form the client can use.
#pragma once

#include "config/config.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/sql/pool.h"
#include "server/middleware/context.h"
#include "server/middleware/delegation.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::middleware {

inline constexpr const char* kAuthCookie = "authToken";

using Wrapper = std::function<http::Handler(http::Handler)>;

// Why a session token signs nobody in.
enum class NoSession {
    BadToken,     // missing, forged or expired: the cookie is worth clearing
    NoAddress,    // verifies but names no address
    NoUser,       // names an address without a users row
    Ended,        // issued before the user's last sign-out
    StoreFailed,  // the users row could not be read (logged): the server's fault
};

struct Session {
    std::string email;
    bool isAdmin = false;
};

// The one session test, for the middleware, the session-check route and the
// event stream's heartbeat: the token verifies, names a user, and was issued
// in that user's current session epoch.
std::expected<Session, NoSession> checkSession(const config::Config& cfg, std::string_view token);
// The same, reading the users row through `db`.
std::expected<Session, NoSession> checkSession(const config::Config& cfg, std::string_view token, sql::Queryable& db);

// Whether a route's handler reads in the session check's read: its GET and
// HEAD requests then carry that read scope in the request context, for the
// handler's reads through readDb (one read transaction for the request
// instead of one per statement). Only for handlers that read through readDb
// and return promptly: the scope holds a connection until the answer is
// handed to the socket.
enum class Reads { Own, Shared };

// The answer to a request for a delegating account whose grant does not
// cover the route.
inline constexpr std::string_view kDelegationRefused = R"({"error":"Your delegation does not allow this"})";

// Wraps a protected route's handler. The sign-in page, the sign-in, sign-out
// and session-check routes, the icon and "/static/" pass unchecked. A request
// that names another account (query `email` or a /mailbox/<account>/ path)
// acts for it when that account's grant covers `need`, is refused with 403
// when the account granted the user less, and acts as the signed-in user when
// the account granted nothing; a browser asking for a page is refused by
// `refusedPage` instead, when given. The configuration must outlive the
// handlers.
Wrapper auth(const config::Config& cfg, Need need, Reads reads = Reads::Own, http::Handler refusedPage = {});

// A browser asking for a page to show (GET or HEAD, HTML accepted, outside
// /api/ and not a content swap), not a script asking for data.
bool asksForPage(const http::Request& req);

// The session check alone, for a request whose body is not read yet: true
// when the request is signed in (or its path is open); otherwise `res` holds
// the refusal. The handler's own wrapper checks again and fills the context.
bool admitSession(const config::Config& cfg, const http::Request& req, http::Response& res);
// The same for a route of administrators only: a signed-in user without the
// admin flag is refused by `refuse`.
bool admitAdmin(const config::Config& cfg, http::Request& req, http::Response& res, const http::Handler& refuse);

// The path a browser requests for `path`: "\\" read as "/", dot segments
// (also written %2e) resolved. None when that leaves "//" in front, which
// names another host, or when the path holds a control character.
std::optional<std::string> resolvedSitePath(std::string_view path);

// The refusal: an htmx request gets 401 with HX-Redirect /login and no body,
// an /api/ path 401 {"error":"Not authenticated"}, a page 303 to
// /login?next=<the resolved path and query> (a plain /login for "/" and for
// paths that resolve to "//...").
void rejectUnauthenticated(http::Response& res, const http::Request& req);

}  // namespace quillmar::middleware
