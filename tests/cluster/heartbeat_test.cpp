/*
 * Runs the heartbeat against a real cluster_nodes table and reads back what it wrote. A test
 * starts a heartbeat with cluster settings and the fixture's cfg_, looks at the table and the
 * captured log, then ends it by stop() or by a stop token. The beating happens in the background,
 * so later effects are polled for with eventually, while the first registration is expected to be
 * done when start returns.
 */
#include "cluster/heartbeat.h"
#include "cluster/node.h"
#include "cluster/settings.h"
#include "db/store_fixture.h"
#include "support/wait.h"
#include "version/version.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quillmar::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class NodeHeartbeat : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // The port is half of the node id, so node() gives the host name followed by ":8123".
        cfg_.port = "8123";
    }
    int64_t rows() { return count("cluster_nodes"); }
    std::string node() { return cluster::nodeID(cfg_); }
};

TEST(NodeID, IsTheHostNameAndThePort) {
    config::Config cfg;
    cfg.port = "5174";
    std::string host = cluster::hostName();
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(cluster::nodeID(cfg), host + ":5174");
}

TEST_P(NodeHeartbeat, ASingleNodeWritesNoRow) {
    const cluster::ClusterConfig settings{"all", 0, 1};
    LogCapture log;
    auto hb = cluster::Heartbeat::start(settings, cfg_);
    // Role "all" with one shard is not clustered, so start hands back a heartbeat that does not
    // run.
    EXPECT_FALSE(hb.running());
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(log.count("[cluster]"), 0u);
}

TEST_P(NodeHeartbeat, RegistersAtOnceAndStopDeletesTheRowWithoutWaiting) {
    const cluster::ClusterConfig settings{"worker", 1, 3};
    LogCapture log;
    auto hb = cluster::Heartbeat::start(settings, cfg_);  // the real ten-second period
    ASSERT_TRUE(hb.running());

    auto row = db().selectOne<std::string, std::string, int64_t, int64_t, std::string, std::string, sql::Time>(
        "SELECT node_id, role, shard_index, shard_count, hostname, version, started_at FROM cluster_nodes");
    // The first test catches a failed query, the second a query without a row; **row needs both.
    ASSERT_TRUE(row && *row);
    auto [id, role, index, count, host, version, started] = **row;
    EXPECT_EQ(id, node());
    EXPECT_EQ(role, "worker");
    EXPECT_EQ(index, 1);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(host, cluster::hostName());
    EXPECT_EQ(version, version::number());
    EXPECT_EQ(started, cluster::startedAt());
    EXPECT_TRUE(log.contains("[cluster] node " + node() + " registered (role=worker shard=1/3)"));

    auto before = Clock::now();
    hb.stop();
    // A stop that slept out the ten-second period would miss this bound.
    EXPECT_LT(Clock::now() - before, 1s);
    EXPECT_FALSE(hb.running());
    EXPECT_EQ(rows(), 0);
}

TEST_P(NodeHeartbeat, RenewsTheRowEveryPeriod) {
    const cluster::ClusterConfig settings{"web", 0, 1};
    auto hb = cluster::Heartbeat::start(settings, cfg_, {}, 50ms);
    auto old = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 1h;
    // Spoiling the role too shows that a beat rewrites the row and does more than touch last_seen.
    mustExec("UPDATE cluster_nodes SET last_seen = ?, role = 'stale'", {old});
    EXPECT_TRUE(eventually([&] { return count("cluster_nodes", "role = 'web' AND last_seen > ?", {old}) == 1; }));
    hb.stop();
    EXPECT_EQ(rows(), 0);
}

TEST_P(NodeHeartbeat, CancellingTheGivenTokenEndsIt) {
    const cluster::ClusterConfig settings{"all", 0, 2};
    std::stop_source app;
    auto hb = cluster::Heartbeat::start(settings, cfg_, app.get_token());
    ASSERT_EQ(rows(), 1);
    app.request_stop();
    EXPECT_TRUE(eventually([&] { return rows() == 0; }));
    hb.stop();  // still fine after the token ended it
}

TEST_P(NodeHeartbeat, FailuresAreLoggedAndTheNodeGoesOn) {
    const cluster::ClusterConfig settings{"worker", 0, 2};
    // Dropped before start, so the first registration fails as well as the later beats.
    mustExec("DROP TABLE cluster_nodes");
    LogCapture log;
    auto hb = cluster::Heartbeat::start(settings, cfg_, {}, 20ms);
    EXPECT_TRUE(hb.running());
    EXPECT_EQ(log.count("[cluster] initial registration failed: "), 1u);
    EXPECT_TRUE(log.contains("[cluster] node " + node() + " registered (role=worker shard=0/2)"));
    // A second failure proves that the loop outlived the first.
    EXPECT_TRUE(eventually([&] { return log.count("[cluster] heartbeat failed: ") >= 2; }));
    hb.stop();
}

QM_ON_BOTH_ENGINES(NodeHeartbeat);

}  // namespace
}  // namespace quillmar::test
