#include "app/periodic.h"

#include "db/cluster_nodes.h"
#include "db/event_relay.h"
#include "db/users.h"
#include "platform/best_effort.h"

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
    logIfFailed(db::cleanExpiredChallenges(), "[app] clean expired sign-in challenges");
    db::cleanupRelay();
    db::pruneClusterNodes();
}

}  // namespace quillmar::app
