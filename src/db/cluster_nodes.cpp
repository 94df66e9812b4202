/*
 * Keeps one heartbeat row per node and judges from its age whether the node is live. A node
 * refreshes its row with upsertClusterNode; readers get all rows with their age, or the live ones
 * split by role. Times are written and compared with the same clock, the local machine's for
 * SQLite and the server's for MariaDB, so differing clocks among MariaDB nodes do not make a node
 * look dead.
 */
#include "db/cluster_nodes.h"

#include "platform/best_effort.h"

#include "platform/log.h"

#include <algorithm>
#include <chrono>

namespace quillmar::db {
namespace {

// Both upserts take the same seven parameters in the same order, so one argument list serves
// either engine. The time is computed by the database and written in both branches; leaving it out
// of the update would freeze a node at its first heartbeat.
constexpr const char* kUpsertSQLite =
    "INSERT INTO cluster_nodes (node_id, role, shard_index, shard_count, hostname, version, started_at, last_seen) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, strftime('%Y-%m-%dT%H:%M:%SZ','now')) "
    "ON CONFLICT(node_id) DO UPDATE SET role=excluded.role, shard_index=excluded.shard_index, "
    "shard_count=excluded.shard_count, hostname=excluded.hostname, version=excluded.version, "
    "started_at=excluded.started_at, last_seen=strftime('%Y-%m-%dT%H:%M:%SZ','now')";

constexpr const char* kUpsertMySQL =
    "INSERT INTO cluster_nodes (node_id, role, shard_index, shard_count, hostname, version, started_at, last_seen) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, NOW(3)) "
    "ON DUPLICATE KEY UPDATE role=VALUES(role), shard_index=VALUES(shard_index), "
    "shard_count=VALUES(shard_count), hostname=VALUES(hostname), version=VALUES(version), "
    "started_at=VALUES(started_at), last_seen=NOW(3)";

// Kept apart from kOrder so that allClusterNodes can put the server's clock between the column
// list and FROM.
constexpr const char* kColumns =
    "SELECT node_id, role, shard_index, shard_count, hostname, version, started_at, last_seen";
constexpr const char* kOrder = " FROM cluster_nodes ORDER BY shard_index ASC, node_id ASC";

double unixNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

}  // namespace

Result<void> upsertClusterNode(sql::Queryable& q, const std::string& nodeID, const std::string& role,
                               int64_t shardIndex, int64_t shardCount, const std::string& hostname,
                               const std::string& version, sql::Time startedAt) {
    QM_TRY(q.exec(q.isSQLite() ? kUpsertSQLite : kUpsertMySQL,
                  {nodeID, role, shardIndex, shardCount, hostname, version, startedAt}));
    return {};
}

// A failure does not reach the caller; a row left behind ages out of the live set and is pruned
// later.
void deleteClusterNode(sql::Queryable& q, const std::string& nodeID) {
    logIfFailed(q.exec("DELETE FROM cluster_nodes WHERE node_id = ?", {nodeID}),
                "[cluster] remove node " + std::string(nodeID));
}

void pruneClusterNodes(sql::Queryable& q) {
    if (q.isSQLite()) {
        // Cut to whole seconds, as the SQLite upsert stores last_seen without a fraction. On
        // MariaDB the server computes the limit from its own clock.
        auto cutoff =
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::hours(24);
        logIfFailed(q.exec("DELETE FROM cluster_nodes WHERE last_seen < ?", {cutoff}), "[cluster] prune nodes");
    } else {
        logIfFailed(q.exec("DELETE FROM cluster_nodes WHERE last_seen < DATE_SUB(NOW(), INTERVAL 24 HOUR)"),
                    "[cluster] prune nodes");
    }
}

void setAge(models::ClusterNode& node, double nowUnixSeconds) {
    // The tick count is taken as seconds. A node seen at 1000 is live at 1030 (age 30) but not at
    // 1030.4; at 999 its age is 0, not negative.
    double seen = double(node.lastSeen.time_since_epoch().count());
    node.age = std::max(0.0, nowUnixSeconds - seen);
    node.live = node.age <= kClusterNodeLiveSeconds;
}

Result<std::vector<models::ClusterNode>> allClusterNodes(sql::Queryable& q) {
    bool sqlite = q.isSQLite();
    double now = sqlite ? unixNow() : 0;
    // The server's clock as epoch seconds: its time cells carry no fraction.
    QM_TRY_ASSIGN(auto rows, q.query(std::string(kColumns) + (sqlite ? "" : ", UNIX_TIMESTAMP(NOW(3))") + kOrder));
    std::vector<models::ClusterNode> out;
    for (;;) {
        QM_TRY_ASSIGN(auto more, rows.next());
        if (!more) break;
        models::ClusterNode n;
        auto r =
            rows.scan(n.nodeID, n.role, n.shardIndex, n.shardCount, n.hostname, n.version, n.startedAt, n.lastSeen);
        // Index 8 is the ninth column, the server's clock, which is selected for MariaDB alone. It
        // must be read before setAge uses it.
        if (r && !sqlite) r = sql::scanInto((rows)[8], now);
        if (!r) {
            // A bad row costs just itself, while an error from next() ends the whole read.
            log::line("[cluster] scan cluster_nodes row: {}", r.error().message);
            continue;
        }
        setAge(n, now);
        out.push_back(std::move(n));
    }
    return out;
}

Result<LiveNodes> liveClusterNodes(sql::Queryable& q) {
    QM_TRY_ASSIGN(auto all, allClusterNodes(q));
    LiveNodes out;
    // Rows are moved out in query order, so both lists stay sorted by shard index, then node id.
    for (auto& n : all) {
        if (!n.live) continue;
        if (n.role == "all" || n.role == "worker") out.workers.push_back(std::move(n));
        else if (n.role == "web") out.web.push_back(std::move(n));
    }
    return out;
}

}  // namespace quillmar::db
