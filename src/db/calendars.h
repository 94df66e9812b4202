// Calendars, their events, shares and each user's display settings. The
// owner may do everything; a share grants reading, adding and deleting
// events as its flags say. The acting user's limit is part of every changing
// statement.
#pragma once

#include "models/calendar.h"
#include "platform/result.h"
#include "platform/sql/pool.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::db {

// The viewer's own calendars, then those shared with the viewer, each by the
// viewer's display position.
Result<std::vector<models::Calendar>> getCalendars(sql::Queryable& db, const std::string& viewer);
// A second calendar of the owner with the same name fails with the duplicate-key error.
Result<int64_t> createCalendar(sql::Queryable& db, const std::string& owner, const std::string& name,
                               const std::string& color);
Result<void> deleteCalendar(sql::Queryable& db, const std::string& actor, int64_t calendarID);
// None when the calendar does not exist.
Result<std::optional<std::string>> getCalendarOwner(sql::Queryable& db, int64_t calendarID);

struct ShareRights {
    bool canCreate = false;
    bool canRead = true;
    bool canUpdate = false;
    bool canDelete = false;
};
// Owner only; an existing share of the recipient gets the new rights.
Result<void> shareCalendar(sql::Queryable& db, const std::string& actor, int64_t calendarID,
                           const std::string& recipient, const ShareRights& rights);
// By the owner or by the recipient.
Result<void> unshareCalendar(sql::Queryable& db, const std::string& actor, int64_t calendarID,
                             const std::string& recipient);
Result<std::vector<models::CalendarShare>> getCalendarShares(sql::Queryable& db, int64_t calendarID);

// An empty colour means no override.
Result<void> updateCalendarDisplaySettings(sql::Queryable& db, int64_t calendarID, const std::string& user,
                                           const std::string& colorOverride, bool enabled);
Result<std::vector<models::SharableUser>> getSharableUsers(sql::Queryable& db, const std::string& asking);

// The statement behind getCalendarEvents: viewer three times, then the
// window's end and its start twice, as stored times.
std::string_view calendarEventsStatement();

// The events the viewer may read in enabled calendars that overlap the window
// (UTC texts, with a blank or a "T"), by start. A bound that is no time is an error.
Result<std::vector<models::CalendarEvent>> getCalendarEvents(sql::Queryable& db, const std::string& viewer,
                                                             const std::string& windowStart,
                                                             const std::string& windowEnd);

struct NewEvent {
    std::string title;
    std::string description;
    std::string location;
    bool allDay = false;
    sql::Time startAt{};
    sql::Time endAt{};
};
// "not authorized" when the creator neither owns the calendar nor may add to it.
Result<int64_t> createCalendarEvent(sql::Queryable& db, int64_t calendarID, const NewEvent& event,
                                    const std::string& creator);
// Changes the event in place, moving it to `calendarID`: the actor must own its
// calendar or hold the update right there, and for a move also the delete
// right there and the create right in the target (or own them); otherwise
// nothing changes.
Result<void> updateCalendarEvent(sql::Queryable& db, const std::string& actor, int64_t eventID, int64_t calendarID,
                                 const NewEvent& event);
Result<void> deleteCalendarEvent(sql::Queryable& db, const std::string& actor, int64_t eventID);
// None when the event does not exist.
Result<std::optional<int64_t>> getCalendarIDForEvent(sql::Queryable& db, int64_t eventID);

}  // namespace quillmar::db
