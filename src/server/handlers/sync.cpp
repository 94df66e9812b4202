/*
 * Starts manual synchronisations, reports their state and starts the real-time task for a mailbox.
 * The work itself comes in as functions in SyncWork, which defaultSyncWork binds to the engine and
 * the node's role. A manual sync claims the address in a shared set before its task is spawned;
 * the task releases the claim when the sync ends, or triggerSync does when the task never starts.
 * The status route combines that set with the engine's progress and, on nodes without workers,
 * with the database.
 */
#include "server/handlers/sync.h"

#include "cluster/ownership.h"
#include "cluster/settings.h"
#include "db/handle.h"
#include "db/sync_import.h"
#include "db/user_leases.h"
#include "db/users.h"
#include "platform/log.h"
#include "server/handlers/respond.h"
#include "server/middleware/context.h"
#include "sync/full_sync.h"

#include <nlohmann/json.hpp>

namespace quillmar::handlers {

namespace {

// A web node does not see the first syncs that a worker took up again when it
// started: one runs while the user's first sync is not recorded as done and a
// worker holds the user. A failed read counts as none running.
bool firstSyncOnAWorker(const std::string& email) {
    auto pool = db::currentPool();
    if (!pool) return false;
    auto user = db::getUser(**pool, email);
    if (!user || !*user || (*user)->backfillComplete) {
        if (!user) log::line("[sync] user {}: {}", email, user.error().message);
        return false;
    }
    auto holder = db::userLeaseHolder(**pool, email);
    if (!holder) log::line("[sync] holder of {}: {}", email, holder.error().message);
    // An empty holder means that nobody holds the user: "" gives false, "node-2" gives true.
    return holder && !holder->empty();
}

}  // namespace

SyncWork defaultSyncWork(const sync::EngineContext& engine, const cluster::ClusterConfig& node) {
    SyncWork w;
    w.fullSync = [engine](const std::string& email, const std::string& password, const config::Config& cfg) {
        return sync::fullSync(engine, email, password, cfg);
    };
    // The task runner wants a callable that returns a Result, so a plain task is wrapped and
    // reports success once it returns. Errors have to be handled inside the task; the Result
    // returned here only tells whether it could be spawned.
    w.spawn = [tasks = engine.tasks](std::string name, std::function<void()> task) -> Result<void> {
        QM_TRY(tasks->spawn(std::move(name), [task = std::move(task)](TaskContext&) -> Result<void> {
            task();
            return {};
        }));
        return {};
    };
    w.ownsMailbox = [node](const std::string& email) {
        return (node.role == "all" || node.role == "worker") && cluster::isMine(node, email);
    };
    // The local tracker is asked first; the database queries run only when it shows nothing and
    // this node runs no workers.
    w.fullSyncActive = [progress = engine.progress, node](const std::string& email) {
        return progress->isActive(email) || (!node.runsWorkers() && firstSyncOnAWorker(email));
    };
    w.progress = trackerProgress(engine.progress);
    return w;
}

// fullSync, spawn and ownsMailbox are called without a test for an empty function and must be set;
// fullSyncActive, progress and the real-time hooks used here may be empty. `cfg` is held by
// reference and has to outlive the handler and its tasks.
SyncHandler::SyncHandler(const config::Config& cfg, RealtimeSync realtime, SyncWork work)
    : cfg_(cfg), realtime_(std::move(realtime)), work_(std::move(work)) {}

bool SyncHandler::isSyncing(const std::string& email) const {
    std::lock_guard lock(syncing_->mu);
    return syncing_->emails.contains(email);
}

void SyncHandler::Syncing::finish(const std::string& email) {
    std::lock_guard lock(mu);
    emails.erase(email);
}

// On false the error answer has already been sent, so a caller must return without writing
// another. `password` is set only on true.
bool SyncHandler::readPassword(const std::string& email, http::Response& res, std::string& password) const {
    auto pool = db::currentPool();
    if (!pool) {
        answerError(res, pool.error(), "[sync] SyncHandler::readPassword", "Internal Server Error");
        return false;
    }
    auto user = db::getUser(**pool, email);
    if (!user || !*user) {
        if (!user) log::line("[sync] user {}: {}", email, user.error().message);
        errorText(res, 500, "User not found");
        return false;
    }
    auto clear = cfg_.decryptPassword((*user)->encryptedPassword);
    if (!clear) {
        log::line("[sync] credentials of {}: {}", email, clear.error().message);
        errorText(res, 500, "Failed to decrypt credentials");
        return false;
    }
    password = std::move(*clear);
    return true;
}

void SyncHandler::triggerSync(http::Request& req, http::Response& res) {
    const auto email = middleware::getEmail(req);
    if (email.empty()) return errorText(res, 401, "Not authenticated");
    if (db::inMaintenance()) return errorText(res, 503, "Maintenance in progress — try again in a moment");
    {
        std::lock_guard lock(syncing_->mu);
        // The insert both tests and claims under one lock, so of two simultaneous requests one
        // goes on to start the sync and the other gets "already_syncing". The block ends before
        // the password is read, because finish locks the same mutex again.
        if (!syncing_->emails.insert(email).second)
            return jsonAnswer(res, {{"email", email}, {"status", "already_syncing"}});
    }
    std::string password;
    if (!readPassword(email, res, password)) return syncing_->finish(email);

    // The task carries its own copies of the address, the password and the pointer to the set,
    // since it can run after this request has returned.
    auto started = work_.spawn("manual sync " + email, [syncing = syncing_, run = work_.fullSync, &cfg = cfg_, email,
                                                        password = std::move(password)] {
        auto r = run(email, password, cfg);
        syncing->finish(email);
        if (!r) log::line("[sync] Background sync failed for {}: {}", email, r.error().message);
    });
    if (!started) {
        log::line("[sync] manual sync of {} not started: {}", email, started.error().message);
        // The task that would have released the claim never ran; left in place, the claim would
        // answer "already_syncing" to each later request.
        syncing_->finish(email);
        return errorText(res, 503, "Maintenance in progress — try again in a moment");
    }
    jsonAnswer(res, {{"email", email}, {"status", "syncing"}});
}

void SyncHandler::syncStatus(http::Request& req, http::Response& res) {
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[db] SyncHandler::syncStatus", "Internal Server Error");
    auto pool = *db;
    const auto email = middleware::getEmail(req);
    if (email.empty()) return errorText(res, 401, "Not authenticated");
    // A page that opens during the first synchronisation after sign-in is
    // told that mail is still arriving, as for a manual one.
    const bool syncing = isSyncing(email) || (work_.fullSyncActive && work_.fullSyncActive(email));
    auto states = db::getSyncState(*pool, email);
    if (!states) {
        log::line("[sync] sync state of {}: {}", email, states.error().message);
        return errorText(res, 500, "Failed to get sync state");
    }
    // Starts as null and becomes an array with the first push_back, so a user without sync states
    // gets "mailboxes": null.
    nlohmann::json mailboxes = nullptr;
    for (const auto& s : *states) mailboxes.push_back(s);
    const bool running = realtime_.isRunning && realtime_.isRunning(email);
    nlohmann::json answer = {
        {"syncing", syncing},
        {"mailboxes", std::move(mailboxes)},
        {"idleRunning", running},
        {"realtimeSync", {{"active", running}, {"mode", running ? "idle" : "none"}}},
    };
    // The list's progress line reads it while a full synchronisation runs.
    if (auto line = work_.progress ? work_.progress(email) : std::nullopt)
        answer["progress"] = {{"mailbox", line->mailbox}, {"synced", line->synced}, {"total", line->total}};
    jsonAnswer(res, answer);
}

void SyncHandler::startIdle(http::Request& req, http::Response& res) {
    const auto email = middleware::getEmail(req);
    if (email.empty()) return errorText(res, 401, "Not authenticated");
    if (db::inMaintenance()) return errorText(res, 503, "Maintenance in progress — try again in a moment");
    // Checked before ownership and credentials, so a repeated call neither decrypts the password
    // nor starts a second task.
    if (realtime_.isRunning && realtime_.isRunning(email))
        return jsonAnswer(res, {{"email", email}, {"status", "already_running"}});
    // Without a real-time engine in the program no node runs the task.
    if (!realtime_.start || !work_.ownsMailbox(email))
        return jsonAnswer(res, {{"email", email}, {"status", "owned_elsewhere"}});
    std::string password;
    if (!readPassword(email, res, password)) return;
    realtime_.start(email, password);
    jsonAnswer(res, {{"email", email}, {"status", "started"}});
}

}  // namespace quillmar::handlers
