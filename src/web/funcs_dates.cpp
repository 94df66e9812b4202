/*
 * Turns instants into the date and time texts shown on pages. Nearly every formatter first has
 * fieldsIn convert an instant to wall-clock fields, then joins small helpers such as monthDay and
 * clock12 into the final text. Record dates are read in the zone of the LocalClock passed in,
 * calendar times in their own zone or fixed offset. The current time is read only in machineClock;
 * the formatters take it as an argument, so fixed clocks give repeatable output.
 */
#include "web/funcs_dates.h"

#include "platform/timeutil.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <array>

namespace quillmar::web {
namespace {

using namespace std::chrono;

constexpr std::array<const char*, 12> kMonths{"January", "February", "March",     "April",   "May",      "June",
                                              "July",    "August",   "September", "October", "November", "December"};
// Starts at Sunday to match c_encoding, which fills Fields::weekday and counts Sunday as 0.
constexpr std::array<const char*, 7> kWeekdays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                               "Thursday", "Friday", "Saturday"};

const date::time_zone* findZone(const std::string& name) {
    if (name.empty()) return nullptr;
    // locate_zone throws for a name it does not know; null tells fieldsIn to carry on without a
    // zone.
    try {
        return date::locate_zone(name);
    } catch (...) {
        return nullptr;
    }
}

// Wall-clock fields of an instant in a zone.
struct Fields {
    date::sys_days day;  // the civil date, as a day count
    int year = 0, month = 0, mday = 0, hour = 0, minute = 0;
    int weekday = 0;  // 0 = Sunday
    int yday = 0;     // 1..366
    std::string abbrev;
};

// Fills only the date part; hour, minute and abbrev keep their defaults until fieldsIn sets them.
Fields dayFields(date::sys_days day) {
    Fields f;
    f.day = day;
    date::year_month_day ymd{day};
    f.year = int(ymd.year());
    f.month = int(unsigned(ymd.month()));
    f.mday = int(unsigned(ymd.day()));
    f.weekday = int(date::weekday{day}.c_encoding());
    // Days since January 1 plus one, so February 1 gives 31 + 1 = 32.
    f.yday = int((day - date::sys_days{ymd.year() / 1 / 1}).count()) + 1;
    return f;
}

Fields fieldsIn(Seconds t, const std::string& zoneName, int fixedOffset = 0) {
    // The fixed offset counts only without a zone name. A name that cannot be found therefore
    // reads as UTC, not as the offset.
    seconds offset{zoneName.empty() ? fixedOffset : 0};
    std::string abbrev = "UTC";
    if (const date::time_zone* zone = findZone(zoneName)) {
        try {
            // The offset is looked up for this very instant, so summer and winter dates of one
            // zone each get their own.
            auto info = zone->get_info(t);
            offset = info.offset;
            abbrev = info.abbrev;
        } catch (...) {}
    }
    auto wall = t + offset;
    // Floor rounds down before 1970 too: one second before the epoch in UTC becomes 1969-12-31
    // with 86399 seconds left, 23:59. Truncation would give the wrong day and a negative time.
    auto day = date::floor<date::days>(wall);
    Fields f = dayFields(day);
    auto rest = wall - day;
    f.hour = int(duration_cast<hours>(rest).count());
    f.minute = int(duration_cast<minutes>(rest).count() % 60);
    f.abbrev = std::move(abbrev);
    return f;
}

// Returns the full name; monthDay cuts it to three letters with {:.3}.
const char* monthAbbr(const Fields& f) { return kMonths[size_t(f.month - 1)]; }

std::string clock12(const Fields& f) {
    // Hours 0 and 12 both leave 0 and print as 12, giving 12 AM and 12 PM; hour 13 gives 1 PM.
    int h = f.hour % 12;
    return fmt::format("{}:{:02} {}", h == 0 ? 12 : h, f.minute, f.hour < 12 ? "AM" : "PM");
}

// "Jan 2"
std::string monthDay(const Fields& f) { return fmt::format("{:.3} {}", monthAbbr(f), f.mday); }

// "Jan 2, 2006"
std::string monthDayYear(const Fields& f) { return fmt::format("{}, {:04}", monthDay(f), f.year); }

// "Mon, Jan 2, 2006"
std::string weekdayDate(const Fields& f) {
    return fmt::format("{:.3}, {}", kWeekdays[size_t(f.weekday)], monthDayYear(f));
}

std::string isoDate(const Fields& f) { return fmt::format("{:04}-{:02}-{:02}", f.year, f.month, f.mday); }

bool sameDay(const Fields& a, const Fields& b) { return a.year == b.year && a.yday == b.yday; }

std::string yearMonth(int64_t year, int64_t month) {
    // Months count from year 0 so that floor division handles any input.
    int64_t total = year * 12 + (month - 1);
    // Rounds down for negative totals as well. Year 2024, month 0 gives 24287, so year 2023 and
    // month 24287 - 24276 + 1 = 12. A total of -1 gives year -1, month 12, where plain division
    // would give month 0.
    int64_t y = total >= 0 ? total / 12 : -((-total + 11) / 12);
    return fmt::format("{}-{:02}", y, total - y * 12 + 1);
}

constexpr const char* kDot = " \u00b7 ";
constexpr const char* kDash = " \u2013 ";

}  // namespace

std::optional<ZonedTime> parseZoned(std::string_view text) {
    auto instant = timeutil::parseRfc3339(text);
    if (!instant) return std::nullopt;
    // The wall-clock part read as UTC differs from the instant by the offset.
    std::string wall(text.substr(0, 19));
    // The first 19 characters run through the seconds, so any fraction and the offset are cut off
    // before the Z is added.
    wall += 'Z';
    auto asUtc = timeutil::parseRfc3339(wall);
    if (!asUtc) return std::nullopt;
    // For 10:00:00+02:00 the instant is 08:00 UTC and the wall time read as UTC is 10:00, so the
    // offset is 7200. The zone stays empty because fieldsIn would otherwise ignore the offset.
    return ZonedTime{*instant, {}, int((*asUtc - *instant).count())};
}

bool isSet(const DateValue& d) { return d && *d != kZeroTime; }

LocalClock machineClock() { return LocalClock{timeutil::localZoneName(), floor<seconds>(system_clock::now())}; }

std::optional<size_t> firstSetDate(std::span<const DateValue> values) {
    for (size_t i = 0; i < values.size(); ++i)
        if (isSet(values[i])) return i;
    return std::nullopt;
}

std::string formatDate(const DateValue& d, const LocalClock& local) {
    if (!isSet(d)) return {};
    Fields f = fieldsIn(*d, local.zone);
    return monthDayYear(f) + " " + clock12(f);
}

std::string formatDateShort(const DateValue& d, const LocalClock& local) {
    if (!isSet(d)) return {};
    Fields f = fieldsIn(*d, local.zone);
    Fields now = fieldsIn(local.now, local.zone);
    // The same-day test must come before the same-year test, which is also true for today.
    if (sameDay(f, now)) return clock12(f);
    if (f.year == now.year) return monthDay(f) + ", " + clock12(f);
    return monthDayYear(f);
}

std::string formatInviteTime(const DateValue& start, const DateValue& end, bool allDay, const LocalClock& local) {
    if (!isSet(start)) return {};
    Fields s = fieldsIn(*start, local.zone);
    if (allDay) {
        // The end is exclusive, so an end up to a day after the start (a DST
        // day is 23 or 25 hours long) leaves one day.
        if (!isSet(end) || *end - *start <= hours{24}) return weekdayDate(s) + kDot + "All day";
        // The day is taken off the calendar date, not the instant, so clock changes cannot shift
        // it. A start on January 2 and an exclusive end on January 5 show January 2 to January 4.
        Fields last = dayFields(fieldsIn(*end, local.zone).day - date::days{1});
        // Catches ends more than 24 hours on that still fall on the next date, such as midnight to
        // 06:00 the following day.
        if (last.day <= s.day) return weekdayDate(s) + kDot + "All day";
        return weekdayDate(s) + kDash + weekdayDate(last);
    }
    // An end before the start is treated as no end. Only this form names the zone.
    if (!isSet(end) || *end < *start) return weekdayDate(s) + kDot + clock12(s) + " (" + s.abbrev + ")";
    Fields e = fieldsIn(*end, local.zone);
    if (sameDay(s, e)) {
        // Compares the printed texts, so times differing only in seconds show as one time instead
        // of a range.
        if (clock12(s) == clock12(e)) return weekdayDate(s) + kDot + clock12(s);
        return weekdayDate(s) + kDot + clock12(s) + kDash + clock12(e);
    }
    auto dayAndTime = [](const Fields& f) {
        return fmt::format("{:.3}, {}, {}", kWeekdays[size_t(f.weekday)], monthDay(f), clock12(f));
    };
    return dayAndTime(s) + kDash + dayAndTime(e);
}

std::string eventTimeStr(const ZonedTime& t) { return clock12(fieldsIn(t.time, t.zone, t.offset)); }

// The text carries no offset, so a reader must know the zone from elsewhere.
std::string eventDateStr(const ZonedTime& t) {
    Fields f = fieldsIn(t.time, t.zone, t.offset);
    return fmt::format("{}T{:02}:{:02}", isoDate(f), f.hour, f.minute);
}

std::string formatTimeRange(const ZonedTime& start, const ZonedTime& end, bool allDay) {
    if (allDay) return "All day";
    Fields s = fieldsIn(start.time, start.zone, start.offset);
    Fields e = fieldsIn(end.time, end.zone, end.offset);
    // Each side's date is read in its own zone, so the one-date form depends on the dates as
    // shown, not on the time elapsed.
    if (isoDate(s) == isoDate(e)) return clock12(s) + " - " + clock12(e);
    return monthDay(s) + " " + clock12(s) + " - " + monthDay(e) + " " + clock12(e);
}

std::string monthName(const ZonedTime& t) {
    Fields f = fieldsIn(t.time, t.zone, t.offset);
    return fmt::format("{} {:04}", kMonths[size_t(f.month - 1)], f.year);
}

int dayNum(const ZonedTime& t) { return fieldsIn(t.time, t.zone, t.offset).mday; }
int monthNum(const ZonedTime& t) { return fieldsIn(t.time, t.zone, t.offset).month; }

bool isToday(const ZonedTime& t, const LocalClock& local) {
    return sameDay(fieldsIn(t.time, t.zone, t.offset), fieldsIn(local.now, local.zone));
}

std::string dayStr(const ZonedTime& t) {
    Fields f = fieldsIn(t.time, t.zone, t.offset);
    return fmt::format("{}, {} {}, {:04}", kWeekdays[size_t(f.weekday)], kMonths[size_t(f.month - 1)], f.mday, f.year);
}

std::string dateOnly(const ZonedTime& t) { return isoDate(fieldsIn(t.time, t.zone, t.offset)); }

std::string weekRange(std::span<const ZonedTime> days) {
    if (days.empty()) return {};
    // Only the last day carries a year, so a week over New Year reads like "Dec 30 – Jan 5, 2025".
    return monthDay(fieldsIn(days.front().time, days.front().zone, days.front().offset)) + kDash +
           monthDayYear(fieldsIn(days.back().time, days.back().zone, days.back().offset));
}

std::optional<std::string> weekdayShort(int64_t weekday) {
    // Checked before the value is used as an array index.
    if (weekday < 0 || weekday > 6) return std::nullopt;
    return std::string(kWeekdays[size_t(weekday)], 3);
}

// Month 0 or 13 is passed on as it is and yearMonth rolls it over: before 2024-01 comes 2023-12,
// after 2024-12 comes 2025-01.
std::string prevMonth(int64_t year, int64_t month) { return yearMonth(year, month - 1); }
std::string nextMonth(int64_t year, int64_t month) { return yearMonth(year, month + 1); }

}  // namespace quillmar::web
