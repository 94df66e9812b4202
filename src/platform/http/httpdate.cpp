/*
 * Converts between time points and HTTP date text, in whole seconds and GMT. Parsing splits the
 * text at spaces, picks one of three layouts by the number of words, and passes the numbers
 * through clock and build for range checks. Failure at any step gives nullopt. The weekday name is
 * not compared with the date.
 */
#include "platform/http/httpdate.h"

#include <array>
#include <cstdio>
#include <vector>

namespace quillmar::http {

namespace {

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Returns 1 to 12, or 0 for an unknown name, which callers treat as failure. Letter case matters.
int monthIndex(std::string_view m) {
    for (size_t i = 0; i < kMonths.size(); ++i)
        if (m == kMonths[i]) return int(i) + 1;
    return 0;
}

// Accepts digits only, without sign or spaces, and leaves out untouched on failure.
bool number(std::string_view s, int& out) {
    if (s.empty()) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// Needs exactly hh:mm:ss. Second 60 is let through for leap seconds; build adds it as a duration,
// so 23:59:60 becomes 00:00:00 of the next day.
bool clock(std::string_view s, int& h, int& m, int& sec) {
    return s.size() == 8 && s[2] == ':' && s[5] == ':' && number(s.substr(0, 2), h) && number(s.substr(3, 2), m) &&
           number(s.substr(6, 2), sec) && h < 24 && m < 60 && sec < 61;
}

std::optional<std::chrono::sys_seconds> build(int year, int month, int day, int h, int m, int s) {
    using namespace std::chrono;
    year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)), std::chrono::day(unsigned(day))};
    // Rejects days the calendar lacks, such as 30 February.
    if (!ymd.ok()) return std::nullopt;
    return sys_days(ymd) + hours(h) + minutes(m) + seconds(s);
}

// Runs of spaces count as one separator, so the padded day in "Nov  6" does not yield an empty
// word that would upset the word count. The views point into s.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace

std::string formatHttpDate(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // floor rounds towards the past even before 1970: one second before the epoch belongs to 31
    // December at 23:59:59, where truncation would pick the wrong day and a negative time.
    auto secs = floor<seconds>(t);
    auto days = floor<std::chrono::days>(secs);
    year_month_day ymd(days);
    hh_mm_ss hms(secs - days);
    weekday wd(days);
    char buf[40];
    // c_encoding counts from Sunday as 0, matching kDays; months count from 1, hence the
    // subtraction. A four-digit year gives 29 characters, which fits the buffer.
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()], unsigned(ymd.day()),
                  kMonths[unsigned(ymd.month()) - 1], int(ymd.year()), int(hms.hours().count()),
                  int(hms.minutes().count()), int(hms.seconds().count()));
    return buf;
}

std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text) {
    auto w = words(text);
    int day = 0, year = 0, h = 0, m = 0, s = 0;
    if (w.size() == 6 && w[0].size() == 4 && w[0][3] == ',' && w[5] == "GMT") {
        // Sun, 06 Nov 1994 08:49:37 GMT
        int month = monthIndex(w[2]);
        if (!month || !number(w[1], day) || !number(w[3], year) || !clock(w[4], h, m, s)) return std::nullopt;
        return build(year, month, day, h, m, s);
    }
    if (w.size() == 4 && w[3] == "GMT" && !w[0].empty() && w[0].back() == ',') {
        // Sunday, 06-Nov-94 08:49:37 GMT
        auto d = w[1];
        // In "06-Nov-94" the dashes stand at 2 and 6, which fixes the offsets of day, month and
        // year below.
        if (d.size() != 9 || d[2] != '-' || d[6] != '-') return std::nullopt;
        int month = monthIndex(d.substr(3, 3));
        if (!month || !number(d.substr(0, 2), day) || !number(d.substr(7, 2), year) || !clock(w[2], h, m, s))
            return std::nullopt;
        // Two-digit years below 70 fall in this century: 69 becomes 2069, 70 becomes 1970 and 94
        // becomes 1994.
        year += year < 70 ? 2000 : 1900;
        return build(year, month, day, h, m, s);
    }
    if (w.size() == 5) {
        // Sun Nov  6 08:49:37 1994
        int month = monthIndex(w[1]);
        // This layout names no zone; the time is taken as GMT like the others.
        if (!month || !number(w[2], day) || !clock(w[3], h, m, s) || !number(w[4], year)) return std::nullopt;
        return build(year, month, day, h, m, s);
    }
    return std::nullopt;
}

}  // namespace quillmar::http
