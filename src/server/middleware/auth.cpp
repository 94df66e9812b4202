#include "server/middleware/auth.h"

#include "auth/token.h"
#include "db/handle.h"
#include "db/users.h"
#include "platform/ascii.h"
#include "platform/log.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmar::middleware {
namespace {

constexpr std::array<std::string_view, 6> kOpenPaths = {
    "/login", "/api/auth/login", "/api/auth/logout", "/api/auth/check", "/favicon.ico", "/static/",
};

bool isOpen(std::string_view path) {
    for (auto p : kOpenPaths)
        if (path == p) return true;
    return false;
}

bool isDotSegment(std::string_view s, bool twice) {
    std::string lower = asciiLower(s);
    std::string_view rest = lower;
    for (int i = 0; i < (twice ? 2 : 1); ++i) {
        if (rest.starts_with(".")) rest.remove_prefix(1);
        else if (rest.starts_with("%2e")) rest.remove_prefix(3);
        else return false;
    }
    return rest.empty();
}

}  // namespace

std::optional<std::string> resolvedSitePath(std::string_view path) {
    if (!path.starts_with('/')) return std::nullopt;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    std::vector<std::string> segments;
    std::size_t start = 1;
    while (true) {
        std::size_t end = path.find_first_of("/\\", start);
        std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const bool last = end == std::string_view::npos;
        if (isDotSegment(seg, true)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (isDotSegment(seg, false)) {
            if (last) segments.emplace_back();
        } else {
            segments.emplace_back(seg);
        }
        if (last) break;
        start = end + 1;
    }
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    if (out.empty()) out = "/";
    // A first segment left empty makes "//host": another site to a browser.
    if (out.starts_with("//")) return std::nullopt;
    return out;
}

namespace {

http::Cookie expiredSessionCookie() {
    http::Cookie c;
    c.name = kAuthCookie;
    c.path = "/";
    c.maxAge = 0;
    c.httpOnly = true;
    return c;
}

// The signed-in address and its user's admin flag; nothing when refused,
// with the refusal in `res`.
std::optional<std::pair<std::string, bool>> signedIn(const config::Config& cfg, const http::Request& req,
                                                     http::Response& res, sql::Queryable* db = nullptr) {
    auto token = req.cookieView(kAuthCookie);
    if (!token) {
        rejectUnauthenticated(res, req);
        return std::nullopt;
    }
    auto session = db ? checkSession(cfg, *token, *db) : checkSession(cfg, *token);
    if (session) return std::pair{std::move(session->email), session->isAdmin};
    switch (session.error()) {
        case NoSession::BadToken:
        case NoSession::Ended: res.addCookie(expiredSessionCookie()); break;
        // A token without an address, or for an unknown user: the cookie is kept.
        case NoSession::NoAddress:
        case NoSession::NoUser: break;
        case NoSession::StoreFailed:
            // An unreadable user table is the server's fault, not a sign-out:
            // the session cookie stays and the request fails.
            if (std::string_view(req.path).starts_with("/api/"))
                res.send(500, "application/json", "{\"error\":\"Internal Server Error\"}\n");
            else res.send(500, "text/plain; charset=utf-8", "Internal Server Error\n");
            return std::nullopt;
    }
    rejectUnauthenticated(res, req);
    return std::nullopt;
}

void serveAuthenticated(const config::Config& cfg, Need need, Reads reads, const http::Handler& next,
                        const http::Handler& refusedPage, http::Request& req, http::Response& res) {
    if (isOpen(req.path)) {
        next(req, res);
        return;
    }
    std::shared_ptr<sql::ReadScope> scope;
    if (reads == Reads::Shared && (req.method == "GET" || req.method == "HEAD"))
        if (auto pool = db::poolIfConnected()) scope = sql::ReadScope::open(std::move(pool));
    auto who = signedIn(cfg, req, res, scope.get());
    if (!who) return;
    // This layer alone says who the request acts as.
    req.context = {};
    req.context.email = who->first;
    req.context.sessionEmail = std::move(who->first);
    req.context.isAdmin = who->second;
    req.context.reads = scope;
    const std::string* email = &req.context.sessionEmail;

    if (need != Need::Never) {
        if (auto d = resolveDelegation(req, *email)) {
            if (grants(d->permissions, need)) {
                req.context.email = d->delegatorEmail;
                req.context.delegation = std::move(*d);
            } else {
                // The named mailbox's owner granted less than this route
                // needs: acting as the signed-in user instead would apply
                // the change to the wrong mailbox.
                logDelegationDenied(req, *email, {}, true);
                if (refusedPage && asksForPage(req)) {
                    // A browser gets a page; it is drawn for the mailbox the
                    // delegate came from when the grant lets them read it.
                    if (grants(d->permissions, Need::Read)) {
                        req.context.email = d->delegatorEmail;
                        req.context.delegation = std::move(*d);
                    }
                    refusedPage(req, res);
                    return;
                }
                res.send(403, "text/plain; charset=utf-8", std::string(kDelegationRefused) + "\n");
                return;
            }
        }
    }
    next(req, res);
    // The read ends once the answer is handed to the socket (the server runs
    // this right after it, the answer's end in any case), even where a copy
    // of the request lives on: its end is paid for after the answer is on
    // its way, and requests reading at the same moment overlap longer, so
    // that fewer of them take the engine's lock on its own.
    req.context.reads.reset();
    if (scope) res.afterSent([scope = std::move(scope)] { scope->end(); });
}

}  // namespace

namespace {

// `lookUp(email)` reads the users row's session columns.
template <class LookUp>
std::expected<Session, NoSession> checkSessionWith(const config::Config& cfg, std::string_view token, LookUp&& lookUp) {
    if (token.empty()) return std::unexpected(NoSession::BadToken);
    auto claims = auth::verifyToken(token, cfg);
    if (!claims) return std::unexpected(NoSession::BadToken);
    if (claims->email.empty()) return std::unexpected(NoSession::NoAddress);
    auto user = lookUp(claims->email);
    if (!user) {
        log::line("[auth] {}: look up user: {}", claims->email, user.error().message);
        return std::unexpected(NoSession::StoreFailed);
    }
    if (!*user) return std::unexpected(NoSession::NoUser);
    // Signed out since: the token is revoked however long it has to run.
    if (claims->sessionEpoch != (*user)->sessionEpoch) return std::unexpected(NoSession::Ended);
    return Session{std::move(claims->email), (*user)->isAdmin};
}

}  // namespace

std::expected<Session, NoSession> checkSession(const config::Config& cfg, std::string_view token) {
    return checkSessionWith(cfg, token, [](const std::string& email) {
        return db::onCurrentDb([&](sql::Pool& q) { return db::getSessionRow(q, email); });
    });
}

std::expected<Session, NoSession> checkSession(const config::Config& cfg, std::string_view token, sql::Queryable& db) {
    return checkSessionWith(cfg, token, [&db](const std::string& email) { return db::getSessionRow(db, email); });
}

Wrapper auth(const config::Config& cfg, Need need, Reads reads, http::Handler refusedPage) {
    return [&cfg, need, reads, refusedPage = std::move(refusedPage)](http::Handler next) -> http::Handler {
        return [&cfg, need, reads, refusedPage, next = std::move(next)](http::Request& req, http::Response& res) {
            serveAuthenticated(cfg, need, reads, next, refusedPage, req, res);
        };
    };
}

bool asksForPage(const http::Request& req) {
    if (req.method != "GET" && req.method != "HEAD") return false;
    if (std::string_view(req.path).starts_with("/api/") || !req.header("HX-Request").empty()) return false;
    return req.header("Accept").find("text/html") != std::string_view::npos;
}

bool admitSession(const config::Config& cfg, const http::Request& req, http::Response& res) {
    return isOpen(req.path) || signedIn(cfg, req, res).has_value();
}

bool admitAdmin(const config::Config& cfg, http::Request& req, http::Response& res, const http::Handler& refuse) {
    if (isOpen(req.path)) return true;
    auto who = signedIn(cfg, req, res);
    if (!who) return false;
    if (who->second) return true;
    refuse(req, res);
    return false;
}

void rejectUnauthenticated(http::Response& res, const http::Request& req) {
    if (req.header("HX-Request") == "true") {
        res.setHeader("HX-Redirect", "/login");
        res.status = 401;
        return;
    }
    const std::string_view path = req.path;
    if (path.starts_with("/api/")) {
        res.send(401, "application/json", R"({"error":"Not authenticated"})");
        return;
    }
    std::string location = "/login";
    // The target as the browser will resolve it must still be a path here.
    if (auto target = resolvedSitePath(path); target && *target != "/") {
        if (!req.rawQuery.empty()) *target += "?" + req.rawQuery;
        location += "?next=" + http::encodeQueryComponent(*target);
    }
    res.redirect(303, location);
}

}  // namespace quillmar::middleware
