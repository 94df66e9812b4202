/*
 * Checks two pieces of upgrade work on the database: a named migration that is recorded once it
 * succeeds, and a backfill that works out which mailbox a message is in now. The first is judged
 * by its run counter, the schema_migrations table and the captured log; the second by seeding
 * mailbox rows and queue jobs and then reading the rows still marked as current.
 */
#include "db/migrations.h"
#include "store_fixture.h"
#include "support/support.h"

#include <gtest/gtest.h>

namespace quillmar::test {
namespace {

class MigrationsTest : public StoreTest {};

TEST_P(MigrationsTest, RunsOnceAndRetriesAfterFailure) {
    LogCapture log;
    int runs = 0;
    db::runOneTimeMigration(db(), "flaky", [&](sql::Queryable&) -> Result<void> {
        ++runs;
        return fail("not yet");
    });
    EXPECT_TRUE(log.contains("[db] migration flaky failed (will retry on next startup): not yet"));
    // A failed run must leave no row here, or the name would count as applied and not be retried.
    EXPECT_EQ(count("schema_migrations", "name = ?", {"flaky"}), 0);

    for (int i = 0; i < 2; ++i)
        db::runOneTimeMigration(db(), "flaky", [&](sql::Queryable&) -> Result<void> {
            ++runs;
            return {};
        });
    EXPECT_EQ(runs, 2);  // the failed run and the first successful one; the third call skips
    EXPECT_EQ(count("schema_migrations", "name = ?", {"flaky"}), 1);
    EXPECT_EQ(log.count("[db] one-time migration flaky applied"), 1u);
}

TEST_P(MigrationsTest, BackfillReplaysDoneMovesInQueueOrder) {
    const std::string me = "a@example.com";
    addUser(me);
    auto msg = [&] { return mustExec("INSERT INTO messages (email, subject) VALUES (?, 'x')", {me}).lastInsertId; };
    int64_t moved = msg(), movedTwice = msg(), untouched = msg();
    // Marks each mailbox it adds as current, which is the state the backfill has to sort out.
    auto map = [&](int64_t id, const std::string& box) {
        mustExec(
            "INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES (?, ?, ?, 1, TRUE)",
            {me, id, box});
    };
    map(moved, "INBOX");
    map(moved, "Archive");
    map(movedTwice, "INBOX");
    map(movedTwice, "Trash");
    map(movedTwice, "Archive");
    map(untouched, "INBOX");
    map(untouched, "Trash");
    auto job = [&](const std::string& op, const std::string& ids, const std::string& status) {
        mustExec("INSERT INTO imap_outbox (email, op, message_ids, status) VALUES (?, ?, ?, ?)", {me, op, ids, status});
    };
    // The order of these inserts is the queue order. movedTwice goes to Archive and then to Trash,
    // so replaying them the other way round would end in Archive.
    job("move_to_archive", "[" + std::to_string(moved) + "," + std::to_string(movedTwice) + "]", "done");
    job("move_to_trash", "[" + std::to_string(movedTwice) + "]", "done");
    // A pending job, a job whose ids aren't numbers and an op that isn't a move must neither
    // change a mailbox nor stop the backfill.
    job("move_to_trash", "[" + std::to_string(untouched) + "]", "pending");
    job("move_to_inbox", "[\"not an id\"]", "done");
    job("set_flag", "[" + std::to_string(untouched) + "]", "done");

    LogCapture log;
    ASSERT_TRUE(db::backfillIsCurrent(db()));
    auto current = [&](int64_t id) {
        auto rows = db().select<std::string>(
            "SELECT mailbox FROM message_mailboxes WHERE message_id = ? AND is_current = TRUE ORDER BY mailbox", {id});
        std::vector<std::string> out;
        for (auto& [m] : *rows) out.push_back(m);
        return out;
    };
    EXPECT_EQ(current(moved), std::vector<std::string>{"Archive"});
    EXPECT_EQ(current(movedTwice), std::vector<std::string>{"Trash"});
    EXPECT_EQ(current(untouched), (std::vector<std::string>{"INBOX", "Trash"}));
    // Two moves from the archive job plus one from the trash job; the other three jobs add none.
    EXPECT_TRUE(log.contains("[db] is_current backfill: replayed 3 message-moves"));
}

QM_ON_BOTH_ENGINES(MigrationsTest);

}  // namespace
}  // namespace quillmar::test
