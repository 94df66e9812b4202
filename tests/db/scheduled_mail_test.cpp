/*
 * Checks the table of mails to be sent later, from creation through claim, sending and the copy
 * that follows, to cleanup. A due row is claimed by one node for a limited time; that node
 * prepares the message text, renews its claim and records the outcome, and a sent mail with a
 * prepared text then queues a copy job that is claimed in the same way. Many tests pass their own
 * times to the claims and so step past the end of a lease without waiting. Two tests drop columns
 * first and check that the upgrade functions bring them back.
 */
#include "db/scheduled_mail.h"
#include "db/schema.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

using namespace quillmar;
using namespace std::chrono_literals;

namespace {

const std::string kAnn = "ann@example.com";
const std::string kBob = "bob@example.com";
const std::string kNode = "node-a:5174";
const std::string kOther = "node-b:5174";

sql::Time now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

class ScheduledMailStore : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (HasFatalFailure()) return;
        addUser(kAnn);
        addUser(kBob);
    }

    // The defaults tell two kinds of empty apart: cc is absent, while bcc is a list without
    // entries. The listing test checks that both survive storage.
    int64_t create(const std::string& owner, sql::Time at, db::Recipients to = std::vector<std::string>{"t@x.test"},
                   db::Recipients cc = std::nullopt, db::Recipients bcc = std::vector<std::string>{}) {
        auto id = db::createScheduledEmail(db(), owner, to, cc, bcc, "subject", "text", "<p>html</p>", at);
        EXPECT_TRUE(id) << id.error().message;
        return id ? *id : 0;
    }
    // A message already due by the database's clock.
    int64_t due(const std::string& owner, int secondsAgo = 5) {
        // Created an hour ahead and then moved back with SQL, so the row is due by the database's
        // clock.
        int64_t id = create(owner, now() + 1h);
        mustExec("UPDATE scheduled_emails SET scheduled_at = DATE_SUB(NOW(), INTERVAL ? SECOND) WHERE id = ?",
                 {secondsAgo, id});
        return id;
    }
    // The lease of an hour outlasts the test, so these claims do not run out on their own. Returns
    // the ids in the order the claim gave them.
    std::vector<int64_t> claim(const std::string& node = kNode) {
        auto r = db::claimDueScheduledEmails(db(), node, now(), 3600s);
        EXPECT_TRUE(r) << r.error().message;
        std::vector<int64_t> ids;
        if (r)
            for (const auto& m : *r) ids.push_back(m.id);
        return ids;
    }
    // The short lease of 60 s lets tests step past its end by passing a later time.
    std::vector<models::ScheduledEmail> claimAt(const std::string& node, sql::Time at) {
        auto r = db::claimDueScheduledEmails(db(), node, at, 60s);
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : std::vector<models::ScheduledEmail>{};
    }
    // nullopt means that no copy is ready for this node. A failed call returns it too, but is
    // recorded as a test failure first.
    std::optional<db::SentCopyJob> copyAt(const std::string& node, sql::Time at) {
        auto r = db::claimSentCopy(db(), node, at, 60s);
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : std::nullopt;
    }
    std::string status(int64_t id) {
        auto s = db().scalar<std::string>("SELECT status FROM scheduled_emails WHERE id = ?", {id});
        return s && *s ? **s : "(none)";
    }
    // Writes the status alone; the claim columns, the error and the times stay as they were.
    void setStatus(int64_t id, const std::string& s) {
        mustExec("UPDATE scheduled_emails SET status = ? WHERE id = ?", {s, id});
    }
};

TEST_P(ScheduledMailStore, ListsReadBackAsStoredAndTheOwnersQueueIsPendingAndFailed) {
    auto at = now() + 2h;
    int64_t none = create(kAnn, at, std::nullopt, std::nullopt, std::nullopt);
    int64_t some = create(kAnn, at - 1h, std::vector<std::string>{"a@x.test", "b@x.test"}, std::vector<std::string>{},
                          std::vector<std::string>{"c@x.test"});
    int64_t failed = create(kAnn, at + 1h);
    ASSERT_TRUE(db::markScheduledFailed(db(), failed, "smtp RCPT TO c@x.test failed: 550 no"));
    int64_t sent = create(kAnn, at);
    setStatus(sent, "sent");
    int64_t broken = create(kAnn, at + 2h);
    // MariaDB refuses text that is not JSON; JSON of another shape is the case both engines can hold.
    mustExec("UPDATE scheduled_emails SET to_recipients = '[1, 2]' WHERE id = ?", {broken});
    create(kBob, at);

    auto list = db::getScheduledEmails(db(), kAnn);
    ASSERT_TRUE(list) << list.error().message;
    std::vector<int64_t> ids;
    for (const auto& m : *list) ids.push_back(m.id);
    // The send times are at - 1 h, at, at + 1 h and at + 2 h, which is not the order of creation.
    // The sent row and Bob's row are missing from the list.
    EXPECT_EQ(ids, (std::vector<int64_t>{some, none, failed, broken})) << "earliest first, pending and failed only";

    const auto& s = (*list)[0];
    EXPECT_EQ(s.to, (std::vector<std::string>{"a@x.test", "b@x.test"}));
    EXPECT_EQ(s.cc, std::vector<std::string>{});
    EXPECT_EQ(s.bcc, (std::vector<std::string>{"c@x.test"}));
    EXPECT_EQ(s.scheduledAt, at - 1h);
    EXPECT_EQ(s.bodyHTML, "<p>html</p>");
    EXPECT_TRUE(s.createdAt.has_value());
    EXPECT_FALSE(s.sentAt.has_value());

    // In JSON an absent list becomes null and an empty one [], so a reader can tell them apart.
    models::Json none_json = (*list)[1];
    EXPECT_TRUE(none_json["to"].is_null());
    EXPECT_TRUE(none_json["cc"].is_null());
    EXPECT_EQ(models::Json(s)["cc"], models::Json::array());
    EXPECT_FALSE(none_json.contains("error"));
    // A mail not yet sent has a sent_at object with Valid false, not null and not a missing key,
    // unlike error, which is left out when there is none.
    EXPECT_EQ(none_json["sent_at"], (models::Json{{"Time", models::kZeroTime}, {"Valid", false}}));
    EXPECT_EQ(models::Json((*list)[2])["error"], "smtp RCPT TO c@x.test failed: 550 no");
    EXPECT_FALSE((*list)[3].to.has_value()) << "a list that is not of texts reads as none";
}

TEST_P(ScheduledMailStore, DueMessagesAreClaimedOnceInSendTimeOrder) {
    int64_t later = due(kAnn, 5);
    int64_t earlier = due(kBob, 50);
    int64_t future = create(kAnn, now() + 60s);
    EXPECT_EQ(claim(), (std::vector<int64_t>{earlier, later}));
    EXPECT_TRUE(claim(kOther).empty()) << "a second claim finds nothing";
    EXPECT_EQ(status(earlier), "sending");
    EXPECT_EQ(status(future), "pending");
    auto holder = db().scalar<std::string>("SELECT claimed_by FROM scheduled_emails WHERE id = ?", {later});
    ASSERT_TRUE(holder && *holder);
    EXPECT_EQ(**holder, kNode);
    // The end of the claim has to lie ahead on the database's clock too.
    EXPECT_EQ(count("scheduled_emails", "id = ? AND claim_until > NOW()", {later}), 1);

    // Several nodes claiming at once share out the due rows, each row once.
    std::vector<int64_t> all;
    for (int i = 0; i < 12; ++i) all.push_back(due(i % 2 ? kAnn : kBob));
    // Sized before the threads start, and each thread writes to its own element, so the lists need
    // no lock.
    std::vector<std::vector<int64_t>> got(4);
    std::vector<std::thread> nodes;
    for (int n = 0; n < 4; ++n)
        nodes.emplace_back([&, n] {
            // Several rounds give a node that came away with few rows another chance at those
            // still pending.
            for (int round = 0; round < 3; ++round) {
                auto r = db::claimDueScheduledEmails(db(), "node-" + std::to_string(n), now(), 3600s);
                EXPECT_TRUE(r) << r.error().message;
                if (r)
                    for (const auto& m : *r) got[n].push_back(m.id);
            }
        });
    for (auto& t : nodes) t.join();
    std::vector<int64_t> claimed;
    for (const auto& g : got) claimed.insert(claimed.end(), g.begin(), g.end());
    std::sort(claimed.begin(), claimed.end());
    // One comparison shows both faults: a row missed makes the list shorter, and a row claimed
    // twice makes it longer. The ids in all are already ascending, since they were pushed as they
    // were created.
    EXPECT_EQ(claimed, all);
}

TEST_P(ScheduledMailStore, CancelAndRescheduleOnlyFromPendingOrFailed) {
    struct Case {
        const char* state;
        bool cancels;
        bool reschedules;
    } cases[] = {
        {"pending", true, true}, {"failed", true, true},      {"sending", false, false},
        {"sent", false, false},  {"cancelled", false, false},
    };
    auto next = now() + 3h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // Two rows per state, because a successful cancel changes the first one and the reschedule
        // needs a row still in the state under test.
        int64_t a = create(kAnn, now() + 1h), b = create(kAnn, now() + 1h);
        setStatus(a, c.state);
        setStatus(b, c.state);
        // The old error shows whether a reschedule clears it.
        mustExec("UPDATE scheduled_emails SET error = 'old' WHERE id IN (?, ?)", {a, b});

        EXPECT_FALSE(db::cancelScheduledEmail(db(), a, kBob)) << "another user's message";
        EXPECT_FALSE(db::rescheduleScheduledEmail(db(), a, kBob, next)) << "another user's message";
        EXPECT_EQ(status(a), c.state);

        auto cancelled = db::cancelScheduledEmail(db(), a, kAnn);
        EXPECT_EQ(cancelled.has_value(), c.cancels);
        if (!cancelled) {
            EXPECT_EQ(cancelled.error().message, "scheduled email not found or cannot be cancelled");
        }
        EXPECT_EQ(status(a), c.cancels ? "cancelled" : c.state);

        auto moved = db::rescheduleScheduledEmail(db(), b, kAnn, next);
        EXPECT_EQ(moved.has_value(), c.reschedules);
        if (!moved) {
            EXPECT_EQ(moved.error().message, "scheduled email not found");
        }
        EXPECT_EQ(status(b), c.reschedules ? "pending" : c.state);
        // A successful reschedule sets the new time and clears the error together; after a refusal
        // the row still has its old error, so the count is 0.
        EXPECT_EQ(count("scheduled_emails", "id = ? AND error IS NULL AND scheduled_at = ?", {b, next}),
                  c.reschedules ? 1 : 0);
    }
    // Given its own time again, a pending message is still found.
    int64_t same = create(kAnn, next);
    // No column changes its value here, and MariaDB by default counts only changed rows as
    // affected, so a count of 0 must not be read as not found.
    EXPECT_TRUE(db::rescheduleScheduledEmail(db(), same, kAnn, next));
}

TEST_P(ScheduledMailStore, AStartingNodePutsBackOnlyItsOwnOrExpiredClaims) {
    int64_t mine = due(kAnn), others = due(kAnn), expired = due(kAnn), unclaimed = due(kAnn);
    ASSERT_EQ(claim(kNode), (std::vector<int64_t>{mine, others, expired, unclaimed}));
    // Turns four equal claims into four cases: one of this node, a live one of another node, one
    // of another node that ended a second ago, and one without node or end.
    mustExec("UPDATE scheduled_emails SET claimed_by = ? WHERE id IN (?, ?)", {kOther, others, expired});
    mustExec("UPDATE scheduled_emails SET claim_until = DATE_SUB(NOW(), INTERVAL 1 SECOND) WHERE id = ?", {expired});
    mustExec("UPDATE scheduled_emails SET claimed_by = NULL, claim_until = NULL WHERE id = ?", {unclaimed});

    auto requeued = db::requeueStaleScheduled(db(), kNode, now());
    ASSERT_TRUE(requeued) << requeued.error().message;
    EXPECT_EQ(*requeued, 3);
    EXPECT_EQ(status(mine), "pending");
    EXPECT_EQ(status(others), "sending") << "another running node is sending it";
    EXPECT_EQ(status(expired), "pending");
    EXPECT_EQ(status(unclaimed), "pending");

    // The node whose claim was put back may not send; the holder may.
    auto lost = db::renewScheduledClaim(db(), expired, kOther, now(), 3600s);
    ASSERT_TRUE(lost);
    EXPECT_FALSE(*lost);
    auto held = db::renewScheduledClaim(db(), others, kOther, now(), 3600s);
    ASSERT_TRUE(held);
    EXPECT_TRUE(*held);
    // The three rows put back can be claimed again, while the one held by the other node is passed
    // over.
    EXPECT_EQ(claim(kNode), (std::vector<int64_t>{mine, expired, unclaimed}));
}

// A short claim holds while it is renewed; once it runs out another node
// takes the message over, with the message text of the first attempt.
TEST_P(ScheduledMailStore, AClaimThatRanOutIsTakenOverWithItsPreparedMessage) {
    // The first claim lasts until 60 s; the renewal at 50 s moves its end to 110 s. So the other
    // node is refused at 30 s and 61 s and succeeds at 111 s.
    const auto t0 = now();
    int64_t id = due(kAnn);
    ASSERT_EQ(claimAt(kNode, t0).size(), 1u);
    // Returns the text that is stored after the call, which need not be the text passed in. A
    // sender has to use the returned one, so that a repeated attempt sends the same message.
    auto kept = db::prepareScheduledMessage(db(), id, "Message-ID: <first@x.test>\r\n");
    ASSERT_TRUE(kept) << kept.error().message;
    kept = db::prepareScheduledMessage(db(), id, "Message-ID: <second@x.test>\r\n");
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(*kept, "Message-ID: <first@x.test>\r\n") << "the first attempt's message stays";

    EXPECT_TRUE(claimAt(kOther, t0 + 30s).empty()) << "a live claim";
    auto renewed = db::renewScheduledClaims(db(), kNode, t0 + 50s, 60s);
    ASSERT_TRUE(renewed) << renewed.error().message;
    EXPECT_TRUE(claimAt(kOther, t0 + 61s).empty()) << "renewed until 110 s";

    auto taken = claimAt(kOther, t0 + 111s);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].id, id);
    EXPECT_EQ(taken[0].message, "Message-ID: <first@x.test>\r\n");
    // A lost claim is reported as false in a successful result, not as an error, so the caller has
    // to look at both.
    auto lost = db::renewScheduledClaim(db(), id, kNode, t0 + 112s, 60s);
    ASSERT_TRUE(lost);
    EXPECT_FALSE(*lost) << "the first holder may not send it any more";

    // Its start puts the new holder's send back, and the message text stays.
    auto requeued = db::requeueStaleScheduled(db(), kOther, t0 + 113s);
    ASSERT_TRUE(requeued);
    EXPECT_EQ(*requeued, 1);
    auto again = claimAt(kNode, t0 + 114s);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].message, "Message-ID: <first@x.test>\r\n");

    // A failed message rescheduled by its owner is a new message.
    ASSERT_TRUE(db::markScheduledFailed(db(), id, "smtp DATA failed: 451 later"));
    ASSERT_TRUE(db::rescheduleScheduledEmail(db(), id, kAnn, now() + 1h));
    EXPECT_EQ(count("scheduled_emails", "id = ? AND message IS NULL", {id}), 1);
}

// The sent mark queues the copy; the sender's claim keeps it to that node
// until it runs out; a failed copy waits for its retry time, then any node
// takes it; done or given up, it is never claimed again.
TEST_P(ScheduledMailStore, TheSentMarkQueuesASentCopyThatOneNodeAtATimeMakes) {
    const auto t0 = now();
    // The different ages fix the order: the row due 9 s ago comes before the one due 8 s ago.
    int64_t copied = due(kAnn, 9), failing = due(kBob, 8), unprepared = due(kAnn, 7);
    ASSERT_EQ(claimAt(kNode, t0).size(), 3u);
    ASSERT_TRUE(db::prepareScheduledMessage(db(), copied, "copied"));
    ASSERT_TRUE(db::prepareScheduledMessage(db(), failing, "failing"));
    for (int64_t id : {copied, failing, unprepared}) ASSERT_TRUE(db::markScheduledSent(db(), id));
    EXPECT_EQ(count("scheduled_emails", "sent_copy = 'pending' AND id IN (?, ?)", {copied, failing}), 2);
    EXPECT_EQ(count("scheduled_emails", "id = ? AND sent_copy IS NULL", {unprepared}), 1) << "nothing to copy";

    // The claims made at t0 for sending last 60 s and cover the copy too, so at 10 s the sender
    // may take it and the other node may not.
    EXPECT_FALSE(copyAt(kOther, t0 + 10s)) << "the sender's claim still holds";
    auto first = copyAt(kNode, t0 + 10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, copied);
    EXPECT_EQ(first->email, kAnn);
    EXPECT_EQ(first->message, "copied");
    EXPECT_EQ(first->attempts, 0);
    ASSERT_TRUE(db::markSentCopyDone(db(), copied));
    // The stored text is dropped once the copy is made.
    EXPECT_EQ(count("scheduled_emails", "id = ? AND sent_copy = 'done' AND message IS NULL", {copied}), 1);

    auto second = copyAt(kNode, t0 + 11s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, failing);
    // The retry time is 21 s: a claim at 20 s finds nothing and one at 22 s gets the job. The
    // failure also gives up the claim, which would otherwise have kept the other node out until 71
    // s.
    ASSERT_TRUE(db::markSentCopyFailed(db(), failing, t0 + 21s));
    EXPECT_FALSE(copyAt(kNode, t0 + 20s)) << "waiting for its retry";
    auto retried = copyAt(kOther, t0 + 22s);
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->id, failing);
    EXPECT_EQ(retried->attempts, 1);
    // The claim from 22 s would end at 82 s. The renewal at 60 s moves that to 120 s, so the try
    // at 100 s is refused.
    ASSERT_TRUE(db::renewScheduledClaims(db(), kOther, t0 + 60s, 60s));
    EXPECT_FALSE(copyAt(kNode, t0 + 100s)) << "a renewed copy claim holds";
    // No retry time means giving up: the copy ends as failed after two attempts, and an hour later
    // neither node gets it.
    ASSERT_TRUE(db::markSentCopyFailed(db(), failing, std::nullopt));
    EXPECT_EQ(count("scheduled_emails", "id = ? AND sent_copy = 'failed' AND copy_attempts = 2", {failing}), 1);
    EXPECT_FALSE(copyAt(kNode, t0 + 1h));
    EXPECT_FALSE(copyAt(kOther, t0 + 1h));
}

TEST_P(ScheduledMailStore, OutcomesAndTheCleanupOfOldFinishedRows) {
    int64_t ok = due(kAnn), bad = due(kAnn);
    claim();
    ASSERT_TRUE(db::markScheduledSent(db(), ok));
    ASSERT_TRUE(db::markScheduledFailed(db(), bad, "smtp auth failed: 535 no"));
    EXPECT_EQ(count("scheduled_emails", "id = ? AND status = 'sent' AND sent_at IS NOT NULL AND error IS NULL", {ok}),
              1);
    EXPECT_EQ(count("scheduled_emails", "id = ? AND status = 'failed' AND error = 'smtp auth failed: 535 no'", {bad}),
              1);

    struct Row {
        const char* state;
        // The age is written to created_at. The rows marked old but kept show that the status has
        // to fit as well.
        int daysAgo;
        bool kept;
    } rows[] = {
        {"sent", 31, false},   {"sent", 29, true},    {"cancelled", 31, false},
        {"failed", 400, true}, {"pending", 31, true}, {"sending", 31, true},
    };
    std::vector<int64_t> ids;
    for (const auto& r : rows) {
        int64_t id = create(kAnn, now() + 1h);
        setStatus(id, r.state);
        mustExec("UPDATE scheduled_emails SET created_at = DATE_SUB(NOW(), INTERVAL ? DAY) WHERE id = ?",
                 {r.daysAgo, id});
        ids.push_back(id);
    }
    auto removed = db::cleanupOldScheduledEmails(db(), 30);
    ASSERT_TRUE(removed) << removed.error().message;
    // These are the sent and the cancelled row of 31 days. The rows ok and bad from the first half
    // were made just now and do not count.
    EXPECT_EQ(*removed, 2);
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(count("scheduled_emails", "id = ?", {ids[i]}), rows[i].kept ? 1 : 0)
            << rows[i].state << " " << rows[i].daysAgo;
}

// A database made before claims had their node and lease gets the columns.
TEST_P(ScheduledMailStore, AnOlderTableGetsTheClaimColumns) {
    int64_t id = due(kAnn);
    mustExec("ALTER TABLE scheduled_emails DROP COLUMN claim_until");
    mustExec("ALTER TABLE scheduled_emails DROP COLUMN claimed_by");
    // The two engines get the missing columns in different ways: SQLite through a function of its
    // own, the other by applying the schema again.
    ASSERT_TRUE(sqlite() ? db::ensureSQLiteColumns(db()) : db::applySchema(db()));
    EXPECT_EQ(claim(), std::vector<int64_t>{id});
    EXPECT_EQ(count("scheduled_emails", "id = ? AND claimed_by = ?", {id, kNode}), 1);
}

// A table made before messages were prepared and Sent copies queued gets
// their columns from the start's one-time migration, which may run again.
TEST_P(ScheduledMailStore, AnOlderTableGetsThePreparedMessageAndSentCopyColumns) {
    int64_t id = due(kAnn);
    // The index goes first, because SQLite refuses to drop a column that an index uses. MariaDB
    // also needs the table named in the statement.
    mustExec(sqlite() ? "DROP INDEX idx_sched_sent_copy" : "DROP INDEX idx_sched_sent_copy ON scheduled_emails");
    for (const char* column : {"message", "sent_copy", "copy_attempts"})
        mustExec(std::string("ALTER TABLE scheduled_emails DROP COLUMN ") + column);
    // The second run meets columns that already exist and has to succeed all the same.
    for (int run = 0; run < 2; ++run) {
        auto r = db::addScheduledSendColumns(db());
        ASSERT_TRUE(r) << r.error().message;
    }
    ASSERT_EQ(claim().size(), 1u);
    ASSERT_TRUE(db::prepareScheduledMessage(db(), id, "text"));
    ASSERT_TRUE(db::markScheduledSent(db(), id));
    // Claimed by the node that sent the mail, whose claim of an hour still holds.
    auto job = copyAt(kNode, now());
    ASSERT_TRUE(job);
    EXPECT_EQ(job->message, "text");
}

QM_ON_BOTH_ENGINES(ScheduledMailStore);

}  // namespace
