// IDLE: woken by new mail, by expunges, by a stop from another thread, and
// renewed on schedule.
#include "imap_fixture.h"

#include <thread>

using namespace quillmar::imap;
using quillmar::imap::testing::ImapTest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace t = quillmar::test;

TEST_F(ImapTest, IdleReturnsWhenMailIsDelivered) {
    auto c = login();
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(c->select("INBOX"));
    std::thread deliver([&] {
        std::this_thread::sleep_for(300ms);
        t::lmtpDeliver(env->lmtpSocket, user.email, {t::testMessage("pushed")});
    });
    auto start = Clock::now();
    auto update = c->idle();
    deliver.join();
    ASSERT_TRUE(update) << update.error().message;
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
    std::thread remove([&] {
        std::this_thread::sleep_for(300ms);
        t::doveadmCommand(env->conf, {"expunge", "-u", user.email, "mailbox", "INBOX", "uid", "2"});
    });
    auto update = c->idle();
    remove.join();
    ASSERT_TRUE(update) << update.error().message;
    EXPECT_EQ(update->expunged, (std::vector<uint32_t>{2}));
    EXPECT_EQ(c->selected()->exists, 2u);
}

TEST_F(ImapTest, StopEndsIdleAtOnceFromAnotherThread) {
    auto c = login();
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(c->select("INBOX"));
    Clock::time_point stoppedAt;
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stoppedAt = Clock::now();
        c->stopIdle();
    });
    auto update = c->idle();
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

    std::thread deliver([&] {
        std::this_thread::sleep_for(300ms);
        t::lmtpDeliver(env->lmtpSocket, user.email, {t::testMessage("after stops")});
    });
    update = c->idle();
    deliver.join();
    ASSERT_TRUE(update) << update.error().message;
    EXPECT_FALSE(update->stopped);
    EXPECT_EQ(update->exists, 1u);
}

TEST_F(ImapTest, IdleIsRenewedAndStillHearsNews) {
    auto c = login();
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(c->select("INBOX"));
    std::thread deliver([&] {
        std::this_thread::sleep_for(1200ms);  // several renewals of 200 ms first
        t::lmtpDeliver(env->lmtpSocket, user.email, {t::testMessage("late")});
    });
    IdleOptions opts;
    opts.restartInterval = 200ms;
    auto start = Clock::now();
    auto update = c->idle(opts);
    deliver.join();
    ASSERT_TRUE(update) << update.error().message;
    EXPECT_EQ(update->exists, 1u);
    EXPECT_GE(Clock::now() - start, 1s);
}

TEST_F(ImapTest, IdleNeedsASelectedMailbox) {
    auto c = login();
    ASSERT_TRUE(c) << c.error().message;
    auto update = c->idle();
    ASSERT_FALSE(update);
    EXPECT_EQ(codeOf(update.error()), ErrorCode::Invalid);
}
