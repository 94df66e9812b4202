#include "app/periodic.h"

#include "db/cluster_nodes.h"
#include "db/event_relay.h"
#include "db/users.h"

namespace quillmar::app {

PeriodicTask::PeriodicTask(std::chrono::milliseconds interval, std::function<void()> tick)
    : interval_(interval), tick_(std::move(tick)) {}

void PeriodicTask::start() {
    thread_ = std::jthread([this](std::stop_token st) {
        while (true) {
            {
                std::unique_lock lock(mu_);
                cv_.wait_for(lock, st, interval_, [] { return false; });
                if (st.stop_requested()) return;
            }
            tick_();
        }
    });
}

void PeriodicTask::stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

void maintenanceTick() {
    (void)db::cleanExpiredChallenges();
    db::cleanupRelay();
    db::pruneClusterNodes();
}

}  // namespace quillmar::app
