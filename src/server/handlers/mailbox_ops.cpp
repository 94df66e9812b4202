/*
 * Answers requests that act on a whole view, on one message's deletion, on saved searches and on
 * the self-test seeds. A handler takes the current pool and its parameters, makes its store calls,
 * and stops with an error answer at the first one that fails. The four that change messages in the
 * store publish a label change on the shared hub after the store call has succeeded, so listeners
 * are not told of a change that failed. Where mail-server work has to follow, an outbox entry is
 * queued with the change rather than done during the request. Mail operations go by getEmail,
 * while saved searches and seeds go by getSessionEmail.
 */
#include "server/handlers/mailbox_ops.h"

#include "db/bulk.h"
#include "db/handle.h"
#include "db/message_record.h"
#include "db/outbox.h"
#include "db/saved_searches.h"
#include "db/trash.h"
#include "platform/log.h"
#include "server/handlers/change_events.h"
#include "server/handlers/json_body.h"
#include "server/handlers/respond.h"
#include "server/middleware/context.h"
#include "services/mail_actions.h"
#include "sse/hub.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace quillmar::handlers {
namespace {

// An empty list becomes JSON null, not []: {7, 9} gives [7,9], {} gives null. Whoever reads these
// answers and events has to accept both forms.
nlohmann::json idsOrNull(const std::vector<int64_t>& ids) {
    return ids.empty() ? nlohmann::json(nullptr) : nlohmann::json(ids);
}

// Builds a step that queues one outbox entry on whichever Queryable it is later handed. It holds
// its own copies of the address, the ids and the operation name; `op` arrives as a view, so
// capturing it as it is would tie the step to the caller's text.
db::TxStep queue(const std::string& email, std::string_view op, std::optional<std::vector<int64_t>> ids) {
    return [=, op = std::string(op)](sql::Queryable& q) { return db::enqueueOutbox(q, email, op, ids, false); };
}

}  // namespace

bool testingRoutesEnabled() {
    const char* v = std::getenv("QM_TESTING_ROUTES");
    // The null test has to come first, since building a string_view from a null pointer is
    // undefined. The match is exact: "true" or "01" leaves the routes off.
    return v && std::string_view(v) == "1";
}

void MailboxOpsHandler::markAllRead(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] MailboxOpsHandler::markAllRead", "Internal Server Error");
    auto pool = *db;
    auto slug = req.query("label");
    if (slug.empty()) slug = "inbox";
    // Just the exact text "false" marks the view unread; a missing or odd value marks it read.
    // MessageActionHandler::markRead has the opposite default, where anything but "true" means
    // unread.
    bool read = req.query("read") != "false";
    auto email = middleware::getEmail(req);
    // NotFound from the store becomes 404, any other failure 500; in both cases the return skips
    // the event below.
    if (auto r = db::markAllReadInLabel(*pool, email, slug, read); !r)
        return errorText(res, r.error().is(ErrorKind::NotFound) ? 404 : 500, "Failed: " + r.error().message);
    services::publishLabelsChanged(*hub_, email, {{"action", "mark_read"}, {"label", slug}});
    jsonAnswer(res, {{"success", true}});
}

void MailboxOpsHandler::emptyTrash(http::Request& req, http::Response& res) {
    auto email = middleware::getEmail(req);
    auto pool = db::currentPool();
    if (!pool) return errorText(res, 500, "Failed to empty trash: " + pool.error().message);
    // The server side removes exactly what the store removed.
    auto ids = db::emptyTrashAndQueue(**pool, email);
    if (!ids) return errorText(res, 500, "Failed to empty trash: " + ids.error().message);
    log::line("[mailbox-ops] {}: emptied trash, deleted {} messages from DB", email, ids->size());
    // Published even when the trash was already empty; messageIds is then null and the answer
    // reports 0 deleted.
    services::publishLabelsChanged(*hub_, email, {{"action", "delete"}, {"messageIds", idsOrNull(*ids)}});
    jsonAnswer(res, {{"deleted", ids->size()}, {"success", true}});
}

// Reads the ids of the spam messages first and uses that one list for the deletion, the label
// removal, the outbox entry, the event and the count. A message that arrives as spam after the
// read is therefore left for the next request.
void MailboxOpsHandler::moveSpamToTrash(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] MailboxOpsHandler::moveSpamToTrash", "Internal Server Error");
    auto pool = *db;
    auto email = middleware::getEmail(req);
    auto ids = db::getSpamMessageIDs(*pool, email);
    if (!ids) return errorText(res, 500, "Failed to get spam messages: " + ids.error().message);
    // With no spam the request ends here as a success, so no outbox entry without ids is queued
    // and no event goes out.
    if (ids->empty()) return jsonAnswer(res, {{"moved", 0}, {"success", true}});
    // The spam label goes too, so that the Spam view empties as asked.
    auto moved = db::bulkDeleteMessages(*pool, email, *ids, [&](sql::Queryable& q) -> Result<void> {
        // This step works on the `q` it is handed, not on the pool, so its writes go through the
        // same connection as the caller's. An error returned here also keeps the outbox entry
        // below from being queued.
        if (auto r = db::removeLabelBySlug(q, email, *ids, "spam"); !r) return r;
        return db::enqueueOutbox(q, email, "move_to_trash", *ids, false);
    });
    if (!moved) return errorText(res, 500, "Failed to move spam to trash: " + moved.error().message);
    log::line("[mailbox-ops] {}: moved {} spam messages to trash in DB", email, ids->size());
    services::publishLabelsChanged(*hub_, email, {{"action", "delete"}, {"messageIds", *ids}});
    // The count is the number of ids read at the start, not a figure reported by the bulk
    // deletion.
    jsonAnswer(res, {{"moved", ids->size()}, {"success", true}});
}

void MailboxOpsHandler::deleteMessageWithIMAP(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db)
        return answerError(res, db.error(), "[db] MailboxOpsHandler::deleteMessageWithIMAP", "Internal Server Error");
    auto pool = *db;
    auto id = parseID(req.query("id"));
    if (!id) return errorText(res, 400, "Invalid ID");
    auto email = middleware::getEmail(req);
    // The outbox step is handed to the deletion instead of being run after it, so the store call's
    // single result covers both: when it fails, neither the event nor the 200 follows.
    if (auto r = db::deleteMessage(*pool, email, *id, queue(email, "move_to_trash", std::vector<int64_t>{*id})); !r)
        return errorText(res, 500, "Failed to delete: " + r.error().message);
    services::publishLabelsChanged(*hub_, email, {{"action", "delete"}, {"messageIds", {*id}}});
    // Success is an empty text body, unlike the JSON objects most handlers here send.
    res.send(200, "text/plain; charset=utf-8", "");
}

void MailboxOpsHandler::allMessageIDs(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] MailboxOpsHandler::allMessageIDs", "Internal Server Error");
    auto pool = *db;
    auto slug = req.query("label");
    if (slug.empty()) slug = "inbox";
    auto ids = db::getAllMessageIDsByLabel(*pool, middleware::getEmail(req), slug);
    if (!ids) return errorText(res, 500, "Failed: " + ids.error().message);
    // For an empty view `ids` is null while `total` is 0, so a client can test `total` without
    // looking at the list.
    jsonAnswer(res, {{"ids", idsOrNull(*ids)}, {"total", ids->size()}});
}

void MailboxOpsHandler::listSavedSearches(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] MailboxOpsHandler::listSavedSearches", "Internal Server Error");
    auto pool = *db;
    // Looks up by the session's address, the same key that creating and deleting use; switching
    // one of them to getEmail could make searches vanish from the list.
    auto list = db::getSavedSearches(*pool, middleware::getSessionEmail(req));
    if (!list) return errorText(res, 500, "Failed to load saved searches");
    jsonAnswer(res, list->empty() ? nlohmann::json(nullptr) : nlohmann::json(*list));
}

void MailboxOpsHandler::createSavedSearch(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] MailboxOpsHandler::createSavedSearch", "Internal Server Error");
    auto pool = *db;
    auto fields = textFields(req, {"name", "query"});
    if (!fields) return errorText(res, 400, "Invalid request");
    // The values come back in the order the names were asked for, so index 0 is the name and index
    // 1 the query. Reordering the list above means changing these indexes too.
    const auto& name = (*fields)[0];
    const auto& query = (*fields)[1];
    if (name.empty() || query.empty()) return errorText(res, 400, "Name and query required");
    auto id = db::createSavedSearch(*pool, middleware::getSessionEmail(req), name, query);
    if (!id) return errorText(res, 500, "Failed to create saved search: " + id.error().message);
    // Answers 201 with the new id and the stored texts, so the client can show the entry without
    // loading the list again.
    jsonAnswer(res, {{"id", *id}, {"name", name}, {"query", query}}, 201);
}

void MailboxOpsHandler::deleteSavedSearch(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] MailboxOpsHandler::deleteSavedSearch", "Internal Server Error");
    auto pool = *db;
    auto id = parseID(req.query("id"));
    if (!id) return errorText(res, 400, "Invalid id");
    // The owner's address goes to the store along with the id, so the id is not the sole key of
    // the deletion.
    if (auto r = db::deleteSavedSearch(*pool, middleware::getSessionEmail(req), *id); !r)
        return errorText(res, 500, "Failed to delete");
    jsonAnswer(res, {{"success", true}});
}

void MailboxOpsHandler::e2eSeedCount(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] MailboxOpsHandler::e2eSeedCount", "Internal Server Error");
    auto pool = *db;
    // The flag was copied when the handler was constructed; changing the environment variable
    // later does not affect this object.
    if (!testingRoutes_) return notFound(res);
    auto ids = db::getE2ESeedMessageIDs(*pool, middleware::getSessionEmail(req));
    if (!ids) return errorText(res, 500, "Failed: " + ids.error().message);
    jsonAnswer(res, {{"count", ids->size()}});
}

// Queues the purge and deletes nothing from the store itself, which is why no event is published.
// `purged` in the answer counts the ids queued, not messages already gone.
void MailboxOpsHandler::purgeE2ESeeds(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] MailboxOpsHandler::purgeE2ESeeds", "Internal Server Error");
    auto pool = *db;
    if (!testingRoutes_) return notFound(res);
    auto email = middleware::getSessionEmail(req);
    auto ids = db::getE2ESeedMessageIDs(*pool, email);
    if (!ids) return errorText(res, 500, "Failed: " + ids.error().message);
    // Returns before the outbox call, so a purge without ids is never queued.
    if (ids->empty()) return jsonAnswer(res, {{"purged", 0}, {"success", true}});
    if (auto r = db::enqueueOutbox(*pool, email, "purge_messages", *ids, false); !r)
        return errorText(res, 500, "Failed to queue purge: " + r.error().message);
    log::line("[mailbox-ops] {}: queued purge of {} E2E seeds", email, ids->size());
    jsonAnswer(res, {{"purged", ids->size()}, {"success", true}});
}

}  // namespace quillmar::handlers
