/*
 * Turns spam corrections into MailActions calls for the signed-in address. One message can be
 * marked as spam; the way back takes one id from the query or a list from a JSON body, and both
 * routes meet in markHamMessages, which does the work and answers.
 */
#include "server/handlers/spam.h"

#include "db/handle.h"
#include "platform/log.h"
#include "server/handlers/respond.h"
#include "server/middleware/context.h"
#include "services/mail_actions.h"

#include <nlohmann/json.hpp>

namespace quillmar::handlers {

void SpamHandler::markSpam(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] SpamHandler::markSpam", "Internal Server Error");
    auto id = parseID(req.query("id"));
    if (!id) return plainText(res, 400, "Invalid message ID");
    auto email = middleware::getEmail(req);
    if (auto r = services::MailActions({**db, *hub_}, email).markSpam(*id); !r) {
        // Refusals that concern the request get their own status and are not logged; whatever
        // remains is logged and answered with a fixed text.
        if (r.error().is(ErrorKind::NotFound)) return plainText(res, 404, "Message not found");
        if (r.error().is(ErrorKind::Invalid)) return plainText(res, 400, r.error().message);
        log::line("[spam] {}: mark spam {}: {}", email, *id, r.error().message);
        return plainText(res, 500, "Failed to mark as spam");
    }
    jsonAnswer(res, {{"success", true}, {"messageId", *id}, {"classification", "spam"}});
}

void SpamHandler::markHam(http::Request& req, http::Response& res) {
    auto id = parseID(req.query("id"));
    if (!id) return plainText(res, 400, "Invalid message ID");
    markHamMessages(res, middleware::getEmail(req), {*id});
}

void SpamHandler::bulkNotSpam(http::Request& req, http::Response& res) {
    auto text = req.bodyText();
    // Parsing runs without exceptions: malformed text gives a discarded value and an unreadable
    // body gives null. Neither is an object, so both end in the 400 below.
    auto body = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    std::vector<int64_t> ids;
    if (body.is_object() && body.contains("message_ids") && body["message_ids"].is_array()) {
        for (const auto& v : body["message_ids"]) {
            // JSON integers above INT64_MAX would turn negative in the conversion:
            // 9223372036854775808 would become -9223372036854775808. One unfit entry drops the
            // whole list, so [3,"x",5] marks nothing instead of only 3.
            if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))) {
                ids.clear();
                break;
            }
            ids.push_back(v.get<int64_t>());
        }
    }
    if (ids.empty()) return errorText(res, 400, "No message IDs provided");
    markHamMessages(res, middleware::getEmail(req), ids);
}

void SpamHandler::markHamMessages(http::Response& res, const std::string& email, const std::vector<int64_t>& ids) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] SpamHandler::markHamMessages", "Internal Server Error");
    if (auto r = services::MailActions({**db, *hub_}, email).markNotSpam(ids); !r) {
        log::line("[spam] {}: mark not spam: {}", email, r.error().message);
        return plainText(res, 500, "Failed to mark as not spam");
    }
    jsonAnswer(res, {{"success", true}, {"messageIds", ids}, {"classification", "ham"}});
}

}  // namespace quillmar::handlers
