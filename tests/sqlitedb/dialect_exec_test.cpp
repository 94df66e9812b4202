// MySQL-dialect statements run on SQLite through the rewriting driver, with
// the rows they must leave behind.
#include "platform/sql/registry.h"
#include "platform/timeutil.h"
#include "sqlitedb/qm_driver.h"
#include "support/support.h"

#include <gtest/gtest.h>

using namespace quillmar;
using namespace quillmar::sql;

namespace {

class DialectExec : public ::testing::Test {
protected:
    // Runs before each test, so every test gets its own database file and ids that start at 1,
    // which some tests rely on. The driver has to be registered before openPool asks for it by
    // name. A fatal failure in here keeps the test body from running with a null db_.
    void SetUp() override {
        sqlitedb::registerDriver();
        auto pool = openPool(std::string(sqlitedb::kDriverName),
                             "file:" + dir_.file("d.db") + "?_pragma=foreign_keys(1)&_pragma=busy_timeout(10000)",
                             {1, 1, std::chrono::seconds{0}});
        ASSERT_TRUE(pool);
        db_ = *pool;
        // The default of created_at writes the same text form, with T and Z, that bound Time
        // values are stored in. Comparisons between the two work on text and depend on that.
        for (const char* ddl : {
                 "CREATE TABLE app_meta (k TEXT PRIMARY KEY, v TEXT)",
                 "CREATE TABLE sync_state (email TEXT NOT NULL, mailbox TEXT NOT NULL, highest_uid INTEGER DEFAULT 0,"
                 " uid_validity INTEGER, PRIMARY KEY (email, mailbox))",
                 "CREATE TABLE jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, status TEXT, retries INTEGER DEFAULT 0,"
                 " started_at DATETIME, created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')))",
                 "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT, subject TEXT)",
                 "CREATE TABLE message_labels (message_id INTEGER, label_id INTEGER)",
             })
            ASSERT_TRUE(db_->exec(ddl)) << ddl;
    }

    // Returns the single selected column as text. A failed query is recorded as a test failure
    // with its message and yields an empty list, so a caller that expects no rows still fails.
    std::vector<std::string> column(const std::string& sql, std::initializer_list<Value> args = {}) {
        auto rows = db_->select<std::string>(sql, args);
        EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().message);
        std::vector<std::string> out;
        if (rows)
            for (auto& [s] : *rows) out.push_back(s);
        return out;
    }

    // Runs a statement the test expects to succeed.
    void run(const std::string& sql, std::initializer_list<Value> args = {}) {
        auto r = db_->exec(sql, args);
        EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
    }

    // Declared before db_, so that db_ is destroyed first and lets go of the pool before the
    // directory object goes.
    test::TempDir dir_;
    std::shared_ptr<Pool> db_;
};

TEST_F(DialectExec, InsertIgnoreAndUpsertsKeepTheirMeaning) {
    run("INSERT IGNORE INTO app_meta (k, v) VALUES (?, ?)", {"seed", "one"});
    run("INSERT IGNORE INTO app_meta (k, v) VALUES (?, ?)", {"seed", "two"});
    // The second insert hits the primary key and is dropped without an error, so the first value
    // stays.
    EXPECT_EQ(column("SELECT v FROM app_meta"), std::vector<std::string>{"one"});

    // A bare column name means the stored row, VALUES(column) the row offered for insert. The pair
    // goes from 10/7 to 10/8 with the lower uid, because only highest_uid is guarded by GREATEST,
    // and then to 12/8.
    const char* upsert =
        "INSERT INTO sync_state (email, mailbox, highest_uid, uid_validity) VALUES (?, ?, ?, ?) "
        "ON DUPLICATE KEY UPDATE highest_uid = GREATEST(highest_uid, VALUES(highest_uid)), "
        "uid_validity = VALUES(uid_validity)";
    run(upsert, {"a@x", "INBOX", 10, 7});
    run(upsert, {"a@x", "INBOX", 4, 8});   // lower uid: kept at 10
    run(upsert, {"a@x", "INBOX", 12, 8});  // higher uid: moves
    EXPECT_EQ(column("SELECT highest_uid || '/' || uid_validity FROM `sync_state`"), std::vector<std::string>{"12/8"});
}

TEST_F(DialectExec, QueueClaimWaitsOutItsBackOff) {
    // retries 0: wait min(5*2^0, 300) = 5 s; retries 7: 300 s
    run("INSERT INTO jobs (status, retries, started_at) VALUES ('failed', 0, ?)",
        {Time(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::seconds{6})});
    run("INSERT INTO jobs (status, retries, started_at) VALUES ('failed', 7, ?)",
        {Time(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::seconds{200})});
    // Job 1 has waited 6 of its 5 seconds and qualifies. Job 2 would need 5 * 2^7 = 640, capped to
    // 300, and has waited only 200. SQLite has no FOR UPDATE, so the statement runs only if the
    // driver rewrites it.
    auto ids = column(
        "SELECT id FROM jobs WHERE status = 'failed' AND "
        "TIMESTAMPDIFF(SECOND, started_at, NOW()) >= LEAST(5 * POWER(2, retries), 300) ORDER BY id LIMIT 1 FOR UPDATE");
    EXPECT_EQ(ids, std::vector<std::string>{"1"});
}

TEST_F(DialectExec, IntervalsCompareAgainstStoredUtcText) {
    // The cut-off must come out in the stored form. With a space in place of the T it would sort
    // before every stored text of the same day, and the one-hour query could miss the two-hour-old
    // row.
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    run("INSERT INTO jobs (status, created_at) VALUES ('old', ?)", {Time(now - std::chrono::hours{24 * 31})});
    run("INSERT INTO jobs (status, created_at) VALUES ('recent', ?)", {Time(now - std::chrono::hours{2})});
    run("INSERT INTO jobs (status) VALUES ('fresh')");
    // The placeholder sits inside the INTERVAL, so the amount must still bind after the rewrite.
    EXPECT_EQ(column("SELECT status FROM jobs WHERE created_at < DATE_SUB(NOW(), INTERVAL ? DAY) ORDER BY id", {30}),
              std::vector<std::string>{"old"});
    EXPECT_EQ(column("SELECT status FROM jobs WHERE created_at < DATE_SUB(NOW(), INTERVAL 1 HOUR) ORDER BY id"),
              (std::vector<std::string>{"old", "recent"}));
    EXPECT_EQ(column("SELECT status FROM jobs WHERE created_at >= NOW() - INTERVAL 5 MINUTE ORDER BY id"),
              std::vector<std::string>{"fresh"});
}

TEST_F(DialectExec, AliasedDeleteAndTruncate) {
    for (int i = 1; i <= 3; ++i)
        run("INSERT INTO messages (email, subject) VALUES ('a@x', ?)", {"s" + std::to_string(i)});
    // Labels the first and third message, relying on ids 1 to 3 in a new table.
    run("INSERT INTO message_labels (message_id, label_id) VALUES (1, 9), (3, 9)");
    auto r = db_->exec(
        "DELETE m FROM messages m JOIN message_labels ml ON ml.message_id = m.id WHERE ml.label_id = ? "
        "AND m.email = ?",
        {9, "a@x"});
    ASSERT_TRUE(r);
    // Counts deleted messages only. The joined label rows stay until the TRUNCATE below, a
    // statement SQLite does not have itself.
    EXPECT_EQ(r->rowsAffected, 2);
    EXPECT_EQ(column("SELECT subject FROM messages"), std::vector<std::string>{"s2"});
    run("TRUNCATE TABLE message_labels");
    EXPECT_TRUE(column("SELECT label_id FROM message_labels").empty());
}

TEST_F(DialectExec, TimesRoundTripAsUtcText) {
    Time t = *timeutil::parseRfc3339("2024-03-05T09:08:09.75+02:00");
    run("INSERT INTO jobs (status, started_at) VALUES ('t', ?)", {t});
    // stored as the canonical text, read back as a time
    EXPECT_EQ(column("SELECT 'stored:' || started_at FROM jobs"),
              std::vector<std::string>{"stored:2024-03-05T07:08:09Z"});
    auto back = db_->scalar<Time>("SELECT started_at FROM jobs");
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, t);

    // In a time column the legacy blank form is a time too, a longer text is
    // not; a text column keeps a time-shaped text as it is.
    run("UPDATE jobs SET status = '2024-01-02 03:04:05', started_at = '2024-01-02 03:04:05'");
    // Asking for Value shows which type the driver picks. Both cells hold the same text, so only
    // the declared column type can tell them apart.
    auto cells = db_->selectOne<Value, Value>("SELECT status, started_at FROM jobs");
    ASSERT_TRUE(cells && *cells);
    auto [status, started] = **cells;
    ASSERT_TRUE(status.holds<std::string>());
    EXPECT_EQ(status.get<std::string>(), "2024-01-02 03:04:05");
    ASSERT_TRUE(started.holds<Time>());
    EXPECT_EQ(timeutil::formatUtc(started.get<Time>()), "2024-01-02T03:04:05Z");
    // text asked of a time cell comes in RFC 3339 form
    EXPECT_EQ(column("SELECT started_at FROM jobs"), std::vector<std::string>{"2024-01-02T03:04:05Z"});
    run("UPDATE jobs SET started_at = '2024-01-02 03:04:05 meeting'");
    auto longer = db_->selectOne<Value>("SELECT started_at FROM jobs");
    ASSERT_TRUE(longer && *longer);
    // The text begins like a time but goes on, so it stays a string and the rest is not lost.
    EXPECT_TRUE(std::get<0>(**longer).holds<std::string>());
}

TEST_F(DialectExec, FunctionErrorsAbortTheStatement) {
    auto r = db_->scalar<double>("SELECT LEAST('abc', 1)");
    ASSERT_FALSE(r);
    // Searches within the message instead of comparing it whole, so text around the function's own
    // words does not matter.
    EXPECT_NE(r.error().message.find("least(): non-numeric arg abc"), std::string::npos) << r.error().message;
}

}  // namespace
