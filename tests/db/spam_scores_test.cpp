/*
 * Drives the spam verdict functions of the db layer against a real database on both engines and
 * checks what they left in spam_scores and spam_learning. Rows are arranged with the functions
 * themselves or with raw SQL; storeScore gives a row a fixed old computed_at, so a later read
 * shows whether a write renewed the time. Every test starts with two users and one message of the
 * first, and asking for that message as the second user shows the owner limit. After a test
 * without a fatal failure, the fixture's teardown also compares mailbox counters and label states
 * with the rows.
 */
#include "db/spam_scores.h"
#include "db/sync_import.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

using namespace quillmar;

namespace {

constexpr const char* kA = "alice@example.test";
constexpr const char* kB = "bob@example.test";
// Compared as stored text, so spacing and quoting count, not only the JSON meaning.
constexpr const char* kUserReport = R"(["User reported as spam"])";
// Far outside the window of nearNow: a computed_at equal to this was left alone, and one near the
// present was written anew.
const sql::Time kLongAgo = sql::Time(std::chrono::seconds(1600000000));

class SpamScores : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function. Without this check
        // addUser would go through a null db_.
        if (HasFatalFailure()) return;
        addUser(kA);
        addUser(kB);
        msg_ = message(kA);
    }

    int64_t message(const std::string& email) {
        auto id = db::insertMessage(db(), email, db::NewMessage{});
        EXPECT_TRUE(id) << id.error().message;
        return id ? *id : 0;
    }

    // Writes is_spam 0 and a reason no tested function produces, so a check can tell which columns
    // were overwritten.
    void storeScore(int64_t messageID, int score, bool inJunk) {
        mustExec(
            "INSERT INTO spam_scores (email, message_id, score, is_spam, reasons, in_junk_folder, computed_at) "
            "VALUES (?, ?, ?, 0, '[\"r\"]', ?, ?)",
            {kA, messageID, score, inJunk, kLongAgo});
    }

    // A failed query and a missing row both fail the test, but not fatally: the default row
    // returned then lets the remaining checks run.
    models::SpamScoreRow row(int64_t messageID, const std::string& email = kA) {
        auto r = db::getSpamScoreRow(db(), email, messageID);
        EXPECT_TRUE(r) << r.error().message;
        EXPECT_TRUE(r && *r) << "no row";
        return r && *r ? **r : models::SpamScoreRow{};
    }

    // Looks up by message alone, which is enough while a message has one score row.
    sql::Time computedAt(int64_t messageID) {
        auto t = db().scalar<sql::Time>("SELECT computed_at FROM spam_scores WHERE message_id = ?", {messageID});
        EXPECT_TRUE(t && *t);
        return t && *t ? **t : sql::Time{};
    }

    // Five minutes either way leaves room for a slow run and for a database clock that differs
    // from this process.
    static bool nearNow(sql::Time t) {
        auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        return std::chrono::abs(t - now) < std::chrono::minutes(5);
    }

    int64_t msg_ = 0;
};

// The score becomes the larger of the stored one and 100: 130 stays 130, 40 becomes 100. An
// existing row keeps its junk flag and time, while a missing row is created with the junk flag
// set.
TEST_P(SpamScores, MarkRaisesToAtLeast100AndKeepsJunkFlagAndTime) {
    struct Case {
        const char* name;
        std::optional<int> stored;
        bool storedJunk;
        int wantScore;
        bool wantJunk;
    } cases[] = {
        {"no row", std::nullopt, false, 100, true},
        {"higher score kept", 130, false, 130, false},
        {"lower score raised", 40, true, 100, true},
    };
    for (const auto& c : cases) {
        int64_t m = message(kA);
        if (c.stored) storeScore(m, *c.stored, c.storedJunk);
        ASSERT_TRUE(db::markSpamScore(db(), kA, m));
        auto r = row(m);
        EXPECT_EQ(r.score, c.wantScore) << c.name;
        EXPECT_TRUE(r.isSpam) << c.name;
        EXPECT_EQ(r.reasons, kUserReport) << c.name;
        EXPECT_EQ(r.inJunkFolder, c.wantJunk) << c.name;
        if (c.stored) EXPECT_EQ(computedAt(m), kLongAgo) << c.name;
        else EXPECT_TRUE(nearNow(computedAt(m))) << c.name << ": the creation default";
    }
}

TEST_P(SpamScores, ResetClearsTheVerdictOrCreatesAZeroRow) {
    ASSERT_TRUE(db::resetSpamScore(db(), kA, msg_));
    auto r = row(msg_);
    EXPECT_EQ(r.score, 0);
    EXPECT_EQ(r.reasons, "[]");
    EXPECT_FALSE(r.isSpam);

    int64_t spam = message(kA);
    storeScore(spam, 95, true);
    // storeScore leaves is_spam at 0, so the flag is raised here; otherwise the check that a reset
    // clears it would prove nothing.
    mustExec("UPDATE spam_scores SET is_spam = 1 WHERE message_id = ?", {spam});
    ASSERT_TRUE(db::resetSpamScore(db(), kA, spam));
    r = row(spam);
    EXPECT_EQ(std::make_tuple(r.score, r.isSpam, r.reasons, r.inJunkFolder), std::make_tuple(0, false, "[]", false));
    // The old time and the single row show an update in place, not a delete followed by an insert.
    EXPECT_EQ(computedAt(spam), kLongAgo);
    EXPECT_EQ(count("spam_scores", "message_id = ?", {spam}), 1);
}

TEST_P(SpamScores, UpsertReplacesTheVerdictAndEncodesReasons) {
    struct Case {
        // No list and an empty list are stored differently, as the text null and as [].
        std::optional<std::vector<std::string>> reasons;
        const char* stored;
    } cases[] = {
        {std::nullopt, "null"},
        {std::vector<std::string>{}, "[]"},
        {std::vector<std::string>{"SPF fail", "<b>&"}, R"(["SPF fail","\u003cb\u003e\u0026"])"},
    };
    for (const auto& c : cases) {
        int64_t m = message(kA);
        ASSERT_TRUE(db::upsertSpamScore(db(), kA, m, 85, true, c.reasons, true));
        EXPECT_EQ(row(m).reasons, c.stored);
    }

    // On an existing row the upsert takes the new verdict whole: 90 drops to 12, the junk flag
    // clears and, unlike mark and reset, computed_at is renewed.
    storeScore(msg_, 90, true);
    ASSERT_TRUE(db::upsertSpamScore(db(), kA, msg_, 12, false, std::vector<std::string>{"ok"}, false));
    auto r = row(msg_);
    EXPECT_EQ(std::make_tuple(r.score, r.isSpam, r.reasons, r.inJunkFolder),
              std::make_tuple(12, false, R"(["ok"])", false));
    EXPECT_TRUE(nearNow(computedAt(msg_)));
    EXPECT_EQ(count("spam_scores", "message_id = ?", {msg_}), 1);
}

// A second entry for the same user and message replaces the first. What counts is the source: the
// filter's entry leaves the answer false, and the user's makes it true even though it says ham.
TEST_P(SpamScores, LearningRowIsReplacedAndOnlyUserSourceCounts) {
    EXPECT_EQ(db::hasUserClassification(db(), kA, msg_), false);
    ASSERT_TRUE(db::addSpamLearning(db(), kA, msg_, "spam", "filter"));
    EXPECT_EQ(db::hasUserClassification(db(), kA, msg_), false);
    ASSERT_TRUE(db::addSpamLearning(db(), kA, msg_, "ham", "user"));
    EXPECT_EQ(db::hasUserClassification(db(), kA, msg_), true);
    EXPECT_EQ(db::hasUserClassification(db(), kB, msg_), false);
    auto rows = db().select<std::string, std::string>(
        "SELECT classification, source FROM spam_learning WHERE message_id = ?", {msg_});
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (std::vector<std::tuple<std::string, std::string>>{{"ham", "user"}}));
}

TEST_P(SpamScores, SingleReadsAreOwnerLimitedAndDifferOnNullReasons) {
    auto none = db::getSpamScore(db(), kA, msg_);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    ASSERT_TRUE(db::upsertSpamScore(db(), kA, msg_, 70, false, std::vector<std::string>{"x"}, false));
    EXPECT_FALSE(db::getSpamScoreRow(db(), kB, msg_).value());
    EXPECT_FALSE(db::getSpamScore(db(), kB, msg_).value());

    auto s = db::getSpamScore(db(), kA, msg_);
    ASSERT_TRUE(s && *s);
    // The reasons appear in the JSON as a string holding the stored text, not as a nested array.
    models::Json j = **s;
    EXPECT_EQ(j, (models::Json{{"id", (*s)->id},
                               {"email", kA},
                               {"message_id", msg_},
                               {"score", 70},
                               {"is_spam", false},
                               {"reasons", R"(["x"])"},
                               {"in_junk_folder", false}}));

    // Raw SQL is needed here, because an upsert without reasons stores the text null and not an
    // SQL NULL.
    mustExec("UPDATE spam_scores SET reasons = NULL WHERE message_id = ?", {msg_});
    s = db::getSpamScore(db(), kA, msg_);
    ASSERT_TRUE(s && *s) << (s ? "no row" : s.error().message);
    EXPECT_EQ((*s)->reasons, "");
    EXPECT_EQ((*s)->score, 70);
    EXPECT_FALSE(db::getSpamScoreRow(db(), kA, msg_)) << "NULL reasons is a scan error";
    EXPECT_FALSE(db::batchGetSpamScores(db(), kA, std::vector<int64_t>{msg_}));
}

TEST_P(SpamScores, BatchReadTakesAnyNumberOfIdsOfTheOwner) {
    constexpr int kMessages = 1100;  // three chunks of bound parameters
    // The sequence 0 to 99 joined with itself gives the numbers 0 to 9999, and the WHERE keeps the
    // first 1100, so the recursion stays 100 deep.
    mustExec(
        "INSERT INTO messages (email, subject) WITH RECURSIVE seq(n) AS (SELECT 0 UNION ALL SELECT n + 1 "
        "FROM seq WHERE n < 99) SELECT ?, 'bulk' FROM seq a, seq b WHERE a.n * 100 + b.n < ?",
        {kA, kMessages});
    // A score of id % 100 can be worked out from the id alone, so a score filed under the wrong id
    // is likely to show.
    mustExec(
        "INSERT INTO spam_scores (email, message_id, score, reasons) "
        "SELECT email, id, id % 100, '[]' FROM messages WHERE email = ? AND subject = 'bulk'",
        {kA});
    auto ids = db().select<int64_t>("SELECT id FROM messages WHERE email = ? AND subject = 'bulk'", {kA});
    ASSERT_TRUE(ids);
    std::vector<int64_t> asked;
    for (auto& [id] : *ids) asked.push_back(id);
    int64_t bobs = message(kB);
    mustExec("INSERT INTO spam_scores (email, message_id, score, reasons) VALUES (?, ?, 5, '[]')", {kB, bobs});
    asked.push_back(bobs);
    asked.push_back(msg_);  // no row

    auto got = db::batchGetSpamScores(db(), kA, asked);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->size(), size_t(kMessages));
    EXPECT_FALSE(got->contains(bobs));
    EXPECT_FALSE(got->contains(msg_));
    // Index 550 of the 1102 ids asked for, away from both ends of the list.
    int64_t sample = asked[kMessages / 2];
    ASSERT_TRUE(got->contains(sample));
    EXPECT_EQ(got->at(sample).score, sample % 100);
    EXPECT_EQ(got->at(sample).email, kA);
}

// Teardown finds the tables unreadable through the closed handle and skips its comparisons.
TEST_P(SpamScores, EmptyBatchRunsNoStatement) {
    db().close();  // any statement would now fail
    auto got = db::batchGetSpamScores(db(), kA, {});
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
}

QM_ON_BOTH_ENGINES(SpamScores);

}  // namespace
