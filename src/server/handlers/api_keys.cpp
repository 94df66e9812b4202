/*
 * Lets signed-in users manage their own API keys. The owner's address comes from the request's
 * context and not from the body or query, so a caller acts on the keys of that address alone. Each
 * call builds a short-lived service over the current pool and the hub, which must not be null;
 * thus a changed pool is picked up by the next request.
 */
#include "server/handlers/api_keys.h"

#include "db/handle.h"
#include "platform/log.h"
#include "server/handlers/json_body.h"
#include "server/handlers/respond.h"
#include "server/middleware/context.h"
#include "services/api_keys.h"

#include <nlohmann/json.hpp>

namespace quillmar::handlers {

void APIKeyHandler::generate(http::Request& req, http::Response& res) {
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[api] APIKeyHandler::generate", "Failed to create API key");
    // A body that is not an object with a text name asks for the default name.
    std::string name;
    if (auto body = jsonBody(req); body.is_object())
        if (auto it = body.find("name"); it != body.end() && it->is_string()) name = it->get<std::string>();

    const auto owner = middleware::getEmail(req);
    services::APIKeyService keys({**pool, *hub_});
    auto created = keys.generate(owner, name);
    if (!created) {
        // Only a refused input shows its message to the user; other causes go to the log and the
        // client gets a general text.
        if (created.error().is(ErrorKind::Invalid)) return errorText(res, 400, created.error().message);
        log::line("[api] {}: create API key: {}", owner, created.error().message);
        return errorText(res, 500, "Failed to create API key");
    }
    jsonAnswer(res, {{"id", created->record.id},
                     {"key", created->plainKey},
                     {"message", "Save this key securely \u2014 it won't be shown again."},
                     {"name", created->record.name},
                     {"prefix", created->record.keyPrefix},
                     {"success", true}});
}

void APIKeyHandler::list(http::Request& req, http::Response& res) {
    auto pool = db::currentPool();
    const auto owner = middleware::getEmail(req);
    // A missing pool is folded into the same result as a failed query, so both take the one error
    // branch below.
    Result<std::vector<models::APIKey>> found =
        pool ? services::APIKeyService({**pool, *hub_}).list(owner)
             : Result<std::vector<models::APIKey>>(std::unexpected(pool.error()));
    // The page shows an empty list rather than an error.
    if (!found) {
        log::line("[api] {}: list API keys: {}", owner, found.error().message);
        return jsonAnswer(res, {{"api_keys", nlohmann::json::array()}});
    }
    // A user without keys gets null here, while the error branch sends an empty array; the page
    // has to accept both.
    jsonAnswer(res, {{"api_keys", found->empty() ? nlohmann::json(nullptr) : nlohmann::json(*found)}});
}

void APIKeyHandler::revoke(http::Request& req, http::Response& res) {
    auto id = parseID(req.query("id"));
    if (!id) return errorText(res, 400, "Invalid ID");
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[api] APIKeyHandler::revoke", "Failed to revoke");
    const auto owner = middleware::getEmail(req);
    // The owner goes along with the id, so the service can tell whose key is meant.
    if (auto r = services::APIKeyService({**pool, *hub_}).revoke(owner, *id); !r) {
        log::line("[api] {}: revoke API key {}: {}", owner, *id, r.error().message);
        return errorText(res, 500, "Failed to revoke");
    }
    jsonAnswer(res, {{"success", true}});
}

}  // namespace quillmar::handlers
