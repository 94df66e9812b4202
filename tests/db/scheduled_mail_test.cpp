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

    int64_t create(const std::string& owner, sql::Time at, db::Recipients to = std::vector<std::string>{"t@x.test"},
                   db::Recipients cc = std::nullopt, db::Recipients bcc = std::vector<std::string>{}) {
        auto id = db::createScheduledEmail(db(), owner, to, cc, bcc, "subject", "text", "<p>html</p>", at);
        EXPECT_TRUE(id) << id.error().message;
        return id ? *id : 0;
    }
    // A message already due by the database's clock.
    int64_t due(const std::string& owner, int secondsAgo = 5) {
        int64_t id = create(owner, now() + 1h);
        mustExec("UPDATE scheduled_emails SET scheduled_at = DATE_SUB(NOW(), INTERVAL ? SECOND) WHERE id = ?",
                 {secondsAgo, id});
        return id;
    }
    std::vector<int64_t> claim(const std::string& node = kNode) {
        auto r = db::claimDueScheduledEmails(db(), node, now(), 3600s);
        EXPECT_TRUE(r) << r.error().message;
        std::vector<int64_t> ids;
        if (r)
            for (const auto& m : *r) ids.push_back(m.id);
        return ids;
    }
    std::string status(int64_t id) {
        auto s = db().scalar<std::string>("SELECT status FROM scheduled_emails WHERE id = ?", {id});
        return s && *s ? **s : "(none)";
    }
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
    EXPECT_EQ(ids, (std::vector<int64_t>{some, none, failed, broken})) << "earliest first, pending and failed only";

    const auto& s = (*list)[0];
    EXPECT_EQ(s.to, (std::vector<std::string>{"a@x.test", "b@x.test"}));
    EXPECT_EQ(s.cc, std::vector<std::string>{});
    EXPECT_EQ(s.bcc, (std::vector<std::string>{"c@x.test"}));
    EXPECT_EQ(s.scheduledAt, at - 1h);
    EXPECT_EQ(s.bodyHTML, "<p>html</p>");
    EXPECT_TRUE(s.createdAt.has_value());
    EXPECT_FALSE(s.sentAt.has_value());

    models::Json none_json = (*list)[1];
    EXPECT_TRUE(none_json["to"].is_null());
    EXPECT_TRUE(none_json["cc"].is_null());
    EXPECT_EQ(models::Json(s)["cc"], models::Json::array());
    EXPECT_FALSE(none_json.contains("error"));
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
    EXPECT_EQ(count("scheduled_emails", "id = ? AND claim_until > NOW()", {later}), 1);

    // Several nodes claiming at once share out the due rows, each row once.
    std::vector<int64_t> all;
    for (int i = 0; i < 12; ++i) all.push_back(due(i % 2 ? kAnn : kBob));
    std::vector<std::vector<int64_t>> got(4);
    std::vector<std::thread> nodes;
    for (int n = 0; n < 4; ++n)
        nodes.emplace_back([&, n] {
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
        int64_t a = create(kAnn, now() + 1h), b = create(kAnn, now() + 1h);
        setStatus(a, c.state);
        setStatus(b, c.state);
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
        EXPECT_EQ(count("scheduled_emails", "id = ? AND error IS NULL AND scheduled_at = ?", {b, next}),
                  c.reschedules ? 1 : 0);
    }
    // Given its own time again, a pending message is still found.
    int64_t same = create(kAnn, next);
    EXPECT_TRUE(db::rescheduleScheduledEmail(db(), same, kAnn, next));
}

TEST_P(ScheduledMailStore, AStartingNodePutsBackOnlyItsOwnOrExpiredClaims) {
    int64_t mine = due(kAnn), others = due(kAnn), expired = due(kAnn), unclaimed = due(kAnn);
    ASSERT_EQ(claim(kNode), (std::vector<int64_t>{mine, others, expired, unclaimed}));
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
    EXPECT_EQ(claim(kNode), (std::vector<int64_t>{mine, expired, unclaimed}));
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
    ASSERT_TRUE(sqlite() ? db::ensureSQLiteColumns(db()) : db::applySchema(db()));
    EXPECT_EQ(claim(), std::vector<int64_t>{id});
    EXPECT_EQ(count("scheduled_emails", "id = ? AND claimed_by = ?", {id, kNode}), 1);
}

QM_ON_BOTH_ENGINES(ScheduledMailStore);

}  // namespace
