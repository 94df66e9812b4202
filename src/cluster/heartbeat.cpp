#include "cluster/heartbeat.h"

#include "cluster/node.h"
#include "cluster/settings.h"
#include "db/cluster_nodes.h"
#include "platform/log.h"
#include "version/version.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quillmar::cluster {

struct Heartbeat::State {
    std::string nodeID;
    std::string hostname;
    ClusterConfig cluster;
    std::chrono::milliseconds interval{};
    std::mutex mu;
    std::condition_variable_any wake;
    std::optional<std::stop_callback<std::function<void()>>> onCancel;
    std::jthread thread;  // last: joined before the members it uses go

    Result<void> beat() const {
        return db::upsertClusterNode(nodeID, cluster.role, cluster.shardIndex, cluster.shardCount, hostname,
                                     version::number(), startedAt());
    }

    void run(std::stop_token stop) {
        {
            std::unique_lock lock(mu);
            // Returns true only once stop is requested, which wakes the wait at once.
            while (!wake.wait_for(lock, stop, interval, [&stop] { return stop.stop_requested(); }))
                if (auto r = beat(); !r) log::line("[cluster] heartbeat failed: {}", r.error().message);
        }
        db::deleteClusterNode(nodeID);
    }
};

Heartbeat Heartbeat::start(const config::Config& cfg, std::stop_token cancel, std::chrono::milliseconds interval) {
    Heartbeat h;
    if (!isClustered()) return h;
    auto s = std::make_unique<State>();
    s->nodeID = nodeID(cfg);
    s->hostname = hostName();
    s->cluster = current();
    s->interval = interval;
    if (auto r = s->beat(); !r) log::line("[cluster] initial registration failed: {}", r.error().message);
    State* raw = s.get();
    s->thread = std::jthread([raw](std::stop_token stop) { raw->run(stop); });
    if (cancel.stop_possible())
        s->onCancel.emplace(std::move(cancel), std::function<void()>([raw] { raw->thread.request_stop(); }));
    log::line("[cluster] node {} registered (role={} shard={}/{})", s->nodeID, s->cluster.role,
              s->cluster.shardIndex, s->cluster.shardCount);
    h.state_ = std::move(s);
    return h;
}

Heartbeat::Heartbeat(Heartbeat&&) noexcept = default;

Heartbeat& Heartbeat::operator=(Heartbeat&& other) noexcept {
    if (this != &other) {
        stop();
        state_ = std::move(other.state_);
    }
    return *this;
}

Heartbeat::~Heartbeat() { stop(); }

void Heartbeat::stop() {
    if (!state_) return;
    state_->onCancel.reset();  // no callback may reach the thread once it is gone
    state_->thread.request_stop();
    state_->thread.join();
    state_.reset();
}

}  // namespace quillmar::cluster
