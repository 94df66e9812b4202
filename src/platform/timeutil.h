// Time texts and local-time conversion. Times are std::chrono::sys_seconds in
// the code; the machine's local zone comes from the system tz database.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::timeutil {

using Seconds = std::chrono::sys_seconds;

// "2024-03-05T07:08:09Z": the stored form on SQLite and the UTC RFC 3339 text.
std::string formatUtc(Seconds t);

// RFC 3339 in the machine's local zone, with its offset ("...+01:00", or "Z" at UTC).
std::string formatLocalRfc3339(Seconds t);

// RFC 3339 in the local zone with up to nine fractional digits of the
// second, trailing zeros dropped ("2024-03-05T08:08:09.25+01:00").
std::string formatLocalRfc3339Nano(std::chrono::system_clock::time_point t);

// Parses RFC 3339 (fractional seconds allowed and dropped, "Z" or ±hh:mm).
std::optional<Seconds> parseRfc3339(std::string_view text);

// An instant and the offset its text was written at, in seconds east of UTC,
// so that an answer can repeat a time the way it was given.
struct ZonedSeconds {
    Seconds at;
    int offsetSeconds = 0;
};
std::optional<ZonedSeconds> parseRfc3339Zoned(std::string_view text);
// RFC 3339 in whole seconds at the given offset; "Z" when it is zero.
std::string formatRfc3339(Seconds t, int offsetSeconds);

// Wall-clock fields in the machine's local zone and back. A wall time that
// falls in a gap or overlap resolves to the earlier instant.
struct Civil {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
Civil toLocalCivil(Seconds t);
Seconds fromLocalCivil(const Civil& c);
Civil toUtcCivil(Seconds t);
Seconds fromUtcCivil(const Civil& c);

// Reads exactly n decimal digits of s at pos; false when any is missing or no digit.
bool readDigits(std::string_view s, size_t pos, size_t n, int& out);

// The machine's zone: its IANA name (empty when unknown) and its offset from
// UTC at the given instant, in seconds.
std::string localZoneName();
int localOffsetSeconds(Seconds at);

}  // namespace quillmar::timeutil
