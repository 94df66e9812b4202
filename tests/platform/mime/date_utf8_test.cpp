/*
 * Checks the reading of mail dates into UTC seconds and the UTF-8 helpers for validating,
 * repairing and lower-casing text. The helpers treat bad bytes differently: isValidUtf8() reports
 * them, toValidUtf8() replaces them and lowerUtf8() leaves them alone.
 */
#include "platform/mime/date.h"
#include "platform/mime/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmar::mime {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

// All cases name the same instant, 09:00 UTC: 10:00 at +0100 is one hour less, and 04:00 EST is
// five hours more. Folded lines and a trailing comment must not change it.
TEST(ParseDate, ReadsMailDates) {
    struct Case {
        const char* raw;
        long long unix;
    } cases[] = {
        {"Mon, 15 Dec 2025 10:00:00 +0100", 1765789200},       {"15 Dec 2025 09:00:00 GMT", 1765789200},
        {"Mon, 15 Dec 2025 04:00:00 EST", 1765789200},         {"Mon, 15 Dec 2025\r\n 09:00:00 +0000", 1765789200},
        {"Mon, 15 Dec 2025 09:00:00 +0000 (UTC)", 1765789200},
    };
    for (const auto& c : cases) {
        auto got = parseDate(c.raw);
        ASSERT_TRUE(got.has_value()) << c.raw;
        EXPECT_EQ(got->time_since_epoch().count(), c.unix) << c.raw;
    }
}

// A well-formed date that is not in the calendar, such as 31 February, is refused rather than
// rolled over into March.
TEST(ParseDate, RefusesWhatIsNoDate) {
    for (const char* raw : {"", "   ", "garbage", "Tue, 31 Feb 2025 10:00:00 +0000"}) {
        EXPECT_FALSE(parseDate(raw).has_value()) << raw;
    }
}

// The longer cases put the multi-byte character where word-wise reading could slip: after 15
// letters, é has its first byte at offset 15 and its second at 16, across a word boundary.
// Literals are split after some \x escapes because a following hex digit would be read as part of
// the escape.
TEST(Utf8, ReadsStrictly) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"a", true},
        {"\xC3\xA9", true},
        {"\xE2\x82\xAC", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xC0\xAF", false},          // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xE2\x82", false},          // cut short
        {"\x80", false},
        // After and between runs of ASCII read eight bytes at a time.
        {"abcdefgh\x80", false},
        {"abcdefghijklmno\xC3\xA9xyzxyzxy", true},
        {"abcdefghi\xE2\x82", false},
        {"12345678\xC3"
         "abcdefgh",
         false},
        {"1234567\xF0\x9F\x98\x80"
         "12345678",
         true},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.text;
}

TEST(Utf8, RepairReplacesEachInvalidByte) {
    EXPECT_EQ(toValidUtf8("ok"), "ok");
    EXPECT_EQ(toValidUtf8("a\xFF"
                          "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A character cut short counts as two bad bytes, so it gives two marks, not one.
    EXPECT_EQ(toValidUtf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, LowerCasesByUnicodeRules) {
    EXPECT_EQ(lowerUtf8("ÜNÏCÖDÉ Mixed"), "ünïcödé mixed");
    EXPECT_EQ(lowerUtf8("ПРИВЕТ"), "привет");
    // Three bytes become one, so the result can differ in length from the input and cannot be
    // written in place byte for byte.
    EXPECT_EQ(lowerUtf8("\xE2\x84\xAA"), "k");  // KELVIN SIGN
    EXPECT_EQ(lowerUtf8("A\xFF"
                        "B"),
              "a\xFF"
              "b");  // invalid bytes kept
}

}  // namespace
}  // namespace quillmar::mime
