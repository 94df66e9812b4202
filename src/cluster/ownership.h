// Which node runs a user's real-time work: users are spread over the shards
// by a hash of their address; a shard without a live node is served by a
// live one in its place until it returns.
#pragma once

#include "cluster/settings.h"
#include "models/cluster_node.h"
#include "platform/result.h"

#include <optional>
#include <string_view>
#include <vector>

namespace quillmar::cluster {

// 32-bit FNV-1a of the trimmed, lower-cased address modulo the count; 0 below two shards.
int homeShard(std::string_view email, int shardCount);

// The sorted distinct shard indexes of the nodes that declare exactly this
// shard count and an index inside it.
std::vector<int> shardSetFromNodes(const std::vector<models::ClusterNode>& nodes, int shardCount);

// The shards served by live worker nodes under this node's shard count, or
// none when the node rows cannot be read.
std::optional<std::vector<int>> liveShards(int shardCount);

// The shard that serves the home shard: itself when live, else the live
// shard at position home modulo the number of live shards; none without any.
std::optional<int> ownerOfShard(int home, const std::vector<int>& live);

// Whether this node runs the user's real-time work now, from the node rows as
// they are; an error, which answers neither way, when they cannot be read.
Result<bool> isMineNow(const ClusterConfig& node, std::string_view email);

// Whether this node runs the user's real-time work now. Reads the node rows
// on every call; falls back to the static rule when they cannot be read.
bool isMine(const ClusterConfig& node, std::string_view email);

}  // namespace quillmar::cluster
