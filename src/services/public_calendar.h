// The read-only calendar of an API key's owner: the events that overlap a
// window, and the owner's calendars, as the calendar page shows them.
#pragma once

#include "models/calendar.h"
#include "services/context.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::services {

// The query as sent; an absent parameter is none.
struct CalendarWindowQuery {
    std::optional<std::string> start, end;  // RFC 3339 or "YYYY-MM-DD HH:MM:SS" (UTC)
    std::optional<std::string> year, month;
};

struct CalendarWindow {
    std::chrono::sys_seconds start, end;  // both included
};

// Both bounds when both are given; else the month `year`/`month` (a month
// outside 1-12 rolls into the neighbouring years), else the current local
// month; a month runs from its first day 00:00:00 to its last 23:59:59 UTC.
// An offset in a bound is applied. Bounds that are no time are refused.
Result<CalendarWindow> calendarWindow(const CalendarWindowQuery& query, std::chrono::system_clock::time_point now);

struct PublicCalendar {
    std::vector<models::CalendarEvent> events;
    std::vector<models::Calendar> calendars;
    bool calendarsUnread = false;  // logged; the events are answered without them
};

class PublicCalendarService {
public:
    explicit PublicCalendarService(Context ctx) : ctx_(std::move(ctx)) {}

    // The owner's readable events in the window; unreadable calendars are
    // logged and left out, unreadable events are the error.
    Result<PublicCalendar> events(const std::string& owner, const CalendarWindowQuery& query);

private:
    Context ctx_;
};

}  // namespace quillmar::services
