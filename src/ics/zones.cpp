/*
 * Converts wall-clock times to UTC instants through three independent routes: the IANA database,
 * the machine's local zone, and a VTIMEZONE found in the calendar text by libical. resolveTZID
 * prepares the first route by reducing a raw TZID to a name that findZone accepts, the same lookup
 * inIANAZone uses. Apart from inLocalZone, the functions answer with an empty optional when they
 * find no zone, so a caller can go on to another route.
 */
#include "ics/zones.h"

#include "ics/text.h"
#include "ics/windows_zones.h"
#include "platform/timeutil.h"

#include <date/tz.h>
#include <libical/ical.h>

#include <memory>
#include <vector>

namespace quillmar::ics {
namespace {

// locate_zone throws for an unknown name; here that becomes a null pointer, because resolveTZID
// tries several candidates and expects misses. The zone belongs to the database and must not be
// freed.
const date::time_zone* findZone(std::string_view name) {
    if (name.empty() || name.size() > 64) return nullptr;
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Hours, minutes and seconds are added without a range check, so hour 24 becomes midnight of the
// next day.
date::local_seconds local(const WallClock& t) {
    return date::local_days{date::year{t.year} / date::month{t.month} / date::day{t.day}} + std::chrono::hours{t.hour} +
           std::chrono::minutes{t.minute} + std::chrono::seconds{t.second};
}

}  // namespace

std::optional<std::chrono::sys_seconds> inIANAZone(std::string_view zoneName, const WallClock& t) {
    const date::time_zone* zone = findZone(zoneName);
    if (!zone) return std::nullopt;
    try {
        // For Europe/Berlin, 02:30 on 2024-03-31 does not exist; the earlier offset of one hour
        // gives 01:30 UTC, which is 03:30 summer time. 02:30 on 2024-10-27 occurs twice, and the
        // first offset of two hours gives 00:30 UTC.
        date::local_info info = zone->get_info(local(t));
        // Unique: the one offset. Ambiguous: the first (earlier) instant.
        // Nonexistent: the offset before the gap, which lands past it.
        return std::chrono::sys_seconds{local(t).time_since_epoch() - info.first.offset};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> resolveTZID(std::string_view tzid) {
    tzid = trim(tzid);
    while (!tzid.empty() && tzid.front() == '"') tzid.remove_prefix(1);
    while (!tzid.empty() && tzid.back() == '"') tzid.remove_suffix(1);
    if (tzid.empty()) return std::nullopt;
    // The full name is tried before any splitting, so an ordinary IANA name comes back as it is.
    if (findZone(tzid)) return std::string(tzid);
    if (tzid.front() == '/') {
        // For /x.org/v1/Europe/Berlin the parts are x.org, v1, Europe and Berlin. The loop below
        // tries v1/Europe/Berlin, then Europe/Berlin, which is found. Three parts go first so that
        // America/Argentina/Buenos_Aires is matched whole; with fewer than two parts nothing is
        // tried.
        std::vector<std::string_view> parts;
        size_t pos = 1;
        while (pos <= tzid.size()) {
            size_t slash = tzid.find('/', pos);
            parts.push_back(tzid.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
            if (slash == std::string_view::npos) break;
            pos = slash + 1;
        }
        // Region/City or Region/Country/City: a bare last part could name a file of the database folder.
        for (size_t keep = std::min<size_t>(3, parts.size()); keep >= 2; --keep) {
            std::string name;
            for (size_t i = parts.size() - keep; i < parts.size(); ++i) {
                if (!name.empty()) name += '/';
                name += parts[i];
            }
            if (findZone(name)) return name;
        }
    }
    // The mapped zone is looked up too, since the installed database may lack it; a name returned
    // from here is one that inIANAZone can find.
    if (auto iana = windowsZoneToIANA(tzid); iana && findZone(*iana)) return std::string(*iana);
    return std::nullopt;
}

std::chrono::sys_seconds inLocalZone(const WallClock& t) {
    return timeutil::fromLocalCivil({t.year, int(t.month), int(t.day), int(t.hour), int(t.minute), int(t.second)});
}

std::optional<std::chrono::sys_seconds> inCalendarZone(std::string_view calendarText, std::string_view tzid,
                                                       const WallClock& t) {
    // libical reads up to a terminating null, which a string_view does not promise.
    std::string text(calendarText);
    std::unique_ptr<icalcomponent, void (*)(icalcomponent*)> cal(icalparser_parse_string(text.c_str()),
                                                                 icalcomponent_free);
    if (!cal) return std::nullopt;
    std::string wanted(trim(tzid));
    // Compares the trimmed TZID exactly, case included, with the direct VTIMEZONE children of
    // root; a definition without a TZID is passed over.
    auto search = [&](icalcomponent* root) -> icalcomponent* {
        for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_VTIMEZONE_COMPONENT); c;
             c = icalcomponent_get_next_component(root, ICAL_VTIMEZONE_COMPONENT)) {
            icalproperty* id = icalcomponent_get_first_property(c, ICAL_TZID_PROPERTY);
            const char* name = id ? icalproperty_get_tzid(id) : nullptr;
            if (name && wanted == name) return c;
        }
        return nullptr;
    };
    icalcomponent* vtz = search(cal.get());
    // A text of several calendars parses to a root holding them: their zones sit one level down.
    for (icalcomponent* c = icalcomponent_get_first_component(cal.get(), ICAL_VCALENDAR_COMPONENT); c && !vtz;
         c = icalcomponent_get_next_component(cal.get(), ICAL_VCALENDAR_COMPONENT))
        vtz = search(c);
    if (!vtz) return std::nullopt;
    icaltimezone* zone = icaltimezone_new();
    if (!zone) return std::nullopt;
    // The zone takes ownership of the component it is given, while the one found still belongs to
    // the parsed tree. Without the clone both would free it.
    if (!icaltimezone_set_component(zone, icalcomponent_new_clone(vtz))) {
        icaltimezone_free(zone, 1);
        return std::nullopt;
    }
    icaltimetype it = icaltime_null_time();
    it.year = t.year;
    it.month = int(t.month);
    it.day = int(t.day);
    it.hour = int(t.hour);
    it.minute = int(t.minute);
    it.second = int(t.second);
    // Marks the value as a date with a time, so that the hours, minutes and seconds count.
    it.is_date = 0;
    it.zone = zone;
    // The conversion has to come before the zone is freed, because it reads the zone's rules. The
    // second argument of the free call releases the structure itself as well as its contents.
    time_t utc = icaltime_as_timet_with_zone(it, zone);
    icaltimezone_free(zone, 1);
    return std::chrono::sys_seconds{std::chrono::seconds{utc}};
}

}  // namespace quillmar::ics
