#include "sse/relay_gaps.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillmar::test {
namespace {

using namespace std::chrono_literals;
using sse::RelayGaps;

std::vector<int64_t> held(const RelayGaps& gaps, int64_t upTo) {
    std::vector<int64_t> out;
    for (int64_t id = 0; id <= upTo; ++id)
        if (gaps.contains(id)) out.push_back(id);
    return out;
}

TEST(RelayGaps, TakingAnIdSplitsItsRunAndEachIdIsTakenOnce) {
    const auto t0 = RelayGaps::Clock::time_point{} + 1h;
    RelayGaps gaps(5s);
    gaps.add(2, 6, t0);
    gaps.add(9, 9, t0);
    gaps.add(12, 11, t0);  // an empty run: consecutive ids
    EXPECT_EQ(held(gaps, 20), (std::vector<int64_t>{2, 3, 4, 5, 6, 9}));

    struct Case {
        int64_t id;
        bool missing;
        std::vector<int64_t> after;
    } cases[] = {
        {4, true, {2, 3, 5, 6, 9}},   // the middle of a run
        {4, false, {2, 3, 5, 6, 9}},  // taken already
        {2, true, {3, 5, 6, 9}},      // the first of a run
        {6, true, {3, 5, 9}},         // the last
        {9, true, {3, 5}},            // a run of one
        {7, false, {3, 5}},           // between runs: delivered in order
        {1, false, {3, 5}},           // below every run
        {40, false, {3, 5}},          // above every run
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gaps.take(c.id), c.missing) << c.id;
        EXPECT_EQ(held(gaps, 20), c.after) << "after taking " << c.id;
    }
    EXPECT_EQ(gaps.lowest(), 3);
    EXPECT_EQ(gaps.highest(), 5);
    EXPECT_EQ(gaps.runs(), 2u);
}

TEST(RelayGaps, RunsAreGivenUpOnceAReadCoveredThemAfterTheirGrace) {
    const auto t0 = RelayGaps::Clock::time_point{} + 1h;
    RelayGaps gaps(5s);
    gaps.add(1, 3, t0);
    gaps.add(5, 5, t0 + 2s);
    gaps.add(8, 20, t0 + 4s);
    ASSERT_TRUE(gaps.take(2));  // both halves keep the time the run was passed over

    gaps.expire(t0 + 5s - 1ms, 0, 100);
    EXPECT_EQ(held(gaps, 30), (std::vector<int64_t>{1, 3, 5, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
    gaps.expire(t0 + 5s, 0, 100);
    EXPECT_EQ(gaps.lowest(), 5);
    // Only what the read covered: 8 to 20 lie partly above it.
    gaps.expire(t0 + 9s, 4, 10);
    EXPECT_EQ(gaps.lowest(), 8);
    gaps.expire(t0 + 9s, 0, 19);
    EXPECT_EQ(gaps.lowest(), 8);
    EXPECT_EQ(gaps.highest(), 20);
    gaps.expire(t0 + 9s, 8, 20);
    EXPECT_TRUE(gaps.empty());
}

}  // namespace
}  // namespace quillmar::test
