// Date and calendar helpers of the page templates.
//
// Two kinds of time reach them: date values of records (a time that may be
// unset), shown in the machine's local zone; and calendar times that carry
// their own zone (ZonedTime), shown in that zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmar::web {

using Seconds = std::chrono::sys_seconds;

// 0001-01-01T00:00:00Z: what records write for a time they do not have.
inline constexpr Seconds kZeroTime{std::chrono::seconds{-62135596800}};

// A date value is set when present and not the zero time.
using DateValue = std::optional<Seconds>;
bool isSet(const DateValue& d);

// What "local" and "now" mean: the machine's zone and clock in the program,
// fixed ones in tests. An empty or unknown zone name reads as UTC.
struct LocalClock {
    std::string zone;
    Seconds now;
};
LocalClock machineClock();

// A point in time read in its own zone: an IANA zone name, or when that is
// empty a fixed offset (seconds east of UTC; 0 is UTC). An unknown name reads
// as UTC.
struct ZonedTime {
    Seconds time;
    std::string zone;
    int offset = 0;
};

// An RFC 3339 text as a ZonedTime that keeps the text's offset; none when the
// text is not RFC 3339.
std::optional<ZonedTime> parseZoned(std::string_view text);

// Index of the first set value; none when no value is set.
std::optional<size_t> firstSetDate(std::span<const DateValue> values);

// "Jan 2, 2006 3:04 PM"; empty when not set.
std::string formatDate(const DateValue& d, const LocalClock& local);

// "3:04 PM" today, "Jan 2, 3:04 PM" this year, else "Jan 2, 2006"; empty when not set.
std::string formatDateShort(const DateValue& d, const LocalClock& local);

// An invitation's time span, in the forms "Mon, Jan 2, 2006 · All day",
// "Mon, Jan 2, 2006 – Wed, Jan 4, 2006" (all-day ends are exclusive),
// "Mon, Jan 2, 2006 · 3:04 PM (MST)" without an end, "Mon, Jan 2, 2006 ·
// 3:04 PM – 4:00 PM" within one day, "Mon, Jan 2, 3:04 PM – Tue, Jan 3,
// 9:00 AM" across days. Empty without a start.
std::string formatInviteTime(const DateValue& start, const DateValue& end, bool allDay, const LocalClock& local);

std::string eventTimeStr(const ZonedTime& t);  // "3:04 PM"
std::string eventDateStr(const ZonedTime& t);  // "2006-01-02T15:04"
// "All day", "3:04 PM - 4:00 PM" on one date, else "Jan 2 3:04 PM - Jan 3 9:00 AM".
std::string formatTimeRange(const ZonedTime& start, const ZonedTime& end, bool allDay);
std::string monthName(const ZonedTime& t);  // "January 2006"
int dayNum(const ZonedTime& t);             // day of the month
int monthNum(const ZonedTime& t);           // 1..12
bool isToday(const ZonedTime& t, const LocalClock& local);
std::string dayStr(const ZonedTime& t);    // "Monday, January 2, 2006"
std::string dateOnly(const ZonedTime& t);  // "2006-01-02"
// "Jan 2 – Jan 8, 2006" from the first and last day; empty for no days.
std::string weekRange(std::span<const ZonedTime> days);

// "Sun".."Sat" for 0..6; none outside.
std::optional<std::string> weekdayShort(int64_t weekday);

// "2024-12": the month before / after the given one (months outside 1..12
// roll into the neighbouring years).
std::string prevMonth(int64_t year, int64_t month);
std::string nextMonth(int64_t year, int64_t month);

}  // namespace quillmar::web
