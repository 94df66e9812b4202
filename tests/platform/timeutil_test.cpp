#include "platform/timeutil.h"

#include <gtest/gtest.h>

using namespace quillmar::timeutil;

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

TEST(TimeText, FormatsUtcWithPaddedFields) {
    using namespace std::chrono;
    struct Case {
        sys_days day;
        seconds time;
        const char* utc;
    } cases[] = {
        {sys_days{year{2024} / 3 / 5}, hours{7} + minutes{8} + seconds{9}, "2024-03-05T07:08:09Z"},
        {sys_days{year{1999} / 12 / 31}, hours{23} + minutes{59} + seconds{59}, "1999-12-31T23:59:59Z"},
        {sys_days{year{1970} / 1 / 1}, seconds{0}, "1970-01-01T00:00:00Z"},
        {sys_days{year{987} / 6 / 1}, hours{10}, "0987-06-01T10:00:00Z"},
        {sys_days{year{9999} / 12 / 31}, hours{12}, "9999-12-31T12:00:00Z"},
        {sys_days{year{10000} / 1 / 1}, seconds{0}, "10000-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatUtc(Seconds{c.day + c.time}), c.utc) << c.utc;
}

// A time given with an offset is answered with the same offset.
TEST(TimeText, ParsesRfc3339WithItsOffsetAndWritesItBack) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: refused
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
        EXPECT_EQ(parseRfc3339(c.in), t->at) << c.in;
    }
    auto t = parseRfc3339Zoned("2030-01-02T05:04:05+02:00");
    ASSERT_TRUE(t);
    EXPECT_EQ(formatUtc(t->at), "2030-01-02T03:04:05Z");
    // The date moves with the offset.
    EXPECT_EQ(formatRfc3339(t->at, -4 * 3600), "2030-01-01T23:04:05-04:00");
}

TEST(TimeText, LocalCivilRoundTrips) {
    Seconds t = *parseRfc3339("2024-07-01T12:34:56Z");
    EXPECT_EQ(fromLocalCivil(toLocalCivil(t)), t);
    auto text = formatLocalRfc3339(t);
    EXPECT_EQ(parseRfc3339(text), t) << text;
}
