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

http::Handler crossSiteGuard(const config::Config& cfg, http::Handler next) {
    return [&cfg, next = std::move(next)](http::Request& req, http::Response& res) {
        if (!safeMethod(req.method) && !sameSiteRequest(req, cfg)) return refuseCrossSite(res);
        next(req, res);
    };
}

}  // namespace quillmar::middleware
