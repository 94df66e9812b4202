/*
 * Checks the spam score, labels and archiving that a message gets while mail is synchronised, and
 * what a later rescore from raw headers may change. Most tests build a well-formed message, store
 * it through the real ingest path, drop the verdict ingest gave it, then call the scorer with a
 * folder, sender and envelope of their own choice. The folder passed to the scorer can therefore
 * differ from INBOX, where the message is stored. Results are read back from the store, and each
 * test starts with a new fixture and its own user row.
 */
#include "sync/spam_sync.h"
#include "support/current_db.h"

#include "db/filters.h"
#include "db/labels.h"
#include "db/message_record.h"
#include "db/spam_scores.h"
#include "db/store_fixture.h"
#include "db/sync_import.h"
#include "sync/ingest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

namespace {

using namespace quillmar;
using namespace std::chrono_literals;

const std::string kUser = "me@home.example";

// An Internet mail date of the instant, in UTC.
std::string mailDate(std::chrono::sys_seconds t) {
    // English month names from a table, since mail dates need them whatever the locale. chrono
    // counts months from 1, so March is entry 3 - 1 = 2.
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Splits the instant at midnight: the whole days give the calendar date, and the remainder,
    // from 0 up to just under 24 hours, gives the clock time.
    const auto day = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{t - day};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02u %s %d %02d:%02d:%02d +0000", unsigned(ymd.day()),
                  months[unsigned(ymd.month()) - 1], int(ymd.year()), int(hms.hours().count()),
                  int(hms.minutes().count()), int(hms.seconds().count()));
    return buf;
}

// A complete envelope as a well-behaved sender writes it, dated now so that
// the far-date rule stays silent.
imap::FetchedMessage complete(uint32_t uid, const std::string& fromMailbox = "alice",
                              const std::string& fromHost = "far.example") {
    // One reading of the clock serves both the server's date and the Date header, so the two agree
    // to the second.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    imap::FetchedMessage m;
    m.uid = uid;
    m.internalDate = imap::InternalDate::utc(now);
    imap::Envelope env;
    env.date = mailDate(now);
    env.subject = "Lunch tomorrow";
    env.from = {{"Alice", fromMailbox, fromHost}};
    env.to = {{"", "me", "home.example"}};
    env.messageId = "<" + std::to_string(uid) + "@" + fromHost + ">";
    m.envelope = env;
    return m;
}

class SpamSync : public test::StoreTest {
protected:
    sync::UserLocks locks_;  // this test's own
    void SetUp() override {
        StoreTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the setup would go on with a store that did not open.
        if (HasFatalFailure()) return;
        addUser(kUser);
        ASSERT_TRUE(db::ensureSystemLabels(quillmar::test::currentDb(), kUser));
    }

    // A message stored in INBOX with its inbox label, not yet scored.
    int64_t storedInInbox(const imap::FetchedMessage& m) {
        // A false isNew means the message was taken for one already stored, which would leave the
        // test working on an older row.
        auto r = sync::processMessageHeaders(locks_, kUser, "INBOX", m);
        EXPECT_TRUE(r && r->isNew);
        if (!r) return 0;
        // Ingest scores the message itself, so its verdict is removed here. Whatever verdict()
        // finds later then comes from the call under test.
        mustExec("DELETE FROM spam_scores WHERE message_id = ?", {r->id});
        return r->id;
    }

    // A failed lookup reads as false, just like a missing label.
    bool hasSlug(int64_t id, const std::string& slug) {
        return db::hasLabel(quillmar::test::currentDb(), kUser, id, slug).value_or(false);
    }
    bool archived(int64_t id) { return db::isMessageArchived(quillmar::test::currentDb(), kUser, id).value_or(false); }

    // Two layers are checked: the query must succeed and a row must exist. If either fails, the
    // test is marked failed and goes on with a default verdict instead of dereferencing nothing.
    models::SpamScore verdict(int64_t id) {
        auto s = db::getSpamScore(quillmar::test::currentDb(), kUser, id);
        EXPECT_TRUE(s && *s);
        return s && *s ? **s : models::SpamScore{};
    }

    // Conditions are passed as raw JSON text, which lets a test store text that does not decode to
    // a list of conditions.
    void filter(const std::string& name, bool active, const std::string& conditions) {
        ASSERT_TRUE(db::createFilter(quillmar::test::currentDb(), kUser, name, active, conditions, "[]", 0));
    }
};

TEST_P(SpamSync, JunkFolderWithCompleteEnvelopeIsSpamAndArchived) {
    auto m = complete(1);
    const int64_t id = storedInInbox(m);
    // The envelope is complete, so the points come from the folder name alone, here with an INBOX.
    // prefix before Junk.
    sync::scoreSpamDuringSync(quillmar::test::currentDb(), kUser, id, "INBOX.Junk", "alice@far.example",
                              "Lunch tomorrow", &m);
    auto v = verdict(id);
    EXPECT_GE(v.score, 80);
    EXPECT_TRUE(v.isSpam);
    EXPECT_TRUE(v.inJunkFolder);
    EXPECT_TRUE(hasSlug(id, "spam"));
    EXPECT_FALSE(hasSlug(id, "inbox"));
    EXPECT_TRUE(archived(id));
    // The server is not told.
    EXPECT_EQ(count("imap_outbox", "email = ?", {kUser}), 0);
}

TEST_P(SpamSync, FiftyToSeventyNineLabelsButDoesNotArchive) {
    // No envelope: Missing Message-ID, Missing Date and Empty To make 50.
    const int64_t id = storedInInbox(complete(2));
    sync::scoreSpamDuringSync(quillmar::test::currentDb(), kUser, id, "INBOX", "alice@far.example", "Lunch tomorrow",
                              nullptr);
    auto v = verdict(id);
    EXPECT_EQ(v.score, 50);
    // The label and the flag have different thresholds: 50 swaps inbox for spam, but neither sets
    // isSpam nor archives.
    EXPECT_FALSE(v.isSpam);
    EXPECT_TRUE(hasSlug(id, "spam"));
    EXPECT_FALSE(hasSlug(id, "inbox"));
    EXPECT_FALSE(archived(id));
}

TEST_P(SpamSync, CleanMessageKeepsLabels) {
    auto m = complete(3);
    const int64_t id = storedInInbox(m);
    sync::scoreSpamDuringSync(quillmar::test::currentDb(), kUser, id, "INBOX", "alice@far.example", "Lunch tomorrow",
                              &m);
    EXPECT_EQ(verdict(id).score, 0);
    EXPECT_TRUE(hasSlug(id, "inbox"));
    EXPECT_FALSE(hasSlug(id, "spam"));
}

TEST_P(SpamSync, FarEnvelopeDateCountsAtIngest) {
    auto m = complete(4);
    // Only the header date moves; the server's date stays at now, which opens the gap the rule
    // looks for.
    m.envelope->date = "Mon, 1 Jan 2001 10:00:00 +0000";
    // Calls ingest directly because storedInInbox would delete the very verdict this test reads.
    auto r = sync::processMessageHeaders(locks_, kUser, "INBOX", m);
    ASSERT_TRUE(r && r->isNew);
    EXPECT_NE(verdict(r->id).reasons.find("Date header far from current"), std::string::npos);
}

TEST_P(SpamSync, OwnDomainIsExempt) {
    const int64_t id = storedInInbox(complete(5, "colleague", "home.example"));
    // The junk folder and the absent envelope would each add points, so a score of 0 shows that
    // the exemption overrides both.
    sync::scoreSpamDuringSync(quillmar::test::currentDb(), kUser, id, "Junk", "colleague@home.example", "Hi", nullptr);
    EXPECT_EQ(verdict(id).score, 0);
    EXPECT_TRUE(hasSlug(id, "inbox"));
    EXPECT_FALSE(hasSlug(id, "spam"));
    EXPECT_FALSE(archived(id));
}

TEST_P(SpamSync, AllowedSenders) {
    struct Case {
        const char* what;
        const char* name;
        bool active;
        const char* conditions;
        const char* sender;
        bool allowed;
    };
    const char* fromEquals = R"([{"field":"from","operator":"equals","value":"Alice@Far.Example"}])";
    const Case cases[] = {
        {"allowed-senders filter, other case", "Allowed Senders", true, fromEquals, "alice@far.example", true},
        {"user filter from equals", "My rule", true, fromEquals, "ALICE@far.example", true},
        {"inactive filter", "Allowed Senders", false, fromEquals, "alice@far.example", false},
        {"from contains is no allowance", "x", true,
         R"([{"field":"from","operator":"contains","value":"alice@far.example"}])", "alice@far.example", false},
        {"other sender", "Allowed Senders", true, fromEquals, "bob@far.example", false},
        {"allow address", "Allow: Alice@Far.Example", true, "[]", "alice@far.example", true},
        {"allow domain", "Allow: far.example", true, "[]", "bob@FAR.example", true},
        {"allow domain is exact", "Allow: far.example", true, "[]", "bob@notfar.example", false},
        {"allow domain does not cover subdomains", "Allow: far.example", true, "[]", "bob@mail.far.example", false},
        {"allow part of an address", "Allow: alice", true, "[]", "alice@far.example", false},
        {"empty allow entry", "Allow: ", true, "[]", "alice@far.example", false},
        {"prefix needs capital A", "allow: far.example", true, "[]", "alice@far.example", false},
        {"inactive allow", "Allow: far.example", false, "[]", "alice@far.example", false},
        {"undecodable conditions", "x", true, R"({"field":"from"})", "alice@far.example", false},
    };
    for (const auto& c : cases) {
        // Each case must stand alone; an allowing filter left from the previous round would turn
        // the later refusals into passes.
        mustExec("DELETE FROM filters WHERE email = ?", {kUser});
        filter(c.name, c.active, c.conditions);
        EXPECT_EQ(sync::senderAllowedByFilter(quillmar::test::currentDb(), kUser, c.sender), c.allowed) << c.what;
    }
}

TEST_P(SpamSync, AllowedSenderInJunkFolderIsExemptAndKeepsLabels) {
    filter("Allowed Senders", true, R"([{"field":"from","operator":"equals","value":"alice@far.example"}])");
    const int64_t id = storedInInbox(complete(6));
    sync::scoreSpamDuringSync(quillmar::test::currentDb(), kUser, id, "Junk", "alice@far.example", "Lunch tomorrow",
                              nullptr);
    auto v = verdict(id);
    EXPECT_EQ(v.score, 0);
    EXPECT_FALSE(v.isSpam);
    // False although the folder passed is Junk: an exempt sender's verdict does not record the
    // folder.
    EXPECT_FALSE(v.inJunkFolder);
    // Reasons are stored as a JSON array in text form. The three escaped bytes are a UTF-8 dash,
    // and the space after them ends the last hex escape.
    EXPECT_EQ(v.reasons, "[\"Allow filter (from equals) \xe2\x80\x94 exempt\"]");
    EXPECT_TRUE(hasSlug(id, "inbox"));
    EXPECT_FALSE(hasSlug(id, "spam"));
    EXPECT_FALSE(archived(id));
}

TEST_P(SpamSync, RescoreRespectsUserAndAllowedSenders) {
    const std::string fullHeaders = "Message-ID: <x@far.example>\r\nTo: me@home.example\r\n\r\nbody";
    // Marked by the user: nothing changes.
    const int64_t marked = storedInInbox(complete(7));
    ASSERT_TRUE(db::upsertSpamScore(quillmar::test::currentDb(), kUser, marked, 100, true,
                                    std::vector<std::string>{"user"}, false));
    // The learning entry records the user's own decision, next to the verdict of 100 written
    // above.
    ASSERT_TRUE(db::addSpamLearning(quillmar::test::currentDb(), kUser, marked, "spam", "user"));
    sync::rescoreSpamFromRawHeaders(quillmar::test::currentDb(), kUser, marked, "INBOX", "alice@far.example", "Lunch",
                                    fullHeaders);
    EXPECT_EQ(verdict(marked).score, 100);

    // Allowed sender: the ingest verdict stays.
    filter("Allowed Senders", true, R"([{"field":"from","operator":"equals","value":"bob@far.example"}])");
    // The filter names bob and is added only after the first half, so it plays no part in keeping
    // alice's verdict.
    const int64_t allowed = storedInInbox(complete(8, "bob"));
    ASSERT_TRUE(db::upsertSpamScore(quillmar::test::currentDb(), kUser, allowed, 0, false,
                                    std::vector<std::string>{"kept"}, false));
    // Junk and empty headers would both raise the score if the message were rescored; the made-up
    // reason "kept" shows that the row was not rewritten.
    sync::rescoreSpamFromRawHeaders(quillmar::test::currentDb(), kUser, allowed, "Junk", "bob@far.example", "Lunch",
                                    "");
    EXPECT_EQ(verdict(allowed).reasons, "[\"kept\"]");
}

TEST_P(SpamSync, LowerRescoreKeepsWhatIngestDid) {
    auto m = complete(9);
    m.flags = {"$junk"};
    const int64_t id = storedInInbox(m);
    sync::scoreSpamDuringSync(quillmar::test::currentDb(), kUser, id, "Junk", "alice@far.example", "Lunch tomorrow",
                              &m);
    // Fatal, because the rest only means something if the message starts out as archived spam.
    ASSERT_GE(verdict(id).score, 80);
    ASSERT_TRUE(archived(id));

    // Full headers of a clean message, still in the junk folder: 80 for the
    // folder, no $Junk points again.
    const std::string raw = "Message-ID: <9@far.example>\r\nDate: " + m.envelope->date +
                            "\r\nTo: me@home.example\r\nSubject: Lunch tomorrow\r\n\r\nbody";
    sync::rescoreSpamFromRawHeaders(quillmar::test::currentDb(), kUser, id, "Junk", "alice@far.example",
                                    "Lunch tomorrow", raw);
    EXPECT_EQ(verdict(id).score, 80);
    EXPECT_EQ(verdict(id).reasons.find("$Junk"), std::string::npos);

    // The same headers with INBOX as the folder lose the 80 folder points, leaving 0. The verdict
    // follows the new score down, but the spam label, the missing inbox label and the archiving
    // stay: a rescore does not undo them.
    sync::rescoreSpamFromRawHeaders(quillmar::test::currentDb(), kUser, id, "INBOX", "alice@far.example",
                                    "Lunch tomorrow", raw);
    auto v = verdict(id);
    EXPECT_EQ(v.score, 0);
    EXPECT_FALSE(v.isSpam);
    EXPECT_TRUE(hasSlug(id, "spam"));
    EXPECT_FALSE(hasSlug(id, "inbox"));
    EXPECT_TRUE(archived(id));
}

// Parameterised tests run only once instantiated; this runs each test above on both store engines.
QM_ON_BOTH_ENGINES(SpamSync);

}  // namespace
