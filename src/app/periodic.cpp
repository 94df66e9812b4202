#include "app/periodic.h"

#include "db/cluster_nodes.h"
#include "db/event_relay.h"
#include "db/users.h"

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
    (void)db::cleanExpiredChallenges();
    db::cleanupRelay();
    db::pruneClusterNodes();
}

}  // namespace quillmar::app
