// MySQL-dialect statements and the SQLite texts they must become.
#include "sqlitedb/rewrite.h"
#include "sqlitedb/functions.h"
#include "support/support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

using namespace quillmar;
using namespace quillmar::sqlitedb;

namespace {

// Checks the translation of MySQL statements in two ways: as exact text against a table of cases,
// and by running the translated statements on a real SQLite database. Tests in between pin down
// the pre-check that decides whether a statement is rewritten at all, and the words used for
// interval units. The fixture at the end registers the compatibility functions, since some
// function calls survive the rewrite and SQLite must be able to resolve them. The constant here is
// the expression that NOW() must turn into, giving the current UTC time to the second.
const std::string kNow = "strftime('%Y-%m-%dT%H:%M:%SZ','now')";

// One statement and the exact text expected for it, compared character by character, so blanks and
// letter case count. The name only labels a failure.
struct Case {
    const char* name;
    std::string mysql;
    std::string sqlite;
};

// The table is built on the first call, when a test is already running, so kNow is initialised by
// then. Rows whose two texts are equal matter as much as the others: they fix the lookalikes that
// a rule must leave alone, such as snow() beside NOW().
const std::vector<Case>& cases() {
    // In the queue claim the unit gets quotes because SQLite would read a bare SECOND as a column
    // name, while LEAST and POWER stay as they are and reach the registered functions. VALUES is
    // told apart by what it holds: VALUES(uid) becomes excluded.uid, but VALUES (?, ?, ?) is the
    // row list and must survive. The aliased delete goes through a subquery on rowid, since
    // SQLite's DELETE takes no join. A bound interval is joined with || because a ? inside a
    // quoted modifier would be plain text, not a parameter.
    static const std::vector<Case> all = {
        // TIMESTAMPDIFF unit, NOW(), trailing FOR UPDATE: the queue claim.
        {"queue claim",
         "SELECT id FROM imap_queue WHERE status = 'failed' AND TIMESTAMPDIFF(SECOND, started_at, NOW()) >= "
         "LEAST(5 * POWER(2, retries), 300) ORDER BY id LIMIT 1 FOR UPDATE",
         "SELECT id FROM imap_queue WHERE status = 'failed' AND TIMESTAMPDIFF('SECOND', started_at, " + kNow +
             ") >= LEAST(5 * POWER(2, retries), 300) ORDER BY id LIMIT 1"},
        {"unit keeps its case, name is upper-cased", "SELECT timestampdiff( minute ,a,b), TimestampDiff(Day, a, b)",
         "SELECT TIMESTAMPDIFF('minute',a,b), TIMESTAMPDIFF('Day', a, b)"},
        {"unknown unit is left alone", "SELECT TIMESTAMPDIFF(WEEK, a, b)", "SELECT TIMESTAMPDIFF(WEEK, a, b)"},
        {"for update with trailing blanks", "SELECT 1 FROM `jobs` for  update \n\t", "SELECT 1 FROM \"jobs\""},
        {"for update not at the end stays", "SELECT id FROM jobs FOR UPDATE SKIP LOCKED",
         "SELECT id FROM jobs FOR UPDATE SKIP LOCKED"},
        {"for update glued to the text stays", "SELECT id FROM jobs LIMIT 1FOR UPDATE",
         "SELECT id FROM jobs LIMIT 1FOR UPDATE"},

        {"backticks", "SELECT `key`, `from` FROM `app_meta` WHERE `k_2` = ?",
         "SELECT \"key\", \"from\" FROM \"app_meta\" WHERE \"k_2\" = ?"},
        {"backtick around a non-identifier stays", "SELECT `a-b`, `1x` FROM t", "SELECT `a-b`, `1x` FROM t"},

        {"insert ignore keeps a placeholder list", "INSERT IGNORE INTO app_meta (k, v) VALUES (?, ?)",
         "INSERT OR IGNORE INTO app_meta (k, v) VALUES (?, ?)"},
        {"insert ignore across lines", "insert\n  ignore\tinto app_meta (k) VALUES (?)",
         "INSERT OR IGNORE INTO app_meta (k) VALUES (?)"},
        {"upsert with values(col)",
         "INSERT INTO folders (email, name, uid) VALUES (?, ?, ?) ON DUPLICATE KEY UPDATE uid = VALUES(uid), "
         "is_current = TRUE",
         "INSERT INTO folders (email, name, uid) VALUES (?, ?, ?) ON CONFLICT DO UPDATE SET uid = excluded.uid, "
         "is_current = TRUE"},
        {"greatest of values(col)",
         "INSERT INTO sync_state (email, mailbox, highest_uid) VALUES (?, ?, ?) ON DUPLICATE KEY UPDATE "
         "highest_uid = GREATEST(highest_uid, VALUES(highest_uid))",
         "INSERT INTO sync_state (email, mailbox, highest_uid) VALUES (?, ?, ?) ON CONFLICT DO UPDATE SET "
         "highest_uid = max(highest_uid, excluded.highest_uid)"},
        {"values ( col ) with blanks, any case", "ON duplicate KEY update a = values ( a ), b = Values(b_1)",
         "ON CONFLICT DO UPDATE SET a = excluded.a, b = excluded.b_1"},
        {"greatest needs its own word", "SELECT GREATEST (a, b), xGREATEST(a), greatest(1,2)",
         "SELECT max(a, b), xGREATEST(a), max(1,2)"},

        {"aliased delete with a join",
         "DELETE m FROM messages m JOIN message_labels ml ON ml.message_id = m.id WHERE ml.label_id = ?",
         "DELETE FROM messages WHERE rowid IN (SELECT m.rowid FROM messages m JOIN message_labels ml ON "
         "ml.message_id = m.id WHERE ml.label_id = ?)"},
        {"aliased delete over lines, rest trimmed", "delete m from messages m\n  WHERE m.email = ?\n  ",
         "DELETE FROM messages WHERE rowid IN (SELECT m.rowid FROM messages m WHERE m.email = ?)"},
        {"aliased delete with differing aliases stays",
         "DELETE m FROM messages x JOIN message_labels ml ON ml.message_id = x.id",
         "DELETE m FROM messages x JOIN message_labels ml ON ml.message_id = x.id"},
        {"alias case matters", "DELETE M FROM messages m WHERE m.id = 1", "DELETE M FROM messages m WHERE m.id = 1"},
        {"plain delete stays", "DELETE FROM messages WHERE id = ?", "DELETE FROM messages WHERE id = ?"},

        {"date_sub with a placeholder", "DELETE FROM events WHERE created_at < DATE_SUB(NOW(), INTERVAL ? DAY)",
         "DELETE FROM events WHERE created_at < strftime('%Y-%m-%dT%H:%M:%SZ','now','-' || ? || ' days')"},
        {"date_sub with a number", "SELECT 1 WHERE t > date_sub( now( ) , interval 24 HOUR )",
         "SELECT 1 WHERE t > strftime('%Y-%m-%dT%H:%M:%SZ','now','-24 hours')"},
        {"date_sub units, plural accepted",
         "DATE_SUB(NOW(), INTERVAL 2 DAYS) DATE_SUB(NOW(), INTERVAL 3 month) DATE_SUB(NOW(), INTERVAL 1 YEARS) "
         "DATE_SUB(NOW(), INTERVAL 90 SECOND)",
         "strftime('%Y-%m-%dT%H:%M:%SZ','now','-2 days') strftime('%Y-%m-%dT%H:%M:%SZ','now','-3 months') "
         "strftime('%Y-%m-%dT%H:%M:%SZ','now','-1 years') strftime('%Y-%m-%dT%H:%M:%SZ','now','-90 seconds')"},
        {"now minus interval", "UPDATE jobs SET status = 'stale' WHERE started_at < NOW() - INTERVAL 5 MINUTE",
         "UPDATE jobs SET status = 'stale' WHERE started_at < strftime('%Y-%m-%dT%H:%M:%SZ','now','-5 minutes')"},
        {"now minus a placeholder interval has no form", "SELECT NOW() - INTERVAL ? HOUR",
         "SELECT " + kNow + " - INTERVAL ? HOUR"},
        {"now everywhere, not inside a word", "UPDATE t SET a = NOW(), b = now ( ), c = snow()",
         "UPDATE t SET a = " + kNow + ", b = " + kNow + ", c = snow()"},

        {"truncate", "TRUNCATE TABLE messages", "DELETE FROM messages"},
        {"truncate with backticks", "truncate  table `messages`", "DELETE FROM \"messages\""},

        {"index hints go", "SELECT id FROM messages FORCE INDEX (PRIMARY) WHERE id IN (?) FOR UPDATE",
         "SELECT id FROM messages WHERE id IN (?)"},
        {"index hints of an alias, any case", "SELECT 1 FROM messages m force index(primary, idx) JOIN t",
         "SELECT 1 FROM messages m JOIN t"},

        {"no rule matches", "SELECT a FROM t WHERE b IN (SELECT c FROM u) ORDER BY interval_s",
         "SELECT a FROM t WHERE b IN (SELECT c FROM u) ORDER BY interval_s"},
    };
    return all;
}

// EXPECT keeps going after a mismatch, so one run lists every case that fails.
TEST(Rewrite, TurnsTheMySqlDialectIntoSqlite) {
    for (const Case& c : cases()) EXPECT_EQ(rewrite(c.mysql), c.sqlite) << c.name;
}

// The pre-check looks for fixed pieces of text in any letter case, so blanks decide: POWER(2, 3)
// needs a rewrite and POWER (2, 3) does not. A yes is only a maybe, as a plain INSERT with VALUES
// (1) also gets one. The DELETE form counts only at the very start of the statement and with
// single blanks.
TEST(Rewrite, PreCheck) {
    struct Check {
        std::string sql;
        bool needed;
    };
    const Check checks[] = {
        {"SELECT id FROM messages WHERE email = ?", false},
        {"INSERT INTO t (a) SELECT 1", false},
        {"insert IGNORE into t (a) select 1", true},
        {"SELECT * FROM t ON DUPLICATE", true},
        {"SELECT GREATEST(a, b)", true},
        {"SELECT least(a, b)", true},
        {"SELECT TimeStampDiff(SECOND, a, b)", true},
        {"SELECT POWER(2, 3)", true},
        {"SELECT POWER (2, 3)", false},
        {"SELECT NOW()", true},
        {"SELECT 1 FOR UPDATE", true},
        {"SELECT 1 FOR  UPDATE", false},
        {"TRUNCATE TABLE t", true},
        {"SELECT 1 FROM t FORCE INDEX (PRIMARY)", true},
        {"INSERT INTO t (a) VALUES(1)", true},
        {"INSERT INTO t (a) VALUES (1)", true},
        {"SELECT date_sub(x, y)", true},
        {"SELECT INTERVAL", true},
        {"SELECT `a`", true},
        {"DELETE m FROM messages m", true},
        {" DELETE m FROM messages m", false},
        {"DELETE\tm FROM messages m", false},
        {"DELETE m FROM\tmessages m", false},
    };
    for (const Check& c : checks) EXPECT_EQ(mayNeedRewrite(c.sql), c.needed) << c.sql;
}

// The pre-check opens or closes the way for the whole statement, not for one rule at a time.
// Whether NOW( ) is rewritten therefore depends on what else the statement contains.
TEST(Rewrite, TextFailingThePreCheckIsNotRewritten) {
    // NOW( ) matches the NOW() rule but not the pre-check's "now()".
    const std::string spaced = "SELECT id FROM jobs WHERE started_at < NOW( )";
    EXPECT_FALSE(mayNeedRewrite(spaced));
    EXPECT_EQ(rewrite(spaced), spaced);
    // Another construct lets it through, and then NOW( ) is rewritten too.
    EXPECT_EQ(rewrite(spaced + " FOR UPDATE"), "SELECT id FROM jobs WHERE started_at < " + kNow);
    // Likewise a tab between INSERT and IGNORE.
    EXPECT_EQ(rewrite("INSERT\tIGNORE INTO t SELECT 1"), "INSERT\tIGNORE INTO t SELECT 1");
}

// Units are matched in any letter case and come out as the plural words that SQLite's date
// modifiers take. A unit outside the known ones falls back to days, as WEEK and the empty text
// show.
TEST(Rewrite, UnitWords) {
    const std::pair<const char*, const char*> units[] = {
        {"SECOND", "seconds"}, {"minute", "minutes"}, {"Hour", "hours"}, {"MONTH", "months"},
        {"year", "years"},     {"DAY", "days"},       {"WEEK", "days"},  {"", "days"},
    };
    for (auto [unit, word] : units) EXPECT_EQ(unitWords(unit), word) << unit;
}

// The rewritten texts are statements SQLite accepts and runs with the
// intended meaning.
class RewriteOnSqlite : public ::testing::Test {
protected:
    // The functions must be registered before any rewritten statement runs, since TIMESTAMPDIFF,
    // LEAST and POWER keep their names.
    void SetUp() override {
        ASSERT_EQ(sqlite3_open(dir_.file("r.db").c_str(), &db_), SQLITE_OK);
        ASSERT_TRUE(registerCompatFunctions(db_));
        // The upsert test depends on this two-column primary key. Without it no insert would
        // conflict, and each run would add a row instead of updating one.
        exec("CREATE TABLE sync_state (email TEXT, mailbox TEXT, highest_uid INTEGER, PRIMARY KEY (email, mailbox))");
        exec("CREATE TABLE messages (id INTEGER PRIMARY KEY, email TEXT)");
        exec("CREATE TABLE message_labels (message_id INTEGER, label_id INTEGER)");
        exec("CREATE TABLE jobs (id INTEGER PRIMARY KEY, retries INTEGER, started_at TEXT)");
    }
    void TearDown() override { sqlite3_close(db_); }

    // Runs the text as it stands, without rewrite, so it must already be SQLite's dialect. SQLite
    // allocates the error message and sqlite3_free releases it; on success the pointer stays null,
    // which sqlite3_free accepts.
    void exec(const std::string& sql) {
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
        sqlite3_free(err);
    }

    // Runs the rewritten form of a MySQL statement with integer arguments and
    // returns the first column of its rows as text.
    std::vector<std::string> run(const std::string& mysql, std::vector<int64_t> args = {}) {
        std::string text = rewrite(mysql);
        sqlite3_stmt* st = nullptr;
        std::vector<std::string> out;
        // When preparing fails there is no statement to finalize, so returning here leaks nothing.
        if (sqlite3_prepare_v2(db_, text.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << text << ": " << sqlite3_errmsg(db_);
            return out;
        }
        // SQLite numbers its parameters from 1, hence i + 1.
        for (size_t i = 0; i < args.size(); ++i) sqlite3_bind_int64(st, int(i + 1), args[i]);
        int rc;
        // The loop ends on any code other than a row, so rc still tells a normal end from an error
        // and is checked after it.
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            auto* s = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            // SQLite converts integers to text here, so 7 arrives as "7". A null pointer means SQL
            // NULL. The text is copied because the next step invalidates it.
            out.emplace_back(s ? s : "NULL");
        }
        EXPECT_EQ(rc, SQLITE_DONE) << text << ": " << sqlite3_errmsg(db_);
        sqlite3_finalize(st);
        return out;
    }

    // Members outlive TearDown, so the connection to the file is closed before the directory
    // object is destroyed.
    test::TempDir dir_;
    sqlite3* db_ = nullptr;
};

// The first run inserts 7. The second conflicts on ('a', 'INBOX') and keeps max(7, 3) = 7, and the
// third raises it to max(7, 9) = 9. The plain column name means the stored row, and excluded means
// the incoming one.
TEST_F(RewriteOnSqlite, UpsertAndGreatest) {
    const char* upsert =
        "INSERT INTO sync_state (email, mailbox, highest_uid) VALUES ('a', 'INBOX', ?) ON DUPLICATE KEY UPDATE "
        "highest_uid = GREATEST(highest_uid, VALUES(highest_uid))";
    run(upsert, {7});
    run(upsert, {3});
    EXPECT_EQ(run("SELECT highest_uid FROM `sync_state`"), std::vector<std::string>{"7"});
    run(upsert, {9});
    EXPECT_EQ(run("SELECT highest_uid FROM `sync_state`"), std::vector<std::string>{"9"});
}

TEST_F(RewriteOnSqlite, AliasedDeleteAndTruncate) {
    exec("INSERT INTO messages VALUES (1, 'a'), (2, 'a'), (3, 'b')");
    // Only message 1 meets both conditions. Message 3 has label 10 but another email, and message
    // 2 has the email but label 20, so a delete that lost either condition would remove one more
    // row.
    exec("INSERT INTO message_labels VALUES (1, 10), (3, 10), (2, 20)");
    run("DELETE m FROM messages m JOIN message_labels ml ON ml.message_id = m.id WHERE ml.label_id = ? AND "
        "m.email = 'a'",
        {10});
    EXPECT_EQ(run("SELECT id FROM messages ORDER BY id"), (std::vector<std::string>{"2", "3"}));
    run("TRUNCATE TABLE messages");
    EXPECT_TRUE(run("SELECT id FROM messages").empty());
}

// A comparison yields 1 or 0, read back as the text "1". Both sides can be compared exactly
// because SQLite keeps 'now' fixed during a single step.
TEST_F(RewriteOnSqlite, IntervalsAndQueueClaim) {
    // The bound day count lands in the modifier: -30 days.
    EXPECT_EQ(run("SELECT DATE_SUB(NOW(), INTERVAL ? DAY) = strftime('%Y-%m-%dT%H:%M:%SZ','now','-30 days')", {30}),
              std::vector<std::string>{"1"});
    EXPECT_EQ(run("SELECT NOW() - INTERVAL 2 HOUR = DATE_SUB(NOW(), INTERVAL 120 MINUTE)"),
              std::vector<std::string>{"1"});

    // Elapsed time only grows while the test runs, so jobs 1 (10 >= 5) and 3 (301 >= 300) stay
    // due. Job 2 has waited 10 of its 40 seconds, which leaves ample room on a slow machine. Job 3
    // also needs the cap, since 5 * 2^6 would be 320.
    exec(
        "INSERT INTO jobs VALUES (1, 0, strftime('%Y-%m-%dT%H:%M:%SZ','now','-10 seconds')),"
        " (2, 3, strftime('%Y-%m-%dT%H:%M:%SZ','now','-10 seconds')),"
        " (3, 6, strftime('%Y-%m-%dT%H:%M:%SZ','now','-301 seconds'))");
    // Waits 5, 40 and 300 seconds; jobs 1 and 3 are due.
    EXPECT_EQ(run("SELECT id FROM jobs WHERE TIMESTAMPDIFF(SECOND, started_at, NOW()) >= "
                  "LEAST(5 * POWER(2, retries), 300) ORDER BY id FOR UPDATE"),
              (std::vector<std::string>{"1", "3"}));
}

}  // namespace
