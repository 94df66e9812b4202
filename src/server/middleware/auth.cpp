#include "server/middleware/auth.h"

#include "auth/token.h"
#include "db/users.h"
#include "platform/log.h"

#include <array>
#include <string_view>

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

void serveAuthenticated(const config::Config& cfg, Need need, const http::Handler& next, http::Request& req,
                        http::Response& res) {
    if (isOpen(req.path)) {
        next(req, res);
        return;
    }
    auto token = req.cookie(kAuthCookie);
    if (!token) {
        rejectUnauthenticated(res, req);
        return;
    }
    auto email = auth::resolveEmail(*token, cfg);
    if (!email) {
        res.addCookie(expiredSessionCookie());
        rejectUnauthenticated(res, req);
        return;
    }
    // A token without an address signs nobody in; the cookie is kept as for
    // an unknown user.
    if (email->empty()) {
        rejectUnauthenticated(res, req);
        return;
    }
    auto user = db::getUser(*email);
    // An unreadable user table is the server's fault, not a sign-out: the
    // session cookie stays and the request fails.
    if (!user) {
        log::line("[auth] {}: look up user: {}", *email, user.error().message);
        if (std::string_view(req.path).starts_with("/api/"))
            res.send(500, "application/json", "{\"error\":\"Internal Server Error\"}\n");
        else
            res.send(500, "text/plain; charset=utf-8", "Internal Server Error\n");
        return;
    }
    if (!*user) {
        rejectUnauthenticated(res, req);
        return;
    }

    req.setValue(std::string(keys::email), *email);
    req.setValue(std::string(keys::sessionEmail), *email);
    req.setValue(std::string(keys::isAdmin), (*user)->isAdmin);

    if (need != Need::Never) {
        if (auto d = resolveDelegation(req, *email)) {
            if (grants(d->permissions, need)) {
                req.setValue(std::string(keys::email), d->delegatorEmail);
                req.setValue(std::string(keys::delegation), std::move(*d));
            } else {
                logDelegationDenied(req, *email, {}, true);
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
