// This node's cluster role and shard, read from the environment once at
// start and fixed for the life of the process.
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
};

// CLUSTER_ROLE, CLUSTER_SHARD_INDEX, CLUSTER_SHARD_COUNT; unusable values
// fall back to role "all", index 0, one shard. Never fails.
ClusterConfig loadCluster();

// Replaces the process-wide settings. Called at start before any task runs.
void setCluster(const ClusterConfig& c);

// A copy of the process-wide settings.
ClusterConfig current();

// True when the process shares its database with other nodes: role "web" or
// "worker", or more than one shard.
bool isClustered();

}  // namespace quillmar::cluster
