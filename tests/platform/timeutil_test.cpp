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

TEST(TimeText, LocalCivilRoundTrips) {
    Seconds t = *parseRfc3339("2024-07-01T12:34:56Z");
    EXPECT_EQ(fromLocalCivil(toLocalCivil(t)), t);
    auto text = formatLocalRfc3339(t);
    EXPECT_EQ(parseRfc3339(text), t) << text;
}
