/*
 * Feeds hand-built FETCH answers to the ingest code, one message at a time through
 * processMessageHeaders or several through processMessageChunk, and then reads the resulting rows
 * back with plain SQL. What must hold is one message row however often and from however many
 * folders a message is seen, with its flags, folder label, mapping and spam score stored along
 * with it or not at all. The fixture prepares the user and the system labels and owns the locks
 * that the ingest calls of one test share. Tests that make the database refuse rows have to lift
 * that fault before the same message can be stored again.
 */
#include "sync/ingest.h"
#include "support/current_db.h"

#include "db/filters.h"
#include "db/header_bounds.h"
#include "db/labels.h"
#include "db/message_record.h"
#include "db/store_fixture.h"
#include "db/sync_import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace quillmar;
using namespace std::chrono_literals;
using imap::FetchedMessage;

// The default recipient built by fetched() is this same address, and the inbox table below writes
// it in another letter case, so a change here has to be made there too.
const std::string kUser = "me@home.example";

// Builds a message with the full second key: sender, subject and Date header. An empty fromMailbox
// leaves the sender list empty, and an empty date clears the header but keeps the internal date,
// so a test can take away one part of the key at a time.
FetchedMessage fetched(uint32_t uid, const std::string& messageID, const std::string& subject = "Hello",
                       const std::string& fromMailbox = "alice",
                       const std::string& date = "Tue, 05 Mar 2024 09:08:07 +0200") {
    FetchedMessage m;
    m.uid = uid;
    m.size = 1234;
    // Differs from the default Date header on purpose: the header is 2024-03-05 07:08:07 in UTC,
    // this is 2024-03-06 01:00:00, so a stored date shows which of the two it came from.
    m.internalDate = imap::InternalDate::utc(std::chrono::sys_days{2024y / 3 / 6} + 1h);
    imap::Envelope env;
    env.date = date;
    env.subject = subject;
    if (!fromMailbox.empty()) env.from = {{"Alice", fromMailbox, "far.example"}};
    env.to = {{"", "me", "home.example"}};
    env.messageId = messageID;
    m.envelope = env;
    return m;
}

// Fixture for the tests that need a database. Its helpers report a failed query as a test failure
// and hand back an empty value, so a test can go on to its next check.
class Ingest : public test::StoreTest {
protected:
    sync::UserLocks locks_;  // this test's own
    void SetUp() override {
        StoreTest::SetUp();
        // A fatal failure in the base SetUp leaves just that function, so without this check the
        // user would be added to a store that was not set up.
        if (HasFatalFailure()) return;
        addUser(kUser);
        // Ingest and the tests look up inbox, spam and trash by slug; these labels have to exist
        // before the first message arrives.
        ASSERT_TRUE(db::ensureSystemLabels(quillmar::test::currentDb(), kUser));
    }

    // For messages that are expected to be stored or recognised. An error fails the test without
    // stopping it and gives a default result; tests that expect an error call
    // processMessageHeaders themselves.
    sync::IngestResult ingest(const std::string& mailbox, const FetchedMessage& m) {
        auto r = sync::processMessageHeaders(locks_, kUser, mailbox, m);
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? *r : sync::IngestResult{};
    }

    int64_t messages() { return count("messages", "email = ?", {kUser}); }

    // Slugs come back in alphabetical order, so that a test can compare the whole list and notice
    // a surplus label as well as a missing one.
    std::vector<std::string> labels(int64_t id) {
        auto rows = db().select<std::string>(
            "SELECT l.slug FROM message_labels ml JOIN labels l ON l.id = ml.label_id WHERE ml.message_id = ? "
            "ORDER BY l.slug",
            {id});
        EXPECT_TRUE(rows);
        std::vector<std::string> out;
        if (rows)
            for (auto& [s] : *rows) out.push_back(s);
        return out;
    }

    bool hasSlug(int64_t id, const std::string& slug) {
        auto l = labels(id);
        return std::find(l.begin(), l.end(), slug) != l.end();
    }

    // read, starred, answered, forwarded, draft
    std::tuple<bool, bool, bool, bool, bool> flags(int64_t id) {
        auto row = db().selectOne<bool, bool, bool, bool, bool>(
            "SELECT is_read, is_starred, is_answered, is_forwarded, is_draft FROM message_flags WHERE message_id = ?",
            {id});
        EXPECT_TRUE(row && *row);
        // A missing row has already failed the test above; the five false values just avoid
        // reading through an empty result.
        return row && *row ? **row : std::tuple<bool, bool, bool, bool, bool>{};
    }

    // Takes the label off through the store's own call, as a user's action would, and leaves the
    // folder mapping alone. The asserts end this helper, not the calling test.
    void removeLabel(int64_t id, const std::string& slug) {
        auto label = db::getLabelBySlug(quillmar::test::currentDb(), kUser, slug);
        ASSERT_TRUE(label && *label);
        ASSERT_TRUE(db::removeMessageLabel(quillmar::test::currentDb(), kUser, id, (*label)->id));
    }
};

TEST(AddressListJSON, NameFirstEscapedAndEmpty) {
    EXPECT_EQ(sync::addressListJSON({}), "[]");
    std::vector<imap::Address> list = {{"Tom & <Jerry>", "tom", "x.org"}, {"", "b", "y.org"}};
    EXPECT_EQ(sync::addressListJSON(list),
              R"([{"name":"Tom \u0026 \u003cJerry\u003e","address":"tom@x.org"},{"name":"","address":"b@y.org"}])");
    // Encoded words in names are decoded.
    std::vector<imap::Address> encoded = {{"=?UTF-8?B?w4RyZ2Vy?=", "a", "b.c"}};
    EXPECT_EQ(sync::addressListJSON(encoded), "[{\"name\":\"\xc3\x84rger\",\"address\":\"a@b.c\"}]");
}

TEST_P(Ingest, NewMessageStoresDerivedValues) {
    auto m = fetched(7, "<m1@far.example>", "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=");
    m.envelope->cc.clear();
    // Given with a display name to show that reply_to keeps the bare address, unlike the to and cc
    // columns, which hold JSON lists.
    m.envelope->replyTo = {{"R", "reply", "far.example"}};
    m.envelope->inReplyTo = "<parent@far.example>";
    // Two lower-case spellings of the forwarded mark are offered together; is_forwarded has to
    // stay false with both present.
    m.flags = {"\\Seen", "\\Answered", "\\forwarded", "$forwarded", "\\Draft"};
    auto r = ingest("INBOX", m);
    ASSERT_TRUE(r.isNew);
    ASSERT_GT(r.id, 0);

    auto row = db().selectOne<std::string, std::string, std::string, std::string, std::string, std::string, std::string,
                              std::string, std::string, int64_t>(
        "SELECT message_id, thread_id, in_reply_to, subject, from_address, from_name, to_address, cc_address, "
        "reply_to, size FROM messages WHERE id = ?",
        {r.id});
    ASSERT_TRUE(row && *row);
    auto [mid, thread, irt, subject, from, name, to, cc, replyTo, size] = **row;
    EXPECT_EQ(mid, "<m1@far.example>");
    // The message names a parent, but that parent is not in the store, so the thread takes the
    // message's own Message-ID.
    EXPECT_EQ(thread, mid);
    EXPECT_EQ(irt, "<parent@far.example>");
    // The literal is split because a hex escape takes in as many hex digits as follow: without the
    // break, the final e would become part of \x9f.
    EXPECT_EQ(subject,
              "Gr\xc3\xbc\xc3\x9f"
              "e");
    EXPECT_EQ(from, "alice@far.example");
    EXPECT_EQ(name, "Alice");
    EXPECT_EQ(to, R"([{"name":"","address":"me@home.example"}])");
    EXPECT_EQ(cc, "[]");
    EXPECT_EQ(replyTo, "reply@far.example");
    EXPECT_EQ(size, 1234);
    // The lower-cased keyword is not the \Forwarded flag.
    EXPECT_EQ(flags(r.id), std::make_tuple(true, false, true, false, true));
    EXPECT_EQ(labels(r.id), std::vector<std::string>{"inbox"});
    EXPECT_EQ(count("message_mailboxes", "message_id = ? AND mailbox = 'INBOX' AND uid = 7 AND is_current = 1", {r.id}),
              1);
}

// The date column takes the Date header if it can be read, then the internal date, then NULL. For
// the first case 09:08:07 +0200 becomes 07:08:07 UTC; for the empty and the unreadable header the
// result is 01:00 on 6 March.
TEST_P(Ingest, DateFallsBackToInternalDateThenNull) {
    struct Case {
        const char* what;
        std::string date;
        bool internal;
        std::optional<sql::Time> want;
    };
    const sql::Time internal = std::chrono::sys_days{2024y / 3 / 6} + 1h;
    const Case cases[] = {
        {"envelope date", "Tue, 05 Mar 2024 09:08:07 +0200", true,
         std::chrono::sys_days{2024y / 3 / 5} + 7h + 8min + 7s},
        {"missing date", "", true, internal},
        {"unparseable date", "someday", true, internal},
        {"neither", "", false, std::nullopt},
    };
    uint32_t uid = 1;
    for (const auto& c : cases) {
        // A Message-ID per case keeps the four messages apart, whatever their dates turn out to
        // be.
        auto m = fetched(uid, "<d" + std::to_string(uid) + "@x>", "s", "alice", c.date);
        ++uid;
        if (!c.internal) m.internalDate.reset();
        auto r = ingest("INBOX", m);
        // The row is also loaded through db::getMessage, which shows that the store's own reader
        // copes with a NULL date.
        auto msg = db::getMessage(quillmar::test::currentDb(), kUser, r.id);
        ASSERT_TRUE(msg && *msg) << c.what;
        auto row = db().selectOne<std::optional<sql::Time>, std::optional<sql::Time>>(
            "SELECT date, internal_date FROM messages WHERE id = ?", {r.id});
        ASSERT_TRUE(row && *row) << c.what;
        EXPECT_EQ(std::get<0>(**row), c.want) << c.what;
        // internal_date is stored for its own sake, also in the first case, where the header
        // supplied the date.
        EXPECT_EQ(std::get<1>(**row).has_value(), c.internal) << c.what;
    }
}

// A message without an envelope is still stored, found later by its folder and UID. The recipient
// columns must then hold an empty JSON list rather than NULL or an empty text.
TEST_P(Ingest, MissingEnvelopeStoresEmptyRecipients) {
    FetchedMessage m;
    m.uid = 3;
    m.internalDate = imap::InternalDate::utc(std::chrono::sys_days{2024y / 1 / 1});
    auto r = ingest("INBOX", m);
    ASSERT_TRUE(r.isNew);
    auto row = db().selectOne<std::optional<std::string>, std::optional<std::string>>(
        "SELECT to_address, cc_address FROM messages WHERE id = ?", {r.id});
    ASSERT_TRUE(row && *row);
    // Readers decode these columns as JSON, and MariaDB's JSON check refuses an empty text.
    EXPECT_EQ(std::get<0>(**row).value_or(""), "[]");
    EXPECT_EQ(std::get<1>(**row).value_or(""), "[]");
    // Absent message: nothing happens.
    auto none = sync::processMessageHeaders(locks_, kUser, "INBOX", nullptr);
    // A null message counts as success with nothing done, which a caller tells from a stored one
    // by the id 0.
    ASSERT_TRUE(none);
    EXPECT_EQ(none->id, 0);
    EXPECT_FALSE(none->isNew);
    EXPECT_EQ(messages(), 1);
}

TEST_P(Ingest, SameMessageIDInSecondFolderGivesOneRow) {
    auto first = ingest("INBOX", fetched(10, "<same@x>"));
    ASSERT_TRUE(first.isNew);
    auto second = ingest("Work/Projects", fetched(44, "<same@x>"));
    EXPECT_FALSE(second.isNew);
    // A message already known answers id 0, not the id of its row. Tests that look at the row
    // afterwards therefore keep the id from the first ingest.
    EXPECT_EQ(second.id, 0);
    EXPECT_EQ(messages(), 1);
    // Both places stay current side by side: seeing the message in a second folder does not retire
    // its INBOX mapping.
    EXPECT_EQ(count("message_mailboxes", "message_id = ? AND is_current = 1", {first.id}), 2);
    // The folder label exists once the folder's label is ensured; without it nothing is attached.
    EXPECT_EQ(labels(first.id), std::vector<std::string>{"inbox"});

    // With the label in place before the message is seen there, the same kind of second sighting
    // now attaches it, next to the inbox label the message already has.
    ASSERT_TRUE(db::ensureMailboxLabel(quillmar::test::currentDb(), kUser, "Archive2", "archive2", ""));
    ingest("Archive2", fetched(5, "<same@x>"));
    EXPECT_EQ(labels(first.id), (std::vector<std::string>{"archive2", "inbox"}));
    EXPECT_EQ(messages(), 1);
}

// The second key is sender, subject and date. It joins two messages only if neither has a
// Message-ID, since otherwise a reply or resend that shares those three values would vanish into
// another row.
TEST_P(Ingest, SecondKeyMatchesOnlyMessagesWithoutMessageID) {
    auto a = ingest("INBOX", fetched(1, "", "Report"));
    ASSERT_TRUE(a.isNew);
    // No Message-ID, same sender, subject and date, other folder and UID: the same message.
    EXPECT_FALSE(ingest("Work", fetched(99, "", "Report")).isNew);
    // With a Message-ID it is never matched by the second key.
    EXPECT_TRUE(ingest("INBOX", fetched(2, "<has@x>", "Report")).isNew);
    // A stored message with a Message-ID is not matched by the second key either.
    EXPECT_TRUE(ingest("INBOX", fetched(3, "<only@x>", "Other")).isNew);
    EXPECT_TRUE(ingest("INBOX", fetched(4, "", "Other")).isNew);
    // Four rows so far: the first Report, shared with its copy in Work; the Report with a
    // Message-ID; the Other with one; and the Other without.
    EXPECT_EQ(messages(), 4);
    // Subject differs in letter case only: a different message on both engines.
    EXPECT_TRUE(ingest("INBOX", fetched(5, "", "REPORT")).isNew);
    EXPECT_EQ(messages(), 5);
}

// The second key needs a sender, a subject and a readable Date header. The internal date may fill
// the date column but does not complete the key, so these messages are recognised by exact folder
// path and UID alone.
TEST_P(Ingest, IncompleteKeyIsMatchedByFolderAndUIDOnly) {
    struct Case {
        const char* what;
        FetchedMessage msg;
    };
    // UID 0 is just a placeholder here; the loop sets a real one before each ingest, because an
    // answer without a UID is refused.
    std::vector<Case> cases = {
        {"no subject", fetched(0, "", "")},
        {"no sender", fetched(0, "", "Hi", "")},
        {"no date",
         [] {
             auto m = fetched(0, "", "Hi", "alice", "");
             // Removes the fallback as well, so that this message has no date from either source,
             // unlike the two cases after it.
             m.internalDate.reset();
             return m;
         }()},
        // Two messages appended in one second share their internal date.
        {"no Date header, the same internal date", fetched(0, "", "Hi", "alice", "")},
        {"an unreadable Date header", fetched(0, "", "Hi", "alice", "not a date")},
    };
    uint32_t uid = 100;
    for (auto& c : cases) {
        // Rows pile up from case to case, so the count is taken afresh for each one.
        const int64_t before = messages();
        c.msg.uid = uid;
        EXPECT_TRUE(ingest("INBOX", c.msg).isNew) << c.what;
        // A refetch of the same folder and UID finds it.
        EXPECT_FALSE(ingest("INBOX", c.msg).isNew) << c.what;
        // The same facts under another UID (or folder) are a new message.
        c.msg.uid = uid + 1;
        EXPECT_TRUE(ingest("INBOX", c.msg).isNew) << c.what;
        EXPECT_TRUE(ingest("inbox", c.msg).isNew) << c.what << " (folder paths compare exactly)";
        // The three new rows are the first UID in INBOX, the next UID in INBOX, and that next UID
        // again in the folder spelled inbox. The refetch added none.
        EXPECT_EQ(messages(), before + 3) << c.what;
        uid += 10;
    }
}

TEST_P(Ingest, NullSenderAndQuotedLocalPartsAreStoredAsWritten) {
    auto bounce = fetched(1, "", "Undelivered Mail Returned to Sender");
    // These two words stand in for an address the bounce does not have. The expected from_address
    // is empty, while the display name is kept.
    bounce.envelope->from = {{"MAILER-DAEMON", "MISSING_MAILBOX", "MISSING_DOMAIN"}};
    // A local part with a space is only valid in quotes, so the stored JSON carries the quotes,
    // escaped.
    bounce.envelope->to = {{"John Doe", "john doe", "example.test"}};
    auto r = ingest("INBOX", bounce);
    ASSERT_TRUE(r.isNew);
    // COALESCE makes NULL and empty text look alike, so the test holds whichever of the two is
    // stored.
    auto row = db().selectOne<std::string, std::string, std::string>(
        "SELECT COALESCE(from_address, ''), COALESCE(from_name, ''), to_address FROM messages WHERE id = ?", {r.id});
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(std::get<0>(**row), "");
    EXPECT_EQ(std::get<1>(**row), "MAILER-DAEMON");
    EXPECT_EQ(std::get<2>(**row), R"([{"name":"John Doe","address":"\"john doe\"@example.test"}])");
    // Without a sender address the second key never applies: a second bounce is its own row.
    bounce.uid = 2;
    // Sender name, subject and date are the same as in the first bounce; matched on those,
    // separate delivery failures would collapse into one row.
    EXPECT_TRUE(ingest("INBOX", bounce).isNew);
}

// The folder label is attached when a message is first seen in a folder, not on each fetch.
// Without that rule every synchronisation would put back a label the user took off.
TEST_P(Ingest, LabelRemovedByUserStaysRemoved) {
    auto r = ingest("INBOX", fetched(1, "<l@x>"));
    removeLabel(r.id, "inbox");
    // Demoted mappings still count as mapped.
    ASSERT_TRUE(db::demoteMailboxMappings(quillmar::test::currentDb(), kUser, "INBOX", std::vector<int64_t>{1}));
    // The same folder and UID come back after being demoted: the mapping must turn current again,
    // while the label stays off.
    ingest("INBOX", fetched(1, "<l@x>"));
    EXPECT_FALSE(hasSlug(r.id, "inbox"));
    EXPECT_EQ(count("message_mailboxes", "message_id = ? AND mailbox = 'INBOX' AND is_current = 1", {r.id}), 1);
}

// Each message is stored from Lists, changed by its prepare step and then seen in INBOX for the
// first time. The inbox label is withheld if the message is archived, currently in Archive or
// Junk, labelled trash or spam, or in Sent without being addressed to the user.
TEST_P(Ingest, StoredMessageFirstSeenInInbox) {
    struct Case {
        const char* what;
        std::function<void(Ingest&, int64_t)> prepare;
        std::vector<imap::Address> to;
        bool wantInbox;
    };
    const std::vector<imap::Address> toMe = {{"", "ME", "Home.Example"}};
    const std::vector<imap::Address> toOther = {{"", "bob", "other.example"}};
    // Makes a prepare step that adds a current mapping without ingesting the message from that
    // folder, so no folder label comes with it. The pointer is captured as it is, which works
    // because the folder names are string literals.
    auto mapped = [](const char* folder) {
        return [folder](Ingest&, int64_t id) {
            ASSERT_TRUE(db::insertMessageMailbox(quillmar::test::currentDb(), kUser, id, folder, 9));
        };
    };
    // The reverse of the step above: adds the label but no mapping, which shows that the label
    // alone is enough to keep the message out of the inbox.
    auto labelled = [](const char* slug) {
        return [slug](Ingest&, int64_t id) {
            auto l = db::getLabelBySlug(quillmar::test::currentDb(), kUser, slug);
            ASSERT_TRUE(l && *l);
            ASSERT_TRUE(db::insertMessageLabel(quillmar::test::currentDb(), kUser, id, (*l)->id));
        };
    };
    std::vector<Case> cases = {
        {"plain", [](Ingest&, int64_t) {}, toOther, true},
        {"archived",
         [](Ingest&, int64_t id) { ASSERT_TRUE(db::setMessageArchived(quillmar::test::currentDb(), kUser, id, true)); },
         toOther, false},
        {"current in Archive", mapped("Archive"), toOther, false},
        {"archive mapping no longer current",
         [](Ingest&, int64_t id) {
             ASSERT_TRUE(db::insertMessageMailbox(quillmar::test::currentDb(), kUser, id, "Archive", 9));
             ASSERT_TRUE(
                 db::demoteMailboxMappings(quillmar::test::currentDb(), kUser, "Archive", std::vector<int64_t>{9}));
         },
         toOther, true},
        {"trash label", labelled("trash"), toOther, false},
        {"in Sent, not to me", mapped("Sent"), toOther, false},
        {"in Sent, to me in other case", mapped("Sent"), toMe, true},
        {"in Sent Items is not Sent", mapped("Sent Items"), toOther, true},
        {"current in Junk", mapped("Junk"), toOther, false},
        {"spam label", labelled("spam"), toOther, false},
    };
    uint32_t n = 0;
    for (const auto& c : cases) {
        // The counter goes up before its first use, so the UIDs start at 1; UID 0 would be refused
        // as no message.
        const std::string mid = "<case" + std::to_string(++n) + "@x>";
        auto first = fetched(n, mid);
        first.envelope->to = c.to;
        ASSERT_TRUE(db::ensureMailboxLabel(quillmar::test::currentDb(), kUser, "Lists", "lists", ""));
        auto r = ingest("Lists", first);
        ASSERT_TRUE(r.isNew) << c.what;
        c.prepare(*this, r.id);
        ingest("INBOX", first);
        EXPECT_EQ(hasSlug(r.id, "inbox"), c.wantInbox) << c.what;
        // The mapping is recorded whether or not the label was withheld, since it states where the
        // message lies on the server.
        EXPECT_EQ(count("message_mailboxes", "message_id = ? AND mailbox = 'INBOX' AND is_current = 1", {r.id}), 1)
            << c.what;
    }
}

// On a refetch, seen, flagged and answered can be switched on by the server but not off. The draft
// flag is settled when the message is first stored.
TEST_P(Ingest, FlagsPulledForwardNeverCleared) {
    auto m = fetched(1, "<f@x>");
    m.flags = {"\\Seen"};
    auto r = ingest("INBOX", m);
    m.flags = {"\\Flagged", "\\Answered", "\\Draft"};  // \Seen removed on the server, \Draft added
    ingest("INBOX", m);
    // Read stays true from the first fetch, starred and answered are new, and the late \Draft has
    // no effect.
    EXPECT_EQ(flags(r.id), std::make_tuple(true, true, true, false, false));
    m.flags = {};
    ingest("INBOX", m);
    EXPECT_EQ(flags(r.id), std::make_tuple(true, true, true, false, false));

    auto d = fetched(2, "<draft@x>");
    d.flags = {"\\Draft"};
    auto rd = ingest("Drafts", d);
    d.flags = {};
    ingest("Drafts", d);
    // The other direction for drafts: the flag taken at the first fetch survives its removal on
    // the server.
    EXPECT_TRUE(std::get<4>(flags(rd.id)));
}

// Subject and sender name follow the latest fetch, even to an empty value. The sender's address
// does not, so the row keeps alice although the refetch says changed.
TEST_P(Ingest, RefetchReplacesSubjectAndNameEvenWhenEmpty) {
    auto m = fetched(1, "<s@x>", "Original");
    auto r = ingest("INBOX", m);
    m.envelope->subject = "";
    m.envelope->from.front().name = "";
    m.envelope->from.front().mailbox = "changed";
    ingest("INBOX", m);
    auto row = db().selectOne<std::optional<std::string>, std::optional<std::string>, std::string>(
        "SELECT subject, from_name, from_address FROM messages WHERE id = ?", {r.id});
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(std::get<0>(**row).value_or(""), "");
    EXPECT_EQ(std::get<1>(**row).value_or(""), "");
    EXPECT_EQ(std::get<2>(**row), "alice@far.example");
}

// The star and the spam score are taken away again after the first ingest; if a repeat ran the
// filter or the scoring once more, they would reappear.
TEST_P(Ingest, FiltersAndSpamRunOnNewMessagesOnly) {
    ASSERT_TRUE(db::createFilter(quillmar::test::currentDb(), kUser, "star alice", true,
                                 R"([{"field":"from","operator":"contains","value":"alice@far.example"}])",
                                 R"([{"type":"mark_starred"}])", 0));
    auto m = fetched(1, "<n@x>");
    auto r = ingest("INBOX", m);
    EXPECT_TRUE(std::get<1>(flags(r.id)));
    EXPECT_EQ(count("spam_scores", "message_id = ?", {r.id}), 1);

    ASSERT_TRUE(db::setMessageStarred(quillmar::test::currentDb(), kUser, r.id, false));
    mustExec("DELETE FROM spam_scores WHERE message_id = ?", {r.id});
    ingest("INBOX", m);
    // A first sighting in another folder counts as a repeat too, because the message itself is
    // already known.
    ingest("Other", m);
    EXPECT_FALSE(std::get<1>(flags(r.id)));
    EXPECT_EQ(count("spam_scores", "message_id = ?", {r.id}), 0);

    // Sent, Spam, Trash and Drafts are scored but not filtered.
    uint32_t uid = 10;
    for (const char* folder : {"Sent", "Junk", "Trash", "Drafts"}) {
        // These messages come from alice as well, so the filter would star them if it ran; the
        // missing star is what shows that it was skipped.
        auto s = ingest(folder, fetched(uid++, std::string("<") + folder + "@x>"));
        ASSERT_TRUE(s.isNew) << folder;
        EXPECT_FALSE(std::get<1>(flags(s.id))) << folder;
        EXPECT_EQ(count("spam_scores", "message_id = ?", {s.id}), 1) << folder;
    }
}

// Six threads store the same messages at once, half of them from INBOX and half from Sent. Looking
// for a message and inserting it have to act as one step, or two threads would both find nothing
// and both insert.
TEST_P(Ingest, ConcurrentIngestOfOneMessageGivesOneRow) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 5;
    std::vector<std::thread> threads;
    std::atomic<int> newCount{0}, failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const std::string mid = "<race" + std::to_string(round) + "@x>";
                const char* folder = t % 2 ? "INBOX" : "Sent";
                // One message is matched by its Message-ID and the other by sender, subject and
                // date, so both ways of recognising a message are raced.
                for (const auto& m :
                     {fetched(round + 1, mid), fetched(round + 100, "", "nomid" + std::to_string(round))}) {
                    // All threads go through the same locks_ object. Errors are counted and
                    // checked after the join.
                    auto r = sync::processMessageHeaders(locks_, kUser, folder, m);
                    if (!r) ++failures;
                    else if (r->isNew) ++newCount;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Of 6 x 5 x 2 = 60 calls, 10 may report a new message: one for each of the two messages in
    // each of the five rounds.
    EXPECT_EQ(newCount.load(), 2 * kRounds);
    EXPECT_EQ(messages(), 2 * kRounds);
    EXPECT_EQ(count("message_flags", "email = ?", {kUser}), 2 * kRounds);
}

// A chunk is stored in one transaction: each message must end as it would
// have alone, including a repeat of a message earlier in the same chunk, a
// filter that acts after the commit and the spam outcome inside it.
TEST_P(Ingest, ChunkEndsAsMessagesOneByOne) {
    ASSERT_TRUE(db::createFilter(quillmar::test::currentDb(), kUser, "star bob", true,
                                 R"([{"field":"from","operator":"contains","value":"bob@far.example"}])",
                                 R"([{"type":"mark_starred"}])", 0));
    FetchedMessage bare;  // no envelope: Missing Message-ID, Missing Date and Empty To make 50
    bare.uid = 4;
    // The second entry repeats the Message-ID of the first with another subject and UID, the third
    // is the one the filter stars, and the fourth scores as spam. Results come back in the order
    // of the chunk.
    const std::vector<FetchedMessage> chunk{fetched(1, "<a@x>"), fetched(2, "<a@x>", "Changed"),
                                            fetched(3, "<c@x>", "Hello", "bob"), bare};
    auto r = sync::processMessageChunk(locks_, kUser, "INBOX", chunk);
    ASSERT_EQ(r.size(), 4u);
    for (const auto& one : r) ASSERT_TRUE(one) << one.error().message;
    EXPECT_TRUE(r[0]->isNew);
    EXPECT_FALSE(r[1]->isNew);
    EXPECT_TRUE(r[2]->isNew && r[3]->isNew);
    EXPECT_EQ(messages(), 3);

    const int64_t a = r[0]->id, c = r[2]->id, d = r[3]->id;
    auto subject = db().scalar<std::string>("SELECT subject FROM messages WHERE id = ?", {a});
    ASSERT_TRUE(subject && *subject);
    EXPECT_EQ(**subject, "Changed");
    // The repeat inside the chunk acts as a refetch: its subject replaces the first one and its
    // UID is mapped to the same row.
    EXPECT_EQ(count("message_mailboxes", "message_id = ? AND mailbox = 'INBOX' AND uid = 2 AND is_current = 1", {a}),
              1);
    EXPECT_FALSE(std::get<1>(flags(a)));
    EXPECT_TRUE(std::get<1>(flags(c)));
    EXPECT_TRUE(hasSlug(a, "inbox"));
    EXPECT_TRUE(hasSlug(d, "spam"));
    // A message that scores as spam gets the spam label in place of the inbox label, not in
    // addition to it.
    EXPECT_FALSE(hasSlug(d, "inbox"));
    // One score per stored message: the repeat has no row of its own and adds none.
    EXPECT_EQ(count("spam_scores", "email = ?", {kUser}), 3);
}

// A long run of new messages is written several rows per statement: each
// message must still get its own row (the id answered for it holds its
// Message-ID), flags, folder label, mapping and spam row.
TEST_P(Ingest, LongChunkGivesEveryMessageItsOwnRows) {
    // The bare message sits well inside the run rather than at an end, so an id or label handed to
    // the wrong neighbour would show up on either side of it.
    constexpr uint32_t kSize = 150, kBare = 70;  // the bare one scores as spam
    std::vector<FetchedMessage> chunk;
    for (uint32_t uid = 1; uid <= kSize; ++uid) {
        FetchedMessage m;
        m.uid = uid;
        // The flags are set after this assignment because it replaces the whole message. Every
        // third UID is read; 70 is not a multiple of 3, so the bare one is unread.
        if (uid != kBare) m = fetched(uid, "<m" + std::to_string(uid) + "@x>");
        if (uid % 3 == 0) m.flags = {"\\Seen"};
        chunk.push_back(m);
    }
    auto r = sync::processMessageChunk(locks_, kUser, "INBOX", chunk);
    ASSERT_EQ(r.size(), kSize);
    for (const auto& one : r) ASSERT_TRUE(one && one->isNew);
    EXPECT_EQ(messages(), kSize);
    for (uint32_t uid = 1; uid <= kSize; ++uid) {
        SCOPED_TRACE(uid);
        // UIDs start at 1 and results at 0, so the result for UID 70 is r[69].
        const int64_t id = r[uid - 1]->id;
        if (uid != kBare) {
            EXPECT_EQ(count("messages", "id = ? AND message_id = ?", {id, "<m" + std::to_string(uid) + "@x>"}), 1);
        }
        EXPECT_EQ(count("message_mailboxes", "message_id = ? AND mailbox = 'INBOX' AND uid = ? AND is_current = 1",
                        {id, int64_t(uid)}),
                  1);
        EXPECT_EQ(std::get<0>(flags(id)), uid % 3 == 0);
        EXPECT_EQ(hasSlug(id, "inbox"), uid != kBare);
        EXPECT_EQ(hasSlug(id, "spam"), uid == kBare);
        EXPECT_EQ(count("spam_scores", "message_id = ?", {id}), 1);
    }
}

// One message that cannot be stored does not take the rest of its chunk with it.
// A sender's headers of any length are stored cut to their bounds; the
// message is still one message: a chunk holding it twice under Message-IDs
// that differ only past the bound, a fetch from another folder with the
// whole Message-ID, and one without a Message-ID fetched again by sender,
// whole subject and date.
TEST_P(Ingest, OversizedHeadersAreCutAndTheMessageIsStoredOnce) {
    const std::string longID = "<" + std::string(600, 'x') + "@far.example>";
    // Shares the first kMessageIDBytes bytes with longID and differs after them, so the two become
    // equal once cut to the bound.
    const std::string twin = longID.substr(0, db::kMessageIDBytes) + "-resent@far.example>";
    const std::string subject = "Invoice " + std::string(100000, 's');
    std::vector<FetchedMessage> chunk = {fetched(1, longID, subject), fetched(2, twin, subject),
                                         fetched(3, "", subject)};
    auto r = sync::processMessageChunk(locks_, kUser, "INBOX", chunk);
    ASSERT_EQ(r.size(), 3u);
    for (const auto& one : r) ASSERT_TRUE(one) << one.error().message;
    // The second row is the message without a Message-ID; it has the same sender, subject and
    // date, but it may not join a row that has a Message-ID.
    EXPECT_EQ(messages(), 2) << "the two Message-IDs are one when cut";
    // SQLite counts characters in text and bytes in a blob, hence the cast; MariaDB's LENGTH
    // counts bytes already.
    auto longest = db().scalar<int64_t>(sqlite() ? "SELECT MAX(length(CAST(subject AS BLOB))) FROM messages"
                                                 : "SELECT MAX(LENGTH(subject)) FROM messages");
    ASSERT_TRUE(longest && *longest);
    // Exactly the bound: the 100008-byte subject is shortened, not dropped or refused.
    EXPECT_EQ(**longest, static_cast<int64_t>(db::kSubjectBytes));

    ASSERT_TRUE(db::ensureMailboxLabel(quillmar::test::currentDb(), kUser, "Archive", "archive", ""));
    auto again = ingest("Archive", fetched(7, longID, subject));
    EXPECT_FALSE(again.isNew) << "found by its whole Message-ID";
    // The lookup is given the full subject while the row holds the cut one, so both sides have to
    // be brought to the same form before they are compared.
    auto bare = ingest("Archive", fetched(8, "", subject));
    EXPECT_FALSE(bare.isNew) << "found by sender, whole subject and date";
    EXPECT_EQ(messages(), 2);
}

TEST_P(Ingest, ChunkWithAMessageNotStoredKeepsTheOthers) {
    poisonMessageInserts();
    // The failing message stands in the middle, so the test covers a neighbour handled before the
    // failure and one handled after it.
    const std::vector<FetchedMessage> chunk{fetched(10, "<x@x>"), fetched(11, "<p@x>", "poison"), fetched(12, "<z@x>")};
    auto r = sync::processMessageChunk(locks_, kUser, "INBOX", chunk);
    ASSERT_EQ(r.size(), 3u);
    ASSERT_TRUE(r[0] && r[2]);
    EXPECT_TRUE(r[0]->isNew && r[2]->isNew);
    ASSERT_FALSE(r[1]);
    // The prefix names the step that failed, and the error sits at the failing message's own place
    // in the results.
    EXPECT_TRUE(r[1].error().message.starts_with("insertMessage: ")) << r[1].error().message;
    EXPECT_EQ(messages(), 2);
    EXPECT_EQ(count("message_flags", "email = ?", {kUser}), 2);
    EXPECT_EQ(count("message_mailboxes", "email = ? AND is_current = 1", {kUser}), 2);
    EXPECT_EQ(count("spam_scores", "email = ?", {kUser}), 2);
}

// A message counts as stored only with its folder mapping: without it the
// row would never be found again in the folder, and its UID passed over.
TEST_P(Ingest, MessageWithoutItsMappingIsNotStored) {
    refuseMappingsOf(7);
    auto r = sync::processMessageHeaders(locks_, kUser, "INBOX", fetched(7, "<m@x>"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("insertMessage: ")) << r.error().message;
    EXPECT_EQ(messages(), 0);
    EXPECT_EQ(count("message_flags", "email = ?", {kUser}), 0);
    EXPECT_EQ(count("spam_scores", "email = ?", {kUser}), 0);

    // Neither is a known message seen in a new folder.
    const auto known = ingest("Archive", fetched(3, "<k@x>", "known"));
    ASSERT_TRUE(known.isNew);
    ASSERT_FALSE(sync::processMessageHeaders(locks_, kUser, "INBOX", fetched(7, "<k@x>", "known")));
    EXPECT_EQ(count("message_mailboxes", "message_id = ? AND mailbox = 'INBOX'", {known.id}), 0);
    // The label must not outlive the refused mapping, or the message would show in the inbox
    // without a known place there.
    EXPECT_FALSE(hasSlug(known.id, "inbox"));

    // In a chunk, the message is left out and the others kept.
    const std::vector<FetchedMessage> chunk{fetched(6, "<a@x>"), fetched(7, "<m@x>"), fetched(8, "<b@x>")};
    auto c = sync::processMessageChunk(locks_, kUser, "INBOX", chunk);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_TRUE(c[0] && c[2]);
    EXPECT_FALSE(c[1]);
    EXPECT_EQ(count("messages", "email = ? AND message_id = '<m@x>'", {kUser}), 0);

    allowMappings();
    const auto later = ingest("INBOX", fetched(7, "<m@x>"));
    // Reported as new, which shows that the earlier refusals left no row that this message could
    // be matched to.
    EXPECT_TRUE(later.isNew);
    EXPECT_EQ(count("message_mailboxes", "message_id = ? AND mailbox = 'INBOX' AND uid = 7", {later.id}), 1);
}

// An answer without a UID (another client's flag change reported in the
// middle of a fetch) names no message of the folder: it is never stored,
// alone or in a chunk, and never mapped under UID 0.
TEST_P(Ingest, AnswerWithoutUIDIsNeverStored) {
    FetchedMessage news;
    news.seq = 4;
    news.flags = {"\\Flagged"};
    auto alone = sync::processMessageHeaders(locks_, kUser, "INBOX", news);
    EXPECT_FALSE(alone);
    // Even one that carries what a message would.
    auto full = fetched(0, "<no-uid@x>");
    EXPECT_FALSE(sync::processMessageHeaders(locks_, kUser, "INBOX", full));
    EXPECT_EQ(messages(), 0);

    // The two answers without a UID alternate with real messages, and each gets its own error
    // while the messages around it are stored.
    const std::vector<FetchedMessage> chunk{fetched(1, "<a@x>"), news, fetched(2, "<b@x>"), full};
    auto r = sync::processMessageChunk(locks_, kUser, "INBOX", chunk);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_TRUE(r[0] && r[0]->isNew);
    EXPECT_TRUE(r[2] && r[2]->isNew);
    EXPECT_FALSE(r[1]);
    EXPECT_FALSE(r[3]);
    EXPECT_EQ(messages(), 2);
    EXPECT_EQ(count("message_mailboxes", "email = ? AND uid = 0", {kUser}), 0);
}

// A message's rows are stored together or not at all: whichever of its
// statements fails, nothing of it stays, alone or in a chunk (whose other
// messages are stored whole), and a later ingest stores it whole.
TEST_P(Ingest, MessageWithAnyRowRefusedLeavesNothingOfIt) {
    // Without this label a message in Lists would get no label row, and the case that refuses one
    // there would have nothing to refuse.
    ASSERT_TRUE(db::ensureMailboxLabel(quillmar::test::currentDb(), kUser, "Lists", "lists", ""));
    struct Case {
        const char* table;
        const char* folder;
        bool inChunk;
    };
    const Case cases[] = {
        {"message_flags", "INBOX", false},     {"message_flags", "INBOX", true}, {"message_labels", "INBOX", false},
        {"message_labels", "Lists", true},     {"spam_scores", "INBOX", false},  {"spam_scores", "INBOX", true},
        {"message_mailboxes", "Lists", false},
    };
    uint32_t uid = 100;
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.table) + (k.inChunk ? " in a chunk" : " alone") + " into " + k.folder);
        // The fault is tied to this subject. The neighbours in the chunk keep the default subject,
        // so they are not hit by it.
        const std::string subject = std::string("refused ") + k.table + (k.inChunk ? " chunk" : "");
        const std::string mid = "<" + std::to_string(uid) + "@refused>";
        refuseRowsOf(k.table, subject);
        const auto refused = fetched(uid, mid, subject);
        std::vector<FetchedMessage> chunk{fetched(uid + 1, "<" + std::to_string(uid) + "@before>"), refused,
                                          fetched(uid + 2, "<" + std::to_string(uid) + "@after>")};
        if (k.inChunk) {
            auto r = sync::processMessageChunk(locks_, kUser, k.folder, chunk);
            ASSERT_EQ(r.size(), 3u);
            EXPECT_FALSE(r[1]);
            // The neighbours must be complete, not merely present: flags, mapping, score and one
            // folder label each.
            for (size_t i : {0u, 2u}) {
                ASSERT_TRUE(r[i] && r[i]->isNew) << (r[i] ? "" : r[i].error().message);
                EXPECT_EQ(count("message_flags", "message_id = ?", {r[i]->id}), 1);
                EXPECT_EQ(count("message_mailboxes", "message_id = ? AND is_current = 1", {r[i]->id}), 1);
                EXPECT_EQ(count("spam_scores", "message_id = ?", {r[i]->id}), 1);
                EXPECT_EQ(labels(r[i]->id).size(), 1u);
            }
        } else {
            auto r = sync::processMessageHeaders(locks_, kUser, k.folder, refused);
            EXPECT_FALSE(r) << "stored as id " << (r ? r->id : 0);
        }
        // No message row may remain, and no row in the other tables may point to a message that
        // does not exist. The mapping is looked up by UID instead, which no other message in the
        // test uses.
        EXPECT_EQ(count("messages", "email = ? AND message_id = ?", {kUser, mid}), 0);
        EXPECT_EQ(count("message_flags", "message_id NOT IN (SELECT id FROM messages)"), 0);
        EXPECT_EQ(count("message_labels", "message_id NOT IN (SELECT id FROM messages)"), 0);
        EXPECT_EQ(count("message_mailboxes", "email = ? AND uid = ?", {kUser, int64_t(uid)}), 0);
        EXPECT_EQ(count("spam_scores", "message_id NOT IN (SELECT id FROM messages)"), 0);

        allowRowsOf(k.table);
        // The very same message is offered again after the fault is lifted; anything left from the
        // failed attempt would make it count as known.
        const auto again = ingest(k.folder, refused);
        ASSERT_TRUE(again.isNew);
        EXPECT_EQ(count("message_flags", "message_id = ?", {again.id}), 1);
        EXPECT_EQ(count("message_mailboxes", "message_id = ? AND uid = ? AND is_current = 1", {again.id, int64_t(uid)}),
                  1);
        EXPECT_EQ(count("spam_scores", "message_id = ?", {again.id}), 1);
        // The folder is compared as a std::string because comparing two char pointers would
        // compare addresses, not text.
        EXPECT_EQ(labels(again.id), std::vector<std::string>{k.folder == std::string("INBOX") ? "inbox" : "lists"});
        // A case uses up to three UIDs, such as 100, 101 and 102, so a step of ten keeps the cases
        // apart.
        uid += 10;
    }
}

// A transaction undone by a deadlock (as a replicated database reports a
// write that lost) is run again a bounded number of times.
TEST_P(Ingest, DeadlockedMessageIsStoredAgainABoundedNumberOfTimes) {
    if (sqlite()) GTEST_SKIP() << "a deadlock is MariaDB's";
    // The second argument limits the fault to two refusals, so the ingest has to succeed on a
    // later attempt by itself.
    refuseMappingsOf(7, 2);
    const auto stored = ingest("INBOX", fetched(7, "<m@x>"));
    EXPECT_TRUE(stored.isNew);
    EXPECT_EQ(messages(), 1);
    EXPECT_EQ(count("message_mailboxes", "message_id = ? AND uid = 7", {stored.id}), 1);
    // One flags row, although the message was tried more than once: the undone attempts left
    // nothing behind.
    EXPECT_EQ(count("message_flags", "message_id = ?", {stored.id}), 1);
    allowMappings();

    // Far more refusals than retrying may use up, so this ingest has to give up and return the
    // error.
    refuseMappingsOf(9, 1000);
    auto r = sync::processMessageHeaders(locks_, kUser, "INBOX", fetched(9, "<n@x>"));
    ASSERT_FALSE(r);
    // The error keeps its kind after the last attempt, so a caller can tell a lost race from a
    // message that cannot be stored.
    EXPECT_TRUE(r.error().is(ErrorKind::Conflict)) << r.error().message;
    EXPECT_EQ(messages(), 1);
    auto left = db().scalar<int64_t>("SELECT n FROM fault_budget");
    ASSERT_TRUE(left && *left);
    // More than 990 of 1000 left means that fewer than ten were spent.
    EXPECT_GT(**left, 990);  // bounded: a few attempts, not a loop
}

// Parameterised tests run only once they are instantiated; this line does it for the fixture, for
// SQLite and MariaDB. The address list test needs no database and stands outside it.
QM_ON_BOTH_ENGINES(Ingest);

}  // namespace
