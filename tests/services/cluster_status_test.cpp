// The cluster view from the node rows and users as they are in the database.
#include "services/cluster_status.h"
#include "cluster/ownership.h"
#include "db/cluster_nodes.h"
#include "db/db_fixture.h"
#include "support/current_db.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quillmar::services {
namespace {

// Each unit runs past the point where the next could start: seconds give way to minutes at 90,
// minutes to hours at 5400, so 3600 still reads "60m ago". The division rounds down, as 5399 / 60
// = 89.98 gives 89. Hours are not turned into days: 90000 / 3600 = 25.
TEST(ClusterAge, FmtDurRoundsDownToItsUnit) {
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {{0, "just now"},   {1.9, "just now"}, {2, "2s ago"},     {89.9, "89s ago"}, {90, "1m ago"},
                 {5399, "89m ago"}, {5400, "1h ago"},  {3600, "60m ago"}, {90000, "25h ago"}};
    for (const auto& c : cases) EXPECT_EQ(fmtDur(c.seconds), c.text) << c.seconds;
}

class ClusterView : public ::testing::Test {
protected:
    void SetUp() override { test::connectFresh({"sqlite"}, cfg_, dir_); }
    void TearDown() override {
        if (auto p = db::poolIfConnected()) p->close();
    }
    // A node row; a dead one was last seen two hours ago.
    void node(const std::string& id, const std::string& role, int index, int count, bool live = true) {
        auto& db = test::currentDb();
        // A failed ASSERT leaves only this helper, so the calling test goes on without the row.
        ASSERT_TRUE(db::upsertClusterNode(db, id, role, index, count, "host", "1.0", sql::Time{}));
        if (live) return;
        // The upsert is given no last-seen time, so a dead node is aged by a second statement. Two
        // hours are 7200 seconds, past the 5400 where hours begin, which is why its age reads "2h
        // ago".
        const auto longAgo =
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::hours(2);
        ASSERT_TRUE(db.exec("UPDATE cluster_nodes SET last_seen = ? WHERE node_id = ?", {longAgo, id}));
    }
    void user(const std::string& email) {
        ASSERT_TRUE(test::currentDb().exec("INSERT INTO users (email) VALUES (?)", {email}));
    }
    // The role, index and count describe the node that is looking, not a row; the rows come from
    // the database alone.
    nlohmann::json view(const std::string& role, int index, int count) {
        return clusterStatus(cluster::ClusterConfig{role, index, count}, test::currentDb());
    }
    test::TempDir dir_;
    config::Config cfg_;
};

TEST_F(ClusterView, ASingleServerShowsItselfWhateverTheRegistryHolds) {
    // This worker row would add a second node, and a differing shard count, if single mode read
    // the registry.
    node("w1", "worker", 0, 2);
    auto v = view("all", 0, 1);
    EXPECT_EQ(v["mode"], "single");
    ASSERT_EQ(v["nodes"].size(), 1u);
    EXPECT_EQ(v["nodes"][0]["node_id"], "this-server");
    EXPECT_EQ(v["nodes"][0]["live"], true);
    EXPECT_TRUE(v["shards"].empty());
    EXPECT_TRUE(v["warnings"].empty());
    EXPECT_EQ(v["failover"], false);
}

TEST_F(ClusterView, AShardWithoutItsWorkerIsAdoptedByTheWorkersOwnRule) {
    node("web", "web", 0, 3);
    node("w0", "worker", 0, 3);
    node("w1", "worker", 1, 3, false);
    node("w2", "worker", 2, 3);
    for (int i = 0; i < 12; ++i) user("u" + std::to_string(i) + "@example.test");
    auto v = view("web", 0, 3);
    EXPECT_EQ(v["mode"], "cluster");
    // The web node is listed among the nodes but owns no shard, hence four nodes and three shards.
    ASSERT_EQ(v["nodes"].size(), 4u);
    ASSERT_EQ(v["shards"].size(), 3u);
    EXPECT_EQ(v["shards"][0]["status"], "live");
    EXPECT_EQ(v["shards"][0]["owner_node"], "w0");
    EXPECT_EQ(v["shards"][1]["status"], "failover");
    EXPECT_EQ(v["shards"][1]["adopted_by"], "w2");
    EXPECT_EQ(v["shards"][1]["owner_node"], "");
    EXPECT_EQ(v["failover"], true);
    // Asks the rule directly: with workers 0 and 2 live, shard 1 goes to 2, the same node the view
    // names as w2.
    EXPECT_EQ(cluster::ownerOfShard(1, {0, 2}), 2) << "the view follows the workers' rule";
    // How the twelve users spread over the shards is left open; the counts must add up to 12, with
    // the adopted shard's users included.
    int64_t users = 0;
    for (const auto& s : v["shards"]) users += s["users"].get<int64_t>();
    EXPECT_EQ(users, 12);
    for (const auto& n : v["nodes"])
        if (n["node_id"] == "w1") {
            EXPECT_EQ(n["live"], false);
            EXPECT_EQ(n["age"], "2h ago");
        }
    EXPECT_TRUE(v["warnings"].empty()) << v["warnings"].dump();
}

TEST_F(ClusterView, InconsistentSettingsAreWarnedOfInOrder) {
    // w0b is stored before w0a, yet w0a is named first and owns the shard, so insertion order does
    // not decide.
    node("w0b", "worker", 0, 2);
    node("w0a", "worker", 0, 2);
    // A dead node still counts for the shard count warning, but not for the claim on shard 0,
    // which names live workers only.
    node("old", "worker", 0, 5, false);
    auto v = view("worker", 0, 2);
    ASSERT_EQ(v["warnings"].size(), 2u) << v["warnings"].dump();
    EXPECT_EQ(v["warnings"][0],
              "Node(s) old declare CLUSTER_SHARD_COUNT=5 but this node declares 2 — ownership math is inconsistent; "
              "align all nodes.");
    EXPECT_EQ(v["warnings"][1], "Shard 0 claimed by two live workers (w0a and w0b) — check CLUSTER_SHARD_INDEX.");
    EXPECT_EQ(v["shards"][0]["owner_node"], "w0a");
    EXPECT_EQ(v["shards"][1]["status"], "failover");
}

TEST_F(ClusterView, NoLiveWorkerMeansEveryShardIsDown) {
    // With no live worker there is nobody to adopt the shard, so it is down and not in failover.
    node("w0", "worker", 0, 1, false);
    auto v = view("web", 0, 1);
    ASSERT_EQ(v["shards"].size(), 1u);
    EXPECT_EQ(v["shards"][0]["status"], "down");
    ASSERT_EQ(v["warnings"].size(), 1u);
    EXPECT_EQ(v["warnings"][0], "No live workers — all shards down. Real-time sync for all users is stopped.");
}

TEST_F(ClusterView, AnUnreadableRegistryIsAWarning) {
    // Without the table the read itself fails. The text after the prefix comes from the database,
    // so only the prefix is compared.
    ASSERT_TRUE(test::currentDb().exec("DROP TABLE cluster_nodes"));
    auto v = view("web", 0, 2);
    ASSERT_EQ(v["warnings"].size(), 1u);
    EXPECT_TRUE(v["warnings"][0].get<std::string>().starts_with("registry read failed: ")) << v["warnings"].dump();
    EXPECT_TRUE(v["nodes"].empty());
    EXPECT_TRUE(v["shards"].empty());
}

}  // namespace
}  // namespace quillmar::services
