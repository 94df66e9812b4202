// Calendars as one viewer sees them, their events, shares, and the users a
// calendar can be shared with.
#pragma once

#include "models/json_forms.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quillmar::models {

struct Calendar {
    int64_t id = 0;
    std::string email;  // the owner, or the viewer for a calendar shared with them
    std::string name;
    std::string color;
    bool isDefault = false;
    std::string timezone;
    int64_t sortOrder = 0;  // the viewer's display position
    bool isShared = false;
    std::string ownerEmail;  // for a shared calendar
    std::string ownerName;
    std::string colorOverride;
    bool isEnabled = true;
    std::string permissions;
};

void to_json(Json& j, const Calendar& c);

struct CalendarEvent {
    int64_t id = 0;
    int64_t calendarID = 0;
    std::string title;
    std::string description;
    std::string location;
    Time startAt{};
    Time endAt{};
    bool isAllDay = false;
    std::string recurrenceRule;
    std::string createdBy;
    std::string calendarName;
    std::string calendarColor;  // the viewer's override when set
};

void to_json(Json& j, const CalendarEvent& e);
// The list as json::compact writes json(events), without building that value:
// the calendar page carries every event of its month.
void appendJson(std::string& out, const std::vector<CalendarEvent>& events);

struct CalendarShare {
    int64_t id = 0;
    int64_t calendarID = 0;
    std::string calendarName;
    std::string sharedWithEmail;
    bool canCreate = false;
    bool canRead = false;
    bool canUpdate = false;
    bool canDelete = false;
};

void to_json(Json& j, const CalendarShare& s);

// Written as {"Email", "DisplayName"}: the calendar page reads these names.
struct SharableUser {
    std::string email;
    std::string displayName;
};

void to_json(Json& j, const SharableUser& u);

}  // namespace quillmar::models
