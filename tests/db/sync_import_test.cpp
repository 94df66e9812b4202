/*
 * Exercises the database side of a mail sync on both engines: the position kept for each folder,
 * the message rows with their flags, and the mappings that tie a message to a folder under a UID.
 * The usual path inserts a message, maps it to a folder, and later demotes or renews that mapping,
 * so a mapping row outlives the time the message is in the folder. Long header texts are cut to
 * byte bounds on the way in, and the look-ups must still find the row from the whole text. A
 * second user, often with the same UIDs or Message-IDs, shows that reads and writes stay with
 * their owner.
 */
#include "db/sync_import.h"
#include "db/header_bounds.h"
#include "db/labels.h"
#include "db/migrations.h"
#include "platform/utf8.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

using namespace quillmar;

namespace {

constexpr const char* kA = "alice@example.test";
constexpr const char* kB = "bob@example.test";

// An empty Message-ID is how a test asks for a message without one; the insert stores it as NULL.
db::NewMessage header(std::string messageID, std::string subject = "", std::string from = "",
                      std::optional<sql::Time> date = std::nullopt) {
    db::NewMessage m;
    m.messageID = std::move(messageID);
    m.subject = std::move(subject);
    m.fromAddress = std::move(from);
    m.date = date;
    return m;
}

// Flags named by letters: r(ead) s(tarred) a(nswered) f(orwarded) d(raft).
db::ServerFlags flags(std::string_view set) {
    // Order does not matter and unknown letters are ignored: "rd" gives read and draft, and an
    // empty text turns all five off.
    auto has = [&](char c) { return set.find(c) != std::string_view::npos; };
    return db::ServerFlags{
        .read = has('r'), .starred = has('s'), .answered = has('a'), .forwarded = has('f'), .draft = has('d')};
}

class SyncImport : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // Stops here when no database could be opened, since the calls below need the pool.
        if (HasFatalFailure()) return;
        addUser(kA);
        addUser(kB);
    }

    // By default the message has no headers at all. Such rows are not taken for duplicates of each
    // other, so a test can make as many as it needs.
    int64_t message(const std::string& email, db::NewMessage m = {}) {
        auto id = db::insertMessage(db(), email, m);
        EXPECT_TRUE(id) << id.error().message;
        return id ? *id : 0;
    }

    // A missing row fails the test without ending it, and the empty state returned then lets the
    // caller's own checks report as well.
    models::SyncState state(const std::string& email, const std::string& mailbox) {
        auto s = db::getSyncStateForMailbox(db(), email, mailbox);
        EXPECT_TRUE(s) << s.error().message;
        EXPECT_TRUE(s && *s) << mailbox << ": no row";
        return s && *s ? **s : models::SyncState{};
    }

    // A demoted mapping keeps its row and UID and only loses current. UID 0 marks a mapping made
    // without a sighting in the folder.
    struct Mapping {
        int64_t uid;
        bool current;
    };
    // No row is an ordinary answer here, because several tests check that a mapping is absent;
    // only a failed query counts as a failure.
    std::optional<Mapping> mapping(int64_t messageID, const std::string& mailbox, const std::string& email = kA) {
        auto r = db().selectOne<int64_t, bool>(
            "SELECT uid, is_current FROM message_mailboxes WHERE email = ? AND message_id = ? AND mailbox = ?",
            {email, messageID, mailbox});
        EXPECT_TRUE(r) << r.error().message;
        if (!r || !*r) return std::nullopt;
        return Mapping{std::get<0>(**r), std::get<1>(**r)};
    }
};

using UpsertFn = Result<void> (*)(sql::Queryable& q, const std::string& mailbox, int64_t highest, int64_t validity);

// Brings the full upsert to the signature it shares with the position upsert, with no lowest
// unsynced UID, so one table of cases can run through both.
Result<void> upsertFull(sql::Queryable& q, const std::string& mailbox, int64_t highest, int64_t validity) {
    return db::upsertSyncStateFull(q, kA, mailbox, highest, std::nullopt, validity);
}
Result<void> upsertPosition(sql::Queryable& q, const std::string& mailbox, int64_t highest, int64_t validity) {
    return db::upsertSyncState(q, kA, mailbox, highest, validity);
}

// The highest-UID rule reads the UIDVALIDITY stored before the update; on
// MariaDB that depends on the order of the assignments.
TEST_P(SyncImport, HighestUIDFollowsUIDValidityRule) {
    // Every stored row starts with highest UID 100. While the validity counts as unchanged the
    // larger UID wins: 50 leaves 100, and 150 raises it. When it changes from 5 to 7 the given UID
    // is taken as it is, even 30 or 0, because the old numbers mean nothing in the renumbered
    // folder. A stored 0 or NULL, or a given 0, is no evidence of a change.
    struct Case {
        const char* name;
        std::optional<int64_t> storedValidity;
        int64_t givenHighest, givenValidity, wantHighest;
    } cases[] = {
        {"same validity, lower uid keeps", 5, 50, 5, 100},
        {"same validity, higher uid raises", 5, 150, 5, 150},
        {"changed validity restarts at 0", 5, 0, 7, 0},
        {"changed validity takes lower uid", 5, 30, 7, 30},
        {"stored validity 0 counts as unchanged", 0, 50, 7, 100},
        {"stored validity NULL counts as unchanged", std::nullopt, 50, 7, 100},
        {"given validity 0 counts as unchanged", 5, 50, 0, 100},
    };
    struct Fn {
        const char* name;
        UpsertFn fn;
    } fns[] = {{"full", upsertFull}, {"position", upsertPosition}};
    for (const auto& fn : fns) {
        for (const auto& c : cases) {
            // Each pairing of function and case gets a folder of its own, 14 in all, so no case
            // starts from a row that another has updated.
            std::string mailbox = std::string(fn.name) + "/" + c.name;
            mustExec("INSERT INTO sync_state (email, mailbox, highest_uid, uid_validity) VALUES (?, ?, 100, ?)",
                     {kA, mailbox, c.storedValidity});
            ASSERT_TRUE(fn.fn(db(), mailbox, c.givenHighest, c.givenValidity));
            auto s = state(kA, mailbox);
            EXPECT_EQ(s.highestUID, c.wantHighest) << mailbox;
            // The given validity is stored in every case, also when it is 0 and replaces a 5.
            EXPECT_EQ(s.uidValidity, std::optional<int64_t>(c.givenValidity)) << mailbox;
        }
    }
}

TEST_P(SyncImport, FullUpsertReplacesLowestUnsyncedPositionUpsertKeepsIt) {
    ASSERT_TRUE(db::upsertSyncStateFull(db(), kA, "INBOX", 100, 40, 5));
    auto s = state(kA, "INBOX");
    EXPECT_EQ(s.highestUID, 100);
    EXPECT_EQ(s.lowestUnsyncedUID, std::optional<int64_t>(40));
    EXPECT_FALSE(s.isIdling);
    ASSERT_TRUE(s.lastSyncedAt);
    // Database times are held in whole seconds, so the clock is rounded down to match.
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    EXPECT_LE(std::chrono::abs(*s.lastSyncedAt - now), std::chrono::minutes(5)) << "database time, read back";

    // The two columns follow different rules: the highest UID stays at 100 because 50 is lower
    // under the same validity, while the lowest unsynced UID is overwritten with whatever is
    // given, here nothing.
    ASSERT_TRUE(db::upsertSyncStateFull(db(), kA, "INBOX", 50, std::nullopt, 5));
    s = state(kA, "INBOX");
    EXPECT_EQ(s.highestUID, 100) << "a late checkpoint does not move back";
    EXPECT_EQ(s.lowestUnsyncedUID, std::nullopt) << "NULL is taken too";

    // Puts back the 40 that the previous step cleared, so that the position upsert has something
    // to preserve.
    ASSERT_TRUE(db::upsertSyncStateFull(db(), kA, "INBOX", 100, 40, 5));
    ASSERT_TRUE(db::setIdling(db(), kA, "INBOX", true));
    ASSERT_TRUE(db::upsertSyncState(db(), kA, "INBOX", 120, 5));
    s = state(kA, "INBOX");
    EXPECT_EQ(s.highestUID, 120);
    EXPECT_EQ(s.lowestUnsyncedUID, std::optional<int64_t>(40));
    EXPECT_TRUE(s.isIdling);

    // The insert path: a folder without a row gets one with no lowest unsynced UID, not idling,
    // and a modseq of 0.
    ASSERT_TRUE(db::upsertSyncState(db(), kA, "Archive", 7, 9));
    s = state(kA, "Archive");
    EXPECT_EQ(s.lowestUnsyncedUID, std::nullopt);
    EXPECT_FALSE(s.isIdling);
    EXPECT_EQ(s.highestModseq, 0);
}

TEST_P(SyncImport, ReadsAndIdleFlagStayWithTheOwnersRows) {
    // The flag is only updated on an existing row. Setting it on an unknown folder succeeds and
    // creates nothing.
    ASSERT_TRUE(db::setIdling(db(), kA, "INBOX", true));
    EXPECT_EQ(count("sync_state"), 0) << "no row, no change";
    auto none = db::getSyncStateForMailbox(db(), kA, "INBOX");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // Both users have an INBOX, so an update that matched the folder name alone would change the
    // wrong row.
    ASSERT_TRUE(db::upsertSyncState(db(), kA, "INBOX", 1, 1));
    ASSERT_TRUE(db::upsertSyncState(db(), kA, "Sent", 2, 1));
    ASSERT_TRUE(db::upsertSyncState(db(), kB, "INBOX", 3, 1));
    ASSERT_TRUE(db::setIdling(db(), kB, "INBOX", true));
    EXPECT_FALSE(state(kA, "INBOX").isIdling);
    ASSERT_TRUE(db::setIdling(db(), kA, "INBOX", true));
    EXPECT_TRUE(state(kA, "INBOX").isIdling);
    ASSERT_TRUE(db::setIdling(db(), kA, "INBOX", false));
    EXPECT_FALSE(state(kA, "INBOX").isIdling);

    auto all = db::getSyncState(db(), kA);
    ASSERT_TRUE(all);
    std::vector<std::string> names;
    for (const auto& s : *all) names.push_back(s.email + " " + s.mailbox);
    // Sorted first, so the test does not depend on the order in which the rows come back.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{std::string(kA) + " INBOX", std::string(kA) + " Sent"}));

    models::Json j = state(kB, "INBOX");
    EXPECT_EQ(j["highest_uid"], 3);
    // A nullable number is an object with a value and a Valid flag; when unset it carries 0 and
    // false, not a JSON null.
    EXPECT_EQ(j["lowest_unsynced_uid"], (models::Json{{"Int64", 0}, {"Valid", false}}));
    EXPECT_EQ(j["uid_validity"], (models::Json{{"Int64", 1}, {"Valid", true}}));
    EXPECT_EQ(j["last_synced_at"]["Valid"], true);
    EXPECT_EQ(j["is_idling"], true);
}

TEST_P(SyncImport, InsertMessageStoresEmptyTextsAsNull) {
    auto date = sql::Time(std::chrono::seconds(1700000000));
    db::NewMessage m;
    m.toAddress = R"([{"name":"","address":"x@y"}])";
    m.ccAddress = "[]";
    m.date = date;
    m.size = 1234;
    int64_t id = message(kA, m);
    ASSERT_GT(id, 0);
    // Read with raw SQL into optionals, so that NULL can be told from an empty text. The address
    // lists behave differently from the other texts: the Bcc list, which was not set, is stored as
    // an empty JSON array.
    auto row =
        db().selectOne<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>, std::string,
                       std::string, std::optional<std::string>, int64_t, bool, sql::Time, std::optional<sql::Time>>(
            "SELECT message_id, subject, from_address, to_address, bcc_address, body_text, size, body_fetched, date, "
            "internal_date FROM messages WHERE id = ?",
            {id});
    ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().message);
    auto [mid, subject, from, to, bcc, body, size, fetched, d, internal] = **row;
    EXPECT_EQ(mid, std::nullopt);
    EXPECT_EQ(subject, std::nullopt);
    EXPECT_EQ(from, std::nullopt);
    EXPECT_EQ(to, R"([{"name":"","address":"x@y"}])");
    EXPECT_EQ(bcc, "[]");
    EXPECT_EQ(body, std::nullopt);
    EXPECT_EQ(size, 1234);
    EXPECT_FALSE(fetched);
    EXPECT_EQ(d, date);
    EXPECT_EQ(internal, std::nullopt);
}

TEST_P(SyncImport, MessageIDLookupIsExactAndOwnerLimited) {
    int64_t id = message(kA, header("<Abc.1@example.test>"));
    message(kB, header("<other@example.test>"));
    // A want of 0 means no such message, which is a success and not an error. The usual MariaDB
    // collations treat letter case and trailing spaces as equal, so these cases fail if the
    // look-up falls back to a plain comparison under one of them. An empty Message-ID matches
    // nothing.
    struct Case {
        const char* email;
        const char* messageID;
        int64_t want;
    } cases[] = {
        {kA, "<Abc.1@example.test>", id},
        {kA, "<abc.1@example.test>", 0},   // letter case counts on both engines
        {kA, "<Abc.1@example.test> ", 0},  // so do trailing spaces
        {kA, "", 0},
        {kA, "<other@example.test>", 0},
        {kB, "<Abc.1@example.test>", 0},
    };
    for (const auto& c : cases) {
        auto got = db::getMessageByEmailAndMessageID(db(), c.email, c.messageID);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, c.want) << c.email << " " << c.messageID;
    }
}

TEST_P(SyncImport, DedupKeyMatchesOnlyMessagesWithoutMessageID) {
    auto date = sql::Time(std::chrono::seconds(1700000000));
    int64_t plain = message(kA, header("", "Hello", "x@example.test", date));
    // Shares sender and date with the first message and can be told apart by its Message-ID. A
    // look-up by sender, subject and date must pass it over even when all three match.
    message(kA, header("<m@x>", "Twin", "x@example.test", date));
    message(kA, header("", "", "x@example.test", date));  // no subject: stored as NULL
    // Each case after the first departs from the stored message in one respect. The date must
    // match to the second, and sender and subject must match in letter case.
    struct Case {
        const char* name;
        const char* email;
        const char* from;
        const char* subject;
        sql::Time date;
        int64_t want;
    } cases[] = {
        {"all three match", kA, "x@example.test", "Hello", date, plain},
        {"subject case differs", kA, "x@example.test", "hello", date, 0},
        {"sender case differs", kA, "X@example.test", "Hello", date, 0},
        {"other date", kA, "x@example.test", "Hello", date + std::chrono::seconds(1), 0},
        {"a message with a Message-ID", kA, "x@example.test", "Twin", date, 0},
        {"empty subject never matches", kA, "x@example.test", "", date, 0},
        {"other owner", kB, "x@example.test", "Hello", date, 0},
    };
    for (const auto& c : cases) {
        auto got = db::getMessageByDedupKey(db(), c.email, c.from, c.subject, c.date);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

// Here n counts units, not bytes: 100000 two-byte characters make 200000 bytes.
std::string repeat(std::string_view unit, size_t n) {
    std::string out;
    out.reserve(unit.size() * n);
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// Walks from character to character. A length of 0 means that no whole character starts there, and
// returning at once also keeps the loop from standing still. An empty text is well formed.
bool wellFormed(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8::sequenceLength(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// What was stored of a header text: the start of what was sent, within the
// column's bound, not ending inside a character, and all of it when it fits.
void expectCut(const std::optional<std::string>& stored, const std::string& sent, size_t limit,
               const std::string& what) {
    // A fatal failure leaves only this helper; it is needed because the checks below dereference
    // the value.
    ASSERT_TRUE(stored) << what << ": stored as NULL";
    EXPECT_LE(stored->size(), limit) << what;
    if (sent.size() > limit) {
        // A UTF-8 character has at most four bytes, so moving back to a character boundary gives
        // up at most three bytes that would have fitted. With a limit of 10 and three-byte
        // characters, 9 bytes are stored, and 9 + 3 reaches 10.
        EXPECT_GE(stored->size() + 3, limit) << what << ": cut more than one character";
    }
    EXPECT_TRUE(sent.starts_with(*stored)) << what << ": not the start of the sent text";
    EXPECT_TRUE(wellFormed(*stored)) << what << ": ends inside a character";
    if (sent.size() <= limit) {
        EXPECT_EQ(*stored, sent) << what;
    }
}

// Senders write headers of any length; each stored text is cut to its bound
// on a character boundary, by the one-row and the many-row insert and by
// the header refresh, and the look-ups by Message-ID and by sender, subject
// and date still find the message from the whole text a later fetch brings.
TEST_P(SyncImport, HeaderTextsAreStoredWithinTheirBoundsAndFoundAgainByTheirWholeText) {
    const auto date = sql::Time(std::chrono::seconds(1700000000));
    // The name serves both as the column in the SELECT below and as the key by which the sent text
    // is looked up.
    struct Column {
        const char* name;
        std::string sent;
        size_t limit;
    };
    // Widths of two, three and four bytes make a cut at a fixed byte count likely to fall inside a
    // character. In the Message-ID the leading bracket also shifts the four-byte characters, so
    // their boundaries are not at multiples of four.
    const std::vector<Column> columns = {
        {"subject", "Invoice " + repeat("\xC3\xA9", 100000), db::kSubjectBytes},                  // two-byte characters
        {"from_name", repeat("\xE2\x82\xAC", 200), db::kNameBytes},                               // three-byte
        {"message_id", "<" + repeat("\xF0\x9F\x98\x80", 300) + "@x.test>", db::kMessageIDBytes},  // four-byte
        {"thread_id", "<" + repeat("t", 600) + "@x.test>", db::kMessageIDBytes},
        {"in_reply_to", "<" + repeat("r", 600) + "@x.test>", db::kMessageIDBytes},
        {"from_address", repeat("a", 600) + "@x.test", db::kAddressBytes},
        {"reply_to", repeat("b", 600) + "@x.test", db::kAddressBytes},
    };
    // The written return type matters: without it the lambda would return a copy. The static empty
    // text gives an unknown name something to refer to after the call has ended.
    auto sent = [&](const char* name) -> const std::string& {
        for (const auto& c : columns)
            if (std::string_view(c.name) == name) return c.sent;
        static const std::string none;
        return none;
    };
    const std::string longName = repeat("n", 10000), longAddress = repeat("z", 5000) + "@x.test";
    db::NewMessage m;
    m.subject = sent("subject");
    m.fromName = sent("from_name");
    m.messageID = sent("message_id");
    m.threadID = sent("thread_id");
    m.inReplyTo = sent("in_reply_to");
    m.fromAddress = sent("from_address");
    m.replyTo = sent("reply_to");
    // In the recipient lists the bound applies to each name and address inside the JSON. Cutting
    // the list's text as a whole would leave something that no longer parses.
    m.toAddress = nlohmann::json::array({{{"name", longName}, {"address", "to@x.test"}}}).dump();
    m.ccAddress = nlohmann::json::array({{{"name", "Cc"}, {"address", longAddress}}}).dump();
    m.date = date;

    // The same message without a Message-ID, found by sender, subject and date.
    db::NewMessage noID = m;
    noID.messageID.clear();
    // The suffix comes after 200,008 bytes. Once both subjects are cut before it they are the
    // same, and the look-up by sender, subject and date can tell the two messages apart only by
    // the missing Message-ID.
    noID.subject = sent("subject") + " again";

    const int64_t one = message(kA, m);
    // The many-row insert takes pointers, so the messages must stay alive until it returns. It
    // gives back one id for each row.
    const db::NewMessage* rows[] = {&noID};
    auto many = db::insertMessages(db(), kA, rows);
    ASSERT_TRUE(many) << many.error().message;
    ASSERT_EQ(many->size(), 1u);
    ASSERT_GT(one, 0);

    for (int64_t id : {one, many->front()}) {
        for (const auto& c : columns) {
            // The second message was stored without a Message-ID; its NULL would fail the first
            // check of expectCut.
            if (id != one && std::string_view(c.name) == "message_id") continue;
            auto stored =
                db().scalar<std::string>(std::string("SELECT ") + c.name + " FROM messages WHERE id = ?", {id});
            ASSERT_TRUE(stored) << stored.error().message;
            // The two messages were sent with the same texts apart from the subject, so only that
            // column of the second row needs another expectation.
            const std::string expected = id == one || std::string_view(c.name) != "subject" ? c.sent : noID.subject;
            expectCut(*stored, expected, c.limit, std::string(c.name) + " of message " + std::to_string(id));
        }
        auto lists =
            db().selectOne<std::string, std::string>("SELECT to_address, cc_address FROM messages WHERE id = ?", {id});
        ASSERT_TRUE(lists && *lists) << (lists ? "no row" : lists.error().message);
        // With exceptions turned off, a list that does not parse comes back as a discarded value,
        // which the array check below turns into a readable failure.
        auto to = nlohmann::json::parse(std::get<0>(**lists), nullptr, false);
        auto cc = nlohmann::json::parse(std::get<1>(**lists), nullptr, false);
        ASSERT_TRUE(to.is_array() && to.size() == 1 && cc.is_array() && cc.size() == 1)
            << std::get<0>(**lists).substr(0, 200);
        expectCut(to[0]["name"].get<std::string>(), longName, db::kNameBytes, "a recipient's name");
        EXPECT_EQ(to[0]["address"], "to@x.test");
        EXPECT_EQ(cc[0]["name"], "Cc");
        expectCut(cc[0]["address"].get<std::string>(), longAddress, db::kAddressBytes, "a recipient's address");
    }

    // The row holds a cut text and the caller has the whole one, so the look-up has to apply the
    // same cut to its argument before comparing. The look-up by sender and subject further down
    // depends on the same rule.
    auto byID = db::getMessageByEmailAndMessageID(db(), kA, sent("message_id"));
    ASSERT_TRUE(byID) << byID.error().message;
    EXPECT_EQ(*byID, one) << "found by the whole Message-ID a later fetch brings";
    auto byKey = db::getMessageByDedupKey(db(), kA, noID.fromAddress, noID.subject, date);
    ASSERT_TRUE(byKey) << byKey.error().message;
    EXPECT_EQ(*byKey, many->front()) << "found by the whole sender and subject";
    // Guards against a look-up that compares beginnings: the first 40 bytes also start the stored
    // text but must not match it.
    auto other = db::getMessageByEmailAndMessageID(db(), kA, sent("message_id").substr(0, 40));
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_EQ(*other, 0) << "a shorter Message-ID is another message";

    // The header refresh is another way into the same columns and has to keep the same bounds as
    // the inserts.
    const std::string renamed = "Renamed " + repeat("\xE2\x80\xAE", 1000);
    ASSERT_TRUE(db::refreshHeaders(db(), kA, one, renamed, longName));
    auto refreshed =
        db().selectOne<std::string, std::string>("SELECT subject, from_name FROM messages WHERE id = ?", {one});
    ASSERT_TRUE(refreshed && *refreshed);
    expectCut(std::get<0>(**refreshed), renamed, db::kSubjectBytes, "refreshed subject");
    expectCut(std::get<1>(**refreshed), longName, db::kNameBytes, "refreshed name");
}

// Rows stored before the bounds existed are cut in place once, the same way
// a new row is, so that the next fetch of such a message finds it again
// rather than storing it twice.
TEST_P(SyncImport, AOneTimeMigrationCutsTheHeaderTextsOfRowsStoredBefore) {
    const std::string subject = repeat("\xC3\xA9", 3000), name = repeat("\xC3\xA9", 200),
                      messageID = "<" + repeat("\xE2\x82\xAC", 300) + "@x.test>", toName = repeat("n", 2000);
    const std::string to = nlohmann::json::array({{{"name", toName}, {"address", "to@x.test"}}}).dump();
    // Inserted with raw SQL, because the store's own insert would cut the texts and leave the
    // migration nothing to do.
    const int64_t oversized =
        mustExec(
            "INSERT INTO messages (email, message_id, thread_id, subject, from_name, to_address, cc_address) "
            "VALUES (?, ?, ?, ?, ?, ?, '[]')",
            {kA, messageID, messageID, subject, name, to})
            .lastInsertId;
    // A row whose texts all fit, to show that the migration leaves such rows alone.
    const int64_t plain = mustExec(
                              "INSERT INTO messages (email, message_id, subject, from_name, to_address) "
                              "VALUES (?, '<p@x.test>', 'Plain', 'Pat', '[{\"name\":\"To\",\"address\":\"t@x\"}]')",
                              {kA})
                              .lastInsertId;
    ASSERT_GT(oversized, 0);

    // Points into the list itself, and the check for the last place compares addresses, so both
    // rely on startMigrations returning the same lasting list on each call.
    const db::StartMigration* cut = nullptr;
    for (const auto& m : db::startMigrations())
        if (std::string_view(m.name) == "bound_message_header_texts") cut = &m;
    ASSERT_NE(cut, nullptr) << "no migration cuts the stored header texts";
    // Holds only while this migration is the last one; appending another to the list means
    // adapting this assertion.
    ASSERT_EQ(&db::startMigrations().back(), cut) << "a new migration goes at the end of the list";
    // Runs the step directly, so a record in schema_migrations that it has already run cannot keep
    // it from running.
    auto ran = cut->run(db());
    ASSERT_TRUE(ran) << ran.error().message;

    auto row = db().selectOne<std::string, std::string, std::string, std::string, std::string>(
        "SELECT subject, from_name, message_id, thread_id, to_address FROM messages WHERE id = ?", {oversized});
    ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().message);
    expectCut(std::get<0>(**row), subject, db::kSubjectBytes, "subject");
    expectCut(std::get<1>(**row), name, db::kNameBytes, "from_name");
    expectCut(std::get<2>(**row), messageID, db::kMessageIDBytes, "message_id");
    expectCut(std::get<3>(**row), messageID, db::kMessageIDBytes, "thread_id");
    auto list = nlohmann::json::parse(std::get<4>(**row), nullptr, false);
    ASSERT_TRUE(list.is_array() && list.size() == 1);
    expectCut(list[0]["name"].get<std::string>(), toName, db::kNameBytes, "recipient's name");

    // This is the purpose of cutting old rows by the rule for new ones: a Message-ID cut
    // differently would not be found, and the message would be stored a second time.
    auto again = db::getMessageByEmailAndMessageID(db(), kA, messageID);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, oversized) << "the next fetch finds the cut row";
    // The list has its name before its address. Parsing and writing it again with the JSON
    // library's default objects would sort the keys, so equality here shows that the text was not
    // rewritten.
    auto untouched = db().selectOne<std::string, std::string, std::string>(
        "SELECT subject, from_name, to_address FROM messages WHERE id = ?", {plain});
    ASSERT_TRUE(untouched && *untouched);
    EXPECT_EQ(**untouched, std::make_tuple(std::string("Plain"), std::string("Pat"),
                                           std::string("[{\"name\":\"To\",\"address\":\"t@x\"}]")));
}

TEST_P(SyncImport, FlagsInsertOnceAndPullForwardOnlyTurnsOn) {
    int64_t id = message(kA);
    ASSERT_TRUE(db::insertMessageFlags(db(), kA, id, flags("rd")));
    // The first insert stands: a second one does not overwrite it but fails with an error kind the
    // caller can recognise.
    auto again = db::insertMessageFlags(db(), kA, id, flags(""));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(ErrorKind::DuplicateKey)) << again.error().message;
    // Archiving is not among the server's flags, so the update from the server below has to leave
    // it on.
    mustExec("UPDATE message_flags SET is_archived = 1 WHERE message_id = ?", {id});

    ASSERT_TRUE(db::updateMessageFlagsPullForward(db(), kA, id, flags("s")));
    ASSERT_TRUE(db::updateMessageFlagsPullForward(db(), kB, id, flags("a")));  // not the owner: no change
    // From here on this variable hides the helper function of the same name. The expected values
    // are the union of both writes: read and draft from the insert, starred from the update, and
    // archived from the raw change. Nothing is turned off although the update named only starred.
    auto flags = db().selectOne<bool, bool, bool, bool, bool, bool>(
        "SELECT is_read, is_starred, is_answered, is_forwarded, is_draft, is_archived FROM message_flags "
        "WHERE message_id = ?",
        {id});
    ASSERT_TRUE(flags && *flags);
    EXPECT_EQ(**flags, std::make_tuple(true, true, false, false, true, true));
}

TEST_P(SyncImport, MappingsAreReplacedMadeCurrentAndDemoted) {
    int64_t id = message(kA);
    ASSERT_TRUE(db::insertMessageMailbox(db(), kA, id, "Archive", 5));
    // A demotion names the folder and the UIDs in it, not the message.
    ASSERT_TRUE(db::demoteMailboxMappings(db(), kA, "Archive", std::vector<int64_t>{5}));
    EXPECT_FALSE(mapping(id, "Archive")->current);
    // A message has one mapping for each folder, so the new sighting replaces UID 5 with 9 and
    // adds no second row.
    ASSERT_TRUE(db::insertMessageMailbox(db(), kA, id, "Archive", 9));
    auto m = mapping(id, "Archive");
    EXPECT_EQ(m->uid, 9);
    EXPECT_TRUE(m->current) << "a new sighting makes a demoted mapping current again";

    // No INBOX mapping exists yet, so one is created with UID 0, as the real UID is not known.
    // Further down, the same call on a demoted mapping turns it on and keeps its UID 31.
    ASSERT_TRUE(db::markMailboxMappingCurrent(db(), kA, id, "INBOX"));
    m = mapping(id, "INBOX");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->uid, 0);
    EXPECT_TRUE(m->current);
    ASSERT_TRUE(db::insertMessageMailbox(db(), kA, id, "INBOX", 31));
    ASSERT_TRUE(db::demoteMailboxMappings(db(), kA, "INBOX", std::vector<int64_t>{31}));
    ASSERT_TRUE(db::markMailboxMappingCurrent(db(), kA, id, "INBOX"));
    m = mapping(id, "INBOX");
    EXPECT_EQ(m->uid, 31) << "an existing UID is kept";
    EXPECT_TRUE(m->current);

    // A mapping that is demoted already, beside the current one in Junk, so the call below meets
    // both kinds.
    ASSERT_TRUE(db::insertMessageMailbox(db(), kA, id, "Old", 2));
    ASSERT_TRUE(db::demoteMailboxMappings(db(), kA, "Old", std::vector<int64_t>{2}));
    ASSERT_TRUE(db::insertMessageMailbox(db(), kA, id, "Junk", 4));
    // The folder named is the one to spare; the message's mappings in the other folders are
    // demoted.
    ASSERT_TRUE(db::demoteOtherMailboxMappings(db(), kA, id, "INBOX"));
    for (auto [mailbox, want] : {std::pair{"INBOX", true}, {"Archive", false}, {"Junk", false}, {"Old", false}})
        EXPECT_EQ(mapping(id, mailbox)->current, want) << mailbox;
}

// A sighting always has a real UID: one of UID 0 (an answer that named no
// message) is refused, alone or among others, and writes nothing.
TEST_P(SyncImport, SightingUnderUIDZeroIsRefused) {
    const int64_t a = message(kA), b = message(kA);
    EXPECT_FALSE(db::insertMessageMailbox(db(), kA, a, "INBOX", 0));
    // The valid row comes first, so a writer that checked each row only as it wrote it would
    // already have stored UID 7 before reaching the 0.
    const std::vector<db::MailboxMapping> rows{{a, 7}, {b, 0}};
    EXPECT_FALSE(db::insertMessageMailboxRows(db(), kA, "INBOX", rows));
    EXPECT_FALSE(db::insertNewMessageMailboxRows(db(), kA, "INBOX", rows));
    EXPECT_EQ(count("message_mailboxes"), 0);
}

// What flag news taken for messages left behind: rows without any header
// whose only mapping is UID 0. They go with all their rows, for every user;
// the UID 0 row that marking as not spam makes, and a header-less message
// seen under a real UID, stay.
TEST_P(SyncImport, PhantomsFromFlagNewsAreRemoved) {
    // The inbox label that each phantom is linked to has to exist before labelID can find it.
    ASSERT_TRUE(db::ensureSystemLabels(db(), kA));
    ASSERT_TRUE(db::ensureSystemLabels(db(), kB));
    // Gives the phantom a row in each of the tables the removal has to clear. The mapping is
    // written with raw SQL because insertMessageMailbox refuses UID 0.
    auto phantom = [&](const std::string& owner) {
        const int64_t id = message(owner);
        EXPECT_TRUE(db::insertMessageFlags(db(), owner, id, flags("s")));
        mustExec(
            "INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES (?, ?, 'INBOX', 0, 1)",
            {owner, id});
        EXPECT_TRUE(db::insertMessageLabel(db(), owner, id, labelID(owner, "inbox")));
        return id;
    };
    const int64_t ghostA = phantom(kA), ghostB = phantom(kB);
    // Follows the path of a message marked as not spam: seen in Junk under UID 4, demoted there,
    // then made current in INBOX with UID 0. Its headers and its second mapping both set it apart
    // from a phantom.
    const int64_t notSpam = message(kA, header("<real@x>", "Real", "x@y.z"));
    ASSERT_TRUE(db::insertMessageFlags(db(), kA, notSpam, flags("")));
    ASSERT_TRUE(db::insertMessageMailbox(db(), kA, notSpam, "Junk", 4));
    ASSERT_TRUE(db::demoteOtherMailboxMappings(db(), kA, notSpam, "INBOX"));
    ASSERT_TRUE(db::markMailboxMappingCurrent(db(), kA, notSpam, "INBOX"));
    // The opposite case: no headers at all, but seen under a real UID.
    const int64_t bare = message(kA);
    ASSERT_TRUE(db::insertMessageFlags(db(), kA, bare, flags("")));
    ASSERT_TRUE(db::insertMessageMailbox(db(), kA, bare, "INBOX", 12));

    auto removed = db::removePhantomMessages(db());
    ASSERT_TRUE(removed) << removed.error().message;
    // One phantom of each user, removed by a single call that takes no owner.
    EXPECT_EQ(*removed, 2);
    for (int64_t id : {ghostA, ghostB}) {
        SCOPED_TRACE(id);
        for (const char* table : {"message_flags", "message_labels", "message_mailboxes"})
            EXPECT_EQ(count(table, "message_id = ?", {id}), 0) << table;
        EXPECT_EQ(count("messages", "id = ?", {id}), 0);
    }
    EXPECT_EQ(mapping(notSpam, "INBOX")->uid, 0);
    EXPECT_TRUE(mapping(notSpam, "INBOX")->current);
    EXPECT_EQ(mapping(bare, "INBOX")->uid, 12);
    EXPECT_EQ(count("messages"), 2);

    // A second run finds nothing left, so repeating the removal does no harm to the two messages
    // that stayed.
    removed = db::removePhantomMessages(db());
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 0);

    // The start of a program whose database has not had them removed yet
    // removes them.
    const int64_t left = phantom(kB);
    // A migration recorded by name is not run again, so its record is taken away to make this
    // database look like one that has not had it.
    mustExec("DELETE FROM schema_migrations WHERE name = ?", {std::string(db::kRemovePhantomMessages)});
    db::runStartMigrations(db());
    EXPECT_EQ(count("messages", "id = ?", {left}), 0);
}

// What a resumed first sync takes as already stored above its gap: the
// folder's current mappings only, of this owner and this exact folder name.
TEST_P(SyncImport, CurrentUIDsAboveAreTheFoldersCurrentMappings) {
    // The rows that must not appear each miss on one point: UID 7 is demoted, 6 lies in a folder
    // spelled in small letters, 8 is in Archive, and 4 belongs to the other user.
    struct Row {
        const char* email;
        const char* mailbox;
        int64_t uid;
        bool current;
    } rows[] = {{kA, "INBOX", 3, true}, {kA, "INBOX", 5, true},   {kA, "INBOX", 9, true}, {kA, "INBOX", 7, false},
                {kA, "inbox", 6, true}, {kA, "Archive", 8, true}, {kB, "INBOX", 4, true}};
    for (const auto& r : rows) {
        const int64_t id = message(r.email);
        ASSERT_TRUE(db::insertMessageMailbox(db(), r.email, id, r.mailbox, r.uid));
        if (!r.current) {
            // The insert makes a mapping current, so a demoted one takes this second step.
            ASSERT_TRUE(db::demoteMailboxMappings(db(), r.email, r.mailbox, std::vector<int64_t>{r.uid}));
        }
    }
    // The bound is exclusive: above 3 leaves out 3 itself, and above 9 gives an empty list, not an
    // error. The UIDs are expected in ascending order.
    EXPECT_EQ(db::getCurrentMailboxUIDsAbove(db(), kA, "INBOX", 3), (std::vector<int64_t>{5, 9}));
    EXPECT_EQ(db::getCurrentMailboxUIDsAbove(db(), kA, "INBOX", 0), (std::vector<int64_t>{3, 5, 9}));
    EXPECT_EQ(db::getCurrentMailboxUIDsAbove(db(), kA, "INBOX", 9), std::vector<int64_t>{});
    EXPECT_EQ(db::getCurrentMailboxUIDsAbove(db(), kB, "INBOX", 0), std::vector<int64_t>{4});
}

TEST_P(SyncImport, MappingReadsIncludeDemotedRows) {
    int64_t id = message(kA);
    int64_t other = message(kA);
    int64_t theirs = message(kB);
    ASSERT_TRUE(db::insertMessageMailbox(db(), kA, id, "INBOX", 10));
    ASSERT_TRUE(db::insertMessageMailbox(db(), kA, id, "Archive", 20));
    ASSERT_TRUE(db::insertMessageMailbox(db(), kA, other, "Archive", 21));
    ASSERT_TRUE(db::insertMessageMailbox(db(), kB, theirs, "Archive", 20));
    ASSERT_TRUE(db::demoteMailboxMappings(db(), kA, "Archive", std::vector<int64_t>{20}));
    EXPECT_TRUE(mapping(theirs, "Archive", kB)->current) << "another owner's row with the same UID";

    // Current and mapped differ only for a demoted mapping: Archive is still mapped but not
    // current, and Sent, where the message was not seen, is neither.
    struct Case {
        const char* mailbox;
        bool current, mapped;
    } cases[] = {{"INBOX", true, true}, {"Archive", false, true}, {"Sent", false, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(db::isMessageMailboxCurrent(db(), kA, id, c.mailbox), c.current) << c.mailbox;
        EXPECT_EQ(db::isMessageMailboxMapped(db(), kA, id, c.mailbox), c.mapped) << c.mailbox;
    }
    EXPECT_EQ(db::isMessageMailboxMapped(db(), kB, id, "INBOX"), false);

    auto boxes = db::getMessageMailboxes(db(), kA, id);
    ASSERT_TRUE(boxes);
    std::vector<std::pair<std::string, int64_t>> got;
    for (const auto& b : *boxes) got.emplace_back(b.mailbox, b.uid);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"Archive", 20}, {"INBOX", 10}}));
    // Counts the demoted UID 20 together with the current 21, so this is the number of mappings
    // and not of messages now in the folder.
    EXPECT_EQ(db::getMessageMailboxCount(db(), kA, "Archive"), 2);
    EXPECT_EQ(db::getMessageMailboxCount(db(), kB, "Archive"), 1);
    EXPECT_EQ(db::getMessageMailboxCount(db(), kA, "Sent"), 0);
}

TEST_P(SyncImport, DemoteTakesUIDListsOfAnyLength) {
    constexpr int kMessages = 1234;  // more than two chunks of bound parameters
    // Two digits from 0 to 99 are combined into numbers up to 9999, of which the first 1234 become
    // messages.
    mustExec(
        "INSERT INTO messages (email, subject) WITH RECURSIVE seq(n) AS (SELECT 0 UNION ALL SELECT n + 1 "
        "FROM seq WHERE n < 99) SELECT ?, 'bulk' FROM seq a, seq b WHERE a.n * 100 + b.n < ?",
        {kA, kMessages});
    // Each message's own id serves as its UID, so the ids read back below can be passed on as the
    // UID list.
    mustExec(
        "INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) "
        "SELECT email, id, 'Big', id, 1 FROM messages WHERE email = ?",
        {kA});
    auto ids = db().select<int64_t>("SELECT id FROM messages WHERE email = ? ORDER BY id", {kA});
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), size_t(kMessages));
    std::vector<int64_t> uids;
    for (auto& [id] : *ids) uids.push_back(id);
    // One UID is held back from the list. The 1233 others must be demoted and this one left
    // current, which fails both when a chunk is skipped and when the whole folder is demoted.
    int64_t kept = uids.back();
    uids.pop_back();

    ASSERT_TRUE(db::demoteMailboxMappings(db(), kA, "Big", uids));
    EXPECT_EQ(count("message_mailboxes", "mailbox = 'Big' AND is_current = 1"), 1);
    EXPECT_TRUE(mapping(kept, "Big")->current);
}

TEST_P(SyncImport, EmptyUIDListRunsNoStatement) {
    db().close();  // any statement would now fail
    EXPECT_TRUE(db::demoteMailboxMappings(db(), kA, "INBOX", {}));
    // The counterpart: with one UID a statement is needed and fails on the closed handle, so the
    // success above means that none was sent.
    EXPECT_FALSE(db::demoteMailboxMappings(db(), kA, "INBOX", std::vector<int64_t>{1}));
}

// A new row's mapping is refused when another row of its exact Message-ID is
// already in the folder; other folders, other owners, rows without a
// Message-ID and the row itself mapped again pass.
TEST_P(SyncImport, ANewRowOfAMessageIDAlreadyInTheFolderIsRefused) {
    int64_t stored = message(kA, header("<Dup@example.test>"));
    ASSERT_TRUE(db::insertMessageMailbox(db(), kA, stored, "INBOX", 7));
    int64_t noID = message(kA, header(""));
    ASSERT_TRUE(db::insertMessageMailbox(db(), kA, noID, "INBOX", 8));
    message(kB, header("<Bobs@example.test>"));
    // Rows mapped by one case remain for the next. A new case that should pass needs a Message-ID
    // and folder that no earlier case has already put together.
    struct Case {
        const char* name;
        const char* owner;
        const char* messageID;  // of the new row
        const char* mailbox;
        bool refused;
        bool itself = false;  // the stored row instead of a new one
    } cases[] = {
        {"same Message-ID, same folder", kA, "<Dup@example.test>", "INBOX", true},
        {"same Message-ID, another folder", kA, "<Dup@example.test>", "Archive", false},
        {"another letter case", kA, "<dup@example.test>", "INBOX", false},
        {"no Message-ID beside one without", kA, "", "INBOX", false},
        {"another owner", kB, "<Dup@example.test>", "INBOX", false},
        {"the stored row mapped again", kA, "", "INBOX", false, true},
    };
    for (const auto& c : cases) {
        // The stored row is mapped a second time under a new UID. A row is compared only with
        // other rows, so its own Message-ID in the folder does not count against it.
        const int64_t id = c.itself ? stored : message(c.owner, header(c.messageID));
        const db::MailboxMapping row{id, 40};
        auto r = db::insertNewMessageMailboxRows(db(), c.owner, c.mailbox, std::span(&row, 1));
        EXPECT_EQ(!r, c.refused) << c.name << (r ? "" : ": " + r.error().message);
        if (!r) {
            // The kind of error matters: a caller can tell a message that is already there from a
            // statement that failed.
            EXPECT_TRUE(r.error().is(ErrorKind::Conflict)) << c.name << ": " << r.error().message;
        }
        EXPECT_EQ(mapping(id, c.mailbox, c.owner).has_value(), !c.refused) << c.name;
    }

    // Several rows at once: one twin refuses them all, and none is mapped.
    int64_t fresh = message(kA, header("<fresh@example.test>"));
    int64_t twin = message(kA, header("<Dup@example.test>"));
    // The acceptable row stands before the twin, so mapping row by row would leave it behind when
    // the second is refused.
    const db::MailboxMapping rows[] = {{fresh, 50}, {twin, 51}};
    auto r = db::insertNewMessageMailboxRows(db(), kA, "INBOX", rows);
    EXPECT_FALSE(r);
    EXPECT_FALSE(mapping(fresh, "INBOX"));
    EXPECT_FALSE(mapping(twin, "INBOX"));
}

// Two ingests of one user racing: the second began before the first
// committed, so its own reads do not show the first's row; its mapping is
// refused all the same. (SQLite lets one writer at a time: a transaction
// that read before another's commit cannot write at all.)
TEST_P(SyncImport, ARacingIngestOfTheSameMessageIsRefusedThoughItsSnapshotIsOlder) {
    // GTEST_SKIP returns from the test, so nothing below runs on SQLite.
    if (sqlite()) GTEST_SKIP() << "one writer at a time";
    auto late = db().begin();
    ASSERT_TRUE(late) << late.error().message;
    // This read is a needed step, not only a check. On InnoDB, under repeatable read, a
    // transaction's snapshot is taken at its first read and not at its start, so without it the
    // late transaction could see the row committed below.
    auto before = db::getMessageByEmailAndMessageID(*late, kA, "<race@example.test>");
    ASSERT_TRUE(before && *before == 0);

    // A second transaction open at the same time, so the pool has to provide two connections at
    // once.
    auto first = db().begin();
    ASSERT_TRUE(first) << first.error().message;
    auto one = db::insertMessage(*first, kA, header("<race@example.test>"));
    ASSERT_TRUE(one) << one.error().message;
    const db::MailboxMapping oneRow{*one, 1};
    ASSERT_TRUE(db::insertNewMessageMailboxRows(*first, kA, "INBOX", std::span(&oneRow, 1)));
    ASSERT_TRUE(first->commit());

    auto still = db::getMessageByEmailAndMessageID(*late, kA, "<race@example.test>");
    ASSERT_TRUE(still);
    EXPECT_EQ(*still, 0) << "the late transaction's snapshot is older than the first's commit";
    // The message row itself goes in without complaint; the duplicate is noticed only when the row
    // is mapped to the folder.
    auto two = db::insertMessage(*late, kA, header("<race@example.test>"));
    ASSERT_TRUE(two) << two.error().message;
    const db::MailboxMapping twoRow{*two, 1};
    // The twin is absent from this transaction's snapshot, so the check has to look at committed
    // rows beyond it, and a plain read like the one above would let the duplicate through.
    auto refused = db::insertNewMessageMailboxRows(*late, kA, "INBOX", std::span(&twoRow, 1));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrorKind::Conflict)) << refused.error().message;
    // Undoes the late message row along with its transaction, which is why the count below is 1
    // and the next attempt can find the first ingest's row.
    ASSERT_TRUE(late->rollback());
    EXPECT_EQ(count("messages", "email = ? AND message_id = ?", {kA, "<race@example.test>"}), 1);
}

QM_ON_BOTH_ENGINES(SyncImport);

}  // namespace
