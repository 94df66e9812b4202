/*
 * Checks how mail users are divided among shards, first as plain arithmetic and then against node
 * rows in a database. An address hashes to a home shard; if no live node serves that shard, the
 * user passes to a live one picked by position. The pure functions are tested with literal inputs,
 * while the IsMine tests insert rows of chosen role, shard count and age and ask which shards
 * claim a user.
 */
#include "cluster/ownership.h"
#include "cluster/settings.h"
#include "db/store_fixture.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quillmar::test {
namespace {

using cluster::ClusterConfig;

// An address whose home shard among `count` is `shard`.
std::string userOfShard(int shard, int count) {
    // The search has no upper bound, so shard must lie in 0 to count - 1 or the loop does not end.
    for (int i = 0;; ++i) {
        std::string email = "user" + std::to_string(i) + "@example.com";
        if (cluster::homeShard(email, count) == shard) return email;
    }
}

// The expected hashes carry a u suffix because their top bit is set and the remainder must be
// taken unsigned. 0xe40c292c is 3826002220, so "a" lands on shard 220 of 1000.
TEST(HomeShard, IsFnv1aOfTheTrimmedLowerCasedAddress) {
    // FNV-1a("a") = 0xe40c292c, FNV-1a("foobar") = 0xbf9cf968.
    EXPECT_EQ(cluster::homeShard("a", 1000), int(0xe40c292cu % 1000));
    EXPECT_EQ(cluster::homeShard("foobar", 7), int(0xbf9cf968u % 7));
    EXPECT_EQ(cluster::homeShard("  FooBar\t", 7), int(0xbf9cf968u % 7));
    // With no bytes to hash, the FNV offset basis 2166136261 remains, which is 3 modulo 13.
    EXPECT_EQ(cluster::homeShard("", 13), int(0x811c9dc5u % 13));
    EXPECT_EQ(cluster::homeShard("foobar", 1), 0);
    // A count of zero gives shard 0 and must not reach a division.
    EXPECT_EQ(cluster::homeShard("foobar", 0), 0);

    for (int count : {2, 3, 4, 16}) {
        int home = cluster::homeShard("ann.lee@example.com", count);
        EXPECT_EQ(cluster::homeShard(" Ann.Lee@Example.COM ", count), home);
        EXPECT_GE(home, 0);
        EXPECT_LT(home, count);
    }
}

TEST(OwnsUser, IsTheHomeShardRule) {
    std::string user = userOfShard(2, 4);
    // The inner parentheses keep the commas of the braces from splitting the macro's arguments.
    EXPECT_TRUE((ClusterConfig{"worker", 2, 4}).ownsUser(user));
    EXPECT_FALSE((ClusterConfig{"worker", 1, 4}).ownsUser(user));
    EXPECT_TRUE((ClusterConfig{"all", 0, 1}).ownsUser(user));
}

// The moved cases follow home modulo the number of live shards, used as an index into the list.
// Home 2 over {0, 1, 3} gives position 2, shard 3; home 2 over {1, 3} gives position 0, shard 1.
TEST(OwnerOfShard, ALiveHomeKeepsItsUsersAndTheRestMoveByPosition) {
    struct Case {
        int home;
        std::vector<int> live;
        std::optional<int> owner;
    } cases[] = {
        {2, {0, 1, 3}, 3},  // position 2 of three live shards
        {1, {0, 1, 3}, 1}, {3, {0, 1, 3}, 3}, {0, {1, 3}, 1}, {2, {1, 3}, 1}, {2, {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cluster::ownerOfShard(c.home, c.live), c.owner) << "home " << c.home;
}

TEST(ShardSetFromNodes, KeepsDistinctIndexesOfTheDeclaredCount) {
    auto node = [](int index, int count) {
        models::ClusterNode n;
        n.shardIndex = index;
        n.shardCount = count;
        return n;
    };
    // Shard 3 appears twice and before the lower ones, so the result must be sorted and free of
    // repeats. Indexes 4 and -1 lie outside a count of 4 and are dropped.
    std::vector<models::ClusterNode> nodes{node(3, 4), node(1, 4),  node(3, 4), node(2, 8),
                                           node(4, 4), node(-1, 4), node(0, 4)};
    EXPECT_EQ(cluster::shardSetFromNodes(nodes, 4), (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(cluster::shardSetFromNodes(nodes, 8), std::vector<int>{2});
    EXPECT_TRUE(cluster::shardSetFromNodes(nodes, 2).empty());
}

class IsMine : public StoreTest {
protected:
    // secondsAgo ages the row: 0 is a node beating now, 31 is already too old to count as live.
    void addNode(const std::string& id, const std::string& role, int shard, int count, int secondsAgo = 0) {
        auto seen = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
                    std::chrono::seconds(secondsAgo);
        mustExec(
            "INSERT INTO cluster_nodes (node_id, role, shard_index, shard_count, last_seen) "
            "VALUES (?, ?, ?, ?, ?)",
            {id, role, shard, count, seen});
    }

    // Which of the four shards' nodes think they own the user.
    std::vector<int> claimants(const std::string& email) {
        // A list rather than one number, so a user claimed twice or by nobody shows up too.
        std::vector<int> out;
        for (int shard = 0; shard < 4; ++shard)
            if (cluster::isMine({"worker", shard, 4}, email)) out.push_back(shard);
        return out;
    }
};

TEST_P(IsMine, ASingleNodeOwnsEveryone) {
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(cluster::isMine({"all", 0, 1}, "user" + std::to_string(i) + "@example.com"));
}

TEST_P(IsMine, AWebNodeOwnsNoOne) {
    addNode("web", "web", 0, 4);
    addNode("w0", "worker", 0, 4);
    for (auto c : {ClusterConfig{"web", 0, 1}, ClusterConfig{"web", 0, 4}}) {
        EXPECT_FALSE(c.runsWorkers());
        for (int shard = 0; shard < 4; ++shard) EXPECT_FALSE(cluster::isMine(c, userOfShard(shard, 4)));
    }
}

TEST_P(IsMine, UsersOfADeadShardMoveToALiveOneAndBack) {
    addNode("n0", "worker", 0, 4);
    addNode("n1", "all", 1, 4);
    addNode("n3", "worker", 3, 4);
    addNode("n2", "worker", 2, 4, 31);  // stopped beating
    addNode("other", "worker", 2, 8);   // another shard count does not count
    addNode("web", "web", 2, 4);        // a web node serves no shard

    EXPECT_EQ(cluster::liveShards(1), (std::vector<int>{}));  // the default settings: one shard, none declared
    EXPECT_EQ(cluster::liveShards(4), (std::vector<int>{0, 1, 3}));

    // Home 2 is not live, and position 2 of {0, 1, 3} is shard 3.
    EXPECT_EQ(claimants(userOfShard(2, 4)), std::vector<int>{3});
    EXPECT_EQ(claimants(userOfShard(1, 4)), std::vector<int>{1});
    EXPECT_EQ(claimants(userOfShard(0, 4)), std::vector<int>{0});

    mustExec("UPDATE cluster_nodes SET last_seen = ? WHERE node_id = 'n2'",
             {std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())});
    // A fresh last_seen is enough to bring the users home at the next question.
    EXPECT_EQ(claimants(userOfShard(2, 4)), std::vector<int>{2});
}

TEST_P(IsMine, NoLiveWorkerMeansNoOwner) {
    addNode("n0", "worker", 0, 4, 300);
    addNode("web", "web", 1, 4);
    for (int shard = 0; shard < 4; ++shard) EXPECT_TRUE(claimants(userOfShard(shard, 4)).empty());
}

TEST_P(IsMine, UnreadableNodeRowsFallBackToTheHomeShard) {
    addNode("n0", "worker", 0, 4);  // alone, it would serve everyone
    mustExec("DROP TABLE cluster_nodes");
    // No value means the rows could not be read, unlike an empty list, which means nobody is alive
    // and leaves users without an owner.
    EXPECT_EQ(cluster::liveShards(4), std::nullopt);
    for (int shard = 0; shard < 4; ++shard) EXPECT_EQ(claimants(userOfShard(shard, 4)), std::vector<int>{shard});
}

QM_ON_BOTH_ENGINES(IsMine);

}  // namespace
}  // namespace quillmar::test
