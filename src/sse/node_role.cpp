/*
 * Copies the role and shard fields from the cluster configuration unchanged.
 */
#include "sse/node_role.h"

namespace quillmar::sse {

NodeRole nodeRole(const cluster::ClusterConfig& c) { return NodeRole{c.role, c.shardIndex, c.shardCount}; }

}  // namespace quillmar::sse
