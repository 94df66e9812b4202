#include "db/schema.h"
#include "db/schema_text.h"
#include "db_fixture.h"

#include <gtest/gtest.h>

using namespace quillmar;

namespace {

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

TEST(SchemaTexts, HaveTheirStatementCounts) {
    EXPECT_EQ(db::splitSQLStatements(db::schemaSQLiteSQL).size(), 134u);
    EXPECT_EQ(db::splitSQLStatements(db::schemaSQL).size(), 83u);
}

class SchemaOnEngine : public ::testing::TestWithParam<test::EngineParam> {
protected:
    bool sqlite() const { return GetParam().name == "sqlite"; }
    std::vector<std::string> tables() {
        auto rows = sqlite() ? db::poolIfConnected()->select<std::string>(
                                   "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")
                             : db::poolIfConnected()->select<std::string>(
                                   "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE()");
        EXPECT_TRUE(rows);
        std::vector<std::string> out;
        for (auto& [n] : *rows) out.push_back(n);
        std::sort(out.begin(), out.end());
        return out;
    }
    test::TempDir dir_;
    config::Config cfg_;
};

TEST_P(SchemaOnEngine, AppliesCompletelyAndAgainWithoutError) {
    test::LogCapture log;
    test::connectFresh(GetParam(), cfg_, dir_);
    EXPECT_EQ(log.count("non-fatal"), 0u) << "first application";
    auto names = tables();
    // SQLite adds the trigram table of message texts, its four shadow tables
    // and the table of its owner numbers.
    EXPECT_EQ(names.size(), sqlite() ? 54u : 47u);
    for (const char* t : {"users", "messages", "message_invites", "cluster_nodes", "sse_relay", "api_keys",
                          "label_state_keys"})
        EXPECT_TRUE(std::binary_search(names.begin(), names.end(), t)) << t;
    EXPECT_EQ(std::binary_search(names.begin(), names.end(), "schema_migrations"), sqlite());

    log.clear();
    if (sqlite()) {
        db::ensureSQLiteSchema(*db::poolIfConnected());
        db::ensureSQLiteColumns(*db::poolIfConnected());
    } else {
        db::ensureSchemaOn(*db::poolIfConnected());
    }
    EXPECT_EQ(log.count("non-fatal"), 0u) << "second application";
    EXPECT_EQ(log.count("column added"), 0u);
    EXPECT_EQ(tables(), names);
}

TEST_P(SchemaOnEngine, DeletingAUserCascadesToItsMailRows) {
    test::connectFresh(GetParam(), cfg_, dir_);
    auto& db = *db::poolIfConnected();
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
    one("INSERT INTO imap_outbox (email, op, message_ids) VALUES (?, ?, ?)", {"a@example.test", "set_seen", "[1]"});
    auto count = [&](const char* table) { return db.scalar<int64_t>(std::string("SELECT COUNT(*) FROM ") + table)->value(); };
    EXPECT_EQ(count("label_state_keys"), 1);
    one("DELETE FROM users WHERE email = ?", {"a@example.test"});

    for (const char* gone : {"messages", "labels", "message_labels", "message_flags", "attachments", "label_state_keys"})
        EXPECT_EQ(count(gone), 0) << gone;
    EXPECT_EQ(count("imap_outbox"), 1) << "the change queue has no foreign key";
}

TEST_P(SchemaOnEngine, DefaultTimesAreStoredInTheEnginesForm) {
    test::connectFresh(GetParam(), cfg_, dir_);
    ASSERT_TRUE(db::poolIfConnected()->exec("INSERT INTO users (email) VALUES (?)", {"t@example.test"}));
    auto created = db::poolIfConnected()->scalar<sql::Time>("SELECT created_at FROM users");
    ASSERT_TRUE(created && *created) << (created ? "null" : created.error().message);
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    EXPECT_LE(std::chrono::abs(**created - now), std::chrono::seconds{5});
    if (sqlite()) {
        auto text = db::poolIfConnected()->scalar<std::string>("SELECT 'x' || created_at FROM users");
        ASSERT_TRUE(text && *text);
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
        ASSERT_TRUE((*old)->exec("CREATE TABLE users (email TEXT PRIMARY KEY)"));
        ASSERT_TRUE((*old)->exec("CREATE TABLE user_settings (email TEXT PRIMARY KEY, dark_mode INTEGER DEFAULT 0)"));
        ASSERT_TRUE((*old)->exec("INSERT INTO users (email) VALUES ('a@x')"));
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
    std::string user = "qm_ro_" + std::to_string(::getpid());
    ASSERT_TRUE(admin->exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'ro'"));
    ASSERT_TRUE(admin->exec("GRANT SELECT ON `" + target.database + "`.* TO '" + user + "'@'127.0.0.1'"));
    auto limited = target;
    limited.user = user;
    limited.password = "ro";
    auto pool = db::openMariaDB(limited);
    test::LogCapture log;
    auto r = db::applySchema(*pool);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("schema could not be applied (check the user's CREATE privilege): "))
        << r.error().message;
    EXPECT_GE(log.count("[db] schema statement (non-fatal): "), 44u);
    pool->close();
    (void)admin->exec("DROP USER '" + user + "'@'127.0.0.1'");
    admin->close();
}

}  // namespace
