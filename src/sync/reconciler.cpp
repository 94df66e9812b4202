#include "sync/reconciler.h"

#include "cluster/ownership.h"
#include "cluster/settings.h"
#include "db/handle.h"
#include "db/sync_import.h"
#include "db/users.h"
#include "platform/log.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

namespace quillmar::sync {
namespace {

struct IdleUserSnapshot {
    std::string email;
    std::string password;
};

}  // namespace

void OwnershipReconciler::start(std::stop_token context) {
    thread_.start(
        [this](std::stop_token stop) {
            while (thread_.waitFor(stop, interval_)) reconcile();
        },
        std::move(context));
}

void OwnershipReconciler::reconcile() {
    auto db = db::currentPool();
    if (!db) {
        log::line("[db] OwnershipReconciler::reconcile: {}", db.error().message);
        return;
    }
    auto pool = *db;
    auto users = db::getAllUsers(*pool);
    if (!users) {
        log::line("[sync] reconciler: {}", users.error().message);
        return;
    }
    const auto running = registry_.runningIdleUsers();
    const std::unordered_set<std::string> current(running.begin(), running.end());
    // A loop stops only on an answer: a read that failed (a database node
    // that is not ready, say) tells nothing about the user, so the loop
    // goes on and the next pass asks again.
    std::unordered_set<std::string> kept;
    auto unknown = [&](const std::string& email, const char* what, const Error& e) {
        if (!current.contains(email)) return;
        kept.insert(email);
        log::line("[sync] reconciler: {} of {} unknown, IDLE kept: {}", what, email, e.message);
    };
    std::vector<IdleUserSnapshot> desired;
    for (const auto& u : *users) {
        auto mine = cluster::isMineNow(cluster_, u.email);
        if (!mine) {
            unknown(u.email, "ownership", mine.error());
            // A start takes the static rule, as at start-up; the lease
            // keeps it from running beside another node.
            if (current.contains(u.email) || !cluster_.ownsUser(u.email)) continue;
        } else if (!*mine) {
            continue;
        }
        auto states = db::getSyncState(*pool, u.email);
        if (!states) {
            unknown(u.email, "sync state", states.error());
            continue;
        }
        if (states->empty()) continue;
        auto password = cfg_.decryptPassword(u.encryptedPassword);
        if (!password) continue;
        // The server refused this very password: logging in with it every
        // pass would only earn a lock-out. A new one is tried at once.
        if (registry_.passwordRejected(u.email, *password)) continue;
        desired.push_back({u.email, std::move(*password)});
    }
    std::unordered_set<std::string> wanted;
    for (const auto& d : desired) wanted.insert(d.email);

    // Leases of the loops that stay are renewed first, before the stops can
    // take their seconds; a loop whose lease another node took is stopped.
    for (const auto& email : running) {
        if (!wanted.contains(email) && !kept.contains(email)) continue;
        auto held = registry_.renewLease(email);
        if (!held) {
            log::line("[sync] reconciler: renew the lease of {}: {}", email, held.error().message);
        } else if (!*held) {
            log::line("[sync] reconciler: lease of {} taken by another node, stopping IDLE", email);
            (void)registry_.stopIdleLoop(email, std::chrono::seconds(5));  // it goes on ending when late
        }
    }
    for (const auto& email : running) {
        if (wanted.contains(email) || kept.contains(email)) continue;
        if (registry_.stopIdleLoop(email, std::chrono::seconds(5)))
            log::line("[sync] reconciler: stopped IDLE for {} (no longer owned here)", email);
    }
    for (const auto& d : desired) {
        if (current.contains(d.email)) continue;
        // Not started while another node still holds the user: tried again next pass.
        if (registry_.startIdleLoop(d.email, d.password))
            log::line("[sync] reconciler: started IDLE for {} (effectively owned)", d.email);
    }
}

std::unique_ptr<OwnershipReconciler> startOwnershipReconciler(IdleRegistry& registry, const cluster::ClusterConfig& c,
                                                              const config::Config& cfg, std::stop_token context) {
    if ((c.role != "all" && c.role != "worker") || c.shardCount <= 1) return nullptr;
    auto r = std::make_unique<OwnershipReconciler>(registry, c, cfg);
    r->start(std::move(context));
    log::line("[sync] cluster ownership reconciler active (shard {}/{})", c.shardIndex, c.shardCount);
    return r;
}

void startIdleLoopsForAllUsers(IdleRegistry& registry, const cluster::ClusterConfig& node, const config::Config& cfg) {
    auto pool = db::currentPool();
    if (!pool) {
        log::line("[sync] startup: failed to list users: {}", pool.error().message);
        return;
    }
    auto users = db::getAllUsers(**pool);
    if (!users) {
        log::line("[sync] startup: failed to list users: {}", users.error().message);
        return;
    }
    std::size_t started = 0;
    for (const auto& u : *users) {
        if (!cluster::isMine(node, u.email)) continue;
        auto states = db::getSyncState(**pool, u.email);
        if (!states) {
            log::line("[sync] startup: failed to get sync state for {}: {}", u.email, states.error().message);
            continue;
        }
        if (states->empty()) {
            log::line("[sync] startup: {} has never synced, skipping IDLE", u.email);
            continue;
        }
        auto password = cfg.decryptPassword(u.encryptedPassword);
        if (!password) {
            log::line("[sync] startup: failed to decrypt password for {}: {}", u.email, password.error().message);
            continue;
        }
        registry.startIdleLoop(u.email, *password);
        ++started;
    }
    log::line("[sync] startup: IDLE loops started for {}/{} users", started, users->size());
}

}  // namespace quillmar::sync
