// The compatibility functions as SQL sees them, on a real in-memory SQLite.
#include "sqlitedb/functions.h"
#include "platform/timeutil.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <string>
#include <variant>
#include <vector>

using namespace quillmar;
using namespace quillmar::sqlitedb;

namespace {

// Runs least, power and timestampdiff as SELECT expressions on a fresh in-memory database for each
// fixture test, and calls the time parser directly. The fixture registers the functions first,
// eval turns one expression into an Outcome, and expectAll compares outcomes through show, so the
// kind of a result counts as much as its value. Errors are outcomes too, which lets one table hold
// good and failing calls side by side. The last test opens its own connection, because it needs a
// statement left running while the functions are registered again.
struct Error {
    std::string message;
};
// What one SELECT expression gave: its value in its engine kind, or the error.
using Outcome = std::variant<std::nullptr_t, int64_t, double, std::string, Error>;

// The kind goes in front, so integer 90 and "float 90.000000" never compare equal. std::to_string
// prints six decimals, which means doubles that differ only beyond the sixth are taken as equal.
// Infinities print as "inf" and "-inf" and can be compared like other values.
std::string show(const Outcome& o) {
    if (std::holds_alternative<std::nullptr_t>(o)) return "NULL";
    if (auto* i = std::get_if<int64_t>(&o)) return "integer " + std::to_string(*i);
    if (auto* d = std::get_if<double>(&o)) return "float " + std::to_string(*d);
    if (auto* s = std::get_if<std::string>(&o)) return "text " + *s;
    return "error " + std::get<Error>(o).message;
}

class CompatFunctions : public ::testing::Test {
protected:
    // A failed ASSERT here makes the test framework skip the test body, but TearDown still runs.
    void SetUp() override {
        ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
        auto r = registerCompatFunctions(db_);
        ASSERT_TRUE(r) << r.error().message;
    }
    void TearDown() override { sqlite3_close(db_); }

    // An error can surface at two stages and both become an Error: preparing fails for a wrong
    // argument count such as power(2), while an error raised by a running function shows up at the
    // step.
    Outcome eval(const std::string& expr) {
        std::string sql = "SELECT " + expr;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return Error{sqlite3_errmsg(db_)};
        Outcome out;
        int rc = sqlite3_step(st);
        if (rc != SQLITE_ROW) {
            // The message is copied before the finalize below, since the text belongs to the
            // connection and later calls may overwrite it.
            out = Error{sqlite3_errmsg(db_)};
        } else {
            switch (sqlite3_column_type(st, 0)) {
                // The cast selects the int64_t alternative exactly. SQLite's own 64-bit type can
                // be a different type of the same width.
                case SQLITE_INTEGER: out = int64_t(sqlite3_column_int64(st, 0)); break;
                case SQLITE_FLOAT: out = sqlite3_column_double(st, 0); break;
                // SQLite owns this buffer only until the statement is stepped or finalized, so the
                // text is copied now.
                case SQLITE_TEXT: out = std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))); break;
                // Both NULL and a blob end up here, so a blob result would show as NULL.
                default: out = nullptr;
            }
        }
        sqlite3_finalize(st);
        return out;
    }

    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the expression
    // labels each failure.
    void expectAll(const std::vector<std::pair<std::string, Outcome>>& cases) {
        for (const auto& [expr, want] : cases) {
            Outcome got = eval(expr);
            EXPECT_EQ(show(got), show(want)) << expr;
        }
    }

    sqlite3* db_ = nullptr;
};

// The first argument must have a numeric view or the call fails, while later ones without it are
// skipped: least(1, 'abc') is 1 but least('abc', 1) is an error. Text counts by its leading
// number, so '2e+' reads as 2. In the second case 5 * 2^6 = 320, and 300 wins.
TEST_F(CompatFunctions, Least) {
    expectAll({
        {"least(5 * power(2, 3), 300)", 40.0},
        {"least(5 * power(2, 6), 300)", 300.0},
        {"LEAST(300, 40)", 40.0},  // a float even when every argument is an integer
        {"least(7)", 7.0},
        {"least(1, 'abc')", 1.0},
        {"least(2, x'01', NULL, 'x', 1.5)", 1.5},  // no numeric view: skipped
        {"least('12abc', 20)", 12.0},
        {"least(' 2024-01-02', 3000)", 2024.0},
        {"least(' \t-1.5e1x', 0)", -15.0},
        {"least(3, '1e', '2e+')", 1.0},  // an exponent without digits is not part of the number
        {"least(5, '.5')", 0.5},
        {"least(5, '0x10')", 0.0},  // decimal only: "0x10" reads as 0
        {"least(5, '1e999')", 5.0},
        {"least(5, '-1e999')", -HUGE_VAL},
        {"least(5, '1e-999')", 0.0},
        {"least('abc', 1)", Error{"least(): non-numeric arg abc"}},
        {"least(NULL, 1)", Error{"least(): non-numeric arg <nil>"}},
        {"least('inf', 1)", Error{"least(): non-numeric arg inf"}},
        {"least('-', 1)", Error{"least(): non-numeric arg -"}},
        {"least(x'6869', 1)", Error{"least(): non-numeric arg [104 105]"}},
        {"least()", Error{"least() needs at least one argument"}},
    });
}

// NULL is an error here, not a NULL result as in most SQL functions. The wrong argument count is
// refused by SQLite itself, hence the different wording of that message.
TEST_F(CompatFunctions, Power) {
    expectAll({
        {"power(2, 10)", 1024.0},
        {"POWER('9', 0.5)", 3.0},
        {"power(2, -1)", 0.5},
        {"power(0, -1)", HUGE_VAL},
        {"power(2, NULL)", Error{"power(): non-numeric args"}},
        {"power('a', 2)", Error{"power(): non-numeric args"}},
        {"power(x'01', 2)", Error{"power(): non-numeric args"}},
        {"power(2)", Error{"wrong number of arguments to function power()"}},
    });
}

// The result is the second time minus the first. A time without a zone is read as UTC, and an
// offset is subtracted: 00:00:10-00:30 is 00:30:10 UTC, 1810 seconds after midnight. For the
// fractions, 2.250 - 0.750 = 1.5 gives 1 and the reverse gives -1, where rounding down would give
// -2.
TEST_F(CompatFunctions, TimestampDiff) {
    // The SQL quotes are part of these strings, so they can be spliced straight into an
    // expression.
    const std::string a = "'2024-01-01T00:00:00Z'", b = "'2024-01-01 00:01:30'";
    expectAll({
        {"timestampdiff('SECOND', " + a + ", " + b + ")", int64_t(90)},
        {"timestampdiff('second', " + a + ", " + b + ")", int64_t(90)},
        {"TIMESTAMPDIFF('SeCoNd', " + b + ", " + a + ")", int64_t(-90)},
        // every accepted form, offsets applied
        {"timestampdiff('SECOND', '2024-01-01T01:00:00+01:00', '2024-01-01T00:00:00Z')", int64_t(0)},
        {"timestampdiff('SECOND', '2024-01-01T00:00:00', '2024-01-01T00:00:10-00:30')", int64_t(1810)},
        {"timestampdiff('SECOND', '2024-02-28T23:59:59Z', '2024-03-01 00:00:00')", int64_t(86401)},
        // the exact difference, truncated toward zero
        {"timestampdiff('SECOND', '2024-01-01T00:00:00.750Z', '2024-01-01T00:00:02.250Z')", int64_t(1)},
        {"timestampdiff('SECOND', '2024-01-01T00:00:02.250Z', '2024-01-01T00:00:00.750Z')", int64_t(-1)},
        {"timestampdiff('SECOND', '2024-01-01T00:00:00.123456789+00:00', '2024-01-01T00:00:00.9Z')", int64_t(0)},

        {"timestampdiff('MINUTE', " + a + ", " + b + ")",
         Error{"timestampdiff(): unsupported unit \"MINUTE\" (only SECOND)"}},
        {"timestampdiff(1, " + a + ", " + b + ")", Error{"timestampdiff(): unsupported unit \"\" (only SECOND)"}},
        {"timestampdiff(NULL, " + a + ", " + b + ")", Error{"timestampdiff(): unsupported unit \"\" (only SECOND)"}},
        {"timestampdiff('se\"c\\' || char(10), " + a + ", " + b + ")",
         Error{"timestampdiff(): unsupported unit \"se\\\"c\\\\\\n\" (only SECOND)"}},
        {"timestampdiff('SECOND', NULL, " + b + ")",
         Error{"timestampdiff(): unparseable time <nil> / 2024-01-01 00:01:30"}},
        {"timestampdiff('SECOND', 5, 1.5)", Error{"timestampdiff(): unparseable time 5 / 1.5"}},
        {"timestampdiff('SECOND', " + a + ", 1e6)",
         Error{"timestampdiff(): unparseable time 2024-01-01T00:00:00Z / 1e+06"}},
        {"timestampdiff('SECOND', " + a + ", '2024-01-01 00:01:30 ')",
         Error{"timestampdiff(): unparseable time 2024-01-01T00:00:00Z / 2024-01-01 00:01:30 "}},
        {"timestampdiff('SECOND', " + a + ")", Error{"wrong number of arguments to function timestampdiff()"}},
    });
}

// The output has whole seconds only, so a fraction vanishes from it. Before 1970 this shows the
// direction of rounding: 23:59:59.5 stays at 23:59:59, where rounding toward zero would reach
// midnight of the next day.
TEST(ParseTimeArg, AcceptsTheFiveFormsWhole) {
    const std::pair<const char*, const char*> cases[] = {
        {"2024-03-05T07:08:09Z", "2024-03-05T07:08:09Z"},
        {"2024-03-05T08:08:09+01:00", "2024-03-05T07:08:09Z"},
        {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
        {"2024-03-05T08:08:09.999+01:00", "2024-03-05T07:08:09Z"},
        {"2024-03-05T07:08:09.5Z", "2024-03-05T07:08:09Z"},
        {"2024-03-05T07:08:09.123Z", "2024-03-05T07:08:09Z"},
        {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
        {"2024-03-05 07:08:09", "2024-03-05T07:08:09Z"},
        {"2024-03-05T07:08:09", "2024-03-05T07:08:09Z"},
        {"2024-02-29 00:00:00", "2024-02-29T00:00:00Z"},
    };
    for (auto [text, utc] : cases) {
        auto t = parseTimeArg(text);
        // Stops the test before an empty result is dereferenced below.
        ASSERT_TRUE(t) << text;
        EXPECT_EQ(timeutil::formatUtc(*t), utc) << text;
    }
}

// The whole text must match one form, with no blanks around it and two digits in each short field.
// The values are checked against the calendar as well: February 29 fails in 2023, and second 60 is
// refused.
TEST(ParseTimeArg, RefusesEverythingElse) {
    for (const char* text : {
             "",
             "2024-03-05",
             "2024-03-05 07:08",
             "2024-03-05 07:08:09Z",   // the blank form has no zone
             "2024-03-05 07:08:09.5",  // nor a fraction
             "2024-03-05T07:08:09.5",  // a fraction needs a zone
             "2024-03-05T07:08:09.Z",
             "2024-03-05t07:08:09Z",
             "2024-03-05T07:08:09z",
             "2024-03-05T07:08:09+0100",
             "2024-03-05T07:08:09+01:00x",
             "2024-03-05T07:08:09 ",
             " 2024-03-05T07:08:09Z",
             "2024-03-05  07:08:09",
             "2024-02-30T00:00:00Z",
             "2023-02-29 00:00:00",
             "2024-13-01T00:00:00Z",
             "2024-00-01T00:00:00Z",
             "2024-01-01T24:00:00Z",
             "2024-01-01T00:60:00Z",
             "2024-01-01T00:00:60Z",
             "2024-01-01T00:00:00+24:00",
             "24-01-01T00:00:00Z",
             "2024-1-01T00:00:00Z",
         })
        EXPECT_FALSE(parseTimeArg(text)) << text;
}

TEST(CompatRegistration, ReportsTheEngineErrorWithTheFunctionName) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_TRUE(registerCompatFunctions(db));
    // SQLite refuses to redefine a function while a statement is running.
    sqlite3_stmt* st = nullptr;
    // The second row keeps the statement active after one step. It has to be prepared and stepped
    // before the second registration, or there would be nothing to block it.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT least(1, 2) UNION ALL SELECT 2", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    auto r = registerCompatFunctions(db);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "register least: unable to delete/modify user-function due to active statements");
    EXPECT_EQ(r.error().code, SQLITE_BUSY);
    // Finalizing comes first, because sqlite3_close refuses a connection that still has
    // statements.
    sqlite3_finalize(st);
    sqlite3_close(db);
}

}  // namespace
