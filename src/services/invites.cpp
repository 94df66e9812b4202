/*
 * Turns the answer to a meeting invitation into a stored status and a matching calendar entry.
 * statusFromAction maps an action to the status words, of which recordAnswer singles out
 * "declined" to delete the event and upserts it for the rest. The calendar change is announced
 * after the transaction has succeeded.
 */
#include "services/invites.h"

#include "db/invites.h"
#include "db/transaction.h"
#include "platform/ascii.h"
#include "services/calendar.h"

namespace quillmar::services {
namespace {

// The result is a view into the caller's text, which must outlive it; a text of blanks alone
// becomes empty.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

std::string statusFromAction(std::string_view action) {
    auto a = asciiLower(trimmed(action));
    if (a == "accept" || a == "accepted") return "accepted";
    if (a == "decline" || a == "declined") return "declined";
    if (a == "tentative") return "tentative";
    return {};
}

std::string inviteEventDescription(const models::MessageInvite& invite) {
    std::string out;
    if (!invite.attendees.empty()) {
        out += "Attendees:\n";
        // An attendee without a name shows the address in both places.
        for (const auto& a : invite.attendees)
            out += "- " + (a.name.empty() ? a.email : a.name) + " <" + a.email + ">\n";
        out += "\n";
    }
    return out + invite.description;
}

Result<void> InviteService::recordAnswer(const std::string& account, const models::MessageInvite& invite,
                                         const std::string& status, std::chrono::sys_seconds repliedAt) {
    // Filled inside the transaction and read after it, as the announcement needs the calendar's
    // id.
    int64_t calendar = 0;
    QM_TRY(db::inTransaction(ctx_.db, [&](sql::Queryable& q) -> Result<void> {
        QM_TRY(db::setInviteRSVP(q, account, invite.messageID, status, repliedAt));
        // Comes before the test for "declined", since the delete needs a calendar id too.
        QM_TRY_ASSIGN(calendar, db::ensureInvitesCalendar(q, account));
        if (status == "declined") return db::deleteCalendarEventByUID(q, calendar, invite.uid, invite.recurrenceID);
        db::InviteEventFields f;
        f.uid = invite.uid;
        f.recurrenceID = invite.recurrenceID;
        f.title = invite.summary;
        f.description = inviteEventDescription(invite);
        f.location = invite.location;
        // An absent start becomes the default time, so the end can be compared with it and derived
        // from it without another test.
        f.startAt = invite.startAt.value_or(sql::Time{});
        // An invitation without an end takes an hour. The reader ends a
        // timed event without DTEND or DURATION at its start, so an end that
        // is not after the start counts as none.
        const bool hasEnd = invite.endAt && *invite.endAt != sql::Time{} && *invite.endAt > f.startAt;
        // A start at 10:00 keeps an end at 10:30; an end at 10:00, or none, becomes 11:00.
        f.endAt = hasEnd ? *invite.endAt : f.startAt + std::chrono::hours{1};
        f.allDay = invite.allDay;
        QM_TRY(db::upsertCalendarEventByUID(q, calendar, f, account));
        return {};
    }));
    // QM_TRY has returned already if the transaction failed. Any answer but a decline is announced
    // as "create", even when the upsert met an event that was there before.
    announceCalendarChange(ctx_.db, ctx_.events, calendar, status == "declined" ? "delete" : "create");
    return {};
}

}  // namespace quillmar::services
