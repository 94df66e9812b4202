/*
 * Looks for a message's meeting invitation by trying sources from cheapest to dearest and stopping
 * at the first that yields a usable event. Trouble with the stored calendar text is logged and
 * lets control move on to the raw message, while an unavailable store or a failed fetch is
 * returned as an error. A newly parsed event is written to the store and read back, so the caller
 * gets the record as stored.
 */
#include "sync/invite_extract.h"

#include "db/attachments.h"
#include "db/handle.h"
#include "db/invites.h"
#include "ics/reader.h"
#include "platform/ascii.h"
#include "platform/log.h"
#include "sync/body_fetch.h"
#include "sync/mime_body.h"

namespace quillmar::sync {

// A message that cannot be parsed and one without a calendar part both give nullopt, so the caller
// sees no difference between them.
std::optional<std::string> extractCalendarPart(std::string_view raw) {
    auto body = parseEmailBodyWithMessage(raw);
    if (!body) return std::nullopt;
    for (auto& a : body->attachments)
        if (asciiLower(a.contentType) == "text/calendar") return std::move(a.data);
    return std::nullopt;
}

Result<std::optional<models::MessageInvite>> ensureMessageInvite(const std::string& email, const std::string& password,
                                                                 const config::Config* cfg, int64_t messageID,
                                                                 bool allowFetch) {
    using None = std::optional<models::MessageInvite>;
    auto pool = db::currentPool();
    if (!pool) return failWith("GetInviteForMessage: ", pool.error());
    sql::Queryable& q = **pool;

    auto stored = db::getInviteForMessage(q, email, messageID);
    if (!stored) return failWith("GetInviteForMessage: ", stored.error());
    if (*stored) return stored;

    auto part = db::getCalendarAttachmentForMessage(q, email, messageID);
    if (!part) {
        log::line("[invite] {}: GetCalendarAttachmentForMessage msg {}: {}", email, messageID, part.error().message);
        // The empty attachment makes a failed lookup pass for a message without stored calendar
        // text, so the raw fetch below still gets its turn.
        part = db::CalendarAttachment{};
    }
    if (!part->text.empty()) {
        auto event = ics::parseCalendar(part->text, "");
        if (!event) {
            log::line("[invite] {}: parse stored calendar msg {}: {}", email, messageID, event.error().message);
        } else if (auto up = db::upsertInviteForMessage(q, email, messageID, *event); !up) {
            log::line("[invite] {}: upsert from stored attachment msg {}: {}", email, messageID, up.error().message);
        } else {
            auto back = db::getInviteForMessage(q, email, messageID);
            return back ? *back : None{};
        }
    }

    // Also guards the dereference of cfg below: without permission, password or configuration the
    // answer is none, not an error.
    if (!allowFetch || password.empty() || !cfg) return None{};
    auto raw = dumpMessageRaw(email, password, *cfg, messageID);
    if (!raw) return failWith("DumpMessageRaw: ", raw.error());
    auto text = extractCalendarPart(raw->source);
    if (!text) return None{};
    auto event = ics::parseCalendar(*text, "");
    if (!event) {
        log::line("[invite] {}: parse calendar msg {}: {}", email, messageID, event.error().message);
        return None{};
    }
    // Failing to keep the text is only logged, because the parsed event can still be stored; a
    // failed upsert after it is an error.
    if (auto a =
            db::insertAttachment(q, email, messageID, "invite.ics", "text/calendar", "METHOD:" + event->method, *text);
        !a)
        log::line("[invite] {}: store ics attachment msg {}: {}", email, messageID, a.error().message);
    if (auto up = db::upsertInviteForMessage(q, email, messageID, *event); !up)
        return failWith("upsert invite: ", up.error());
    auto back = db::getInviteForMessage(q, email, messageID);
    if (!back) return failWith("GetInviteForMessage: ", back.error());
    return *back;
}

}  // namespace quillmar::sync
