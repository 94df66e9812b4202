/*
 * Checks the bulk message operations of db/bulk and db/trash by arranging rows with plain SQL,
 * calling the store and counting what is left. BulkStore supplies users, labels and messages;
 * ViewsStore adds one message for each case the label views tell apart, and DeleteStore adds
 * messages with rows in the dependent tables. Most calls act for ann, while bob's messages show
 * that an id or label of another user is passed over. Helpers that write messages directly recount
 * the counters afterwards, since the store did not see those writes.
 */
#include "db/bulk.h"
#include "db/trash.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

using namespace quillmar;

namespace {

const std::string kAnn = "ann@example.com";
const std::string kBob = "bob@example.com";

// Describes a message to insert. By default it has a flags row, no labels, and is neither starred
// nor archived.
struct Msg {
    std::vector<std::string> labels;  // slugs of the owner's labels
    bool starred = false;
    bool archived = false;
    // False leaves out the message_flags row altogether, which is not the same as a row with its
    // flags at 0: the views skip such a message.
    bool flagsRow = true;
    std::string subject;
    std::string from;

    // These setters return a reference so calls can be chained on a temporary, as in
    // Msg().star().archive(). The temporary lives until the end of the full expression, long
    // enough for the call it is passed to; do not keep the reference.
    Msg& star() { return starred = true, *this; }
    Msg& archive() { return archived = true, *this; }
    Msg& noFlags() { return flagsRow = false, *this; }
};

Msg in(std::vector<std::string> labels) {
    Msg m;
    m.labels = std::move(labels);
    return m;
}

Msg sent(std::string subject, std::string from) {
    Msg m;
    m.subject = std::move(subject);
    m.from = std::move(from);
    return m;
}

class BulkStore : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (HasFatalFailure()) return;
        for (const auto& who : {kAnn, kBob}) {
            addUser(who);
            // Both users get the same slugs, so a query that matched a slug without its owner
            // would show up in the tests.
            for (const char* slug : {"inbox", "trash", "spam", "work"}) label(who, slug);
        }
    }

    // Returns the label's id, inserting the label on first use and answering from the map after
    // that. Asking for a dropped label therefore creates it again.
    int64_t label(const std::string& email, const std::string& slug) {
        auto key = email + "/" + slug;
        if (!labels_.contains(key))
            labels_[key] =
                mustExec("INSERT INTO labels (email, name, slug) VALUES (?, ?, ?)", {email, slug, slug}).lastInsertId;
        return labels_[key];
    }

    void dropLabel(const std::string& email, const std::string& slug) {
        mustExec("DELETE FROM labels WHERE email = ? AND slug = ?", {email, slug});
        // The cached id must go with the row, or label() would hand out the id of a deleted label.
        labels_.erase(email + "/" + slug);
    }

    // Arranged behind the stores' back, so counted afresh.
    int64_t message(const std::string& email, const Msg& m = {}) {
        int64_t id = message(db(), email, m);
        recountCounters();
        return id;
    }

    // Writes through q, so it works on the database or inside a transaction. It does not recount;
    // the caller does that once its rows are in place.
    int64_t message(sql::Queryable& q, const std::string& email, const Msg& m) {
        auto r =
            q.exec("INSERT INTO messages (email, subject, from_address) VALUES (?, ?, ?)", {email, m.subject, m.from});
        EXPECT_TRUE(r) << r.error().message;
        int64_t id = r ? r->lastInsertId : 0;
        if (m.flagsRow) {
            auto f =
                q.exec("INSERT INTO message_flags (email, message_id, is_starred, is_archived) VALUES (?, ?, ?, ?)",
                       {email, id, m.starred, m.archived});
            EXPECT_TRUE(f) << f.error().message;
        }
        // label() has no access to q, so a slug not made yet would be inserted outside the
        // caller's transaction. many() is used with "inbox", which SetUp has made, so the map
        // answers.
        for (const auto& slug : m.labels) {
            auto l = q.exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
                            {email, id, label(email, slug)});
            EXPECT_TRUE(l) << l.error().message;
        }
        return id;
    }

    // n messages of the owner in one transaction, for lists longer than one chunk.
    std::vector<int64_t> many(const std::string& email, size_t n, const Msg& m) {
        std::vector<int64_t> ids;
        auto tx = db().begin();
        EXPECT_TRUE(tx);
        // An empty result is caught by the caller's check of the size.
        if (!tx) return ids;
        for (size_t i = 0; i < n; ++i) ids.push_back(message(*tx, email, m));
        EXPECT_TRUE(tx->commit());
        // Recounted once, after the commit, so that the new rows are visible to it.
        recountCounters();
        return ids;
    }

    // Counts link rows, so a duplicate link would give 2. It goes through label() and so would
    // bring a dropped label back; count message_labels directly in tests that drop one.
    int64_t links(int64_t msg, const std::string& email, const std::string& slug) {
        return count("message_labels", "message_id = ? AND label_id = ?", {msg, label(email, slug)});
    }
    // False means the flag is 0 or the flags row is missing. The column name becomes part of the
    // SQL text, so pass a literal.
    bool flag(int64_t msg, const std::string& column) {
        return count("message_flags", "message_id = ? AND " + column + " = 1", {msg}) == 1;
    }

    std::map<std::string, int64_t> labels_;
};

// For comparisons where order does not matter. Duplicates disappear too, so check the size as well
// where they would count.
std::set<int64_t> asSet(const std::vector<int64_t>& v) { return {v.begin(), v.end()}; }

TEST_P(BulkStore, EmptyListsChangeNothing) {
    int64_t m = message(kAnn, in({"inbox"}));
    std::vector<int64_t> none;
    // Empty lists are a success. They must not turn into an SQL list with nothing in it, which
    // some databases reject.
    EXPECT_TRUE(db::bulkArchiveMessages(db(), kAnn, none));
    EXPECT_TRUE(db::bulkDeleteMessages(db(), kAnn, none));
    EXPECT_TRUE(db::bulkMarkRead(db(), kAnn, none, true));
    EXPECT_TRUE(db::bulkAddLabel(db(), kAnn, none, label(kAnn, "work")));
    EXPECT_TRUE(db::bulkRemoveLabel(db(), kAnn, none, label(kAnn, "inbox")));
    EXPECT_TRUE(db::purgeMessages(db(), kAnn, none));
    EXPECT_EQ(links(m, kAnn, "inbox"), 1);
    EXPECT_EQ(count("message_labels"), 1);
    EXPECT_FALSE(flag(m, "is_archived"));
    EXPECT_FALSE(flag(m, "is_read"));
    EXPECT_EQ(count("messages"), 1);
}

TEST_P(BulkStore, ArchiveSetsTheFlagAndLeavesTheInbox) {
    int64_t inInbox = message(kAnn, in({"inbox", "work"}));
    // Has no inbox link to lose, yet must still be flagged as archived.
    int64_t elsewhere = message(kAnn, in({"work"}));
    int64_t bobs = message(kBob, in({"inbox"}));
    // Bob's id goes in under ann's name. The call succeeds and skips it rather than failing the
    // whole list.
    std::vector<int64_t> ids{inInbox, elsewhere, bobs};
    ASSERT_TRUE(db::bulkArchiveMessages(db(), kAnn, ids));

    EXPECT_TRUE(flag(inInbox, "is_archived"));
    EXPECT_EQ(links(inInbox, kAnn, "inbox"), 0);
    EXPECT_EQ(links(inInbox, kAnn, "work"), 1);
    EXPECT_TRUE(flag(elsewhere, "is_archived"));
    EXPECT_FALSE(flag(bobs, "is_archived"));
    EXPECT_EQ(links(bobs, kBob, "inbox"), 1);
}

TEST_P(BulkStore, DeleteMovesToTrashOnceAndKeepsTheRest) {
    int64_t m = message(kAnn, in({"inbox", "work"}).archive());
    int64_t bobs = message(kBob, in({"inbox"}));
    std::vector<int64_t> ids{m, bobs};
    ASSERT_TRUE(db::bulkDeleteMessages(db(), kAnn, ids));
    // The repeat finds the trash link already there and must neither fail nor add a second one.
    ASSERT_TRUE(db::bulkDeleteMessages(db(), kAnn, ids));

    EXPECT_EQ(links(m, kAnn, "inbox"), 0);
    EXPECT_EQ(links(m, kAnn, "trash"), 1);
    EXPECT_EQ(links(m, kAnn, "work"), 1);
    // Moving to the trash leaves the archived flag as it was.
    EXPECT_TRUE(flag(m, "is_archived"));
    EXPECT_EQ(links(bobs, kBob, "inbox"), 1);
    EXPECT_EQ(count("message_labels", "message_id = ?", {bobs}), 1) << "another user's message is not trashed";
}

TEST_P(BulkStore, DeleteWithoutTrashLabelOnlyLeavesTheInbox) {
    dropLabel(kAnn, "trash");
    int64_t m = message(kAnn, in({"inbox", "work"}));
    std::vector<int64_t> ids{m};
    ASSERT_TRUE(db::bulkDeleteMessages(db(), kAnn, ids));
    EXPECT_EQ(links(m, kAnn, "inbox"), 0);
    // One link is left, the one to "work". The total is counted because links() for "trash" would
    // create the dropped label again.
    EXPECT_EQ(count("message_labels", "message_id = ?", {m}), 1);
}

TEST_P(BulkStore, MarkReadBothWaysOnlyForTheOwner) {
    int64_t a = message(kAnn), b = message(kAnn), bobs = message(kBob);
    std::vector<int64_t> ids{a, b, bobs};
    ASSERT_TRUE(db::bulkMarkRead(db(), kAnn, ids, true));
    EXPECT_TRUE(flag(a, "is_read"));
    EXPECT_TRUE(flag(b, "is_read"));
    EXPECT_FALSE(flag(bobs, "is_read"));
    // Only a is listed this time, so b has to stay read.
    std::vector<int64_t> justA{a};
    ASSERT_TRUE(db::bulkMarkRead(db(), kAnn, justA, false));
    EXPECT_FALSE(flag(a, "is_read"));
    EXPECT_TRUE(flag(b, "is_read"));
}

TEST_P(BulkStore, AddLabelLinksOnlyTheOwnersMessagesToTheOwnersLabel) {
    int64_t mine = message(kAnn), bobs = message(kBob);
    struct Case {
        const char* what;
        int64_t msg;
        int64_t labelID;
        std::string labelOwner;
        int64_t want;
    } cases[] = {
        {"own message, own label", mine, label(kAnn, "work"), kAnn, 1},
        {"own message, another user's label", mine, label(kBob, "work"), kBob, 0},
        {"another user's message, own label", bobs, label(kAnn, "work"), kAnn, 0},
    };
    for (const auto& c : cases) {
        // The id is listed twice and the call is made twice, so duplicates within a list and
        // across calls must both end in a single link. Where the message or label belongs to
        // someone else the call still succeeds and links nothing.
        std::vector<int64_t> ids{c.msg, c.msg};
        ASSERT_TRUE(db::bulkAddLabel(db(), kAnn, ids, c.labelID)) << c.what;
        ASSERT_TRUE(db::bulkAddLabel(db(), kAnn, ids, c.labelID)) << c.what;
        EXPECT_EQ(count("message_labels", "message_id = ? AND label_id = ?", {c.msg, c.labelID}), c.want) << c.what;
    }
}

TEST_P(BulkStore, RemoveLabelTakesOnlyThatLabelOfTheListedMessages) {
    int64_t a = message(kAnn, in({"inbox", "work"}));
    int64_t b = message(kAnn, in({"work"}));
    std::vector<int64_t> ids{a};
    ASSERT_TRUE(db::bulkRemoveLabel(db(), kAnn, ids, label(kAnn, "work")));
    EXPECT_EQ(links(a, kAnn, "work"), 0);
    EXPECT_EQ(links(a, kAnn, "inbox"), 1);
    EXPECT_EQ(links(b, kAnn, "work"), 1);
}

// One message of each kind the views tell apart.
class ViewsStore : public BulkStore {
protected:
    void SetUp() override {
        BulkStore::SetUp();
        if (HasFatalFailure()) return;
        m_["inbox"] = message(kAnn, in({"inbox"}));
        m_["inbox archived"] = message(kAnn, in({"inbox"}).archive());
        m_["starred"] = message(kAnn, Msg().star());
        m_["starred archived"] = message(kAnn, Msg().star().archive());
        m_["work"] = message(kAnn, in({"work"}));
        // Belongs to none of the views below, not even inbox or all-mail, because it has no flags
        // row.
        m_["inbox without flags"] = message(kAnn, in({"inbox"}).noFlags());
        // Inbox, work and starred at once: this message would turn up in each of the views if the
        // owner were not checked.
        bobs_ = message(kBob, in({"inbox", "work"}).star());
    }
    std::set<int64_t> ids(std::initializer_list<const char*> names) {
        std::set<int64_t> out;
        for (auto n : names) out.insert(m_.at(n));
        return out;
    }
    std::map<std::string, int64_t> m_;
    int64_t bobs_ = 0;
};

struct ViewCase {
    std::string slug;
    std::vector<const char*> want;
};

// Expected messages by view, named by their keys in m_. Archived messages stay in inbox and
// all-mail but drop out of starred. Of ann's six messages all-mail shows five, leaving out the one
// without flags.
std::vector<ViewCase> viewCases() {
    return {
        {"inbox", {"inbox", "inbox archived"}},
        {"starred", {"starred"}},
        {"all-mail", {"inbox", "inbox archived", "starred", "starred archived", "work"}},
        {"work", {"work"}},
    };
}

TEST_P(ViewsStore, AllMessageIDsByLabelFollowTheViews) {
    for (const auto& c : viewCases()) {
        auto got = db::getAllMessageIDsByLabel(db(), kAnn, c.slug);
        ASSERT_TRUE(got) << c.slug << ": " << got.error().message;
        std::set<int64_t> want;
        for (auto n : c.want) want.insert(m_.at(n));
        EXPECT_EQ(asSet(*got), want) << c.slug;
    }
    // An unknown slug gives an empty list here, whereas markAllReadInLabel reports an error for
    // it.
    auto unknown = db::getAllMessageIDsByLabel(db(), kAnn, "nope");
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(unknown->empty());
}

TEST_P(ViewsStore, MarkAllReadInLabelFollowsTheViews) {
    for (const auto& c : viewCases()) {
        // Each view starts with nothing read. Otherwise the two messages marked for inbox would
        // still be read when starred is checked, giving three instead of one.
        mustExec("UPDATE message_flags SET is_read = 0");
        auto r = db::markAllReadInLabel(db(), kAnn, c.slug, true);
        ASSERT_TRUE(r) << c.slug << ": " << r.error().message;
        std::set<int64_t> want;
        for (auto n : c.want) want.insert(m_.at(n));
        // Reads the flags of all users, so marking bob's message by mistake would make the sets
        // differ.
        auto read = db().select<int64_t>("SELECT message_id FROM message_flags WHERE is_read = 1");
        ASSERT_TRUE(read);
        std::set<int64_t> got;
        for (auto& [id] : *read) got.insert(id);
        EXPECT_EQ(got, want) << c.slug;
    }

    // The last round of the loop marked "work" as read, so this shows the way back to unread.
    ASSERT_TRUE(db::markAllReadInLabel(db(), kAnn, "work", false));
    EXPECT_FALSE(flag(m_["work"], "is_read"));

    mustExec("UPDATE message_flags SET is_read = 0");
    // Fails before any row is touched, as the count at the end confirms.
    auto unknown = db::markAllReadInLabel(db(), kAnn, "nope", true);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "label not found: nope");
    EXPECT_EQ(count("message_flags", "is_read = 1"), 0);
}

TEST_P(BulkStore, TrashAndSpamIDsAreEmptyWithoutTheLabel) {
    int64_t t = message(kAnn, in({"trash"}));
    int64_t s = message(kAnn, in({"spam"}));
    // Carries both labels for bob, so it would appear in both of ann's lists if the owner were
    // ignored.
    message(kBob, in({"trash", "spam"}));
    auto trash = db::getTrashMessageIDs(db(), kAnn);
    auto spam = db::getSpamMessageIDs(db(), kAnn);
    ASSERT_TRUE(trash && spam);
    EXPECT_EQ(*trash, std::vector<int64_t>{t});
    EXPECT_EQ(*spam, std::vector<int64_t>{s});

    // The two messages still exist; without the labels the lists are empty, not an error.
    dropLabel(kAnn, "trash");
    dropLabel(kAnn, "spam");
    trash = db::getTrashMessageIDs(db(), kAnn);
    spam = db::getSpamMessageIDs(db(), kAnn);
    ASSERT_TRUE(trash && spam);
    EXPECT_TRUE(trash->empty());
    EXPECT_TRUE(spam->empty());
}

TEST_P(BulkStore, E2ESeedIDsNeedTheMarkerAndTheOwnersOwnAddress) {
    // A message counts when its subject starts with the bracketed marker, its sender is the
    // mailbox owner's address, and it lies in that owner's mailbox. Marker and address ignore
    // case, so the first three cases match. The last one has ann as sender but lies in bob's
    // mailbox.
    struct Case {
        std::string owner, subject, from;
        bool want;
    } cases[] = {
        {kAnn, "[E2E-AUTO] run 1", kAnn, true},
        {kAnn, "[E2E-AUTO] run 2", "ANN@Example.COM", true},
        {kAnn, "[e2e-auto] lower case marker", kAnn, true},
        {kAnn, "[E2E-AUTO] from someone else", "eve@example.com", false},
        {kAnn, "Re: [E2E-AUTO] not at the start", kAnn, false},
        {kAnn, "E2E-AUTO without brackets", kAnn, false},
        {kBob, "[E2E-AUTO] another user's mailbox", kAnn, false},
    };
    std::set<int64_t> want;
    for (const auto& c : cases) {
        int64_t id = message(c.owner, sent(c.subject, c.from));
        if (c.want) want.insert(id);
    }
    auto got = db::getE2ESeedMessageIDs(db(), kAnn);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(asSet(*got), want);
}

TEST_P(BulkStore, ListsLongerThanOneChunkWork) {
    auto ids = many(kAnn, 1200, in({"inbox"}));
    ASSERT_EQ(ids.size(), 1200u);

    // Exact totals are checked after each step, because a chunk left out or cut short would show
    // as fewer than 1200 rows.
    ASSERT_TRUE(db::bulkMarkRead(db(), kAnn, ids, true));
    EXPECT_EQ(count("message_flags", "is_read = 1"), 1200);
    ASSERT_TRUE(db::bulkAddLabel(db(), kAnn, ids, label(kAnn, "work")));
    EXPECT_EQ(count("message_labels", "label_id = ?", {label(kAnn, "work")}), 1200);
    // Each message swaps its inbox link for a trash link and keeps "work", which sets up the
    // emptying below.
    ASSERT_TRUE(db::bulkDeleteMessages(db(), kAnn, ids));
    EXPECT_EQ(count("message_labels", "label_id = ?", {label(kAnn, "inbox")}), 0);

    auto trash = db::getTrashMessageIDs(db(), kAnn);
    ASSERT_TRUE(trash);
    EXPECT_EQ(trash->size(), 1200u);
    auto deleted = db::emptyTrash(db(), kAnn);
    ASSERT_TRUE(deleted) << deleted.error().message;
    // Compared as sets, as the order of the returned ids is not part of the check.
    EXPECT_EQ(asSet(*deleted), asSet(ids));
    EXPECT_EQ(count("messages"), 0);
    EXPECT_EQ(count("message_labels"), 0);
    EXPECT_EQ(count("message_flags"), 0);
}

// The deletions for good: every row of a deleted message goes, rows of other
// messages and other users stay, and shared attachments outlive their first message.
class DeleteStore : public BulkStore {
protected:
    // A message with one row in every table that hangs on a message, and an
    // attachment of its own that no other message shares.
    int64_t fullMessage(const std::string& email, std::vector<std::string> labels) {
        // The message id is reused as the mailbox uid and inside the attachment's content, so two
        // full messages share neither value.
        int64_t id = message(email, in(std::move(labels)));
        mustExec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid) VALUES (?, ?, 'INBOX', ?)",
                 {email, id, id});
        mustExec("INSERT INTO spam_scores (email, message_id, score) VALUES (?, ?, 5)", {email, id});
        mustExec("INSERT INTO spam_learning (email, message_id, classification) VALUES (?, ?, 'ham')", {email, id});
        attachment(email, id, "own.txt", "text/plain", std::nullopt, "own content " + std::to_string(id), "");
        return id;
    }

    // Stores an attachment and links it to the same message. The attachments row names msg as its
    // holder, while the link carries the content id that message uses, empty for a plain file. The
    // hash is derived from the content, so equal contents get equal hashes.
    int64_t attachment(const std::string& email, int64_t msg, const std::string& filename, const std::string& type,
                       const std::optional<std::string>& contentID, const std::string& content,
                       const std::string& linkContentID) {
        int64_t id =
            mustExec(
                "INSERT INTO attachments (message_id, filename, content_type, content_id, size, content, "
                "content_hash, email) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                {msg, filename, type, contentID, int64_t(content.size()), sql::Blob{content}, "hash-" + content, email})
                .lastInsertId;
        link(msg, id, linkContentID);
        return id;
    }

    // Lets a further message share an attachment without becoming its holder:
    // attachments.message_id stays as it is.
    void link(int64_t msg, int64_t attachmentID, const std::string& contentID) {
        mustExec("INSERT INTO message_inline_images (message_id, attachment_id, content_id) VALUES (?, ?, ?)",
                 {msg, attachmentID, contentID});
    }

    // Adds up the message's rows in eight tables. A full message with one label gives 8, one in
    // each; with two labels it gives 9. After a deletion for good the sum must be 0.
    int64_t rowsOf(int64_t msg) {
        int64_t n = count("messages", "id = ?", {msg});
        for (const char* t : {"message_labels", "message_flags", "message_mailboxes", "attachments",
                              "message_inline_images", "spam_scores", "spam_learning"})
            n += count(t, "message_id = ?", {msg});
        return n;
    }
};

TEST_P(DeleteStore, EmptyTrashWithNothingInTheTrashDeletesNothing) {
    int64_t m = fullMessage(kAnn, {"inbox"});
    int64_t before = rowsOf(m);
    auto got = db::emptyTrash(db(), kAnn);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(got->empty());
    // Second way to have nothing to empty: the label itself is gone. This too is a success with an
    // empty list.
    dropLabel(kAnn, "trash");
    got = db::emptyTrash(db(), kAnn);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(got->empty());
    EXPECT_EQ(rowsOf(m), before);
}

TEST_P(DeleteStore, EmptyTrashDeletesTheTrashWithEveryRow) {
    int64_t trashed = fullMessage(kAnn, {"trash", "work"});
    int64_t kept = fullMessage(kAnn, {"inbox"});
    int64_t bobs = fullMessage(kBob, {"trash"});
    // Totals taken beforehand, so that a row lost from a message that should stay is noticed in
    // whichever table it was.
    int64_t keptRows = rowsOf(kept), bobsRows = rowsOf(bobs);

    auto got = db::emptyTrash(db(), kAnn);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, std::vector<int64_t>{trashed});
    EXPECT_EQ(rowsOf(trashed), 0);
    EXPECT_EQ(rowsOf(kept), keptRows);
    EXPECT_EQ(rowsOf(bobs), bobsRows);
}

TEST_P(DeleteStore, PurgeDeletesOnlyTheOwnersListedMessages) {
    int64_t purged = fullMessage(kAnn, {"inbox"});
    int64_t notListed = fullMessage(kAnn, {"inbox"});
    int64_t bobs = fullMessage(kBob, {"inbox"});
    int64_t notListedRows = rowsOf(notListed), bobsRows = rowsOf(bobs);

    // The purged message lies in the inbox: purging goes by the list and the owner and does not
    // need the trash label.
    std::vector<int64_t> ids{purged, bobs};
    ASSERT_TRUE(db::purgeMessages(db(), kAnn, ids));
    EXPECT_EQ(rowsOf(purged), 0);
    EXPECT_EQ(rowsOf(notListed), notListedRows);
    EXPECT_EQ(rowsOf(bobs), bobsRows);
}

TEST_P(DeleteStore, SharedAttachmentsOutliveTheirFirstMessage) {
    using Deleter = std::function<void(int64_t)>;
    // Both ways to delete for good must hand shared attachments over alike. The first ignores the
    // id because the message already carries the trash label.
    std::pair<const char*, Deleter> deleters[] = {
        {"empty trash", [this](int64_t) { ASSERT_TRUE(db::emptyTrash(db(), kAnn)); }},
        {"purge",
         [this](int64_t id) {
             std::vector<int64_t> ids{id};
             ASSERT_TRUE(db::purgeMessages(db(), kAnn, ids));
         }},
    };
    // The name of the deleter goes into the contents, so the second round does not store the same
    // bytes as the attachments left by the first.
    for (auto& [what, remove] : deleters) {
        SCOPED_TRACE(what);
        int64_t first = fullMessage(kAnn, {"trash"});
        int64_t fileHolder = message(kAnn, in({"inbox"}));
        int64_t imageHolder = message(kAnn, in({"inbox"}));
        // A document: a file for both messages.
        int64_t doc =
            attachment(kAnn, first, "report.pdf", "application/pdf", std::nullopt, "PDF " + std::string(what), "");
        // The second message knows the document only by this link; the attachments row still names
        // the first message.
        link(fileHolder, doc, "");
        // An image: inline in both, under another content id in the second,
        // which already owns a different part of the same name and content id.
        int64_t img = attachment(kAnn, first, "logo.png", "image/png", "logo", "PNG " + std::string(what), "logo");
        link(imageHolder, img, "img1");
        attachment(kAnn, imageHolder, "logo.png", "image/png", "img1", "other PNG " + std::string(what), "img1");

        remove(first);
        // An ASSERT inside the lambda ends only the lambda, so the test has to stop here itself.
        if (HasFatalFailure()) return;
        EXPECT_EQ(rowsOf(first), 0);

        auto docRow = db().selectOne<int64_t, std::optional<std::string>, sql::Blob>(
            "SELECT message_id, content_id, content FROM attachments WHERE id = ?", {doc});
        ASSERT_TRUE(docRow && *docRow);
        // The row keeps its id and content and moves to the message that still links to it.
        // Deleting it with its first holder would leave that link pointing at nothing.
        EXPECT_EQ(std::get<0>(**docRow), fileHolder);
        // A file has no content id; both NULL and an empty string are accepted.
        EXPECT_EQ(std::get<1>(**docRow).value_or(""), "");
        EXPECT_EQ(std::get<2>(**docRow).bytes, "PDF " + std::string(what));
        EXPECT_EQ(count("message_inline_images", "message_id = ? AND attachment_id = ?", {fileHolder, doc}), 1);

        auto imgRow =
            db().selectOne<int64_t, sql::Blob>("SELECT message_id, content FROM attachments WHERE id = ?", {img});
        ASSERT_TRUE(imgRow && *imgRow);
        EXPECT_EQ(std::get<0>(**imgRow), imageHolder);
        EXPECT_EQ(std::get<1>(**imgRow).bytes, "PNG " + std::string(what));
        EXPECT_EQ(count("message_inline_images", "message_id = ? AND attachment_id = ? AND content_id = 'img1'",
                        {imageHolder, img}),
                  1);
        // The logo handed over and the message's own one now share name and content id, yet both
        // must remain. A handover that treated them as one attachment would leave 1 and lose an
        // image.
        EXPECT_EQ(count("attachments", "message_id = ?", {imageHolder}), 2);
    }
}

TEST_P(DeleteStore, HandedOverAttachmentTakesTheNewMessagesContentID) {
    int64_t first = fullMessage(kAnn, {"trash"});
    int64_t second = message(kAnn, in({"inbox"}));
    int64_t img = attachment(kAnn, first, "a.png", "image/png", "first-cid", "PNG", "first-cid");
    // The same image under another content id. The new holder's body refers to it by that id, so
    // the attachments row has to change from "first-cid" to "second-cid" along with its
    // message_id.
    link(second, img, "second-cid");
    ASSERT_TRUE(db::emptyTrash(db(), kAnn));
    auto row = db().selectOne<int64_t, std::optional<std::string>>(
        "SELECT message_id, content_id FROM attachments WHERE id = ?", {img});
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(std::get<0>(**row), second);
    EXPECT_EQ(std::get<1>(**row), "second-cid");
}

// TEST_P bodies run only for a suite that is instantiated, so each of the three fixtures needs its
// own line. Tests of BulkStore are not repeated for the classes derived from it.
QM_ON_BOTH_ENGINES(BulkStore);
QM_ON_BOTH_ENGINES(ViewsStore);
QM_ON_BOTH_ENGINES(DeleteStore);

}  // namespace
