// This node's cluster role and shard, read from the environment once at
// start and fixed for the life of the process: the application keeps the one
// copy and hands it to what needs it.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::cluster {

// "all" (web and background work), "web" or "worker".
using ClusterRole = std::string;

struct ClusterConfig {
    ClusterRole role = "all";
    int shardIndex = 0;
    int shardCount = 1;

    // Whether this node runs the background mail work.
    bool runsWorkers() const;
    // The static rule: the user's home shard is this node's shard.
    bool ownsUser(std::string_view email) const;
    // True when the process shares its database with other nodes: role "web"
    // or "worker", or more than one shard.
    bool clustered() const;
};

// CLUSTER_ROLE, CLUSTER_SHARD_INDEX, CLUSTER_SHARD_COUNT; unusable values
// fall back to role "all", index 0, one shard. Never fails.
ClusterConfig loadCluster();

}  // namespace quillmar::cluster
