#include "server/middleware/auth.h"

#include "auth/token.h"
#include "db/handle.h"
#include "db/users.h"
#include "platform/log.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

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
                                                     http::Response& res) {
    auto token = req.cookie(kAuthCookie);
    if (!token) {
        rejectUnauthenticated(res, req);
        return std::nullopt;
    }
    auto email = auth::resolveEmail(*token, cfg);
    if (!email) {
        res.addCookie(expiredSessionCookie());
        rejectUnauthenticated(res, req);
        return std::nullopt;
    }
    // A token without an address signs nobody in; the cookie is kept as for
    // an unknown user.
    if (email->empty()) {
        rejectUnauthenticated(res, req);
        return std::nullopt;
    }
    auto user = db::onCurrentDb([&](sql::Pool& q) { return db::getUser(q, *email); });
    // An unreadable user table is the server's fault, not a sign-out: the
    // session cookie stays and the request fails.
    if (!user) {
        log::line("[auth] {}: look up user: {}", *email, user.error().message);
        if (std::string_view(req.path).starts_with("/api/"))
            res.send(500, "application/json", "{\"error\":\"Internal Server Error\"}\n");
        else res.send(500, "text/plain; charset=utf-8", "Internal Server Error\n");
        return std::nullopt;
    }
    if (!*user) {
        rejectUnauthenticated(res, req);
        return std::nullopt;
    }
    return std::pair{std::move(*email), (*user)->isAdmin};
}

void serveAuthenticated(const config::Config& cfg, Need need, const http::Handler& next, http::Request& req,
                        http::Response& res) {
    if (isOpen(req.path)) {
        next(req, res);
        return;
    }
    auto who = signedIn(cfg, req, res);
    if (!who) return;
    const std::string* email = &who->first;

    // This layer alone says who the request acts as.
    req.context = {};
    req.context.email = *email;
    req.context.sessionEmail = *email;
    req.context.isAdmin = who->second;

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
                res.send(403, "text/plain; charset=utf-8", std::string(kDelegationRefused) + "\n");
                return;
            }
        }
    }
    next(req, res);
}

}  // namespace

Wrapper auth(const config::Config& cfg, Need need) {
    return [&cfg, need](http::Handler next) -> http::Handler {
        return [&cfg, need, next = std::move(next)](http::Request& req, http::Response& res) {
            serveAuthenticated(cfg, need, next, req, res);
        };
    };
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
    if (!path.empty() && path.front() == '/' && path != "/" && !path.starts_with("//")) {
        std::string target(path);
        if (!req.rawQuery.empty()) target += "?" + req.rawQuery;
        location += "?next=" + http::encodeQueryComponent(target);
    }
    res.redirect(303, location);
}

}  // namespace quillmar::middleware
