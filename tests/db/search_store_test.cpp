#include "db/search_store.h"
#include "db/bulk.h"
#include "db/label_states.h"
#include "db/labels.h"
#include "db/message_list.h"
#include "db/message_record.h"
#include "db/spam_marking.h"
#include "db/text_narrowing.h"
#include "db/trash.h"
#include "store_fixture.h"

#include "platform/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <span>

namespace quillmar::test {
namespace {

using namespace std::chrono;

constexpr const char* kAnn = "ann@example.com";
constexpr const char* kBob = "bob@example.com";

sql::Time at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

struct Msg {
    std::string name;
    std::string subject;
    std::string fromAddress = "someone@example.com";
    std::string fromName = "Someone";
    std::string to = R"([{"name":"Zed","address":"zed@example.com"}])";
    std::string body;
    std::optional<sql::Time> date;
    std::vector<std::string> labels = {"inbox"};
    bool read = true;
    bool starred = false;
    bool archived = false;
    bool attachments = false;
    bool flags = true;  // false: no message_flags row
};

Msg msg(std::string name, std::string subject, sql::Time date) {
    Msg m;
    m.name = std::move(name);
    m.subject = std::move(subject);
    m.date = date;
    return m;
}

// A small mailbox for ann (and one message for bob), dated in the order written.
class SearchStore : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (HasFatalFailure()) return;
        addUser(kAnn);
        addUser(kBob);
        seed();
    }

    void seed() {
        int day = 1;
        auto next = [&](std::string name, std::string subject) {
            return msg(std::move(name), std::move(subject), at(2023, 12, day++, 9));
        };
        std::vector<Msg> ann;
        {
            Msg m = next("hello", "Hello world");
            m.fromAddress = "carol@example.com";
            m.fromName = "Carol Jones";
            m.body = "Hi Ann";
            m.to = R"([{"name":"Ann Lee","address":"ann@example.com"}])";
            m.read = false;
            m.attachments = true;
            ann.push_back(m);
        }
        {
            Msg m = next("apart", "hello there world");
            m.to = R"([{"name":"","address":"ANN@example.com"}])";
            ann.push_back(m);
        }
        {
            Msg m = next("body", "Minutes");
            m.body = "notes: hello world again";
            m.to = R"([{"name":"Team","address":"team@example.com"}])";
            m.labels = {"inbox", "work"};
            ann.push_back(m);
        }
        {
            Msg m = next("fifty", "Save 50% today");
            m.to = "null";
            ann.push_back(m);
        }
        {
            Msg m = next("top", "Top 50 deals");
            m.read = false;
            m.to = "";
            ann.push_back(m);
        }
        ann.push_back(next("abc", "abc"));
        ann.push_back(next("a_c", "the a_c case"));
        ann.push_back(next("temperature", "temperature"));
        ann.push_back(next("dirtemp", R"(dir\temp)"));
        ann.push_back(next("wow", "Wow!"));
        {
            Msg m = next("archived", "Old news");
            m.read = false;
            m.archived = true;
            ann.push_back(m);
        }
        {
            Msg m = next("starred-archived", "Kept");
            m.starred = true;
            m.archived = true;
            ann.push_back(m);
        }
        {
            Msg m = next("starred", "Pinned");
            m.starred = true;
            ann.push_back(m);
        }
        {
            Msg m = next("trash", "Hello from trash");
            m.labels = {"trash"};
            ann.push_back(m);
        }
        {
            Msg m = next("spam", "Hello from spam");
            m.labels = {"spam"};
            ann.push_back(m);
        }
        {
            Msg m = next("orphan", "orphan");
            m.flags = false;
            ann.push_back(m);
        }
        ann.push_back(msg("jan30", "Late", at(2024, 1, 30, 23, 59, 59)));
        ann.push_back(msg("noon", "Noon", at(2024, 1, 31, 12)));
        ann.push_back(msg("evening", "Evening", at(2024, 1, 31, 18)));
        ann.push_back(msg("feb", "February", at(2024, 2, 1)));
        {
            Msg m;
            m.name = "undated";
            m.subject = "Undated";
            ann.push_back(m);
        }
        for (const auto& m : ann) add(kAnn, m);

        Msg bob = msg("bob-hello", "Hello world", at(2023, 12, 20));
        bob.labels = {"inbox", "work"};
        bob.starred = true;
        bob.attachments = true;
        add(kBob, bob);
    }

    int64_t labelID(const std::string& owner, const std::string& slug) {
        auto key = owner + "/" + slug;
        if (auto it = labels_.find(key); it != labels_.end()) return it->second;
        return labels_[key] = mustExec("INSERT INTO labels (email, name, slug) VALUES (?, ?, ?)", {owner, slug, slug})
                                  .lastInsertId;
    }

    void add(const std::string& owner, const Msg& m) {
        int64_t id = mustExec(
                         "INSERT INTO messages (email, message_id, subject, from_address, from_name, to_address, "
                         "body_text, date, internal_date, has_attachments) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         {owner, "<" + m.name + "@test>", m.subject, m.fromAddress, m.fromName,
                          m.to.empty() ? sql::Value() : sql::Value(m.to), m.body, m.date, m.date, m.attachments})
                         .lastInsertId;
        ids_[m.name] = id;
        names_[id] = m.name;
        if (m.flags)
            mustExec(
                "INSERT INTO message_flags (email, message_id, is_read, is_starred, is_archived) VALUES (?, ?, ?, ?, ?)",
                {owner, id, m.read, m.starred, m.archived});
        for (const auto& slug : m.labels)
            mustExec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
                     {owner, id, labelID(owner, slug)});
    }

    std::vector<std::string> namesOf(const std::vector<models::MessageListItem>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(names_.count(r.id) ? names_[r.id] : "#" + std::to_string(r.id));
        return out;
    }

    // Every listed match of a text, in the newest-first order.
    std::vector<std::string> found(const std::string& text, int64_t* total = nullptr) {
        auto page = db::searchMessagesSorted(db(), kAnn, text, 1, 100, "desc");
        EXPECT_TRUE(page) << text << ": " << page.error().message;
        if (!page) return {};
        if (total) *total = page->total;
        return namesOf(page->rows);
    }

    // Ann's messages <prefix0@test> to <prefix{count-1}@test>, one a minute
    // from 2023-01-01, each with a flags row; `subject` is an SQL expression of i.
    void addSeries(const std::string& prefix, int count, const std::string& subject) {
        mustExec(
            "INSERT INTO messages (email, message_id, subject, date, internal_date) "
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(count - 1) + ") SELECT ?, '<" + prefix + "' || i || '@test>', " + subject +
                ", strftime('%Y-%m-%dT%H:%M:%SZ', '2023-01-01', '+' || i || ' minutes'), "
                "strftime('%Y-%m-%dT%H:%M:%SZ', '2023-01-01', '+' || i || ' minutes') FROM n",
            {kAnn});
        mustExec(
            "INSERT INTO message_flags (email, message_id) SELECT email, id FROM messages WHERE message_id LIKE '<" +
            prefix + "%'");
    }

    std::vector<std::string> allListed() {
        std::vector<std::string> out;
        for (const auto& [name, id] : ids_)
            if (name != "orphan" && name != "bob-hello") out.push_back(name);
        return out;
    }

    std::map<std::string, int64_t> labels_;
    std::map<std::string, int64_t> ids_;
    std::map<int64_t, std::string> names_;
};

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

struct QueryCase {
    std::string text;
    std::vector<std::string> want;  // any order
};

TEST_P(SearchStore, QueriesFindTheirMessages) {
    const QueryCase cases[] = {
        {"hello world", {"hello", "body"}},  // one substring, not two words
        {"HELLO WORLD", {"hello", "body"}},
        {"hello", {"hello", "apart", "body", "trash", "spam"}},
        {"hello is:unread", {"hello"}},
        {"from:carol", {"hello"}},
        {"from: JONES", {"hello"}},
        {"to:team", {"body"}},
        {"to:ann@", {"hello", "apart"}},
        {"to:\"ann lee\"", {"hello"}},
        {"subject:50%", {"fifty"}},
        {"50%", {"fifty"}},
        {"a_c", {"a_c"}},
        {R"(\temp)", {"dirtemp"}},
        {"wow!", {"wow"}},
        {"is:unread", {"hello", "top"}},
        {"is:read label:work", {"body"}},
        {"is:starred", {"starred", "starred-archived"}},
        {"label:STARRED", {"starred", "starred-archived"}},
        {"label:Work", {"body"}},
        {"label:work is:unread", {}},
        {"label:trash", {"trash"}},
        {"is:spam", {"spam"}},
        {"label:nosuch", {}},
        {"has:attachment", {"hello"}},
        {"has:attachments hello world", {"hello"}},
        {"after:2024-01-30 before:2024-01-31", {"jan30"}},
        {"after:2024-01-31T12:00:00", {"noon", "evening", "feb"}},
        {"after:2024-01-31T12:00:00.5", {"evening", "feb"}},
        {"after:2024-01-30 before:2024-01-31T12:00:00", {"jan30", "noon"}},
        {"before:2023-12-02T09:00:00", {"hello", "apart"}},
        {"foo: hello", {}},  // "foo:" is the free word; "hello" was its value
        // A NUL would end the text of a LIKE pattern, which would then match everything.
        {std::string("\0", 1), {}},
        {std::string("hel\0lo", 6), {}},
        {std::string("from:\0", 6), {}},
        {std::string("to:\0 subject:x", 14), {}},
        {std::string("subject:\0", 9), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(sorted(found(c.text)), sorted(c.want)) << c.text;
}

TEST_P(SearchStore, AllMailNamesEveryMessageOfTheOwner) {
    for (const char* text : {"is:all", "label:all", "label:ALL-MAIL"}) {
        int64_t total = 0;
        EXPECT_EQ(sorted(found(text, &total)), sorted(allListed())) << text;
        EXPECT_EQ(total, int64_t(allListed().size()) + 1) << text;  // the flagless one is counted
    }
}

TEST_P(SearchStore, TextsWithoutFilterAnswerNothingWithoutTheDatabase) {
    db().close();  // any statement would now fail
    for (const char* text : {"", "   ", "is:bogus", "has:pdf", "after:soon", "before:2024-02-30"}) {
        auto page = db::searchMessagesSorted(db(), kAnn, text, 1, 50, "desc");
        ASSERT_TRUE(page) << text << ": " << page.error().message;
        EXPECT_TRUE(page->rows.empty()) << text;
        EXPECT_EQ(page->total, 0) << text;
        auto n = db::getMessageNeighborsSearch(db(), kAnn, text, ids_["hello"]);
        ASSERT_TRUE(n) << text << ": " << n.error().message;
        EXPECT_EQ(n->previous, 0);
        EXPECT_EQ(n->next, 0);
    }
    auto broken = db::searchMessagesSorted(db(), kAnn, "hello", 1, 50, "desc");
    EXPECT_FALSE(broken);
}

TEST_P(SearchStore, PagesInListOrderWithTheFullTotal) {
    const std::vector<std::string> newest = {"spam", "trash", "body", "apart", "hello"};
    struct Case {
        std::string sort;
        int64_t page, perPage;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"desc", 1, 2, {"spam", "trash"}},
        {"desc", 2, 2, {"body", "apart"}},
        {"desc", 3, 2, {"hello"}},
        {"desc", 4, 2, {}},
        {"asc", 1, 3, {"hello", "apart", "body"}},
        {"ASC", 1, 3, {"spam", "trash", "body"}},
        {"sideways", 1, 5, newest},
    };
    for (const auto& c : cases) {
        auto page = db::searchMessagesSorted(db(), kAnn, "hello", c.page, c.perPage, c.sort);
        ASSERT_TRUE(page) << page.error().message;
        EXPECT_EQ(namesOf(page->rows), c.want) << c.sort << " page " << c.page;
        EXPECT_EQ(page->total, 5) << c.sort << " page " << c.page;
    }
}

TEST_P(SearchStore, UndatedMessagesSortLastNewestFirst) {
    auto page = db::searchMessagesSorted(db(), kAnn, "is:all", 1, 2, "desc");
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(namesOf(page->rows), (std::vector<std::string>{"feb", "evening"}));
    page = db::searchMessagesSorted(db(), kAnn, "is:all", 1, 1, "asc");
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(namesOf(page->rows), (std::vector<std::string>{"undated"}));
}

TEST_P(SearchStore, AFlaglessMessageIsCountedButNotListed) {
    int64_t total = 0;
    EXPECT_TRUE(found("orphan", &total).empty());
    EXPECT_EQ(total, 1);
}

TEST_P(SearchStore, RowsCarryLabelsButNoSpamVerdict) {
    mustExec("INSERT INTO spam_scores (email, message_id, score, is_spam) VALUES (?, ?, ?, ?)",
             {kAnn, ids_["body"], 7, true});
    auto page = db::searchMessagesSorted(db(), kAnn, "hello world", 1, 50, "desc");
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(namesOf(page->rows), (std::vector<std::string>{"body", "hello"}));

    const auto& body = page->rows[0];
    std::vector<std::string> slugs;
    for (const auto& l : body.labels) {
        slugs.push_back(l.slug);
        EXPECT_EQ(l.email, kAnn);
    }
    EXPECT_EQ(sorted(slugs), (std::vector<std::string>{"inbox", "work"}));
    EXPECT_FALSE(body.spamScore.has_value());

    nlohmann::json j = body;
    EXPECT_FALSE(j.contains("spam_score"));
    EXPECT_FALSE(j.contains("is_spam"));
    EXPECT_EQ(page->rows[1].subject, "Hello world");
    EXPECT_TRUE(page->rows[1].hasAttachments);
    EXPECT_FALSE(page->rows[1].isRead);
}

TEST_P(SearchStore, NeighborsAreTheNextOlderAndNewerMatch) {
    struct Case {
        std::string text, around;
        std::string previous, next;  // empty: none
    };
    const Case cases[] = {
        {"hello", "body", "apart", "trash"},
        {"hello", "hello", "", "apart"},
        {"hello", "spam", "trash", ""},
        {"hello", "fifty", "body", "trash"},  // not a match itself
        {"is:unread", "top", "hello", ""},
        {"label:work", "body", "", ""},
        {"is:starred", "starred-archived", "", "starred"},
    };
    for (const auto& c : cases) {
        auto n = db::getMessageNeighborsSearch(db(), kAnn, c.text, ids_[c.around]);
        ASSERT_TRUE(n) << n.error().message;
        EXPECT_EQ(n->previous, c.previous.empty() ? 0 : ids_[c.previous]) << c.text << " around " << c.around;
        EXPECT_EQ(n->next, c.next.empty() ? 0 : ids_[c.next]) << c.text << " around " << c.around;
    }
    auto unknown = db::getMessageNeighborsSearch(db(), kAnn, "hello", 999999);
    ASSERT_TRUE(unknown) << unknown.error().message;
    EXPECT_EQ(unknown->previous, 0);
    EXPECT_EQ(unknown->next, 0);
    auto others = db::getMessageNeighborsSearch(db(), kAnn, "hello", ids_["bob-hello"]);
    ASSERT_TRUE(others) << others.error().message;
    EXPECT_EQ(others->previous, 0);
    EXPECT_EQ(others->next, 0);
}

// The text index lists and counts exactly what the plain scan does, also for
// texts that a wider case folding than LIKE's would match (letters beyond
// ASCII, the Kelvin sign), texts too short for it, quotes and LIKE's own
// characters, another owner's mail of the same words, and after rows were
// changed, removed and given to another owner.
TEST_P(SearchStore, TheTextIndexListsWhatTheScanLists) {
    {
        Msg m = msg("accent", "Été à Paris", at(2024, 3, 1));
        m.fromName = "Émile Zola";
        m.body = "Kelvin: 5 \xE2\x84\xAA and a \"quoted phrase\" 100%_done";
        add(kAnn, m);
        m.name = "bob-accent";
        add(kBob, m);
    }
    {
        Msg m = msg("plain", "ete a paris", at(2024, 3, 2));
        m.fromName = "emile zola";
        m.body = "5 k and a quoted phrase";
        add(kAnn, m);
    }
    recountCounters();
    const char* texts[] = {
        "été",
        "ÉTÉ",
        "ete",
        "PARIS",
        "from:émile",
        "from:EMILE",
        "5 k",
        "\xE2\x84\xAA",
        "k",
        "ab",
        "é",
        "\"quoted phrase\"",
        "subject:\"été à\"",
        "100%_done",
        "%_d",
        "from:zola is:read",
        "subject:o",
        "hello world",
        "from:carol",
        "hello is:unread",
        "to:team",
        "zzzz",
        "abc",
        "HIVER",
        "subject:paris from:zola",
    };
    auto compare = [&](const char* when) {
        for (const char* text : texts) {
            auto indexed = db::searchMessagesSortedWith(db(), db::SearchIndexes::Auto, kAnn, text, 1, 100, "desc");
            auto scanned = db::searchMessagesSortedWith(db(), db::SearchIndexes::None, kAnn, text, 1, 100, "desc");
            ASSERT_TRUE(indexed && scanned) << text;
            EXPECT_EQ(namesOf(indexed->rows), namesOf(scanned->rows)) << when << ": " << text;
            EXPECT_EQ(indexed->total, scanned->total) << when << ": " << text;
        }
    };
    compare("as stored");
    mustExec("UPDATE messages SET subject = 'Hiver à Paris', body_text = NULL WHERE id = ?", {ids_["accent"]});
    mustExec("DELETE FROM message_flags WHERE message_id = ?", {ids_["plain"]});
    mustExec("DELETE FROM message_labels WHERE message_id = ?", {ids_["plain"]});
    mustExec("DELETE FROM messages WHERE id = ?", {ids_["plain"]});
    compare("after an update and a removal");
    mustExec("UPDATE messages SET email = ? WHERE id = ?", {kBob, ids_["abc"]});
    mustExec("UPDATE messages SET email = ? WHERE id = ?", {kAnn, ids_["bob-accent"]});
    compare("after a change of owner");
    mustExec("UPDATE messages SET email = ? WHERE id = ?", {kBob, ids_["bob-accent"]});
    EXPECT_EQ(found("subject:hiver"), std::vector<std::string>{"accent"});
    EXPECT_TRUE(found("paris ete").empty());
    if (sqlite()) {
        // A database that had messages before the index existed gets them by the rebuild.
        mustExec("INSERT INTO messages_text (messages_text) VALUES ('delete-all')");
        EXPECT_TRUE(found("subject:hiver").empty());
        mustExec("DELETE FROM message_text_owners");
        ASSERT_TRUE(db::rebuildMessageTextIndex(db()));
        compare("after the rebuild");
        EXPECT_EQ(found("subject:hiver"), std::vector<std::string>{"accent"});
    }
}

// A narrowed search reads up to 2,000 matching ids and counts when there are
// more: on both sides of that limit, the total and a far page in either order
// are the scan's.
TEST_P(SearchStore, ManyMatchesListWhatTheScanLists) {
    if (!sqlite()) GTEST_SKIP() << "only SQLite narrows through the trigram table";
    addSeries("bulk", 2001, "CASE WHEN i < 2000 THEN 'digest alpha' ELSE 'digest beta' END");
    recountCounters();
    for (const char* text : {"digest", "subject:alpha"}) {
        for (auto [page, sort] :
             {std::pair{int64_t{1}, "desc"}, std::pair{int64_t{40}, "asc"}, std::pair{int64_t{41}, "desc"}}) {
            auto indexed = db::searchMessagesSortedWith(db(), db::SearchIndexes::Auto, kAnn, text, page, 50, sort);
            auto scanned = db::searchMessagesSortedWith(db(), db::SearchIndexes::None, kAnn, text, page, 50, sort);
            ASSERT_TRUE(indexed && scanned) << text;
            EXPECT_EQ(namesOf(indexed->rows), namesOf(scanned->rows)) << text << " page " << page << " " << sort;
            EXPECT_EQ(indexed->total, scanned->total) << text;
        }
    }
    EXPECT_EQ(db::searchMessagesSorted(db(), kAnn, "digest", 1, 50, "desc")->total, 2001);
    EXPECT_EQ(db::searchMessagesSorted(db(), kAnn, "subject:alpha", 1, 50, "desc")->total, 2000);
}

// Every page of each text in both orders, as listed and counted by the
// indexes and by the plain statement.
void expectIndexedAsPlain(
    sql::Queryable& q, const std::string& when, std::span<const char* const> texts,
    const std::function<std::vector<std::string>(const std::vector<models::MessageListItem>&)>& names) {
    for (const char* text : texts)
        for (const char* sort : {"desc", "asc"})
            for (auto [page, perPage] : {std::pair<int64_t, int64_t>{1, 2}, {2, 2}, {3, 2}, {1, 100}}) {
                auto indexed =
                    db::searchMessagesSortedWith(q, db::SearchIndexes::Auto, kAnn, text, page, perPage, sort);
                auto plain = db::searchMessagesSortedWith(q, db::SearchIndexes::None, kAnn, text, page, perPage, sort);
                ASSERT_TRUE(indexed && plain)
                    << text << ": " << (indexed ? plain.error().message : indexed.error().message);
                EXPECT_EQ(names(indexed->rows), names(plain->rows))
                    << when << ": " << text << " " << sort << " page " << page << " of " << perPage;
                EXPECT_EQ(indexed->total, plain->total) << when << ": " << text;
            }
}

// A label with a state is read from label_state_keys, which its triggers keep
// through every change the stores make: links added and removed, read and
// starred set, a message archived and back, moved to the trash and to spam,
// removed for good, given another date or owner, a label deleted.
TEST_P(SearchStore, ALabelInAStateFollowsEveryChange) {
    ASSERT_TRUE(db::current()->pool->features().labelStates);
    static constexpr const char* texts[] = {
        "label:inbox is:unread",
        "label:inbox is:read",
        "label:work is:unread",
        "label:work is:read",
        "label:inbox is:starred",
        "label:inbox is:unread is:starred",
        "label:trash is:read",
        "label:spam is:read",
        "hello label:inbox is:unread",
        "label:work is:starred is:read",
        "label:inbox is:read before:2024-01-31",
    };
    auto names = [this](const std::vector<models::MessageListItem>& rows) { return namesOf(rows); };
    auto step = [&](const std::string& when, const Result<void>& done) {
        ASSERT_TRUE(done) << when << ": " << done.error().message;
        expectIndexedAsPlain(db(), when, texts, names);
    };
    const int64_t inbox = labelID(kAnn, "inbox"), work = labelID(kAnn, "work");

    step("as stored", {});
    EXPECT_EQ(sorted(found("label:inbox is:unread")), (std::vector<std::string>{"hello", "top"}));
    step("a label added", db::insertMessageLabel(db(), kAnn, ids_["top"], work));
    EXPECT_EQ(found("label:work is:unread"), std::vector<std::string>{"top"});
    step("read", db::markMessageRead(db(), kAnn, ids_["hello"], true));
    EXPECT_EQ(found("label:inbox is:unread"), std::vector<std::string>{"top"});
    step("unread", db::markMessageRead(db(), kAnn, ids_["apart"], false));
    step("starred", db::setMessageStarred(db(), kAnn, ids_["apart"], true));
    EXPECT_EQ(found("label:inbox is:unread is:starred"), std::vector<std::string>{"apart"});
    step("a label removed", db::removeMessageLabel(db(), kAnn, ids_["apart"], inbox));
    EXPECT_TRUE(found("label:inbox is:unread is:starred").empty());
    step("archived", db::archiveMessage(db(), kAnn, ids_["top"]));
    EXPECT_TRUE(found("label:inbox is:unread").empty());
    EXPECT_TRUE(found("label:work is:unread").empty()) << "archived mail is neither read nor unread";
    step("unarchived", db::setMessageArchived(db(), kAnn, ids_["top"], false));
    EXPECT_EQ(found("label:work is:unread"), std::vector<std::string>{"top"});
    step("moved to the trash", db::deleteMessage(db(), kAnn, ids_["body"]));
    EXPECT_EQ(sorted(found("label:trash is:read")), (std::vector<std::string>{"body", "trash"}));
    step("moved to spam", db::markMessageSpam(db(), kAnn, ids_["fifty"], "someone@example.com"));
    step("removed for good", db::purgeMessages(db(), kAnn, std::vector<int64_t>{ids_["trash"], ids_["hello"]}));
    EXPECT_EQ(found("label:trash is:read"), std::vector<std::string>{"body"});
    std::vector<int64_t> all;
    for (const auto& [name, id] : ids_) all.push_back(id);
    step("all unread", db::bulkMarkRead(db(), kAnn, all, false));
    mustExec("UPDATE messages SET internal_date = ?, date = NULL WHERE id IN (?, ?)",
             {at(2023, 12, 10), ids_["abc"], ids_["top"]});
    mustExec("UPDATE messages SET internal_date = NULL, date = NULL WHERE id = ?", {ids_["wow"]});
    step("dated again", {});
    EXPECT_EQ(found("label:inbox is:unread").back(), "wow") << "no date sorts last";
    mustExec("UPDATE messages SET email = ? WHERE id = ?", {kBob, ids_["a_c"]});
    step("given to another owner", {});
    step("a label deleted", db::deleteLabel(db(), kAnn, work));
    EXPECT_TRUE(found("label:work is:unread").empty());
    step("links removed in bulk", db::bulkRemoveLabel(db(), kAnn, all, inbox));
    EXPECT_TRUE(found("label:inbox is:unread").empty());
}

// Messages of one date, and messages without one, keep the plain
// statement's order and pages in the index.
TEST_P(SearchStore, ALabelInAStatePagesAsThePlainStatement) {
    // Two arrival times, some messages with only a Date, some with neither.
    for (int i = 0; i < 30; ++i) {
        Msg m = msg("same" + std::to_string(i), "same", at(2024, 5, 1, 10));
        if (i % 3 == 0) m.date.reset();
        m.labels = {"work"};
        m.read = false;
        add(kAnn, m);
        if (i % 5 == 0) mustExec("UPDATE messages SET internal_date = NULL WHERE id = ?", {ids_[m.name]});
        else mustExec("UPDATE messages SET internal_date = ? WHERE id = ?", {at(2024, 5, 1 + i % 2, 10), ids_[m.name]});
    }
    static constexpr const char* texts[] = {"label:work is:unread", "label:work is:unread subject:same"};
    expectIndexedAsPlain(db(), "ties", texts, [](const std::vector<models::MessageListItem>& rows) {
        std::vector<std::string> ids;
        for (const auto& r : rows) ids.push_back(std::to_string(r.id));
        return ids;
    });
    EXPECT_EQ(db::searchMessagesSorted(db(), kAnn, "label:work is:unread", 1, 50, "desc")->total, 30);
}

// A database made before the table gets its rows by the migration: until
// then the label's state finds nothing through the index.
TEST_P(SearchStore, TheMigrationFillsTheLabelStatesOfAnOlderDatabase) {
    ASSERT_TRUE(db().exec("DELETE FROM label_state_keys"));
    EXPECT_TRUE(found("label:inbox is:unread").empty());
    ASSERT_TRUE(db::rebuildLabelStateKeys(db()));
    EXPECT_EQ(sorted(found("label:inbox is:unread")), (std::vector<std::string>{"hello", "top"}));
    static constexpr const char* texts[] = {"label:inbox is:unread", "label:inbox is:read", "label:inbox is:starred"};
    expectIndexedAsPlain(db(), "rebuilt", texts,
                         [this](const std::vector<models::MessageListItem>& rows) { return namesOf(rows); });
}

// A mailbox like the generated ones: senders that share most of their
// address, subjects and bodies of a few words. Texts whose trigrams differ
// widely in how often they occur are narrowed to the messages of their rarest
// ones and decided by LIKE; they must list and count what the plain
// statement does, on every page, in both orders, with other filters too.
TEST_P(SearchStore, RareTrigramCandidatesListWhatTheScanLists) {
    if (!sqlite()) GTEST_SKIP() << "only SQLite narrows through the trigram table";
    const char* words[] = {"quarterly", "budget", "review", "holiday", "delivery", "invoice", "Budget"};
    for (int i = 0; i < 120; ++i) {
        Msg m = msg("gen" + std::to_string(i), std::string(words[i % 7]) + " " + words[(i / 7) % 7],
                    at(2024, 6, 1 + i % 28, i % 24));
        m.fromAddress = "sender" + std::to_string(i % 40) + "@example" + std::to_string(i % 3) + ".test";
        m.fromName = i % 5 == 0 ? "Ann \"Q\" 50%_off" : "Sender " + std::to_string(i % 40);
        m.body = i % 4 == 0 ? "the quarterly budget for é-mail" : "";
        m.read = i % 3 == 0;
        m.flags = i % 17 != 0;
        m.labels = {i % 2 ? "inbox" : "work"};
        add(kAnn, m);
    }
    {
        Msg other = msg("bob-sender7", "quarterly budget", at(2024, 6, 2));
        other.fromAddress = "sender7@example1.test";
        add(kBob, other);
    }
    recountCounters();
    static constexpr const char* texts[] = {
        "from:sender7@example1.test",
        "from:SENDER7@EXAMPLE1.TEST",
        "sender7@example1.test",
        "from:ender17@",
        "from:sender7@example1.testx",
        "from:xyzzy@example1.test",
        "subject:\"quarterly budget\"",
        "quarterly budget",
        "subject:\"budget budget\"",
        "from:sender7@example1.test subject:budget",
        "from:ample1.test label:inbox is:unread",
        "from:sender7@example1.test is:read",
        "budget for é-mail",
        "from:\"ann \"\"q\"\" 50%_off\"",
        "from:50%_off",
        "from:sender1@example1",
    };
    expectIndexedAsPlain(db(), "generated", texts,
                         [this](const std::vector<models::MessageListItem>& rows) { return namesOf(rows); });

    // The candidates stand for the index where a trigram is much rarer than
    // the text's most common one; texts of even trigrams keep the phrase.
    auto owner = db().scalar<int64_t>("SELECT id FROM message_text_owners WHERE email = ?", {kAnn});
    ASSERT_TRUE(owner && *owner);
    auto candidates = [&](std::string_view columns, std::string text) {
        const db::SearchedText t{columns, std::move(text)};
        auto c = db::narrowTexts(db(), **owner, std::span(&t, 1));
        EXPECT_TRUE(c) << c.error().message;
        EXPECT_FALSE(c && c->manyMatches);
        return c ? c->candidates : std::nullopt;
    };
    auto rare = candidates("from_address from_name", "sender7@example1.test");
    ASSERT_TRUE(rare);
    EXPECT_GE(rare->size(), 1u);
    EXPECT_LE(rare->size(), 3u);
    EXPECT_EQ(candidates("from_address from_name", "xyzzy@example1.test"), std::vector<int64_t>{});
    EXPECT_FALSE(candidates(db::kAllTextColumns, "Budget"));
}

// More candidates than the LIKE conditions test: the phrase narrows instead.
// A phrase the samples expect to match many messages is counted first; its
// ids are read only when the count finds few after all.
TEST_P(SearchStore, TooManyCandidatesOrManyMatchesLeaveItToThePhrase) {
    if (!sqlite()) GTEST_SKIP() << "only SQLite narrows through the trigram table";
    addSeries("many", 9000,
              "CASE WHEN i % 4 = 0 THEN 'xkappa zeta' ELSE 'kappa zeta' END || "
              "CASE WHEN i < 100 THEN ' omega sigma' ELSE '' END");
    auto owner = db().scalar<int64_t>("SELECT id FROM message_text_owners WHERE email = ?", {kAnn});
    ASSERT_TRUE(owner && *owner);
    struct Case {
        std::string text;
        bool many;
        int64_t total;
    };
    const Case cases[] = {
        {"xkappa", false, 2250},     // 2,250 candidates
        {"kappa zeta", true, 9000},  // as many as expected: counted and walked
        {"omega sigma", true, 100},  // the first messages only: fewer than expected
    };
    for (const auto& c : cases) {
        const db::SearchedText t{"subject", c.text};
        auto narrowing = db::narrowTexts(db(), **owner, std::span(&t, 1));
        ASSERT_TRUE(narrowing) << narrowing.error().message;
        EXPECT_FALSE(narrowing->candidates) << c.text;
        EXPECT_EQ(narrowing->manyMatches, c.many) << c.text;
        const std::string text = "subject:\"" + c.text + "\"";
        for (auto [page, sort] :
             {std::pair{int64_t{1}, "desc"}, std::pair{int64_t{2}, "asc"}, std::pair{int64_t{42}, "asc"}}) {
            auto indexed = db::searchMessagesSortedWith(db(), db::SearchIndexes::Auto, kAnn, text, page, 50, sort);
            auto plain = db::searchMessagesSortedWith(db(), db::SearchIndexes::None, kAnn, text, page, 50, sort);
            ASSERT_TRUE(indexed && plain) << text;
            EXPECT_EQ(namesOf(indexed->rows), namesOf(plain->rows)) << text << " page " << page << " " << sort;
            EXPECT_EQ(indexed->total, c.total) << text;
            EXPECT_EQ(plain->total, c.total) << text;
        }
    }
}

// In a mailbox whose ids reach a million, more candidates than a sorted view
// takes are still tested by LIKE, counted and sorted, instead of the phrase
// and the walk: every page in both orders is the plain statement's, through
// case, partial words, punctuation, other filters, rows without flags and
// rows without an arrival time.
TEST_P(SearchStore, ManyCandidatesInALargeMailboxListWhatTheScanLists) {
    if (!sqlite()) GTEST_SKIP() << "only SQLite narrows through the trigram table";
    // The ids count, not the rows: one far id makes the mailbox as large.
    mustExec(
        "INSERT INTO messages (id, email, message_id, subject, date) VALUES (1000000, ?, '<far@test>', 'far', "
        "'2022-01-01T00:00:00Z')",
        {kBob});
    addSeries("big", 14000,
              "CASE WHEN i % 7 = 0 THEN 'xkappa zeta' WHEN i % 7 = 1 AND i % 4 = 1 THEN 'Re: XKAPPA, zeta!' "
              "WHEN i % 7 = 2 AND i % 5 = 0 THEN 'xkapp-zeta' ELSE 'kappa zeta' END");
    mustExec(
        "DELETE FROM message_flags WHERE message_id IN (SELECT id FROM messages WHERE message_id LIKE '<big%' "
        "AND id % 97 = 0)");
    mustExec("UPDATE messages SET internal_date = NULL WHERE message_id LIKE '<big%' AND id % 89 = 0");
    mustExec("UPDATE message_flags SET is_read = TRUE WHERE message_id % 3 = 0");
    auto owner = db().scalar<int64_t>("SELECT id FROM message_text_owners WHERE email = ?", {kAnn});
    ASSERT_TRUE(owner && *owner);
    struct Case {
        const char* text;
        int64_t candidates;  // 0: the phrase narrows
    };
    const Case cases[] = {
        {"subject:xkappa", 2900},  // either case, with and without punctuation, and in "xkapp-"
        {"subject:XKappa", 2900},
        {"xkappa", 2900},  // every text column
        {"subject:\"xkappa zeta\"", 2900},
        {"subject:xkappa is:read", 2900},
        {"xkappa before:2023-01-02T12:00:00", 2900},
        {"\"XKAPPA, zeta!\"", 500},  // fewer than a sorted view takes
        {"subject:\"xkapp-zeta\"", 400},
        {"subject:xkapp", 0},  // too few trigrams to sample: the phrase narrows
        {"subject:kappa", 0},
    };
    for (const auto& c : cases) {
        auto q = search::parse(c.text);
        const db::SearchedText t{q.subject.empty() ? db::kAllTextColumns : "subject",
                                 q.subject.empty() ? q.fulltext : q.subject};
        auto narrowing = db::narrowTexts(db(), **owner, std::span(&t, 1));
        ASSERT_TRUE(narrowing) << narrowing.error().message;
        EXPECT_EQ(narrowing->candidates ? static_cast<int64_t>(narrowing->candidates->size()) : 0, c.candidates)
            << c.text;
        for (auto [page, sort] : {std::pair{int64_t{1}, "desc"}, std::pair{int64_t{2}, "asc"},
                                  std::pair{int64_t{45}, "desc"}, std::pair{int64_t{58}, "asc"}}) {
            auto indexed = db::searchMessagesSortedWith(db(), db::SearchIndexes::Auto, kAnn, c.text, page, 50, sort);
            auto plain = db::searchMessagesSortedWith(db(), db::SearchIndexes::None, kAnn, c.text, page, 50, sort);
            ASSERT_TRUE(indexed && plain) << c.text;
            EXPECT_EQ(namesOf(indexed->rows), namesOf(plain->rows)) << c.text << " page " << page << " " << sort;
            EXPECT_EQ(indexed->total, plain->total) << c.text;
        }
    }
}

// The matches are sorted by their message rows alone and only the page's
// flags rows are read: a match without one, before, inside or after a page,
// a tie of dates and a match without an arrival time leave every page and
// total as the plain statement's, for candidates and for a phrase's ids.
TEST_P(SearchStore, MatchesSortedBeforeTheirFlagsPageAsThePlainStatement) {
    // Common trigrams, so that the sender's rare ones make candidates
    // (SQLite's text index; the series is written in its dialect).
    if (sqlite()) addSeries("pad", 200, "'example.test notes'");
    for (int i = 0; i < 24; ++i) {
        Msg m = msg("z" + std::to_string(i), "zebra " + std::to_string(i), at(2024, 3, 1 + i % 20, i % 5));
        m.fromAddress = "rarefinder9@example.test";
        m.flags = i != 7 && i != 19 && i != 3;
        add(kAnn, m);
    }
    mustExec("UPDATE messages SET internal_date = NULL WHERE message_id = '<z11@test>'");
    recountCounters();
    if (sqlite()) {
        auto owner = db().scalar<int64_t>("SELECT id FROM message_text_owners WHERE email = ?", {kAnn});
        ASSERT_TRUE(owner && *owner);
        const db::SearchedText sender{"from_address from_name", "rarefinder9@example.test"};
        auto narrowing = db::narrowTexts(db(), **owner, std::span(&sender, 1));
        ASSERT_TRUE(narrowing) << narrowing.error().message;
        ASSERT_TRUE(narrowing->candidates);
        EXPECT_EQ(narrowing->candidates->size(), 24u);
    }
    for (const char* text : {"from:rarefinder9@example.test", "subject:zebra", "zebra is:read"}) {
        for (const char* sort : {"desc", "asc"}) {
            for (int64_t page = 1; page <= 6; ++page) {
                auto indexed = db::searchMessagesSortedWith(db(), db::SearchIndexes::Auto, kAnn, text, page, 5, sort);
                auto plain = db::searchMessagesSortedWith(db(), db::SearchIndexes::None, kAnn, text, page, 5, sort);
                ASSERT_TRUE(indexed && plain) << text;
                EXPECT_EQ(namesOf(indexed->rows), namesOf(plain->rows)) << text << " page " << page << " " << sort;
                EXPECT_EQ(indexed->total, plain->total) << text;
            }
        }
        auto all = db::searchMessagesSortedWith(db(), db::SearchIndexes::Auto, kAnn, text, 1, 50, "desc");
        ASSERT_TRUE(all);
        EXPECT_EQ(all->total, std::string_view(text).find("is:read") == std::string_view::npos ? 24 : 21) << text;
        EXPECT_EQ(all->rows.size(), 21u) << text;
    }
}

// A page of few matches is read from their ids in list order, not sorted
// again: every page is the plain sorted statement's over the same messages.
// The newest pages have every flags row; the oldest match and one in the
// middle have none, so later pages (and every oldest-first one) meet a match
// that is counted but not listed. Dates tie, and one match has no arrival time.
TEST_P(SearchStore, APageOfFewMatchesIsThePlainSortedStatementsPage) {
    // Common trigrams, so that the sender's rare ones make candidates.
    if (sqlite()) addSeries("pad", 200, "'example.test notes'");
    for (int i = 0; i < 30; ++i) {
        Msg m = msg("k" + std::to_string(i), "kestrel " + std::to_string(i), at(2024, 4, 1 + i / 2, 8));
        m.fromAddress = "kestrelwatch4@example.test";
        m.flags = i != 0 && i != 12;
        add(kAnn, m);
    }
    mustExec("UPDATE messages SET internal_date = NULL WHERE message_id = '<k21@test>'");
    recountCounters();
    db::ListFilter plain;
    plain.condition = "m.email = ? AND m.from_address = ?";
    plain.args = {kAnn, "kestrelwatch4@example.test"};
    struct Case {
        int64_t page, perPage;
    };
    // Past the first page with every flags row, the page that meets the
    // middle gap, pages after it, one page of all, and past the end.
    const Case cases[] = {{1, 5}, {2, 5}, {3, 5}, {4, 5}, {6, 5}, {2, 7}, {1, 30}, {1, 50}, {7, 5}};
    for (const char* text : {"from:kestrelwatch4@example.test", "subject:kestrel"}) {
        for (const char* sort : {"desc", "asc"}) {
            for (const auto& c : cases) {
                auto want = db::selectSortedPage(db(), plain, sort, c.perPage, (c.page - 1) * c.perPage);
                ASSERT_TRUE(want) << want.error().message;
                for (auto indexes : {db::SearchIndexes::Auto, db::SearchIndexes::None}) {
                    auto got = db::searchMessagesSortedWith(db(), indexes, kAnn, text, c.page, c.perPage, sort);
                    ASSERT_TRUE(got) << text << ": " << got.error().message;
                    EXPECT_EQ(namesOf(got->rows), namesOf(*want))
                        << text << " " << sort << " page " << c.page << " of " << c.perPage;
                    EXPECT_EQ(got->total, 30) << text;
                }
            }
        }
    }
}

QM_ON_BOTH_ENGINES(SearchStore);

}  // namespace
}  // namespace quillmar::test
