/*
 * Holds the text forms of IMAP sequence sets and internal dates to tables of literal cases, and
 * the counting of sets to fixed numbers.
 */
#include "platform/imap/types.h"

#include <gtest/gtest.h>

using namespace quillmar::imap;

// Numbers are unsigned 32-bit and start at 1, so 4294967295 is the last one accepted and both 0
// and 4294967296 are refused.
TEST(SequenceSetText, ParsesWhatImapWritesAndRefusesTheRest) {
    struct Case {
        const char* text;
        const char* canonical;  // nullptr: must fail
    } cases[] = {
        {"1", "1"},
        {"1:5", "1:5"},
        {"1,3,5:7", "1,3,5:7"},
        {"7:*", "7:*"},
        {"*", "*"},
        {"4294967295", "4294967295"},
        {"0", nullptr},
        {"1,0", nullptr},
        {"", nullptr},
        {"1,", nullptr},
        {",1", nullptr},
        {"1::2", nullptr},
        {"a", nullptr},
        {"1 2", nullptr},
        {"-1", nullptr},
        {"4294967296", nullptr},
    };
    for (const auto& c : cases) {
        auto set = SequenceSet::parse(c.text);
        if (!c.canonical) {
            EXPECT_FALSE(set) << c.text;
            continue;
        }
        // ASSERT rather than EXPECT, because the next line reads through set, which holds no value
        // after a failed parse.
        ASSERT_TRUE(set) << c.text << ": " << set.error().message;
        EXPECT_EQ(set->toString(), c.canonical);
    }
}

TEST(SequenceSetText, FoldsNumbersIntoRangesAndCounts) {
    std::vector<uint32_t> uids = {1, 2, 3, 5, 7, 8, 8, 9, 20};
    auto set = SequenceSet::of(uids);
    EXPECT_EQ(set.toString(), "1:3,5,7:9,20");
    // Nine numbers go in but 8 comes twice, so the ranges hold 3 + 1 + 3 + 1 numbers.
    EXPECT_EQ(set.count(), 8u);
    // Ends given in reverse still span 3 to 9 inclusive.
    EXPECT_EQ(SequenceSet::range(9, 3).count(), 7u);
    EXPECT_FALSE(SequenceSet::all().count());
}

TEST(InternalDateText, KeepsTheServersOffset) {
    using namespace std::chrono;
    auto t = sys_days(year(2024) / 1 / 1) + hours(0) + minutes(30);
    struct Case {
        int offset;
        const char* want;
    } cases[] = {
        {0, "2024-01-01T00:30:00Z"},
        {120, "2024-01-01T02:30:00+02:00"},
        {-330, "2023-12-31T19:00:00-05:30"},
    };
    // The offset is in minutes and moves the printed clock, not the instant: 00:30 UTC at -330
    // reads 19:00 on the day before.
    for (const auto& c : cases) EXPECT_EQ((InternalDate{t, c.offset}.rfc3339()), c.want) << c.offset;
}
