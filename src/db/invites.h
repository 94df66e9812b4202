// Meeting invitations found in messages, one per owner and message with the
// user's reply; the "Invites" calendar that accepted invitations are copied
// into; and the marker of messages already probed for an invitation.
#pragma once

#include "models/invite.h"
#include "platform/result.h"
#include "platform/sql/pool.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quillmar::db {

inline constexpr std::string_view kInvitesCalendarName = "Invites";
inline constexpr std::string_view kInvitesCalendarColor = "#10b981";

Result<std::optional<models::MessageInvite>> getInviteForMessage(sql::Queryable& db, const std::string& owner,
                                                                 int64_t messageID);

// Stores the parsed event for the message; an existing row gets the new
// details and keeps the user's reply.
Result<void> upsertInviteForMessage(sql::Queryable& db, const std::string& owner, int64_t messageID,
                                    const models::Event& event);

Result<void> setInviteRSVP(sql::Queryable& db, const std::string& owner, int64_t messageID, const std::string& status,
                           sql::Time repliedAt);

struct CalendarAttachment {
    std::string text;    // empty when the message has none
    std::string method;  // from the part's stored content id, "METHOD:" removed
};
// The first text/calendar attachment among the message's own rows.
Result<CalendarAttachment> getCalendarAttachmentForMessage(sql::Queryable& db, const std::string& owner,
                                                           int64_t messageID);

Result<int64_t> ensureInvitesCalendar(sql::Queryable& db, const std::string& owner);

struct InviteEventFields {
    std::string uid;
    std::string recurrenceID;
    std::string title;
    std::string description;
    std::string location;
    sql::Time startAt{};
    sql::Time endAt{};
    bool allDay = false;
};
// The mirror event of an invitation, found again by its UID and recurrence id.
Result<int64_t> upsertCalendarEventByUID(sql::Queryable& db, int64_t calendarID, const InviteEventFields& fields,
                                         const std::string& creator);
Result<void> deleteCalendarEventByUID(sql::Queryable& db, int64_t calendarID, const std::string& uid,
                                      const std::string& recurrenceID);

// "INVITE:" + UID, and "|" + recurrence id when there is one.
std::string inviteMarker(const std::string& uid, const std::string& recurrenceID);

// Whether the message was probed for an invitation before; a failed read is no.
bool probeBlocked(sql::Queryable& db, const std::string& owner, int64_t messageID);
// The first probe's outcome stays.
void markProbed(sql::Queryable& db, const std::string& owner, int64_t messageID, bool found);

}  // namespace quillmar::db
