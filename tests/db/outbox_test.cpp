/*
 * Checks the queue of mail changes kept in the imap_outbox table: jobs are enqueued, claimed,
 * marked done or failed, put back and cleaned up. States that would take minutes or days to arise
 * are written straight into the rows with SQL, and the next claim and the row's status then show
 * how the queue treats them. A claim moves its row to processing, so the order of claims within a
 * test is part of what is tested. The base fixture claims with an empty node name on the system
 * clock, while the derived one passes a node, a time and a ten-minute lease, so its tests move
 * through time without waiting.
 */
#include "db/outbox.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <functional>

using namespace quillmar;
using namespace std::chrono_literals;

namespace {

// The clock the queue worker reads.
sql::Time wallNow() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

const std::string kAnn = "ann@example.com";
const std::string kBob = "bob@example.com";

// Cut to whole seconds, so that a time written to a column and read back can be compared for
// equality, as BackOffRunsOnTheClaimsClock does with done_at.
sql::Time now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

class OutboxStore : public test::StoreTest {
protected:
    int64_t enqueue(const std::string& email, std::string_view op,
                    const std::optional<std::vector<int64_t>>& ids = std::vector<int64_t>{1}, bool flag = false) {
        auto r = db::enqueueOutbox(db(), email, op, ids, flag);
        EXPECT_TRUE(r) << r.error().message;
        // The new row is found as the one with the highest id. That holds while ids grow and
        // nothing else inserts between the two statements.
        auto id = db().scalar<int64_t>("SELECT MAX(id) FROM imap_outbox");
        return id && *id ? **id : 0;
    }

    // Rows enqueued in quick succession can share one second of created_at, so tests that depend
    // on age write it themselves.
    void setCreated(int64_t id, sql::Time at) {
        mustExec("UPDATE imap_outbox SET created_at = ? WHERE id = ?", {at, id});
    }

    // Gives no lease, so the default of OutboxClaim applies. An error counts as a test failure
    // here and then looks like an empty queue, which is why a test that expects an error calls
    // claimNextOutboxJob directly.
    std::optional<models::OutboxJob> claim() {
        auto r = db::claimNextOutboxJob(db(), db::OutboxClaim{"", wallNow()});
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : std::nullopt;
    }

    // 0 stands for no job, so a comparison with the id of an enqueued job fails when nothing was
    // claimed.
    int64_t claimedID() {
        auto job = claim();
        return job ? job->id : 0;
    }

    // "(none)" means the row is missing or could not be read. The cleanup test uses it to see that
    // a row was deleted.
    std::string status(int64_t id) {
        auto s = db().scalar<std::string>("SELECT status FROM imap_outbox WHERE id = ?", {id});
        return s && *s ? **s : "(none)";
    }

    // Whether a failed job with that many failures is claimed when its last
    // attempt began `ago` seconds before the database's clock. A run that the
    // clock's second ticked through is repeated, so the answer is exact.
    bool claimableAfter(int64_t id, int retries, int ago) {
        // The tries are bounded, so a database whose clock moves on during each of them fails the
        // test instead of hanging it.
        for (int attempt = 0; attempt < 10; ++attempt) {
            auto before = db().scalar<sql::Value>("SELECT NOW()");
            // The row is written anew on each try, because a successful claim in the try before
            // has left it processing.
            mustExec(
                "UPDATE imap_outbox SET status = 'failed', retries = ?, "
                "started_at = DATE_SUB(NOW(), INTERVAL ? SECOND) WHERE id = ?",
                {retries, ago, id});
            // The attempt's start came from the database's NOW() while the claim reads wallNow(),
            // so the answer relies on both clocks showing the same second.
            int64_t got = claimedID();
            auto after = db().scalar<sql::Value>("SELECT NOW()");
            EXPECT_TRUE(before && after);
            if (before && after && *before == *after) return got == id;
        }
        ADD_FAILURE() << "the clock ticked during every try";
        return false;
    }
};

// A missing list is stored as null and an empty one as [], but both come back from the claim as an
// empty vector, so whoever runs the job cannot tell them apart.
TEST_P(OutboxStore, EnqueueStoresTheListAsJSONAndClaimReturnsIt) {
    struct Case {
        const char* what;
        std::optional<std::vector<int64_t>> ids;
        const char* stored;
        std::vector<int64_t> claimed;
    } cases[] = {
        {"a list", std::vector<int64_t>{3, 1, 2}, "[3,1,2]", {3, 1, 2}},
        {"no list", std::nullopt, "null", {}},
        {"an empty list", std::vector<int64_t>{}, "[]", {}},
    };
    for (const auto& c : cases) {
        int64_t id = enqueue(kAnn, models::kOpEmptyTrash, c.ids, true);
        auto stored = db().selectOne<std::string, std::string, std::string, bool, int>(
            "SELECT message_ids, status, op, bool_val, retries FROM imap_outbox WHERE id = ?", {id});
        ASSERT_TRUE(stored && *stored) << c.what;
        EXPECT_EQ(**stored, std::make_tuple(std::string(c.stored), std::string("pending"),
                                            std::string(models::kOpEmptyTrash), true, 0))
            << c.what;

        // The claimed job stays processing, so the claim of the next round can meet no pending row
        // but its own.
        auto job = claim();
        ASSERT_TRUE(job) << c.what;
        EXPECT_EQ(job->id, id);
        EXPECT_EQ(job->email, kAnn);
        EXPECT_EQ(job->op, models::kOpEmptyTrash);
        EXPECT_EQ(job->messageIDs, c.claimed) << c.what;
        EXPECT_TRUE(job->flagValue);
        EXPECT_EQ(job->retries, 0);
        // The claim leaves the job's status field empty; the new status has to be read from the
        // row.
        EXPECT_TRUE(job->status.empty());
        EXPECT_EQ(status(id), "processing");
        auto started =
            db().scalar<int64_t>("SELECT COUNT(*) FROM imap_outbox WHERE id = ? AND started_at IS NOT NULL", {id});
        EXPECT_EQ(started->value_or(0), 1);
    }
}

// Ids rise from newest to oldest while created_at falls (t - 10 s, t - 20 s, t - 30 s), so a claim
// that went by id alone would return the jobs in the reverse order and fail.
TEST_P(OutboxStore, ClaimsOldestFirstThenByOrderMade) {
    auto t = now();
    int64_t newest = enqueue(kAnn, models::kOpSetSeen, std::vector<int64_t>{1});
    int64_t middle = enqueue(kBob, models::kOpSetSeen, std::vector<int64_t>{2});
    int64_t oldest = enqueue(kAnn, models::kOpSetSeen, std::vector<int64_t>{3});
    setCreated(newest, t - 10s);
    setCreated(middle, t - 20s);
    setCreated(oldest, t - 30s);
    EXPECT_EQ(claimedID(), oldest);
    EXPECT_EQ(claimedID(), middle);
    EXPECT_EQ(claimedID(), newest);
    // All three rows are processing by now, and a running claim is not handed out a second time.
    EXPECT_FALSE(claim());

    // Two changes within one second run in the order they were made.
    int64_t first = enqueue(kAnn, models::kOpSetFlagged, std::vector<int64_t>{7}, true);
    int64_t second = enqueue(kAnn, models::kOpSetFlagged, std::vector<int64_t>{8}, false);
    // With equal created_at values the age no longer decides, and the job enqueued first has to
    // win the tie.
    setCreated(first, t);
    setCreated(second, t);
    EXPECT_EQ(claimedID(), first);
    EXPECT_EQ(claimedID(), second);
}

// A flag change that a later change of the same flag of the same message
// overtook is never carried out: whether it waits for its first attempt, for
// a retry, or was left by a node that could not record its outcome. Only the
// messages the later change names are left out.
TEST_P(OutboxStore, AChangeOvertakenByALaterChangeOfTheSameFlagIsNotRun) {
    // The states below are set against this time, but claim() reads the clock again. Offsets of a
    // minute and an hour leave enough room for the seconds between.
    const auto t = wallNow();
    using Ids = std::vector<int64_t>;
    struct Change {
        std::string email;
        std::string_view op;
        Ids ids;
        bool flag;
    };
    struct Case {
        const char* what;
        const char* earlierState;  // "pending", "failed" (past its pause) or "abandoned" (lease over)
        Change earlier;
        Change later;
        // "done" marks the later change as carried out; "pending" leaves it as enqueued, so the
        // same claim can go on to it.
        const char* laterState;
        Ids claimedOfEarlier;  // empty: the earlier change is not run and ends done
    } cases[] = {
        {"unstar after star, done",
         "abandoned",
         {kAnn, models::kOpSetFlagged, {7}, true},
         {kAnn, models::kOpSetFlagged, {7}, false},
         "done",
         {}},
        {"unstar after star, waiting",
         "pending",
         {kAnn, models::kOpSetFlagged, {7}, true},
         {kAnn, models::kOpSetFlagged, {7}, false},
         "pending",
         {}},
        {"star again after a failed star",
         "failed",
         {kAnn, models::kOpSetFlagged, {7}, true},
         {kAnn, models::kOpSetFlagged, {7}, true},
         "done",
         {}},
        {"part of a bulk read overtaken",
         "abandoned",
         {kAnn, models::kOpSetSeen, {1, 2, 3}, true},
         {kAnn, models::kOpSetSeen, {2}, false},
         "done",
         {1, 3}},
        {"another flag of the message",
         "abandoned",
         {kAnn, models::kOpSetFlagged, {7}, true},
         {kAnn, models::kOpSetSeen, {7}, false},
         "done",
         {7}},
        {"the same flag of another message",
         "abandoned",
         {kAnn, models::kOpSetFlagged, {7}, true},
         {kAnn, models::kOpSetFlagged, {8}, false},
         "done",
         {7}},
        {"another user's message of the same id",
         "abandoned",
         {kAnn, models::kOpSetFlagged, {7}, true},
         {kBob, models::kOpSetFlagged, {7}, false},
         "done",
         {7}},
        {"a move is not a flag change",
         "abandoned",
         {kAnn, models::kOpMoveToArchive, {7}, false},
         {kAnn, models::kOpMoveToArchive, {7}, false},
         "done",
         {7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A row left from the case before could be claimed, or could overtake this case's change,
        // so each case starts with an empty table.
        mustExec("DELETE FROM imap_outbox");
        int64_t earlier = enqueue(c.earlier.email, c.earlier.op, c.earlier.ids, c.earlier.flag);
        int64_t later = enqueue(c.later.email, c.later.op, c.later.ids, c.later.flag);
        // One failure asks for a pause of 10 s, and the attempt began 3600 s ago, so the job is
        // due for its retry.
        if (std::string_view(c.earlierState) == "failed")
            mustExec("UPDATE imap_outbox SET status = 'failed', retries = 1, started_at = ? WHERE id = ?",
                     {t - 3600s, earlier});
        // The lease ended 60 s ago under another node's name, so this claim may take the job back.
        if (std::string_view(c.earlierState) == "abandoned")
            mustExec(
                "UPDATE imap_outbox SET status = 'processing', started_at = ?, claimed_by = 'dead:1', "
                "lease_until = ? WHERE id = ?",
                {t - 3600s, t - 60s, earlier});
        if (std::string_view(c.laterState) == "done")
            mustExec("UPDATE imap_outbox SET status = 'done', done_at = ? WHERE id = ?", {t, later});

        auto job = claim();
        // With no message left to change, the claim itself turns the earlier job to done without
        // handing it out. It then returns the later change if that is still pending, and nothing
        // if that is done.
        if (c.claimedOfEarlier.empty()) {
            EXPECT_EQ(status(earlier), "done");
            if (std::string_view(c.laterState) == "pending") {
                ASSERT_TRUE(job);
                EXPECT_EQ(job->id, later);
            } else {
                EXPECT_FALSE(job) << "claimed job #" << job->id;
            }
            continue;
        }
        ASSERT_TRUE(job);
        EXPECT_EQ(job->id, earlier);
        // In the bulk case messages 1, 2 and 3 were to be marked and the later change names 2, so
        // the job comes back with 1 and 3. In the other cases that get here the list is unchanged.
        EXPECT_EQ(job->messageIDs, c.claimedOfEarlier);
        EXPECT_EQ(status(earlier), "processing");
    }
}

// While another node carries out a flag change, a later change of the same
// flag of the same message waits for it, so that the two never reach the
// server in the wrong order. A claim of the claiming node itself is one whose
// outcome it failed to record (it runs one job at a time) and holds nothing back.
TEST_P(OutboxStore, ALaterChangeOfTheSameFlagWaitsForTheRunningOne) {
    const auto t = wallNow();
    // The first and third job change the same flag of message 7. The one between concerns message
    // 8 and shows that the wait is per message and does not stop the queue.
    int64_t star = enqueue(kAnn, models::kOpSetFlagged, std::vector<int64_t>{7}, true);
    int64_t other = enqueue(kAnn, models::kOpSetFlagged, std::vector<int64_t>{8}, true);
    int64_t unstar = enqueue(kAnn, models::kOpSetFlagged, std::vector<int64_t>{7}, false);
    // All claims are made at the same time t with a ten-minute lease, so no lease runs out during
    // the test and the node name alone makes the difference.
    auto claimAs = [&](const char* node) {
        auto r = db::claimNextOutboxJob(db(), db::OutboxClaim{node, t, 10min});
        EXPECT_TRUE(r) << r.error().message;
        return r && *r ? (*r)->id : 0;
    };
    // node-a is carrying out the star.
    mustExec(
        "UPDATE imap_outbox SET status = 'processing', claimed_by = 'node-a:1', started_at = ?, "
        "lease_until = ? WHERE id = ?",
        {t, t + 10min, star});
    EXPECT_EQ(claimAs("node-b:1"), other);
    // The unstar is the one pending job left, so 0 means that it was held back and not that the
    // queue was empty.
    EXPECT_EQ(claimAs("node-b:1"), 0) << "the unstar ran while the star was still on its way";
    // The star is still processing under node-a's own name, which does not hold back node-a's next
    // claim.
    EXPECT_EQ(claimAs("node-a:1"), unstar);
    ASSERT_TRUE(db::markOutboxDone(db(), unstar, "node-a:1", t));
    EXPECT_EQ(status(star), "processing") << "a running claim is not collapsed under its node";

    // The second half shows the other way out of the wait: once node-a records the star as done,
    // node-b gets the unstar that it was refused just before.
    mustExec("DELETE FROM imap_outbox");
    star = enqueue(kAnn, models::kOpSetFlagged, std::vector<int64_t>{7}, true);
    unstar = enqueue(kAnn, models::kOpSetFlagged, std::vector<int64_t>{7}, false);
    mustExec(
        "UPDATE imap_outbox SET status = 'processing', claimed_by = 'node-a:1', started_at = ?, "
        "lease_until = ? WHERE id = ?",
        {t, t + 10min, star});
    EXPECT_EQ(claimAs("node-b:1"), 0);
    ASSERT_TRUE(db::markOutboxDone(db(), star, "node-a:1", t));
    EXPECT_EQ(claimAs("node-b:1"), unstar);
}

// The outcome of a job is written like every other transaction: a write that
// lost to another (a deadlock, a replicated write that lost at commit) is
// tried again, so that a job that reached the server is not left processing
// to be run once more after its lease.
TEST_P(OutboxStore, AnOutcomeThatMeetsADeadlockIsWrittenOnTheNextTry) {
    if (sqlite()) GTEST_SKIP() << "SQLite transactions do not deadlock";
    // MyISAM takes no part in transactions, so the count stays lowered when the refused update is
    // rolled back. In a transactional table the count would return to 2 with each rollback and the
    // deadlocks would not end.
    mustExec("CREATE TABLE IF NOT EXISTS fault_budget (n INT NOT NULL) ENGINE=MyISAM");
    // Fires on a write of done or failed while the budget is above 0, lowers the budget and raises
    // the deadlock error. Enqueue and claim write other statuses and pass untouched.
    mustExec(
        "CREATE TRIGGER outcome_deadlock BEFORE UPDATE ON imap_outbox FOR EACH ROW "
        "IF NEW.status IN ('done', 'failed') AND (SELECT n FROM fault_budget) > 0 THEN "
        "UPDATE fault_budget SET n = n - 1; "
        "SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213, MESSAGE_TEXT = 'Deadlock found when trying to get "
        "lock; try restarting transaction'; END IF");
    struct Case {
        const char* what;
        // Each call names node-a:1, the node that makes the claim below, since an outcome from
        // another node changes nothing.
        std::function<Result<void>(int64_t)> mark;
        const char* status;
    } cases[] = {
        {"done", [&](int64_t id) { return db::markOutboxDone(db(), id, "node-a:1", wallNow()); }, "done"},
        {"failed", [&](int64_t id) { return db::markOutboxFailed(db(), id, "node-a:1", "imap connect: refused"); },
         "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int64_t id = enqueue(kAnn, models::kOpSetFlagged, std::vector<int64_t>{7}, true);
        auto job = db::claimNextOutboxJob(db(), db::OutboxClaim{"node-a:1", wallNow()});
        ASSERT_TRUE(job && *job && (*job)->id == id);
        // The trigger reads the budget as a single value, so the table must not hold a second row
        // when the next case adds its own.
        mustExec("DELETE FROM fault_budget");
        // The first two writes are refused (2 to 1, then 1 to 0) and the third goes through, so
        // the outcome is stored only if the function makes at least three tries.
        mustExec("INSERT INTO fault_budget (n) VALUES (2)");
        auto r = c.mark(id);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(status(id), c.status);
        // Without this check the test would also pass if the trigger had not fired at all.
        EXPECT_EQ(count("fault_budget", "n = 0"), 1) << "the deadlocks were not met";
    }
}

// The pause doubles with each failure: 10, 20, 40 and 80 s for one to four failures. It is counted
// from the start of the last attempt, not from the moment the failure was recorded.
TEST_P(OutboxStore, FailedJobWaitsADoublingPauseForAtMostFiveAttempts) {
    int64_t id = enqueue(kAnn, models::kOpMoveToTrash);
    ASSERT_EQ(claimedID(), id);
    auto startedBefore = db().scalar<sql::Value>("SELECT started_at FROM imap_outbox WHERE id = ?", {id});
    // The empty node name matches the one that claim() used, so the outcome is accepted.
    ASSERT_TRUE(db::markOutboxFailed(db(), id, "", "imap move: no such folder"));
    auto row = db().selectOne<std::string, int, std::string, sql::Value>(
        "SELECT status, retries, error, started_at FROM imap_outbox WHERE id = ?", {id});
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(std::get<0>(**row), "failed");
    EXPECT_EQ(std::get<1>(**row), 1);
    EXPECT_EQ(std::get<2>(**row), "imap move: no such folder");
    EXPECT_EQ(std::get<3>(**row), **startedBefore) << "a failure leaves the start of the attempt";
    EXPECT_FALSE(claim()) << "claimed again at once";

    struct Case {
        int retries;
        int pause;
    } cases[] = {{1, 10}, {2, 20}, {3, 40}, {4, 80}};
    for (const auto& c : cases) {
        // Both sides of the limit are tried: after three failures, for example, a job begun 39 s
        // ago still waits and one begun 40 s ago is claimed.
        EXPECT_FALSE(claimableAfter(id, c.retries, c.pause - 1)) << c.retries << " failures";
        EXPECT_TRUE(claimableAfter(id, c.retries, c.pause)) << c.retries << " failures";
    }
    // Another doubling would give a pause of 160 s, so after 3600 s it is the number of failures
    // that keeps the job back and not the pause.
    EXPECT_FALSE(claimableAfter(id, 5, 3600)) << "after the fifth failure";
}

TEST_P(OutboxStore, EligibleFailedAndPendingJobsGoByAge) {
    auto t = now();
    // The ages are swapped between the rounds, so a claim that preferred either status would fail
    // one of them.
    for (bool failedIsOlder : {true, false}) {
        mustExec("DELETE FROM imap_outbox");
        int64_t failed = enqueue(kAnn, models::kOpMoveToArchive);
        int64_t pending = enqueue(kAnn, models::kOpMoveToArchive);
        // The attempt began an hour ago in both rounds, so the pause is over and created_at alone
        // decides the order.
        mustExec("UPDATE imap_outbox SET status = 'failed', retries = 1, started_at = ? WHERE id = ?",
                 {t - 3600s, failed});
        setCreated(failed, failedIsOlder ? t - 60s : t - 30s);
        setCreated(pending, failedIsOlder ? t - 30s : t - 60s);
        EXPECT_EQ(claimedID(), failedIsOlder ? failed : pending) << "failed is older: " << failedIsOlder;
        EXPECT_EQ(claimedID(), failedIsOlder ? pending : failed) << "failed is older: " << failedIsOlder;
    }
}

TEST_P(OutboxStore, UnreadableListLeavesTheClaimUntilTheNextRequeue) {
    // These are valid JSON but not lists of whole numbers: a text in the list, an object in place
    // of a list, and a fraction.
    std::vector<std::string> texts{R"(["x"])", R"({"ids":[1]})", "[1.5]"};
    if (sqlite()) texts.push_back("not json");  // MariaDB's JSON column refuses it
    for (const auto& text : texts) {
        mustExec("DELETE FROM imap_outbox");
        int64_t id = enqueue(kAnn, models::kOpSetSeen);
        // The retries and the error are given values that a new row does not have, so a change
        // made by the claim or the requeue would show.
        mustExec("UPDATE imap_outbox SET message_ids = ?, retries = 2, error = 'earlier' WHERE id = ?", {text, id});
        auto r = db::claimNextOutboxJob(db(), db::OutboxClaim{"", wallNow()});
        ASSERT_FALSE(r) << text;
        EXPECT_TRUE(r.error().message.starts_with("unmarshal message_ids: ")) << r.error().message;
        // The row stays processing although the claim returned an error, so the next claim does
        // not meet the same unreadable job again at once.
        EXPECT_EQ(status(id), "processing") << text;

        auto requeued = db::requeueOrphanedJobs(db());
        ASSERT_TRUE(requeued);
        EXPECT_EQ(*requeued, 1);
        auto row = db().selectOne<std::string, int, std::string, bool>(
            "SELECT status, retries, error, started_at IS NOT NULL FROM imap_outbox WHERE id = ?", {id});
        ASSERT_TRUE(row && *row);
        // Putting a job back changes its status and keeps the rest: the two failures still count,
        // and the old error and start time stay.
        EXPECT_EQ(**row, std::make_tuple(std::string("pending"), 2, std::string("earlier"), true)) << text;
    }
}

TEST_P(OutboxStore, DoneClearsTheErrorAndUnknownIdsAreNoError) {
    int64_t id = enqueue(kAnn, models::kOpMoveToJunk);
    ASSERT_EQ(claimedID(), id);
    ASSERT_TRUE(db::markOutboxFailed(db(), id, "", "timeout"));
    // Written by hand because the pause after the failure would make a claim return nothing.
    mustExec("UPDATE imap_outbox SET status = 'processing' WHERE id = ?", {id});
    ASSERT_TRUE(db::markOutboxDone(db(), id, "", wallNow()));
    auto row = db().selectOne<std::string, std::optional<std::string>, std::optional<sql::Value>, int>(
        "SELECT status, error, done_at, retries FROM imap_outbox WHERE id = ?", {id});
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(std::get<0>(**row), "done");
    EXPECT_FALSE(std::get<1>(**row));
    EXPECT_TRUE(std::get<2>(**row));
    // Success clears the error but keeps the count of failures.
    EXPECT_EQ(std::get<3>(**row), 1);

    // The table holds a single row, so id + 100 matches none. An update that finds no row counts
    // as success, and no row is created for it.
    EXPECT_TRUE(db::markOutboxDone(db(), id + 100, "", wallNow()));
    EXPECT_TRUE(db::markOutboxFailed(db(), id + 100, "", "x"));
    EXPECT_EQ(count("imap_outbox"), 1);
}

TEST_P(OutboxStore, RequeueReturnsEveryProcessingJobOfEveryUser) {
    int64_t a = enqueue(kAnn, models::kOpSetSeen);
    int64_t b = enqueue(kBob, models::kOpSetSeen);
    int64_t pending = enqueue(kAnn, models::kOpSetSeen);
    int64_t failed = enqueue(kBob, models::kOpSetSeen);
    // These rows are set to processing without a node or a lease, so no running node can be said
    // to hold them.
    mustExec("UPDATE imap_outbox SET status = 'processing' WHERE id IN (?, ?)", {a, b});
    mustExec("UPDATE imap_outbox SET status = 'failed', retries = 5 WHERE id = ?", {failed});
    auto n = db::requeueOrphanedJobs(db());
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2);
    EXPECT_EQ(status(a), "pending");
    EXPECT_EQ(status(b), "pending");
    EXPECT_EQ(status(pending), "pending");
    EXPECT_EQ(status(failed), "failed");
    // The jobs put back are pending now, so a second run finds nothing to do.
    n = db::requeueOrphanedJobs(db());
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0);
}

TEST_P(OutboxStore, CleanupDeletesOnlyDoneJobsOlderThanTheDays) {
    auto t = now();
    int64_t oldDone = enqueue(kAnn, models::kOpMoveToInbox);
    int64_t recentDone = enqueue(kAnn, models::kOpMoveToInbox);
    int64_t oldFailed = enqueue(kAnn, models::kOpMoveToInbox);
    int64_t oldPending = enqueue(kAnn, models::kOpMoveToInbox);
    // The two done jobs lie a day on either side of the 30-day limit: 31 days goes, 29 days stays.
    mustExec("UPDATE imap_outbox SET status = 'done', done_at = ? WHERE id = ?", {t - 31 * 24h, oldDone});
    mustExec("UPDATE imap_outbox SET status = 'done', done_at = ? WHERE id = ?", {t - 29 * 24h, recentDone});
    // The failed job gets an old done_at as well, so a cleanup that looked at the date without the
    // status would delete it and fail the test.
    mustExec("UPDATE imap_outbox SET status = 'failed', retries = 5, done_at = ? WHERE id = ?",
             {t - 400 * 24h, oldFailed});
    mustExec("UPDATE imap_outbox SET created_at = ? WHERE id IN (?, ?)", {t - 400 * 24h, oldFailed, oldPending});

    auto n = db::cleanupOldOutboxJobs(db(), 30, wallNow());
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(status(oldDone), "(none)");
    EXPECT_EQ(status(recentDone), "done");
    EXPECT_EQ(status(oldFailed), "failed");
    EXPECT_EQ(status(oldPending), "pending");
}

// Claims with a node and a lease, on the caller's clock.
class OutboxLease : public OutboxStore {
protected:
    // The lease ends ten minutes after the given time, so a claim at t0 holds up to and including
    // t0 + 600 s.
    std::optional<models::OutboxJob> claimAs(const std::string& node, sql::Time at) {
        auto r = db::claimNextOutboxJob(db(), db::OutboxClaim{node, at, 10min});
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : std::nullopt;
    }

    // "(null)" covers a failed read, a missing row and a NULL column alike.
    std::string claimedBy(int64_t id) {
        auto s = db().scalar<std::optional<std::string>>("SELECT claimed_by FROM imap_outbox WHERE id = ?", {id});
        return s && *s && **s ? ***s : "(null)";
    }
};

TEST_P(OutboxLease, AStartingNodePutsBackOnlyItsOwnAndExpiredClaims) {
    const auto t0 = now();
    struct Case {
        const char* what;
        const char* claimer;  // nullptr: claimed before claims carried a node
        const char* starter;
        // Counted from the claim at t0, whose lease lasts 600 s: at 600 the claim still holds, at
        // 601 it is over.
        std::chrono::seconds later;
        bool putBack;
    } cases[] = {
        {"another node's running claim", "node-a:8080", "node-b:8080", 60s, false},
        {"another node's claim at its last second", "node-a:8080", "node-b:8080", 600s, false},
        {"another node's expired claim", "node-a:8080", "node-b:8080", 601s, true},
        {"its own claim", "node-a:8080", "node-a:8080", 60s, true},
        {"a claim without a node", nullptr, "node-b:8080", 60s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mustExec("DELETE FROM imap_outbox");
        int64_t id = enqueue(kAnn, models::kOpSetFlagged);
        if (c.claimer) {
            auto job = claimAs(c.claimer, t0);
            ASSERT_TRUE(job);
            EXPECT_EQ(claimedBy(id), c.claimer);
        } else {
            // Has neither a node nor a lease, so there is nothing to wait for and a starting node
            // puts it back at once.
            mustExec("UPDATE imap_outbox SET status = 'processing', started_at = ? WHERE id = ?", {t0, id});
        }
        auto n = db::requeueOrphanedJobs(db(), c.starter, t0 + c.later);
        ASSERT_TRUE(n) << n.error().message;
        EXPECT_EQ(*n, c.putBack ? 1 : 0);
        EXPECT_EQ(status(id), c.putBack ? "pending" : "processing");
        // A claim that stays is not claimed again by anyone.
        EXPECT_EQ(claimAs(c.starter, t0 + c.later).has_value(), c.putBack);
    }
}

TEST_P(OutboxLease, AnOutcomeCountsOnlyFromTheNodeHoldingTheClaim) {
    const auto t0 = now();
    int64_t id = enqueue(kAnn, models::kOpMoveToTrash);
    ASSERT_TRUE(claimAs("node-a:1", t0));
    // node-a stalls past its lease; node-b starts, puts the job back and runs it.
    ASSERT_EQ(*db::requeueOrphanedJobs(db(), "node-b:1", t0 + 11min), 1);
    ASSERT_TRUE(claimAs("node-b:1", t0 + 11min));
    // The late call reports success although it changes nothing, so the stalled node gets no sign
    // that it lost the job.
    ASSERT_TRUE(db::markOutboxDone(db(), id, "node-a:1", t0 + 12min));
    EXPECT_EQ(status(id), "processing") << "the stalled node's late answer changed the claim";
    ASSERT_TRUE(db::markOutboxFailed(db(), id, "node-a:1", "late"));
    EXPECT_EQ(status(id), "processing");
    ASSERT_TRUE(db::markOutboxFailed(db(), id, "node-b:1", "imap connect: refused"));
    auto row = db().selectOne<std::string, int, std::string>(
        "SELECT status, retries, error FROM imap_outbox WHERE id = ?", {id});
    ASSERT_TRUE(row && *row);
    // One failure is counted, so the late one reported by node-a left no trace in retries either.
    EXPECT_EQ(**row, std::make_tuple(std::string("failed"), 1, std::string("imap connect: refused")));
}

// A node that died holding a job does not keep it: once the lease is over,
// any live node's next claim takes it, with no restart of the dead one.
TEST_P(OutboxLease, AnExpiredClaimIsTakenBackByTheNextClaimOfAnyNode) {
    const auto t0 = now();
    int64_t id = enqueue(kAnn, models::kOpMoveToArchive);
    ASSERT_TRUE(claimAs("dead:1", t0));
    EXPECT_FALSE(claimAs("live:1", t0 + 5min));
    EXPECT_FALSE(claimAs("live:1", t0 + 10min)) << "taken at the lease's last second";
    auto job = claimAs("live:1", t0 + 10min + 1s);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->id, id);
    // A lease that ran out is not counted as a failed attempt, so losing a node uses up none of
    // the job's tries.
    EXPECT_EQ(job->retries, 0);
    EXPECT_EQ(claimedBy(id), "live:1");
    EXPECT_FALSE(claimAs("other:1", t0 + 11min)) << "the new claim has a lease of its own";
    ASSERT_TRUE(db::markOutboxDone(db(), id, "dead:1", t0 + 11min));
    EXPECT_EQ(status(id), "processing");
    ASSERT_TRUE(db::markOutboxDone(db(), id, "live:1", t0 + 11min));
    EXPECT_EQ(status(id), "done");
}

// The pause of a failed job runs on the clock the claims give, so a worker
// with a test clock sees its back-off without waiting it out.
TEST_P(OutboxLease, BackOffRunsOnTheClaimsClock) {
    // An hour in the past, so a pause measured on the real clock would be long over and the
    // refusal at 9 s would not happen.
    const auto t0 = now() - 3600s;
    int64_t id = enqueue(kAnn, models::kOpSetSeen);
    ASSERT_TRUE(claimAs("n:1", t0));
    // The call takes no time of its own; the pause of 10 s runs from the start that the claim set,
    // t0.
    ASSERT_TRUE(db::markOutboxFailed(db(), id, "n:1", "down"));
    EXPECT_FALSE(claimAs("n:1", t0 + 9s));
    auto job = claimAs("n:1", t0 + 10s);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->retries, 1);
    ASSERT_TRUE(db::markOutboxDone(db(), id, "n:1", t0 + 11s));
    auto done = db().scalar<sql::Time>("SELECT done_at FROM imap_outbox WHERE id = ?", {id});
    ASSERT_TRUE(done && *done);
    EXPECT_EQ(**done, t0 + 11s);
    // Clean-up counts its days from the given time as well.
    for (auto [at, deleted] : {std::pair{t0 + 11s + 30 * 24h, 0}, std::pair{t0 + 12s + 30 * 24h, 1}}) {
        // The job was done at t0 + 11 s. Exactly 30 days later it is not yet older than the limit
        // and stays; one second after that it is deleted.
        auto n = db::cleanupOldOutboxJobs(db(), 30, at);
        ASSERT_TRUE(n) << n.error().message;
        EXPECT_EQ(*n, deleted);
    }
}

// Parameterised tests run only for a suite that is instantiated, and a derived fixture is a suite
// of its own, so both need their line.
QM_ON_BOTH_ENGINES(OutboxStore);
QM_ON_BOTH_ENGINES(OutboxLease);

}  // namespace
