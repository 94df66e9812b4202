/*
 * Pins down the date texts shown on pages and the zone in which each instant is read. Tests build
 * instants with utc() or wall(), pass them on with a LocalClock (a zone plus a fixed "now") or
 * inside a ZonedTime that carries its own zone or offset, and compare the exact text. Because
 * "now" is fixed, results such as "today" do not depend on when the tests run. MachineClock is the
 * exception and reads the real clock.
 */
#include "web/funcs_dates.h"

#include "platform/timeutil.h"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

namespace quillmar::web {
namespace {

using namespace std::chrono;

// The parse result is dereferenced unchecked, so the text must be valid RFC 3339.
Seconds utc(const char* text) { return *timeutil::parseRfc3339(text); }

// A wall-clock time in a named zone.
Seconds wall(const char* zone, int y, int m, int d, int h = 0, int min = 0) {
    // With choose::earliest, a time that occurs twice when clocks go back means its first
    // occurrence. Without a choice, to_sys throws for a time that is ambiguous or skipped.
    auto local = date::local_days{date::year{y} / m / d} + hours{h} + minutes{min};
    return date::locate_zone(zone)->to_sys(local, date::choose::earliest);
}

// An empty zone name is read as UTC. Both clocks hold the same instant, so differing results come
// from the zone alone.
const LocalClock kUtcNow{"", utc("2024-03-05T20:00:00Z")};
const LocalClock kNewYorkNow{"America/New_York", utc("2024-03-05T20:00:00Z")};  // 3 PM there

TEST(DateValues, SetMeansPresentAndNotZero) {
    EXPECT_FALSE(isSet(std::nullopt));
    EXPECT_FALSE(isSet(kZeroTime));
    // The zero time is the start of year 1, not the 1970 epoch, which is why a default Seconds{}
    // still counts as set.
    EXPECT_EQ(kZeroTime, utc("0001-01-01T00:00:00Z"));
    EXPECT_TRUE(isSet(Seconds{}));  // the epoch is a real time
}

TEST(CoalesceDate, FirstSetValue) {
    std::vector<DateValue> values{std::nullopt, kZeroTime, utc("2024-01-02T03:04:05Z"), utc("2025-01-01T00:00:00Z")};
    // The result is an index, not a date: nullopt and the zero time are passed over, leaving
    // position 2. The first two values alone give nullopt.
    EXPECT_EQ(firstSetDate(values), 2u);
    EXPECT_EQ(firstSetDate(std::span(values).first(2)), std::nullopt);
    EXPECT_EQ(firstSetDate({}), std::nullopt);
}

// The date is taken after conversion to the clock's zone, so it can move back a day or a year:
// 00:07 UTC on January 1, 2024 is 7:07 PM on December 31, 2023 in New York. Midnight and noon both
// print as 12, and unset dates give empty text.
TEST(FormatDate, LocalLongForm) {
    struct Case {
        DateValue d;
        const LocalClock& local;
        const char* want;
    } cases[] = {
        {utc("2024-03-05T15:04:00Z"), kUtcNow, "Mar 5, 2024 3:04 PM"},
        {utc("2024-03-05T15:04:00Z"), kNewYorkNow, "Mar 5, 2024 10:04 AM"},
        {utc("2024-01-01T00:07:00Z"), kUtcNow, "Jan 1, 2024 12:07 AM"},
        {utc("2024-01-01T00:07:00Z"), kNewYorkNow, "Dec 31, 2023 7:07 PM"},
        {utc("2024-07-04T12:00:00Z"), kUtcNow, "Jul 4, 2024 12:00 PM"},
        {std::nullopt, kUtcNow, ""},
        {kZeroTime, kUtcNow, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(formatDate(c.d, c.local), c.want);
}

// Three forms, chosen by comparing local dates with the clock's now: the time alone for the same
// day, month and day with the time for the same year, and otherwise the date with its year and no
// time.
TEST(FormatDateShort, TodayThisYearOtherYears) {
    struct Case {
        DateValue d;
        const LocalClock& local;
        const char* want;
    } cases[] = {
        {utc("2024-03-05T09:30:00Z"), kUtcNow, "9:30 AM"},
        {utc("2024-01-20T21:15:00Z"), kUtcNow, "Jan 20, 9:15 PM"},
        {utc("2023-03-05T09:30:00Z"), kUtcNow, "Mar 5, 2023"},
        // Same day of the year in another year is not today (2023-03-06 and
        // 2024-03-05 are both day 65).
        {utc("2023-03-06T09:30:00Z"), kUtcNow, "Mar 6, 2023"},
        // 02:00 UTC on the 6th is still the 5th in New York.
        {utc("2024-03-06T02:00:00Z"), kNewYorkNow, "9:00 PM"},
        {utc("2024-03-06T02:00:00Z"), kUtcNow, "Mar 6, 2:00 AM"},
        {std::nullopt, kUtcNow, ""},
        {kZeroTime, kUtcNow, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(formatDateShort(c.d, c.local), c.want);
}

// An all-day end is exclusive: March 10 to March 13 is shown as March 10 to 12. An end that is
// unset or before the start is ignored, leaving the single-day or single-time form. The zone
// abbreviation appears for timed events without a usable end, and ranges across days leave out
// both year and zone.
TEST(FormatInviteTime, AllDayAndTimedForms) {
    const LocalClock berlin{"Europe/Berlin", utc("2025-01-01T00:00:00Z")};
    const LocalClock newYork{"America/New_York", utc("2025-01-01T00:00:00Z")};
    auto b = [](int d, int h = 0, int m = 0) { return wall("Europe/Berlin", 2025, 3, d, h, m); };
    // New York moves its clocks forward on March 9, 2025, so ny(9) to ny(10) spans 23 hours.
    // Taking 24 hours off the end would land at 11 PM on March 8, before the event starts; the
    // last day has to be found by calendar date.
    auto ny = [](int d, int h = 0) { return wall("America/New_York", 2025, 3, d, h); };
    struct Case {
        const char* what;
        DateValue start, end;
        bool allDay;
        // A reference, so the clock must outlive the table. The temporary clock in the last row
        // does, since brace initialization extends its life to that of the array.
        const LocalClock& local;
        const char* want;
    } cases[] = {
        {"no start", std::nullopt, b(11), false, berlin, ""},
        {"zero start", kZeroTime, b(11), true, berlin, ""},
        {"all day, one day", b(10), b(11), true, berlin, "Mon, Mar 10, 2025 \u00b7 All day"},
        {"all day, no end", b(10), std::nullopt, true, berlin, "Mon, Mar 10, 2025 \u00b7 All day"},
        {"all day, zero end", b(10), kZeroTime, true, berlin, "Mon, Mar 10, 2025 \u00b7 All day"},
        {"all day, three days", b(10), b(13), true, berlin, "Mon, Mar 10, 2025 \u2013 Wed, Mar 12, 2025"},
        // The spring-forward day is 23 hours long: still one day.
        {"all day over DST, one day", ny(9), ny(10), true, newYork, "Sun, Mar 9, 2025 \u00b7 All day"},
        {"all day, fall-back day", wall("America/New_York", 2025, 11, 2), wall("America/New_York", 2025, 11, 3), true,
         newYork, "Sun, Nov 2, 2025 \u00b7 All day"},
        {"all day, end before start", b(10), b(9), true, berlin, "Mon, Mar 10, 2025 \u00b7 All day"},
        {"all day over DST, two days", ny(8), ny(10), true, newYork, "Sat, Mar 8, 2025 \u2013 Sun, Mar 9, 2025"},
        {"timed, no end", b(10, 9), std::nullopt, false, berlin, "Mon, Mar 10, 2025 \u00b7 9:00 AM (CET)"},
        {"timed, no end, summer time", wall("Europe/Berlin", 2025, 7, 1, 18, 5), std::nullopt, false, berlin,
         "Tue, Jul 1, 2025 \u00b7 6:05 PM (CEST)"},
        {"timed, no end, New York after the switch", ny(10, 9), std::nullopt, false, newYork,
         "Mon, Mar 10, 2025 \u00b7 9:00 AM (EDT)"},
        {"timed, end before start", b(10, 9), b(10, 8), false, berlin, "Mon, Mar 10, 2025 \u00b7 9:00 AM (CET)"},
        {"timed, one day", b(10, 9), b(10, 10, 30), false, berlin, "Mon, Mar 10, 2025 \u00b7 9:00 AM \u2013 10:30 AM"},
        {"timed, same minute", b(10, 9), b(10, 9) + seconds{30}, false, berlin, "Mon, Mar 10, 2025 \u00b7 9:00 AM"},
        {"timed, end equals start", b(10, 9), b(10, 9), false, berlin, "Mon, Mar 10, 2025 \u00b7 9:00 AM"},
        {"timed, across days", b(10, 23), b(11, 1), false, berlin, "Mon, Mar 10, 11:00 PM \u2013 Tue, Mar 11, 1:00 AM"},
        {"timed, across years", utc("2024-12-31T22:00:00Z"), utc("2025-01-01T02:00:00Z"), false,
         LocalClock{"", kUtcNow.now}, "Tue, Dec 31, 10:00 PM \u2013 Wed, Jan 1, 2:00 AM"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatInviteTime(c.start, c.end, c.allDay, c.local), c.want) << c.what;
}

// A known zone name decides the reading, and without one the offset in seconds applies. 20:30 UTC
// becomes 5:30 AM the next day in Tokyo, which also moves the month and year, and 3:30 PM at
// -18000 seconds. The unknown zone name, with offset 0, reads as UTC instead of failing.
TEST(ZonedHelpers, ReadTheTimeInItsOwnZone) {
    Seconds t = utc("2024-12-31T20:30:00Z");
    struct Case {
        ZonedTime z;
        const char *time, *input, *day, *date, *month;
        int dayNum, monthNum;
    } cases[] = {
        {{t, ""}, "8:30 PM", "2024-12-31T20:30", "Tuesday, December 31, 2024", "2024-12-31", "December 2024", 31, 12},
        {{t, "Asia/Tokyo"},
         "5:30 AM",
         "2025-01-01T05:30",
         "Wednesday, January 1, 2025",
         "2025-01-01",
         "January 2025",
         1,
         1},
        {{t, "", -5 * 3600},
         "3:30 PM",
         "2024-12-31T15:30",
         "Tuesday, December 31, 2024",
         "2024-12-31",
         "December 2024",
         31,
         12},
        {{t, "No/Such_Zone"},
         "8:30 PM",
         "2024-12-31T20:30",
         "Tuesday, December 31, 2024",
         "2024-12-31",
         "December 2024",
         31,
         12},
        {{utc("2025-06-02T00:00:00Z"), ""},
         "12:00 AM",
         "2025-06-02T00:00",
         "Monday, June 2, 2025",
         "2025-06-02",
         "June 2025",
         2,
         6},
    };
    for (const auto& c : cases) {
        // Names the row when a check fails, since the expectations below carry no message of their
        // own.
        SCOPED_TRACE(c.z.zone + "/" + std::to_string(c.z.offset));
        EXPECT_EQ(eventTimeStr(c.z), c.time);
        EXPECT_EQ(eventDateStr(c.z), c.input);
        EXPECT_EQ(dayStr(c.z), c.day);
        EXPECT_EQ(dateOnly(c.z), c.date);
        EXPECT_EQ(monthName(c.z), c.month);
        EXPECT_EQ(dayNum(c.z), c.dayNum);
        EXPECT_EQ(monthNum(c.z), c.monthNum);
    }
}

TEST(ParseZoned, KeepsTheTextsOffset) {
    auto z = parseZoned("2024-12-31T15:30:00-05:00");
    ASSERT_TRUE(z);
    // The instant and the offset are kept apart: 15:30 at -05:00 is stored as 20:30 UTC with
    // -18000 seconds, and eventDateStr adds the offset back to show 15:30 again.
    EXPECT_EQ(z->time, utc("2024-12-31T20:30:00Z"));
    EXPECT_EQ(z->offset, -5 * 3600);
    EXPECT_EQ(eventDateStr(*z), "2024-12-31T15:30");
    EXPECT_EQ(parseZoned("2024-12-31T15:30:00.5+05:30")->offset, 5 * 3600 + 30 * 60);
    EXPECT_EQ(parseZoned("2024-12-31T15:30:00Z")->offset, 0);
    // A text without an offset is refused rather than taken as UTC.
    EXPECT_FALSE(parseZoned("2024-12-31 15:30"));
    EXPECT_FALSE(parseZoned(""));
}

TEST(FormatTimeRange, AllDaySameDateAndAcrossDates) {
    auto z = [](const char* text) { return *parseZoned(text); };
    // The all-day flag wins over the clock times given.
    EXPECT_EQ(formatTimeRange(z("2025-03-10T09:00:00Z"), z("2025-03-10T17:00:00Z"), true), "All day");
    EXPECT_EQ(formatTimeRange(z("2025-03-10T09:00:00Z"), z("2025-03-10T17:45:00Z"), false), "9:00 AM - 5:45 PM");
    EXPECT_EQ(formatTimeRange(z("2025-03-10T23:00:00+01:00"), z("2025-03-11T00:30:00+01:00"), false),
              "Mar 10 11:00 PM - Mar 11 12:30 AM");
    // The same instants read in UTC fall on one date.
    EXPECT_EQ(formatTimeRange({utc("2025-03-10T22:00:00Z"), ""}, {utc("2025-03-10T23:30:00Z"), ""}, false),
              "10:00 PM - 11:30 PM");
}

// Two zones are in play: the value's date is read in its own zone and today's date in the clock's.
// 01:00 UTC on March 6 is still March 5 when the value is in New York, matching the New York
// clock, but not when it is read as UTC.
TEST(IsToday, ComparesWithLocalNow) {
    struct Case {
        ZonedTime t;
        const LocalClock& local;
        bool want;
    } cases[] = {
        {{utc("2024-03-05T01:00:00Z"), ""}, kUtcNow, true},
        {{utc("2024-03-05T23:59:59Z"), ""}, kUtcNow, true},
        {{utc("2024-03-05T01:00:00Z"), "Asia/Tokyo"}, kUtcNow, true},
        {{utc("2024-03-05T20:00:00Z"), "Asia/Tokyo"}, kUtcNow, false},  // already the 6th in Tokyo
        {{utc("2023-03-06T12:00:00Z"), ""}, kUtcNow, false},            // same day of the year, other year
        {{utc("2024-03-06T01:00:00Z"), ""}, kNewYorkNow, false},
        {{utc("2024-03-06T01:00:00Z"), "America/New_York"}, kNewYorkNow, true},
    };
    for (const auto& c : cases) EXPECT_EQ(isToday(c.t, c.local), c.want) << timeutil::formatUtc(c.t.time) << c.t.zone;
}

TEST(WeekRange, FirstAndLastDay) {
    EXPECT_EQ(weekRange({}), "");
    std::vector<ZonedTime> week;
    for (int i = 0; i < 7; ++i) week.push_back({utc("2024-12-29T00:00:00Z") + days{i}, ""});
    // The year is printed once and comes from the last day, so a week starting on December 29,
    // 2024 ends with 2025. A single day is both ends of the range.
    EXPECT_EQ(weekRange(week), "Dec 29 \u2013 Jan 4, 2025");
    EXPECT_EQ(weekRange(std::span(week).first(1)), "Dec 29 \u2013 Dec 29, 2024");
}

TEST(WeekdayShort, ZeroIsSunday) {
    const char* names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(weekdayShort(i), names[i]);
    EXPECT_EQ(weekdayShort(-1), std::nullopt);
    EXPECT_EQ(weekdayShort(7), std::nullopt);
}

// Months outside 1 to 12 roll into neighbouring years before the step is taken. Month 13 of 2025
// is January 2026, month 0 is December 2024 and month -11 is January 2024.
TEST(PrevNextMonth, YearEndsAndOutOfRangeMonths) {
    struct Case {
        int64_t year, month;
        const char *prev, *next;
    } cases[] = {
        {2025, 1, "2024-12", "2025-02"},  {2025, 12, "2025-11", "2026-01"}, {2025, 6, "2025-05", "2025-07"},
        {2025, 13, "2025-12", "2026-02"}, {2025, 0, "2024-11", "2025-01"},  {2025, -11, "2023-12", "2024-02"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prevMonth(c.year, c.month), c.prev) << c.year << "-" << c.month;
        EXPECT_EQ(nextMonth(c.year, c.month), c.next) << c.year << "-" << c.month;
    }
}

TEST(MachineClock, UsesTheMachinesZone) {
    auto clock = machineClock();
    EXPECT_EQ(clock.zone, timeutil::localZoneName());
    // The clock is read twice and cut to whole seconds, so the two readings may differ; two
    // seconds of slack absorbs that.
    EXPECT_LE(abs((clock.now - floor<seconds>(system_clock::now())).count()), 2);
}

}  // namespace
}  // namespace quillmar::web
