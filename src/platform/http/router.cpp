/*
 * Reduces a request path to one clean spelling, picks the registered route for it, and answers
 * with a redirect, a 404 or the route's handler. Routes sit in one vector, while the pattern map
 * and the subtree list hold indexes into it, so a new route has to enter them together. Only a
 * path that arrived clean gets as far as matching in serve; bodyLimit and admitBody run the same
 * match before the body is read. Nothing here locks, so registration must be over before the same
 * object serves requests.
 */
#include "platform/http/router.h"

#include <memory>

namespace quillmar::http {

namespace {

// Rooted, no empty segment but a last one after a trailing slash, no "." or
// "..": what cleanPath gives back unchanged, as nearly every request's path is.
bool alreadyClean(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    for (size_t i = 1;;) {
        size_t slash = path.find('/', i);
        std::string_view seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
        if (seg == "." || seg == "..") return false;
        if (slash == std::string_view::npos) return true;
        // Tested after the end check, so "/a/" passes with its empty last segment while "/a//b"
        // fails at the empty one in the middle.
        if (seg.empty()) return false;
        i = slash + 1;
    }
}

}  // namespace

std::string cleanPath(std::string_view path) {
    if (alreadyClean(path)) return std::string(path);
    if (path.empty()) return "/";
    std::vector<std::string_view> segments;
    size_t i = 0;
    while (i < path.size()) {
        size_t slash = path.find('/', i);
        std::string_view seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
        i = slash == std::string_view::npos ? path.size() : slash + 1;
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // A ".." with nothing left to drop is ignored: "/../a" gives "/a", never a path above
            // the root.
            if (!segments.empty()) segments.pop_back();
            continue;
        }
        segments.push_back(seg);
    }
    std::string out;
    for (auto seg : segments) {
        out.push_back('/');
        out.append(seg);
    }
    if (out.empty()) return "/";
    if (path.back() == '/') out.push_back('/');
    return out;
}

void Router::handle(std::string pattern, Handler handler, RouteOptions options) {
    if (auto it = byPattern_.find(pattern); it != byPattern_.end()) {
        // Registering a pattern again replaces its route in place, so the indexes held for it stay
        // right and the subtree list gets no duplicate.
        routes_[it->second].handler = std::move(handler);
        routes_[it->second].options = options;
        return;
    }
    // The size before the push is the new route's index, and the pattern is moved from last
    // because these lines still read it.
    byPattern_.emplace(pattern, routes_.size());
    if (pattern.ends_with('/')) subtrees_.push_back(routes_.size());
    routes_.push_back(Route{std::move(pattern), std::move(handler), options});
}

const Router::Route* Router::find(std::string_view pattern) const {
    auto it = byPattern_.find(pattern);
    return it == byPattern_.end() ? nullptr : &routes_[it->second];
}

const Router::Route* Router::match(std::string_view path) const {
    // An exact pattern equal to the path is longer than any subtree holding it.
    if (!path.ends_with('/'))
        if (const Route* exact = find(path)) return exact;
    const Route* best = nullptr;
    for (size_t i : subtrees_) {
        const Route& r = routes_[i];
        // With "/a/" and "/a/b/" registered, "/a/b/c" fits both and the five-character pattern
        // wins over the three-character one.
        if (path.starts_with(r.pattern) && (!best || r.pattern.size() > best->pattern.size())) best = &r;
    }
    return best;
}

namespace {

std::string withQuery(std::string location, const Request& req) {
    if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
    return location;
}

}  // namespace

void Router::serve(Request& req, Response& res) const {
    std::string clean = cleanPath(req.path);
    // "/tree" when only "/tree/" is registered: send the client to the subtree.
    if (!clean.ends_with('/')) {
        // Tried before the plain clean-path redirect, so "//tree" goes to "/tree/" in one step
        // instead of two.
        std::string slashed = clean + "/";
        if (find(slashed) && !find(clean)) {
            res.redirect(301, withQuery(encodePath(slashed), req));
            return;
        }
    }
    if (clean != req.path) {
        res.redirect(301, withQuery(encodePath(clean), req));
        return;
    }
    const Route* r = match(req.path);
    if (!r) {
        res.headers.set("X-Content-Type-Options", "nosniff");
        res.send(404, "text/plain; charset=utf-8", "404 page not found\n");
        return;
    }
    r->handler(req, res);
}

std::uint64_t Router::bodyLimit(std::string_view path) const {
    if (const Route* r = match(path)) return r->options.maxBodyBytes;
    return RouteOptions{}.maxBodyBytes;
}

bool Router::admitBody(Request& req, Response& res) const {
    // A path the router redirects reaches no route: only the limit applies.
    if (cleanPath(req.path) != req.path) return true;
    const Route* r = match(req.path);
    // Without a route the body is let through to the limit, and serve then gives the 404.
    return !r || !r->options.admitBody || r->options.admitBody(req, res);
}

Handler Router::asHandler() const {
    // A snapshot: routes registered afterwards are not seen.
    auto copy = std::make_shared<const Router>(*this);
    return [copy](Request& req, Response& res) { copy->serve(req, res); };
}

}  // namespace quillmar::http
