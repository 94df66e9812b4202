/*
 * Turns a JSON selection of message ids into one mailbox action for the signed-in address and
 * answers with the number of ids. Each public route hands `run` a lambda naming the action, an
 * error prefix and the key of the count. `run` gets the database pool, then the decoded request,
 * then calls the lambda, and stops at the first step that fails.
 */
#include "server/handlers/bulk.h"

#include "db/handle.h"
#include "platform/log.h"
#include "server/handlers/respond.h"
#include "server/middleware/context.h"
#include "services/mail_actions.h"

#include <nlohmann/json.hpp>

namespace quillmar::handlers {
namespace {

// Only a whole number that fits a message or label id.
bool readID(const nlohmann::json& v, int64_t& out) {
    if (!v.is_number_integer()) return false;
    // The parser keeps non-negative numbers as unsigned, so 9223372036854775808 would turn
    // negative in the conversion below; negative ids pass this check.
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) return false;
    out = v.get<int64_t>();
    return true;
}

// Gives nothing for malformed JSON, a non-object or a field of the wrong type. A missing or null
// field keeps the default of `BulkRequest`, and unknown fields are ignored.
std::optional<BulkRequest> decode(const std::string& text) {
    auto body = nlohmann::json::parse(text, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return std::nullopt;
    BulkRequest r;
    if (auto it = body.find("message_ids"); it != body.end() && !it->is_null()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& v : *it) {
            int64_t id = 0;
            // One bad id rejects the whole request, so [1, "2"] changes nothing, not even message
            // 1.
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

void storeFailed(http::Response& res, const std::string& email, std::string_view prefix, const Error& e) {
    log::line("[bulk] {}: {}{}", email, prefix, e.message);
    errorText(res, 500, std::string(prefix) + e.message);
}

}  // namespace

// When this returns nothing, the 400 is already written and the caller must only return. An empty
// or missing id list is refused here, so the actions always get at least one id.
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

// The decoded selection, the mailbox's actions and the answer: one shape for
// every bulk route.
template <class Change>
void BulkHandler::run(http::Request& req, http::Response& res, std::string_view failure, std::string_view countKey,
                      Change change) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] BulkHandler", "Internal Server Error");
    auto r = parseRequest(req, res);
    if (!r) return;
    auto email = middleware::getEmail(req);
    services::MailActions actions({**db, *hub_}, email);
    if (auto done = change(actions, *r); !done) {
        // Errors of kind Invalid are the caller's mistake: 400 with the bare message and no log
        // line. Other errors are logged and answered 500 with the route's prefix.
        if (done.error().is(ErrorKind::Invalid)) return errorText(res, 400, done.error().message);
        return storeFailed(res, email, failure, done.error());
    }
    // Counts the ids sent, not the rows changed: [5, 5] answers 2.
    jsonAnswer(res, {{"success", true}, {std::string(countKey), r->messageIDs.size()}});
}

void BulkHandler::archive(http::Request& req, http::Response& res) {
    run(req, res, "Failed to archive: ", "archived",
        [](services::MailActions& a, const BulkRequest& r) { return a.archiveAll(r.messageIDs); });
}

void BulkHandler::remove(http::Request& req, http::Response& res) {
    run(req, res, "Failed to delete: ", "deleted",
        [](services::MailActions& a, const BulkRequest& r) { return a.trashAll(r.messageIDs); });
}

void BulkHandler::markRead(http::Request& req, http::Response& res) {
    run(req, res, "Failed to mark read: ", "updated",
        [](services::MailActions& a, const BulkRequest& r) { return a.markReadAll(r.messageIDs, r.isRead); });
}

void BulkHandler::addLabel(http::Request& req, http::Response& res) {
    run(req, res, "Failed to add label: ", "updated", [](services::MailActions& a, const BulkRequest& r) {
        // Id 0 stands for no label chosen. Wrapping the failure in `Result<void>` keeps the
        // lambda's two returns at one type, which its deduced return type needs.
        if (r.labelID == 0) return Result<void>(fail("label_id is required", ErrorKind::Invalid));
        return a.addLabel(r.messageIDs, r.labelID);
    });
}

void BulkHandler::removeLabel(http::Request& req, http::Response& res) {
    run(req, res, "Failed to remove label: ", "updated", [](services::MailActions& a, const BulkRequest& r) {
        // Refused before the mailbox is touched, and answered 400 by `run` because of its kind.
        if (r.labelID == 0) return Result<void>(fail("label_id is required", ErrorKind::Invalid));
        return a.removeLabel(r.messageIDs, r.labelID);
    });
}

}  // namespace quillmar::handlers
