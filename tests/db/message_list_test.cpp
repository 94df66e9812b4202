/*
 * Checks how message lists are filtered, ordered, paged and turned into JSON, along with the
 * queries for newer messages, neighbours and a message's labels. Tests describe a message with
 * Msg, and add() writes it by raw SQL into the message, flag and label tables, which gives exact
 * control over missing times and missing flag rows. The results are then compared, in order, with
 * the ids that came back from those inserts. Several tests run the same data through two query
 * paths and require the same answer.
 */
#include "db/message_list.h"
#include "db/labels.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace quillmar::test {
namespace {

using namespace std::chrono_literals;
using models::Json;

constexpr const char* kAnn = "ann@example.com";
// Owns mail that must stay out of every answer given for kAnn.
constexpr const char* kBob = "bob@example.com";

// Midnight UTC on 1 March 2024; the JSON test relies on this exact value.
const sql::Time kT0 = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1};

// Describes one message to insert, by default unread, unarchived, unlabelled and without either
// time. The setters return a reference to the same object, so a chain on a temporary is good only
// within the statement that builds it.
struct Msg {
    std::optional<sql::Time> date;
    std::optional<sql::Time> internalDate;
    bool read = false, starred = false, archived = false;
    // Each slug must already exist for the owner, because add() looks up its label id.
    std::vector<std::string> labels;  // slugs
    bool flags = true;                // write a message_flags row

    // The comma operator assigns first and then yields the object for the next call in the chain;
    // the other setters work the same way.
    Msg& dated(std::optional<sql::Time> t) { return date = t, *this; }
    Msg& arrived(std::optional<sql::Time> t) { return internalDate = t, *this; }
    Msg& star(bool on = true) { return starred = on, *this; }
    Msg& archive() { return archived = true, *this; }
    Msg& markRead() { return read = true, *this; }
    Msg& in(std::vector<std::string> slugs) { return labels = std::move(slugs), *this; }
    // With no flags row written, the read, starred and archived settings have no effect.
    Msg& withoutFlags() { return flags = false, *this; }
};

class MessageList : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (HasFatalFailure()) return;
        for (auto who : {kAnn, kBob}) {
            addUser(who);
            auto r = db::ensureSystemLabels(db(), who);
            ASSERT_TRUE(r) << r.error().message;
        }
    }

    // Leaves is_system to the column's default, which the row test expects to read as false.
    int64_t userLabel(const std::string& owner, const std::string& slug) {
        return mustExec("INSERT INTO labels (email, name, slug, color) VALUES (?, ?, ?, '#123456')",
                        {owner, "Label " + slug, slug})
            .lastInsertId;
    }

    // The message goes in first because the other rows need its id. In messages, message_id is the
    // header text, the same "<x@y>" for all of them; in message_flags and message_labels the
    // column of that name holds the row id.
    int64_t add(const std::string& owner, const Msg& m) {
        int64_t id = mustExec(
                         "INSERT INTO messages (email, message_id, subject, from_address, date, internal_date) "
                         "VALUES (?, ?, ?, ?, ?, ?)",
                         {owner, "<x@y>", "s", "a@b.c", m.date, m.internalDate})
                         .lastInsertId;
        if (m.flags)
            mustExec(
                "INSERT INTO message_flags (email, message_id, is_read, is_starred, is_archived) "
                "VALUES (?, ?, ?, ?, ?)",
                {owner, id, m.read, m.starred, m.archived});
        for (const auto& slug : m.labels)
            mustExec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
                     {owner, id, labelID(owner, slug)});
        return id;
    }

    // The date is the same for each message made here, so only the arrival time sets them apart:
    // at(10) arrives at 00:10.
    int64_t at(int minutes) { return add(kAnn, Msg().dated(kT0).arrived(kT0 + std::chrono::minutes(minutes))); }

    static std::vector<int64_t> ids(const std::vector<models::MessageListItem>& rows) {
        std::vector<int64_t> out;
        for (const auto& r : rows) out.push_back(r.id);
        return out;
    }

    // A failed call is recorded and returned as an empty page with no rows, so callers that index
    // into rows must check the size first.
    db::MessagePage mustList(const std::string& slug, int64_t page, int64_t perPage, const std::string& sort,
                             const std::string& owner = kAnn) {
        auto r = db::getMessageListSorted(db(), owner, slug, page, perPage, sort);
        EXPECT_TRUE(r) << slug << ": " << r.error().message;
        return r ? *r : db::MessagePage{};
    }

    // Every page of the view, concatenated.
    std::vector<int64_t> allPages(const std::string& slug, const std::string& sort, int64_t perPage) {
        std::vector<int64_t> out;
        // Stops at the first empty page, which a failed call also yields. The cap of 100 pages
        // ends the loop if paging keeps returning rows.
        for (int64_t page = 1;; ++page) {
            auto p = mustList(slug, page, perPage, sort);
            if (p.rows.empty() || page > 100) break;
            for (auto id : ids(p.rows)) out.push_back(id);
        }
        return out;
    }
};

TEST_P(MessageList, EachViewShowsItsMessagesAndCountsThem) {
    userLabel(kAnn, "work");
    int64_t inbox = add(kAnn, Msg().arrived(kT0).in({"inbox"}));
    int64_t inboxArchived = add(kAnn, Msg().arrived(kT0).archive().in({"inbox", "work"}));
    int64_t starred = add(kAnn, Msg().arrived(kT0).star());
    int64_t starredArchived = add(kAnn, Msg().arrived(kT0).star().archive());
    int64_t trash = add(kAnn, Msg().arrived(kT0).archive().in({"trash"}));
    int64_t spam = add(kAnn, Msg().arrived(kT0).archive().in({"spam"}));
    int64_t plain = add(kAnn, Msg().arrived(kT0));
    add(kAnn, Msg().arrived(kT0).in({"inbox"}).withoutFlags());  // never listed, never counted
    add(kBob, Msg().arrived(kT0).star().in({"inbox"}));

    // Inbox and starred hide archived mail, while all-mail, trash, spam and the user label show
    // it. Each message has the same time, so the expected lists run from the highest id down.
    std::map<std::string, std::vector<int64_t>> want{
        {"inbox", {inbox}},
        {"starred", {starred}},
        {"all-mail", {plain, spam, trash, starredArchived, starred, inboxArchived, inbox}},
        {"trash", {trash}},
        {"spam", {spam}},
        {"work", {inboxArchived}},
        {"sent", {}},
    };
    for (const auto& [slug, expected] : want) {
        auto page = mustList(slug, 1, 50, "desc");
        EXPECT_EQ(ids(page.rows), expected) << slug;
        EXPECT_EQ(page.total, int64_t(expected.size())) << slug;

        // Ids start above 0, so asking for everything newer than 0 must give the same rows as the
        // first page.
        auto since = db::getNewMessagesSince(db(), kAnn, slug, 0, 50);
        ASSERT_TRUE(since) << since.error().message;
        EXPECT_EQ(ids(*since), expected) << slug;  // same keys: id breaks the tie, newest first
    }
}

TEST_P(MessageList, OrdersByArrivalElseDateWithIdBreakingTies) {
    // With neither time set, a message counts as the oldest: first in ascending order, last in
    // descending.
    int64_t noKey = add(kAnn, Msg());
    int64_t early = at(10);
    int64_t byDate = add(kAnn, Msg().dated(kT0 + 20min));  // no arrival time: its Date header counts
    int64_t tieA = at(30);
    int64_t tieB = at(30);
    int64_t late = add(kAnn, Msg().dated(kT0 - 1000min).arrived(kT0 + 40min));  // arrival beats Date

    std::vector<int64_t> oldest{noKey, early, byDate, tieA, tieB, late};
    std::vector<int64_t> newest(oldest.rbegin(), oldest.rend());
    // Small pages test the joins between pages. With 4 per page ascending, the first page ends on
    // tieA and the second starts with tieB, so an unstable tie order would repeat or lose a
    // message.
    for (int64_t perPage : {1, 2, 4, 50}) {
        EXPECT_EQ(allPages("all-mail", "asc", perPage), oldest) << perPage;
        EXPECT_EQ(allPages("all-mail", "desc", perPage), newest) << perPage;
    }
    // Only the exact lower-case word "asc" turns the order round; these near misses all fall back
    // to newest first.
    for (auto word : {"ASC", "", "oldest", "Asc "}) EXPECT_EQ(allPages("all-mail", word, 50), newest) << word;

    // A label view of this size sorts its set; the same order must come out.
    for (auto id : oldest)
        mustExec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
                 {kAnn, id, labelID(kAnn, "sent")});
    EXPECT_EQ(allPages("sent", "asc", 4), oldest);
    EXPECT_EQ(allPages("sent", "desc", 4), newest);
}

TEST_P(MessageList, WalkedAndSortedPagesAgree) {
    // Keys repeat and some messages lack an arrival time, so the two halves of
    // a walked page interleave.
    std::vector<int64_t> made;
    // Messages 11 apart share a minute but differ in having an arrival time. For example 2 and 13
    // both get minute 3 and are both starred, and only 13 has an arrival time, so their tie
    // crosses the two halves.
    for (int i = 0; i < 23; ++i) {
        bool noArrival = i % 2 == 0;
        auto key = kT0 + std::chrono::minutes((i * 7) % 11);
        made.push_back(
            add(kAnn, Msg().dated(key).arrived(noArrival ? std::nullopt : std::optional(key)).star(i % 3 != 0)));
    }
    // The condition is SQL over the aliases m and mf, with its one placeholder bound to kAnn. Of
    // the 23 messages, the 8 whose number divides by 3 are not starred, which leaves 15.
    db::ListFilter starred{"", "m.email = ? AND mf.is_starred = TRUE", {kAnn}};
    for (auto sort : {"asc", "desc"}) {
        for (int64_t offset : {0, 3, 7, 14, 20}) {
            auto walked = db::selectListPage(db(), starred, sort, 4, offset);
            // The extra argument is the number of matching messages, 15; passing it selects the
            // sorting path, leaving it out the walking one.
            auto sorted = db::selectListPage(db(), starred, sort, 4, offset, 15);
            ASSERT_TRUE(walked && sorted);
            EXPECT_EQ(ids(*walked), ids(*sorted)) << sort << " offset " << offset;
            // Offset 14 leaves one row and offset 20 gives -5, clamped to an empty page.
            EXPECT_EQ(walked->size(), size_t(std::clamp<int64_t>(15 - offset, 0, 4))) << offset;
        }
    }
}

TEST_P(MessageList, ALargeLabelViewWalksTheIndexInListOrder) {
    // Above the size at which a label view is sorted in memory.
    constexpr int kCount = 2100;
    int64_t inbox = labelID(kAnn, "inbox");
    std::vector<std::pair<sql::Time, int64_t>> keys;  // (key, id)
    int64_t firstID = 0;
    // Rows go in 300 at a time, 900 bound values per statement, since databases limit how many
    // parameters one statement may take.
    for (int start = 0; start < kCount; start += 300) {
        std::string sql = "INSERT INTO messages (email, date, internal_date) VALUES ";
        std::vector<sql::Value> args;
        for (int i = start; i < std::min(kCount, start + 300); ++i) {
            sql += i == start ? "(?, ?, ?)" : ", (?, ?, ?)";
            // As 37 and 500 share no factor, each run of 500 messages covers every minute once in
            // scattered order. Over 2100 messages each minute occurs four or five times, so ties
            // are common.
            auto key = kT0 + std::chrono::minutes((i * 37) % 500);
            // Every tenth message has no arrival time but carries the same key as its date, so its
            // place in the order can be computed like the others.
            args.insert(args.end(), {kAnn, key, i % 10 == 0 ? sql::Value() : sql::Value(key)});
        }
        auto r = db_->exec(sql, args);
        ASSERT_TRUE(r) << r.error().message;
    }
    // MIN over no rows is NULL, so both the call and its value are checked before use. The
    // expected ids below count up from this one without gaps.
    auto first = db_->scalar<int64_t>("SELECT MIN(id) FROM messages WHERE email = ?", {kAnn});
    ASSERT_TRUE(first && *first);
    firstID = **first;
    // Archives the messages whose id divides by 7. There is no owner condition, so this relies on
    // the test having inserted mail for kAnn alone.
    mustExec("INSERT INTO message_flags (email, message_id, is_archived) SELECT email, id, id % 7 = 0 FROM messages");
    mustExec("INSERT INTO message_labels (email, message_id, label_id) SELECT email, id, ? FROM messages", {inbox});
    // Rebuilds the expected view apart from the database: archived messages are skipped, which
    // removes 300 of any 2100 consecutive ids and leaves 1800.
    for (int i = 0; i < kCount; ++i)
        if ((firstID + i) % 7 != 0) keys.emplace_back(kT0 + std::chrono::minutes((i * 37) % 500), firstID + i);
    // Comparing pairs in descending order puts the later time first and, for equal times, the
    // higher id, just as the list does.
    std::sort(keys.begin(), keys.end(), [](auto& a, auto& b) { return a > b; });

    auto page1 = mustList("inbox", 1, 50, "desc");
    // Page 30 of 50 skips 29 * 50 = 1450 rows, well inside the 1800.
    auto deep = mustList("inbox", 30, 50, "desc");
    EXPECT_EQ(page1.total, int64_t(keys.size()));
    ASSERT_EQ(page1.rows.size(), 50u);
    ASSERT_EQ(deep.rows.size(), 50u);
    for (size_t i = 0; i < 50; ++i) {
        EXPECT_EQ(page1.rows[i].id, keys[i].second) << i;
        EXPECT_EQ(deep.rows[i].id, keys[29 * 50 + i].second) << i;
    }
    auto oldest = mustList("inbox", 1, 3, "asc");
    ASSERT_EQ(oldest.rows.size(), 3u);
    EXPECT_EQ(oldest.rows[0].id, keys[keys.size() - 1].second);

    // The keys run newest first, so the previous message is the older one at 101 and the next is
    // the newer one at 99.
    auto n = db::getMessageNeighbors(db(), kAnn, "inbox", keys[100].second);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(n->previous, keys[101].second);
    EXPECT_EQ(n->next, keys[99].second);
}

TEST_P(MessageList, UnknownSlugsAndMissingSystemLabels) {
    auto missing = db::getMessageListSorted(db(), kAnn, "nope", 1, 50, "desc");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "label not found: nope");
    auto since = db::getNewMessagesSince(db(), kAnn, "nope", 0, 50);
    ASSERT_FALSE(since);
    EXPECT_EQ(since.error().message, "label not found: nope");
    auto around = db::getMessageNeighbors(db(), kAnn, "nope", 1);
    ASSERT_FALSE(around);
    EXPECT_EQ(around.error().message, "label not found: nope");

    int64_t a = add(kAnn, Msg().arrived(kT0).star());
    int64_t b = add(kAnn, Msg().arrived(kT0 + 1min).star());
    // Without their label rows these two views can no longer be listed, but the queries for newer
    // messages and neighbours still answer, as they need no such row.
    mustExec("DELETE FROM labels WHERE email = ? AND slug IN ('starred', 'all-mail')", {kAnn});
    for (auto slug : {"starred", "all-mail"}) {
        auto list = db::getMessageListSorted(db(), kAnn, slug, 1, 50, "desc");
        ASSERT_FALSE(list) << slug;
        EXPECT_EQ(list.error().message, std::string("label not found: ") + slug);

        auto newer = db::getNewMessagesSince(db(), kAnn, slug, 0, 50);
        ASSERT_TRUE(newer) << newer.error().message;
        EXPECT_EQ(ids(*newer), (std::vector<int64_t>{b, a}));
        auto n = db::getMessageNeighbors(db(), kAnn, slug, b);
        ASSERT_TRUE(n) << n.error().message;
        EXPECT_EQ(n->previous, a);
        // Zero stands for no neighbour on that side.
        EXPECT_EQ(n->next, 0);
    }
}

TEST_P(MessageList, APageBeyondTheLastIsEmptyWithTheFullTotal) {
    for (int i = 0; i < 3; ++i) add(kAnn, Msg().arrived(kT0).in({"inbox"}));
    for (auto slug : {"inbox", "all-mail"}) {
        // Page 3 of 2 skips four rows and only three exist, yet the total must not depend on the
        // page asked for.
        auto p = mustList(slug, 3, 2, "desc");
        EXPECT_TRUE(p.rows.empty()) << slug;
        EXPECT_EQ(p.total, 3) << slug;
    }
}

TEST_P(MessageList, NewMessagesSinceAnIdAreTheNewestFirstUpToTheLimit) {
    std::vector<int64_t> made;
    // Later messages get earlier arrival times, so order by id and order by arrival are opposite
    // here.
    for (int i = 0; i < 5; ++i) made.push_back(add(kAnn, Msg().arrived(kT0 - std::chrono::minutes(i)).in({"inbox"})));
    add(kAnn, Msg().arrived(kT0).archive().in({"inbox"}));

    auto r = db::getNewMessagesSince(db(), kAnn, "inbox", made[1], 2);
    ASSERT_TRUE(r) << r.error().message;
    // Three messages have a higher id than made[1] and the limit keeps two. The highest ids come
    // first, even though made[4] arrived earliest of all.
    EXPECT_EQ(ids(*r), (std::vector<int64_t>{made[4], made[3]}));
    // The archived message does have a higher id, but the inbox hides it, so nothing is new.
    auto none = db::getNewMessagesSince(db(), kAnn, "inbox", made[4], 50);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_P(MessageList, RowsCarryTheirLabelsAndSpamVerdicts) {
    int64_t work = userLabel(kAnn, "work");
    int64_t labelled = add(kAnn, Msg().arrived(kT0 + 3min).in({"inbox", "work"}));
    int64_t bare = add(kAnn, Msg().arrived(kT0 + 2min));
    int64_t ham = add(kAnn, Msg().arrived(kT0 + 1min));
    int64_t spam = add(kAnn, Msg().arrived(kT0));
    mustExec("INSERT INTO spam_scores (email, message_id, score, is_spam, reasons) VALUES (?, ?, 0, FALSE, '[]')",
             {kAnn, ham});
    mustExec("INSERT INTO spam_scores (email, message_id, score, is_spam, reasons) VALUES (?, ?, 87, TRUE, '[]')",
             {kAnn, spam});
    // The recipient column holds JSON text. The text 'null' must come out as JSON null, just like
    // a column left unset.
    mustExec("UPDATE messages SET to_address = ?, cc_address = 'null' WHERE id = ?",
             {R"([{"name":"Bo","address":"bo@x.y"}])", labelled});

    auto page = mustList("all-mail", 1, 50, "desc");
    ASSERT_EQ(ids(page.rows), (std::vector<int64_t>{labelled, bare, ham, spam}));

    Json j = page.rows[0];
    ASSERT_TRUE(j.contains("labels"));
    std::map<std::string, Json> bySlug;
    for (const auto& l : j["labels"]) bySlug[l["slug"]] = l;
    ASSERT_EQ(bySlug.size(), 2u);
    EXPECT_EQ(bySlug["work"]["id"], work);
    EXPECT_EQ(bySlug["work"]["name"], "Label work");
    EXPECT_EQ(bySlug["work"]["color"], "#123456");
    EXPECT_EQ(bySlug["work"]["email"], kAnn);
    EXPECT_EQ(bySlug["work"]["is_system"], false);
    EXPECT_EQ(bySlug["inbox"]["is_system"], true);
    EXPECT_EQ(bySlug["inbox"]["sort_order"], 0);  // left at zero in lists
    EXPECT_EQ(j["to_address"], Json::parse(R"([{"name":"Bo","address":"bo@x.y"}])"));
    EXPECT_TRUE(j["cc_address"].is_null());
    EXPECT_FALSE(j.contains("spam_score"));
    EXPECT_FALSE(j.contains("is_spam"));

    Json b = page.rows[1];
    // A message without labels has no labels key at all, rather than an empty array.
    EXPECT_FALSE(b.contains("labels"));
    EXPECT_TRUE(b["to_address"].is_null());
    Json h = page.rows[2];
    // A score of 0 is still shown because a verdict exists, while is_spam appears only when true.
    EXPECT_EQ(h["spam_score"], 0);
    EXPECT_FALSE(h.contains("is_spam"));
    Json s = page.rows[3];
    EXPECT_EQ(s["spam_score"], 87);
    EXPECT_EQ(s["is_spam"], true);

    // A verdict that cannot be read leaves the whole page without verdicts, not without rows.
    mustExec("UPDATE spam_scores SET reasons = NULL WHERE message_id = ?", {ham});
    auto again = mustList("all-mail", 1, 50, "desc");
    ASSERT_EQ(again.rows.size(), 4u);
    // This row's own verdict is intact; it loses its score because the one belonging to ham cannot
    // be read.
    EXPECT_FALSE(again.rows[3].spamScore);
    EXPECT_EQ(again.rows[0].labels.size(), 2u);
}

TEST_P(MessageList, ListRowJsonHasTheListKeys) {
    int64_t id = add(kAnn, Msg().dated(kT0).markRead().star());
    mustExec(
        "UPDATE messages SET thread_id = NULL, subject = NULL, from_name = 'Ann', size = 1234, "
        "has_attachments = TRUE WHERE id = ?",
        {id});
    auto page = mustList("all-mail", 1, 50, "desc");
    ASSERT_EQ(page.rows.size(), 1u);
    Json j = page.rows[0];
    EXPECT_EQ(j["id"], id);
    EXPECT_EQ(j["email"], kAnn);
    EXPECT_EQ(j["message_id"], "<x@y>");
    // Missing text columns become empty strings, not JSON null.
    EXPECT_EQ(j["thread_id"], "");
    EXPECT_EQ(j["subject"], "");
    EXPECT_EQ(j["from_address"], "a@b.c");
    EXPECT_EQ(j["from_name"], "Ann");
    EXPECT_EQ(j["date"], (Json{{"Time", "2024-03-01T00:00:00Z"}, {"Valid", true}}));
    // An unset time keeps its object form, with Valid false and the first day of year 1 as filler,
    // so clients must test Valid.
    EXPECT_EQ(j["internal_date"], (Json{{"Time", "0001-01-01T00:00:00Z"}, {"Valid", false}}));
    EXPECT_EQ(j["size"], 1234);
    EXPECT_EQ(j["has_attachments"], true);
    EXPECT_EQ(j["is_read"], true);
    EXPECT_EQ(j["is_starred"], true);
    for (auto k : {"is_answered", "is_forwarded", "is_draft", "is_archived"}) EXPECT_EQ(j[k], false) << k;
    // The 17 keys checked above plus to_address and cc_address make 19, so the optional labels,
    // spam_score and is_spam are absent here.
    EXPECT_EQ(j.size(), 19u);
}

TEST_P(MessageList, NeighboursFollowTheSortKeyAcrossTiesAndSkipKeylessMessages) {
    int64_t keyless = add(kAnn, Msg().in({"inbox"}));
    int64_t a = add(kAnn, Msg().arrived(kT0).in({"inbox"}));
    int64_t b = add(kAnn, Msg().dated(kT0 + 1min).in({"inbox"}));
    int64_t c = add(kAnn, Msg().arrived(kT0 + 1min).in({"inbox"}));  // ties b on key
    int64_t archived = add(kAnn, Msg().arrived(kT0 + 2min).archive().in({"inbox"}));
    int64_t d = add(kAnn, Msg().arrived(kT0 + 3min).in({"inbox"}));
    int64_t foreign = add(kBob, Msg().arrived(kT0 + 1min).in({"inbox"}));

    struct Case {
        int64_t id;
        int64_t previous, next;
    };
    // Previous means older and next means newer. The tied b and c are ordered by id, so each is
    // the other's neighbour. The archived message can be asked about but is not offered to c or d,
    // and a skips the keyless one. Keyless, foreign and unknown ids give zeros, not an error.
    for (auto [id, previous, next] : {
             Case{a, 0, b},
             Case{b, a, c},
             Case{c, b, d},
             Case{d, c, 0},
             Case{archived, c, d},  // not in the view, yet placed among it
             Case{keyless, 0, 0},
             Case{foreign, 0, 0},
             Case{999999, 0, 0},
         }) {
        auto n = db::getMessageNeighbors(db(), kAnn, "inbox", id);
        ASSERT_TRUE(n) << n.error().message;
        EXPECT_EQ(n->previous, previous) << id;
        EXPECT_EQ(n->next, next) << id;
    }
    // All-mail does include archived messages, so here the same message has the archived one as
    // its next instead of d.
    auto inAll = db::getMessageNeighbors(db(), kAnn, "all-mail", c);
    ASSERT_TRUE(inAll);
    EXPECT_EQ(inAll->next, archived);
}

TEST_P(MessageList, MessageLabelsOfOneMessage) {
    int64_t id = add(kAnn, Msg().in({"inbox", "spam"}));
    int64_t foreign = add(kBob, Msg().in({"inbox"}));
    auto labels = db::getMessageLabels(db(), kAnn, id);
    ASSERT_TRUE(labels) << labels.error().message;
    // A set makes the comparison independent of the order in which the labels are returned.
    std::set<std::string> slugs;
    for (const auto& l : *labels) {
        slugs.insert(l.slug);
        EXPECT_EQ(l.email, kAnn);
        EXPECT_TRUE(l.isSystem);
    }
    EXPECT_EQ(slugs, (std::set<std::string>{"inbox", "spam"}));
    // Asking for another user's message gives an empty list and not an error.
    auto none = db::getMessageLabels(db(), kAnn, foreign);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

QM_ON_BOTH_ENGINES(MessageList);

}  // namespace
}  // namespace quillmar::test
