// Keeps the real-time loops on the node that owns their users while nodes
// join and leave the cluster: every 10 seconds the loops running here are
// compared with the users this node owns; loops of users owned elsewhere are
// stopped, owned users without one get one.
#pragma once

#include "cluster/settings.h"
#include "config/config.h"
#include "platform/worker_thread.h"
#include "sync/realtime.h"

#include <chrono>
#include <memory>
#include <stop_token>

namespace quillmar::sync {

inline constexpr std::chrono::seconds kReconcileInterval{10};

class OwnershipReconciler {
public:
    OwnershipReconciler(IdleRegistry& registry, const cluster::ClusterConfig& node, const config::Config& cfg,
                        std::chrono::milliseconds interval = kReconcileInterval)
        : registry_(registry), cluster_(node), cfg_(cfg), interval_(interval) {}
    ~OwnershipReconciler() { stop(); }

    // The first pass one interval after the start; passes never overlap.
    void start(std::stop_token context = {});
    void stop() { thread_.stop(); }

    // One pass.
    void reconcile();

private:
    IdleRegistry& registry_;
    const cluster::ClusterConfig cluster_;
    const config::Config& cfg_;
    std::chrono::milliseconds interval_;
    WorkerThread thread_;
};

// The reconciler when this node's role is "all" or "worker" and the cluster
// has more than one shard; none otherwise (a single node starts its loops
// once, at start-up).
std::unique_ptr<OwnershipReconciler> startOwnershipReconciler(IdleRegistry& registry,
                                                              const cluster::ClusterConfig& node,
                                                              const config::Config& cfg, std::stop_token context);

}  // namespace quillmar::sync
