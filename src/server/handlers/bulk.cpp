#include "server/handlers/bulk.h"

#include "db/bulk.h"
#include "db/handle.h"
#include "db/outbox.h"
#include "platform/log.h"
#include "server/handlers/change_events.h"
#include "server/handlers/respond.h"
#include "server/middleware/context.h"
#include "sse/hub.h"

#include <nlohmann/json.hpp>

namespace quillmar::handlers {
namespace {

// Only a whole number that fits a message or label id.
bool readID(const nlohmann::json& v, int64_t& out) {
    if (!v.is_number_integer()) return false;
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) return false;
    out = v.get<int64_t>();
    return true;
}

std::optional<BulkRequest> decode(const std::string& text) {
    auto body = nlohmann::json::parse(text, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return std::nullopt;
    BulkRequest r;
    if (auto it = body.find("message_ids"); it != body.end() && !it->is_null()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& v : *it) {
            int64_t id = 0;
            if (!readID(v, id)) return std::nullopt;
            r.messageIDs.push_back(id);
        }
    }
    if (auto it = body.find("is_read"); it != body.end() && !it->is_null()) {
        if (!it->is_boolean()) return std::nullopt;
        r.isRead = it->get<bool>();
    }
    if (auto it = body.find("label_id"); it != body.end() && !it->is_null()) {
        if (!readID(*it, r.labelID)) return std::nullopt;
    }
    return r;
}

db::TxStep queue(const std::string& email, std::string_view op, const std::vector<int64_t>& ids, bool flag) {
    return [=, op = std::string(op)](sql::Queryable& q) { return db::enqueueOutbox(q, email, op, ids, flag); };
}

void answer(sync::EventSink& hub, http::Response& res, const std::string& email, std::string_view action,
            const std::vector<int64_t>& ids, std::string_view countKey) {
    publishLabelsChanged(hub, email, {{"action", action}, {"messageIds", ids}});
    jsonAnswer(res, {{"success", true}, {std::string(countKey), ids.size()}});
}

void storeFailed(http::Response& res, const std::string& email, std::string_view prefix, const Error& e) {
    log::line("[bulk] {}: {}{}", email, prefix, e.message);
    errorText(res, 500, std::string(prefix) + e.message);
}

}  // namespace

std::optional<BulkRequest> BulkHandler::parseRequest(const http::Request& req, http::Response& res) {
    auto text = req.bodyText();
    auto r = text ? decode(*text) : std::nullopt;
    if (!r) {
        errorText(res, 400, "Invalid request");
        return std::nullopt;
    }
    if (r->messageIDs.empty()) {
        errorText(res, 400, "No message IDs provided");
        return std::nullopt;
    }
    return r;
}

void BulkHandler::archive(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] BulkHandler::archive", "Internal Server Error");
    auto pool = *db;
    auto r = parseRequest(req, res);
    if (!r) return;
    auto email = middleware::getEmail(req);
    if (auto done =
            db::bulkArchiveMessages(*pool, email, r->messageIDs, queue(email, "move_to_archive", r->messageIDs, false));
        !done)
        return storeFailed(res, email, "Failed to archive: ", done.error());
    answer(*hub_, res, email, "archive", r->messageIDs, "archived");
}

void BulkHandler::remove(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] BulkHandler::remove", "Internal Server Error");
    auto pool = *db;
    auto r = parseRequest(req, res);
    if (!r) return;
    auto email = middleware::getEmail(req);
    if (auto done =
            db::bulkDeleteMessages(*pool, email, r->messageIDs, queue(email, "move_to_trash", r->messageIDs, false));
        !done)
        return storeFailed(res, email, "Failed to delete: ", done.error());
    answer(*hub_, res, email, "delete", r->messageIDs, "deleted");
}

void BulkHandler::markRead(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] BulkHandler::markRead", "Internal Server Error");
    auto pool = *db;
    auto r = parseRequest(req, res);
    if (!r) return;
    auto email = middleware::getEmail(req);
    if (auto done = db::bulkMarkRead(*pool, email, r->messageIDs, r->isRead,
                                     queue(email, "set_seen", r->messageIDs, r->isRead));
        !done)
        return storeFailed(res, email, "Failed to mark read: ", done.error());
    answer(*hub_, res, email, "mark_read", r->messageIDs, "updated");
}

void BulkHandler::addLabel(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] BulkHandler::addLabel", "Internal Server Error");
    auto pool = *db;
    auto r = parseRequest(req, res);
    if (!r) return;
    if (r->labelID == 0) return errorText(res, 400, "label_id is required");
    auto email = middleware::getEmail(req);
    if (auto done = db::bulkAddLabel(*pool, email, r->messageIDs, r->labelID); !done)
        return storeFailed(res, email, "Failed to add label: ", done.error());
    answer(*hub_, res, email, "label_add", r->messageIDs, "updated");
}

void BulkHandler::removeLabel(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] BulkHandler::removeLabel", "Internal Server Error");
    auto pool = *db;
    auto r = parseRequest(req, res);
    if (!r) return;
    if (r->labelID == 0) return errorText(res, 400, "label_id is required");
    auto email = middleware::getEmail(req);
    if (auto done = db::bulkRemoveLabel(*pool, email, r->messageIDs, r->labelID); !done)
        return storeFailed(res, email, "Failed to remove label: ", done.error());
    answer(*hub_, res, email, "label_remove", r->messageIDs, "updated");
}

}  // namespace quillmar::handlers
