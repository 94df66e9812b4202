/*
 * Turns instants into wall-clock fields and RFC 3339 text and back. On the way out, toUtcCivil
 * splits the instant, with the zone's offset added first when local time is wanted; on the way in,
 * readDigits fills a Civil, which fromUtcCivil turns into an instant, less the offset written in
 * the text. The only shared state is the zone pointer that localZone keeps. When no zone can be
 * found, the conversions work as if local time were UTC.
 */
#include "platform/timeutil.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <cstdlib>

namespace quillmar::timeutil {
namespace {

using namespace std::chrono;

// The zone is looked up once; TZ, when set to a zone name, wins over /etc/localtime.
const date::time_zone* localZone() {
    // Set on the first call, so a later change of TZ has no effect. A name that locate_zone
    // rejects falls through to the system's zone; null means that failed too.
    static const date::time_zone* zone = []() -> const date::time_zone* {
        try {
            if (const char* tz = std::getenv("TZ"); tz && *tz) {
                std::string_view name = tz;
                if (name.front() == ':') name.remove_prefix(1);
                try {
                    return date::locate_zone(name);
                } catch (...) {}
            }
            return date::current_zone();
        } catch (...) {
            return nullptr;
        }
    }();
    return zone;
}

Civil civilOf(date::local_seconds lt) {
    // Floor, not truncation, for times before 1970: -1 second is day -1 with 86399 seconds left,
    // 23:59:59.
    auto days = date::floor<date::days>(lt);
    date::year_month_day ymd{days};
    date::hh_mm_ss hms{lt - days};
    return Civil{int(ymd.year()),          int(unsigned(ymd.month())), int(unsigned(ymd.day())),
                 int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count())};
}

// Adds the fields up unchecked: month and day must already be valid, while a second of 60 runs
// into the next minute.
date::local_seconds localOf(const Civil& c) {
    auto days = date::local_days{date::year{c.year} / c.month / c.day};
    return days + hours{c.hour} + minutes{c.minute} + seconds{c.second};
}

}  // namespace

bool readDigits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    // Set only on success; a failed read leaves out as it was.
    out = v;
    return true;
}

std::string formatUtc(Seconds t) {
    Civil c = toUtcCivil(t);
    // put writes four digits and no sign, so other years need the formatter.
    if (c.year < 0 || c.year > 9999)
        return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
    // By hand: pages write two of these for every note and event they list,
    // and a sync binds two for every message it stores; the formatter cost
    // ten times as much.
    std::string out = "0000-00-00T00:00:00Z";
    // Fills a field from its last digit back: 7 at width 2 writes '7', then '0'.
    auto put = [&out](size_t at, int value, int width) {
        for (size_t i = at + size_t(width); i-- > at; value /= 10) out[i] = char('0' + value % 10);
    };
    put(0, c.year, 4);
    put(5, c.month, 2);
    put(8, c.day, 2);
    put(11, c.hour, 2);
    put(14, c.minute, 2);
    put(17, c.second, 2);
    return out;
}

std::string formatRfc3339(Seconds t, int off) {
    Civil c = toUtcCivil(t + seconds{off});
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
    if (off == 0) return out + "Z";
    char sign = off < 0 ? '-' : '+';
    // For -12600, a is 12600: 3 hours and 210 % 60 = 30 minutes, "-03:30".
    int a = off < 0 ? -off : off;
    return out + fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
}

std::string formatLocalRfc3339(Seconds t) { return formatRfc3339(t, localOffsetSeconds(t)); }

std::string formatLocalRfc3339Nano(std::chrono::system_clock::time_point t) {
    // Rounding down keeps the fraction positive before 1970: -0.25 s is second -1 plus 750000000
    // ns.
    auto whole = std::chrono::floor<std::chrono::seconds>(t);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - whole).count();
    std::string text = formatLocalRfc3339(Seconds{whole.time_since_epoch()});
    if (nanos == 0) return text;
    std::string frac = fmt::format(".{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    // Position 19 is just past the seconds when the year has four digits.
    return text.insert(19, frac);
}

std::optional<Seconds> parseRfc3339(std::string_view s) {
    auto zoned = parseRfc3339Zoned(s);
    if (!zoned) return std::nullopt;
    return zoned->at;
}

std::optional<ZonedSeconds> parseRfc3339Zoned(std::string_view s) {
    Civil c;
    // Nineteen characters of date and time plus at least a "Z"; the fixed positions read below
    // rely on it.
    if (s.size() < 20) return std::nullopt;
    if (!readDigits(s, 0, 4, c.year) || s[4] != '-' || !readDigits(s, 5, 2, c.month) || s[7] != '-' ||
        !readDigits(s, 8, 2, c.day) || (s[10] != 'T' && s[10] != 't') || !readDigits(s, 11, 2, c.hour) ||
        s[13] != ':' || !readDigits(s, 14, 2, c.minute) || s[16] != ':' || !readDigits(s, 17, 2, c.second))
        return std::nullopt;
    size_t pos = 19;
    if (pos < s.size() && s[pos] == '.') {
        size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
    }
    if (pos >= s.size()) return std::nullopt;
    int offset = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!readDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !readDigits(s, pos + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // RFC 3339 allows a second of 60; 23:59:60 becomes midnight of the next day.
    if (c.month < 1 || c.month > 12 || c.day < 1 || c.hour > 23 || c.minute > 59 || c.second > 60) return std::nullopt;
    date::year_month_day ymd{date::year{c.year}, date::month(unsigned(c.month)), date::day(unsigned(c.day))};
    if (!ymd.ok()) return std::nullopt;
    // The fields are read as if UTC, then the offset is taken off: 08:08:09+01:00 gives 07:08:09Z.
    return ZonedSeconds{fromUtcCivil(c) - seconds{offset}, offset};
}

Civil toUtcCivil(Seconds t) { return civilOf(date::local_seconds{t.time_since_epoch()}); }

Seconds fromUtcCivil(const Civil& c) { return Seconds{localOf(c).time_since_epoch()}; }

Civil toLocalCivil(Seconds t) { return toUtcCivil(t + seconds{localOffsetSeconds(t)}); }

Seconds fromLocalCivil(const Civil& c) {
    const date::time_zone* zone = localZone();
    if (!zone) return fromUtcCivil(c);
    try {
        // In an overlap this picks the first of the two instants; in a gap, the instant of the
        // jump itself.
        return zone->to_sys(localOf(c), date::choose::earliest);
    } catch (...) {
        return fromUtcCivil(c);
    }
}

std::string localZoneName() {
    const date::time_zone* zone = localZone();
    return zone ? std::string(zone->name()) : std::string();
}

int localOffsetSeconds(Seconds at) {
    const date::time_zone* zone = localZone();
    if (!zone) return 0;
    try {
        return int(zone->get_info(at).offset.count());
    } catch (...) {
        return 0;
    }
}

}  // namespace quillmar::timeutil
