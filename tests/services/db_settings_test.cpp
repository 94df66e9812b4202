// The database switch job between the two test MariaDB servers: the copy and
// cutover with writes arriving all along, the refusals, and every failure
// leaving the system on the database it had.
#include "services/db_settings.h"
#include "config/db_override.h"
#include "db/db_fixture.h"
#include "db/handle.h"
#include "db/switch.h"
#include "db/write_hold.h"
#include "support/current_db.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <thread>

namespace quillmar::services {
namespace {

using namespace std::chrono_literals;

// Filled by position, so the order here must match the fields of DBConfig.
config::DBConfig asConfig(const sql::mariadb::Target& t) {
    return config::DBConfig{t.host, t.port, t.database, t.user, t.password};
}

// Runs the switch job with the real-time loops replaced by counters. Each test gets a fresh source
// database holding one user, and its own task group and settings file.
class DBSwitchJob : public ::testing::TestWithParam<test::EngineParam> {
protected:
    void SetUp() override {
        // Set before anything else, so the saved database settings go to the test's own directory
        // and not to a real file.
        env_.set("DBCONFIG_PATH", dir_.file("dbconfig.json"));
        test::connectFresh(GetParam(), cfg_, dir_);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(
            test::currentDb().exec("INSERT INTO users (email, display_name) VALUES ('ann@example.test', 'Ann')"));
        // Remembers the starting database; the failure tests compare the current one with it.
        before_ = db::currentTarget();
    }
    void TearDown() override {
        // The group goes first, because its tasks work on the pool that is closed next.
        tasks_->close();
        if (auto p = db::poolIfConnected()) p->close();
    }

    std::shared_ptr<DBSettings> make() {
        DBSettingsDeps deps;
        deps.cfg = &cfg_;
        deps.tasks = tasks_;
        // Counts the call before it waits, so a test that sees stops_ rise knows the job has
        // reached this step. A promise hands out its future only once: gate_ must be reset or
        // replaced before another job starts, or get_future throws.
        deps.stopRealtime = [this](std::chrono::milliseconds) -> std::size_t {
            ++stops_;
            if (gate_) gate_->get_future().wait();
            return 2;
        };
        deps.startRealtime = [this] { ++starts_; };
        return std::make_shared<DBSettings>(std::move(deps));
    }

    // False means that the job was still running after 60 seconds, so callers assert the result.
    bool finished(const DBSettings& s) {
        return test::eventually([&] { return !s.active(); }, 60s);
    }

    test::ScopedEnv env_;
    test::TempDir dir_;
    config::Config cfg_;
    db::PoolInfo before_;
    std::shared_ptr<TaskGroup> tasks_ = std::make_shared<TaskGroup>();
    // Atomic because the job changes them on its own thread while the test reads them.
    std::atomic<int> stops_{0}, starts_{0};
    std::unique_ptr<std::promise<void>> gate_;  // when set, the job waits in its first step until it is kept
};

// A suite of its own, so that its tests can be given MariaDB as the source while SQLiteSwitch gets
// SQLite.
class MariaDBSwitch : public DBSwitchJob {};

TEST_P(MariaDBSwitch, CopiesEveryWriteAndCutsOver) {
    auto target = asConfig(test::freshMariaDb("qm_job_target", "mariadb_second"));
    auto settings = make();
    // A writer that keeps changing the mailbox through the whole switch, as
    // a page does: each change runs on the database current when it starts.
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::jthread writer([&] {
        while (!stop) {
            // The pool is fetched only after the hold is entered. Taken earlier, it could be the
            // old database by the time the write runs, and the row would be missing after the
            // cutover.
            if (!db::writeHold().enter(60s)) break;
            auto pool = db::currentPool();
            bool ok = pool && (*pool)->exec("INSERT INTO users (email) VALUES (?)",
                                            {"w" + std::to_string(written.load()) + "@example.test"});
            // Left before the result is looked at, so a failed insert does not end the loop with
            // the hold still entered.
            db::writeHold().leave();
            if (!ok) break;
            // Raised only after a successful insert, so the addresses run w0, w1, w2 without a gap
            // and the counter equals the number of rows that must exist.
            ++written;
        }
    });
    // Puts at least six rows in the source before the job starts, so the copy has something to
    // move and rowsCopied can be checked against 5.
    ASSERT_TRUE(test::eventually([&] { return written > 5; }));
    ASSERT_TRUE(settings->start({target, true, false}));
    ASSERT_TRUE(finished(*settings));
    // The writer stops for good at its first failure, so a counter that still grows shows that it
    // came through the cutover.
    ASSERT_TRUE(test::eventually([&, at = written.load()] { return written > at + 5; })) << "writes go on";
    stop = true;
    // Joined before the rows are counted; until then the counter could still change.
    writer.join();

    auto status = settings->status();
    EXPECT_EQ(status["state"], "done") << status.dump();
    EXPECT_EQ(status["targetName"], target.name);
    EXPECT_GT(status["progress"]["rowsCopied"].get<int64_t>(), 5);
    EXPECT_EQ(db::currentTarget().name, target.name);
    EXPECT_FALSE(db::inMaintenance());
    EXPECT_EQ(stops_, 1);
    EXPECT_EQ(starts_, 1);
    // The pattern leaves out ann's row. The count must match exactly: fewer rows would mean a lost
    // write, more a repeated one.
    auto users = test::currentDb().scalar<int64_t>("SELECT COUNT(*) FROM users WHERE email LIKE 'w%'");
    EXPECT_EQ(users->value_or(-1), written.load()) << "no change was lost";
    EXPECT_EQ(
        test::currentDb().scalar<int64_t>("SELECT COUNT(*) FROM users WHERE email = 'ann@example.test'")->value_or(0),
        1);

    // The next start opens the new database; its password is sealed there.
    auto saved = config::loadDBOverride();
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->name, target.name);
    EXPECT_NE((*saved)->pass, target.pass);
    EXPECT_EQ(test::readFile(dir_.file("dbconfig.json")).find(target.pass), std::string::npos);
    // The sealed password must also open again with the configured key, or the saved settings
    // could not be used to connect.
    EXPECT_EQ(config::openPassword(cfg_.encryptionKey, (*saved)->pass).value_or(""), target.pass);
    // What is shown to callers says that a password is set but does not carry it, sealed or not.
    auto info = settings->info();
    EXPECT_EQ(info["name"], target.name);
    EXPECT_EQ(info["override"], true);
    EXPECT_EQ(info["passSet"], true);
    EXPECT_FALSE(info.contains("pass"));
}

TEST_P(MariaDBSwitch, ASecondSwitchWhileOneRunsIsRefused) {
    auto target = asConfig(test::freshMariaDb("qm_job_busy", "mariadb_second"));
    auto settings = make();
    // Set before the start, since the job reads it on its own thread.
    gate_ = std::make_unique<std::promise<void>>();
    ASSERT_TRUE(settings->start({target, false, false}));
    // From here the first job is held inside stopRealtime, so the second start surely meets a
    // running one.
    ASSERT_TRUE(test::eventually([&] { return stops_ == 1; }));
    auto second = settings->start({target, false, false});
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(ErrorKind::DuplicateKey));
    EXPECT_EQ(second.error().message, "a database migration is already in progress");
    // Maintenance is already on while the loops are being stopped.
    EXPECT_TRUE(db::inMaintenance());
    gate_->set_value();
    ASSERT_TRUE(finished(*settings));
    auto p = settings->status();
    EXPECT_EQ(p["state"], "done");
    // Without a copy the progress keeps its initial values: no rows, no duration and the zero time
    // as its start.
    EXPECT_EQ(p["progress"]["rowsCopied"], 0);
    EXPECT_EQ(p["progress"]["durationSec"], 0.0);
    EXPECT_EQ(p["progress"]["startedAt"], "0001-01-01T00:00:00Z");
    // The second job must not find the used gate. The first has finished, so nothing else reads
    // the pointer now.
    gate_.reset();
    EXPECT_TRUE(settings->start({target, false, false})) << "a finished job is replaced";
    ASSERT_TRUE(finished(*settings));
}

TEST_P(MariaDBSwitch, NoSwitchWhileAFullSyncRuns) {
    std::promise<void> release;
    // Shared, so the task can hold its own copy of the future and the lambda stays copyable.
    auto done = release.get_future().share();
    ASSERT_TRUE(tasks_->spawn("full sync ann@example.test", [done](TaskContext&) -> Result<void> {
        done.wait();
        return {};
    }));
    auto settings = make();
    auto r = settings->start({asConfig(test::freshMariaDb("qm_job_sync", "mariadb_second")), true, false});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::DuplicateKey));
    // The refusal comes from start itself and leaves no job behind, so the state is "none" and not
    // "error".
    EXPECT_FALSE(settings->active());
    EXPECT_EQ(settings->status()["state"], "none");
    // Lets the task end, so that closing the group in TearDown does not meet a task that is still
    // waiting.
    release.set_value();
}

TEST_P(MariaDBSwitch, EveryFailureLeavesTheSystemWhereItWas) {
    auto good = asConfig(test::freshMariaDb("qm_job_fail", "mariadb_second"));
    auto wrongPass = good;
    wrongPass.pass = "wrong";
    auto closedPort = good;
    closedPort.port = 1;
    struct Case {
        config::DBConfig target;
        std::string errorHas;
    };
    // A wrong password, a port where no server is expected and a missing host. In each case start
    // succeeds and the failure comes later, inside the job, so it shows only in the status.
    for (const auto& c : {Case{wrongPass, "Access denied"}, Case{closedPort, "Can't connect"},
                          Case{{"", 0, "x", "u", ""}, "host and user are required"}}) {
        auto settings = make();
        ASSERT_TRUE(settings->start({c.target, true, false}));
        ASSERT_TRUE(finished(*settings));
        auto s = settings->status();
        EXPECT_EQ(s["state"], "error") << c.errorHas;
        EXPECT_NE(s["progress"]["error"].get<std::string>().find(c.errorHas), std::string::npos) << s.dump();
        EXPECT_EQ(db::currentTarget().name, before_.name);
        EXPECT_FALSE(db::inMaintenance());
        // A hold left behind would block writers although the old database is still in use.
        EXPECT_FALSE(db::writeHold().held());
    }
    // The counter belongs to the fixture and not to the settings object, so it adds up over the
    // three cases.
    EXPECT_EQ(starts_, 3) << "the real-time loops start again after each";
    // A database name with a backtick is refused by start at once, unlike the failures above, so
    // no job runs.
    auto bad = make()->start({{"127.0.0.1", 0, "no`pe", "u", ""}, false, false});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is(ErrorKind::Invalid));
}

INSTANTIATE_TEST_SUITE_P(Engines, MariaDBSwitch, ::testing::Values(test::EngineParam{"mariadb"}), test::engineName);

class SQLiteSwitch : public DBSwitchJob {};

// The copy reads the source's tables from a MySQL/MariaDB server: from the
// SQLite file it is refused before anything starts.
TEST_P(SQLiteSwitch, ACopyFromSQLiteIsRefusedAndTheSystemStays) {
    auto settings = make();
    // The second value asks for the copy; the same start with false succeeds in the next test.
    auto started = settings->start({asConfig(test::freshMariaDb("qm_job_sqlite", "mariadb_second")), true, false});
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().is(ErrorKind::Invalid));
    EXPECT_NE(started.error().message.find("Switch without copying"), std::string::npos) << started.error().message;
    EXPECT_EQ(settings->status()["state"], "none");
    EXPECT_TRUE(db::current()->isSQLite());
    EXPECT_EQ(db::currentTarget().name, before_.name);
    // No settings file was written either, so the next start would not be sent to the target.
    EXPECT_FALSE(config::hasDBOverride());
}

// Without a copy the source's tables are not read, so its engine does not matter and the system
// ends on MariaDB.
TEST_P(SQLiteSwitch, ASwitchWithoutCopyWorksFromSQLite) {
    auto target = asConfig(test::freshMariaDb("qm_job_fromsqlite", "mariadb_second"));
    auto settings = make();
    ASSERT_TRUE(settings->start({target, false, false}));
    ASSERT_TRUE(finished(*settings));
    EXPECT_EQ(settings->status()["state"], "done");
    EXPECT_FALSE(db::current()->isSQLite());
    EXPECT_EQ(db::currentTarget().name, target.name);
}

INSTANTIATE_TEST_SUITE_P(Engines, SQLiteSwitch, ::testing::Values(test::EngineParam{"sqlite"}), test::engineName);

}  // namespace
}  // namespace quillmar::services
