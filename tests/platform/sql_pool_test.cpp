// The access layer on both engines from one test body.
#include "platform/sql/mariadb_driver.h"
#include "platform/sql/pool.h"
#include "platform/sql/sqlite_driver.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

using namespace quillmar;
using namespace quillmar::sql;

namespace {

struct Engine {
    std::string name;
    std::string createTable;  // t(id, i, d, b, s, bl, ts) with a unique key on s
};

void PrintTo(const Engine& e, std::ostream* os) { *os << e.name; }

const Engine kSQLite{"sqlite",
                     "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, i INTEGER, d REAL, b INTEGER, "
                     "s TEXT UNIQUE, bl BLOB, ts DATETIME)"};
const Engine kMariaDB{"mariadb",
                      "CREATE TABLE t (id BIGINT AUTO_INCREMENT PRIMARY KEY, i BIGINT, d DOUBLE, b BOOLEAN, "
                      "s VARCHAR(64) UNIQUE, bl LONGBLOB, ts TIMESTAMP NULL DEFAULT NULL)"};

class PoolTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (GetParam().name == "sqlite") {
            std::string dsn = "file:" + dir_.file("t.db") + "?_pragma=busy_timeout(10000)&_pragma=journal_mode(WAL)";
            pool_ = Pool::create([dsn] { return sqlite::open(dsn); }, {4, 4, std::chrono::seconds{0}}, Dialect::SQLite);
        } else {
            auto target = test::freshMariaDb("qm_pool_test");
            pool_ = Pool::create([target] { return mariadb::open(target); }, {4, 4, std::chrono::seconds{300}},
                                 Dialect::MariaDB);
        }
        ASSERT_TRUE(pool_->exec(GetParam().createTable)) << "create table";
    }
    void TearDown() override { pool_->close(); }

    // A pool of its own on this engine: a file of that name, or a fresh
    // MariaDB database of that name.
    std::shared_ptr<Pool> ownPool(const std::string& name, PoolSettings settings) {
        if (GetParam().name == "sqlite") {
            std::string dsn = "file:" + dir_.file(name + ".db") + "?_pragma=busy_timeout(10000)";
            return Pool::create([dsn] { return sqlite::open(dsn); }, settings, Dialect::SQLite);
        }
        return Pool::create([target = test::freshMariaDb(name)] { return mariadb::open(target); }, settings,
                            Dialect::MariaDB);
    }

    test::TempDir dir_;
    std::shared_ptr<Pool> pool_;
};

TEST_P(PoolTest, ValuesRoundTripThroughEveryKind) {
    Time when = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours{7} +
                std::chrono::minutes{8} + std::chrono::seconds{9};
    std::string bytes("a\0b\xff", 4);
    auto ins = pool_->exec("INSERT INTO t (i, d, b, s, bl, ts) VALUES (?, ?, ?, ?, ?, ?)",
                           {int64_t(-9007199254740993), 2.5, true, "héllo", Blob{bytes}, when});
    ASSERT_TRUE(ins) << ins.error().message;
    EXPECT_EQ(ins->rowsAffected, 1);
    EXPECT_GT(ins->lastInsertId, 0);

    auto row = pool_->selectOne<int64_t, double, bool, std::string, Blob, std::optional<Time>>(
        "SELECT i, d, b, s, bl, ts FROM t WHERE s = ?", {"héllo"});
    ASSERT_TRUE(row) << row.error().message;
    ASSERT_TRUE(row->has_value());
    auto [i, d, b, s, bl, ts] = **row;
    EXPECT_EQ(i, -9007199254740993);
    EXPECT_EQ(d, 2.5);
    EXPECT_TRUE(b);
    EXPECT_EQ(s, "héllo");
    EXPECT_EQ(bl.bytes, bytes);
    if (GetParam().name == "mariadb") {
        ASSERT_TRUE(ts.has_value());
        EXPECT_EQ(*ts, when);
    } else {
        // the plain SQLite driver stores the UTC text; reading it back as a time is the dialect driver's job
        auto text = pool_->scalar<std::string>("SELECT ts FROM t");
        ASSERT_TRUE(text && *text);
        EXPECT_EQ(**text, "2024-03-05T07:08:09Z");
    }
}

TEST_P(PoolTest, NullScansOnlyIntoOptional) {
    ASSERT_TRUE(pool_->exec("INSERT INTO t (s) VALUES (?)", {"n"}));
    auto opt = pool_->scalar<std::optional<int64_t>>("SELECT i FROM t");
    ASSERT_TRUE(opt);
    ASSERT_TRUE(opt->has_value());
    EXPECT_FALSE(opt->value().has_value());

    auto plain = pool_->scalar<int64_t>("SELECT i FROM t");
    ASSERT_FALSE(plain);
    EXPECT_NE(plain.error().message.find("converting NULL to int64 is unsupported"), std::string::npos);

    auto none = pool_->scalar<int64_t>("SELECT i FROM t WHERE s = ?", {"absent"});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

TEST_P(PoolTest, DuplicateKeyIsRecognised) {
    ASSERT_TRUE(pool_->exec("INSERT INTO t (s) VALUES (?)", {"dup"}));
    auto again = pool_->exec("INSERT INTO t (s) VALUES (?)", {"dup"});
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(ErrorKind::DuplicateKey)) << again.error().message;
}

TEST_P(PoolTest, WrongArgumentCountFailsWithoutRunning) {
    auto r = pool_->exec("INSERT INTO t (s, i) VALUES (?, ?)", {"only one"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("expected 2 arguments, got 1"), std::string::npos);
    EXPECT_EQ(pool_->scalar<int64_t>("SELECT COUNT(*) FROM t")->value(), 0);
}

TEST_P(PoolTest, TransactionsCommitOrRollBack) {
    {
        auto tx = pool_->begin();
        ASSERT_TRUE(tx) << tx.error().message;
        ASSERT_TRUE(tx->exec("INSERT INTO t (s) VALUES (?)", {"dropped"}));
        // no commit: the destructor rolls back
    }
    auto failed = withTx(*pool_, [](Tx& tx) -> Result<int> {
        if (auto r = tx.exec("INSERT INTO t (s) VALUES (?)", {"also dropped"}); !r) return std::unexpected(r.error());
        return fail("stop");
    });
    EXPECT_FALSE(failed);
    auto kept = withTx(*pool_, [](Tx& tx) -> Result<int64_t> {
        auto r = tx.exec("INSERT INTO t (s) VALUES (?)", {"kept"});
        if (!r) return std::unexpected(r.error());
        return r->lastInsertId;
    });
    ASSERT_TRUE(kept) << kept.error().message;
    auto names = pool_->select<std::string>("SELECT s FROM t ORDER BY id");
    ASSERT_TRUE(names);
    ASSERT_EQ(names->size(), 1u);
    EXPECT_EQ(std::get<0>((*names)[0]), "kept");
    EXPECT_EQ(pool_->stats().open, pool_->stats().idle) << "every connection came back";
}

TEST_P(PoolTest, RetriedTransactionsRunAgainOnlyAfterAConflict) {
    struct Case {
        std::string name;
        int failures;    // attempts that fail before one succeeds
        ErrorKind kind;  // how they fail
        bool ok;         // the outcome
        int attempts;    // how often the body ran
    };
    const std::vector<Case> cases = {
        {"a conflict runs again", 2, ErrorKind::Conflict, true, 3},
        {"bounded: the last conflict is the answer", 9, ErrorKind::Conflict, false, kTxConflictAttempts},
        {"any other failure ends at once", 9, ErrorKind::Other, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(pool_->exec("DELETE FROM t"));
        int ran = 0;
        auto r = withRetriedTx(*pool_, [&](Tx& tx) -> Result<void> {
            QM_TRY(tx.exec("INSERT INTO t (s) VALUES (?)", {"attempt " + std::to_string(++ran)}));
            if (ran <= c.failures) return fail("collided", c.kind);
            return {};
        });
        EXPECT_EQ(bool(r), c.ok);
        EXPECT_EQ(ran, c.attempts);
        // Only the attempt that committed left its row.
        auto rows = pool_->select<std::string>("SELECT s FROM t");
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->size(), c.ok ? 1u : 0u);
    }
    // Inside a transaction already open the owner decides: no second run.
    auto tx = pool_->begin();
    ASSERT_TRUE(tx);
    int ran = 0;
    auto joined = withRetriedTx(*tx, [&](Tx&) -> Result<void> {
        ++ran;
        return fail("collided", ErrorKind::Conflict);
    });
    EXPECT_FALSE(joined);
    EXPECT_EQ(ran, 1);
}

// Two changes that lock two rows in opposite orders: the engine undoes one as
// a deadlock, and run again it lands after the other.
TEST_P(PoolTest, ADeadlockedChangeLandsWhenRunAgain) {
    if (GetParam().name == "sqlite") GTEST_SKIP() << "SQLite writers take the database lock in turn";
    ASSERT_TRUE(pool_->exec("INSERT INTO t (id, i) VALUES (1, 0), (2, 0)"));
    std::promise<void> firstHoldsOne, secondHoldsTwo;
    auto secondHolds = secondHoldsTwo.get_future();
    std::atomic<int> firstRuns = 0, secondRuns = 0;
    auto change = [&](int own, int other, std::atomic<int>& runs, auto&& choreography) {
        return withRetriedTx(*pool_, [&](Tx& tx) -> Result<void> {
            QM_TRY(tx.exec("UPDATE t SET i = i + 1 WHERE id = ?", {own}));
            if (++runs == 1) choreography();
            QM_TRY(tx.exec("UPDATE t SET i = i + 1 WHERE id = ?", {other}));
            return {};
        });
    };
    std::thread first([&] {
        auto r = change(1, 2, firstRuns, [&] {
            firstHoldsOne.set_value();
            secondHolds.wait();
        });
        EXPECT_TRUE(r) << r.error().message;
    });
    firstHoldsOne.get_future().wait();
    auto second = change(2, 1, secondRuns, [&] { secondHoldsTwo.set_value(); });
    first.join();
    EXPECT_TRUE(second) << second.error().message;
    EXPECT_EQ(firstRuns + secondRuns, 3) << "one of the two ran again";
    auto rows = pool_->select<int64_t>("SELECT i FROM t ORDER BY id");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(std::get<0>((*rows)[0]), 2);
    EXPECT_EQ(std::get<0>((*rows)[1]), 2);
}

TEST_P(PoolTest, QueryNestedInRowsOfTheSameStatement) {
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(pool_->exec("INSERT INTO t (i, s) VALUES (?, ?)", {k, std::to_string(k)}));
    auto tx = pool_->begin();
    ASSERT_TRUE(tx);
    const char* sql = "SELECT i FROM t WHERE i >= ? ORDER BY i";
    auto outer = tx->query(sql, {0});
    ASSERT_TRUE(outer);
    int64_t sum = 0;
    while (*outer->next()) {
        int64_t i = 0;
        ASSERT_TRUE(outer->scan(i));
        auto inner = tx->select<int64_t>(sql, {i});  // same text while its cursor is open
        ASSERT_TRUE(inner) << inner.error().message;
        sum += int64_t(inner->size());
    }
    EXPECT_EQ(sum, 3 + 2 + 1);
}

TEST_P(PoolTest, ManyThreadsShareABoundedPool) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 25; ++k) {
                auto r = withTx(*pool_, [&](Tx& tx) -> Result<void> {
                    auto e = tx.exec("INSERT INTO t (i, s) VALUES (?, ?)", {t, std::to_string(t * 100 + k)});
                    if (!e) return std::unexpected(e.error());
                    return {};
                });
                if (!r) ++failures;
                if (pool_->stats().open > 4) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(pool_->scalar<int64_t>("SELECT COUNT(*) FROM t")->value(), 200);
}

TEST_P(PoolTest, AcquireGivesUpAtItsDeadlineAndServesOnceAConnectionIsBack) {
    auto pool = ownPool("qm_pool_deadline", {1, 1, std::chrono::seconds{0}, std::chrono::milliseconds{50}});
    {
        auto held = pool->begin();
        ASSERT_TRUE(held) << held.error().message;
        auto waited = pool->exec("SELECT 1");
        ASSERT_FALSE(waited);
        EXPECT_TRUE(waited.error().is(ErrorKind::Timeout)) << waited.error().message;
        EXPECT_EQ(waited.error().message, "sql: no database connection free within 50 ms (1 in use)");
    }
    EXPECT_TRUE(pool->exec("SELECT 1"));
    pool->close();
}

// Idle connections sit with the thread that gave them back: another thread
// must still find them, a waiter must wake for one given back elsewhere, and
// close must reach them all.
TEST_P(PoolTest, IdleConnectionsServeEveryThreadAndCloseEndsThemAll) {
    auto pool = ownPool("qm_pool_stripes", {2, 2, std::chrono::seconds{0}, std::chrono::seconds{5}});
    {
        // Both connections open on this thread and come back to it.
        auto a = pool->query("SELECT 1");
        auto b = pool->query("SELECT 2");
        ASSERT_TRUE(a && b);
    }
    EXPECT_EQ(pool->stats().open, 2);
    EXPECT_EQ(pool->stats().idle, 2);
    std::thread([&] {
        // With the pool full, a third connection could not be opened.
        auto a = pool->query("SELECT 1");
        auto b = pool->query("SELECT 2");
        EXPECT_TRUE(a && b);
        EXPECT_EQ(pool->stats().open, 2);
    }).join();

    // A wait for a connection ends when another thread gives one back; rows
    // hold their connection until they go.
    std::optional<Result<Rows>> held = pool->query("SELECT 1");
    std::optional<Result<Rows>> other = pool->query("SELECT 2");
    ASSERT_TRUE(*held && *other);
    std::atomic<bool> served{false};
    // A lost wake-up would leave it waiting out its 5 s and failing.
    std::thread waiter([&] { served = pool->exec("SELECT 3").has_value(); });
    other.reset();
    waiter.join();
    EXPECT_TRUE(served);

    pool->close();
    EXPECT_EQ(pool->stats().idle, 0);
    EXPECT_EQ(pool->stats().open, 1);  // the rows', still out
    held.reset();
    EXPECT_EQ(pool->stats().open, 0);
    EXPECT_EQ(pool->stats().idle, 0);
    EXPECT_FALSE(pool->exec("SELECT 1"));
}

// Connections left idle since before a cut-off are closed, all but the most
// recently used ones asked to be kept; one given back after it stays.
TEST_P(PoolTest, ConnectionsIdleSinceACutOffCloseDownToTheKept) {
    using Clock = std::chrono::steady_clock;
    auto pool = ownPool("qm_pool_idle", {4, 4, std::chrono::seconds{0}});
    {
        std::vector<Result<Rows>> held;
        for (int i = 0; i < 4; ++i) held.push_back(pool->query("SELECT 1"));
        for (auto& r : held) ASSERT_TRUE(r) << r.error().message;
    }
    ASSERT_EQ(pool->stats().idle, 4);
    // The four went back strictly before the cut-off, the next use after it.
    const auto returned = Clock::now();
    while (Clock::now() <= returned) {}
    const auto cutoff = Clock::now();
    while (Clock::now() <= cutoff) {}
    ASSERT_TRUE(pool->exec("SELECT 2"));

    EXPECT_EQ(pool->closeIdle(cutoff, 2), 2);  // the fresh one and the newest old one stay
    EXPECT_EQ(pool->stats().open, 2);
    EXPECT_EQ(pool->stats().idle, 2);
    EXPECT_EQ(pool->closeIdle(cutoff, 0), 1);  // the fresh one still stays
    EXPECT_EQ(pool->stats().open, 1);
    EXPECT_EQ(pool->closeIdle(Clock::now(), 1), 0);
    EXPECT_EQ(pool->closeIdle(Clock::now(), 0), 1);
    EXPECT_EQ(pool->stats().open, 0);
    EXPECT_EQ(pool->stats().idle, 0);

    // A connection in use is never closed, and the pool opens new ones after.
    {
        auto rows = pool->query("SELECT 3");
        ASSERT_TRUE(rows);
        EXPECT_EQ(pool->closeIdle(Clock::now(), 0), 0);
        EXPECT_EQ(pool->stats().open, 1);
    }
    EXPECT_TRUE(pool->exec("SELECT 4"));
    pool->close();
}

// Reads through a scope share one read where the engine gains by it, yet see
// every write made through the scope: a write after another connection's
// commit is where a write inside the read would fail on SQLite.
TEST_P(PoolTest, AReadScopeSeesWhatItWritesAndCommitsIt) {
    const bool sqlite = GetParam().name == "sqlite";
    auto count = [](Queryable& q) {
        auto n = q.scalar<int64_t>("SELECT COUNT(*) FROM t");
        EXPECT_TRUE(n && *n) << (n ? "no row" : n.error().message);
        return n && *n ? **n : -1;
    };
    auto scope = ReadScope::open(pool_);
    EXPECT_EQ(count(*scope), 0);
    ASSERT_TRUE(pool_->exec("INSERT INTO t (s) VALUES ('elsewhere')"));
    // One snapshot on SQLite; each read a snapshot of its own on MariaDB.
    EXPECT_EQ(count(*scope), sqlite ? 0 : 1);

    auto written = scope->exec("INSERT INTO t (s) VALUES ('through the scope')");
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(count(*scope), 2);
    EXPECT_EQ(count(*pool_), 2) << "the write is committed";

    auto failed = withTx(*scope, [](Tx& tx) -> Result<void> {
        QM_TRY(tx.exec("INSERT INTO t (s) VALUES ('rolled back')"));
        return fail("stop");
    });
    EXPECT_FALSE(failed);
    auto kept = withTx(*scope, [](Tx& tx) { return tx.exec("INSERT INTO t (s) VALUES ('in a transaction')"); });
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(count(*scope), 3);
    EXPECT_EQ(count(*pool_), 3);

    scope->end();
    EXPECT_EQ(pool_->stats().open, pool_->stats().idle) << "the connection is back";
}

// A scope holds one connection and never asks for a second, and gives it
// back outside any transaction: on a pool of one, every step below would
// otherwise wait out the acquire deadline or fail to begin.
TEST_P(PoolTest, AReadScopeNeedsOneConnectionAndHandsItBackClean) {
    PoolSettings one{1, 1, std::chrono::seconds{0}};
    one.acquireTimeout = std::chrono::milliseconds{300};
    auto pool = ownPool("scope_one", one);
    ASSERT_TRUE(pool->exec(GetParam().createTable));
    {
        auto scope = ReadScope::open(pool);
        ASSERT_TRUE(scope->scalar<int64_t>("SELECT COUNT(*) FROM t"));
        ASSERT_TRUE(scope->exec("INSERT INTO t (s) VALUES ('a')"));
        ASSERT_TRUE(scope->scalar<int64_t>("SELECT COUNT(*) FROM t"));
        auto tx = withTx(*scope, [](Tx& t) { return t.exec("INSERT INTO t (s) VALUES ('b')"); });
        ASSERT_TRUE(tx) << tx.error().message;
        auto n = scope->scalar<int64_t>("SELECT COUNT(*) FROM t");
        ASSERT_TRUE(n && *n);
        EXPECT_EQ(**n, 2);
    }  // the scope goes with its read open
    auto tx = pool->begin();
    ASSERT_TRUE(tx) << tx.error().message;
    ASSERT_TRUE(tx->commit());
    pool->close();
}

// A write while the scope's rows are still being read cannot end the read
// they hold: it goes to another connection, the reads after it see it, and
// the scope's connection goes back once those rows end.
TEST_P(PoolTest, AWriteWhileScopeRowsAreOpenIsSeenByTheReadsAfterIt) {
    ASSERT_TRUE(pool_->exec("INSERT INTO t (s) VALUES ('first'), ('second')"));
    auto scope = ReadScope::open(pool_);
    {
        auto rows = scope->query("SELECT s FROM t ORDER BY id");
        ASSERT_TRUE(rows);
        auto more = rows->next();
        ASSERT_TRUE(more && *more);
        auto written = scope->exec("INSERT INTO t (s) VALUES ('third')");
        ASSERT_TRUE(written) << written.error().message;
        auto n = scope->scalar<int64_t>("SELECT COUNT(*) FROM t");
        ASSERT_TRUE(n && *n);
        EXPECT_EQ(**n, 3);
        more = rows->next();
        ASSERT_TRUE(more && *more);
    }
    EXPECT_EQ(pool_->stats().open, pool_->stats().idle) << "the rows' end gave the connection back";
    auto n = scope->scalar<int64_t>("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(n && *n);
    EXPECT_EQ(**n, 3);
}

INSTANTIATE_TEST_SUITE_P(Engines, PoolTest, ::testing::Values(kSQLite, kMariaDB),
                         [](const auto& info) { return info.param.name; });

TEST(MariaDB, UnknownDatabaseIsRecognised) {
    auto env = test::mariadbEnv();
    ASSERT_TRUE(env) << "MariaDB fixture not running";
    auto conn = mariadb::open({env->host, env->port, env->user, env->password, "qm_no_such_db"});
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().is(ErrorKind::UnknownDatabase)) << conn.error().message;
}

TEST(MariaDB, SessionClockIsTheMachinesLocalTime) {
    auto target = test::freshMariaDb("qm_pool_tz");
    auto pool =
        Pool::create([target] { return mariadb::open(target); }, {1, 1, std::chrono::seconds{0}}, Dialect::MariaDB);
    auto now = pool->scalar<Time>("SELECT NOW()");
    ASSERT_TRUE(now && *now) << (now ? "" : now.error().message);
    auto local = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    EXPECT_LE(std::chrono::abs(**now - local), std::chrono::seconds{5});
    auto explicitDefaults = pool->scalar<int64_t>("SELECT @@SESSION.explicit_defaults_for_timestamp");
    ASSERT_TRUE(explicitDefaults && *explicitDefaults);
    EXPECT_EQ(**explicitDefaults, 1);
}

}  // namespace
