// This node's cluster role as the hub and the relay drain read it.
#pragma once

#include <string>

namespace quillmar::sse {

struct NodeRole {
    std::string role = "all";  // "all", "web" or "worker"
    int shardIndex = 0;
    int shardCount = 1;
};

// The process-wide cluster settings, read afresh on each call.
NodeRole currentNodeRole();

}  // namespace quillmar::sse
