// This node's cluster role as the hub and the relay drain read it.
#pragma once

#include "cluster/settings.h"

#include <string>

namespace quillmar::sse {

struct NodeRole {
    std::string role = "all";  // "all", "web" or "worker"
    int shardIndex = 0;
    int shardCount = 1;
};

NodeRole nodeRole(const cluster::ClusterConfig& c);

}  // namespace quillmar::sse
