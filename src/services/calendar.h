// Calendars, their events, shares and each account's display settings, as the
// calendar page uses them. Every change checks the account's right on the
// calendar first: a calendar the account neither owns nor has been shared is
// not found; one shared without the needed right is forbidden. Changed events
// are announced as `calendar_event_changed` to the calendar's owner and to
// everyone it is shared with.
#pragma once

#include "models/calendar.h"
#include "platform/result.h"
#include "services/context.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmar::services {

// The editor's fields as the page sends them: times as RFC 3339 with an
// offset or "Z", or as "YYYY-MM-DDTHH:MM", "YYYY-MM-DD" or
// "YYYY-MM-DD HH:MM:SS" in the local zone.
struct EventInput {
    int64_t calendarID = 0;
    std::string title;
    std::string description;
    std::string location;
    std::string startAt;
    std::string endAt;
    bool allDay = false;
};

// The query of an event listing: `start` and `end` as given, else a month.
struct EventWindowQuery {
    std::string start;
    std::string end;
    std::optional<std::string> year;
    std::optional<std::string> month;
};

struct EventListing {
    std::vector<models::CalendarEvent> events;
    std::vector<models::Calendar> calendars;
    std::string calendarsError;  // the calendars could not be read
};

struct ShareInput {
    int64_t calendarID = 0;
    std::string sharedWith;
    bool canCreate = false;
    bool canRead = false;
    bool canUpdate = false;
    bool canDelete = false;
};

struct CalendarShares {
    std::vector<models::CalendarShare> shares;
    std::vector<models::SharableUser> users;  // only when there are shares
};

inline constexpr std::string_view kDefaultCalendarColor = "#03a9f4";

// Sends `calendar_event_changed` {"action", "calendar_id"} to the calendar's
// owner and to every account it is shared with, each once.
void announceCalendarChange(sql::Queryable& db, sync::EventSink& events, int64_t calendarID, std::string_view action);

// "#" and six hex digits.
bool isCalendarColor(std::string_view color);

// The window of a listing as the store reads it: the given bounds, else the
// asked month or the month of `now` in `zone` (empty: the machine's), as UTC
// "YYYY-MM-DD HH:MM:SS" from its first to its last second.
std::pair<std::string, std::string> eventWindow(const EventWindowQuery& q, std::chrono::system_clock::time_point now,
                                                const std::string& zone = {});

class CalendarService {
public:
    // `zone` names the zone the editor's times are read in; empty is the machine's.
    explicit CalendarService(Context ctx, std::string zone = {});

    Result<std::vector<models::Calendar>> calendars(const std::string& account);
    Result<EventListing> events(const std::string& account, const EventWindowQuery& q);
    // The events of the current month with a week either side, for the page's first drawing.
    Result<std::vector<models::CalendarEvent>> pageEvents(const std::string& account);

    Result<int64_t> createEvent(const std::string& account, const EventInput& in);
    Result<void> updateEvent(const std::string& account, int64_t eventID, const EventInput& in);
    Result<void> deleteEvent(const std::string& account, int64_t eventID);

    Result<int64_t> createCalendar(const std::string& account, const std::string& name, std::string color);
    Result<void> deleteCalendar(const std::string& account, int64_t calendarID);

    Result<void> share(const std::string& account, const ShareInput& in);
    Result<void> unshare(const std::string& account, int64_t calendarID, const std::string& sharedWith);
    Result<CalendarShares> shares(const std::string& account, int64_t calendarID);
    Result<std::vector<models::SharableUser>> sharableUsers(const std::string& account);

    Result<void> updateSettings(const std::string& account, int64_t calendarID, const std::string& colorOverride,
                                bool enabled);

    // The editor's time text: RFC 3339 as written, the plain forms in the
    // service's zone; none for an empty text, an error for a text in none of
    // the accepted forms.
    Result<std::optional<std::chrono::sys_seconds>> parseEventTime(std::string_view text) const;

private:
    struct Times {
        std::chrono::sys_seconds start, end;
    };
    Result<Times> eventTimes(const EventInput& in) const;
    void announce(int64_t calendarID, std::string_view action);

    Context ctx_;
    std::string zone_;
};

}  // namespace quillmar::services
