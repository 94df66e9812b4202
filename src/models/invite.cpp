/*
 * Writes invitations and attendees as JSON and reads attendees back. Optional texts are left out
 * when empty and the reader turns a missing one into an empty string, so an attendee comes through
 * both ways unchanged.
 */
#include "models/invite.h"

namespace quillmar::models {

void to_json(Json& j, const Attendee& a) {
    j = Json{{"email", a.email}};
    if (!a.name.empty()) j["name"] = a.name;
    if (!a.role.empty()) j["role"] = a.role;
    if (!a.partStat.empty()) j["partstat"] = a.partStat;
}

void from_json(const Json& j, Attendee& a) {
    auto text = [&](const char* key) {
        // A missing key, a null or a number gives an empty string instead of an exception; find
        // also returns end() when j is not an object.
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    a.email = text("email");
    a.name = text("name");
    a.role = text("role");
    a.partStat = text("partstat");
}

void to_json(Json& j, const MessageInvite& m) {
    j = Json{{"id", m.id},
             {"message_id", m.messageID},
             {"method", m.method},
             {"uid", m.uid},
             {"sequence", m.sequence},
             {"summary", m.summary},
             {"organizer_email", m.organizerEmail},
             {"start_at", timeText(m.startAt)},
             {"end_at", timeText(m.endAt)},
             {"all_day", m.allDay},
             {"replied_at", timeText(m.repliedAt)}};
    // Unknown times keep their keys above, so a reader tests for the zero time there but for a
    // missing key here.
    auto optional = [&](const char* key, const std::string& v) {
        if (!v.empty()) j[key] = v;
    };
    optional("recurrence_id", m.recurrenceID);
    optional("location", m.location);
    optional("description", m.description);
    optional("organizer_name", m.organizerName);
    optional("rrule", m.rrule);
    optional("status", m.status);
    optional("rsvp_status", m.rsvpStatus);
    if (!m.attendees.empty()) j["attendees"] = m.attendees;
}

}  // namespace quillmar::models
