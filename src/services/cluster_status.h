// The administration console's view of the cluster: the registered nodes
// with their heartbeats, which live worker serves each shard (by home or by
// failover), and the settings that do not agree. Computed on each request
// from the node rows and the user list as they are.
#pragma once

#include "cluster/settings.h"
#include "platform/sql/pool.h"

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace quillmar::services {

// A node's age: "just now" below 2 s, then whole seconds, minutes or hours ("89s ago", "1m ago", "1h ago").
std::string fmtDur(double seconds);

nlohmann::json clusterStatus(const cluster::ClusterConfig& node, sql::Queryable& db);

}  // namespace quillmar::services
