#include "server/handlers/message_actions.h"

#include "db/handle.h"
#include "db/message_record.h"
#include "db/outbox.h"
#include "platform/log.h"
#include "server/handlers/change_events.h"
#include "server/handlers/respond.h"
#include "server/middleware/context.h"
#include "sse/hub.h"

#include <fmt/format.h>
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
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[mailbox] star", "Failed to update", ErrorBody::Plain);
    auto msg = db::getMessage(**pool, email, *id);
    if (!msg)
        return answerError(res, msg.error(), fmt::format("[mailbox] {}: read message {}", email, *id),
                           "Failed to update", ErrorBody::Plain);
    if (!*msg) return plainText(res, 404, "Message not found");
    bool starred = !(*msg)->isStarred;
    if (auto r = db::setMessageStarred(**pool, email, *id, starred, queue(email, "set_flagged", *id, starred)); !r)
        return answerError(res, r.error(), fmt::format("[mailbox] {}: star of message {}", email, *id),
                           "Failed to update", ErrorBody::Plain);
    changed(*hub_, email, "star", *id);
    res.send(200, "text/html; charset=utf-8", starred ? kStarred : kUnstarred);
}

void MessageActionHandler::archive(http::Request& req, http::Response& res) {
    auto id = parseID(req.query("id"));
    if (!id) return plainText(res, 400, "Invalid ID");
    auto email = middleware::getEmail(req);
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[mailbox] archive", "Failed to archive", ErrorBody::Plain);
    if (auto r = db::archiveMessage(**pool, email, *id, queue(email, "move_to_archive", *id, false)); !r)
        return answerError(res, r.error(), fmt::format("[mailbox] {}: archive of message {}", email, *id),
                           "Failed to archive", ErrorBody::Plain);
    changed(*hub_, email, "archive", *id);
    res.send(200, "text/plain; charset=utf-8", "");
}

void MessageActionHandler::remove(http::Request& req, http::Response& res) {
    auto id = parseID(req.query("id"));
    if (!id) return plainText(res, 400, "Invalid ID");
    auto email = middleware::getEmail(req);
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[mailbox] delete", "Failed to delete", ErrorBody::Plain);
    if (auto r = db::deleteMessage(**pool, email, *id, queue(email, "move_to_trash", *id, false)); !r)
        return answerError(res, r.error(), fmt::format("[mailbox] {}: delete of message {}", email, *id),
                           "Failed to delete", ErrorBody::Plain);
    changed(*hub_, email, "delete", *id);
    res.send(200, "text/plain; charset=utf-8", "");
}

void MessageActionHandler::markRead(http::Request& req, http::Response& res) {
    auto id = parseID(req.query("id"));
    if (!id) return plainText(res, 400, "Invalid ID");
    auto email = middleware::getEmail(req);
    bool read = req.query("read") == "true";
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[mailbox] read mark", "Failed to update", ErrorBody::Plain);
    if (auto r = db::markMessageRead(**pool, email, *id, read, queue(email, "set_seen", *id, read)); !r)
        return answerError(res, r.error(), fmt::format("[mailbox] {}: read mark of message {}", email, *id),
                           "Failed to update", ErrorBody::Plain);
    changed(*hub_, email, "mark_read", *id);
    res.send(200, "text/plain; charset=utf-8", "");
}

}  // namespace quillmar::handlers
