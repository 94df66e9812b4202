/*
 * Guards a route with a personal API key instead of a session. The key is taken from the request
 * headers and resolved to its owner through the current database pool, and the wrapped handler
 * runs only once that owner is in the request context. Every refusal is a 401 sent from here.
 */
#include "server/middleware/api_key.h"

#include "db/api_keys.h"
#include "db/handle.h"
#include "platform/log.h"

#include <string_view>

namespace quillmar::middleware {
namespace {

constexpr std::string_view kKeyRequired =
    R"({"error":"API key required. Use Authorization: Bearer <key> or X-API-Key: <key>"})";
constexpr std::string_view kKeyRefused = R"({"error":"Invalid or revoked API key"})";

std::string_view trimmed(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(kSpace);
    // All blank: substr with npos as its start would throw.
    if (first == std::string_view::npos) return {};
    // For " ab " first is 1 and the last non-space is 2, so the length is 2 - 1 + 1 = 2.
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::string extractAPIKey(const http::Request& req) {
    if (auto key = req.header("X-API-Key"); !key.empty()) return std::string(trimmed(key));
    constexpr std::string_view kBearer = "Bearer ";
    if (auto auth = req.header("Authorization"); auth.size() >= 7 && auth.starts_with(kBearer))
        return std::string(trimmed(auth.substr(kBearer.size())));
    return {};
}

http::Handler apiKeyAuth(http::Handler next) {
    return [next = std::move(next)](http::Request& req, http::Response& res) {
        const std::string key = extractAPIKey(req);
        if (key.empty()) return res.send(401, "application/json", kKeyRequired);
        auto pool = db::currentPool();
        // A missing pool becomes the same error type as a failed lookup, so one branch below
        // handles both.
        auto owner = pool ? db::resolveAPIKey(**pool, key)
                          : Result<std::optional<models::APIKey>>(std::unexpected(pool.error()));
        if (!owner) {
            // The caller is told only that the key was not taken; the cause is ours.
            log::line("[api] resolve API key: {}", owner.error().message);
            return res.send(401, "application/json", kKeyRefused);
        }
        if (!*owner) return res.send(401, "application/json", kKeyRefused);
        // Start from a fresh context so that no delegation or read scope set earlier reaches the
        // handler.
        req.context = {};
        req.context.email = (*owner)->email;
        req.context.sessionEmail = (*owner)->email;
        next(req, res);
    };
}

}  // namespace quillmar::middleware
