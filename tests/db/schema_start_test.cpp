/*
 * Starts the database layer on databases left in known states and checks which schema statements
 * and one-time migrations each start runs. SchemaStatementWatch records statements through a hook,
 * while a LogCapture counts the lines that migrations write. Both see only what happens during
 * their lifetime, so a test prepares its database first, creates them next, and then starts. The
 * tests run on SQLite and on MariaDB, and most begin with a database that the current build has
 * just set up and then take something away from it.
 */
#include "db/schema_start.h"
#include "db/mailbox_counters.h"
#include "db/migrations.h"
#include "db_fixture.h"
#include "platform/sql/watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

using namespace quillmar;

namespace {

// The schema statements (CREATE, ALTER, DROP, ...) that any pool runs while
// the watch lasts.
class SchemaStatementWatch {
public:
    SchemaStatementWatch() {
        // The callback holds this object's address and may run on several threads at once, as in
        // the test with two starts. The upper-cased head is local to a call, so only seen_ needs
        // the lock.
        sql::watchStatements([this](std::string_view sql) {
            std::string head;
            for (char c : sql.substr(0, 40)) head.push_back(char(std::toupper(static_cast<unsigned char>(c))));
            // A text of blanks alone gives npos here, which erases the whole head, so no verb
            // matches.
            head.erase(0, head.find_first_not_of(" \t\r\n"));
            for (const char* verb : {"CREATE ", "ALTER ", "DROP ", "RENAME ", "TRUNCATE "})
                if (head.starts_with(verb)) {
                    std::lock_guard lock(mu_);
                    // Only the first line is kept, in its own case, so a prefix given to count()
                    // has to match the case of the schema text.
                    seen_.emplace_back(sql.substr(0, sql.find('\n')));
                    return;
                }
        });
    }
    // The empty callback takes the place of the one that points at this object, which statements
    // after the watch would otherwise still call.
    ~SchemaStatementWatch() { sql::watchStatements({}); }

    std::vector<std::string> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }
    size_t count(std::string_view prefix) const {
        std::lock_guard lock(mu_);
        return size_t(std::count_if(seen_.begin(), seen_.end(), [&](const auto& s) { return s.starts_with(prefix); }));
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> seen_;
};

// The first statement of either schema text: seen once per application of the text.
constexpr std::string_view kFirstSchemaStatement = "CREATE TABLE IF NOT EXISTS users (";

class StartSchema : public ::testing::TestWithParam<test::EngineParam> {
public:
    bool sqlite() const { return GetParam().name == "sqlite"; }
    // Looked up at each call, so after another db::connect the helpers use the pool that is
    // current then. A connect must have succeeded before.
    sql::Pool& db() { return *db::poolIfConnected(); }
    // A failed ASSERT leaves only this function, so a caller that must not go on has to ask
    // HasFatalFailure() itself.
    void mustExec(const std::string& sql, std::initializer_list<sql::Value> args = {}) {
        auto r = db().exec(sql, args);
        ASSERT_TRUE(r) << sql << ": " << r.error().message;
    }
    // A failed query gives -1, which no COUNT can return, so the caller's comparison fails as
    // well.
    int64_t count(const std::string& sql) {
        auto n = db().scalar<int64_t>(sql);
        EXPECT_TRUE(n) << sql << ": " << n.error().message;
        return n ? n->value_or(0) : -1;
    }
    test::TempDir dir_;
    config::Config cfg_;
};

TEST_P(StartSchema, ARestartRunsNoSchemaStatement) {
    test::connectFresh(GetParam(), cfg_, dir_);
    mustExec("INSERT INTO users (email) VALUES (?)", {"keep@example.test"});
    for (int restart = 1; restart <= 2; ++restart) {
        SchemaStatementWatch watch;
        auto r = db::connect(cfg_);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_THAT(watch.seen(), ::testing::IsEmpty()) << "restart " << restart;
    }
    // The row shows that the restarts opened the same database and did not make a new one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE email = 'keep@example.test'"), 1);
}

// What a start finds decides what it runs: the schema text once where the
// database's recorded schema is not this build's, a migration once where it
// is not recorded; and the start after that runs no schema statement at all.
TEST_P(StartSchema, AppliesWhatTheDatabaseLacksOnceThenNothing) {
    struct Case {
        const char* name;
        // Runs on a complete database with one user row and turns it into the state the case
        // names.
        std::function<void(StartSchema&)> prepare;
        bool appliesText;
        const char* migration;  // the one migration the start runs, if any
        std::function<void(StartSchema&)> check;
    };
    const Case cases[] = {
        {"a database from before versions were kept",
         [](StartSchema& t) { t.mustExec("DELETE FROM app_meta WHERE k LIKE 'schema_applied:%'"); },
         true,
         nullptr,
         {}},
        {"a schema older than the build's, without a column the build added",
         [](StartSchema& t) {
             t.mustExec("DELETE FROM app_meta WHERE k LIKE 'schema_applied:%'");
             // The build's own record is deleted first. This row then leaves a database that has a
             // record, but of another schema.
             t.mustExec("INSERT INTO app_meta (k, v) VALUES ('schema_applied:0123456789abcdef', 'older')");
             // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so the text alone
             // cannot bring this column back.
             t.mustExec("ALTER TABLE users DROP COLUMN session_epoch");
         },
         true, nullptr,
         [](StartSchema& t) {
             // Without the column the query fails and count() gives -1; 1 means that the row from
             // before the start also got the default 0.
             EXPECT_EQ(t.count("SELECT COUNT(*) FROM users WHERE session_epoch = 0"), 1) << "the column is back";
         }},
        {"a migration not yet recorded",
         [](StartSchema& t) {
             // The record of the applied schema stays, so the start has to run the migration
             // without the text.
             t.mustExec("DELETE FROM schema_migrations WHERE name = ?", {db::kBackfillMailboxCounters});
         },
         false,
         db::kBackfillMailboxCounters,
         {}},
        {"a claim left by a start that was killed while applying",
         [](StartSchema& t) {
             t.mustExec("DELETE FROM app_meta WHERE k LIKE 'schema_applied:%'");
             t.mustExec("INSERT INTO app_meta (k, v) VALUES ('schema_claim', '1 killed-start')");
         },
         true, nullptr,
         [](StartSchema& t) { EXPECT_EQ(t.count("SELECT COUNT(*) FROM app_meta WHERE k = 'schema_claim'"), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        config::Config cfg;
        test::connectFresh(GetParam(), cfg, dir);
        mustExec("INSERT INTO users (email) VALUES (?)", {"keep@example.test"});
        c.prepare(*this);
        if (HasFatalFailure()) return;
        db::poolIfConnected()->close();
        {
            // Created after prepare, whose ALTER TABLE would otherwise be recorded, and ended
            // before the second start gets a watch of its own.
            SchemaStatementWatch watch;
            test::LogCapture log;
            auto r = db::connect(cfg);
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(watch.count(kFirstSchemaStatement), c.appliesText ? 1u : 0u);
            // Going through all migrations also catches one that should not have run: the named
            // one must be logged once, the others not at all. The null test comes first because a
            // string_view cannot be made from a null pointer.
            for (const auto& m : db::startMigrations())
                EXPECT_EQ(log.count(std::string("[db] one-time migration ") + m.name + " applied"),
                          c.migration && std::string_view(c.migration) == m.name ? 1u : 0u)
                    << m.name;
        }
        // Calling an empty std::function throws, so cases without a check are skipped.
        if (c.check) c.check(*this);
        {
            SchemaStatementWatch watch;
            auto r = db::connect(cfg);
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_THAT(watch.seen(), ::testing::IsEmpty()) << "the start after it";
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE email = 'keep@example.test'"), 1);
        db::poolIfConnected()->close();
    }
}

// Two processes starting on one database at the same time: one applies what
// is missing, the other waits until it is done and goes on without a schema
// statement of the text.
TEST_P(StartSchema, TwoStartsAtOnceApplyTheSchemaOnce) {
    struct Case {
        const char* name;
        bool existing;  // a database from before versions were kept, not a fresh one
    };
    for (const Case& c : {Case{"a fresh database", false}, Case{"a database from before versions", true}}) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        sql::mariadb::Target target;
        if (!sqlite()) target = test::freshMariaDb("qm_twostarts");
        // Each call opens a pool of its own on the same file or MariaDB database, so the two
        // starts share nothing but the database, as two processes would.
        auto open = [&]() -> std::shared_ptr<sql::Pool> {
            if (!sqlite()) return db::openMariaDB(target);
            auto p = db::openSQLite(dir.file("two.db"));
            EXPECT_TRUE(p) << p.error().message;
            return p ? *p : nullptr;
        };
        auto first = open(), second = open();
        ASSERT_TRUE(first && second);
        if (c.existing) {
            // A complete start first, then two records are removed: both starts find the text and
            // one migration missing, although the tables exist.
            ASSERT_TRUE(db::prepareStartSchema(*first));
            ASSERT_TRUE(first->exec("DELETE FROM app_meta WHERE k LIKE 'schema_applied:%'"));
            ASSERT_TRUE(first->exec("DELETE FROM schema_migrations WHERE name = ?", {db::kBackfillIsCurrent}));
        }

        SchemaStatementWatch watch;
        test::LogCapture log;
        std::latch go(2);
        struct Outcome {
            bool ok = false;
            std::string error;
            int64_t migrationsRecorded = -1;  // as the start found it when it returned
        } outcomes[2];
        auto start = [&](sql::Pool& pool, Outcome& out) {
            // Neither thread passes before both have arrived, so the two starts really compete.
            go.arrive_and_wait();
            auto r = db::prepareStartSchema(pool);
            out.ok = bool(r);
            if (!r) out.error = r.error().message;
            // Read right after the return: a start that did not wait for the other could find
            // fewer migrations recorded than there are.
            auto n = pool.scalar<int64_t>("SELECT COUNT(*) FROM schema_migrations");
            out.migrationsRecorded = n ? n->value_or(0) : -1;
        };
        {
            // Leaving the block joins both threads, so the outcomes are read when nothing writes
            // them any more.
            std::jthread a(start, std::ref(*first), std::ref(outcomes[0]));
            std::jthread b(start, std::ref(*second), std::ref(outcomes[1]));
        }
        for (const auto& o : outcomes) {
            EXPECT_TRUE(o.ok) << o.error;
            EXPECT_EQ(o.migrationsRecorded, int64_t(db::startMigrations().size())) << "returned before it was done";
        }
        EXPECT_EQ(watch.count(kFirstSchemaStatement), 1u);
        EXPECT_EQ(log.count("[db] one-time migration " + std::string(db::kBackfillIsCurrent) + " applied"), 1u);
        first->close();
        second->close();
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, StartSchema,
                         ::testing::Values(test::EngineParam{"sqlite"}, test::EngineParam{"mariadb"}),
                         test::engineName);

}  // namespace
