/*
 * Checks the conversion between RFC 3339 text and points in time, in UTC, with a fixed offset and
 * in local time. Parsed values are fed back through the formatters, so the two directions check
 * each other, and the date library serves as an independent reference for the UTC text. Malformed
 * or impossible input must give an empty result.
 */
#include "platform/timeutil.h"

#include <date/date.h>
#include <gtest/gtest.h>

using namespace quillmar::timeutil;

// The offset is subtracted to reach UTC: 09:08:09+02:00 is 07:08:09Z. A fraction is cut off, not
// rounded, so 09.999 stays second 09.
TEST(TimeText, ParsesRfc3339IntoUtc) {
    struct Case {
        const char* text;
        std::optional<const char*> utc;
    } cases[] = {
        {"2024-03-05T07:08:09Z", "2024-03-05T07:08:09Z"},
        {"2024-03-05T07:08:09.999Z", "2024-03-05T07:08:09Z"},
        {"2024-03-05T09:08:09+02:00", "2024-03-05T07:08:09Z"},
        {"2024-03-04T23:08:09-08:00", "2024-03-05T07:08:09Z"},
        {"2024-02-30T00:00:00Z", std::nullopt},
        {"2024-03-05 07:08:09Z", std::nullopt},
        {"2024-03-05T07:08:09", std::nullopt},
        {"2024-03-05T07:08:09Zjunk", std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = parseRfc3339(c.text);
        if (!c.utc) {
            EXPECT_FALSE(t) << c.text;
            continue;
        }
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(formatUtc(*t), *c.utc) << c.text;
    }
}

// Written by hand: every field, padded, over the years the text can hold.
TEST(TimeText, FormatsUtcAsTheCalendarSays) {
    using std::chrono::seconds;
    const Seconds first = date::sys_days{date::year{1} / 1 / 1}, last = date::sys_days{date::year{9999} / 12 / 31};
    // The ends of the range come first: 86399 seconds past the last midnight is 23:59:59.
    std::vector<Seconds> times = {first, last + seconds{86399}, Seconds{}, Seconds{seconds{951782400}}};
    // The odd step, 397 days and 7:07:07, moves the date and the time of day together, so the
    // roughly nine thousand samples vary in every field.
    for (Seconds t = first; t < last; t += seconds{86400 * 397 + 3661 * 7}) times.push_back(t);
    for (Seconds t : times) EXPECT_EQ(formatUtc(t), date::format("%Y-%m-%dT%H:%M:%SZ", t));
    EXPECT_EQ(formatUtc(Seconds{}), "1970-01-01T00:00:00Z");
    // Past the four digits the formatter writes the year whole.
    EXPECT_EQ(formatUtc(Seconds{date::sys_days{date::year{10000} / 1 / 1}}), "10000-01-01T00:00:00Z");
}

// A time given with an offset is answered with the same offset.
TEST(TimeText, ParsesRfc3339WithItsOffsetAndWritesItBack) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: refused
        // East of UTC is positive: +02:30 is 2 * 3600 + 30 * 60 = 9000.
        int offsetSeconds;
    } cases[] = {
        {"2030-01-02T03:04:05.678Z", "2030-01-02T03:04:05Z", 0},
        {"2030-01-02T03:04:05z", "2030-01-02T03:04:05Z", 0},
        {"2030-01-02t03:04:05+00:00", "2030-01-02T03:04:05Z", 0},
        {"2030-01-02T03:04:05+02:30", "2030-01-02T03:04:05+02:30", 9000},
        {"2030-01-02T03:04:05-07:00", "2030-01-02T03:04:05-07:00", -25200},
        {"2030-01-02T23:30:00-01:00", "2030-01-02T23:30:00-01:00", -3600},
        {"2030-01-02", nullptr, 0},
        {"2030-01-02T03:04:05", nullptr, 0},
        {"2030-01-02T03:04:05.Z", nullptr, 0},
        {"2030-02-30T03:04:05Z", nullptr, 0},
        {"2030-01-02T24:04:05Z", nullptr, 0},
        {"2030-01-02T03:04:05+24:00", nullptr, 0},
        {"2030-01-02T03:04:05+0200", nullptr, 0},
        {"2030-01-02T03:04:05Zjunk", nullptr, 0},
        {"2030-+1-02T03:04:05Z", nullptr, 0},
    };
    for (const auto& c : cases) {
        auto t = parseRfc3339Zoned(c.in);
        if (!c.out) {
            EXPECT_FALSE(t) << c.in;
            continue;
        }
        ASSERT_TRUE(t) << c.in;
        EXPECT_EQ(t->offsetSeconds, c.offsetSeconds) << c.in;
        EXPECT_EQ(formatRfc3339(t->at, t->offsetSeconds), c.out) << c.in;
        // The two parsers must agree on the instant; the zoned one merely keeps the offset as
        // well.
        EXPECT_EQ(parseRfc3339(c.in), t->at) << c.in;
    }
    auto t = parseRfc3339Zoned("2030-01-02T05:04:05+02:00");
    ASSERT_TRUE(t);
    EXPECT_EQ(formatUtc(t->at), "2030-01-02T03:04:05Z");
    // The date moves with the offset.
    EXPECT_EQ(formatRfc3339(t->at, -4 * 3600), "2030-01-01T23:04:05-04:00");
}

// The local text depends on the machine's time zone, so no text is pinned here, just that both
// round trips return to the same instant.
TEST(TimeText, LocalCivilRoundTrips) {
    Seconds t = *parseRfc3339("2024-07-01T12:34:56Z");
    EXPECT_EQ(fromLocalCivil(toLocalCivil(t)), t);
    auto text = formatLocalRfc3339(t);
    EXPECT_EQ(parseRfc3339(text), t) << text;
}
