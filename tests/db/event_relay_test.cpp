/*
 * Exercises the relay that hands events from one node to the others through the sse_relay table.
 * Rows enter either through relaySSEEvent or by plain SQL with a chosen age, and come back by id.
 * A reader holds nothing but a cursor, the highest id it has handled; since a drain leaves the
 * rows in place, several readers can go over the same table. Rows leave through cleanupRelay,
 * which goes by age, or deleteRelayRows, which goes by a list of ids.
 */
#include "db/event_relay.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quillmar::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

class EventRelay : public StoreTest {
protected:
    // Rounded down to whole seconds before the subtraction, so the bound time carries no fraction.
    sql::Time secondsAgo(int s) {
        return std::chrono::floor<std::chrono::seconds>(Clock::now()) - std::chrono::seconds(s);
    }

    // A row as another node's writer left it, created `age` seconds ago.
    int64_t addRow(const std::string& email, int age, const std::string& type = "new_message") {
        // created_at is bound here, whereas relaySSEEvent takes no time; that is how the cleanup
        // test gets rows that are already 125 seconds old.
        return mustExec("INSERT INTO sse_relay (email, event_type, payload, created_at) VALUES (?, ?, ?, ?)",
                        {email, type, "{\"n\":1}", secondsAgo(age)})
            .lastInsertId;
    }

    // A failed drain is recorded as a test failure and yields an empty list, so a loop that drains
    // until nothing is left still ends.
    std::vector<int64_t> drainIds(int64_t after, int max) {
        auto rows = db::drainRelay(db(), after, max);
        EXPECT_TRUE(rows) << rows.error().message;
        std::vector<int64_t> ids;
        if (rows)
            for (const auto& r : *rows) ids.push_back(r.id);
        return ids;
    }
};

TEST_P(EventRelay, DrainsWhatWasRelayedWithEveryField) {
    const std::string payload = R"({"folder":"INBOX","count":3,"text":"caf\u00e9 <b>"})";
    ASSERT_TRUE(db::relaySSEEvent(db(), "ann@example.com", "new_message", payload));
    ASSERT_TRUE(db::relaySSEEvent(db(), "bob@example.com", "sync_complete", "{}"));
    auto rows = db::drainRelay(db(), 0, 200);
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_GT((*rows)[0].id, 0);
    EXPECT_EQ((*rows)[0].email, "ann@example.com");
    EXPECT_EQ((*rows)[0].eventType, "new_message");
    EXPECT_EQ((*rows)[0].payload, payload);
    // Ids must grow in the order of insertion, or a reader's cursor would skip rows.
    EXPECT_GT((*rows)[1].id, (*rows)[0].id);
    EXPECT_EQ((*rows)[1].email, "bob@example.com");
    EXPECT_EQ((*rows)[1].eventType, "sync_complete");
    EXPECT_EQ(count("sse_relay"), 2) << "a drain deletes nothing";
}

TEST_P(EventRelay, EveryCursorSeesEveryRow) {
    std::vector<int64_t> all;
    for (int i = 0; i < 5; ++i) all.push_back(addRow("u" + std::to_string(i) + "@example.com", 10));

    // Node A drains in small steps, node B in one go; neither takes rows from the other.
    std::vector<int64_t> seenA;
    // With five rows and a limit of 2 the steps bring 2, 2, 1 and then 0 rows, and the empty step
    // ends the loop. The cursor is exclusive, so it is set to the last id received, not to one
    // more.
    int64_t cursorA = 0;
    for (;;) {
        auto step = drainIds(cursorA, 2);
        if (step.empty()) break;
        seenA.insert(seenA.end(), step.begin(), step.end());
        cursorA = step.back();
    }
    EXPECT_EQ(seenA, all);
    EXPECT_EQ(drainIds(0, 200), all);

    // Both readers now stand at the fifth id, so a row added later reaches both of them.
    int64_t late = addRow("late@example.com", 10);
    EXPECT_EQ(drainIds(cursorA, 200), std::vector<int64_t>{late});
    EXPECT_EQ(drainIds(all.back(), 200), std::vector<int64_t>{late});
}

TEST_P(EventRelay, DrainTakesTheLowestIdsAboveTheCursorUpToTheLimit) {
    // One transaction for the 500 inserts saves a commit per row. An insert error is returned to
    // withTx and surfaces in the assertion below.
    auto ids = sql::withTx(db(), [&](sql::Tx& tx) -> Result<std::vector<int64_t>> {
        std::vector<int64_t> out;
        for (int i = 0; i < 500; ++i) {
            auto r = tx.exec("INSERT INTO sse_relay (email, event_type, payload, created_at) VALUES (?, ?, ?, ?)",
                             {"ann@example.com", "new_message", "{}", secondsAgo(30)});
            if (!r) return std::unexpected(r.error());
            out.push_back(r->lastInsertId);
        }
        return out;
    });
    ASSERT_TRUE(ids) << ids.error().message;

    EXPECT_EQ(drainIds(0, 200), std::vector<int64_t>(ids->begin(), ids->begin() + 200));
    // Index 49 is the 50th id. Being exclusive, the cursor makes the batch start at index 50, and
    // 200 rows end at index 249.
    int64_t cursor = (*ids)[49];
    EXPECT_EQ(drainIds(cursor, 200), std::vector<int64_t>(ids->begin() + 50, ids->begin() + 250));
    // Just 50 rows lie above index 449, so a batch shorter than the limit is a normal answer.
    EXPECT_EQ(drainIds((*ids)[449], 200), std::vector<int64_t>(ids->begin() + 450, ids->end()));
    EXPECT_TRUE(drainIds(ids->back(), 200).empty());
}

TEST_P(EventRelay, MaxIdIsWhereANewCursorStarts) {
    auto empty = db::maxRelayId(db());
    // An empty table answers 0 and not an error. Ids start above 0, so a cursor of 0 misses
    // nothing that is written afterwards.
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(*empty, 0);

    addRow("ann@example.com", 10);
    int64_t last = addRow("ann@example.com", 10);
    auto max = db::maxRelayId(db());
    ASSERT_TRUE(max) << max.error().message;
    EXPECT_EQ(*max, last);
    // A reader that starts at the maximum skips the backlog and sees later rows only.
    EXPECT_TRUE(drainIds(*max, 200).empty());
}

TEST_P(EventRelay, RowsOfPassedOverIdsAreFoundByIdAlone) {
    std::vector<int64_t> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(addRow("u" + std::to_string(i) + "@example.com", 10));

    // Unlike the cursor of drainRelay, the lower bound belongs to the result: indexes 1 to 4 make
    // four ids.
    auto between = db::relayIdsBetween(db(), ids[1], ids[4], 200);
    ASSERT_TRUE(between) << between.error().message;
    EXPECT_EQ(*between, std::vector<int64_t>(ids.begin() + 1, ids.begin() + 5)) << "both ends included";
    between = db::relayIdsBetween(db(), ids[1], ids[4], 2);
    ASSERT_TRUE(between) << between.error().message;
    EXPECT_EQ(*between, (std::vector<int64_t>{ids[1], ids[2]})) << "the lowest first, up to the limit";

    // Asked in any order, with an id nobody took: the rows there are, by id.
    auto rows = db::relayRowsByIds(db(), {ids[5], ids.back() + 100, ids[0], ids[3]});
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].id, ids[0]);
    EXPECT_EQ((*rows)[0].email, "u0@example.com");
    EXPECT_EQ((*rows)[0].payload, "{\"n\":1}");
    EXPECT_EQ((*rows)[1].id, ids[3]);
    EXPECT_EQ((*rows)[2].id, ids[5]);
    EXPECT_EQ((*rows)[2].eventType, "new_message");
}

TEST_P(EventRelay, CleanupRemovesOnlyRowsOlderThanTwoMinutes) {
    // The ages lie on both sides of 120 seconds: 3600 and 125 must go, 100 and the row just
    // written must stay. The 20 seconds of room keep a slow run from ageing the 100-second row
    // past the limit.
    addRow("old@example.com", 3600);
    addRow("old@example.com", 125);
    int64_t recent = addRow("new@example.com", 100);
    ASSERT_TRUE(db::relaySSEEvent(db(), "new@example.com", "new_message", "{}"));

    db::cleanupRelay(db());
    EXPECT_EQ(count("sse_relay", "email = ?", {"old@example.com"}), 0);
    EXPECT_EQ(count("sse_relay", "email = ?", {"new@example.com"}), 2);
    EXPECT_EQ(count("sse_relay", "id = ?", {recent}), 1);
}

TEST_P(EventRelay, DeletesListedRowsAcrossChunks) {
    std::vector<int64_t> ids;
    auto r = sql::withTx(db(), [&](sql::Tx& tx) -> Result<void> {
        for (int i = 0; i < 620; ++i) {
            // created_at is left out, so the column's default has to fill it.
            auto e = tx.exec("INSERT INTO sse_relay (email, event_type, payload) VALUES ('a@example.com', 't', '{}')");
            if (!e) return std::unexpected(e.error());
            ids.push_back(e->lastInsertId);
        }
        return {};
    });
    ASSERT_TRUE(r) << r.error().message;

    // An empty list must not turn into a delete without a condition.
    db::deleteRelayRows(db(), {});
    EXPECT_EQ(count("sse_relay"), 620);

    // The one id held back is the last, next to the end of the 619 that are passed, so a delete
    // reaching past its list would show.
    int64_t kept = ids.back();
    ids.pop_back();
    db::deleteRelayRows(db(), ids);
    EXPECT_EQ(count("sse_relay"), 1);
    EXPECT_EQ(count("sse_relay", "id = ?", {kept}), 1);
}

// TEST_P bodies run only for an instantiated suite, so this line has to stay with the tests.
QM_ON_BOTH_ENGINES(EventRelay);

}  // namespace
}  // namespace quillmar::test
