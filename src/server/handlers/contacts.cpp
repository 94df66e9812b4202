#include "server/handlers/contacts.h"

#include "db/contacts.h"
#include "db/handle.h"
#include "platform/log.h"
#include "server/handlers/respond.h"
#include "server/middleware/context.h"

#include <nlohmann/json.hpp>

namespace quillmar::handlers {
namespace {

constexpr int kSuggestionLimit = 10;

// The compose page treats an empty list as "nothing to suggest", so a
// failed lookup answers the same way instead of an error.
void emptyList(http::Response& res) { res.send(200, "application/json", "[]"); }

}  // namespace

void ContactsHandler::autocomplete(http::Request& req, http::Response& res) {
    const auto email = middleware::getEmail(req);
    const auto q = req.query("q");
    if (q.empty()) return emptyList(res);
    auto pool = db::currentPool();
    if (!pool) {
        log::line("[contacts] {}: autocomplete: {}", email, pool.error().message);
        return emptyList(res);
    }
    auto found = db::getContactAutocomplete(**pool, email, q, kSuggestionLimit);
    if (!found) {
        log::line("[contacts] {}: autocomplete: {}", email, found.error().message);
        return emptyList(res);
    }
    if (found->empty()) return jsonAnswer(res, nullptr);
    jsonAnswer(res, nlohmann::json(*found));
}

}  // namespace quillmar::handlers
