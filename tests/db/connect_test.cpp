/*
 * Checks how db::connect picks an engine from the configuration, what it leaves behind and how it
 * fails. After a call, the tests read the shared state through current(), currentTarget() and
 * poolIfConnected(), and the log through a capture set up beforehand. Failing MariaDB connections
 * are tried under a shortened ping policy, which is shared state as well and is set back with an
 * empty value.
 */
#include "db_fixture.h"

#include "platform/http/server.h"

#include <gtest/gtest.h>

using namespace quillmar;

namespace {

TEST(Connect, SQLiteSetsTheEngineAndTarget) {
    test::TempDir dir;
    test::LogCapture log;
    config::Config cfg;
    // Exactly this lower-case name selects SQLite, and the file then comes from sqlitePath. Any
    // other spelling is taken as the name of a MariaDB database.
    cfg.dbName = "sqlite";
    cfg.sqlitePath = dir.file("q.db");
    ASSERT_TRUE(db::connect(cfg));
    EXPECT_TRUE(db::current()->isSQLite());
    auto target = db::currentTarget();
    EXPECT_EQ(target.host, "sqlite");
    EXPECT_EQ(target.name, dir.file("q.db"));
    EXPECT_EQ(target.port, 0);
    EXPECT_TRUE(log.contains("[db] Connected to SQLite at " + dir.file("q.db")));
    // every connection runs in WAL mode with foreign keys on
    EXPECT_EQ(db::poolIfConnected()->scalar<std::string>("PRAGMA journal_mode")->value(), "wal");
    EXPECT_EQ(db::poolIfConnected()->scalar<int64_t>("PRAGMA foreign_keys")->value(), 1);
}

TEST(Connect, SQLiteInMemoryIsOneConnectionWithTheSchema) {
    config::Config cfg;
    cfg.dbName = "sqlite";
    cfg.sqlitePath = ":memory:";
    ASSERT_TRUE(db::connect(cfg));
    // Each connection to ":memory:" opens a database of its own, so a second one in the pool would
    // not see the tables made by the first.
    EXPECT_EQ(db::sqlitePoolSettings(":memory:").maxOpen, 1);
    // A file pool serves every handler thread at once, on both engines.
    const int handlers = int(http::ServerOptions{}.workerThreads);
    EXPECT_GE(db::sqlitePoolSettings("mail.db").maxOpen, handlers);
    EXPECT_GE(db::mariadbPoolSettings().maxOpen, handlers);
    auto n = db::poolIfConnected()->scalar<int64_t>(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'users'");
    // Two levels are checked: the query succeeded, and it returned a value. Only then is **n
    // valid.
    ASSERT_TRUE(n && *n);
    EXPECT_EQ(**n, 1);
}

TEST(Connect, SQLiteThatCannotBeOpenedFails) {
    test::TempDir dir;
    config::Config cfg;
    cfg.dbName = "sqlite";
    // SQLite creates a missing file but not a missing folder, so opening this path fails.
    cfg.sqlitePath = dir.file("missing-folder/q.db");
    auto r = db::connect(cfg);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("failed to connect to SQLite: ping sqlite: ")) << r.error().message;
}

TEST(Connect, NameSQLiteInOtherCaseIsAMariaDBDatabase) {
    auto env = test::mariadbEnv();
    ASSERT_TRUE(env);
    // A single attempt is enough, since the server is reachable and it is the database name that
    // it refuses.
    db::setPingPolicyForTesting({1, std::chrono::milliseconds{1}});
    config::Config cfg;
    cfg.dbName = "SQLite";
    cfg.dbHost = env->host;
    cfg.dbPort = env->port;
    cfg.dbUser = env->user;
    cfg.dbPass = env->password;
    auto r = db::connect(cfg);
    ASSERT_FALSE(r);
    // The engine is already set to MariaDB although the connection failed.
    EXPECT_FALSE(db::current()->isSQLite());
    EXPECT_NE(r.error().message.find("Unknown database"), std::string::npos) << r.error().message;
    db::setPingPolicyForTesting({});
}

TEST(Connect, MariaDBLocalhostConnectsOverTcpAndKeepsItsName) {
    auto target = test::freshMariaDb("qm_connect");
    test::LogCapture log;
    config::Config cfg;
    cfg.dbName = target.database;
    // MariaDB client libraries commonly take "localhost" to mean a Unix socket. The test needs the
    // given port to be used, while the reported target keeps the name as configured.
    cfg.dbHost = "localhost";
    cfg.dbPort = target.port;
    cfg.dbUser = target.user;
    cfg.dbPass = target.password;
    ASSERT_TRUE(db::connect(cfg));
    EXPECT_FALSE(db::current()->isSQLite());
    EXPECT_EQ(db::currentTarget().host, "localhost");
    EXPECT_EQ(db::currentTarget().name, target.database);
    EXPECT_TRUE(log.contains("[db] Connected to MariaDB"));
    EXPECT_TRUE(log.contains("[db] Schema migration complete"));
    // The password must not appear in any log line. This needs a non-empty password, because
    // find() reports an empty text as found at position 0.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(target.password), std::string::npos) << line;
}

TEST(Connect, UnreachableMariaDBGivesUpAfterItsAttempts) {
    db::setPingPolicyForTesting({3, std::chrono::milliseconds{10}});
    test::LogCapture log;
    config::Config cfg;
    cfg.dbName = "quillmar";
    cfg.dbHost = "127.0.0.1";
    cfg.dbPort = 1;  // nothing listens there
    cfg.dbUser = "quillmar";
    auto r = db::connect(cfg);
    // Set back before the first ASSERT, which would leave the test early and keep the short policy
    // for later tests.
    db::setPingPolicyForTesting({});
    ASSERT_FALSE(r);
    // The message has fixed wording: it says 30s here too, where three attempts 10 ms apart were
    // made.
    EXPECT_TRUE(r.error().message.starts_with("failed to connect to DB after 30s: ")) << r.error().message;
    EXPECT_EQ(log.count("[db] Connection attempt "), 3u);
    EXPECT_TRUE(log.contains("[db] Connection attempt 3 failed: "));
    // What to check is said once, before the attempts, and the end is logged.
    EXPECT_EQ(log.count("[db] Cannot reach MariaDB at 127.0.0.1:1 as user \"quillmar\""), 1u);
    EXPECT_TRUE(log.contains("chosen by "));
    EXPECT_TRUE(log.contains("[db] Giving up on MariaDB at 127.0.0.1:1 after 3 attempts"));
}

TEST(Connect, BuildDSNHasTheTraditionalForm) {
    EXPECT_EQ(db::buildDSN("u", "p", "h", 3306, "n"),
              "u:p@tcp(h:3306)/n?parseTime=true&loc=Local&charset=utf8mb4&collation=utf8mb4_unicode_ci"
              "&timeout=30s&readTimeout=30s");
}

}  // namespace
