/*
 * Turns iCalendar text into a single event: the first VEVENT that is closed by its END line.
 * parseCalendar makes the text valid UTF-8, unfolds it and walks the lines with three flags, for
 * being in an event, in an alarm, or past the finished event. Date values go through parseDT,
 * which yields an instant and, for whole days, the civil date as well. The end is worked out by
 * completeEnd only after the walk, because DTSTART, DTEND and DURATION may come in any order.
 */
#include "ics/reader.h"

#include "ics/text.h"
#include "ics/zones.h"
#include "platform/mime/utf8.h"

#include <date/date.h>

#include <charconv>
#include <limits>

namespace quillmar::ics {
namespace {

// The instant is set for every value; date is filled only for an all-day one, where it keeps the
// day as written, free of any time zone.
struct DateValue {
    std::chrono::sys_seconds at;
    bool allDay = false;
    std::optional<models::CivilDate> date;
};

bool digits(std::string_view s, size_t pos, size_t n, unsigned& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + unsigned(s[i] - '0');
    }
    return true;
}

// Checks the day against its month and year, so 20240229 passes and 20230229 does not.
bool validDate(unsigned y, unsigned m, unsigned d) {
    return date::year_month_day{date::year{int(y)}, date::month{m}, date::day{d}}.ok();
}

// YYYYMMDD "T" HHMMSS, the exact basic form.
std::optional<WallClock> readDateTime(std::string_view v) {
    unsigned y, mo, d, h, mi, s;
    if (v.size() != 15 || v[8] != 'T') return std::nullopt;
    if (!digits(v, 0, 4, y) || !digits(v, 4, 2, mo) || !digits(v, 6, 2, d) || !digits(v, 9, 2, h) ||
        !digits(v, 11, 2, mi) || !digits(v, 13, 2, s))
        return std::nullopt;
    if (!validDate(y, mo, d) || h > 23 || mi > 59 || s > 59) return std::nullopt;
    return WallClock{int(y), mo, d, h, mi, s};
}

Result<DateValue> parseDT(const ContentLine& line, std::string_view calendarText) {
    std::string_view v = trim(line.value);
    if (v.empty()) return fail("empty date value");
    auto type = line.params.find("VALUE");
    bool isDate = (type != line.params.end() && upper(type->second) == "DATE");
    // Eight bare digits count as a date even when the VALUE parameter is missing.
    if (!isDate && v.size() == 8 && v.find_first_not_of("0123456789") == std::string_view::npos) isDate = true;
    if (isDate) {
        unsigned y, m, d;
        if (!digits(v, 0, 4, y) || !digits(v, 4, 2, m) || !digits(v, 6, 2, d) || !validDate(y, m, d))
            return fail("invalid date value");
        WallClock midnight{int(y), m, d, 0, 0, 0};
        return DateValue{inLocalZone(midnight), true, models::CivilDate{int(y), m, d}};
    }
    std::string up = upper(v);
    if (up.ends_with('Z')) {
        auto t = readDateTime(std::string_view(up).substr(0, up.size() - 1));
        if (!t) return fail("invalid UTC date-time value");
        auto days = date::sys_days{date::year{t->year} / date::month{t->month} / date::day{t->day}};
        // UTC needs no zone lookup: 19700102T010000Z is one day and one hour, or 90000 seconds,
        // after the epoch.
        return DateValue{
            days + std::chrono::hours{t->hour} + std::chrono::minutes{t->minute} + std::chrono::seconds{t->second},
            false, std::nullopt};
    }
    auto t = readDateTime(v);
    if (!t) return fail("invalid date-time value");
    auto tz = line.params.find("TZID");
    // Three attempts in order: the TZID resolved to an IANA zone, then the zone looked up through
    // the calendar text, and at last the local zone. A time without TZID goes straight to the
    // local zone, and an unknown zone name is no error.
    if (tz != line.params.end() && !trim(tz->second).empty()) {
        if (auto iana = resolveTZID(tz->second))
            if (auto at = inIANAZone(*iana, *t)) return DateValue{*at, false, std::nullopt};
        if (auto at = inCalendarZone(calendarText, tz->second, *t)) return DateValue{*at, false, std::nullopt};
    }
    return DateValue{inLocalZone(*t), false, std::nullopt};
}

void parseAddress(const ContentLine& line, std::string& address, std::string& name) {
    std::string_view v = line.value;
    if (v.size() >= 7 && upper(v.substr(0, 7)) == "MAILTO:") v.remove_prefix(7);
    address = std::string(trim(v));
    auto cn = line.params.find("CN");
    name = cn == line.params.end() ? std::string() : cn->second;
}

int64_t readSequence(std::string_view v) {
    v = trim(v);
    if (v.empty()) return 0;
    std::string_view number = v;
    // from_chars accepts a minus but no plus, so the plus is taken off first.
    if (number.front() == '+') number.remove_prefix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    if (end != number.data() + number.size() || number.empty()) return 0;
    // On overflow from_chars still moves past all the digits, so a 30-digit number gets here and
    // is clamped to the nearest limit instead of reading as 0.
    if (ec == std::errc::result_out_of_range)
        return number.front() == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    if (ec != std::errc()) return 0;
    return n;
}

// An RFC 5545 duration: weeks or days (nominal, counted on the calendar) and
// a time part (exact). Negative or malformed durations give none: an event
// cannot end before it starts.
struct Duration {
    int64_t days = 0;
    std::chrono::seconds time{0};
};

// Reads pairs of number and unit until the text is used up. "P1DT2H30M" gives 1 day and 7200 +
// 1800 = 9000 seconds; M is accepted only after the T, as minutes.
std::optional<Duration> parseDuration(std::string_view v) {
    v = trim(v);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.size() < 3 || (v.front() != 'P' && v.front() != 'p')) return std::nullopt;
    v.remove_prefix(1);
    Duration d;
    bool inTime = false, any = false;
    // Bounded so that no sum can overflow: a hundred thousand days is plenty.
    constexpr int64_t kMaxNumber = 100000;
    while (!v.empty()) {
        if (!inTime && (v.front() == 'T' || v.front() == 't')) {
            inTime = true;
            v.remove_prefix(1);
            continue;
        }
        int64_t n = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // Reaching the end of the text means a number without its unit, as in "P15"; that check
        // must come before the unit is read through end.
        if (ec != std::errc() || end == v.data() + v.size() || n < 0 || n > kMaxNumber) return std::nullopt;
        const char unit = char(*end & ~0x20);
        v.remove_prefix(size_t(end - v.data()) + 1);
        if (!inTime && unit == 'W') d.days += n * 7;
        else if (!inTime && unit == 'D') d.days += n;
        else if (inTime && unit == 'H') d.time += std::chrono::hours{n};
        else if (inTime && unit == 'M') d.time += std::chrono::minutes{n};
        else if (inTime && unit == 'S') d.time += std::chrono::seconds{n};
        else return std::nullopt;
        any = true;
    }
    if (!any) return std::nullopt;
    return d;
}

models::CivilDate addDays(const models::CivilDate& c, int64_t days) {
    // Going through a day count carries over month ends: 2024-02-28 plus 2 days is 2024-03-01.
    auto ymd = date::year_month_day{date::sys_days{date::year{c.year} / date::month{c.month} / date::day{c.day}} +
                                    date::days{days}};
    return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day())};
}

// Without DTEND the end follows from DURATION, else a date lasts one day and a
// date-time ends when it starts.
void completeEnd(models::Event& event, const std::optional<Duration>& duration) {
    if (event.endAt || !event.startAt) return;
    const Duration d = duration.value_or(Duration{event.startDate ? 1 : 0, {}});
    if (event.startDate) {
        models::CivilDate end = addDays(*event.startDate, d.days);
        // The end midnight is taken from the calendar day, not by adding 24 hours, since a day
        // with a clock change is longer or shorter. A start on 2024-03-01 without a duration ends
        // at local midnight of 2024-03-02.
        event.endAt = inLocalZone(WallClock{end.year, end.month, end.day, 0, 0, 0}) + d.time;
        if (d.time.count() == 0) event.endDate = end;
        return;
    }
    event.endAt = *event.startAt + date::days{d.days} + d.time;
}

}  // namespace

Result<models::Event> parseCalendar(std::string_view rawText, std::string_view methodHint) {
    const std::string text = mime::toValidUtf8(rawText);
    models::Event event;
    bool inEvent = false, inAlarm = false, found = false;
    std::optional<Duration> duration;
    // Kept apart from the event, which a BEGIN:VEVENT replaces. A non-empty hint wins over the
    // METHOD lines; otherwise the first non-empty one outside an event counts.
    std::string method = upper(trim(methodHint));

    for (const std::string& raw : unfold(text)) {
        ContentLine line = parseProperty(raw);
        const std::string& name = line.name;
        if (name == "BEGIN" || name == "END") {
            std::string what = upper(trim(line.value));
            if (name == "BEGIN" && what == "VEVENT") {
                // An event that was opened but not closed is thrown away when another begins; a
                // finished one is kept.
                if (!found) {
                    event = models::Event{};
                    duration.reset();
                }
                inEvent = true;
            } else if (name == "BEGIN" && what == "VALARM") {
                // An alarm can have a DESCRIPTION and DURATION of its own, which must not
                // overwrite those of the event.
                if (inEvent) inAlarm = true;
            } else if (name == "END" && what == "VEVENT") {
                found = true;
                inEvent = false;
            } else if (name == "END" && what == "VALARM") {
                inAlarm = false;
            }
            continue;
        }
        if (name == "METHOD") {
            if (!inEvent && method.empty() && !trim(line.value).empty()) method = upper(trim(line.value));
            continue;
        }
        // Skips later events without leaving the loop, so a METHOD line after the event is still
        // read.
        if (!inEvent || inAlarm || found) continue;

        if (name == "UID") event.uid = std::string(trim(line.value));
        else if (name == "SEQUENCE") event.sequence = readSequence(line.value);
        else if (name == "RECURRENCE-ID") event.recurrenceID = std::string(trim(line.value));
        else if (name == "SUMMARY") event.summary = unescapeText(line.value);
        else if (name == "LOCATION") event.location = unescapeText(line.value);
        else if (name == "DESCRIPTION") event.description = unescapeText(line.value);
        else if (name == "ORGANIZER") parseAddress(line, event.organizerEmail, event.organizerName);
        else if (name == "ATTENDEE") {
            models::Attendee a;
            parseAddress(line, a.email, a.name);
            if (a.email.empty()) continue;
            if (auto role = line.params.find("ROLE"); role != line.params.end()) a.role = role->second;
            if (auto ps = line.params.find("PARTSTAT"); ps != line.params.end()) a.partStat = upper(ps->second);
            event.attendees.push_back(std::move(a));
        } else if (name == "DTSTART") {
            // A date that cannot be read leaves the fields as they were and does not fail the
            // whole calendar.
            if (auto dt = parseDT(line, text)) {
                event.startAt = dt->at;
                event.allDay = dt->allDay;
                event.startDate = dt->date;
            }
        } else if (name == "DTEND") {
            if (auto dt = parseDT(line, text)) {
                event.endAt = dt->at;
                event.endDate = dt->date;
            }
        } else if (name == "DURATION") {
            if (auto d = parseDuration(line.value)) duration = d;
        } else if (name == "RRULE") event.rrule = std::string(trim(line.value));
        else if (name == "STATUS") event.status = upper(trim(line.value));
    }
    // The flag is set at END:VEVENT, so text cut off inside its first event fails here as well.
    if (!found) return fail("no VEVENT in calendar data");
    if (event.uid.empty() && event.summary.empty() && !event.startAt) return fail("VEVENT has no usable properties");
    completeEnd(event, duration);
    event.method = method;
    return event;
}

}  // namespace quillmar::ics
