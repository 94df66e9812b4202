/*
 * Checks a gate between writes and a hold. The hold waits for a write under way, and new writes
 * wait until its release.
 */
#include "db/write_hold.h"

#include <gtest/gtest.h>

#include <future>

using namespace quillmar;
using namespace std::chrono_literals;

namespace {

TEST(WriteHold, TheHoldWaitsForWritesUnderWayAndKeepsNewOnesWaiting) {
    db::WriteHold gate;
    ASSERT_TRUE(gate.enter(0ms));
    auto holding = std::async(std::launch::async, [&] { gate.hold(); });
    // The hold takes effect at once, but returns only when the write ends.
    while (!gate.held()) std::this_thread::yield();
    // The write entered above has not left yet.
    EXPECT_EQ(holding.wait_for(0ms), std::future_status::timeout);
    EXPECT_FALSE(gate.enter(0ms)) << "no new write starts while held";
    auto waiting = std::async(std::launch::async, [&] { return gate.enter(60s); });
    gate.leave();
    holding.get();
    // The old write has left, but the hold still stands, so the waiting one stays outside.
    EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
    gate.release();
    EXPECT_TRUE(waiting.get()) << "the waiting write runs after the release";
    gate.leave();
}

}  // namespace
