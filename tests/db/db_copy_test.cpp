// The database-to-database copy between two MariaDB servers (two data
// folders, two ports, two time zones): a seeded mailbox arrives whole.
#include "db/connect.h"
#include "db/labels.h"
#include "db/schema.h"
#include "db/switch.h"
#include "db/sync_import.h"
#include "db/users.h"
#include "dbmigrate/copy.h"
#include "support/support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

using namespace quillmar;

namespace {

constexpr const char* kAnn = "ann@example.test";

// A pool as the copy runs it: session in +00:00, one connection.
std::shared_ptr<sql::Pool> utcPool(const sql::mariadb::Target& t, bool writing) {
    auto u = t;
    u.utcSession = true;
    // With checks off on the writing side, a table can be filled before the tables its rows refer
    // to.
    u.foreignKeyChecks = !writing;
    return db::openTargetPool(u, {1, 1, std::chrono::seconds(0)});
}

// Needs the schema in place. For 40 messages it writes one user, one label, 40 messages, 40 flag
// rows and 10 label links, which the row total in the first test builds on.
void seedMailbox(sql::Pool& db, int messages) {
    ASSERT_TRUE(db::createUser(db, kAnn, "Ann", "sealed", true));
    auto label = db::createLabel(db, kAnn, "Projects", "projects", "#112233", std::nullopt);
    ASSERT_TRUE(label) << label.error().message;
    for (int i = 0; i < messages; ++i) {
        db::NewMessage m;
        m.messageID = "<m" + std::to_string(i) + "@example.test>";
        // Characters outside ASCII make a character set mix-up between the servers show in the
        // checksum.
        m.subject = "Message " + std::to_string(i) + " — ünïcode";
        m.fromAddress = "bob@example.test";
        m.date = sql::Time(std::chrono::seconds(1790000000 + i * 3600));
        m.size = 100 + i;
        auto id = db::insertMessage(db, kAnn, m);
        ASSERT_TRUE(id) << id.error().message;
        // The first two flags run through all four combinations within the first four messages:
        // both, neither, first, second.
        ASSERT_TRUE(db::insertMessageFlags(db, kAnn, *id, {i % 2 == 0, i % 3 == 0, false, false, false}));
        if (i % 4 == 0) {
            ASSERT_TRUE(db.exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
                                {kAnn, *id, *label}));
        }
    }
}

// Row count and checksum of every program table.
std::map<std::string, std::pair<int64_t, int64_t>> fingerprint(sql::Pool& db) {
    std::map<std::string, std::pair<int64_t, int64_t>> out;
    for (const auto& t : dbmigrate::programTables()) {
        auto n = db.scalar<int64_t>("SELECT COUNT(*) FROM `" + t + "`");
        // CHECKSUM TABLE answers with the table name and the checksum, hence the two columns and
        // the get<1> below. The checksum covers row contents, so it catches changed values that
        // the row count would miss.
        auto sum = db.selectOne<std::string, int64_t>("CHECKSUM TABLE `" + t + "`");
        EXPECT_TRUE(n && sum && *sum) << t;
        // A table that could not be read is reported above and left out of the map, so the loop
        // can go on with the others.
        if (n && sum && *sum) out[t] = {n->value_or(-1), std::get<1>(**sum)};
    }
    return out;
}

// Gives a test a seeded source and an empty destination that both have the schema. Setup work runs
// through its own pools, which are closed before the copy pools are opened with their special
// session settings.
class Copy : public ::testing::Test {
protected:
    void SetUp() override {
        sourceTarget = test::freshMariaDb("qm_copy_src");
        destTarget = test::freshMariaDb("qm_copy_dst", "mariadb_second");
        auto schemaSource = db::openTargetPool(sourceTarget, {2, 2, std::chrono::seconds(0)});
        auto schemaDest = db::openTargetPool(destTarget, {2, 2, std::chrono::seconds(0)});
        ASSERT_TRUE(db::applySchema(*schemaSource));
        ASSERT_TRUE(db::applySchema(*schemaDest));
        seedMailbox(*schemaSource, 40);
        schemaSource->close();
        schemaDest->close();
        source = utcPool(sourceTarget, false);
        dest = utcPool(destTarget, true);
    }
    void TearDown() override {
        // TearDown also runs when an assertion ended SetUp early, and then these pointers are
        // still null.
        if (source) source->close();
        if (dest) dest->close();
    }
    sql::mariadb::Target sourceTarget, destTarget;
    std::shared_ptr<sql::Pool> source, dest;
};

TEST_F(Copy, EveryTableArrivesWholeOnTheOtherServer) {
    // Two instants an hour apart that share one local wall-clock time where
    // daylight time ends: both must arrive as they were.
    ASSERT_TRUE(
        source->exec("UPDATE messages SET date = '2026-10-25 00:30:00' WHERE message_id = '<m0@example.test>'"));
    // The source session is in +00:00, so both literals are UTC. In central European time, for
    // example, 00:30 UTC is 02:30 in summer time and 01:30 UTC is 02:30 in winter time; a copy
    // passing through local time could not tell them apart.
    ASSERT_TRUE(
        source->exec("UPDATE messages SET date = '2026-10-25 01:30:00' WHERE message_id = '<m1@example.test>'"));
    dbmigrate::Tracker tracker;
    dbmigrate::CopyOptions options;
    // Forty messages do not divide by seven, so a partial group of five is left at the end.
    options.batchRows = 7;  // several pages and batches per table
    auto r = dbmigrate::copyAll(*source, *dest, tracker, options);
    ASSERT_TRUE(r) << r.error().message;

    auto p = tracker.snapshot();
    EXPECT_EQ(p.state, "done");
    EXPECT_EQ(p.tablesDone, p.tablesTotal);
    EXPECT_EQ(p.tablesTotal, int64_t(dbmigrate::programTables().size()));
    // 40 messages and 40 flag rows, 10 label links and the user make 91. It is a lower bound
    // because other tables, such as the one with the label, add rows too.
    EXPECT_GE(p.rowsCopied, 40 * 2 + 10 + 1);
    // The finish time stays at the default time point until a run ends.
    EXPECT_NE(p.finishedAt, std::chrono::system_clock::time_point{});
    EXPECT_GE(p.durationSec, 0);

    auto want = fingerprint(*source);
    auto got = fingerprint(*dest);
    // Comparing whole maps checks the set of tables as well as their counts and checksums.
    EXPECT_EQ(got, want);
    for (const char* id : {"<m0@example.test>", "<m1@example.test>"}) {
        const std::string q = std::string("SELECT CAST(date AS CHAR) FROM messages WHERE message_id = '") + id + "'";
        // The two fallbacks differ on purpose: if both sides returned null, equal fallbacks would
        // let the comparison pass. Both sessions use +00:00, so the texts are comparable.
        EXPECT_EQ(dest->scalar<std::string>(q)->value_or(""), source->scalar<std::string>(q)->value_or("-")) << id;
    }
    // New rows continue the source's numbering.
    const std::string next =
        "SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
        "'messages'";
    EXPECT_EQ(dest->scalar<int64_t>(next)->value_or(0), source->scalar<int64_t>(next)->value_or(-1));
}

TEST_F(Copy, ATargetThatHoldsRowsIsReplacedOnlyWhenConfirmed) {
    // One stray row in a program table is enough to make the copy refuse.
    ASSERT_TRUE(dest->exec("INSERT INTO users (email) VALUES ('someone@else.test')"));
    dbmigrate::Tracker refused;
    auto r = dbmigrate::copyAll(*source, *dest, refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the target database already holds data (table users); confirm replacing it to copy");
    EXPECT_EQ(refused.snapshot().state, "error");
    EXPECT_EQ(dest->scalar<int64_t>("SELECT COUNT(*) FROM users")->value_or(0), 1) << "nothing was wiped";

    // A tracker that has failed stays in the error state, so the second run gets a new one.
    dbmigrate::Tracker confirmed;
    ASSERT_TRUE(dbmigrate::copyAll(*source, *dest, confirmed, {.replaceExisting = true}));
    // Equal fingerprints also show that the stray user is gone and not merged with the copied
    // rows.
    EXPECT_EQ(fingerprint(*dest), fingerprint(*source));
}

TEST_F(Copy, OnlyTheProgramsOwnTablesAreTouched) {
    // The table exists on both sides with different rows: copying it would bring row 1 over,
    // wiping it would lose row 7. The copy also runs without replaceExisting, so rows in a foreign
    // table do not count as existing data.
    ASSERT_TRUE(source->exec("CREATE TABLE side_notes (id INT PRIMARY KEY, body TEXT)"));
    ASSERT_TRUE(source->exec("INSERT INTO side_notes VALUES (1, 'not ours')"));
    ASSERT_TRUE(dest->exec("CREATE TABLE side_notes (id INT PRIMARY KEY, body TEXT)"));
    ASSERT_TRUE(dest->exec("INSERT INTO side_notes VALUES (7, 'kept')"));
    dbmigrate::Tracker tracker;
    ASSERT_TRUE(dbmigrate::copyAll(*source, *dest, tracker));
    EXPECT_EQ(dest->scalar<std::string>("SELECT body FROM side_notes WHERE id = 7")->value_or(""), "kept");
    EXPECT_EQ(dest->scalar<int64_t>("SELECT COUNT(*) FROM side_notes")->value_or(0), 1);
}

TEST_F(Copy, ATargetWithoutTheSchemaHasNothingToCopy) {
    auto bare = test::freshMariaDb("qm_copy_bare", "mariadb_second");
    auto pool = utcPool(bare, true);
    dbmigrate::Tracker tracker;
    auto r = dbmigrate::copyAll(*source, *pool, tracker);
    ASSERT_FALSE(r);
    // The caller gets the short message, while the tracker keeps a longer one with a hint for
    // whoever watches the progress.
    EXPECT_EQ(r.error().message, "no tables to copy");
    EXPECT_EQ(tracker.snapshot().error, "no tables to copy — target schema missing?");
    pool->close();
}

TEST(CopyFromSQLite, FailsReadingTheSourceCatalogue) {
    test::TempDir dir;
    auto sqlite = db::openSQLite(dir.file("q.db"));
    ASSERT_TRUE(sqlite);
    // The destination has no schema either, but the source listing fails first, so that is the
    // error expected below.
    auto dest = utcPool(test::freshMariaDb("qm_copy_sqlite", "mariadb_second"), true);
    dbmigrate::Tracker tracker;
    auto r = dbmigrate::copyAll(**sqlite, *dest, tracker);
    ASSERT_FALSE(r);
    auto p = tracker.snapshot();
    EXPECT_EQ(p.state, "error");
    // The prefix names the failed step; the text after it is left open.
    EXPECT_TRUE(p.error.starts_with("list source tables: ")) << p.error;
    dest->close();
    (*sqlite)->close();
}

TEST(CopyProgress, SnapshotAndStates) {
    dbmigrate::Tracker t;
    auto empty = t.snapshot();
    EXPECT_EQ(empty.durationSec, 0);
    auto j = dbmigrate::toJSON(empty);
    // A time that was not set is written as year 1, and the key is kept instead of being dropped.
    EXPECT_EQ(j["startedAt"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(j["finishedAt"], "0001-01-01T00:00:00Z");
    // The error key appears once there is an error, whereas tableRows is present even before a
    // run.
    EXPECT_FALSE(j.contains("error"));
    EXPECT_TRUE(j.contains("tableRows"));
    t.markDone();
    EXPECT_EQ(t.snapshot().state, "done");
    t.fail("boom");
    t.markDone();  // an error stays
    EXPECT_EQ(t.snapshot().state, "error");
    EXPECT_EQ(dbmigrate::toJSON(t.snapshot())["error"], "boom");
}

}  // namespace
