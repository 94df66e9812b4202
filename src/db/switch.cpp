/*
 * Tries out a MySQL/MariaDB target and moves the process's shared database handle to it.
 * testConnection works with single short-lived connections under a time limit, while
 * switchDatabase builds a whole pool and holds poolMu() from opening it until the target is
 * recorded. The new pool has to answer a ping and show a readable users table before it is
 * published, so a target that fails either leaves the shared handle as it was. The replaced handle
 * goes back to the caller, and retireWhenUnused closes its pool later.
 */
#include "db/switch.h"

#include "db/connect.h"
#include "db/guide_note.h"
#include "db/schema.h"
#include "platform/log.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace quillmar::db {
namespace {

// Kept as a plain count of seconds. openForTest reads it once per connection, so a change applies
// from the next attempt.
std::atomic<std::chrono::seconds::rep> testTimeout{kTestTimeout.count()};

// The MySQL and MariaDB client libraries take "localhost" to mean the Unix socket and ignore the
// port. The numeric address forces TCP.
std::string hostOrIP(const std::string& host) { return host == "localhost" ? "127.0.0.1" : host; }

// One connection with the test's time limits; the client library bounds the
// wait for a server that accepts and never answers.
Result<std::unique_ptr<sql::Connection>> openForTest(sql::mariadb::Target t) {
    const std::chrono::seconds limit{testTimeout.load()};
    t.connectTimeout = limit;
    t.readTimeout = limit;
    const auto started = std::chrono::steady_clock::now();
    auto conn = sql::mariadb::open(t);
    // Stays a success when the open failed, so conn has to be checked before ping's error is read
    // below.
    Result<void> ping;
    if (conn) ping = (*conn)->ping();
    if (conn && ping) return conn;
    // Elapsed time decides the error kind. With a limit of 15 s, a connection refused after 10 ms
    // keeps its own error, while any failure after 15 s becomes Timeout, whatever the driver
    // reported.
    if (std::chrono::steady_clock::now() - started >= limit)
        return fail(fmt::format("connection timed out after {}s", limit.count()), ErrorKind::Timeout);
    if (!conn) return std::unexpected(conn.error());
    return std::unexpected(ping.error());
}

Result<void> createDatabase(const config::DBConfig& c) {
    auto server = targetOf(c);
    // Connects without choosing a database, since naming the missing one would fail the connection
    // itself.
    server.database.clear();
    QM_TRY_ASSIGN(auto conn, openForTest(server));
    // The name was checked to hold only letters, digits, "_" and "$".
    QM_TRY_ASSIGN(auto stmt,
                  conn->prepare(fmt::format(
                      "CREATE DATABASE IF NOT EXISTS `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", c.name)));
    QM_TRY(stmt->exec({}));
    return {};
}

}  // namespace

bool validDatabaseName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char ch : name) {
        bool ok =
            (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '$';
        if (!ok) return false;
    }
    return true;
}

bool isLoopbackHost(std::string_view host) {
    if (host == "localhost") return true;
    // inet_pton needs a terminated string, hence the copy. Brackets are dropped, so "[::1]" is
    // tested as "::1".
    std::string h(host);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

sql::mariadb::Target targetOf(const config::DBConfig& c) {
    sql::mariadb::Target t;
    t.host = hostOrIP(c.host);
    t.port = c.port == 0 ? 3306 : int(c.port);
    t.user = c.user;
    t.password = c.pass;
    t.database = c.name;
    // The password and the mail go over the network to another machine.
    t.requireTLS = !isLoopbackHost(c.host);
    return t;
}

void setTestTimeoutForTesting(std::chrono::seconds timeout) { testTimeout.store(timeout.count()); }

Result<void> testConnection(const config::DBConfig& c, bool createIfMissing) {
    if (c.host.empty() || c.user.empty()) return fail("host and user are required", ErrorKind::Invalid);
    if (c.name.empty()) return fail("database name is required", ErrorKind::Invalid);
    if (!validDatabaseName(c.name))
        return fail(fmt::format("database name {:?} is not allowed: use letters, digits, _ and $ (at most 64)", c.name),
                    ErrorKind::Invalid);
    auto first = openForTest(targetOf(c));
    if (first) return {};
    // Only an unknown database leads to creation. A wrong password or a timeout is returned as it
    // is.
    if (!createIfMissing || !first.error().is(ErrorKind::UnknownDatabase)) return std::unexpected(first.error());
    if (auto made = createDatabase(c); !made)
        return fail(
            fmt::format("database {:?} does not exist and could not be created: {}", c.name, made.error().message));
    // Connects once more with the database selected, to prove that this user can open what was
    // just created.
    QM_TRY(openForTest(targetOf(c)));
    return {};
}

std::shared_ptr<sql::Pool> openTargetPool(const sql::mariadb::Target& target, sql::PoolSettings settings) {
    // The target is captured by value, because the pool may open connections long after the
    // caller's reference is gone.
    return sql::Pool::create([target] { return sql::mariadb::open(target); }, settings, sql::Dialect::MariaDB);
}

Result<Switched> switchDatabase(const config::DBConfig& given) {
    config::DBConfig c = given;
    // targetOf would fill in 3306 as well; setting it here makes the recorded target and the log
    // show the real port.
    if (c.port == 0) c.port = 3306;
    if (!validDatabaseName(c.name))
        return fail(fmt::format("database name {:?} is not allowed", c.name), ErrorKind::Invalid);
    std::lock_guard lock(poolMu());
    auto pool = openTargetPool(targetOf(c), mariadbPoolSettings());
    if (auto ping = pool->ping(); !ping) {
        pool->close();
        return failWith("connect: ", ping.error());
    }
    // A schema error is only logged. The probe of the users table below decides whether the
    // database is usable.
    if (auto schema = ensureSchemaOn(*pool); !schema)
        log::line("[db] schema on the new database: {}", schema.error().message);
    if (auto probe = pool->exec("SELECT 1 FROM users LIMIT 1"); !probe) {
        pool->close();
        return fail(fmt::format("schema could not be applied to {:?} (check the user's CREATE privilege): {}", c.name,
                                probe.error().message));
    }
    learnLabelStates(*pool);
    // Taken before publish, which replaces the shared handle.
    auto old = current();
    publish(pool);
    seedMarkdownGuideNote(*pool);
    PoolInfo info{c.host, c.port, c.name, c.user};
    setCurrentTarget(info);
    log::line("[db] Switched database pool to {}:{}/{}", c.host, c.port, c.name);
    return Switched{std::move(info), std::move(old)};
}

void retireWhenUnused(std::shared_ptr<const Handle> old, std::stop_token stop) {
    if (!old || !old->pool) return;
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    // The handle's own reference is the one left once every task let go.
    while (old->pool.use_count() > 1 && !stop.stop_requested())
        wake.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
    old->pool->close();
    log::line("[db] previous database pool closed");
}

}  // namespace quillmar::db
