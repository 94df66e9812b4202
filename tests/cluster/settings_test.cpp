/*
 * Checks how the cluster settings are read from three environment variables and what a role and
 * shard count imply. Bad values do not stop the program: each field falls back by itself, and the
 * index is judged against the count that was accepted.
 */
#include "cluster/settings.h"

#include "support/support.h"

#include <gtest/gtest.h>

#include <optional>

namespace quillmar::test {
namespace {

using cluster::ClusterConfig;

// An empty optional leaves the variable unset, which differs from setting it to an empty text.
struct EnvCase {
    std::optional<std::string> role, index, count;
    std::string wantRole;
    int wantIndex;
    int wantCount;
};

TEST(LoadCluster, ReadsTheEnvironmentAndFallsBackOnBadValues) {
    // Words are trimmed and the role is lower-cased. Index 5 with count 4 becomes 0 and the count
    // stays 4; a count of "x" becomes 1, which leaves 0 as the valid index.
    const EnvCase cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "all", 0, 1},
        {" Worker \t", "2", "4", "worker", 2, 4},
        {"WEB", " 3 ", " 4 ", "web", 3, 4},
        {"workers", "1", "2", "all", 1, 2},
        {"", "1", "2", "all", 1, 2},
        {"all", "0", "0", "all", 0, 1},
        {"all", "0", "-3", "all", 0, 1},
        {"all", "0", "x", "all", 0, 1},
        {"all", "5", "4", "all", 0, 4},
        {"all", "4", "4", "all", 0, 4},
        {"all", "-1", "4", "all", 0, 4},
        {"all", "2x", "4", "all", 0, 4},
        {"all", "1", std::nullopt, "all", 0, 1},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        auto put = [&](const char* name, const std::optional<std::string>& v) {
            // Unsetting matters because the test process may have inherited the variable.
            if (v) env.set(name, *v);
            else env.unset(name);
        };
        put("CLUSTER_ROLE", c.role);
        put("CLUSTER_SHARD_INDEX", c.index);
        put("CLUSTER_SHARD_COUNT", c.count);
        ClusterConfig got = cluster::loadCluster();
        SCOPED_TRACE("role=" + c.role.value_or("<unset>") + " index=" + c.index.value_or("<unset>") +
                     " count=" + c.count.value_or("<unset>"));
        EXPECT_EQ(got.role, c.wantRole);
        EXPECT_EQ(got.shardIndex, c.wantIndex);
        EXPECT_EQ(got.shardCount, c.wantCount);
    }
}

// A node is clustered when its role is not "all" or its count exceeds one, so a lone "worker" is
// clustered too.
TEST(ClusterSettings, RolesDecideWorkersAndClustering) {
    struct Case {
        ClusterConfig c;
        bool runsWorkers;
        bool clustered;
    } cases[] = {
        {{"all", 0, 1}, true, false},
        {{"all", 1, 2}, true, true},
        {{"worker", 0, 1}, true, true},
        {{"web", 0, 1}, false, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.c.role + "/" + std::to_string(k.c.shardCount));
        EXPECT_EQ(k.c.runsWorkers(), k.runsWorkers);
        EXPECT_EQ(k.c.clustered(), k.clustered);
    }
    EXPECT_FALSE(ClusterConfig{}.clustered());
}

}  // namespace
}  // namespace quillmar::test
