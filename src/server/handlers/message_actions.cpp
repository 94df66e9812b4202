/*
 * Answers the actions on a single message: star, archive, delete and read mark. Each handler
 * follows the same path: messageID checks the id, the account and the current pool are fetched,
 * and a temporary services::MailActions on that pool and the shared hub does the work. A failure
 * at any stage answers in plain text and returns at once; errors of the action itself go through
 * `failed`. No state is kept between requests apart from the hub.
 */
#include "server/handlers/message_actions.h"

#include "db/handle.h"
#include "server/handlers/respond.h"
#include "server/middleware/context.h"
#include "services/mail_actions.h"

#include <fmt/format.h>

namespace quillmar::handlers {
namespace {

constexpr std::string_view kStarred = "\xE2\xAD\x90";    // U+2B50
constexpr std::string_view kUnstarred = "\xE2\x98\x86";  // U+2606

// The id of the request's message, or the refusal already answered.
std::optional<int64_t> messageID(http::Request& req, http::Response& res) {
    // When this yields nothing the 400 is already in the response, so callers must return without
    // writing to it again.
    auto id = parseID(req.query("id"));
    if (!id) plainText(res, 400, "Invalid ID");
    return id;
}

// Builds the error's context from account, action and id, ending for example in "star of message
// 42". NotFound replaces the caller's text, so the client can tell a missing message from a failed
// update.
void failed(http::Response& res, const Error& e, const std::string& email, std::string_view what, int64_t id,
            std::string_view text) {
    answerError(res, e, fmt::format("[mailbox] {}: {} of message {}", email, what, id),
                e.is(ErrorKind::NotFound) ? "Message not found" : text, ErrorBody::Plain);
}

}  // namespace

void MessageActionHandler::toggleStar(http::Request& req, http::Response& res) {
    auto id = messageID(req, res);
    if (!id) return;
    auto email = middleware::getEmail(req);
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[mailbox] star", "Failed to update", ErrorBody::Plain);
    auto starred = services::MailActions({**pool, *hub_}, email).toggleStar(*id);
    if (!starred) return failed(res, starred.error(), email, "star", *id, "Failed to update");
    // The action returns the state after the toggle, and the body is the symbol for that new
    // state, not for the one before the click.
    res.send(200, "text/html; charset=utf-8", *starred ? kStarred : kUnstarred);
}

void MessageActionHandler::archive(http::Request& req, http::Response& res) {
    auto id = messageID(req, res);
    if (!id) return;
    auto email = middleware::getEmail(req);
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[mailbox] archive", "Failed to archive", ErrorBody::Plain);
    if (auto r = services::MailActions({**pool, *hub_}, email).archive(*id); !r)
        return failed(res, r.error(), email, "archive", *id, "Failed to archive");
    res.send(200, "text/plain; charset=utf-8", "");
}

void MessageActionHandler::remove(http::Request& req, http::Response& res) {
    auto id = messageID(req, res);
    if (!id) return;
    auto email = middleware::getEmail(req);
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[mailbox] delete", "Failed to delete", ErrorBody::Plain);
    // Deleting goes through the `trash` action; "delete" is just the word used in the error
    // context.
    if (auto r = services::MailActions({**pool, *hub_}, email).trash(*id); !r)
        return failed(res, r.error(), email, "delete", *id, "Failed to delete");
    res.send(200, "text/plain; charset=utf-8", "");
}

void MessageActionHandler::markRead(http::Request& req, http::Response& res) {
    auto id = messageID(req, res);
    if (!id) return;
    auto email = middleware::getEmail(req);
    // Only the exact text "true" marks as read; a missing parameter marks the message unread.
    bool read = req.query("read") == "true";
    auto pool = db::currentPool();
    if (!pool) return answerError(res, pool.error(), "[mailbox] read mark", "Failed to update", ErrorBody::Plain);
    // The wanted state is passed explicitly rather than toggled, so repeating a request asks for
    // the same state again.
    if (auto r = services::MailActions({**pool, *hub_}, email).markRead(*id, read); !r)
        return failed(res, r.error(), email, "read mark", *id, "Failed to update");
    res.send(200, "text/plain; charset=utf-8", "");
}

}  // namespace quillmar::handlers
