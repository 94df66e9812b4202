/*
 * Maps a Windows zone name to an IANA zone by scanning the short extra table first and then
 * searching the large CLDR table, with no value when neither holds the exact name.
 */
#include "ics/windows_zones.h"

#include <algorithm>

namespace quillmar::ics {
namespace {

// Daylight-time spellings and aliases that invitations carry but CLDR does not list.
constexpr WindowsZone kExtra[] = {
    {"Eastern Daylight Time", "America/New_York"},     {"Central Daylight Time", "America/Chicago"},
    {"Mountain Daylight Time", "America/Denver"},      {"Pacific Daylight Time", "America/Los_Angeles"},
    {"AUS Eastern Daylight Time", "Australia/Sydney"}, {"Coordinated Universal Time", "UTC"},
};

}  // namespace

std::optional<std::string_view> windowsZoneToIANA(std::string_view name) {
    for (const auto& z : kExtra)
        if (z.windows == name) return z.iana;
    // The binary search needs the table sorted by Windows name in byte order. It stops at the
    // first entry not less than the name, which may be a neighbour, hence the equality test
    // afterwards.
    auto it = std::lower_bound(kCldrWindowsZones.begin(), kCldrWindowsZones.end(), name,
                               [](const WindowsZone& z, std::string_view n) { return z.windows < n; });
    if (it != kCldrWindowsZones.end() && it->windows == name) return it->iana;
    return std::nullopt;
}

}  // namespace quillmar::ics
