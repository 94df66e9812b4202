/*
 * Runs wait loops on a worker's thread and ends them by stop(), by the caller's own stop token, or
 * lets their deadlines pass. The loops report through atomics, which the test thread polls for at
 * most two seconds, so a missed wake shows as a failed check and not as endless polling. The
 * checks after stop() rely on the loop having ended when it returns.
 */
#include "platform/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using Clock = WorkerThread::Clock;

// Each way of ending a long wait ends it at once; the loop then leaves.
TEST(WorkerThread, EveryWayOutEndsALongWaitAtOnce) {
    struct Case {
        const char* name;
        bool viaContext;
    };
    for (const Case c : {Case{"stop()", false}, Case{"context", true}}) {
        SCOPED_TRACE(c.name);
        std::stop_source context;
        std::atomic<int> wakes{0};
        std::atomic<bool> left{false};
        WorkerThread w;
        ASSERT_TRUE(w.start(
            [&](std::stop_token st) {
                while (w.waitForWake(st)) ++wakes;
                left = true;
            },
            context.get_token()));
        EXPECT_FALSE(w.start([](std::stop_token) {})) << "a second loop must not start";
        w.wake();
        for (auto until = Clock::now() + 2s; wakes == 0 && Clock::now() < until;) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(wakes, 1);
        // Taken before either way out, so the one-second limit covers the whole ending.
        auto before = Clock::now();
        if (c.viaContext) {
            context.request_stop();
            for (auto until = Clock::now() + 2s; !left && Clock::now() < until;) std::this_thread::sleep_for(1ms);
        }
        w.stop();
        EXPECT_TRUE(left);
        EXPECT_LT(Clock::now() - before, 1s);
        EXPECT_FALSE(w.running());
    }
}

TEST(WorkerThread, WaitUntilReturnsAtTheDeadlineAndRestarts) {
    WorkerThread w;
    std::atomic<int> ticks{0};
    w.start([&](std::stop_token st) {
        while (w.waitFor(st, 10ms)) ++ticks;
    });
    for (auto until = Clock::now() + 2s; ticks < 3 && Clock::now() < until;) std::this_thread::sleep_for(1ms);
    w.stop();
    EXPECT_GE(ticks, 3);
    // Stopped loops start again.
    std::atomic<bool> ran{false};
    // The flag is read after stop(), so the new loop must have run even when stopped straight
    // away.
    ASSERT_TRUE(w.start([&](std::stop_token) { ran = true; }));
    w.stop();
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace quillmar
