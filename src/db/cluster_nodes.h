// Heartbeat rows of the cluster's nodes: written by each node for itself,
// read by any node to learn which shards are served.
#pragma once

#include "models/cluster_node.h"
#include "platform/result.h"
#include "platform/sql/pool.h"
#include "platform/sql/value.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quillmar::db {

// A node whose last heartbeat is at most this many seconds old is live.
inline constexpr double kClusterNodeLiveSeconds = 30;

// Inserts the node's row or replaces every column of it; last_seen becomes
// the database's current time.
Result<void> upsertClusterNode(sql::Queryable& q, const std::string& nodeID, const std::string& role,
                               int64_t shardIndex, int64_t shardCount, const std::string& hostname,
                               const std::string& version, sql::Time startedAt);

// Errors dropped.
void deleteClusterNode(sql::Queryable& q, const std::string& nodeID);

// Deletes rows not seen for 24 hours; errors dropped.
void pruneClusterNodes(sql::Queryable& q);

// Every row by shard index, then node id, with age and liveness against the
// process clock (SQLite) or the database server's clock (MariaDB). A row that
// cannot be read is logged and skipped.
Result<std::vector<models::ClusterNode>> allClusterNodes(sql::Queryable& q);

struct LiveNodes {
    std::vector<models::ClusterNode> workers;  // roles "all" and "worker"
    std::vector<models::ClusterNode> web;      // role "web"
};

// The live rows of allClusterNodes split by role; other roles are dropped.
Result<LiveNodes> liveClusterNodes(sql::Queryable& q);

// Fills age (seconds from lastSeen to now, never below 0) and live.
void setAge(models::ClusterNode& node, double nowUnixSeconds);

}  // namespace quillmar::db
