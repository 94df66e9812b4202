/*
 * Turns a calendar query into a window of two UTC instants and reads the owner's events and
 * calendars. The window is settled first, so a bad query fails before the database is asked. A
 * failure to read the events ends the call, while one to read the calendars only sets a flag.
 */
#include "services/public_calendar.h"

#include "db/calendars.h"
#include "platform/log.h"
#include "platform/timeutil.h"
#include "sqlitedb/functions.h"

#include <charconv>
#include <cstdlib>

namespace quillmar::services {
namespace {

using namespace std::chrono;

// A whole decimal number, else 0.
long long numberOr0(const std::string& text) {
    long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return v;
}

Result<CalendarWindow> monthWindow(long long yearNumber, long long monthNumber) {
    // Far outside the stored years the arithmetic below could overflow.
    if (std::llabs(yearNumber) > 100000 || std::llabs(monthNumber) > 1200000)
        return fail("year or month out of range", ErrorKind::Invalid);
    // Months are counted from year 0, so a month past the year's end carries over: 2025/14 is
    // 24313, giving year 2026, remainder 1, February. 2025/0 is 24299, giving December 2024.
    const long long total = yearNumber * 12 + (monthNumber - 1);
    long long y = total / 12, m = total % 12;
    // Division truncates toward zero, so a negative total leaves a negative remainder: -1 gives
    // year 0, month -1, corrected to year -1, month 11, which the range check then refuses.
    if (m < 0) {
        m += 12;
        y -= 1;
    }
    if (y < 1 || y > 9999) return fail("year out of range", ErrorKind::Invalid);
    const year_month ym{year{static_cast<int>(y)}, month{static_cast<unsigned>(m + 1)}};
    const sys_days first{ym / day{1}};
    const sys_days last{ym / std::chrono::last};
    return CalendarWindow{sys_seconds{first}, sys_seconds{last} + hours{23} + minutes{59} + seconds{59}};
}

Result<sys_seconds> bound(const std::string& text, const char* which) {
    if (auto t = sqlitedb::parseTimeArg(text)) return *t;
    return fail(std::string("Invalid ") + which + ": use RFC 3339 or YYYY-MM-DD HH:MM:SS", ErrorKind::Invalid);
}

}  // namespace

Result<CalendarWindow> calendarWindow(const CalendarWindowQuery& q, system_clock::time_point now) {
    if (q.start && q.end && !q.start->empty() && !q.end->empty()) {
        QM_TRY_ASSIGN(auto from, bound(*q.start, "start"));
        QM_TRY_ASSIGN(auto to, bound(*q.end, "end"));
        return CalendarWindow{from, to};
    }
    // A lone or empty bound ends up here or at the current month. Text that is no number counts as
    // 0: as the month it means the previous December, as the year it is normally out of range.
    if (q.year && q.month) return monthWindow(numberOr0(*q.year), numberOr0(*q.month));
    const auto local = timeutil::toLocalCivil(std::chrono::floor<std::chrono::seconds>(now));
    return monthWindow(local.year, local.month);
}

Result<PublicCalendar> PublicCalendarService::events(const std::string& owner, const CalendarWindowQuery& query) {
    QM_TRY_ASSIGN(auto window, calendarWindow(query, ctx_.now()));
    PublicCalendar out;
    // The store reads this form as UTC.
    auto text = [](sys_seconds t) {
        auto s = timeutil::formatUtc(t);  // "YYYY-MM-DDTHH:MM:SSZ"
        // "2025-03-01T00:00:00Z" becomes "2025-03-01 00:00:00": index 10 is the T, and the last
        // character is the Z.
        s[10] = ' ';
        s.pop_back();
        return s;
    };
    QM_TRY_ASSIGN(out.events, db::getCalendarEvents(ctx_.db, owner, text(window.start), text(window.end)));
    if (auto calendars = db::getCalendars(ctx_.db, owner)) out.calendars = std::move(*calendars);
    else {
        out.calendarsUnread = true;
        log::line("[calendar] public API GetCalendars failed for {}: {}", owner, calendars.error().message);
    }
    return out;
}

}  // namespace quillmar::services
