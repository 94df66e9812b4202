// A first synchronisation killed outright in the middle (a crash, an OOM kill)
// and run again: whatever the rows it left, the rerun ends with each message
// stored once and mapped once. The sync runs in a forked child so that the
// kill is real; the child does nothing but open its own connection and sync.
#include "db/connect.h"
#include "db/handle.h"
#include "db/store_fixture.h"
#include "support/dovecot.h"
#include "sync/full_sync.h"
#include "sync/imap_connect.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmar::sync {
namespace {

namespace t = quillmar::test;

// Enough that the sync is far from done at its first checkpoint (200).
constexpr int kMessages = 600;

struct Position {
    int64_t highestUID = 0;
    std::optional<int64_t> lowestUnsynced;
};

class FullSyncKill : public t::StoreTest {
protected:
    EngineContext engine_;  // this test's own tracker and user locks
    void SetUp() override {
        t::StoreTest::SetUp();
        if (HasFatalFailure()) return;
        env = &t::requireDovecot();
        user = t::freshDovecotUser("fullsynckill");
        addUser(user.email);
        cfg_.mailCAFile = env->caFile;
        cfg_.setMailServers({env->host, env->port, false}, {env->host, 25, false});
        // Every tenth message has no Message-ID: a rerun can find those only
        // by the mapping the killed run left behind.
        std::vector<std::string> mail;
        for (int i = 1; i <= kMessages; ++i) {
            std::string m = "From: sender" + std::to_string(i % 13) + "@example.test\r\nTo: " + user.email +
                            "\r\nSubject: kill test " + std::to_string(i) +
                            "\r\nDate: Tue, 05 Mar 2024 10:00:00 +0000\r\n";
            if (i % 10 != 0) m += "Message-ID: <kill." + std::to_string(i) + "." + user.email + ">\r\n";
            mail.push_back(m + "\r\nBody " + std::to_string(i) + ".\r\n");
        }
        t::lmtpDeliver(env->lmtpSocket, user.email, mail);
    }

    std::optional<Position> position() {
        auto row = db().selectOne<int64_t, std::optional<int64_t>>(
            "SELECT COALESCE(highest_uid, 0), lowest_unsynced_uid FROM sync_state WHERE email = ? AND mailbox = 'INBOX'",
            {user.email});
        if (!row || !*row) return std::nullopt;
        return Position{std::get<0>(**row), std::get<1>(**row)};
    }

    // Forks a child that runs the full sync on a connection of its own; the
    // parent watches the folder's sync state and kills the child at the first
    // position `stop` accepts. Returns the position the kill happened at.
    std::optional<Position> killedRun(const std::function<bool(const Position&)>& stop) {
        // The child must not share the parent's open database connections.
        db_->close();
        const pid_t pid = ::fork();
        if (pid == 0) {
            bool ok = db::connect(cfg_).has_value() && fullSync(engine_, user.email, user.password, cfg_).has_value();
            ::_exit(ok ? 0 : 1);
        }
        EXPECT_GT(pid, 0);
        auto reopened = db::connect(cfg_);
        EXPECT_TRUE(reopened) << reopened.error().message;
        db_ = db::poolIfConnected();
        if (pid <= 0 || !reopened) return std::nullopt;

        std::optional<Position> at;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto p = position(); p && stop(*p)) {
                ::kill(pid, SIGKILL);
                at = p;
                break;
            }
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ADD_FAILURE() << "the sync ended before the kill point, status " << status;
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!at) ::kill(pid, SIGKILL);
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        EXPECT_TRUE(at) << "no kill point within the time limit";
        return at;
    }

    // After the rerun: one message row per UID, one mapping, current, per message.
    void expectEachMessageOnce() {
        const std::string e = user.email;
        EXPECT_EQ(count("messages", "email = ?", {e}), kMessages);
        EXPECT_EQ(count("message_mailboxes", "email = ? AND mailbox = 'INBOX' AND is_current = 1", {e}), kMessages);
        EXPECT_EQ(count("message_mailboxes", "email = ?", {e}), kMessages);
        EXPECT_EQ(
            count("(SELECT DISTINCT uid FROM message_mailboxes WHERE email = ? AND is_current = 1) u", "1=1", {e}),
            kMessages);
        EXPECT_EQ(count("messages m",
                        "m.email = ? AND (SELECT COUNT(*) FROM message_mailboxes mm WHERE mm.email = m.email AND "
                        "mm.message_id = m.id AND mm.is_current = 1) <> 1",
                        {e}),
                  0);
        EXPECT_EQ(count("message_flags", "email = ?", {e}), kMessages);
        auto p = position();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->highestUID, kMessages);
        EXPECT_FALSE(p->lowestUnsynced) << *p->lowestUnsynced;
    }

    const t::DovecotEnv* env = nullptr;
    t::DovecotUser user;
};

TEST_P(FullSyncKill, AfterTheFirstCheckpoint) {
    auto at = killedRun([](const Position& p) { return p.highestUID > 0; });
    ASSERT_TRUE(at);
    // The kill came between checkpoints: some messages stored, not all.
    const int64_t stored = count("messages", "email = ?", {user.email});
    EXPECT_GE(stored, at->highestUID);
    EXPECT_LT(stored, kMessages);

    ASSERT_TRUE(fullSync(engine_, user.email, user.password, cfg_));
    expectEachMessageOnce();
}

TEST_P(FullSyncKill, BeforeTheFirstCheckpoint) {
    // The opening write is there (position 0, the marker set), no checkpoint yet.
    auto at = killedRun([](const Position&) { return true; });
    ASSERT_TRUE(at);
    EXPECT_EQ(at->highestUID, 0);
    EXPECT_TRUE(at->lowestUnsynced);
    EXPECT_LT(count("messages", "email = ?", {user.email}), kMessages);

    ASSERT_TRUE(fullSync(engine_, user.email, user.password, cfg_));
    expectEachMessageOnce();
}

QM_ON_BOTH_ENGINES(FullSyncKill);

}  // namespace
}  // namespace quillmar::sync
