/*
 * Builds the cluster report as JSON from the node registry, the live-node list and the user list.
 * Each answer starts from the same keys, so nodes, shards and warnings are arrays even when a step
 * ends the report early. A server outside a cluster gets one made-up node row. A clustered one
 * gets its registry rows first, then shard owners, user counts and warnings are worked out from
 * the live workers. Nothing is kept between calls.
 */
#include "services/cluster_status.h"

#include "cluster/ownership.h"
#include "db/cluster_nodes.h"
#include "db/users.h"
#include "platform/timeutil.h"
#include "version/version.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

namespace quillmar::services {
namespace {

// The time as the database layer gave it, to the second, without a zone.
std::string wallClock(const models::Time& t) {
    auto c = timeutil::toLocalCivil(t);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

nlohmann::json nodeRow(const models::ClusterNode& n) {
    return nlohmann::json{{"node_id", n.nodeID},
                          {"role", n.role},
                          {"shard_index", n.shardIndex},
                          {"shard_count", n.shardCount},
                          {"hostname", n.hostname},
                          {"version", n.version},
                          {"started_at", wallClock(n.startedAt)},
                          {"last_seen", wallClock(n.lastSeen)},
                          {"age", fmtDur(n.age)},
                          {"live", n.live}};
}

}  // namespace

std::string fmtDur(double seconds) {
    // The limits are tested on the unrounded seconds and the printed units are cut down, so 5399
    // gives "89m ago" and 5400 gives "1h ago". A negative age also reads "just now".
    if (seconds < 2) return "just now";
    const auto whole = static_cast<int64_t>(seconds);
    if (seconds < 90) return fmt::format("{}s ago", whole);
    if (seconds < 5400) return fmt::format("{}m ago", whole / 60);
    return fmt::format("{}h ago", whole / 3600);
}

nlohmann::json clusterStatus(const cluster::ClusterConfig& node, sql::Queryable& db) {
    const int d = node.shardCount;
    nlohmann::json out{{"role", node.role},
                       {"shard_index", node.shardIndex},
                       {"shard_count", d},
                       {"nodes", nlohmann::json::array()},
                       {"shards", nlohmann::json::array()},
                       {"warnings", nlohmann::json::array()},
                       {"failover", false}};
    if (!node.clustered()) {
        out["mode"] = "single";
        out["nodes"].push_back(nlohmann::json{{"node_id", "this-server"},
                                              {"role", "all"},
                                              {"shard_index", 0},
                                              {"shard_count", 0},
                                              {"hostname", ""},
                                              {"version", version::number()},
                                              {"started_at", ""},
                                              {"last_seen", ""},
                                              {"age", ""},
                                              {"live", true}});
        return out;
    }
    out["mode"] = "cluster";
    auto all = db::allClusterNodes(db);
    // Without the registry rows the report ends here, with empty nodes and shards and this one
    // warning.
    if (!all) {
        out["warnings"].push_back("registry read failed: " + all.error().message);
        return out;
    }
    for (const auto& n : *all) out["nodes"].push_back(nodeRow(n));

    std::vector<std::string> warnings;
    std::vector<models::ClusterNode> liveWorkers;
    // A failed live read does not end the report: it goes on with no live workers and adds a
    // warning.
    if (auto live = db::liveClusterNodes(db); live) liveWorkers = live->workers;
    else warnings.push_back("live-node read failed: " + live.error().message);

    const auto shards = cluster::shardSetFromNodes(liveWorkers, d);
    // A negative count turned into size_t would ask for a huge vector, hence the max. The d > 0
    // test below keeps the loop from indexing an empty one.
    std::vector<int64_t> homes(size_t(std::max(d, 0)), 0);
    if (auto users = db::getAllUsers(db); users && d > 0)
        for (const auto& u : *users) ++homes[size_t(cluster::homeShard(u.email, d))];

    // When several live workers claim one shard, the lowest node ID is named as its owner,
    // whatever order the rows come in. Workers with another shard count are left out, since their
    // index refers to a different split.
    std::map<int64_t, std::string> owner;
    for (const auto& w : liveWorkers) {
        if (w.shardCount != d) continue;
        auto it = owner.find(w.shardIndex);
        if (it == owner.end() || w.nodeID < it->second) owner[w.shardIndex] = w.nodeID;
    }
    bool failover = false;
    for (int s = 0; s < d; ++s) {
        nlohmann::json row{{"shard", s}, {"users", homes[size_t(s)]}, {"owner_node", ""}, {"adopted_by", ""}};
        if (std::binary_search(shards.begin(), shards.end(), s)) {
            row["status"] = "live";
            row["owner_node"] = owner[s];
        } else if (!shards.empty()) {
            // A shard without a live worker goes to the live shard found at its number modulo the
            // count of live shards. With 4 shards and 0, 2 and 3 live, shard 1 takes position 1 %
            // 3 = 1, which is shard 2, and that shard's owner is named.
            row["status"] = "failover";
            row["adopted_by"] = owner[shards[size_t(s) % shards.size()]];
            failover = true;
        } else {
            row["status"] = "down";
        }
        out["shards"].push_back(std::move(row));
    }
    out["failover"] = failover;

    if (shards.empty())
        warnings.push_back("No live workers — all shards down. Real-time sync for all users is stopped.");
    std::map<int64_t, std::string> firstClaim;
    for (const auto& w : liveWorkers) {
        if (w.role != "worker" || w.shardCount != d) continue;
        // emplace keeps the first claim and reports later ones as not fresh, so three claimants
        // give two warnings, both naming the first.
        auto [it, fresh] = firstClaim.emplace(w.shardIndex, w.nodeID);
        if (!fresh)
            warnings.push_back(
                fmt::format("Shard {} claimed by two live workers ({} and {}) — check CLUSTER_SHARD_INDEX.",
                            w.shardIndex, it->second, w.nodeID));
    }
    // Registered nodes count here whether live or not, grouped by the count they declare: two
    // nodes with 3 against 4 here give one warning with both names.
    std::map<int64_t, std::vector<std::string>> otherCounts;
    for (const auto& n : *all)
        if ((n.role == "worker" || n.role == "all") && n.shardCount != d) otherCounts[n.shardCount].push_back(n.nodeID);
    for (const auto& [count, ids] : otherCounts) {
        std::string names;
        for (const auto& id : ids) names += (names.empty() ? "" : ", ") + id;
        warnings.push_back(fmt::format(
            "Node(s) {} declare CLUSTER_SHARD_COUNT={} but this node declares {} — ownership math is inconsistent; "
            "align all nodes.",
            names, count, d));
    }
    std::sort(warnings.begin(), warnings.end());
    for (auto& w : warnings) out["warnings"].push_back(std::move(w));
    return out;
}

}  // namespace quillmar::services
