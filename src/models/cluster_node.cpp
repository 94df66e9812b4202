/*
 * Writes a cluster node as JSON; age and live are copied from the record, so they are as old as
 * the read that filled it.
 */
#include "models/cluster_node.h"

namespace quillmar::models {

void to_json(Json& j, const ClusterNode& n) {
    j = Json{
        {"node_id", n.nodeID},
        {"role", n.role},
        {"shard_index", n.shardIndex},
        {"shard_count", n.shardCount},
        {"hostname", n.hostname},
        {"version", n.version},
        {"started_at", timeText(n.startedAt)},
        {"last_seen", timeText(n.lastSeen)},
        {"age", n.age},
        {"live", n.live},
    };
}

}  // namespace quillmar::models
