/*
 * Checks the table in which cluster nodes record their heartbeats: writing a row, reading it back,
 * listing, splitting by role, pruning and deleting. Age and liveness are worked out from last_seen
 * and the current time, with a node counting as live up to an age of 30 seconds. The pure
 * calculation is tested with fixed numbers. The tests that go through the store use the real
 * clock, so their times keep some distance from the limits.
 */
#include "db/cluster_nodes.h"
#include "store_fixture.h"

#include "platform/json.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quillmar::test {
namespace {

using Clock = std::chrono::system_clock;

sql::Time at(int64_t unix) { return sql::Time(std::chrono::seconds(unix)); }

// Cut to whole seconds, so that a start time written to the store can be compared for equality
// when it is read back. A negative s gives a time in the past.
sql::Time secondsFromNow(int s) {
    return std::chrono::floor<std::chrono::seconds>(Clock::now()) + std::chrono::seconds(s);
}

// The current time is passed in, which lets the limit be tested exactly: 30.0 seconds is still
// live and 30.001 is not. A last_seen 60 seconds ahead of now gives age 0 and not -60.
TEST(ClusterNodeAge, LiveUpToThirtySecondsAndNeverNegative) {
    struct Case {
        double now;
        double age;
        bool live;
    } cases[] = {
        {1000.0, 0.0, true},       {1012.5, 12.5, true},  {1030.0, 30.0, true},
        {1030.001, 30.001, false}, {1031.0, 31.0, false}, {940.0, 0.0, true},  // last seen in the future
    };
    for (const auto& c : cases) {
        models::ClusterNode n;
        n.lastSeen = at(1000);
        db::setAge(n, c.now);
        // A value such as 1030.001 has no exact binary form, so the difference is compared with a
        // small tolerance.
        EXPECT_NEAR(n.age, c.age, 1e-9) << "now " << c.now;
        EXPECT_EQ(n.live, c.live) << "now " << c.now;
    }
}

// The keys come out in alphabetical order and the times as UTC to the second. The two times are
// 100 seconds apart, hence 22:13:20 and 22:15:00.
TEST(ClusterNodeJson, WritesEveryFieldUnderItsKey) {
    models::ClusterNode n{"host-a:5174", "worker", 2, 4, "host-a", "1.2.6", at(1700000000), at(1700000100), 3.5, true};
    EXPECT_EQ(json::compact(n), R"({"age":3.5,"hostname":"host-a","last_seen":"2023-11-14T22:15:00Z","live":true,)"
                                R"("node_id":"host-a:5174","role":"worker","shard_count":4,"shard_index":2,)"
                                R"("started_at":"2023-11-14T22:13:20Z","version":"1.2.6"})");
}

class ClusterNodes : public StoreTest {
protected:
    // A row as some node's heartbeat left it, last seen at the given time.
    void addNode(const std::string& id, const std::string& role, int shard, int count, sql::Time lastSeen) {
        // Inserted directly because upsertClusterNode sets last_seen to the present, while these
        // tests need nodes that went quiet or are ahead.
        mustExec(
            "INSERT INTO cluster_nodes (node_id, role, shard_index, shard_count, hostname, version, "
            "started_at, last_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {id, role, shard, count, "h-" + id, "1.0.0", secondsFromNow(-7200), lastSeen});
    }

    // Reads every row in listing order. A failed read is recorded as a failure and yields an empty
    // list, so tests that index into the result check its size or ids first, or have just written
    // a row.
    std::vector<models::ClusterNode> all() {
        auto nodes = db::allClusterNodes(db());
        EXPECT_TRUE(nodes) << nodes.error().message;
        return nodes ? *nodes : std::vector<models::ClusterNode>{};
    }

    static std::vector<std::string> ids(const std::vector<models::ClusterNode>& nodes) {
        std::vector<std::string> out;
        for (const auto& n : nodes) out.push_back(n.nodeID);
        return out;
    }
};

TEST_P(ClusterNodes, UpsertWritesTheRowAndASecondOneReplacesIt) {
    sql::Time started = secondsFromNow(-600);
    ASSERT_TRUE(db::upsertClusterNode(db(), "node-a:5174", "worker", 1, 4, "node-a", "1.2.6", started));

    auto nodes = all();
    ASSERT_EQ(nodes.size(), 1u);
    // Refers into nodes, so it must not be used once nodes is assigned again further down.
    const auto& n = nodes[0];
    EXPECT_EQ(n.nodeID, "node-a:5174");
    EXPECT_EQ(n.role, "worker");
    EXPECT_EQ(n.shardIndex, 1);
    EXPECT_EQ(n.shardCount, 4);
    EXPECT_EQ(n.hostname, "node-a");
    EXPECT_EQ(n.version, "1.2.6");
    EXPECT_EQ(n.startedAt, started);
    // last_seen is not an argument: the upsert takes the time itself. Two seconds allow for the
    // rounding and for the time the calls take.
    EXPECT_LE(std::chrono::abs(n.lastSeen - secondsFromNow(0)), std::chrono::seconds(2));
    EXPECT_GE(n.age, 0.0);
    EXPECT_LT(n.age, 3.0);
    EXPECT_TRUE(n.live);

    // The node went quiet, then came back with other settings.
    mustExec("UPDATE cluster_nodes SET last_seen = ?", {secondsFromNow(-3600)});
    ASSERT_FALSE(all()[0].live);
    sql::Time restarted = secondsFromNow(-5);
    ASSERT_TRUE(db::upsertClusterNode(db(), "node-a:5174", "all", 3, 8, "node-a2", "1.2.7", restarted));

    nodes = all();
    // Still one row, because the node id is the key. Everything else, including the start time,
    // comes from the second call.
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].role, "all");
    EXPECT_EQ(nodes[0].shardIndex, 3);
    EXPECT_EQ(nodes[0].shardCount, 8);
    EXPECT_EQ(nodes[0].hostname, "node-a2");
    EXPECT_EQ(nodes[0].version, "1.2.7");
    EXPECT_EQ(nodes[0].startedAt, restarted);
    EXPECT_LT(nodes[0].age, 3.0);
    EXPECT_TRUE(nodes[0].live);
}

TEST_P(ClusterNodes, AgeAndLivenessFollowTheLastHeartbeat) {
    // The ages sit two seconds either side of the limit of 30, so a short delay before the read
    // does not turn "recent" into a dead node. The shard indexes 0, 1 and 2 fix the order of the
    // list.
    addNode("recent", "worker", 0, 1, secondsFromNow(-28));
    addNode("gone", "worker", 1, 1, secondsFromNow(-32));
    addNode("ahead", "worker", 2, 1, secondsFromNow(60));

    auto nodes = all();
    ASSERT_EQ(ids(nodes), (std::vector<std::string>{"recent", "gone", "ahead"}));
    EXPECT_GE(nodes[0].age, 28.0);
    EXPECT_LT(nodes[0].age, 30.0);
    EXPECT_TRUE(nodes[0].live);
    EXPECT_GE(nodes[1].age, 32.0);
    EXPECT_FALSE(nodes[1].live);
    EXPECT_EQ(nodes[2].age, 0.0);
    EXPECT_TRUE(nodes[2].live);
}

// The rows are inserted out of order. Shard 0 comes first, then beta before zeta within shard 1,
// then shard 2; the role plays no part.
TEST_P(ClusterNodes, ListsByShardThenNodeId) {
    auto now = secondsFromNow(0);
    addNode("zeta", "worker", 1, 2, now);
    addNode("beta", "all", 1, 2, now);
    addNode("omega", "web", 0, 1, now);
    addNode("alpha", "worker", 2, 4, now);
    EXPECT_EQ(ids(all()), (std::vector<std::string>{"omega", "beta", "zeta", "alpha"}));
}

// A node with the role "all" counts as a worker. Nodes unseen for 120 seconds are in neither list.
TEST_P(ClusterNodes, LiveNodesAreSplitIntoWorkersAndWebNodes) {
    auto now = secondsFromNow(0);
    addNode("w2", "worker", 2, 4, now);
    addNode("a0", "all", 0, 4, now);
    addNode("web1", "web", 0, 1, now);
    addNode("odd", "Worker", 1, 4, now);  // role texts match exactly
    addNode("dead", "worker", 1, 4, secondsFromNow(-120));
    addNode("deadweb", "web", 0, 1, secondsFromNow(-120));

    auto live = db::liveClusterNodes(db());
    ASSERT_TRUE(live) << live.error().message;
    EXPECT_EQ(ids(live->workers), (std::vector<std::string>{"a0", "w2"}));
    EXPECT_EQ(ids(live->web), std::vector<std::string>{"web1"});
    // The full list still has all six rows, including the dead nodes and the one whose role fits
    // neither group.
    EXPECT_EQ(all().size(), 6u);
}

// The limit is 24 hours: a row unseen for 23 hours stays although its node is no longer live, and
// one unseen for 25 hours goes.
TEST_P(ClusterNodes, PruneRemovesOnlyRowsUnseenForADay) {
    addNode("live", "worker", 0, 1, secondsFromNow(0));
    addNode("dead", "worker", 0, 1, secondsFromNow(-23 * 3600));
    addNode("stale", "worker", 0, 1, secondsFromNow(-25 * 3600));
    addNode("ancient", "web", 0, 1, secondsFromNow(-400 * 3600));

    db::pruneClusterNodes(db());
    EXPECT_EQ(ids(all()), (std::vector<std::string>{"dead", "live"}));
}

TEST_P(ClusterNodes, DeleteRemovesOnlyThatNode) {
    addNode("a", "worker", 0, 1, secondsFromNow(0));
    addNode("b", "worker", 0, 1, secondsFromNow(0));
    db::deleteClusterNode(db(), "a");
    // Deleting an id that is not there leaves the other rows alone.
    db::deleteClusterNode(db(), "missing");
    EXPECT_EQ(ids(all()), std::vector<std::string>{"b"});
}

TEST_P(ClusterNodes, AnUnreadableRowIsLoggedAndSkipped) {
    if (!sqlite()) GTEST_SKIP() << "MariaDB's TIMESTAMP column cannot hold an unreadable time";
    addNode("good", "worker", 0, 1, secondsFromNow(0));
    mustExec("INSERT INTO cluster_nodes (node_id, role, last_seen) VALUES ('bad', 'worker', 'not a time')");

    LogCapture log;
    EXPECT_EQ(ids(all()), std::vector<std::string>{"good"});
    // One log line for the one bad row, as the table is read once while the capture is active. The
    // good row is still returned.
    EXPECT_EQ(log.count("[cluster] scan cluster_nodes row: "), 1u);
}

// Without the table, reads give an error and not an empty list, so a caller can tell a failure
// from a cluster with no nodes.
TEST_P(ClusterNodes, AMissingTableIsAnError) {
    mustExec("DROP TABLE cluster_nodes");
    EXPECT_FALSE(db::allClusterNodes(db()));
    EXPECT_FALSE(db::liveClusterNodes(db()));
    EXPECT_FALSE(db::upsertClusterNode(db(), "a", "worker", 0, 1, "h", "v", secondsFromNow(0)));
}

// Gives the TEST_P cases their engine parameter; the plain TEST cases above run without it.
QM_ON_BOTH_ENGINES(ClusterNodes);

}  // namespace
}  // namespace quillmar::test
