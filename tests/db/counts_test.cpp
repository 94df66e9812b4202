/*
 * Runs the label, user and mailbox counting queries, and the batched reader of mailbox mappings,
 * against rows written with plain SQL. The fixture first creates two users and their system
 * labels; tests then build messages through its helpers, which hand back the message ids that
 * later rows need. Ann is the account being measured, and rows given to Bob show that another
 * user's mail stays out of her numbers. The queries differ in how they treat zero: unread and
 * mailbox counts leave such entries out, while label counts list them.
 */
#include "db/counts.h"
#include "db/labels.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

namespace quillmar::test {
namespace {

constexpr const char* kAnn = "ann@example.com";
constexpr const char* kBob = "bob@example.com";

class Counts : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A fatal assertion in the base SetUp leaves that function alone, so without this check
        // the code below would go on with a store that failed to open.
        if (HasFatalFailure()) return;
        // Labels have to exist before any add(), which looks up the label id by owner and slug.
        for (auto who : {kAnn, kBob}) {
            addUser(who);
            auto r = db::ensureSystemLabels(db(), who);
            ASSERT_TRUE(r) << r.error().message;
        }
    }

    // The message row goes in first because the flag and label rows carry the id it was given. An
    // empty label list leaves the message with flags but no links.
    int64_t add(const std::string& owner, bool read, bool archived, std::vector<std::string> labels) {
        int64_t id = mustExec("INSERT INTO messages (email) VALUES (?)", {owner}).lastInsertId;
        mustExec("INSERT INTO message_flags (email, message_id, is_read, is_archived) VALUES (?, ?, ?, ?)",
                 {owner, id, read, archived});
        for (const auto& slug : labels)
            mustExec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
                     {owner, id, labelID(owner, slug)});
        return id;
    }

    // Fatal assertions need a void function, so this one uses EXPECT and returns -1 on failure. No
    // count can be -1, so the caller's comparison fails too.
    int64_t mustCount(Result<int64_t> n) {
        EXPECT_TRUE(n) << n.error().message;
        return n ? *n : -1;
    }

    // One message may be mapped to several folders, one row for each.
    void map(const std::string& owner, int64_t id, const std::string& mailbox, std::optional<int64_t> uid,
             bool current) {
        mustExec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES (?, ?, ?, ?, ?)",
                 {owner, id, mailbox, uid, current});
    }
};

TEST_P(Counts, UnreadCountsLeaveArchivedMessagesToSpamAndTrash) {
    mustExec("INSERT INTO labels (email, name, slug) VALUES (?, 'Work', 'work')", {kAnn});
    add(kAnn, false, false, {"inbox", "work"});
    add(kAnn, false, false, {"inbox"});
    add(kAnn, true, false, {"inbox"});
    add(kAnn, false, true, {"trash", "work"});  // archived: trash yes, work no
    add(kAnn, false, true, {"spam"});
    // Unread but archived in the inbox: it adds to the message count below and to nothing else.
    add(kAnn, false, true, {"inbox"});
    add(kAnn, true, true, {"trash"});
    add(kBob, false, false, {"inbox", "trash"});

    auto counts = db::getUnreadCounts(db(), kAnn);
    ASSERT_TRUE(counts) << counts.error().message;
    // Inbox gets 2 from the first two messages, work 1 from the first, trash and spam 1 each from
    // archived ones. The comparison is exact, so a label without unread mail must be missing from
    // the map, not present with 0.
    std::unordered_map<int64_t, int64_t> want{
        {labelID(kAnn, "inbox"), 2},
        {labelID(kAnn, "work"), 1},
        {labelID(kAnn, "trash"), 1},
        {labelID(kAnn, "spam"), 1},
    };
    EXPECT_EQ(*counts, want);
    EXPECT_EQ(mustCount(db::getTotalUnread(db(), kAnn)), 2);  // equals the inbox label's unread number
    // The third message counts; the other read one is archived in trash and does not.
    EXPECT_EQ(mustCount(db::getTotalRead(db(), kAnn)), 1);
    // The message count ignores flags and labels, so all seven of Ann's rows are in it.
    EXPECT_EQ(mustCount(db::getUserMessageCount(db(), kAnn)), 7);
    EXPECT_EQ(mustCount(db::getUserMessageCount(db(), kBob)), 1);
}

TEST_P(Counts, ArchivingTakesAReadInboxMessageOutOfBothTotals) {
    int64_t id = add(kAnn, true, false, {"inbox"});
    EXPECT_EQ(mustCount(db::getTotalRead(db(), kAnn)), 1);
    mustExec("UPDATE message_flags SET is_archived = TRUE WHERE message_id = ?", {id});
    EXPECT_EQ(mustCount(db::getTotalRead(db(), kAnn)), 0);
    // Leaving the read total must not turn the message into an unread one.
    EXPECT_EQ(mustCount(db::getTotalUnread(db(), kAnn)), 0);
}

TEST_P(Counts, AUserWithoutMessagesStillGetsEveryLabel) {
    auto unread = db::getUnreadCounts(db(), kAnn);
    ASSERT_TRUE(unread);
    // No entries at all here, although the same labels appear with 0 in the label counts below.
    EXPECT_TRUE(unread->empty());
    EXPECT_EQ(mustCount(db::getTotalUnread(db(), kAnn)), 0);
    EXPECT_EQ(mustCount(db::getTotalRead(db(), kAnn)), 0);
    EXPECT_EQ(mustCount(db::getUserMessageCount(db(), kAnn)), 0);

    auto labels = db::getLabelCounts(db(), kAnn);
    ASSERT_TRUE(labels) << labels.error().message;
    // The size is asserted first so that the loop can index both lists. The labels must come back
    // in the order of the kSystemLabels table.
    ASSERT_EQ(labels->size(), db::kSystemLabels.size());
    for (size_t i = 0; i < labels->size(); ++i) {
        EXPECT_EQ((*labels)[i].slug, db::kSystemLabels[i].slug);
        EXPECT_EQ((*labels)[i].name, db::kSystemLabels[i].name);
        EXPECT_EQ((*labels)[i].count, 0);
    }
}

TEST_P(Counts, LabelCountsCountEveryLinkInSortOrderThenName) {
    // Both labels share sort order 100 and Zed is inserted first, so insertion order would put
    // them the wrong way round and the name has to decide.
    mustExec(
        "INSERT INTO labels (email, name, slug, sort_order) VALUES (?, 'Zed', 'zed', 100), "
        "(?, 'Alpha', 'alpha', 100)",
        {kAnn, kAnn});
    // Read and archived, yet it counts for both labels: alpha reaches 2 with the next message,
    // inbox stays at 1 despite Bob's.
    add(kAnn, true, true, {"alpha", "inbox"});
    add(kAnn, false, false, {"alpha"});
    add(kBob, false, false, {"inbox"});
    auto labels = db::getLabelCounts(db(), kAnn);
    ASSERT_TRUE(labels) << labels.error().message;
    // Seven system labels plus the two added here. Adding a system label shifts this size and the
    // indexes 7 and 8 below.
    ASSERT_EQ(labels->size(), 9u);
    EXPECT_EQ((*labels)[0].slug, "inbox");
    EXPECT_EQ((*labels)[0].count, 1);
    EXPECT_EQ((*labels)[7].slug, "alpha");
    EXPECT_EQ((*labels)[7].count, 2);
    EXPECT_EQ((*labels)[8].slug, "zed");
    EXPECT_EQ((*labels)[8].count, 0);
    EXPECT_EQ(nlohmann::json((*labels)[7]), (nlohmann::json{{"slug", "alpha"}, {"name", "Alpha"}, {"count", 2}}));
}

TEST_P(Counts, MailboxCountsCountCurrentMappingsByFolder) {
    int64_t a = add(kAnn, false, false, {});
    int64_t b = add(kAnn, false, false, {});
    map(kAnn, a, "INBOX", 1, true);
    map(kAnn, b, "INBOX", 2, true);
    // Message a is now in two folders and counts once in each, giving Archive 1 and INBOX 2 from
    // two messages.
    map(kAnn, a, "Archive", 7, true);
    map(kAnn, b, "Old", 3, false);  // the folder has no current mapping at all
    map(kBob, add(kBob, false, false, {}), "INBOX", 1, true);

    auto counts = db::getMailboxMessageCounts(db(), kAnn);
    ASSERT_TRUE(counts) << counts.error().message;
    // Old is left out instead of being listed with 0, and the folders come sorted by name.
    ASSERT_EQ(counts->size(), 2u);
    EXPECT_EQ((*counts)[0].mailbox, "Archive");
    EXPECT_EQ((*counts)[0].count, 1);
    EXPECT_EQ((*counts)[1].mailbox, "INBOX");
    EXPECT_EQ((*counts)[1].count, 2);
    EXPECT_EQ(nlohmann::json((*counts)[1]), (nlohmann::json{{"mailbox", "INBOX"}, {"count", 2}}));
}

TEST_P(Counts, MappingsComeInBatchesOfAThousand) {
    int64_t first = add(kAnn, false, false, {});
    int64_t second = add(kAnn, false, false, {});
    map(kBob, add(kBob, false, false, {}), "INBOX", 1, true);
    // The callback fails when called, and its error would become the result. Success therefore
    // shows that no empty batch is delivered and that Bob's mapping is not read.
    auto none = db::getMailboxMappings(db(), kAnn, [](const auto&) -> Result<void> { return fail("called"); });
    EXPECT_TRUE(none) << none.error().message;

    // One row per folder; 1001 folders over two messages.
    auto addFolders = [&](int from, int to) {
        // Rows go in by groups of 250, which is at most 1250 bound values per statement. The min()
        // cuts the last group short, as in the later call for the single row 1000.
        for (int start = from; start < to; start += 250) {
            std::string sql = "INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES ";
            std::vector<sql::Value> args;
            for (int i = start; i < std::min(to, start + 250); ++i) {
                sql += i == start ? "(?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?)";
                // Folders from 600 on belong to the second message, so the ordering check below
                // has a change of message to look at.
                bool late = i >= 600;
                // Odd numbers get a null uid and multiples of three are not current: F4 has uid 4
                // and is current, F9 has no uid and is not.
                args.insert(args.end(), {kAnn, late ? second : first, "F" + std::to_string(i),
                                         i % 2 ? sql::Value() : sql::Value(int64_t(i)), i % 3 != 0});
            }
            auto r = db_->exec(sql, args);
            ASSERT_TRUE(r) << r.error().message;
        }
    };
    addFolders(0, 1000);

    std::vector<size_t> sizes;
    std::vector<models::MailboxMapping> seen;
    auto collect = [&](const std::vector<models::MailboxMapping>& batch) -> Result<void> {
        sizes.push_back(batch.size());
        seen.insert(seen.end(), batch.begin(), batch.end());
        return {};
    };
    ASSERT_TRUE(db::getMailboxMappings(db(), kAnn, collect));
    // An exact multiple of the batch size must not be followed by an empty batch.
    EXPECT_EQ(sizes, (std::vector<size_t>{1000}));

    addFolders(1000, 1001);
    sizes.clear();
    seen.clear();
    ASSERT_TRUE(db::getMailboxMappings(db(), kAnn, collect));
    EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1}));
    ASSERT_EQ(seen.size(), 1001u);
    // Less-or-equal, because hundreds of rows share a message id; the order within one message is
    // left open.
    for (size_t i = 1; i < seen.size(); ++i) ASSERT_LE(seen[i - 1].messageID, seen[i].messageID) << i;
    for (const auto& m : seen) {
        // The folder number is read back from the name, F604 giving 604, and the expected values
        // are worked out again by the rules used for inserting.
        int n = std::stoi(m.mailbox.substr(1));
        EXPECT_EQ(m.messageID, n >= 600 ? second : first);
        EXPECT_EQ(m.uid, n % 2 ? std::nullopt : std::optional<int64_t>(n)) << m.mailbox;
        EXPECT_EQ(m.current, n % 3 != 0) << m.mailbox;
    }

    int calls = 0;
    auto stop = db::getMailboxMappings(db(), kAnn, [&](const auto&) -> Result<void> {
        ++calls;
        return fail("disk full");
    });
    // A second batch with one row is still waiting, so a single call shows that the error ends the
    // reading and reaches the caller unchanged.
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().message, "disk full");
    EXPECT_EQ(calls, 1);
}

QM_ON_BOTH_ENGINES(Counts);

}  // namespace
}  // namespace quillmar::test
