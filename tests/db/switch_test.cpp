// Testing a database target and switching the shared handle to it, against
// the test MariaDB server: what the administrator is told for each way a
// target can be wrong, and the old pool's retirement.
#include "db/switch.h"
#include "db_fixture.h"
#include "support/current_db.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

using namespace quillmar;

namespace {

// DBConfig takes the database name third, while the braces given to mariadb::open below put it
// last, so the fields are named one by one.
config::DBConfig asConfig(const sql::mariadb::Target& t) {
    return config::DBConfig{t.host, t.port, t.database, t.user, t.password};
}

// Only builds the settings; the database need not exist. It throws because the fatal gtest
// assertions cannot be used in a function that returns a value.
config::DBConfig serverConfig(const std::string& name) {
    auto env = test::mariadbEnv();
    if (!env) throw std::runtime_error("no test MariaDB");
    return config::DBConfig{env->host, env->port, name, env->user, env->password};
}

// Runs one statement as the test server's administrator.
void adminExec(const std::string& sql) {
    // Connects without naming a database, so it works before a test database exists and after it
    // is dropped. A failed assertion leaves only this helper, and the calling test goes on.
    auto env = test::mariadbEnv();
    ASSERT_TRUE(env);
    auto conn = sql::mariadb::open({env->host, env->port, env->user, env->password, ""});
    ASSERT_TRUE(conn) << conn.error().message;
    auto stmt = (*conn)->prepare(sql);
    ASSERT_TRUE(stmt) << stmt.error().message;
    auto r = (*stmt)->exec({});
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
}

// Looks the name up from a pool of its own that selects no database. A failed query reads as
// false.
bool databaseExists(const std::string& name) {
    auto env = test::mariadbEnv();
    auto pool = db::openTargetPool({env->host, env->port, env->user, env->password, ""}, {1, 1, {}});
    auto n = pool->scalar<int64_t>("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?", {name});
    pool->close();
    return n && *n && **n == 1;
}

// A listener that takes connections and never says a word.
class SilentListener {
public:
    // The kernel completes the handshake for queued connections although accept is never called. A
    // client therefore connects and then waits for the greeting with which a MariaDB server opens
    // the conversation.
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        // The port was left at 0, so bind picked a free one. getsockname reports which, in network
        // byte order.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(DatabaseNames, OnlyPlainNamesAreAccepted) {
    for (const char* ok : {"quillmar", "Mail_2024", "a$b", "x"}) EXPECT_TRUE(db::validDatabaseName(ok)) << ok;
    for (const std::string& bad :
         std::vector<std::string>{"", "we`ird", "two words", "a-b", "a.b", "ü", std::string(65, 'a')})
        EXPECT_FALSE(db::validDatabaseName(bad)) << bad;
    // The boundary from the accepted side: 64 letters pass, while the 65 above are refused.
    EXPECT_TRUE(db::validDatabaseName(std::string(64, 'a')));
}

TEST(Targets, LoopbackIsPlainAndEveryOtherHostNeedsACheckedCertificate) {
    struct Case {
        std::string host;
        std::string connectsTo;
        bool tls;
    };
    // The loopback forms are matched by exact spelling: LocalHost is not recognised, keeps its
    // name and needs TLS. Port 0 becomes 3306 for every host.
    for (const Case& c :
         {Case{"localhost", "127.0.0.1", false}, Case{"127.0.0.1", "127.0.0.1", false},
          Case{"127.9.9.9", "127.9.9.9", false}, Case{"::1", "::1", false}, Case{"LocalHost", "LocalHost", true},
          Case{"db.example.org", "db.example.org", true}, Case{"10.0.0.5", "10.0.0.5", true}}) {
        auto t = db::targetOf({c.host, 0, "n", "u", "p"});
        EXPECT_EQ(t.host, c.connectsTo) << c.host;
        EXPECT_EQ(t.requireTLS, c.tls) << c.host;
        EXPECT_EQ(t.port, 3306) << c.host;
    }
}

TEST(TestConnection, ReportsEachWayATargetCanBeWrong) {
    EXPECT_EQ(db::testConnection({"", 3306, "n", "u", ""}, false).error().message, "host and user are required");
    EXPECT_EQ(db::testConnection({"h", 3306, "n", "", ""}, false).error().message, "host and user are required");
    EXPECT_EQ(db::testConnection({"h", 3306, "", "u", ""}, false).error().message, "database name is required");
    // The name is refused although creation is allowed, and the message speaks of the name, not of
    // connecting to port 1.
    auto weird = db::testConnection({"127.0.0.1", 1, "a`b", "u", ""}, true);
    EXPECT_EQ(weird.error().message, "database name \"a`b\" is not allowed: use letters, digits, _ and $ (at most 64)");

    auto existing = asConfig(test::freshMariaDb("qm_test_ok"));
    EXPECT_TRUE(db::testConnection(existing, false));

    auto wrongPass = existing;
    wrongPass.pass = "not-the-password";
    auto denied = db::testConnection(wrongPass, false);
    ASSERT_FALSE(denied);
    EXPECT_NE(denied.error().message.find("Access denied"), std::string::npos) << denied.error().message;

    // The process id keeps two test runs on one server from using the same name.
    const std::string missing = "qm_missing_" + std::to_string(::getpid());
    adminExec("DROP DATABASE IF EXISTS " + missing);
    // The flag decides whether a missing database may be created: with false it is reported and
    // still absent afterwards, with true the same call succeeds and leaves it behind.
    auto unknown = db::testConnection(serverConfig(missing), false);
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().message.find("Unknown database"), std::string::npos) << unknown.error().message;
    EXPECT_FALSE(databaseExists(missing));
    EXPECT_TRUE(db::testConnection(serverConfig(missing), true));
    EXPECT_TRUE(databaseExists(missing));
    adminExec("DROP DATABASE IF EXISTS " + missing);
}

TEST(TestConnection, AUserWithoutCreateIsToldTheDatabaseCouldNotBeMade) {
    const std::string user = "qm_nocreate_" + std::to_string(::getpid());
    adminExec("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'");
    adminExec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'pw'");
    auto c = serverConfig("qm_never_" + std::to_string(::getpid()));
    // Rights in the database once it exists, but not the right to make it.
    adminExec("GRANT SELECT, INSERT ON `" + c.name + "`.* TO '" + user + "'@'127.0.0.1'");
    c.user = user;
    c.pass = "pw";
    auto r = db::testConnection(c, true);
    ASSERT_FALSE(r);
    // This beginning is fixed text of the program; the server's own reason follows it and is only
    // searched for one word.
    const std::string head = "database \"" + c.name + "\" does not exist and could not be created: ";
    EXPECT_TRUE(r.error().message.starts_with(head)) << r.error().message;
    EXPECT_NE(r.error().message.find("denied"), std::string::npos) << r.error().message;
    adminExec("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'");
}

TEST(TestConnection, AServerThatNeverAnswersTimesOut) {
    SilentListener silent;
    db::setTestTimeoutForTesting(std::chrono::seconds(1));
    auto r = db::testConnection({"127.0.0.1", silent.port(), "n", "u", "p"}, true);
    // The limit is shared by the process, so it is restored before the first fatal assertion,
    // which would otherwise return and leave one second for later tests.
    db::setTestTimeoutForTesting(db::kTestTimeout);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "connection timed out after 1s");
}

class Switch : public ::testing::Test {
protected:
    void SetUp() override {
        test::connectFresh({"mariadb"}, cfg, dir);
        if (HasFatalFailure()) return;
        before = db::currentTarget();
    }
    void TearDown() override {
        // Closes whichever pool is current by then, after a switch the new one; the old one is
        // left to its retirement.
        if (auto p = db::poolIfConnected()) p->close();
    }
    config::Config cfg;
    test::TempDir dir;
    db::PoolInfo before;
};

TEST_F(Switch, MovesTheHandleAndClosesTheOldPoolOnceNobodyHoldsIt) {
    auto next = asConfig(test::freshMariaDb("qm_switch_next"));
    auto held = db::poolIfConnected();  // a task still at work on the old database
    auto switched = db::switchDatabase(next);
    ASSERT_TRUE(switched) << switched.error().message;
    EXPECT_EQ(db::currentTarget().name, next.name);
    EXPECT_EQ(switched->target.port, next.port);
    EXPECT_NE(db::poolIfConnected(), held);
    EXPECT_FALSE(db::current()->isSQLite());
    EXPECT_TRUE(test::currentDb().exec("SELECT 1 FROM users LIMIT 1")) << "the schema is in place";

    // No stop is requested in this test, so the retirement can end only because the last holder
    // lets go.
    std::stop_source stop;
    auto retired = std::async(std::launch::async,
                              [old = switched->old, token = stop.get_token()] { db::retireWhenUnused(old, token); });
    // The holder finishes its work on the old pool, then lets go.
    EXPECT_TRUE(held->exec("SELECT 1"));
    // Asks once without waiting: while held keeps its reference, the retirement must not have
    // finished.
    EXPECT_EQ(retired.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    held.reset();
    // Blocks until the retirement returns, so the check below cannot run before the pool is
    // closed.
    retired.get();
    EXPECT_FALSE(switched->old->pool->exec("SELECT 1")) << "the old pool is closed";
}

TEST_F(Switch, AFailedSwitchLeavesEverythingAsItWas) {
    auto pool = db::poolIfConnected();
    auto wrong = asConfig(test::freshMariaDb("qm_switch_wrong"));
    wrong.pass = "nope";
    auto r = db::switchDatabase(wrong);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("connect: ")) << r.error().message;
    // Compares the pool objects themselves, so even a reopened pool to the same target would count
    // as a change.
    EXPECT_EQ(db::poolIfConnected(), pool);
    EXPECT_EQ(db::currentTarget().name, before.name);
}

}  // namespace
