// Keeps this node's cluster_nodes row fresh so that the others count it live.
#pragma once

#include "cluster/settings.h"
#include "config/config.h"

#include <chrono>
#include <memory>
#include <stop_token>

namespace quillmar::cluster {

inline constexpr std::chrono::milliseconds kHeartbeatInterval{10'000};

// The running heartbeat of a clustered node. stop() (or the destructor, or
// the stop token given to start) ends it at once and deletes the node's row.
class Heartbeat {
public:
    // On a node that is not clustered nothing runs and no row is written.
    // Otherwise registers the node now, logs it and renews the row on a
    // background thread every `interval`.
    static Heartbeat start(const ClusterConfig& cluster, const config::Config& cfg, std::stop_token cancel = {},
                           std::chrono::milliseconds interval = kHeartbeatInterval);

    Heartbeat() = default;
    Heartbeat(Heartbeat&&) noexcept;
    Heartbeat& operator=(Heartbeat&& other) noexcept;
    ~Heartbeat();

    // Waits for the thread, which deletes the row on its way out; idempotent.
    void stop();
    bool running() const { return state_ != nullptr; }

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quillmar::cluster
