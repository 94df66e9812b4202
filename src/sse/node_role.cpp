#include "sse/node_role.h"

#include "cluster/settings.h"

namespace quillmar::sse {

NodeRole currentNodeRole() {
    cluster::ClusterConfig c = cluster::current();
    return NodeRole{c.role, c.shardIndex, c.shardCount};
}

}  // namespace quillmar::sse
