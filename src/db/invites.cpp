/*
 * Stores what is known of an invitation in three places: its row per owner and message, a mirror
 * event in a calendar, and a probe marker in app_meta. A mirror event needs the calendar id first,
 * which ensureInvitesCalendar finds or creates; the event is then updated or deleted through the
 * text that inviteMarker builds. Database errors go back to the caller, except in the two probe
 * functions, which absorb them.
 */
#include "db/invites.h"

#include "platform/json.h"

#include <fmt/format.h>

namespace quillmar::db {
namespace {

// The owner is part of the key, so a probe made for one owner does not block another's: owner
// "ann" and message 42 give "invite_probe:ann:42".
std::string probeKey(const std::string& owner, int64_t messageID) {
    return fmt::format("invite_probe:{}:{}", owner, messageID);
}

// Strips spaces and tabs at both ends and raises ASCII letters only; other bytes, those of UTF-8
// characters included, stay as they are.
std::string trimUpper(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

// A missing time is bound as SQL NULL, so that it reads back as missing and not as some default
// moment.
sql::Value optionalTime(const std::optional<sql::Time>& t) { return t ? sql::Value(*t) : sql::Value(sql::Null{}); }

}  // namespace

// The result is stored in calendar_events and compared for equality. With another format, events
// already stored would no longer be found: an update would insert a second one and a delete would
// remove nothing.
std::string inviteMarker(const std::string& uid, const std::string& recurrenceID) {
    std::string m = "INVITE:" + uid;
    if (!recurrenceID.empty()) m += "|" + recurrenceID;
    return m;
}

Result<std::optional<models::MessageInvite>> getInviteForMessage(sql::Queryable& db, const std::string& owner,
                                                                 int64_t messageID) {
    // The selected columns must stay in the order of the scan below. COALESCE turns a NULL
    // description or attendee list into an empty string.
    auto rows = db.collect<models::MessageInvite>(
        "SELECT id, email, message_id, method, uid, sequence, recurrence_id, summary, location, "
        "COALESCE(description, ''), organizer_email, organizer_name, COALESCE(attendees, ''), start_at, end_at, "
        "is_all_day, rrule, status, rsvp_status, replied_at FROM message_invites WHERE email = ? AND message_id = ?",
        {owner, messageID}, [](const sql::Rows& r) -> Result<models::MessageInvite> {
            models::MessageInvite m;
            std::string attendees;
            if (auto s = r.scan(m.id, m.email, m.messageID, m.method, m.uid, m.sequence, m.recurrenceID, m.summary,
                                m.location, m.description, m.organizerEmail, m.organizerName, attendees, m.startAt,
                                m.endAt, m.allDay, m.rrule, m.status, m.rsvpStatus, m.repliedAt);
                !s)
                return std::unexpected(s.error());
            // An attendee list that does not decode is shown as none.
            if (!attendees.empty()) {
                // Parsing without exceptions gives a discarded value for malformed text, which is
                // no array. The text "null", written for an empty list, takes the same way out;
                // array entries that are no objects are skipped.
                auto parsed = nlohmann::json::parse(attendees, nullptr, false);
                if (parsed.is_array())
                    for (const auto& a : parsed)
                        if (a.is_object()) m.attendees.push_back(a.get<models::Attendee>());
            }
            return m;
        });
    if (!rows) return std::unexpected(rows.error());
    // A message without an invitation is a success holding an empty optional, distinct from a
    // failed read.
    if (rows->empty()) return std::optional<models::MessageInvite>{};
    return std::optional<models::MessageInvite>{std::move(rows->front())};
}

// One statement inserts or updates, relying on the table's unique key to recognise the existing
// row. rsvp_status and replied_at are absent from its update list, which is what preserves the
// reply; a column added to the table needs a place in the column list, the values and the update
// list.
Result<void> upsertInviteForMessage(sql::Queryable& db, const std::string& owner, int64_t messageID,
                                    const models::Event& e) {
    std::string attendees = e.attendees.empty() ? "null" : json::compact(nlohmann::json(e.attendees));
    auto r = db.exec(
        "INSERT INTO message_invites (email, message_id, method, uid, sequence, recurrence_id, summary, location, "
        "description, organizer_email, organizer_name, attendees, start_at, end_at, is_all_day, rrule, status) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE "
        "method = VALUES(method), uid = VALUES(uid), sequence = VALUES(sequence), "
        "recurrence_id = VALUES(recurrence_id), summary = VALUES(summary), location = VALUES(location), "
        "description = VALUES(description), organizer_email = VALUES(organizer_email), "
        "organizer_name = VALUES(organizer_name), attendees = VALUES(attendees), start_at = VALUES(start_at), "
        "end_at = VALUES(end_at), is_all_day = VALUES(is_all_day), rrule = VALUES(rrule), status = VALUES(status), "
        "updated_at = NOW()",
        {owner, messageID, e.method, e.uid, e.sequence, e.recurrenceID, e.summary, e.location, e.description,
         e.organizerEmail, e.organizerName, attendees, optionalTime(e.startAt), optionalTime(e.endAt), e.allDay,
         e.rrule, e.status});
    if (!r) return std::unexpected(r.error());
    return {};
}

// Changes an existing invitation row only. When there is none the call still succeeds, because the
// number of changed rows is not examined.
Result<void> setInviteRSVP(sql::Queryable& db, const std::string& owner, int64_t messageID, const std::string& status,
                           sql::Time repliedAt) {
    auto r = db.exec(
        "UPDATE message_invites SET rsvp_status = ?, replied_at = ?, updated_at = NOW() "
        "WHERE email = ? AND message_id = ?",
        {status, repliedAt, owner, messageID});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<CalendarAttachment> getCalendarAttachmentForMessage(sql::Queryable& db, const std::string& owner,
                                                           int64_t messageID) {
    // The join to messages ties the attachment to the owner, so another user's message id finds
    // nothing. Both columns may be NULL, hence the optionals, and the lowest attachment id wins
    // when several parts match.
    auto row = db.selectOne<std::optional<sql::Blob>, std::optional<std::string>>(
        "SELECT a.content, a.content_id FROM attachments a JOIN messages m ON m.id = a.message_id "
        "WHERE a.message_id = ? AND m.email = ? AND a.content_type = 'text/calendar' ORDER BY a.id ASC LIMIT 1",
        {messageID, owner});
    if (!row) return std::unexpected(row.error());
    CalendarAttachment out;
    // No matching attachment is not an error: both fields come back empty.
    if (!*row) return out;
    const auto& [content, contentID] = **row;
    if (content) out.text = content->bytes;
    // The comparison with "METHOD:" needs upper case, so the trimming comes first: "
    // method:request" becomes "METHOD:REQUEST" and then "REQUEST". A content id without that
    // prefix is taken whole, and NULL gives an empty method.
    std::string method = trimUpper(contentID.value_or(""));
    if (method.starts_with("METHOD:")) method.erase(0, 7);
    out.method = std::move(method);
    return out;
}

// Looks the calendar up by owner and name, inserts it when absent, and looks again if the insert
// fails.
Result<int64_t> ensureInvitesCalendar(sql::Queryable& db, const std::string& owner) {
    auto lookup = [&]() {
        return db.scalar<int64_t>("SELECT id FROM calendars WHERE email = ? AND name = ?",
                                  {owner, std::string(kInvitesCalendarName)});
    };
    auto found = lookup();
    if (!found) return std::unexpected(found.error());
    if (*found) return **found;
    auto r = db.exec("INSERT INTO calendars (email, name, color) VALUES (?, ?, ?)",
                     {owner, std::string(kInvitesCalendarName), std::string(kInvitesCalendarColor)});
    if (r) return r->lastInsertId;
    // Another request may have made it at the same moment.
    auto again = lookup();
    if (again && *again) return **again;
    // The insert's own error is reported even when the second look-up failed too, since it is the
    // first cause.
    return std::unexpected(r.error());
}

// Answers the event's id whether it was updated or inserted. The marker is the only link to the
// invitation, so a changed title or time still finds the same event.
Result<int64_t> upsertCalendarEventByUID(sql::Queryable& db, int64_t calendarID, const InviteEventFields& f,
                                         const std::string& creator) {
    const std::string marker = inviteMarker(f.uid, f.recurrenceID);
    // Should several events carry the marker, the oldest is chosen each time, so repeated updates
    // reach the same one.
    auto existing = db.scalar<int64_t>(
        "SELECT id FROM calendar_events WHERE calendar_id = ? AND invite_marker = ? ORDER BY id ASC LIMIT 1",
        {calendarID, marker});
    if (!existing) return std::unexpected(existing.error());
    if (*existing) {
        // The marker and created_by stay as first written; `creator` matters only for an insert.
        auto r = db.exec(
            "UPDATE calendar_events SET title = ?, description = ?, location = ?, start_at = ?, end_at = ?, "
            "is_all_day = ?, updated_at = NOW() WHERE id = ?",
            {f.title, f.description, f.location, f.startAt, f.endAt, f.allDay, **existing});
        if (!r) return std::unexpected(r.error());
        return **existing;
    }
    auto r = db.exec(
        "INSERT INTO calendar_events (calendar_id, title, description, location, start_at, end_at, is_all_day, "
        "invite_marker, created_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {calendarID, f.title, f.description, f.location, f.startAt, f.endAt, f.allDay, marker, creator});
    if (!r) return std::unexpected(r.error());
    return r->lastInsertId;
}

// Removes each event with exactly this marker, and finding none is a success. An empty recurrence
// id therefore leaves events stored for single occurrences: "INVITE:u1" does not match
// "INVITE:u1|r1".
Result<void> deleteCalendarEventByUID(sql::Queryable& db, int64_t calendarID, const std::string& uid,
                                      const std::string& recurrenceID) {
    auto r = db.exec("DELETE FROM calendar_events WHERE calendar_id = ? AND invite_marker = ?",
                     {calendarID, inviteMarker(uid, recurrenceID)});
    if (!r) return std::unexpected(r.error());
    return {};
}

bool probeBlocked(sql::Queryable& db, const std::string& owner, int64_t messageID) {
    auto n = db.scalar<int64_t>("SELECT COUNT(*) FROM app_meta WHERE k = ?", {probeKey(owner, messageID)});
    // The existence of the key decides, not its value: a probe that found nothing, stored as "0",
    // blocks like one stored as "1".
    return n && n->value_or(0) > 0;
}

// INSERT IGNORE leaves an existing marker untouched, so a later call with another `found` changes
// nothing.
void markProbed(sql::Queryable& db, const std::string& owner, int64_t messageID, bool found) {
    // A marker that cannot be written only lets the message be probed again.
    (void)db.exec("INSERT IGNORE INTO app_meta (k, v) VALUES (?, ?)",
                  {probeKey(owner, messageID), std::string(found ? "1" : "0")});
}

}  // namespace quillmar::db
