/*
 * Repeats a function on a worker thread until stopped, and supplies the clean-up meant to run that
 * way. The wait begins again only after a tick returns, so ticks of one task never overlap and a
 * slow one pushes the next back. The clean-up asks for the current pool at each call and skips its
 * turn when there is none.
 */
#include "app/periodic.h"

#include "db/backups.h"
#include "db/cluster_nodes.h"
#include "db/event_relay.h"
#include "db/handle.h"
#include "db/users.h"
#include "platform/best_effort.h"
#include "platform/log.h"

namespace quillmar::app {

PeriodicTask::PeriodicTask(std::chrono::milliseconds interval, std::function<void()> tick)
    : interval_(interval), tick_(std::move(tick)) {}

void PeriodicTask::start() {
    thread_.start([this](std::stop_token st) {
        while (thread_.waitFor(st, interval_)) tick_();
    });
}

void PeriodicTask::stop() { thread_.stop(); }

void maintenanceTick() {
    auto db = db::currentPool();
    if (!db) {
        log::line("[db] maintenanceTick: {}", db.error().message);
        return;
    }
    auto pool = *db;
    // A failure here does not keep the steps below from running.
    logIfFailed(db::cleanExpiredChallenges(*pool), "[app] clean expired sign-in challenges");
    db::cleanupRelay(*pool);
    db::pruneClusterNodes(*pool);
    // An export whose node stopped renewing its claim blocks its user no longer.
    auto expired =
        db::failExpiredBackups(*pool, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    if (!expired) log::line("[admin] fail expired exports: {}", expired.error().message);
    else
        for (int64_t id : *expired) log::line("[admin] export #{}: {}", id, db::kInterruptedExport);
}

}  // namespace quillmar::app
