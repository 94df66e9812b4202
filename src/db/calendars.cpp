/*
 * Reads and writes calendars, their shares, per-user display settings and events through plain
 * SQL, and turns rows into models. Where a change depends on who asks, the acting user is part of
 * the statement itself, so the check and the write are one step and a refused change touches no
 * row. A refused change still reports success, except in createCalendarEvent, which turns zero
 * rows into an error. Parameters are positional: each argument list must follow the question marks
 * in the order of the SQL text, including those that mayOnCalendar adds.
 */
#include "db/calendars.h"

#include "sqlitedb/functions.h"

namespace quillmar::db {
namespace {

// Own calendars (viewer three times), then shared ones (viewer twice).
constexpr const char* kCalendars = R"(
SELECT c.id, c.email, c.name, c.color, COALESCE(c.is_default, 0), COALESCE(c.timezone, 'UTC'),
       COALESCE(ds.sort_order, c.sort_order, 0) AS position, 0 AS is_shared, '' AS owner_email, '' AS owner_name,
       COALESCE(ds.color_override, ''), COALESCE(ds.is_enabled, 1)
FROM calendars c LEFT JOIN calendar_display_settings ds ON ds.calendar_id = c.id AND ds.user_email = ?
WHERE c.email = ?
UNION ALL
SELECT c.id, s.shared_with_email, c.name, c.color, COALESCE(c.is_default, 0), COALESCE(c.timezone, 'UTC'),
       COALESCE(ds.sort_order, c.sort_order, 0) AS position, 1 AS is_shared, c.email AS owner_email,
       COALESCE(u.display_name, c.email) AS owner_name, COALESCE(ds.color_override, ''), COALESCE(ds.is_enabled, 1)
FROM calendars c JOIN calendar_shares s ON s.calendar_id = c.id AND s.shared_with_email = ?
LEFT JOIN users u ON u.email = c.email
LEFT JOIN calendar_display_settings ds ON ds.calendar_id = c.id AND ds.user_email = ?
ORDER BY is_shared ASC, position ASC)";

// An event overlaps the window when it starts no later than the window's end
// and ends after its start; an event of no length counts when it lies inside.
constexpr const char* kEvents = R"(
SELECT e.id, e.calendar_id, e.title, COALESCE(e.description, ''), COALESCE(e.location, ''), e.start_at, e.end_at,
       COALESCE(e.is_all_day, 0), COALESCE(e.recurrence_rule, ''), e.created_by, c.name,
       CASE WHEN ds.color_override IS NOT NULL AND ds.color_override <> '' THEN ds.color_override ELSE c.color END
FROM calendar_events e JOIN calendars c ON c.id = e.calendar_id
LEFT JOIN calendar_display_settings ds ON ds.calendar_id = c.id AND ds.user_email = ?
WHERE (c.email = ? OR EXISTS (SELECT 1 FROM calendar_shares s WHERE s.calendar_id = c.id
                                AND s.shared_with_email = ? AND s.can_read = 1))
  AND (ds.id IS NULL OR ds.is_enabled = 1)
  AND e.start_at <= ? AND (e.end_at > ? OR e.start_at >= ?)
ORDER BY e.start_at ASC, e.id ASC)";

// The calendar exists and the actor owns it or holds a share with the given
// right (actor twice).
std::string mayOnCalendar(const char* right) {
    // The right is pasted into the SQL as a column name, since a column cannot be bound; pass a
    // fixed column name from the code and no user text. The surrounding query must call the
    // calendars table c and bind the actor twice for each use. The outer parentheses keep the OR
    // inside when a caller joins the condition with AND.
    return std::string(
               "(c.email = ? OR EXISTS (SELECT 1 FROM calendar_shares s WHERE s.calendar_id = c.id "
               "AND s.shared_with_email = ? AND s.") +
           right + " = 1))";
}

}  // namespace

// The text is a constant of the program, so the view stays valid for as long as the program runs.
std::string_view calendarEventsStatement() { return kEvents; }

// The first two viewers serve the own calendars (settings, owner), the last two the shared ones
// (share, settings). Position is the viewer's own sort order, else the calendar's, else 0.
// Calendars the viewer has switched off are still listed, with isEnabled false; it is
// getCalendarEvents that leaves their events out. A viewer without a settings row counts as having
// the calendar enabled.
Result<std::vector<models::Calendar>> getCalendars(sql::Queryable& db, const std::string& viewer) {
    return db.collect<models::Calendar>(
        kCalendars, {viewer, viewer, viewer, viewer}, [](const sql::Rows& rows) -> Result<models::Calendar> {
            // Columns are read by position, so a new column must go into both halves of the UNION
            // and into this list at the same place. For a shared calendar, email holds the
            // viewer's address and ownerEmail the real owner's; for an own calendar, email is the
            // owner and ownerEmail is empty.
            models::Calendar c;
            if (auto r = rows.scan(c.id, c.email, c.name, c.color, c.isDefault, c.timezone, c.sortOrder, c.isShared,
                                   c.ownerEmail, c.ownerName, c.colorOverride, c.isEnabled);
                !r)
                return std::unexpected(r.error());
            return c;
        });
}

// Columns not named here keep the table's defaults; getCalendars reads a NULL default flag as 0
// and a NULL timezone as UTC.
Result<int64_t> createCalendar(sql::Queryable& db, const std::string& owner, const std::string& name,
                               const std::string& color) {
    auto r = db.exec("INSERT INTO calendars (email, name, color) VALUES (?, ?, ?)", {owner, name, color});
    if (!r) return std::unexpected(r.error());
    return r->lastInsertId;
}

// The owner's address is part of the condition, so someone who merely holds a share deletes
// nothing. An unknown id and a calendar of another owner both end in success; getCalendarOwner
// tells them apart.
Result<void> deleteCalendar(sql::Queryable& db, const std::string& actor, int64_t calendarID) {
    auto r = db.exec("DELETE FROM calendars WHERE id = ? AND email = ?", {calendarID, actor});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<std::optional<std::string>> getCalendarOwner(sql::Queryable& db, int64_t calendarID) {
    return db.scalar<std::string>("SELECT email FROM calendars WHERE id = ?", {calendarID});
}

Result<void> shareCalendar(sql::Queryable& db, const std::string& actor, int64_t calendarID,
                           const std::string& recipient, const ShareRights& rights) {
    // The SELECT yields one row when the actor owns the calendar and none otherwise, so a
    // stranger's request inserts nothing. Recipient and flags are bound first because they stand
    // in the select list. Sharing again replaces all four flags and does not merge them: a share
    // with can_create 1 that is sent again with the default rights ends with can_create 0.
    auto r = db.exec(
        "INSERT INTO calendar_shares (calendar_id, shared_with_email, can_create, can_read, can_update, can_delete) "
        "SELECT c.id, ?, ?, ?, ?, ? FROM calendars c WHERE c.id = ? AND c.email = ? "
        "ON DUPLICATE KEY UPDATE can_create = VALUES(can_create), can_read = VALUES(can_read), "
        "can_update = VALUES(can_update), can_delete = VALUES(can_delete)",
        {recipient, rights.canCreate, rights.canRead, rights.canUpdate, rights.canDelete, calendarID, actor});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<void> unshareCalendar(sql::Queryable& db, const std::string& actor, int64_t calendarID,
                             const std::string& recipient) {
    // The third address is the actor: it must equal the share's recipient, or own the calendar. If
    // A owns calendar 7 and shares it with B, then A may remove the share and B may leave it,
    // while C matches neither side and removes nothing.
    auto r = db.exec(
        "DELETE FROM calendar_shares WHERE calendar_id = ? AND shared_with_email = ? "
        "AND (shared_with_email = ? OR calendar_id IN (SELECT id FROM calendars WHERE id = ? AND email = ?))",
        {calendarID, recipient, actor, calendarID, actor});
    if (!r) return std::unexpected(r.error());
    return {};
}

// Takes no acting user, so deciding who may see the list is up to the caller. The inner join means
// a share whose calendar is gone is not listed.
Result<std::vector<models::CalendarShare>> getCalendarShares(sql::Queryable& db, int64_t calendarID) {
    return db.collect<models::CalendarShare>(
        "SELECT s.id, s.calendar_id, c.name, s.shared_with_email, COALESCE(s.can_create, 0), "
        "COALESCE(s.can_read, 0), COALESCE(s.can_update, 0), COALESCE(s.can_delete, 0) "
        "FROM calendar_shares s JOIN calendars c ON c.id = s.calendar_id WHERE s.calendar_id = ? "
        "ORDER BY s.shared_with_email ASC",
        {calendarID}, [](const sql::Rows& rows) -> Result<models::CalendarShare> {
            models::CalendarShare s;
            if (auto r = rows.scan(s.id, s.calendarID, s.calendarName, s.sharedWithEmail, s.canCreate, s.canRead,
                                   s.canUpdate, s.canDelete);
                !r)
                return std::unexpected(r.error());
            return s;
        });
}

Result<void> updateCalendarDisplaySettings(sql::Queryable& db, int64_t calendarID, const std::string& user,
                                           const std::string& colorOverride, bool enabled) {
    // The settings belong to one user and leave the calendar row alone, so other viewers keep
    // their colours. The sort order is not in the statement, so an existing row keeps its position
    // when colour or visibility changes. An empty colour is stored as an empty text, which is why
    // kEvents tests for both NULL and ''.
    auto r = db.exec(
        "INSERT INTO calendar_display_settings (calendar_id, user_email, color_override, is_enabled) "
        "VALUES (?, ?, ?, ?) ON DUPLICATE KEY UPDATE color_override = VALUES(color_override), "
        "is_enabled = VALUES(is_enabled)",
        {calendarID, user, colorOverride, enabled});
    if (!r) return std::unexpected(r.error());
    return {};
}

// The order uses the stored display name and not the address shown in its place, so users without
// a name come first, sorted by address.
Result<std::vector<models::SharableUser>> getSharableUsers(sql::Queryable& db, const std::string& asking) {
    return db.collect<models::SharableUser>(
        "SELECT email, COALESCE(display_name, email) FROM users WHERE email <> ? ORDER BY display_name ASC, email ASC",
        {asking}, [](const sql::Rows& rows) -> Result<models::SharableUser> {
            models::SharableUser u;
            if (auto r = rows.scan(u.email, u.displayName); !r) return std::unexpected(r.error());
            return u;
        });
}

Result<std::vector<models::CalendarEvent>> getCalendarEvents(sql::Queryable& db, const std::string& viewer,
                                                             const std::string& windowStart,
                                                             const std::string& windowEnd) {
    // Both bounds are parsed before use, because as raw texts a bound with a blank and the same
    // one with a "T" would compare differently.
    auto from = sqlitedb::parseTimeArg(windowStart);
    auto to = sqlitedb::parseTimeArg(windowEnd);
    if (!from || !to) return fail("calendar events: the window bounds are not times");
    // The end is bound before the start, as the SQL asks. For a window from 10:00 to 12:00, an
    // event from 09:00 to 10:00 is out, one from 12:00 to 13:00 is in, and one of no length at
    // 10:00 is in through its start. Recurring events are tested by their stored times; the rule
    // is returned but not expanded here.
    return db.collect<models::CalendarEvent>(
        kEvents, {viewer, viewer, viewer, *to, *from, *from},
        [](const sql::Rows& rows) -> Result<models::CalendarEvent> {
            models::CalendarEvent e;
            if (auto r = rows.scan(e.id, e.calendarID, e.title, e.description, e.location, e.startAt, e.endAt,
                                   e.isAllDay, e.recurrenceRule, e.createdBy, e.calendarName, e.calendarColor);
                !r)
                return std::unexpected(r.error());
            return e;
        });
}

Result<int64_t> createCalendarEvent(sql::Queryable& db, int64_t calendarID, const NewEvent& e,
                                    const std::string& creator) {
    // The calendar row is the source of the insert, so a missing calendar or a missing right
    // yields no row. The creator is bound three times: once as created_by, then twice for
    // mayOnCalendar.
    auto r = db.exec(
        "INSERT INTO calendar_events (calendar_id, title, description, location, start_at, end_at, is_all_day, "
        "created_by) SELECT c.id, ?, ?, ?, ?, ?, ?, ? FROM calendars c WHERE c.id = ? AND " +
            mayOnCalendar("can_create"),
        {e.title, e.description, e.location, e.startAt, e.endAt, e.allDay, creator, calendarID, creator, creator});
    if (!r) return std::unexpected(r.error());
    // Without this test a refused insert would look like a success and return a meaningless id.
    // The error is the same for an unknown calendar.
    if (r->rowsAffected == 0) return fail("not authorized");
    return r->lastInsertId;
}

Result<void> updateCalendarEvent(sql::Queryable& db, const std::string& actor, int64_t eventID, int64_t calendarID,
                                 const NewEvent& e) {
    // In the WHERE clause calendar_id is still the event's present calendar, not the new one.
    // Keeping an event in calendar 3 needs the update right on 3; moving it to 5 also needs the
    // create right on 5 and the delete right on 3. The arguments run in that order: new values,
    // event, actor twice for update, target twice, actor twice for create, actor twice for delete.
    auto r = db.exec(
        "UPDATE calendar_events SET calendar_id = ?, title = ?, description = ?, location = ?, start_at = ?, "
        "end_at = ?, is_all_day = ? WHERE id = ? AND calendar_id IN (SELECT c.id FROM calendars c WHERE " +
            mayOnCalendar("can_update") + ") AND (calendar_id = ? OR (? IN (SELECT c.id FROM calendars c WHERE " +
            mayOnCalendar("can_create") + ") AND calendar_id IN (SELECT c.id FROM calendars c WHERE " +
            mayOnCalendar("can_delete") + ")))",
        {calendarID, e.title, e.description, e.location, e.startAt, e.endAt, e.allDay, eventID, actor, actor,
         calendarID, calendarID, actor, actor, actor, actor});
    if (!r) return std::unexpected(r.error());
    return {};
}

// The right is judged on the calendar that holds the event. Having created the event grants
// nothing by itself.
Result<void> deleteCalendarEvent(sql::Queryable& db, const std::string& actor, int64_t eventID) {
    auto r =
        db.exec("DELETE FROM calendar_events WHERE id = ? AND calendar_id IN (SELECT c.id FROM calendars c WHERE " +
                    mayOnCalendar("can_delete") + ")",
                {eventID, actor, actor});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<std::optional<int64_t>> getCalendarIDForEvent(sql::Queryable& db, int64_t eventID) {
    return db.scalar<int64_t>("SELECT calendar_id FROM calendar_events WHERE id = ?", {eventID});
}

}  // namespace quillmar::db
