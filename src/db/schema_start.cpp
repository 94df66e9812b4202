#include "db/schema_start.h"

#include "db/migrations.h"
#include "db/schema.h"
#include "db/schema_text.h"
#include "platform/crypto.h"
#include "platform/log.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quillmar::db {
namespace {

// A claim lives this long unless its holder renews it; a start that was
// killed while applying leaves one that the next start takes over.
constexpr std::chrono::seconds kClaimLease{60};
constexpr std::chrono::seconds kClaimRenewal{15};
// How often a start that waits for another one looks again.
constexpr std::chrono::milliseconds kWaitPoll{200};
// A failed claim with no claim to be seen: a replicated insert that lost to
// one not visible here yet, or a real failure once it keeps happening.
constexpr int kClaimAttempts = 10;

bool missingTable(const Error& e) {
    constexpr int kNoSuchTable = 1146;  // MySQL/MariaDB
    constexpr int kSQLiteError = 1;
    return e.code == kNoSuchTable || (e.code == kSQLiteError && e.message.find("no such table") != std::string::npos);
}

std::string versionKey(sql::Dialect dialect) { return std::string(kSchemaVersionKeyPrefix) + schemaVersion(dialect); }

// What this database lacks of the build's schema.
struct Needs {
    bool appMeta = false;                           // the table the version and the claim are kept in is missing
    bool text = false;                              // the schema text of this build is not recorded as applied
    std::vector<const StartMigration*> migrations;  // not recorded as run
    bool any() const { return text || !migrations.empty(); }
};

// Reads only: a database that has everything is left without a statement run.
Result<Needs> findNeeds(sql::Queryable& q) {
    Needs needs;
    auto applied = q.scalar<int64_t>("SELECT COUNT(*) FROM app_meta WHERE k = ?", {versionKey(q.dialect())});
    if (!applied && !missingTable(applied.error())) return failWith("read schema version: ", applied.error());
    needs.appMeta = !applied;
    needs.text = !applied || applied->value_or(0) == 0;
    std::set<std::string, std::less<>> recorded;
    auto names = q.select<std::string>("SELECT name FROM schema_migrations");
    if (!names && !missingTable(names.error())) return failWith("read recorded migrations: ", names.error());
    if (names)
        for (auto& [n] : *names) recorded.insert(std::move(n));
    for (const auto& m : startMigrations())
        if (!recorded.contains(std::string_view(m.name))) needs.migrations.push_back(&m);
    return needs;
}

// The statement of the schema text that creates app_meta.
Result<void> createAppMeta(sql::Queryable& q) {
    const auto statements = splitSQLStatements(q.isSQLite() ? schemaSQLiteSQL : schemaSQL);
    for (const auto& s : statements)
        if (s.starts_with("CREATE TABLE IF NOT EXISTS app_meta ")) {
            if (auto r = q.exec(s); !r) return failWith("create app_meta: ", r.error());
            return {};
        }
    return fail("create app_meta: the schema text has no such table");
}

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A claim's value: when it expires (seconds since the epoch), then whose it is.
std::string claimValue(int64_t expires, const std::string& holder) { return std::to_string(expires) + " " + holder; }

bool claimExpired(std::string_view value) {
    int64_t expires = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), expires);
    // A value that does not read is nobody's claim.
    return ec != std::errc{} || expires < nowSeconds();
}

std::string holderName() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "unknown");
    auto token = crypto::randomHex(6);
    return fmt::format("{}:{}:{}", host, ::getpid(), token ? *token : "0");
}

// The one start that applies the schema holds the claim row of app_meta
// (a row rather than a server lock, so that every node of a replicated
// cluster sees it) and renews it while it works.
class SchemaClaim {
public:
    // The claim, or none when another start holds it.
    static Result<std::unique_ptr<SchemaClaim>> take(sql::Pool& pool) {
        const std::string holder = holderName();
        Error last;
        for (int attempt = 1; attempt <= kClaimAttempts; ++attempt) {
            std::string value = claimValue(nowSeconds() + kClaimLease.count(), holder);
            auto ins = pool.exec("INSERT INTO app_meta (k, v) VALUES (?, ?)", {std::string(kSchemaClaimKey), value});
            if (ins) return std::unique_ptr<SchemaClaim>(new SchemaClaim(pool, std::move(value)));
            last = ins.error();
            auto held = pool.scalar<std::string>("SELECT v FROM app_meta WHERE k = ?", {std::string(kSchemaClaimKey)});
            if (!held) return failWith("read schema claim: ", held.error());
            if (!*held) {
                // Released meanwhile, or a replicated claim not visible here yet.
                std::this_thread::sleep_for(kWaitPoll);
                continue;
            }
            if (!claimExpired(**held)) return std::unique_ptr<SchemaClaim>();
            log::line("[db] schema claim {:?} has expired (its start ended without releasing it); taking it over",
                      **held);
            if (auto d =
                    pool.exec("DELETE FROM app_meta WHERE k = ? AND v = ?", {std::string(kSchemaClaimKey), **held});
                !d)
                return failWith("remove expired schema claim: ", d.error());
        }
        return failWith("take schema claim: ", last);
    }

    SchemaClaim(const SchemaClaim&) = delete;
    SchemaClaim& operator=(const SchemaClaim&) = delete;

    ~SchemaClaim() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        wake_.notify_all();
        renewer_.join();
        if (auto r = pool_.exec("DELETE FROM app_meta WHERE k = ? AND v = ?", {std::string(kSchemaClaimKey), value_});
            !r)
            log::line("[db] release schema claim (it expires by itself): {}", r.error().message);
    }

private:
    SchemaClaim(sql::Pool& pool, std::string value) : pool_(pool), value_(std::move(value)) {
        holder_ = value_.substr(value_.find(' ') + 1);
        renewer_ = std::thread([this] { renew(); });
    }

    void renew() {
        std::unique_lock lock(mu_);
        while (!wake_.wait_for(lock, kClaimRenewal, [this] { return done_; })) {
            std::string next = claimValue(nowSeconds() + kClaimLease.count(), holder_);
            auto r = pool_.exec("UPDATE app_meta SET v = ? WHERE k = ? AND v = ?",
                                {next, std::string(kSchemaClaimKey), value_});
            if (!r) log::line("[db] renew schema claim: {}", r.error().message);
            else if (r->rowsAffected == 0) log::line("[db] renew schema claim: another start has taken it over");
            else value_ = std::move(next);
        }
    }

    sql::Pool& pool_;
    std::string value_;  // as stored; changed only by the renewer while it runs
    std::string holder_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread renewer_;
};

Result<void> applyText(sql::Pool& pool) {
    if (pool.isSQLite()) {
        QM_TRY(ensureSQLiteSchema(pool));
        QM_TRY(ensureSQLiteColumns(pool));
    } else {
        QM_TRY(applySchema(pool));
    }
    const std::string key = versionKey(pool.dialect());
    auto recorded = sql::withTx(pool, [&](sql::Tx& tx) -> Result<void> {
        QM_TRY(tx.exec("DELETE FROM app_meta WHERE k = ?", {key}));
        QM_TRY(tx.exec("INSERT INTO app_meta (k, v) VALUES (?, ?)", {key, std::string("applied")}));
        return {};
    });
    // Not fatal: the text is idempotent and the next start applies it again.
    if (!recorded) log::line("[db] record schema version: {}", recorded.error().message);
    else log::line("[db] schema version {} recorded", schemaVersion(pool.dialect()));
    return {};
}

}  // namespace

Result<void> prepareStartSchema(sql::Pool& pool) {
    bool waiting = false;
    for (;;) {
        QM_TRY_ASSIGN(auto needs, findNeeds(pool));
        if (!needs.any()) {
            if (waiting) log::line("[db] schema brought up to date by another start");
            else
                log::line("[db] schema version {} in place: no schema statement to run", schemaVersion(pool.dialect()));
            return {};
        }
        if (needs.appMeta) QM_TRY(createAppMeta(pool));
        QM_TRY_ASSIGN(auto claim, SchemaClaim::take(pool));
        if (claim) {
            // Another start may have finished between the look and the claim.
            QM_TRY_ASSIGN(needs, findNeeds(pool));
            if (needs.text) QM_TRY(applyText(pool));
            for (const auto* m : needs.migrations) runOneTimeMigration(pool, m->name, m->run);
            return {};
        }
        if (!waiting) log::line("[db] another start is bringing the schema up to date; waiting for it");
        waiting = true;
        std::this_thread::sleep_for(kWaitPoll);
    }
}

}  // namespace quillmar::db
