/*
 * Reads the user list once, spawns one background task for each user with a first sync to resume,
 * and lets that task repeat fullSync until the sync is recorded as done. The stored
 * backfillComplete flag links the two sides: fullSync sets it after a run in which no folder
 * failed, and the loop here reads it back. A refused password or a stop ends the task earlier.
 */
#include "sync/first_sync_resume.h"

#include "cluster/ownership.h"
#include "db/handle.h"
#include "db/users.h"
#include "platform/log.h"
#include "sync/full_sync.h"
#include "sync/new_mail.h"
#include "sync/progress.h"
#include "sync/realtime.h"

#include <condition_variable>
#include <mutex>
#include <string>

namespace quillmar::sync {
namespace {

// Whether the user's first sync is recorded as done; false when unreadable,
// so that the run is tried again.
bool firstSyncDone(const std::string& email) {
    auto user = db::onCurrentDb([&](sql::Pool& q) { return db::getUser(q, email); });
    return user && *user && (*user)->backfillComplete;
}

Result<void> resumeUntilDone(TaskContext& ctx, const EngineContext& engine, const std::string& email,
                             const std::string& password, const config::Config& cfg, const ResumeOptions& options) {
    // The page asks the tracker whether mail is still arriving: from now until
    // the first sync ends or is given up, it is.
    struct Held {
        ProgressTracker& tracker;
        const std::string& email;
        ~Held() { tracker.release(email); }
    } held{*engine.progress, email};
    // The guard already exists at this point, so every way out of the function releases the hold,
    // which also spans the pauses between runs.
    engine.progress->hold(email);
    Backoff backoff(options.firstRetryDelay, options.maxRetryDelay);
    FullSyncOptions run;
    // Lets a closing task group end a wait for the database inside fullSync, not only the pause
    // below.
    run.stop = ctx.stopToken();
    run.firstRetryDelay = options.firstRetryDelay;
    run.maxRetryDelay = options.maxRetryDelay;
    for (;;) {
        ctx.setStatus("first sync of " + email);
        auto r = fullSync(engine, email, password, cfg, run);
        // A successful return is not enough: fullSync also succeeds when single folders failed,
        // and then leaves the flag unset.
        if (r && firstSyncDone(email)) return {};
        if (!r && isAuthError(r.error())) {
            log::line("[sync] {}: first sync not resumed, the mail server refused the stored password", email);
            return r;
        }
        QM_TRY(ctx.check());
        const auto delay = backoff.take();
        log::line("[sync] {}: first sync not finished ({}), again in {}", email,
                  r ? std::string("a folder failed") : r.error().message, formatDelay(delay));
        std::mutex mu;
        std::condition_variable_any cv;
        // Nothing notifies this condition variable and the predicate stays false, so the wait ends
        // only when the delay is over or a stop is requested. The second check then keeps a stop
        // from starting another run.
        std::unique_lock lock(mu);
        (void)cv.wait_for(lock, ctx.stopToken(), delay, [] { return false; });
        QM_TRY(ctx.check());
    }
}

}  // namespace

std::size_t resumeFirstSyncs(const EngineContext& engine, const cluster::ClusterConfig& node, const config::Config& cfg,
                             ResumeOptions options) {
    auto pool = db::currentPool();
    if (!pool) {
        log::line("[sync] startup: first syncs not resumed: {}", pool.error().message);
        return 0;
    }
    auto users = db::getAllUsers(**pool);
    if (!users) {
        log::line("[sync] startup: first syncs not resumed: {}", users.error().message);
        return 0;
    }
    std::size_t started = 0;
    for (const auto& u : *users) {
        if (u.backfillComplete || u.encryptedPassword.empty() || !cluster::isMine(node, u.email)) continue;
        auto password = cfg.decryptPassword(u.encryptedPassword);
        if (!password) continue;
        // The task outlives this loop and the user list, so it owns copies of the engine context,
        // address, password and options. The configuration is captured by reference and must
        // outlive the task group.
        auto spawned = engine.tasks->spawn("first sync " + u.email,
                                           [engine, email = u.email, password = std::move(*password), &cfg,
                                            options](TaskContext& ctx) -> Result<void> {
                                               return resumeUntilDone(ctx, engine, email, password, cfg, options);
                                           });
        if (!spawned) {
            log::line("[sync] {}: first sync not resumed: {}", u.email, spawned.error().message);
            continue;
        }
        log::line("[sync] {}: resuming the first sync", u.email);
        ++started;
    }
    return started;
}

}  // namespace quillmar::sync
