// Wall-clock times of a calendar turned into instants: IANA zone names from
// the time-zone database's own index (never used as a file path), Windows
// names through the CLDR table, and otherwise the calendar's own VTIMEZONE.
#pragma once

#include "models/invite.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::ics {

struct WallClock {
    int year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// A time in a DST gap moves forward by the gap; one that occurs twice is the earlier.
std::optional<std::chrono::sys_seconds> inIANAZone(std::string_view zoneName, const WallClock& t);

// The IANA name a TZID stands for: itself, the zone at the end of a path-like
// prefix some calendar programs add ("/mozilla.org/.../Europe/Berlin"), or a
// Windows zone name's mapping. None when it is none of these.
std::optional<std::string> resolveTZID(std::string_view tzid);

// The machine's local zone, as the floating times and all-day dates use.
std::chrono::sys_seconds inLocalZone(const WallClock& t);

// The instant of a wall-clock time under the VTIMEZONE with that TZID in the
// calendar text; none when the calendar has no such definition.
std::optional<std::chrono::sys_seconds> inCalendarZone(std::string_view calendarText, std::string_view tzid,
                                                       const WallClock& t);

}  // namespace quillmar::ics
