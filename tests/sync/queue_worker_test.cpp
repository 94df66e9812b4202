// The change-queue worker end to end: jobs queued in the store reach the test
// Dovecot; a server that went away is retried on the queue's back-off (on an
// injected clock); claims of another node are left alone while their lease runs.
#include "sync/queue_worker.h"
#include "db/handle.h"
#include "db/outbox.h"
#include "db/users.h"
#include "server_store_fixture.h"
#include "support/current_db.h"
#include "support/support.h"
#include "support/tcp_relay.h"
#include "support/wait.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace quillmar::sync {
namespace {

namespace t = quillmar::test;
using namespace std::chrono_literals;
using Ids = std::vector<int64_t>;

// Whole seconds, so that lease times read back from the database can be compared for equality with
// sums such as t0 + 60s.
sql::Time wallNow() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// Joins a mail server, a store and a settable clock. Tests either start() the worker and wait for
// its loop, or call processOne() themselves to decide exactly when each attempt happens.
class QueueWorkerTest : public testing::ServerStoreTest {
protected:
    void SetUp() override {
        testing::ServerStoreTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so without this
        // check the password would be stored on a half-built fixture.
        if (HasFatalFailure()) return;
        storePassword();
    }

    // The worker signs in with the password kept in the users table, not with the plain one the
    // fixture holds, so it has to be stored encrypted under cfg_ before a job can succeed.
    void storePassword() {
        auto stored = cfg_.encryptPassword(user.password);
        ASSERT_TRUE(stored) << stored.error().message;
        ASSERT_TRUE(db::updateUserPassword(quillmar::test::currentDb(), user.email, *stored));
    }

    // A worker of the named node on the test clock, with a short tick.
    std::unique_ptr<QueueWorker> worker(const std::string& node,
                                        const std::function<void(QueueWorkerOptions&)>& adjust = {}) {
        QueueWorkerOptions o;
        o.nodeID = node;
        o.tick = 50ms;
        // The clock is read anew at each call, so a test passes minutes by assigning to it instead
        // of sleeping. The lambda holds this, so the worker must not outlive the fixture.
        o.clock = [this] { return clock.load(); };
        // Runs after the defaults are set, so a test can override any of them.
        if (adjust) adjust(o);
        return std::make_unique<QueueWorker>(cfg_, std::move(o));
    }

    std::optional<sql::Time> leaseUntil(int64_t id) {
        auto v = db().scalar<std::optional<sql::Time>>("SELECT lease_until FROM imap_outbox WHERE id = ?", {id});
        // A failed query, a missing row and a NULL lease all come back as nullopt.
        return v && *v ? **v : std::nullopt;
    }

    int64_t enqueue(std::string_view op, Ids ids, bool flag = false) {
        auto r = db::enqueueOutbox(db(), user.email, op, ids, flag);
        EXPECT_TRUE(r) << r.error().message;
        // The highest id is the new job as long as nothing else inserts into the queue in between.
        // A failed lookup gives 0.
        auto id = db().scalar<int64_t>("SELECT MAX(id) FROM imap_outbox");
        return id && *id ? **id : 0;
    }

    struct JobRow {
        std::string status;
        int retries = 0;
        std::string error;
    };
    JobRow job(int64_t id) {
        auto row = db().selectOne<std::string, int, std::optional<std::string>>(
            "SELECT status, retries, error FROM imap_outbox WHERE id = ?", {id});
        // A missing row becomes a status no test expects, so a comparison fails with readable text
        // instead of dereferencing nothing.
        if (!row || !*row) return {"(none)", 0, ""};
        return {std::get<0>(**row), std::get<1>(**row), std::get<2>(**row).value_or("")};
    }

    bool done(int64_t id) { return job(id).status == "done"; }

    // Atomic because worker threads read it while the test moves it.
    std::atomic<sql::Time> clock{wallNow()};
};

TEST_P(QueueWorkerTest, QueuedStarAndMoveReachTheServer) {
    save("INBOX", "star me");
    save("INBOX", "archive me");
    ASSERT_NO_FATAL_FAILURE(syncFolder("INBOX"));
    t::LogCapture log;
    auto w = worker("node-a:1");
    // The loop is already running when the jobs are queued, so they have to be found by a later
    // tick of 50ms.
    w->start();
    int64_t star = enqueue(models::kOpSetFlagged, {idOf("star me")}, true);
    int64_t move = enqueue(models::kOpMoveToArchive, {idOf("archive me")});
    ASSERT_TRUE(t::eventually([&] { return done(star) && done(move); }, 30s))
        << job(star).status << " " << job(star).error << " / " << job(move).status << " " << job(move).error;
    EXPECT_EQ(withSubject("INBOX", "star me", {"flagged"}).size(), 1u);
    EXPECT_EQ(withSubject("Archive", "archive me").size(), 1u);
    EXPECT_TRUE(withSubject("INBOX", "archive me").empty());
    // Stopped before the log is read, because the last two messages are written during shutdown.
    w->stop();
    EXPECT_TRUE(log.contains("[outbox] processing job #" + std::to_string(star) + ": set_flagged for " + user.email +
                             " (1 messages, bool=true)"));
    EXPECT_TRUE(log.contains("[outbox] job #" + std::to_string(move) + " completed"));
    EXPECT_TRUE(log.contains("[outbox] worker shutting down"));
    EXPECT_TRUE(log.contains("[outbox] worker stopped gracefully"));
}

TEST_P(QueueWorkerTest, AJobForAServerThatWentAwayIsRetriedOnTheBackOffAndSucceedsWhenItReturns) {
    save("INBOX", "star me");
    ASSERT_NO_FATAL_FAILURE(syncFolder("INBOX"));
    t::TcpRelay relay(env->port);
    // Sends IMAP through the relay, so the connection can be cut and restored while the real
    // server keeps running.
    cfg_.setMailServers({env->host, relay.port(), false}, {env->host, 25, false});
    relay.down();

    auto w = worker("node-a:1");
    // The clock stands still during the attempt, so the pause after the failure is counted from
    // exactly t0.
    const auto t0 = clock.load();
    int64_t id = enqueue(models::kOpSetFlagged, {idOf("star me")}, true);
    // True means that a job was taken, not that it succeeded; the outcome is in the row.
    ASSERT_TRUE(w->processOne());
    auto failed = job(id);
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.retries, 1);
    EXPECT_TRUE(failed.error.starts_with("imap connect: ")) << failed.error;

    // The server is back before the early attempt, so the refusal at 9s can come from the pause
    // alone. The first pause is 10s: t0 + 9s is too soon, t0 + 10s is enough.
    relay.up();
    clock = t0 + 9s;
    EXPECT_FALSE(w->processOne()) << "claimed before its pause was over";
    EXPECT_EQ(job(id).status, "failed");
    clock = t0 + 10s;
    ASSERT_TRUE(w->processOne());
    EXPECT_EQ(job(id).status, "done") << job(id).error;
    EXPECT_EQ(withSubject("INBOX", "star me", {"flagged"}).size(), 1u);
}

TEST_P(QueueWorkerTest, AnotherNodesClaimIsLeftAloneWhileItsLeaseRuns) {
    save("INBOX", "star me");
    ASSERT_NO_FATAL_FAILURE(syncFolder("INBOX"));
    int64_t id = enqueue(models::kOpSetFlagged, {idOf("star me")}, true);
    // node-a claims the job and is killed before it answers.
    const auto t0 = clock.load();
    // Claimed straight through the store, so the row is in processing with nobody working on it.
    // The lease ends at t0 + 15min, which makes 60s too early for a takeover and 16min late
    // enough.
    auto claimed = db::claimNextOutboxJob(db(), db::OutboxClaim{"node-a:1", t0, 15min});
    ASSERT_TRUE(claimed && *claimed);

    {
        // Set before start(), which looks for orphaned jobs as it begins.
        clock = t0 + 60s;
        t::LogCapture log;
        auto b = worker("node-b:1");
        b->start();
        EXPECT_FALSE(log.contains("orphaned"));
        EXPECT_FALSE(b->processOne());
        b->stop();
        EXPECT_EQ(job(id).status, "processing");
        EXPECT_TRUE(withSubject("INBOX", "star me", {"flagged"}).empty());
    }

    // Once the lease has run out, the next node to start takes it over.
    clock = t0 + 16min;
    t::LogCapture log;
    auto b = worker("node-b:1");
    b->start();
    EXPECT_TRUE(log.contains("[outbox] requeued 1 orphaned jobs from previous run"));
    ASSERT_TRUE(t::eventually([&] { return done(id); }, 30s)) << job(id).status << " " << job(id).error;
    // Being taken over is not a failed attempt, so it uses up none of the job's retries.
    EXPECT_EQ(job(id).retries, 0);
    EXPECT_EQ(withSubject("INBOX", "star me", {"flagged"}).size(), 1u);
    b->stop();
}

// A job that runs past its first lease keeps renewing it, so a node that
// starts meanwhile does not take it for an orphan and run it twice.
TEST_P(QueueWorkerTest, ARunningJobKeepsItsLeaseAlive) {
    save("INBOX", "star me");
    ASSERT_NO_FATAL_FAILURE(syncFolder("INBOX"));
    t::TcpRelay relay(env->port);
    cfg_.setMailServers({env->host, relay.port(), false}, {env->host, 25, false});
    relay.hold();  // the server is slow to answer
    // Renewal is paced in real time, every 20ms, while the lease end is worked out from the test
    // clock. Moving that clock is therefore enough to make the next renewal write a new end.
    auto a = worker("node-a:1", [](QueueWorkerOptions& o) {
        o.lease = 60s;
        o.leaseRenewal = 20ms;
    });
    int64_t id = enqueue(models::kOpSetFlagged, {idOf("star me")}, true);
    const auto t0 = clock.load();
    // processOne() blocks while the relay holds the answer, so it needs a thread of its own.
    std::thread running([&] { EXPECT_TRUE(a->processOne()); });
    ASSERT_TRUE(t::eventually([&] { return job(id).status == "processing"; }));
    EXPECT_EQ(leaseUntil(id), t0 + 60s);

    clock = t0 + 10min;  // long past the first lease
    // The first lease ended at t0 + 1min, so the orphan check must wait until a renewal has
    // written 10min + 60s = t0 + 11min. Checked sooner, the job would count as abandoned.
    ASSERT_TRUE(t::eventually([&] { return leaseUntil(id) == t0 + 11min; }));
    auto n = db::requeueOrphanedJobs(db(), "node-b:1", clock.load());
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 0);

    relay.release();
    running.join();
    EXPECT_EQ(job(id).status, "done") << job(id).error;
    EXPECT_EQ(withSubject("INBOX", "star me", {"flagged"}).size(), 1u);
}

// A star reached the server but its outcome could not be written; the user
// unstarred meanwhile. The star is never carried out again over the unstar,
// and it is not reported as completed.
TEST_P(QueueWorkerTest, AStarWhoseOutcomeWasLostNeverReplaysOverALaterUnstar) {
    save("INBOX", "star me");
    ASSERT_NO_FATAL_FAILURE(syncFolder("INBOX"));
    const int64_t msg = idOf("star me");
    // The trigger refuses the change to done for a star alone (bool_val = 1). The claim before it
    // is still written, so the job runs on the server and then sticks in processing.
    if (sqlite())
        mustExec(
            "CREATE TRIGGER lose_outcome BEFORE UPDATE ON imap_outbox WHEN NEW.status = 'done' AND OLD.bool_val = 1 "
            "BEGIN SELECT RAISE(ABORT, 'database node went away'); END");
    else
        mustExec(
            "CREATE TRIGGER lose_outcome BEFORE UPDATE ON imap_outbox FOR EACH ROW "
            "IF NEW.status = 'done' AND OLD.bool_val = 1 THEN "
            "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'database node went away'; END IF");
    auto a = worker("node-a:1");
    const auto t0 = clock.load();
    int64_t star = enqueue(models::kOpSetFlagged, {msg}, true);
    {
        t::LogCapture log;
        ASSERT_TRUE(a->processOne());
        EXPECT_TRUE(log.contains("[outbox] failed to mark job #" + std::to_string(star) + " as done: "));
        EXPECT_FALSE(log.contains("[outbox] job #" + std::to_string(star) + " completed"));
    }
    EXPECT_EQ(job(star).status, "processing");
    EXPECT_EQ(withSubject("INBOX", "star me", {"flagged"}).size(), 1u);
    // Dropped before the later steps, since the star's row must be able to reach done at the end.
    mustExec("DROP TRIGGER lose_outcome");

    int64_t unstar = enqueue(models::kOpSetFlagged, {msg}, false);
    // The star's row is still under its lease, so this call takes the unstar.
    ASSERT_TRUE(a->processOne());
    EXPECT_EQ(job(unstar).status, "done") << job(unstar).error;
    EXPECT_TRUE(withSubject("INBOX", "star me", {"flagged"}).empty());

    // After the lease another node takes the abandoned star back.
    clock = t0 + 16min;
    auto b = worker("node-b:1");
    // This node is never started, so processOne() itself has to deal with the expired claim. Its
    // result is not checked; what counts is that the row ends as done while the flag stays off.
    b->processOne();
    EXPECT_EQ(job(star).status, "done");
    EXPECT_TRUE(withSubject("INBOX", "star me", {"flagged"}).empty()) << "the star ran again over the unstar";
}

// A message moved by a job is addressed where it now lies: a star after an
// archive reaches the copy in the archive, on a server that answers the
// move with the new UIDs, on one without MOVE, and on one without UIDPLUS.
TEST_P(QueueWorkerTest, AStarAfterAnArchiveReachesTheArchivedCopy) {
    for (const auto& s : servers()) {
        SCOPED_TRACE(s.name);
        use(s);
        // Repeated after each switch of server, so the stored password belongs to the account now
        // in use.
        storePassword();
        const bool bare = s.port == env->barePort;
        save("INBOX", "archive then star");
        ASSERT_NO_FATAL_FAILURE(syncFolder("INBOX"));
        const int64_t msg = idOf("archive then star");
        auto w = worker("node-a:1");
        // Both jobs are queued while the message still lies in INBOX. The star therefore has to
        // find the new place when it runs, after the older archive job has moved the message.
        int64_t archive = enqueue(models::kOpMoveToArchive, {msg});
        int64_t star = enqueue(models::kOpSetFlagged, {msg}, true);
        ASSERT_TRUE(w->processOne());
        ASSERT_TRUE(w->processOne());
        EXPECT_EQ(job(archive).status, "done") << job(archive).error;
        EXPECT_EQ(job(star).status, "done") << job(star).error;
        const std::string archived = bare ? "Archives" : "Archive";
        EXPECT_EQ(withSubject(archived, "archive then star", {"flagged"}).size(), 1u);
        EXPECT_TRUE(mappingCurrent(msg, archived));
        // Empties the queue so that the next server starts without rows from this one.
        mustExec("DELETE FROM imap_outbox");
    }
}

// A change for a message whose server place is no longer known fails with
// the reason, so that it is seen, instead of ending done with no effect.
TEST_P(QueueWorkerTest, AChangeForAMessageWithNoKnownPlaceFailsWithTheReason) {
    save("INBOX", "gone");
    ASSERT_NO_FATAL_FAILURE(syncFolder("INBOX"));
    const int64_t msg = idOf("gone");
    struct Case {
        const char* what;
        const char* arrange;
        std::string_view op;
    } cases[] = {
        {"star, only a former place", "UPDATE message_mailboxes SET is_current = 0 WHERE message_id = ?",
         models::kOpSetFlagged},
        {"read, only a former place", "UPDATE message_mailboxes SET is_current = 0 WHERE message_id = ?",
         models::kOpSetSeen},
        {"archive, only a former place", "UPDATE message_mailboxes SET is_current = 0 WHERE message_id = ?",
         models::kOpMoveToArchive},
        {"star, no UID known", "UPDATE message_mailboxes SET uid = 0, is_current = 1 WHERE message_id = ?",
         models::kOpSetFlagged},
        {"trash, no mapping at all", "DELETE FROM message_mailboxes WHERE message_id = ?", models::kOpMoveToTrash},
    };
    auto w = worker("node-a:1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mustExec(c.arrange, {msg});
        int64_t id = enqueue(c.op, {msg}, true);
        // The clock does not move between cases, so the failed jobs of earlier ones are still in
        // their pause and the new job is the one taken.
        ASSERT_TRUE(w->processOne());
        auto row = job(id);
        EXPECT_EQ(row.status, "failed");
        EXPECT_NE(row.error.find("no known place on the server"), std::string::npos) << row.error;
        EXPECT_NE(row.error.find(std::to_string(msg)), std::string::npos) << row.error;
    }
    // The refused archive and trash jobs must have left the message where it was.
    EXPECT_EQ(withSubject("INBOX", "gone").size(), 1u);
    EXPECT_TRUE(withSubject("INBOX", "gone", {"flagged"}).empty());
}

TEST_P(QueueWorkerTest, JobsThatCannotRunFailWithTheirReasonUntilTheFifthAttempt) {
    struct Case {
        const char* what;
        std::string email;
        std::string op;
        std::string error;
    } cases[] = {
        {"no such user", "nobody@example.test", std::string(models::kOpSetSeen), "user not found: nobody@example.test"},
        {"unknown operation", user.email, "frobnicate", "unknown op: frobnicate"},
    };
    auto w = worker("node-a:1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mustExec("DELETE FROM imap_outbox");
        // Not the enqueue() helper, which files each job under the fixture's own user.
        ASSERT_TRUE(db::enqueueOutbox(db(), c.email, c.op, Ids{1}, false));
        auto id = db().scalar<int64_t>("SELECT MAX(id) FROM imap_outbox");
        ASSERT_TRUE(id && *id);
        const auto t0 = clock.load();
        for (int attempt = 1; attempt <= 5; ++attempt) {
            // Steps of 1000s outlast the pause after each failure: the first attempt runs at t0 +
            // 1000s, the fifth at t0 + 5000s.
            clock = t0 + std::chrono::seconds(1000 * attempt);
            ASSERT_TRUE(w->processOne()) << "attempt " << attempt;
            EXPECT_EQ(job(**id).error, c.error);
            EXPECT_EQ(job(**id).retries, attempt);
        }
        // Far beyond any pause seen so far, so the refusal comes from the limit on attempts.
        clock = t0 + 100000s;
        EXPECT_FALSE(w->processOne()) << "a sixth attempt";
        EXPECT_EQ(job(**id).status, "failed");
    }

    // The unknown operation's row has used its five attempts and cannot be claimed again, so the
    // next processOne() takes the job queued here.
    mustExec("UPDATE users SET encrypted_password = 'not a stored password' WHERE email = ?", {user.email});
    int64_t id = enqueue(models::kOpSetSeen, {1});
    ASSERT_TRUE(w->processOne());
    EXPECT_TRUE(job(id).error.starts_with("decrypt password: ")) << job(id).error;
}

TEST_P(QueueWorkerTest, MaintenanceHoldsQueuedJobsUntilItEnds) {
    // An empty id list needs no message on the server, yet the job still ends as done.
    int64_t id = enqueue(models::kOpSetSeen, {});
    auto w = worker("node-a:1");
    db::setMaintenance(true);
    // Checked without a fatal assertion, which would leave the test with maintenance still
    // switched on.
    EXPECT_FALSE(w->processOne());
    EXPECT_EQ(job(id).status, "pending");
    db::setMaintenance(false);
    EXPECT_TRUE(w->processOne());
    EXPECT_EQ(job(id).status, "done") << job(id).error;
}

// A stop that gives up while a job still runs never leaves the loop to
// itself: its thread goes to the task group the application waits for, or,
// without one, stop() waits for the job.
TEST_P(QueueWorkerTest, AStopThatTimesOutLeavesTheRunningJobToBeWaitedFor) {
    save("INBOX", "star me");
    ASSERT_NO_FATAL_FAILURE(syncFolder("INBOX"));
    for (const bool withGroup : {true, false}) {
        SCOPED_TRACE(withGroup ? "with a task group" : "without one");
        t::TcpRelay relay(env->port);
        cfg_.setMailServers({env->host, relay.port(), false}, {env->host, 25, false});
        relay.hold();  // the job hangs on the server's answer
        auto tasks = std::make_shared<TaskGroup>();
        auto w = worker("node-a:1", [&](QueueWorkerOptions& o) {
            if (withGroup) o.tasks = tasks;
        });
        int64_t id = enqueue(models::kOpSetFlagged, {idOf("star me")}, true);
        w->start();
        // The stop must meet a job that is already running; an idle worker could end within the
        // 20ms.
        ASSERT_TRUE(t::eventually([&] { return job(id).status == "processing"; }));
        t::LogCapture log;
        std::atomic<bool> doneAtStop{false};
        // Without a task group stop() blocks until the job ends, and the job ends after this
        // thread releases the relay, so stop() needs another thread.
        std::jthread stopper([&] {
            w->stop(20ms);
            doneAtStop = done(id);
        });
        if (withGroup) {
            // Joined while the relay still holds the answer, which shows that stop() returned
            // without the job having finished.
            stopper.join();
            EXPECT_FALSE(doneAtStop);
            auto records = tasks->list();
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].name, "outbox worker");
            EXPECT_EQ(records[0].state, TaskState::Running);
            relay.release();
            // Closing the group waits for the handed-over thread, so the job's row can be read as
            // done straight afterwards.
            EXPECT_EQ(tasks->close(30s), std::vector<std::string>{});
            EXPECT_TRUE(done(id)) << job(id).error;
            EXPECT_EQ(tasks->list()[0].state, TaskState::Done);
        } else {
            // Releasing before the timeout is logged could let the job finish within the 20ms, and
            // the wait beyond the limit would go untested.
            EXPECT_TRUE(t::eventually([&] { return log.contains("[outbox] worker stop timed out after 20ms"); }));
            relay.release();
            stopper.join();
            EXPECT_TRUE(doneAtStop) << job(id).error;
        }
    }
}

// Runs each test on both database engines, which is why the trigger above comes in two dialects.
QM_ON_BOTH_ENGINES(QueueWorkerTest);

}  // namespace
}  // namespace quillmar::sync
