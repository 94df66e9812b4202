/*
 * Decides which shard, and so which node, serves a user's email address. The address hashes to a
 * home shard, the live worker rows shrink to a sorted shard set, and the two together give the
 * owner, which is compared with this node's index. No result is kept here between calls, so the
 * answer for one user can change as nodes come and go.
 */
#include "cluster/ownership.h"

#include "cluster/settings.h"
#include "db/cluster_nodes.h"
#include "db/handle.h"
#include "platform/log.h"

#include <algorithm>
#include <cstdint>

namespace quillmar::cluster {

int homeShard(std::string_view email, int shardCount) {
    if (shardCount < 2) return 0;
    const auto blank = " \t\r\n\v\f";
    auto b = email.find_first_not_of(blank);
    if (b == std::string_view::npos) email = {};
    else email = email.substr(b, email.find_last_not_of(blank) - b + 1);
    std::uint32_t h = 2166136261u;
    for (unsigned char ch : email) {
        // ASCII lower-casing only: other bytes of UTF-8 text stay as they are.
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<unsigned char>(ch - 'A' + 'a');
        // The byte is unsigned, so UTF-8 bytes above 0x7f do not sign-extend into the upper bits
        // of h. The multiplication below wraps modulo 2^32, as the hash requires.
        h ^= ch;
        h *= 16777619u;
    }
    // The remainder is taken unsigned, since h can exceed the int range and would otherwise give a
    // negative shard.
    return int(h % std::uint32_t(shardCount));
}

std::vector<int> shardSetFromNodes(const std::vector<models::ClusterNode>& nodes, int shardCount) {
    std::vector<int> out;
    for (const auto& n : nodes)
        if (n.shardCount == shardCount && n.shardIndex >= 0 && n.shardIndex < shardCount)
            out.push_back(int(n.shardIndex));
    // unique drops only neighbouring duplicates, so the sort comes first; ownerOfShard's binary
    // search needs the order too. Rows with indexes 3, 1, 3 under count 4 give {1, 3}.
    std::ranges::sort(out);
    auto dup = std::ranges::unique(out);
    out.erase(dup.begin(), dup.end());
    return out;
}

namespace {

Result<std::vector<int>> readLiveShards(int shardCount) {
    QM_TRY_ASSIGN(auto pool, db::currentPool());
    QM_TRY_ASSIGN(auto live, db::liveClusterNodes(*pool));
    return shardSetFromNodes(live.workers, shardCount);
}

}  // namespace

std::optional<std::vector<int>> liveShards(int shardCount) {
    auto live = readLiveShards(shardCount);
    if (!live) {
        log::line("[db] liveShards: {}", live.error().message);
        return std::nullopt;
    }
    return std::move(*live);
}

std::optional<int> ownerOfShard(int home, const std::vector<int>& live) {
    if (std::ranges::binary_search(live, home)) return home;
    if (live.empty()) return std::nullopt;
    // With home 2 and live {0, 1, 3}, 2 % 3 picks position 2, shard 3. The empty check above
    // prevents a division by zero.
    return live[size_t(home) % live.size()];
}

Result<bool> isMineNow(const ClusterConfig& c, std::string_view email) {
    if (!c.runsWorkers()) return false;
    if (c.shardCount < 2) return true;
    QM_TRY_ASSIGN(auto live, readLiveShards(c.shardCount));
    auto owner = ownerOfShard(homeShard(email, c.shardCount), live);
    return owner && *owner == c.shardIndex;
}

bool isMine(const ClusterConfig& c, std::string_view email) {
    auto mine = isMineNow(c, email);
    if (!mine) {
        log::line("[db] liveShards: {}", mine.error().message);
        // Without the rows, this node keeps only users whose home is its own shard and takes over
        // none from others.
        return c.ownsUser(email);
    }
    return *mine;
}

}  // namespace quillmar::cluster
