/*
 * Keeps this node's row in the cluster table current from a background thread. start writes the
 * row once on the caller's thread, then run writes it again after each interval and deletes it
 * once the wait reports a stop. The thread works on State through a raw pointer, so State is
 * released only after the thread has been stopped.
 */
#include "cluster/heartbeat.h"

#include "cluster/node.h"
#include "cluster/settings.h"
#include "db/cluster_nodes.h"
#include "db/handle.h"
#include "platform/log.h"
#include "platform/worker_thread.h"
#include "version/version.h"

#include <string>

namespace quillmar::cluster {

struct Heartbeat::State {
    std::string nodeID;
    std::string hostname;
    ClusterConfig cluster;
    std::chrono::milliseconds interval{};
    WorkerThread thread;  // last: joined before the members it uses go

    Result<void> beat() const {
        QM_TRY_ASSIGN(auto pool, db::currentPool());
        return db::upsertClusterNode(*pool, nodeID, cluster.role, cluster.shardIndex, cluster.shardCount, hostname,
                                     version::number(), startedAt());
    }

    void run(std::stop_token stop) {
        auto db = db::currentPool();
        if (!db) {
            log::line("[db] run: {}", db.error().message);
            return;
        }
        // Held for the whole loop, so the final delete need not ask for a pool during shutdown.
        auto pool = *db;
        // A failed beat is only logged, and the next interval tries again.
        while (thread.waitFor(stop, interval))
            if (auto r = beat(); !r) log::line("[cluster] heartbeat failed: {}", r.error().message);
        db::deleteClusterNode(*pool, nodeID);
    }
};

Heartbeat Heartbeat::start(const ClusterConfig& cluster, const config::Config& cfg, std::stop_token cancel,
                           std::chrono::milliseconds interval) {
    Heartbeat h;
    // The empty handle returned here has no thread, and stop does nothing on it.
    if (!cluster.clustered()) return h;
    auto s = std::make_unique<State>();
    s->nodeID = nodeID(cfg);
    s->hostname = hostName();
    s->cluster = cluster;
    s->interval = interval;
    if (auto r = s->beat(); !r) log::line("[cluster] initial registration failed: {}", r.error().message);
    // State is on the heap, so this pointer survives moves of the Heartbeat.
    State* raw = s.get();
    s->thread.start([raw](std::stop_token stop) { raw->run(stop); }, std::move(cancel));
    log::line("[cluster] node {} registered (role={} shard={}/{})", s->nodeID, s->cluster.role, s->cluster.shardIndex,
              s->cluster.shardCount);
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
    state_->thread.stop();
    state_.reset();
}

}  // namespace quillmar::cluster
