/*
 * Checks the pass that rewrites date texts in DATETIME columns to the canonical T-and-Z form,
 * running it against a SQLite file with one legacy table. Each test inserts raw values, calls the
 * pass on the current database, then reads back both the stored text and the captured log. The
 * environment variable that turns the pass off is part of the shared fixture state, so it is
 * cleared before each test.
 */
#include "db/time_normalize.h"
#include "db_fixture.h"
#include "support/current_db.h"

#include <gtest/gtest.h>

using namespace quillmar;

namespace {

class TimeNormalize : public ::testing::Test {
protected:
    void SetUp() override {
        env_.unset("SKIP_TIME_NORMALIZE");
        cfg_.dbName = "sqlite";
        cfg_.sqlitePath = dir_.file("n.db");
        ASSERT_TRUE(db::connect(cfg_));
        ASSERT_TRUE(db::poolIfConnected()->exec(
            "CREATE TABLE legacy (id INTEGER PRIMARY KEY, at DATETIME, note TEXT, n INTEGER)"));
    }
    void insert(int id, sql::Value at, sql::Value note = sql::Value()) {
        ASSERT_TRUE(db::poolIfConnected()->exec("INSERT INTO legacy (id, at, note) VALUES (?, ?, ?)", {id, at, note}));
    }
    // The stored text, kept from the driver's time conversion by a prefix.
    std::string stored(const char* column, int id) {
        // typeof puts the storage class in the result, so an integer left untouched reads
        // "s:integer:20240305" and can't be confused with text of the same digits.
        auto v = db::poolIfConnected()->scalar<std::string>(
            std::string("SELECT 's:' || typeof(") + column + ") || ':' || " + column + " FROM legacy WHERE id = ?",
            {id});
        return v && *v ? **v : "<missing>";
    }
    test::ScopedEnv env_;
    test::TempDir dir_;
    config::Config cfg_;
};

TEST_F(TimeNormalize, RewritesLegacyTextsOnce) {
    // Without an offset, every space becomes T and a fraction is kept. With one, the time moves to
    // UTC: 02:08:09.5-05:00 plus five hours is 07:08:09Z, expected without its fraction.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"2024-03-05 07:08:09", "2024-03-05T07:08:09Z"},
        {"2024-03-05T07:08:09Z", "2024-03-05T07:08:09Z"},
        {"2024-03-05 07:08:09.250", "2024-03-05T07:08:09.250Z"},
        {"2024-03-05 07:08:09 x y", "2024-03-05T07:08:09TxTyZ"},
        {"abcd-ef-gh ij:kl:mn", "abcd-ef-ghTij:kl:mnZ"},        // the shape test is positional
        {"2024-03-05 09:08:09+02:00", "2024-03-05T07:08:09Z"},  // an offset is converted, not given a Z on top
        {"2024-03-05 02:08:09.5-05:00", "2024-03-05T07:08:09Z"},
    };
    int id = 0;
    for (const auto& c : cases) insert(++id, c.in, c.in);
    // Unquoted, so SQLite stores an integer; id 100 stays clear of the case ids.
    ASSERT_TRUE(db::poolIfConnected()->exec("INSERT INTO legacy (id, at) VALUES (100, 20240305)"));
    test::LogCapture log;
    db::normalizeTimeDefaults(quillmar::test::currentDb());
    id = 0;
    for (const auto& c : cases) {
        ++id;
        EXPECT_EQ(stored("at", id), std::string("s:text:") + c.out) << c.in;
        EXPECT_EQ(stored("note", id), std::string("s:text:") + c.in) << "TEXT columns are left alone";
    }
    EXPECT_EQ(stored("at", 100), "s:integer:20240305");
    // Seven texts less the one already canonical gives 6; the integer row isn't counted.
    EXPECT_TRUE(log.contains("[db] normalizeTimeDefaults: legacy.at: normalized 6 rows"));
    EXPECT_TRUE(log.contains("[db] normalizeTimeDefaults: 6 values rewritten to canonical T-format"));

    log.clear();
    db::normalizeTimeDefaults(quillmar::test::currentDb());
    EXPECT_TRUE(log.lines().empty()) << "a second pass finds nothing";
}

TEST_F(TimeNormalize, SkipVariableIsExactlyOne) {
    for (const char* value : {"true", "yes"}) {
        insert(1, "2024-03-05 07:08:09");
        env_.set("SKIP_TIME_NORMALIZE", value);
        db::normalizeTimeDefaults(quillmar::test::currentDb());
        EXPECT_EQ(stored("at", 1), "s:text:2024-03-05T07:08:09Z") << value;
        // Frees id 1, the primary key, for the next insert.
        ASSERT_TRUE(db::poolIfConnected()->exec("DELETE FROM legacy"));
    }
    insert(1, "2024-03-05 07:08:09");
    env_.set("SKIP_TIME_NORMALIZE", "1");
    test::LogCapture log;
    db::normalizeTimeDefaults(quillmar::test::currentDb());
    EXPECT_EQ(stored("at", 1), "s:text:2024-03-05 07:08:09");
    EXPECT_TRUE(log.contains("[db] normalizeTimeDefaults skipped (SKIP_TIME_NORMALIZE=1)"));
}

}  // namespace
