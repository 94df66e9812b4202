#include "server/middleware/cross_site.h"

#include "platform/ascii.h"
#include "platform/http/headers.h"

#include <string>

namespace quillmar::middleware {
namespace {

// "https://Example.org:443/" and "https://example.org" name one origin.
std::string normalOrigin(std::string_view origin) {
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    std::string out = asciiLower(origin);
    if (out.starts_with("http://") && out.ends_with(":80")) out.resize(out.size() - 3);
    if (out.starts_with("https://") && out.ends_with(":443")) out.resize(out.size() - 4);
    return out;
}

// A body is on its way when the request names a length above zero or a
// chunked transfer, or one has been read already.
bool carriesBody(const http::Request& req) {
    if (!req.body.empty() || req.bodySize > 0) return true;
    if (req.headers.has("Transfer-Encoding")) return true;
    std::string_view length = req.header("Content-Length");
    return !length.empty() && length.find_first_not_of("0") != std::string_view::npos;
}

}  // namespace

bool safeMethod(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

bool sameSiteRequest(const http::Request& req, const config::Config& cfg) {
    if (req.headers.has("Origin")) {
        std::string origin = normalOrigin(req.header("Origin"));
        // "null" comes from sandboxed frames, data: URLs and file pages.
        if (origin.empty() || origin == "null") return false;
        if (origin == normalOrigin(cfg.origin)) return true;
        std::string_view host = req.header("Host");
        if (host.empty()) return false;
        std::string self = asciiLower(host);
        auto scheme = origin.find("://");
        if (scheme == std::string::npos) return false;
        return normalOrigin(origin.substr(0, scheme + 3) + self) == origin;
    }
    return !http::equalsIgnoreCase(req.header("Sec-Fetch-Site"), "cross-site");
}

void refuseCrossSite(http::Response& res) {
    res.send(403, "application/json", "{\"error\":\"Cross-site request refused\"}\n");
}

bool labelledJSONBody(const http::Request& req) {
    std::string_view type = req.header("Content-Type");
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    return http::equalsIgnoreCase(type, "application/json");
}

bool admitChange(const http::Request& req, const config::Config& cfg, BodyKind body, http::Response& res) {
    if (safeMethod(req.method)) return true;
    if (!sameSiteRequest(req, cfg)) {
        refuseCrossSite(res);
        return false;
    }
    const bool json = labelledJSONBody(req);
    if (body == BodyKind::JSON && carriesBody(req) && !json) {
        res.send(415, "application/json", "{\"error\":\"Content-Type must be application/json\"}\n");
        return false;
    }
    // Without either header nothing says the page was ours; only the JSON
    // label, which no other page can set unasked, lets such a change through.
    if (!json && !req.headers.has("Origin") && !req.headers.has("Sec-Fetch-Site")) {
        refuseCrossSite(res);
        return false;
    }
    return true;
}

http::Handler crossSiteGuard(const config::Config& cfg, BodyKind body, http::Handler next) {
    return [&cfg, body, next = std::move(next)](http::Request& req, http::Response& res) {
        if (!admitChange(req, cfg, body, res)) return;
        next(req, res);
    };
}

}  // namespace quillmar::middleware
