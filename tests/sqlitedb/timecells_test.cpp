// Time arguments bound as UTC text and time-shaped text cells read as times.
#include "sqlitedb/timecells.h"
#include "platform/timeutil.h"

#include <gtest/gtest.h>

using namespace quillmar;
using namespace quillmar::sqlitedb;
using namespace std::chrono;
using sql::Value;

namespace {

// Checks both directions of time handling: text cells read from a row become time values, and time
// arguments become UTC text before binding. Reading depends on the declared column type, the shape
// of the text and a full parse, and the tests take these apart. This helper builds the expected
// times; on text that does not parse it records a failure and returns a default time, so the test
// continues.
sql::Time utc(const char* text) {
    auto t = timeutil::parseRfc3339(text);
    EXPECT_TRUE(t) << text;
    return t.value_or(sql::Time{});
}

// The shape covers the first 19 characters: digits, separators in their places, and a blank or
// capital T between date and time. What follows does not matter.
TEST(TimeCells, LooksLikeTime) {
    const std::pair<const char*, bool> cases[] = {
        {"2024-01-02 03:04:05", true},
        {"2024-01-02T03:04:05Z", true},
        {"2024-01-02T03:04:05.123+02:00", true},
        {"2024-01-02 03:04:05 meeting", true},  // the shape only; parsing decides
        {"2024-01-02 03:04:0", false},          // 18 characters
        {"2024-01-02_03:04:05", false},
        {"2024-01-02t03:04:05", false},
        {"2024/01/02 03:04:05", false},
        {"2024-01-02 03-04-05", false},
        {"20x4-01-02 03:04:05", false},
        {" 2024-01-02 03:04:05", false},
        {"", false},
    };
    for (auto [text, want] : cases) EXPECT_EQ(looksLikeTime(text), want) << text;
}

// A cell changes only if it is text, sits in a time column and parses as a whole. Everything else
// stays as it was, such as month 13, which has the right shape but is no date. An offset is
// applied: 03:04:05+02:00 becomes 01:04:05 UTC.
TEST(TimeCells, ConvertsTextCellsOfTimeColumnsThatAreWholeTimes) {
    std::vector<Value> row = {
        Value("2024-01-02 03:04:05"),
        Value("2024-01-02 03:04:05 meeting"),
        Value("2024-01-02 03:04:0"),
        Value(sql::Blob{"2024-01-02 03:04:05"}),
        Value(5),
        Value("2024-01-02T03:04:05+02:00"),
        Value(),
        Value("2024-13-02 03:04:05"),
        Value("2024-01-02T03:04:05Z"),
        Value("2024-03-05 07:08:09"),  // a subject that looks like a time
    };
    const std::vector<Value> want = {
        Value(utc("2024-01-02T03:04:05Z")),
        Value("2024-01-02 03:04:05 meeting"),
        Value("2024-01-02 03:04:0"),
        Value(sql::Blob{"2024-01-02 03:04:05"}),
        Value(5),
        Value(utc("2024-01-02T01:04:05Z")),
        Value(),
        Value("2024-13-02 03:04:05"),
        Value(utc("2024-01-02T03:04:05Z")),
        Value("2024-03-05 07:08:09"),
    };
    std::vector<bool> timeColumn(row.size(), true);
    // The last cell would parse, so only its column flag keeps it as text.
    timeColumn.back() = false;
    convertTimeCells(row, timeColumn);
    ASSERT_EQ(row.size(), want.size());
    for (size_t i = 0; i < row.size(); ++i) EXPECT_EQ(row[i], want[i]) << "cell " << i;
}

// Letter case and a precision such as (6) are ignored, but the type name must match whole.
TEST(TimeCells, TimeColumnsAreThoseDeclaredAsTimes) {
    const std::pair<const char*, bool> cases[] = {
        {"DATETIME", true}, {"datetime", true}, {"TIMESTAMP", true},    {"TIMESTAMP(6)", true}, {"DATE", true},
        {"TEXT", false},    {"", false},        {"VARCHAR(19)", false}, {"DATETIMEX", false},   {"INTEGER", false},
    };
    for (auto [declared, want] : cases) EXPECT_EQ(isTimeColumnType(declared), want) << declared;
    EXPECT_EQ(timeColumns({"TEXT", "DATETIME", ""}), (std::vector<bool>{false, true, false}));
}

TEST(TimeCells, NormalizeArgsWritesTimesAsUtcText) {
    // 09:38:09.750 at +02:30: the instant is 07:08:09.750 UTC, bound without the fraction.
    auto local = sys_days{2024y / 3 / 5} + 9h + 38min + 9s + 750ms;
    sql::Time t = floor<seconds>(local - (2h + 30min));
    const std::vector<Value> args = {
        Value(t), Value(42), Value(2.5), Value(true), Value("2024-01-02 03:04:05"), Value(sql::Blob{"\x01"}), Value()};
    // This copy shows that normalizeArgs leaves its input untouched.
    const std::vector<Value> before = args;
    std::vector<Value> out = normalizeArgs(args);
    EXPECT_EQ(args, before);
    const std::vector<Value> want = {
        Value("2024-03-05T07:08:09Z"), Value(42), Value(2.5), Value(true), Value("2024-01-02 03:04:05"),
        Value(sql::Blob{"\x01"}),      Value()};
    // Order and count are kept, so each value still meets its own placeholder. Text that merely
    // looks like a time passes unchanged.
    EXPECT_EQ(out, want);
    EXPECT_TRUE(normalizeArgs({}).empty());
}

}  // namespace
