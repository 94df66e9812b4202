/*
 * Opens the configured database at start-up and makes it ready for use. Both engines publish the
 * pool with a description of its target, apply the schema, learn whether the label triggers exist
 * and seed the guide note. The SQLite pool is pinged before it is published; the MariaDB pool is
 * published first and then pinged until the server answers or the attempts run out.
 */
#include "db/connect.h"

#include "config/db_override.h"
#include "db/guide_note.h"
#include "db/handle.h"
#include "db/label_states.h"
#include "db/schema_start.h"
#include "db/time_normalize.h"
#include "platform/log.h"
#include "platform/sql/registry.h"
#include "sqlitedb/qm_driver.h"

#include <fmt/format.h>

#include <thread>

namespace quillmar::db {
namespace {

// Read without a lock by connectMariaDB, so a test has to set it before calling connect.
PingPolicy pingPolicy;

bool inMemory(const std::string& path) { return path == ":memory:" || path.find("mode=memory") != std::string::npos; }

Result<void> connectSQLite(const config::Config& cfg) {
    std::string path = cfg.sqlitePath.empty() ? "quillmar.db" : cfg.sqlitePath;
    auto pool = openSQLite(path);
    if (!pool) return failWith("failed to connect to SQLite: ", pool.error());
    {
        // Pool and target change under one lock, so a reader holding it never sees the new pool
        // with the old target. The lock is released before the schema work.
        std::lock_guard lock(poolMu());
        publish(*pool);
        setCurrentTarget(PoolInfo{"sqlite", 0, path, ""});
    }
    // A schema failure ends the start-up. The trigger check has to follow it, since the triggers
    // belong to the applied schema.
    QM_TRY(prepareStartSchema(**pool));
    learnLabelStates(**pool);
    normalizeTimeDefaults(**pool);
    log::line("[db] Connected to SQLite at {}", path);
    seedMarkdownGuideNote(**pool);
    return {};
}

Result<void> connectMariaDB(const config::Config& cfg) {
    // MySQL client libraries commonly take "localhost" to mean the local socket and ignore the
    // port; the numeric address asks for TCP. The published target keeps the name as configured.
    std::string host = cfg.dbHost == "localhost" ? "127.0.0.1" : cfg.dbHost;
    sql::mariadb::Target target{host, int(cfg.dbPort), cfg.dbUser, cfg.dbPass, cfg.dbName};
    auto pool = openMariaDB(target);
    {
        std::lock_guard lock(poolMu());
        publish(pool);
        setCurrentTarget(PoolInfo{cfg.dbHost, cfg.dbPort, cfg.dbName, cfg.dbUser});
    }
    Error last;
    // The default policy waits 15 times 2 seconds, the 30 seconds named in the final error. The
    // long hint about the settings is logged once, after the first failure.
    for (int attempt = 1; attempt <= pingPolicy.attempts; ++attempt) {
        auto ping = pool->ping();
        if (ping) {
            log::line("[db] Connected to MariaDB");
            QM_TRY(prepareStartSchema(*pool));
            learnLabelStates(*pool);
            seedMarkdownGuideNote(*pool);
            return {};
        }
        last = ping.error();
        if (attempt == 1)
            log::line(
                "[db] Cannot reach MariaDB at {}:{} as user {:?} (database {:?}, chosen by {}): check that the "
                "server runs there and that DB_HOST, DB_PORT, DB_USER and DB_PASS are right, or leave them all "
                "unset to use SQLite; trying {} times, {} ms apart",
                cfg.dbHost, cfg.dbPort, cfg.dbUser, cfg.dbName, config::dbSettingSource(), pingPolicy.attempts,
                pingPolicy.wait.count());
        log::line("[db] Connection attempt {} failed: {}", attempt, last.message);
        std::this_thread::sleep_for(pingPolicy.wait);
    }
    log::line("[db] Giving up on MariaDB at {}:{} after {} attempts", cfg.dbHost, cfg.dbPort, pingPolicy.attempts);
    return failWith("failed to connect to DB after 30s: ", last);
}

}  // namespace

void learnLabelStates(sql::Pool& pool) {
    auto kept = labelStateTriggersPresent(pool);
    if (!kept) log::line("[db] label_state_keys triggers: {}", kept.error().message);
    else if (!*kept)
        log::line(
            "[db] label_state_keys has no triggers (check the TRIGGER privilege): label searches read the "
            "links and flags instead");
    // The feature is on only when the check succeeded and found the triggers. A failed check
    // counts as missing, so searches fall back to the links and flags.
    pool.setFeatures(sql::Features{kept && *kept});
}

sql::PoolSettings sqlitePoolSettings(const std::string& path) {
    // A private in-memory database belongs to its connection: a second one would see an empty
    // database.
    if (inMemory(path)) return {1, 1, std::chrono::seconds{0}};
    // One connection per handler thread and a few for the background work,
    // so that no request waits for another's connection.
    return {kSQLiteConnections, kSQLiteConnections, std::chrono::seconds{0}};
}

sql::PoolSettings mariadbPoolSettings() { return {25, 10, std::chrono::minutes{5}}; }

Result<std::shared_ptr<sql::Pool>> openSQLite(const std::string& path) {
    // The driver must be registered before openPool asks for it by name.
    sqlitedb::registerDriver();
    std::string dsn = "file:" + path;
    // A path may carry its own query. "a.db" becomes
    // "file:a.db?_pragma=busy_timeout(10000)&_pragma=...", while "a.db?x=1" continues with "&".
    char sep = path.find('?') == std::string::npos ? '?' : '&';
    for (const auto& p : kSQLitePragmas) {
        dsn += sep + std::string("_pragma=") + p.name + "(" + p.value + ")";
        sep = '&';
    }
    auto pool = sql::openPool(std::string(sqlitedb::kDriverName), dsn, sqlitePoolSettings(path));
    if (!pool) return failWith("open sqlite: ", pool.error());
    // The ping makes a real connection, so a file that cannot be opened fails here and not at the
    // first request.
    if (auto ping = (*pool)->ping(); !ping) {
        (*pool)->close();
        return failWith("ping sqlite: ", ping.error());
    }
    return *pool;
}

std::shared_ptr<sql::Pool> openMariaDB(const sql::mariadb::Target& target) {
    // The target is captured by copy, because connections are made later, when the caller's object
    // may be gone.
    return sql::Pool::create([target] { return sql::mariadb::open(target); }, mariadbPoolSettings(),
                             sql::Dialect::MariaDB);
}

std::string buildDSN(const std::string& user, const std::string& pass, const std::string& host, int64_t port,
                     const std::string& name) {
    return fmt::format(
        "{}:{}@tcp({}:{})/{}?parseTime=true&loc=Local&charset=utf8mb4&collation=utf8mb4_unicode_ci&timeout=30s&"
        "readTimeout=30s",
        user, pass, host, port, name);
}

void setPingPolicyForTesting(PingPolicy policy) { pingPolicy = policy; }

Result<void> connect(const config::Config& cfg) {
    // The database name doubles as the engine switch; any other name, even an empty one, leads to
    // MariaDB.
    if (cfg.dbName == "sqlite") return connectSQLite(cfg);
    return connectMariaDB(cfg);
}

}  // namespace quillmar::db
