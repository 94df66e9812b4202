#include "server/handlers/message_actions.h"

#include "db/message_record.h"
#include "db/outbox.h"
#include "platform/log.h"
#include "server/handlers/change_events.h"
#include "sse/hub.h"
#include "server/middleware/context.h"

#include <nlohmann/json.hpp>

namespace quillmar::handlers {
namespace {

constexpr std::string_view kStarred = "\xE2\xAD\x90";    // U+2B50
constexpr std::string_view kUnstarred = "\xE2\x98\x86";  // U+2606

db::TxStep queue(const std::string& email, std::string_view op, int64_t id, bool flag) {
    return [=, op = std::string(op)](sql::Queryable& q) {
        return db::enqueueOutbox(q, email, op, std::vector<int64_t>{id}, flag);
    };
}

void changed(sync::EventSink& hub, const std::string& email, std::string_view action, int64_t id) {
    publishLabelsChanged(hub, email, {{"action", action}, {"messageIds", {id}}});
}

}  // namespace

void MessageActionHandler::toggleStar(http::Request& req, http::Response& res) {
    auto id = parseID(req.query("id"));
    if (!id) return plainText(res, 400, "Invalid ID");
    auto email = middleware::getEmail(req);
    auto msg = db::getMessage(email, *id);
    if (!msg || !*msg) return plainText(res, 404, "Message not found");
    bool starred = !(*msg)->isStarred;
    if (auto r = db::toggleMessageStarred(email, *id, starred, queue(email, "set_flagged", *id, starred)); !r) {
        log::line("[mailbox] {}: star of message {}: {}", email, *id, r.error().message);
        return plainText(res, 500, "Failed to update");
    }
    changed(*hub_, email, "star", *id);
    res.send(200, "text/html; charset=utf-8", starred ? kStarred : kUnstarred);
}

void MessageActionHandler::archive(http::Request& req, http::Response& res) {
    auto id = parseID(req.query("id"));
    if (!id) return plainText(res, 400, "Invalid ID");
    auto email = middleware::getEmail(req);
    if (auto r = db::archiveMessage(email, *id, queue(email, "move_to_archive", *id, false)); !r) {
        log::line("[mailbox] {}: archive of message {}: {}", email, *id, r.error().message);
        return plainText(res, 500, "Failed to archive");
    }
    changed(*hub_, email, "archive", *id);
    res.send(200, "text/plain; charset=utf-8", "");
}

void MessageActionHandler::remove(http::Request& req, http::Response& res) {
    auto id = parseID(req.query("id"));
    if (!id) return plainText(res, 400, "Invalid ID");
    auto email = middleware::getEmail(req);
    if (auto r = db::deleteMessage(email, *id, queue(email, "move_to_trash", *id, false)); !r) {
        log::line("[mailbox] {}: delete of message {}: {}", email, *id, r.error().message);
        return plainText(res, 500, "Failed to delete");
    }
    changed(*hub_, email, "delete", *id);
    res.send(200, "text/plain; charset=utf-8", "");
}

void MessageActionHandler::markRead(http::Request& req, http::Response& res) {
    auto id = parseID(req.query("id"));
    if (!id) return plainText(res, 400, "Invalid ID");
    auto email = middleware::getEmail(req);
    bool read = req.query("read") == "true";
    if (auto r = db::markMessageRead(email, *id, read, queue(email, "set_seen", *id, read)); !r) {
        log::line("[mailbox] {}: read mark of message {}: {}", email, *id, r.error().message);
        return plainText(res, 500, "Failed to update");
    }
    changed(*hub_, email, "mark_read", *id);
    res.send(200, "text/plain; charset=utf-8", "");
}

}  // namespace quillmar::handlers
