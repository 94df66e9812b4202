// IDLE: woken by new mail, by expunges, by a stop from another thread, and
// renewed on schedule.
#include "imap_fixture.h"

#include "support/wait.h"

#include <atomic>
#include <thread>

using namespace quillmar::imap;
using quillmar::imap::testing::ImapTest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace t = quillmar::test;

namespace {

// Counts the times the server accepted IDLE, so that another thread acts only
// once the client is really waiting.
struct IdleLatch {
    // Raised by the client's callback and polled from the helper thread, hence atomic.
    std::atomic<int> accepted{0};
    // Keeps the caller's other settings but replaces onIdling. The callback points at this latch,
    // which must therefore outlive the idle call.
    IdleOptions options(IdleOptions o = {}) {
        o.onIdling = [this] { ++accepted; };
        return o;
    }
    // Gives up after 10 seconds and returns false. Most helper threads then call stopIdle, since
    // the main thread would otherwise go on waiting for news that nobody sends.
    bool reached(int n) {
        return t::eventually([&] { return accepted.load() >= n; }, 10s);
    }
};

}  // namespace

TEST_F(ImapTest, IdleReturnsWhenMailIsDelivered) {
    auto c = login();
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(c->select("INBOX"));
    IdleLatch latch;
    // Delivery waits until the server has accepted IDLE; mail that came earlier would not prove
    // that a waiting client is woken.
    std::thread deliver([&] {
        if (latch.reached(1)) t::lmtpDeliver(env->lmtpSocket, user.email, {t::testMessage("pushed")});
        else c->stopIdle();
    });
    auto start = Clock::now();
    auto update = c->idle(latch.options());
    // The join comes before the first ASSERT, because a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable terminates the process.
    deliver.join();
    ASSERT_TRUE(update) << update.error().message;
    // Tells a wake-up by mail from the helper's way out through stopIdle, which also ends the call
    // without an error.
    EXPECT_FALSE(update->stopped);
    EXPECT_EQ(update->exists, 1u);
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(c->selected()->exists, 1u);
    // The connection is in plain command mode again.
    auto found = c->uidSearch({});
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, (std::vector<uint32_t>{1}));
}

TEST_F(ImapTest, IdleReportsExpunges) {
    for (int i = 0; i < 3; ++i) save("INBOX", t::testMessage("to expunge " + std::to_string(i)));
    auto c = login();
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(c->select("INBOX"));
    IdleLatch latch;
    std::thread remove([&] {
        if (latch.reached(1))
            t::doveadmCommand(env->conf, {"expunge", "-u", user.email, "mailbox", "INBOX", "uid", "2"});
        else c->stopIdle();
    });
    auto update = c->idle(latch.options());
    remove.join();
    ASSERT_TRUE(update) << update.error().message;
    // Expunges are reported by sequence number. With UIDs 1 to 3 and no gaps, UID 2 is also number
    // 2.
    EXPECT_EQ(update->expunged, (std::vector<uint32_t>{2}));
    EXPECT_EQ(c->selected()->exists, 2u);
}

TEST_F(ImapTest, StopEndsIdleAtOnceFromAnotherThread) {
    auto c = login();
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(c->select("INBOX"));
    Clock::time_point stoppedAt;
    IdleLatch latch;
    std::thread stopper([&] {
        // The result does not matter here, as the stop is sent either way.
        latch.reached(1);
        stoppedAt = Clock::now();
        c->stopIdle();
    });
    auto update = c->idle(latch.options());
    // Taken before the join, so that the thread's own ending is not counted. stoppedAt is read
    // only after the join, which makes the other thread's write visible.
    auto returnedAt = Clock::now();
    stopper.join();
    ASSERT_TRUE(update) << update.error().message;
    EXPECT_TRUE(update->stopped);
    EXPECT_LT(returnedAt - stoppedAt, 1s);

    // A stop given while not idling ends the next idle at once, and only that one.
    c->stopIdle();
    auto start = Clock::now();
    update = c->idle();
    ASSERT_TRUE(update) << update.error().message;
    EXPECT_TRUE(update->stopped);
    EXPECT_LT(Clock::now() - start, 1s);

    // A new latch is needed: the first has already counted an accepted IDLE, so reached(1) on it
    // would be true before this idle has begun.
    IdleLatch again;
    std::thread deliver([&] {
        if (again.reached(1)) t::lmtpDeliver(env->lmtpSocket, user.email, {t::testMessage("after stops")});
        else c->stopIdle();
    });
    update = c->idle(again.options());
    deliver.join();
    ASSERT_TRUE(update) << update.error().message;
    EXPECT_FALSE(update->stopped);
    EXPECT_EQ(update->exists, 1u);
}

TEST_F(ImapTest, IdleIsRenewedAndStillHearsNews) {
    auto c = login();
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(c->select("INBOX"));
    IdleLatch latch;
    std::thread deliver([&] {
        // Five renewals of 200 ms first.
        if (latch.reached(6)) t::lmtpDeliver(env->lmtpSocket, user.email, {t::testMessage("late")});
        else c->stopIdle();
    });
    IdleOptions opts;
    // The first IDLE and five renewals make six accepted ones, which is what the helper waits for.
    // Five intervals of 200 ms also give the lower bound of 1 s checked below.
    opts.restartInterval = 200ms;
    auto start = Clock::now();
    auto update = c->idle(latch.options(opts));
    deliver.join();
    ASSERT_TRUE(update) << update.error().message;
    EXPECT_EQ(update->exists, 1u);
    EXPECT_GE(Clock::now() - start, 1s);
}

TEST_F(ImapTest, IdleNeedsASelectedMailbox) {
    auto c = login();
    ASSERT_TRUE(c) << c.error().message;
    // Logged in but with nothing selected, idle fails with Invalid at once instead of waiting.
    auto update = c->idle();
    ASSERT_FALSE(update);
    EXPECT_EQ(codeOf(update.error()), ErrorCode::Invalid);
}
