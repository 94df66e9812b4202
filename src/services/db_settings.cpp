/*
 * Shows the current database target and runs the job that moves the system to another one. A start
 * claims the single job slot under mu_ and spawns a task. That task turns maintenance on, stops
 * the real-time loops, prepares the target, then pauses the other tasks and holds writes for the
 * optional copy and the cutover. Afterwards it records the new target, retires the old pool and
 * saves the setting. Progress and failures live in the job, where the status call reads them.
 */
#include "services/db_settings.h"

#include "config/db_override.h"
#include "db/connect.h"
#include "db/handle.h"
#include "db/schema.h"
#include "db/switch.h"
#include "db/write_hold.h"
#include "platform/log.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quillmar::services {
namespace {

// Runs `fn` when the scope ends, on every way out.
template <class F>
struct AtEnd {
    // Runs inside a destructor, so it must not throw. Objects declared later are destroyed first,
    // so whatever it refers to has to be declared before it.
    F fn;
    ~AtEnd() { fn(); }
};
template <class F>
AtEnd(F) -> AtEnd<F>;

// The job's own pool on the target, for the schema: a few connections.
sql::PoolSettings targetPoolSettings() { return {4, 4, std::chrono::minutes(10)}; }

// The copy's pools: sessions in +00:00, the target's without foreign-key
// checks, one connection each so every statement shares that session.
std::shared_ptr<sql::Pool> copyPool(sql::mariadb::Target t, bool writing) {
    // `t` is a copy, so these session settings do not reach the caller's target. With the checks
    // off, a row can be written before the row it refers to.
    t.utcSession = true;
    t.foreignKeyChecks = !writing;
    return db::openTargetPool(t, {1, 1, std::chrono::seconds(0)});
}

}  // namespace

// Matches by prefix, so text after it is free. "full sync " needs its trailing blank, while
// "export" also matches the bare word. The switch's own task and the one that retires the old pool
// match none of these and do not block a later switch.
bool blocksSwitch(const std::string& name) {
    for (std::string_view prefix : {"full sync ", "manual sync ", "export", "import", "seed"})
        if (name.starts_with(prefix)) return true;
    return false;
}

DBSettings::DBSettings(DBSettingsDeps deps) : deps_(std::move(deps)) {
    if (deps_.cfg) {
        const auto& c = *deps_.cfg;
        currentIsSQLite_ = c.dbName == "sqlite";
        current_ = config::DBConfig{c.dbHost, c.dbPort, c.dbName, c.dbUser, c.dbPass};
    }
}

nlohmann::json DBSettings::info() const {
    auto t = db::currentTarget();
    bool passSet = false;
    {
        // Only the password flag needs the lock; the target comes from the database layer, and the
        // override check runs after the lock is released.
        std::lock_guard lock(mu_);
        passSet = !currentIsSQLite_ && !current_.pass.empty();
    }
    return nlohmann::json{{"engine", t.host == "sqlite" ? "sqlite" : "mysql"},
                          {"host", t.host},
                          {"port", t.port},
                          {"name", t.name},
                          {"user", t.user},
                          {"override", config::hasDBOverride()},
                          {"passSet", passSet}};
}

Result<void> DBSettings::test(const config::DBConfig& target, bool createIfMissing) const {
    return db::testConnection(target, createIfMissing);
}

bool DBSettings::active() const {
    std::lock_guard lock(mu_);
    return job_ && job_->running;
}

Result<void> DBSettings::start(SwitchRequest request) {
    if (request.target.port == 0) request.target.port = 3306;
    if (!request.target.name.empty() && !db::validDatabaseName(request.target.name))
        return fail(fmt::format("database name {:?} is not allowed: use letters, digits, _ and $ (at most 64)",
                                request.target.name),
                    ErrorKind::Invalid);
    if (request.transfer && db::currentTarget().host == "sqlite")
        return fail(
            "Copying the data needs a MySQL or MariaDB database as the source; this installation runs on its "
            "SQLite file. Switch without copying.",
            ErrorKind::Invalid);
    auto job = std::make_shared<Job>();
    job->targetName = request.target.name;
    job->targetHost = request.target.host;
    {
        // The tests and the claim share one lock, so two simultaneous starts cannot both pass. A
        // new job is already marked running, so the slot is taken before its task exists. A
        // refused start leaves the previous job in place for the status.
        std::lock_guard lock(mu_);
        if (job_ && job_->running) return fail("a database migration is already in progress", ErrorKind::DuplicateKey);
        for (const auto& t : deps_.tasks->list())
            if (t.state == TaskState::Running && blocksSwitch(t.name))
                return fail("a mailbox export, import, seeding or full sync is running — switch when it has finished",
                            ErrorKind::DuplicateKey);
        job_ = job;
    }
    // Keeps this object alive until the task ends; it requires that the object is owned by a
    // shared_ptr.
    auto self = shared_from_this();
    auto spawned = deps_.tasks->spawn("database switch", [self, job, request](TaskContext&) -> Result<void> {
        auto r = self->run(request, job);
        // Cleared only after run has returned, when its clean-up has already ended maintenance and
        // restarted the real-time loops.
        std::lock_guard lock(self->mu_);
        job->running = false;
        return r;
    });
    // Without a task nobody else would clear the flag, and each later start would be refused. The
    // failed job stays visible in the status.
    if (!spawned) {
        job->prog.fail(spawned.error().message);
        std::lock_guard lock(mu_);
        job->running = false;
        return std::unexpected(spawned.error());
    }
    return {};
}

Result<void> DBSettings::run(const SwitchRequest& request, const std::shared_ptr<Job>& job) {
    const auto& t = request.target;
    log::line("[admin-db] switch started: {}:{}/{} (transfer={})", t.host, t.port, t.name, request.transfer);
    std::shared_ptr<sql::Pool> prepared;
    db::setMaintenance(true);
    // Declared after `prepared`, so the pool pointer is still valid when this runs. It covers
    // success and each failure below, so maintenance does not stay on, and the loops restart only
    // once it is off.
    AtEnd end{[&] {
        if (prepared) prepared->close();
        db::setMaintenance(false);
        if (deps_.startRealtime) deps_.startRealtime();
    }};
    if (deps_.stopRealtime)
        if (auto n = deps_.stopRealtime(deps_.stopBound); n > 0)
            log::line("[admin-db] stopped {} IDLE loops for migration", n);
    auto failJob = [&](const std::string& text) -> Result<void> {
        job->prog.fail(text);
        return {};  // recorded in the job and logged where the step says
    };

    // The `true` allows a missing database to be created. This and the schema come before the
    // tasks are paused, so the pause covers only the copy and the cutover.
    if (auto ok = db::testConnection(t, true); !ok) {
        log::line("[admin-db] target connection failed: {}", ok.error().message);
        return failJob(ok.error().message);
    }
    prepared = db::openTargetPool(db::targetOf(t), targetPoolSettings());
    if (auto ping = prepared->ping(); !ping) return failJob("connect target: " + ping.error().message);
    if (auto schema = db::applySchema(*prepared); !schema) {
        log::line("[admin-db] target schema prepare failed: {}", schema.error().message);
        return failJob("prepare target: " + schema.error().message);
    }

    config::DBConfig source;
    bool sourceIsSQLite = false;
    {
        // Takes a copy so that the lock is not held during the long copy of the data.
        std::lock_guard lock(mu_);
        source = current_;
        sourceIsSQLite = currentIsSQLite_;
    }
    std::shared_ptr<const db::Handle> old;
    // Tells a failure of the steps inside from a failure to pause the tasks. The first is already
    // logged and recorded, and reporting it again would replace its message.
    bool failedInside = false;
    // No task runs and no write lands from here to the cutover: what the copy
    // read is all there is, and later writes go to the new database.
    auto paused = deps_.tasks->paused(deps_.stopBound, [&]() -> Result<void> {
        db::writeHold().hold();
        // Releases the hold on each way out of this block, including a failed copy or cutover.
        AtEnd reopen{[] { db::writeHold().release(); }};
        if (request.transfer) {
            std::shared_ptr<sql::Pool> from =
                sourceIsSQLite ? db::poolIfConnected() : copyPool(db::targetOf(source), false);
            auto into = copyPool(db::targetOf(t), true);
            auto copied = from ? dbmigrate::copyAll(*from, *into, job->prog, {request.replaceExisting})
                               : Result<void>(fail("database is not connected"));
            // An SQLite source is the pool already in use, not one opened for the copy, so it is
            // left open. Closing comes before the result is tested so that a failed copy closes
            // its pools too.
            if (!sourceIsSQLite && from) from->close();
            into->close();
            if (!copied) {
                failedInside = true;
                log::line("[admin-db] migration failed: {}", copied.error().message);
                job->prog.fail(copied.error().message);
                return copied;
            }
        }
        auto switched = db::switchDatabase(t);
        if (!switched) {
            failedInside = true;
            log::line("[admin-db] cutover failed: {}", switched.error().message);
            job->prog.fail("cutover failed (still on the old database): " + switched.error().message);
            return std::unexpected(switched.error());
        }
        old = std::move(switched->old);
        return {};
    });
    if (!paused) {
        if (failedInside) return {};
        log::line("[admin-db] switch not started: {}", paused.error().message);
        return failJob(paused.error().message);
    }
    {
        // Reached only after a successful cutover. The next copy takes its source from here, so it
        // has to follow the switch.
        std::lock_guard lock(mu_);
        current_ = t;
        currentIsSQLite_ = false;
    }
    if (old) {
        // Waiting for the last users of the old pool is a task of its own, so this job can finish
        // meanwhile; the stop token is passed on to that wait.
        auto retire = deps_.tasks->spawn("retire previous database pool", [old](TaskContext& ctx) -> Result<void> {
            db::retireWhenUnused(old, ctx.stopToken());
            return {};
        });
        if (!retire) log::line("[admin-db] previous pool left to close with the process: {}", retire.error().message);
    }
    // Starts as a failure so that a missing configuration takes the same warning path. A failed
    // save is only logged, because the system already runs on the new database.
    Result<void> saved = fail("no configuration");
    if (deps_.cfg) {
        auto sealed = config::sealPassword(t, deps_.cfg->encryptionKey);
        saved = sealed ? config::saveDBOverride(*sealed) : Result<void>(std::unexpected(sealed.error()));
    }
    if (!saved)
        log::line("[admin-db] WARNING: switched but failed to persist dbconfig.json: {}", saved.error().message);
    // Without a copy nothing else has moved the progress to done.
    if (!request.transfer) job->prog.markDone();
    log::line("[admin-db] switch complete \u2192 {}:{}/{}", t.host, t.port, t.name);
    return {};
}

nlohmann::json DBSettings::status() const {
    std::shared_ptr<Job> job;
    bool running = false;
    {
        std::lock_guard lock(mu_);
        // Holding its own pointer keeps the job alive for the snapshot, even if a new start
        // replaces job_ after the lock is released.
        job = job_;
        running = job && job->running;
    }
    if (!job) return nlohmann::json{{"state", "none"}};
    auto p = job->prog.snapshot();
    // "active": the state can read "done" after the copy while the cutover
    // is still to come, so the page waits for the job itself to end.
    return nlohmann::json{{"state", p.state},
                          {"active", running},
                          {"targetName", job->targetName},
                          {"targetHost", job->targetHost},
                          {"progress", dbmigrate::toJSON(p)}};
}

}  // namespace quillmar::services
