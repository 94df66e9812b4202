/*
 * Turns the cluster environment variables into a ClusterConfig and answers role and shard
 * questions from it. loadCluster leaves the index within 0 to count - 1, the range that ownsUser
 * and the ownership code compare hashed shards against.
 */
#include "cluster/settings.h"

#include "cluster/ownership.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace quillmar::cluster {
namespace {

std::string trimmedEnv(const char* name) {
    const char* v = std::getenv(name);
    std::string_view s = v ? v : "";
    const auto blank = " \t\r\n\v\f";
    auto b = s.find_first_not_of(blank);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(blank) - b + 1));
}

// A decimal integer over the whole text, or 0.
int decimal(const std::string& s) {
    int n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The end check rejects trailing text: "3x" gives 0 rather than 3. Overflow and an empty
    // string give 0 as well.
    if (ec != std::errc() || end != s.data() + s.size()) return 0;
    return n;
}

}  // namespace

bool ClusterConfig::runsWorkers() const { return role == "all" || role == "worker"; }

bool ClusterConfig::ownsUser(std::string_view email) const {
    if (shardCount < 2) return true;
    return homeShard(email, shardCount) == shardIndex;
}

ClusterConfig loadCluster() {
    ClusterConfig c;
    std::string role = trimmedEnv("CLUSTER_ROLE");
    std::ranges::transform(role, role.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
    // Any other text, including a misspelt role, leaves the default "all".
    if (role == "web" || role == "worker") c.role = role;
    c.shardIndex = decimal(trimmedEnv("CLUSTER_SHARD_INDEX"));
    c.shardCount = decimal(trimmedEnv("CLUSTER_SHARD_COUNT"));
    // The count is settled before the index is checked against it: index 5 with count 4 becomes 0.
    if (c.shardCount <= 0) c.shardCount = 1;
    if (c.shardIndex < 0 || c.shardIndex >= c.shardCount) c.shardIndex = 0;
    return c;
}

bool ClusterConfig::clustered() const { return role == "web" || role == "worker" || shardCount > 1; }

}  // namespace quillmar::cluster
