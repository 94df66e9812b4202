/*
 * Drives the store functions that change messages, labels and flags, and checks that the stored
 * per-user and per-label counters follow. A test seeds mail with the fixture's helpers, makes its
 * changes, then compares counters read back through stored() with worked-out numbers or an earlier
 * snapshot. Other tests read the same numbers through the list totals and unread counts, or damage
 * a counter by raw SQL and have it recounted. The last two cover changes inside a transaction and
 * from several threads at once.
 */
#include "db/mailbox_counters.h"
#include "db/bulk.h"
#include "db/counts.h"
#include "db/labels.h"
#include "db/message_list.h"
#include "db/message_record.h"
#include "db/sync_import.h"
#include "db/trash.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace quillmar;

namespace {

const std::string kAnn = "ann@example.com";

// Every change goes through the stores; the fixture's check at the end
// compares the counters with a recount after each test.
class MailboxCounters : public test::StoreTest {
protected:
    // An ASSERT in the base SetUp returns from that function only, so its failure has to be
    // checked here before the database is used. The system labels must exist before labelID can
    // find one.
    void SetUp() override {
        StoreTest::SetUp();
        if (HasFatalFailure()) return;
        addUser(kAnn);
        ASSERT_TRUE(db::ensureSystemLabels(db(), kAnn));
    }

    // The lookup can fail or succeed with no label, so both layers are tested. GoogleTest's ASSERT
    // macros need a void function; this one records the failure and returns 0 instead.
    int64_t labelID(const std::string& slug) {
        auto l = db::getLabelBySlug(db(), kAnn, slug);
        EXPECT_TRUE(l && *l) << slug;
        return l && *l ? (*l)->id : 0;
    }

    // The message after EXPECT is evaluated only when the check fails, so error() is not called on
    // a good result. The final nullopt means no parent; a parent's id there makes a sublabel.
    int64_t newLabel(const std::string& name) {
        auto id = db::createLabelForUser(db(), kAnn, name, "", std::nullopt);
        EXPECT_TRUE(id) << id.error().message;
        return id ? *id : 0;
    }

    // Inserts the message, then its flags, then its label links, since the last two need the new
    // id. The serial number gives each message its own subject and time: the first is "s1" at
    // second 1'700'000'001.
    int64_t message(db::ServerFlags flags, std::initializer_list<int64_t> labels) {
        db::NewMessage m;
        m.subject = "s" + std::to_string(++serial_);
        m.internalDate = sql::Time(std::chrono::seconds(1'700'000'000 + serial_));
        auto id = db::insertMessage(db(), kAnn, m);
        EXPECT_TRUE(id) << id.error().message;
        EXPECT_TRUE(db::insertMessageFlags(db(), kAnn, *id, flags));
        for (int64_t l : labels) EXPECT_TRUE(db::insertMessageLabel(db(), kAnn, *id, l));
        return *id;
    }

    // Returns a copy, so a value kept from before a change stays a snapshot of that moment.
    db::MailboxCounters stored() {
        auto c = db::readMailboxCounters(db(), kAnn);
        EXPECT_TRUE(c) << c.error().message;
        return c ? *c : db::MailboxCounters{};
    }

    int serial_ = 0;
};

TEST_P(MailboxCounters, ChangesThatChangeNothingMoveNoCounter) {
    int64_t inbox = labelID("inbox"), work = newLabel("Work");
    int64_t id = message({.read = true, .starred = true}, {inbox, work});
    int64_t other = message({}, {work});
    ASSERT_TRUE(db::setMessageArchived(db(), kAnn, other, true));
    auto before = stored();
    // Proves the snapshot holds real counts before anything is compared with it. It also shows
    // that links includes archived mail, as one of the two linked messages is archived.
    ASSERT_EQ(before.labels[work].links, 2);

    struct Case {
        const char* name;
        std::function<Result<void>()> change;
    };
    std::vector<int64_t> both{id, other};
    std::vector<Case> cases{
        {"read again", [&] { return db::markMessageRead(db(), kAnn, id, true); }},
        {"starred again", [&] { return db::setMessageStarred(db(), kAnn, id, true); }},
        {"archived again", [&] { return db::setMessageArchived(db(), kAnn, other, true); }},
        {"link again", [&] { return db::insertMessageLabel(db(), kAnn, id, work); }},
        {"bulk link again", [&] { return db::bulkAddLabel(db(), kAnn, both, work); }},
        {"unlink what is not linked", [&] { return db::removeMessageLabel(db(), kAnn, other, inbox); }},
        {"pull forward what is set", [&] { return db::updateMessageFlagsPullForward(db(), kAnn, id, {.read = true}); }},
        {"bulk read again", [&] { return db::bulkMarkRead(db(), kAnn, std::vector<int64_t>{id}, true); }},
        {"archive the archived", [&] { return db::archiveMessage(db(), kAnn, other); }},
        {"unknown message", [&] { return db::markMessageRead(db(), kAnn, 999'999, false); }},
    };
    // The snapshot is taken once, so one case that moves a counter also makes the cases after it
    // differ. Each call must report success too, even for the id 999'999 that matches no message.
    for (const auto& c : cases) {
        auto r = c.change();
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_EQ(describe(stored()), describe(before)) << c.name;
    }
}

TEST_P(MailboxCounters, ListTotalsAndUnreadCountsFollowTheChanges) {
    int64_t inbox = labelID("inbox"), trash = labelID("trash"), work = newLabel("Work");
    int64_t a = message({}, {inbox, work});
    int64_t b = message({.read = true}, {inbox});
    message({.starred = true}, {work});

    // A page that fails to load yields -1, which cannot be mistaken for an empty view. The slug
    // "work" is the one made from the name "Work".
    auto totals = [&] {
        std::vector<int64_t> out;
        for (const char* slug : {"inbox", "work", "all-mail", "starred", "trash"}) {
            auto page = db::getMessageListSorted(db(), kAnn, slug, 1, 50, "desc");
            EXPECT_TRUE(page) << slug;
            out.push_back(page ? page->total : -1);
        }
        return out;
    };
    // Inbox holds a and b, Work holds a and the starred message, and all three are in all-mail.
    EXPECT_EQ(totals(), (std::vector<int64_t>{2, 2, 3, 1, 0}));

    ASSERT_TRUE(db::deleteMessage(db(), kAnn, a));  // inbox -> trash, still unread and not archived
    ASSERT_TRUE(db::archiveMessage(db(), kAnn, b));
    // Inbox drops to 0 because a moved to trash and b is archived. Work keeps a, and all-mail
    // still counts trashed and archived mail.
    EXPECT_EQ(totals(), (std::vector<int64_t>{0, 2, 3, 1, 1}));
    auto unread = db::getUnreadCounts(db(), kAnn);
    ASSERT_TRUE(unread);
    // Work counts a and the starred message, which is unread. Labels with nothing unread, such as
    // the inbox, have no entry at all.
    EXPECT_EQ(*unread, (std::unordered_map<int64_t, int64_t>{{trash, 1}, {work, 2}}));

    ASSERT_TRUE(db::setMessageArchived(db(), kAnn, a, true));  // archived unread mail counts under trash only
    unread = db::getUnreadCounts(db(), kAnn);
    ASSERT_TRUE(unread);
    EXPECT_EQ(*unread, (std::unordered_map<int64_t, int64_t>{{trash, 1}, {work, 1}}));
    // Both totals are 0 although the starred message is unread and unarchived under Work, because
    // no unarchived message is left in the inbox.
    EXPECT_EQ(db::getTotalUnread(db(), kAnn).value_or(-1), 0);
    EXPECT_EQ(db::getTotalRead(db(), kAnn).value_or(-1), 0);
}

TEST_P(MailboxCounters, DeletingRowsTakesTheirCountsAlong) {
    int64_t inbox = labelID("inbox"), work = newLabel("Work");
    auto child = db::createLabelForUser(db(), kAnn, "Sub", "", work);
    ASSERT_TRUE(child);
    int64_t a = message({}, {inbox, work, *child});
    int64_t b = message({}, {inbox, *child});

    // A label: its own row and its child's go; the messages' other counts stay.
    ASSERT_TRUE(db::deleteLabel(db(), kAnn, work));
    EXPECT_EQ(count("label_counts", "label_id IN (?, ?)", {work, *child}), 0);
    EXPECT_EQ(stored().labels[inbox].unreadUnarchived, 2);

    // A message deleted for good.
    ASSERT_TRUE(db::purgeMessages(db(), kAnn, std::vector<int64_t>{a}));
    // Inbox links and flagged messages both fall from 2 to 1, leaving b.
    EXPECT_EQ(stored().labels[inbox].links, 1);
    EXPECT_EQ(stored().user.flagged, 1);
    EXPECT_EQ(db::getTotalUnread(db(), kAnn).value_or(-1), 1);

    // The trash emptied.
    ASSERT_TRUE(db::deleteMessage(db(), kAnn, b));
    ASSERT_TRUE(db::emptyTrash(db(), kAnn));
    EXPECT_EQ(describe(stored()), describe(db::MailboxCounters{}));

    // A user: every counter row of theirs.
    message({}, {inbox});
    // This is plain SQL rather than a store call, so the database itself has to remove the
    // dependent counter rows. The message added just before makes sure there are some.
    mustExec("DELETE FROM users WHERE email = ?", {kAnn});
    EXPECT_EQ(count("label_counts"), 0);
    EXPECT_EQ(count("mailbox_counts"), 0);
}

TEST_P(MailboxCounters, RecountRepairsCountersAndShowsNegativeOnes) {
    int64_t inbox = labelID("inbox");
    message({}, {inbox});
    // A counter gone wrong is shown as it is, not clamped.
    ASSERT_TRUE(db().exec("UPDATE label_counts SET unread_unarchived = -3 WHERE label_id = ?", {inbox}));
    auto unread = db::getUnreadCounts(db(), kAnn);
    ASSERT_TRUE(unread);
    EXPECT_EQ((*unread)[inbox], -3);
    // Besides being tested here, the recount puts the damaged row right before the fixture's
    // closing comparison.
    ASSERT_TRUE(db::recountMailboxCounters(db(), kAnn));
    EXPECT_EQ(db::getUnreadCounts(db(), kAnn)->at(inbox), 1);
    EXPECT_EQ(count("label_counts", "email = ?", {kAnn}), 7) << "one row per label, linked or not";
}

// The sync counts a whole chunk at the end of its transaction, after reads
// and inserts of its own; a rolled-back transaction takes its counts along.
TEST_P(MailboxCounters, AChangeLateInATransactionCountsWhatItChanged) {
    int64_t inbox = labelID("inbox"), spam = labelID("spam");
    int64_t old = message({}, {inbox});
    // The first round leaves its transaction uncommitted and the second commits, so the totals
    // below hold one new message, not two.
    for (bool commit : {false, true}) {
        auto tx = db().begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db::isMessageArchived(*tx, kAnn, old));  // a read before: the snapshot is older than the change
        // Committed by another connection meanwhile (SQLite lets no other writer in).
        if (!sqlite()) {
            // In the second round this marks the old message read behind the transaction's back. A
            // count based on the older snapshot would see it as unread and count the same change
            // twice.
            ASSERT_TRUE(db::markMessageRead(db(), kAnn, old, commit));
        }
        db::NewMessage m;
        m.subject = commit ? "kept" : "rolled back";
        auto id = db::insertMessage(*tx, kAnn, m);
        ASSERT_TRUE(id);
        std::vector<int64_t> ids{old, *id};
        auto r = db::countedChange(*tx, kAnn, ids, [&]() -> Result<void> {
            // All seven steps run, in order, while the list is built; only then are their results
            // checked. The repeated inbox link must add nothing, and the new message ends up
            // starred, unread, archived and linked to spam alone.
            for (auto step : {db::updateMessageFlagsPullForwardUncounted(*tx, kAnn, old, {.read = true}),
                              db::insertMessageFlagsUncounted(*tx, kAnn, *id, {.starred = true}),
                              db::attachLabel(*tx, kAnn, *id, inbox), db::attachLabel(*tx, kAnn, *id, inbox),
                              db::attachLabel(*tx, kAnn, *id, spam), db::detachLabel(*tx, kAnn, *id, inbox),
                              db::setArchived(*tx, kAnn, *id)})
                if (!step) return step;
            return {};
        });
        ASSERT_TRUE(r) << r.error().message;
        if (commit) {
            ASSERT_TRUE(tx->commit());
        }
    }
    auto c = stored();
    // The two flagged messages are the old one and the kept one; a leak from the first round would
    // make three.
    EXPECT_EQ(c.user.flagged, 2);
    EXPECT_EQ(c.user.starredUnarchived, 0);
    EXPECT_EQ(c.labels[inbox].readUnarchived, 1);
    EXPECT_EQ(c.labels[spam].unreadArchived, 1);
}

// Two writers change the same messages' labels and flags in opposite orders;
// both touch the same counter rows. Neither may fail (a deadlock would).
TEST_P(MailboxCounters, OppositeConcurrentBulkChangesFinish) {
    int64_t inbox = labelID("inbox"), work = newLabel("Work"), home = newLabel("Home");
    std::vector<int64_t> ids;
    for (int i = 0; i < 60; ++i) ids.push_back(message({.read = i % 2 == 0}, {inbox, i % 3 ? work : home}));
    std::vector<int64_t> reversed(ids.rbegin(), ids.rend());
    // The slices cover positions 0-39 and 20-59, so the first two threads contend for the 20
    // messages in the middle.
    std::vector<int64_t> firstHalf(ids.begin(), ids.begin() + 40), lastHalf(ids.begin() + 20, ids.end());

    std::atomic<int> failures{0};
    std::string firstError;
    // Each round links the target label, removes and restores the source label, flips the read
    // flag twice and unlinks the target. The six calls all run before their results are examined,
    // so one failure does not stop the rest.
    auto run = [&](const std::vector<int64_t>& mine, int64_t from, int64_t to, bool read) {
        for (int round = 0; round < 15; ++round) {
            for (auto r : {db::bulkAddLabel(db(), kAnn, mine, to), db::bulkMarkRead(db(), kAnn, mine, read),
                           db::bulkRemoveLabel(db(), kAnn, mine, from), db::bulkAddLabel(db(), kAnn, mine, from),
                           db::bulkMarkRead(db(), kAnn, mine, !read), db::bulkRemoveLabel(db(), kAnn, mine, to)}) {
                // Only the thread that raises the count from 0 writes the string, so threads do
                // not race on it.
                if (!r && failures++ == 0) firstError = r.error().message;
            }
        }
    };
    {
        // The jthreads join at the end of this block, which must happen before the failures and
        // the error text are read.
        std::jthread one([&] { run(firstHalf, work, home, true); });
        std::jthread two([&] {
            std::vector<int64_t> mine(lastHalf.rbegin(), lastHalf.rend());
            run(mine, home, work, false);
        });
        std::jthread three([&] { run(reversed, inbox, home, true); });
    }
    EXPECT_EQ(failures.load(), 0) << firstError;
}

QM_ON_BOTH_ENGINES(MailboxCounters);

}  // namespace
