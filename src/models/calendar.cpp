/*
 * Writes calendars, events, shares and sharable users as JSON, with event times as text. Events
 * have two writers, one filling a json value and one appending text straight to a string, and the
 * two must agree: a member added to one has to be added to the other, at its place in alphabetical
 * order.
 */
#include "models/calendar.h"

#include "platform/json.h"

namespace quillmar::models {

// Both color and color_override are written as they stand; the choice between them is left to the
// reader.
void to_json(Json& j, const Calendar& c) {
    j = Json{{"id", c.id},
             {"email", c.email},
             {"name", c.name},
             {"color", c.color},
             {"is_default", c.isDefault},
             {"timezone", c.timezone},
             {"sort_order", c.sortOrder},
             {"is_shared", c.isShared},
             {"owner_email", c.ownerEmail},
             {"owner_name", c.ownerName},
             {"color_override", c.colorOverride},
             {"is_enabled", c.isEnabled},
             {"permissions", c.permissions}};
}

// The order of keys is free here, since the json value sorts them itself.
void to_json(Json& j, const CalendarEvent& e) {
    j = Json{{"id", e.id},
             {"calendar_id", e.calendarID},
             {"title", e.title},
             {"description", e.description},
             {"location", e.location},
             {"start_at", timeText(e.startAt)},
             {"end_at", timeText(e.endAt)},
             {"is_all_day", e.isAllDay},
             {"recurrence_rule", e.recurrenceRule},
             {"created_by", e.createdBy},
             {"calendar_name", e.calendarName},
             {"calendar_color", e.calendarColor}};
}

// Appends after whatever the string already holds. An empty list gives "[]", and three events give
// two commas, as one goes before each event but the first.
void appendJson(std::string& out, const std::vector<CalendarEvent>& events) {
    // Keys in the order the json value holds them.
    out.push_back('[');
    for (size_t i = 0; i < events.size(); ++i) {
        const CalendarEvent& e = events[i];
        if (i > 0) out.push_back(',');
        // The writer lives for this one statement, so the chain has to end with close() before the
        // next comma or bracket is appended.
        json::ObjectWriter(out)
            .text("calendar_color", e.calendarColor)
            .integer("calendar_id", e.calendarID)
            .text("calendar_name", e.calendarName)
            .text("created_by", e.createdBy)
            .text("description", e.description)
            .text("end_at", timeText(e.endAt))
            .integer("id", e.id)
            .flag("is_all_day", e.isAllDay)
            .text("location", e.location)
            .text("recurrence_rule", e.recurrenceRule)
            .text("start_at", timeText(e.startAt))
            .text("title", e.title)
            .close();
    }
    out.push_back(']');
}

// The four rights are written even when false, so a reader needs no default for a missing one.
void to_json(Json& j, const CalendarShare& s) {
    j = Json{{"id", s.id},
             {"calendar_id", s.calendarID},
             {"calendar_name", s.calendarName},
             {"shared_with_email", s.sharedWithEmail},
             {"can_create", s.canCreate},
             {"can_read", s.canRead},
             {"can_update", s.canUpdate},
             {"can_delete", s.canDelete}};
}

void to_json(Json& j, const SharableUser& u) { j = Json{{"Email", u.email}, {"DisplayName", u.displayName}}; }

}  // namespace quillmar::models
