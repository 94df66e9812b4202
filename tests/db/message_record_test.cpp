/*
 * Checks how a message is read and changed on behalf of one owner: its fields, bodies, raw
 * headers, flags, labels and spam verdict. Rows are seeded with plain SQL, a db function is called
 * with an owner and a message id, and the outcome is read back through another db function or
 * straight from the tables. Ann and Bob both exist with system labels, so a call by the wrong
 * owner can be tested beside one with an unknown id. Both are expected to succeed without finding
 * or changing anything.
 */
#include "db/message_record.h"
#include "db/labels.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace quillmar::test {
namespace {

using models::Json;

constexpr const char* kAnn = "ann@example.com";
constexpr const char* kBob = "bob@example.com";

// Midnight UTC at the start of 1 March 2024, hence the 2024-03-01T00:00:00Z expected in the JSON
// below.
const sql::Time kT0 = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1};

// The write helpers take an owner, while mustGet() reads as Ann, so messages read back through it
// must be hers.
class MessageRecord : public StoreTest {
protected:
    // The base set-up comes first because db() is used right after it. A fatal assertion in it
    // only leaves that function, so HasFatalFailure() has to be asked before going on. The labels
    // must exist before a test runs, since link() finds them by slug.
    void SetUp() override {
        StoreTest::SetUp();
        if (HasFatalFailure()) return;
        for (auto who : {kAnn, kBob}) {
            addUser(who);
            auto r = db::ensureSystemLabels(db(), who);
            ASSERT_TRUE(r) << r.error().message;
        }
    }

    // Inserts the message and its flags row as a pair, then links the given labels. The flags row
    // matters even when nothing is flagged: getMessage() finds no message without one, as the
    // noFlags case shows.
    int64_t add(const std::string& owner, bool archived = false, std::vector<std::string> labels = {}) {
        int64_t id =
            mustExec("INSERT INTO messages (email, subject, from_name, date) VALUES (?, 'hi', 'Ann', ?)", {owner, kT0})
                .lastInsertId;
        mustExec("INSERT INTO message_flags (email, message_id, is_archived) VALUES (?, ?, ?)", {owner, id, archived});
        for (const auto& slug : labels) link(owner, id, slug);
        return id;
    }

    // The label id comes from a SELECT on owner and slug, so a slug that the owner lacks inserts
    // no row and raises no error here; a mistyped one shows up only in a later check.
    void link(const std::string& owner, int64_t id, const std::string& slug) {
        mustExec(
            "INSERT INTO message_labels (email, message_id, label_id) "
            "SELECT ?, ?, id FROM labels WHERE email = ? AND slug = ?",
            {owner, id, owner, slug});
    }

    // Collected into a set so that the checks don't depend on row order; a label linked twice
    // would look the same as one linked once.
    std::set<std::string> slugs(int64_t id) {
        auto rows = db_->select<std::string>(
            "SELECT l.slug FROM message_labels ml JOIN labels l ON l.id = ml.label_id WHERE ml.message_id = ?", {id});
        EXPECT_TRUE(rows);
        std::set<std::string> out;
        if (rows)
            for (auto& [s] : *rows) out.insert(s);
        return out;
    }

    // A column name can't be a bound parameter, so it is joined into the SQL text and must be a
    // fixed name from the test. The result has two layers, the query's success and whether a value
    // came back; if either is absent the test fails and false is returned.
    bool flag(int64_t id, const std::string& column) {
        auto v = db_->scalar<bool>("SELECT " + column + " FROM message_flags WHERE message_id = ?", {id});
        EXPECT_TRUE(v && *v);
        return v && *v && **v;
    }

    // A failed or empty read marks the test as failed but still returns a default message, so the
    // checks after it can go on.
    models::Message mustGet(int64_t id) {
        auto m = db::getMessage(db(), kAnn, id);
        EXPECT_TRUE(m) << m.error().message;
        EXPECT_TRUE(m && *m);
        return m && *m ? **m : models::Message{};
    }
};

TEST_P(MessageRecord, GetMessageReadsTheWholeMessageOfItsOwnerOnly) {
    int64_t id = add(kAnn);
    // The internal date is set 5 seconds after the date so that swapping the two would show.
    mustExec(
        "UPDATE messages SET message_id = '<m@x>', thread_id = 't1', from_address = 'ann@x.y', "
        "to_address = ?, cc_address = 'null', reply_to = 'r@x.y', in_reply_to = '<p@x>', internal_date = ?, "
        "size = 99, has_attachments = TRUE, body_text = 'text', body_html = '<p>html</p>', body_fetched = TRUE "
        "WHERE id = ?",
        {R"([{"address":"bob@x.y"}])", kT0 + std::chrono::seconds(5), id});
    mustExec("UPDATE message_flags SET is_read = TRUE, is_answered = TRUE, is_draft = TRUE WHERE message_id = ?", {id});
    link(kAnn, id, "inbox");

    Json j = mustGet(id);
    EXPECT_EQ(j["id"], id);
    EXPECT_EQ(j["email"], kAnn);
    EXPECT_EQ(j["message_id"], "<m@x>");
    EXPECT_EQ(j["thread_id"], "t1");
    EXPECT_EQ(j["subject"], "hi");
    EXPECT_EQ(j["from_address"], "ann@x.y");
    EXPECT_EQ(j["from_name"], "Ann");
    // The address lists are stored as JSON text but come out as JSON values: the array is parsed,
    // and the text null becomes a real null.
    EXPECT_EQ(j["to_address"], Json::parse(R"([{"address":"bob@x.y"}])"));
    EXPECT_TRUE(j["cc_address"].is_null());
    EXPECT_EQ(j["reply_to"], "r@x.y");
    EXPECT_EQ(j["in_reply_to"], "<p@x>");
    EXPECT_EQ(j["date"]["Time"], "2024-03-01T00:00:00Z");
    EXPECT_EQ(j["internal_date"]["Time"], "2024-03-01T00:00:05Z");
    EXPECT_EQ(j["size"], 99);
    EXPECT_EQ(j["has_attachments"], true);
    EXPECT_EQ(j["body_text"], "text");
    EXPECT_EQ(j["body_html"], "<p>html</p>");
    EXPECT_EQ(j["body_fetched"], true);
    EXPECT_EQ(j["is_read"], true);
    EXPECT_EQ(j["is_answered"], true);
    EXPECT_EQ(j["is_draft"], true);
    EXPECT_EQ(j["is_starred"], false);
    // Labels are read separately; no verdict, no verdict keys.
    for (auto k : {"labels", "spam_score", "is_spam", "spam_reasons"}) EXPECT_FALSE(j.contains(k)) << k;

    int64_t noFlags = mustExec("INSERT INTO messages (email) VALUES (?)", {kAnn}).lastInsertId;
    // Bob asks for Ann's message, then Ann for Bob's, for an unknown id and for one without a
    // flags row; each is an empty result, not an error.
    for (auto [owner, other] : {std::pair{kBob, id}, {kAnn, add(kBob)}, {kAnn, int64_t(424242)}, {kAnn, noFlags}}) {
        auto m = db::getMessage(db(), owner, other);
        ASSERT_TRUE(m) << m.error().message;
        EXPECT_FALSE(*m) << owner << " " << other;
    }
}

TEST_P(MessageRecord, GetMessageCarriesTheSpamVerdictWhenItCanBeRead) {
    int64_t id = add(kAnn);
    mustExec("INSERT INTO spam_scores (email, message_id, score, is_spam, reasons) VALUES (?, ?, 0, FALSE, '[]')",
             {kAnn, id});
    Json ham = mustGet(id);
    // A score of 0 is still written, while is_spam appears only when true. The reasons stay a
    // string of JSON text, unlike the address lists.
    EXPECT_EQ(ham["spam_score"], 0);
    EXPECT_FALSE(ham.contains("is_spam"));
    EXPECT_EQ(ham["spam_reasons"], "[]");

    mustExec("UPDATE spam_scores SET score = 120, is_spam = TRUE, reasons = ? WHERE message_id = ?",
             {R"(["User reported as spam"])", id});
    Json spam = mustGet(id);
    EXPECT_EQ(spam["spam_score"], 120);
    EXPECT_EQ(spam["is_spam"], true);
    EXPECT_EQ(spam["spam_reasons"], R"(["User reported as spam"])");

    // An unreadable verdict (NULL reasons) is left out; the message still reads.
    mustExec("UPDATE spam_scores SET reasons = NULL WHERE message_id = ?", {id});
    Json unreadable = mustGet(id);
    for (auto k : {"spam_score", "is_spam", "spam_reasons"}) EXPECT_FALSE(unreadable.contains(k)) << k;
}

TEST_P(MessageRecord, BodiesAndRawHeaders) {
    int64_t id = add(kAnn);
    // No stored headers, an unknown id and another owner's message all read as empty text, so a
    // caller can't tell them apart.
    auto none = db::getRawHeaders(db(), kAnn, id);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_EQ(*none, "");
    auto unknown = db::getRawHeaders(db(), kAnn, 424242);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, "");

    ASSERT_TRUE(db::setRawHeaders(db(), kAnn, id, "Subject: hi\r\nFrom: a@b\r\n"));
    auto stored = db::getRawHeaders(db(), kAnn, id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, "Subject: hi\r\nFrom: a@b\r\n");
    auto foreign = db::getRawHeaders(db(), kBob, id);
    ASSERT_TRUE(foreign);
    EXPECT_EQ(*foreign, "");

    // Two empty bodies still count as fetched.
    ASSERT_TRUE(db::setMessageBody(db(), kAnn, id, "", ""));
    auto m = mustGet(id);
    EXPECT_TRUE(m.bodyFetched);
    EXPECT_EQ(m.bodyText, "");
    ASSERT_TRUE(db::setMessageBody(db(), kAnn, id, "plain", "<b>rich</b>"));
    m = mustGet(id);
    EXPECT_EQ(m.bodyText, "plain");
    EXPECT_EQ(m.bodyHTML, "<b>rich</b>");

    ASSERT_TRUE(db::updateMessageHeaders(db(), kAnn, id, "new subject", "New Name"));
    m = mustGet(id);
    EXPECT_EQ(m.subject, "new subject");
    EXPECT_EQ(m.fromName, "New Name");
}

TEST_P(MessageRecord, FlagSettersSetTheGivenValue) {
    int64_t id = add(kAnn);
    struct Case {
        std::function<Result<void>(bool)> set;
        const char* column;
    };
    for (const auto& [set, column] : {
             Case{[&](bool v) { return db::markMessageRead(db(), kAnn, id, v); }, "is_read"},
             Case{[&](bool v) { return db::setMessageStarred(db(), kAnn, id, v); }, "is_starred"},
             Case{[&](bool v) { return db::setMessageArchived(db(), kAnn, id, v); }, "is_archived"},
         }) {
        // Setting the same value twice must hold, so the setters can't be toggles. The run ends on
        // true, which the isMessageArchived() check below relies on.
        for (bool v : {true, true, false, true}) {
            auto r = set(v);
            ASSERT_TRUE(r) << column << ": " << r.error().message;
            EXPECT_EQ(flag(id, column), v) << column;
        }
    }
    auto archived = db::isMessageArchived(db(), kAnn, id);
    ASSERT_TRUE(archived);
    EXPECT_TRUE(*archived);
    auto missing = db::isMessageArchived(db(), kAnn, 424242);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    auto foreign = db::isMessageArchived(db(), kBob, id);
    ASSERT_TRUE(foreign);
    EXPECT_FALSE(*foreign);
}

TEST_P(MessageRecord, ChangesByAnotherOwnerOrOfUnknownIdsChangeNothing) {
    int64_t id = add(kAnn, false, {"inbox"});
    ASSERT_TRUE(db::setRawHeaders(db(), kAnn, id, "H: 1\r\n"));
    std::vector<std::pair<const char*, std::function<Result<void>(const std::string&, int64_t)>>> changes{
        {"body", [this](auto& o, int64_t i) { return db::setMessageBody(db(), o, i, "x", "y"); }},
        {"raw headers", [this](auto& o, int64_t i) { return db::setRawHeaders(db(), o, i, "H: 2\r\n"); }},
        {"headers", [this](auto& o, int64_t i) { return db::updateMessageHeaders(db(), o, i, "s", "n"); }},
        {"read", [this](auto& o, int64_t i) { return db::markMessageRead(db(), o, i, true); }},
        {"starred", [this](auto& o, int64_t i) { return db::setMessageStarred(db(), o, i, true); }},
        {"archived", [this](auto& o, int64_t i) { return db::setMessageArchived(db(), o, i, true); }},
        {"archive", [this](auto& o, int64_t i) { return db::archiveMessage(db(), o, i); }},
        {"delete", [this](auto& o, int64_t i) { return db::deleteMessage(db(), o, i); }},
    };
    for (const auto& [name, change] : changes) {
        // Success here doesn't mean that a row was changed; the checks after the loop show that
        // the message kept its state.
        auto foreign = change(kBob, id);
        EXPECT_TRUE(foreign) << name << ": " << foreign.error().message;
        auto unknown = change(kAnn, 424242);
        EXPECT_TRUE(unknown) << name << ": " << unknown.error().message;
    }
    auto m = mustGet(id);
    EXPECT_EQ(m.subject, "hi");
    EXPECT_FALSE(m.bodyFetched);
    EXPECT_FALSE(m.isRead || m.isStarred || m.isArchived);
    EXPECT_EQ(*db::getRawHeaders(db(), kAnn, id), "H: 1\r\n");
    EXPECT_EQ(slugs(id), (std::set<std::string>{"inbox"}));
    // Bob has a trash label of his own, so his delete of Ann's message could have linked it; no
    // such row may exist.
    EXPECT_EQ(count("message_labels", "email = ?", {kBob}), 0);
}

TEST_P(MessageRecord, ArchiveSetsTheFlagAndLeavesOnlyTheInbox) {
    int64_t inInbox = add(kAnn, false, {"inbox", "sent"});
    // Has no inbox link to remove, yet archiving must still set its flag.
    int64_t elsewhere = add(kAnn, false, {"sent"});
    ASSERT_TRUE(db::archiveMessage(db(), kAnn, inInbox));
    ASSERT_TRUE(db::archiveMessage(db(), kAnn, elsewhere));
    EXPECT_TRUE(flag(inInbox, "is_archived"));
    EXPECT_TRUE(flag(elsewhere, "is_archived"));
    EXPECT_EQ(slugs(inInbox), (std::set<std::string>{"sent"}));
    EXPECT_EQ(slugs(elsewhere), (std::set<std::string>{"sent"}));
    EXPECT_FALSE(flag(inInbox, "is_read"));
}

TEST_P(MessageRecord, DeleteMovesFromTheInboxToTheTrash) {
    int64_t inbox = add(kAnn, false, {"inbox", "sent"});
    // Already carries the trash label, so the move must succeed without adding it, and the inbox
    // link still goes.
    int64_t trashed = add(kAnn, false, {"inbox", "trash"});
    int64_t archived = add(kAnn, true, {"sent"});
    for (auto id : {inbox, trashed, archived}) {
        auto r = db::deleteMessage(db(), kAnn, id);
        ASSERT_TRUE(r) << r.error().message;
    }
    EXPECT_EQ(slugs(inbox), (std::set<std::string>{"sent", "trash"}));
    EXPECT_EQ(slugs(trashed), (std::set<std::string>{"trash"}));
    EXPECT_EQ(slugs(archived), (std::set<std::string>{"sent", "trash"}));
    EXPECT_TRUE(flag(archived, "is_archived"));
    EXPECT_FALSE(flag(inbox, "is_archived"));
}

TEST_P(MessageRecord, DeleteWithoutATrashLabelChangesNothing) {
    int64_t id = add(kAnn, false, {"inbox"});
    // With no trash label to move to, the inbox link has to stay, or the message would be left
    // with no label at all.
    mustExec("DELETE FROM labels WHERE email = ? AND slug = 'trash'", {kAnn});
    auto r = db::deleteMessage(db(), kAnn, id);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(slugs(id), (std::set<std::string>{"inbox"}));
}

QM_ON_BOTH_ENGINES(MessageRecord);

}  // namespace
}  // namespace quillmar::test
