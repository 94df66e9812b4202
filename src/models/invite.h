// A meeting invitation: the first event of a calendar part as the iCalendar
// reader gives it, and the invitation stored for a message with the user's reply.
#pragma once

#include "models/json_forms.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::models {

struct Attendee {
    std::string email;
    std::string name;      // "name", left out when empty
    std::string role;      // "role" as written, left out when empty
    std::string partStat;  // "partstat" upper-cased, left out when empty
};

void to_json(Json& j, const Attendee& a);
void from_json(const Json& j, Attendee& a);

// A calendar date without a time, for all-day events.
struct CivilDate {
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    bool operator==(const CivilDate&) const = default;
};

// The first VEVENT of an iCalendar text.
struct Event {
    std::string method;  // upper case; empty when neither hint nor METHOD gives one
    std::string uid;
    int64_t sequence = 0;
    std::string recurrenceID;
    std::string summary;
    std::string description;
    std::string location;
    std::string organizerEmail;
    std::string organizerName;
    std::vector<Attendee> attendees;
    std::optional<Time> startAt;  // absent when DTSTART is missing or unreadable
    std::optional<Time> endAt;
    bool allDay = false;
    // The dates as written, for an all-day start or end: a reply answers with
    // the same days, whatever the local zone.
    std::optional<CivilDate> startDate;
    std::optional<CivilDate> endDate;
    std::string rrule;
    std::string status;  // upper case
};

struct MessageInvite {
    int64_t id = 0;
    std::string email;  // never written to JSON
    int64_t messageID = 0;
    std::string method;
    std::string uid;
    int64_t sequence = 0;
    std::string recurrenceID;
    std::string summary;
    std::string location;
    std::string description;
    std::string organizerEmail;
    std::string organizerName;
    std::vector<Attendee> attendees;
    std::optional<Time> startAt;  // the zero time in JSON when unknown
    std::optional<Time> endAt;
    bool allDay = false;
    std::string rrule;
    std::string status;
    std::string rsvpStatus;  // "", "accepted", "tentative" or "declined"
    std::optional<Time> repliedAt;
};

void to_json(Json& j, const MessageInvite& m);

}  // namespace quillmar::models
