/*
 * Checks how the schema texts are split into statements, what a database holds after they are
 * applied, and which failures are passed over or end the application. Splitting and judging
 * failures are tested on tables of inputs without a database. The other tests open real databases,
 * some through db::connect for a whole start, some through db::applySchema or db::applySchemaText
 * for the application alone. A failure that was passed over shows only as a log line with
 * "harmless", so the LogCapture has to exist before the call it measures.
 */
#include "db/schema.h"
#include "db/label_states.h"
#include "db/schema_text.h"
#include "db_fixture.h"

#include <gtest/gtest.h>

using namespace quillmar;

namespace {

// A semicolon at the end of a line ends a statement unless a quote is open: 'a;\nb' stays in one
// piece, and both a doubled quote and a backslash before a quote keep the string going. Lines that
// are only a comment are dropped, but a comment behind code stays, and its final semicolon ends
// the statement. A last statement needs no semicolon.
TEST(SplitSQLStatements, FollowsLinesQuotesAndComments) {
    struct Case {
        const char* text;
        std::vector<std::string> want;
    } cases[] = {
        {"-- a comment;\nSELECT 1;\n", {"SELECT 1;"}},
        {"SELECT 1;\n  -- indented comment;\nSELECT 2;", {"SELECT 1;", "SELECT 2;"}},
        {"INSERT INTO t VALUES ('a;\nb');\nSELECT 3;", {"INSERT INTO t VALUES ('a;\nb');", "SELECT 3;"}},
        {"SELECT 'it''s';\nSELECT 4;", {"SELECT 'it''s';", "SELECT 4;"}},
        {"SELECT 'a\\';\nb';\nSELECT 5;", {"SELECT 'a\\';\nb';", "SELECT 5;"}},
        {"SELECT 6 -- trailing note;\nSELECT 7;", {"SELECT 6 -- trailing note;", "SELECT 7;"}},
        {"SELECT 8;\nSELECT 9", {"SELECT 8;", "SELECT 9"}},
        {"\n\n-- only comments\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(db::splitSQLStatements(c.text), c.want) << c.text;
}

// The counts are fixed on purpose: adding or removing a statement in either text means changing
// the number here. A quote that the splitter follows wrongly would join statements and lower the
// count.
TEST(SchemaTexts, HaveTheirStatementCounts) {
    EXPECT_EQ(db::splitSQLStatements(db::schemaSQLiteSQL).size(), 141u);
    EXPECT_EQ(db::splitSQLStatements(db::schemaSQL).size(), 93u);
}

class SchemaOnEngine : public ::testing::TestWithParam<test::EngineParam> {
protected:
    bool sqlite() const { return GetParam().name == "sqlite"; }
    std::vector<std::string> tables() {
        // SQLite keeps its own tables under names that begin with sqlite_, so they are left out.
        // On MariaDB, DATABASE() limits the list to the test's database.
        auto rows = sqlite() ? db::poolIfConnected()->select<std::string>(
                                   "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")
                             : db::poolIfConnected()->select<std::string>(
                                   "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE()");
        EXPECT_TRUE(rows);
        std::vector<std::string> out;
        for (auto& [n] : *rows) out.push_back(n);
        // The tests look names up with binary_search and compare whole lists, and both need this
        // order.
        std::sort(out.begin(), out.end());
        return out;
    }
    test::TempDir dir_;
    config::Config cfg_;
};

TEST_P(SchemaOnEngine, AppliesCompletelyAndAgainWithoutError) {
    // The first application happens inside connectFresh, so the capture has to be there before it.
    test::LogCapture log;
    test::connectFresh(GetParam(), cfg_, dir_);
    EXPECT_EQ(log.count("harmless"), 0u) << "first application";
    auto names = tables();
    // SQLite adds the trigram table of message texts, its four shadow tables
    // and the table of its owner numbers.
    EXPECT_EQ(names.size(), sqlite() ? 56u : 50u);
    for (const char* t : {"users", "messages", "message_invites", "cluster_nodes", "user_leases", "sse_relay",
                          "api_keys", "label_state_keys"})
        EXPECT_TRUE(std::binary_search(names.begin(), names.end(), t)) << t;
    // The start's one-time migrations ran and were recorded.
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "schema_migrations"));

    // Cleared so that the counts below belong to the second application alone. That one calls the
    // schema functions directly, because another db::connect would find the schema recorded and
    // run none of it.
    log.clear();
    if (sqlite()) {
        ASSERT_TRUE(db::ensureSQLiteSchema(*db::poolIfConnected()));
        ASSERT_TRUE(db::ensureSQLiteColumns(*db::poolIfConnected()));
    } else {
        ASSERT_TRUE(db::ensureSchemaOn(*db::poolIfConnected()));
    }
    EXPECT_EQ(log.count("harmless"), 0u) << "second application";
    EXPECT_EQ(log.count("column added"), 0u);
    // The second application neither added nor lost a table.
    EXPECT_EQ(tables(), names);
}

TEST_P(SchemaOnEngine, DeletingAUserCascadesToItsMailRows) {
    test::connectFresh(GetParam(), cfg_, dir_);
    auto& db = *db::poolIfConnected();
    // Returns the new row's id for the statements that refer to it, and 0 after a failure; for the
    // DELETE the value is not used.
    auto one = [&](const std::string& sql, std::initializer_list<sql::Value> args) -> int64_t {
        auto r = db.exec(sql, args);
        EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
        return r ? r->lastInsertId : 0;
    };
    one("INSERT INTO users (email) VALUES (?)", {"a@example.test"});
    int64_t msg = one("INSERT INTO messages (email, subject) VALUES (?, ?)", {"a@example.test", "hi"});
    int64_t label = one("INSERT INTO labels (email, name, slug) VALUES (?, ?, ?)", {"a@example.test", "Work", "work"});
    one("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)", {"a@example.test", msg, label});
    one("INSERT INTO message_flags (email, message_id) VALUES (?, ?)", {"a@example.test", msg});
    one("INSERT INTO attachments (message_id, filename, email) VALUES (?, ?, ?)", {msg, "a.txt", "a@example.test"});
    // The queue holds message ids as text, which no foreign key could follow.
    one("INSERT INTO imap_outbox (email, op, message_ids) VALUES (?, ?, ?)", {"a@example.test", "set_seen", "[1]"});
    auto count = [&](const char* table) {
        return db.scalar<int64_t>(std::string("SELECT COUNT(*) FROM ") + table)->value();
    };
    // No statement above writes to this table: its triggers made the row from the one label link
    // and the flags.
    EXPECT_EQ(count("label_state_keys"), 1);
    // Only the user is deleted; the rest has to follow through foreign keys. InnoDB fires no
    // triggers for rows that a cascade removes, so on MariaDB the triggers on links and flags
    // cannot be what empties label_state_keys.
    one("DELETE FROM users WHERE email = ?", {"a@example.test"});

    for (const char* gone :
         {"messages", "labels", "message_labels", "message_flags", "attachments", "label_state_keys"})
        EXPECT_EQ(count(gone), 0) << gone;
    EXPECT_EQ(count("imap_outbox"), 1) << "the change queue has no foreign key";
}

TEST_P(SchemaOnEngine, DefaultTimesAreStoredInTheEnginesForm) {
    test::connectFresh(GetParam(), cfg_, dir_);
    // Only the email is given, so created_at comes from the column's default.
    ASSERT_TRUE(db::poolIfConnected()->exec("INSERT INTO users (email) VALUES (?)", {"t@example.test"}));
    auto created = db::poolIfConnected()->scalar<sql::Time>("SELECT created_at FROM users");
    ASSERT_TRUE(created && *created) << (created ? "null" : created.error().message);
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // Five seconds allow for a slow run, while a default in local time would be wrong by its whole
    // offset from UTC.
    EXPECT_LE(std::chrono::abs(**created - now), std::chrono::seconds{5});
    if (sqlite()) {
        // The concatenation yields plain text instead of a time column, so the stored characters
        // themselves are checked.
        auto text = db::poolIfConnected()->scalar<std::string>("SELECT 'x' || created_at FROM users");
        ASSERT_TRUE(text && *text);
        // One for the x and 20 for a form like 2024-05-01T10:00:00Z. The T follows the x and the
        // ten characters of the date, so it is at index 11.
        EXPECT_EQ((*text)->size(), 21u);
        EXPECT_EQ((*text)->substr(11, 1), "T");
        EXPECT_EQ((*text)->back(), 'Z');
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, SchemaOnEngine,
                         ::testing::Values(test::EngineParam{"sqlite"}, test::EngineParam{"mariadb"}),
                         test::engineName);

TEST(SQLiteLateColumns, AreAddedToAnOlderDatabase) {
    test::TempDir dir;
    {
        // an older database: user_settings without the two late columns
        auto old = db::openSQLite(dir.file("old.db"));
        ASSERT_TRUE(old);
        // The schema's CREATE TABLE IF NOT EXISTS passes over tables that exist, so the missing
        // columns can only come from the separate step that adds columns.
        ASSERT_TRUE((*old)->exec("CREATE TABLE users (email TEXT PRIMARY KEY)"));
        ASSERT_TRUE((*old)->exec("CREATE TABLE user_settings (email TEXT PRIMARY KEY, dark_mode INTEGER DEFAULT 0)"));
        ASSERT_TRUE((*old)->exec("INSERT INTO users (email) VALUES ('a@x')"));
        // Inserted before the columns exist, to show below that an old row gets the default too.
        ASSERT_TRUE((*old)->exec("INSERT INTO user_settings (email) VALUES ('a@x')"));
        (*old)->close();
    }
    test::LogCapture log;
    config::Config cfg;
    cfg.dbName = "sqlite";
    cfg.sqlitePath = dir.file("old.db");
    ASSERT_TRUE(db::connect(cfg));
    EXPECT_TRUE(log.contains("[db] sqlite column added: user_settings.sort_order"));
    EXPECT_TRUE(log.contains("[db] sqlite column added: user_settings.notifications_enabled"));
    auto order = db::poolIfConnected()->scalar<std::string>("SELECT sort_order FROM user_settings");
    ASSERT_TRUE(order && *order);
    EXPECT_EQ(**order, "desc");
}

TEST(MariaDBSchema, ApplySchemaReportsAMissingCreatePrivilege) {
    auto target = test::freshMariaDb("qm_noprivs");
    auto admin = db::openMariaDB(target);
    // Database users belong to the whole server, not to one database, so the process id keeps runs
    // at the same time apart.
    std::string user = "qm_ro_" + std::to_string(::getpid());
    ASSERT_TRUE(admin->exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'ro'"));
    // SELECT is enough to connect to the database, so the failure comes from the first CREATE
    // TABLE and not from opening the pool.
    ASSERT_TRUE(admin->exec("GRANT SELECT ON `" + target.database + "`.* TO '" + user + "'@'127.0.0.1'"));
    auto limited = target;
    limited.user = user;
    limited.password = "ro";
    auto pool = db::openMariaDB(limited);
    test::LogCapture log;
    auto r = db::applySchema(*pool);
    ASSERT_FALSE(r);
    // The comparison stops before the number of statements, so a longer schema does not break it.
    EXPECT_TRUE(
        r.error().message.starts_with("schema could not be applied (check the user's CREATE privilege): "
                                      "schema statement 1 of "))
        << r.error().message;
    // The message quotes only the first line of the statement, which ends in an opening
    // parenthesis; hence the "()" after users.
    EXPECT_NE(r.error().message.find("(CREATE TABLE IF NOT EXISTS users (): "), std::string::npos) << r.error().message;
    EXPECT_EQ(log.count("harmless"), 0u) << "a refused CREATE TABLE is not passed over";
    pool->close();
    (void)admin->exec("DROP USER '" + user + "'@'127.0.0.1'");
    admin->close();
}

// A user without the TRIGGER privilege: label_state_keys goes without its
// triggers (start-up finds them missing and label searches read the links
// and flags), the rest of the schema is there.
TEST(MariaDBSchema, AppliesWithoutTheTriggerPrivilege) {
    auto target = test::freshMariaDb("qm_notrig");
    auto admin = db::openMariaDB(target);
    std::string user = "qm_nt_" + std::to_string(::getpid());
    ASSERT_TRUE(admin->exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'nt'"));
    // Everything the schema needs except TRIGGER, with REFERENCES for the foreign keys.
    ASSERT_TRUE(admin->exec("GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, INDEX, ALTER, REFERENCES ON `" +
                            target.database + "`.* TO '" + user + "'@'127.0.0.1'"));
    auto limited = target;
    limited.user = user;
    limited.password = "nt";
    auto pool = db::openMariaDB(limited);
    test::LogCapture log;
    auto r = db::applySchema(*pool);
    EXPECT_TRUE(r) << r.error().message;
    // the seven triggers of label_state_keys, and nothing else
    EXPECT_EQ(log.count("(CREATE TRIGGER IF NOT EXISTS label_state_keys_"), 7u);
    // Equal to the count of trigger lines above, so no other statement failed and was passed over.
    EXPECT_EQ(log.count("harmless"), 7u) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(log.count("harmless: no privilege for triggers"), 7u);
    auto kept = db::labelStateTriggersPresent(*pool);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(*kept);
    // The table itself must be there and readable; the statement also succeeds when it has no
    // rows.
    EXPECT_TRUE(pool->exec("SELECT 1 FROM label_state_keys LIMIT 1"));
    pool->close();
    (void)admin->exec("DROP USER '" + user + "'@'127.0.0.1'");
    admin->close();
}

// The verdict needs the statement, the code and the message together. Code 1142 is harmless for
// CREATE TRIGGER but not for CREATE TABLE. SQLite reports many errors with the general code 1, so
// there the message decides: "index i already exists" passes, "no such column: c" does not.
TEST(SchemaStatements, OnlyFailuresThatLeaveTheSchemaRightArePassedOver) {
    struct Case {
        const char* statement;
        int code;
        const char* message;
        bool benign;
    } cases[] = {
        {"ALTER TABLE t ADD COLUMN c INT", 1060, "Error 1060 (42S21): Duplicate column name 'c'", true},
        {"CREATE INDEX i ON t (c)", 1061, "Error 1061 (42000): Duplicate key name 'i'", true},
        {"DROP INDEX i ON t", 1091, "Error 1091 (42000): Can't DROP INDEX `i`", true},
        {"CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW SET @x = 1", 1359, "Trigger already exists", true},
        {"CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW SET @x = 1", 1142, "TRIGGER command denied", true},
        {"CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW SET @x = 1", 1419, "You do not have the SUPER privilege",
         true},
        {"ALTER TABLE t ADD COLUMN c INTEGER", 1, "duplicate column name: c", true},
        {"CREATE INDEX i ON t (c)", 1, "index i already exists", true},
        // A refused table, a missing column, a broken foreign key: the schema is not what the stores expect.
        {"CREATE TABLE IF NOT EXISTS t (c INT)", 1142, "CREATE command denied to user", false},
        {"CREATE INDEX i ON t (c)", 1072, "Key column 'c' doesn't exist in table", false},
        {"CREATE TABLE IF NOT EXISTS t (c INT)", 1005, "Can't create table (errno: 150)", false},
        {"CREATE INDEX i ON t (c)", 1, "no such column: c", false},
        {"CREATE TABLE t (c)", 11, "database disk image is malformed", false},
        // The message alone does not make a failure benign on MySQL/MariaDB.
        {"CREATE TABLE IF NOT EXISTS t (c INT)", 1813, "Tablespace for table 't' already exists", false},
    };
    for (const auto& c : cases) {
        // Built by hand, so failures that are hard to cause, such as a malformed disk image, can
        // be judged without a database.
        Error e{c.message, ErrorKind::Other, c.code};
        EXPECT_EQ(db::benignSchemaFailure(c.statement, e).has_value(), c.benign) << c.statement << ": " << c.message;
    }
}

TEST(SchemaStatements, AFailureEndsTheTextWithItsPlaceAndAHarmlessOneIsLogged) {
    test::TempDir dir;
    auto pool = db::openSQLite(dir.file("t.db"));
    ASSERT_TRUE(pool);
    test::LogCapture log;
    // The second statement adds a column that the first already made. The text still counts as
    // applied, and the log names the statement by its place, 2 of 3.
    auto ok = db::applySchemaText(**pool,
                                  "CREATE TABLE t (a INTEGER);\nALTER TABLE t ADD COLUMN a INTEGER;\n"
                                  "CREATE TABLE u (b INTEGER);\n",
                                  "test schema");
    EXPECT_TRUE(ok) << ok.error().message;
    EXPECT_TRUE(log.contains("[db] test schema statement 2 of 3 (ALTER TABLE t ADD COLUMN a INTEGER;): "));
    EXPECT_EQ(log.count("(harmless: the column exists)"), 1u);

    // Column d does not exist, so the index fails for a reason that is not harmless. The names
    // differ from the first text's, so no table left from it can interfere.
    auto failed = db::applySchemaText(**pool,
                                      "CREATE TABLE v (c INTEGER);\nCREATE INDEX v_d ON v (d);\n"
                                      "CREATE TABLE w (e INTEGER);\n",
                                      "test schema");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("test schema statement 2 of 3 (CREATE INDEX v_d ON v (d);): "))
        << failed.error().message;
    EXPECT_NE(failed.error().message.find("no such column"), std::string::npos) << failed.error().message;
    auto w = (*pool)->scalar<int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'w'");
    ASSERT_TRUE(w);
    // A missing value would become -1 and fail, so only a real count of 0 passes.
    EXPECT_EQ(w->value_or(-1), 0) << "nothing after the failed statement runs";
    (*pool)->close();
}

// A database whose messages table lacks the columns the schema indexes: the
// start ends at the first statement that fails, naming it, and the tables
// after it are not made.
TEST_P(SchemaOnEngine, AStatementThatFailsEndsTheStart) {
    // The configuration is filled in by hand, because connectFresh would apply the whole schema
    // before the broken table could be made.
    if (sqlite()) {
        cfg_.dbName = "sqlite";
        cfg_.sqlitePath = dir_.file("old.db");
        auto old = db::openSQLite(cfg_.sqlitePath);
        ASSERT_TRUE(old);
        // The schema's own CREATE TABLE IF NOT EXISTS passes over this table, so its failure shows
        // only later, at an index on a column that is missing.
        ASSERT_TRUE((*old)->exec("CREATE TABLE messages (id INTEGER PRIMARY KEY, email TEXT NOT NULL)"));
        (*old)->close();
    } else {
        auto target = test::freshMariaDb("qm_broken");
        auto old = db::openMariaDB(target);
        ASSERT_TRUE(old->exec("CREATE TABLE messages (id BIGINT PRIMARY KEY, email VARCHAR(255) NOT NULL)"));
        old->close();
        cfg_.dbName = target.database;
        cfg_.dbHost = target.host;
        cfg_.dbPort = target.port;
        cfg_.dbUser = target.user;
        cfg_.dbPass = target.password;
    }
    auto r = db::connect(cfg_);
    ASSERT_FALSE(r);
    // On MariaDB the hint about the CREATE privilege is absent here, as the failure is a missing
    // column and not a refusal.
    const std::string want = sqlite() ? "sqlite schema statement " : "schema could not be applied: schema statement ";
    EXPECT_TRUE(r.error().message.starts_with(want)) << r.error().message;
    // The two texts first meet a missing column at different statements: SQLite at date in an
    // ordinary index, MariaDB at subject in a full-text index, with 1072 for a missing key column.
    EXPECT_NE(r.error().message.find(sqlite() ? "(CREATE INDEX IF NOT EXISTS idx_msg_email_date ON messages (email, "
                                                "date);): no such column: date"
                                              : "(CREATE FULLTEXT INDEX IF NOT EXISTS idx_msg_ft_subject ON messages "
                                                "(subject);): Error 1072"),
              std::string::npos)
        << r.error().message;
    // This reads through poolIfConnected(), so the test relies on the pool still being there after
    // a failed start.
    auto names = tables();
    EXPECT_FALSE(std::binary_search(names.begin(), names.end(), "labels")) << "the start went on after the failure";
}

}  // namespace
