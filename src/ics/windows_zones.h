// Windows time-zone names as Exchange and Outlook write them in TZID, mapped
// to IANA zones.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace quillmar::ics {

struct WindowsZone {
    std::string_view windows;
    std::string_view iana;
};

// CLDR's default mapping of every Windows zone, generated at build time.
extern const std::span<const WindowsZone> kCldrWindowsZones;

// The IANA zone of a Windows zone name (exact match), from the names calendar
// programs are known to write and then CLDR's table.
std::optional<std::string_view> windowsZoneToIANA(std::string_view name);

}  // namespace quillmar::ics
