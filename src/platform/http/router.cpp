#include "platform/http/router.h"

#include <memory>

namespace quillmar::http {

std::string cleanPath(std::string_view path) {
    if (path.empty()) return "/";
    std::vector<std::string_view> segments;
    size_t i = 0;
    while (i < path.size()) {
        size_t slash = path.find('/', i);
        std::string_view seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
        i = slash == std::string_view::npos ? path.size() : slash + 1;
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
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
    for (auto& r : routes_) {
        if (r.pattern == pattern) {
            r.handler = std::move(handler);
            r.options = options;
            return;
        }
    }
    routes_.push_back(Route{std::move(pattern), std::move(handler), options});
}

const Router::Route* Router::match(std::string_view path) const {
    const Route* best = nullptr;
    for (const auto& r : routes_) {
        bool hit = r.pattern.ends_with('/') ? path.starts_with(r.pattern) : path == r.pattern;
        if (hit && (!best || r.pattern.size() > best->pattern.size())) best = &r;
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
        std::string slashed = clean + "/";
        bool exact = false, subtree = false;
        for (const auto& r : routes_) {
            exact = exact || r.pattern == clean;
            subtree = subtree || r.pattern == slashed;
        }
        if (subtree && !exact) {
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
    return !r || !r->options.admitBody || r->options.admitBody(req, res);
}

Handler Router::asHandler() const {
    // A snapshot: routes registered afterwards are not seen.
    auto copy = std::make_shared<const Router>(*this);
    return [copy](Request& req, Response& res) { copy->serve(req, res); };
}

}  // namespace quillmar::http
