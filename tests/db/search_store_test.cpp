#include "db/search_store.h"
#include "store_fixture.h"

#include "platform/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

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
        auto next = [&](std::string name, std::string subject) { return msg(std::move(name), std::move(subject), at(2023, 12, day++, 9)); };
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
        int64_t id = mustExec("INSERT INTO messages (email, message_id, subject, from_address, from_name, to_address, "
                              "body_text, date, internal_date, has_attachments) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                              {owner, "<" + m.name + "@test>", m.subject, m.fromAddress, m.fromName,
                               m.to.empty() ? sql::Value() : sql::Value(m.to), m.body, m.date, m.date, m.attachments})
                         .lastInsertId;
        ids_[m.name] = id;
        names_[id] = m.name;
        if (m.flags)
            mustExec("INSERT INTO message_flags (email, message_id, is_read, is_starred, is_archived) VALUES (?, ?, ?, ?, ?)",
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
        auto page = db::searchMessagesSorted(kAnn, text, 1, 100, "desc");
        EXPECT_TRUE(page) << text << ": " << page.error().message;
        if (!page) return {};
        if (total) *total = page->total;
        return namesOf(page->rows);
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
        auto page = db::searchMessagesSorted(kAnn, text, 1, 50, "desc");
        ASSERT_TRUE(page) << text << ": " << page.error().message;
        EXPECT_TRUE(page->rows.empty()) << text;
        EXPECT_EQ(page->total, 0) << text;
        auto n = db::getMessageNeighborsSearch(kAnn, text, ids_["hello"]);
        ASSERT_TRUE(n) << text << ": " << n.error().message;
        EXPECT_EQ(n->previous, 0);
        EXPECT_EQ(n->next, 0);
    }
    auto broken = db::searchMessagesSorted(kAnn, "hello", 1, 50, "desc");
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
        auto page = db::searchMessagesSorted(kAnn, "hello", c.page, c.perPage, c.sort);
        ASSERT_TRUE(page) << page.error().message;
        EXPECT_EQ(namesOf(page->rows), c.want) << c.sort << " page " << c.page;
        EXPECT_EQ(page->total, 5) << c.sort << " page " << c.page;
    }
}

TEST_P(SearchStore, UndatedMessagesSortLastNewestFirst) {
    auto page = db::searchMessagesSorted(kAnn, "is:all", 1, 2, "desc");
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(namesOf(page->rows), (std::vector<std::string>{"feb", "evening"}));
    page = db::searchMessagesSorted(kAnn, "is:all", 1, 1, "asc");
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
    auto page = db::searchMessagesSorted(kAnn, "hello world", 1, 50, "desc");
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
        auto n = db::getMessageNeighborsSearch(kAnn, c.text, ids_[c.around]);
        ASSERT_TRUE(n) << n.error().message;
        EXPECT_EQ(n->previous, c.previous.empty() ? 0 : ids_[c.previous]) << c.text << " around " << c.around;
        EXPECT_EQ(n->next, c.next.empty() ? 0 : ids_[c.next]) << c.text << " around " << c.around;
    }
    auto unknown = db::getMessageNeighborsSearch(kAnn, "hello", 999999);
    ASSERT_TRUE(unknown) << unknown.error().message;
    EXPECT_EQ(unknown->previous, 0);
    EXPECT_EQ(unknown->next, 0);
    auto others = db::getMessageNeighborsSearch(kAnn, "hello", ids_["bob-hello"]);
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
        "été", "ÉTÉ", "ete", "PARIS", "from:émile", "from:EMILE", "5 k", "\xE2\x84\xAA", "k", "ab", "é",
        "\"quoted phrase\"", "subject:\"été à\"", "100%_done", "%_d", "from:zola is:read", "subject:o",
        "hello world", "from:carol", "hello is:unread", "to:team", "zzzz", "abc", "HIVER", "subject:paris from:zola",
    };
    auto compare = [&](const char* when) {
        for (const char* text : texts) {
            auto indexed = db::searchMessagesSortedWith(db::TextIndex::Auto, kAnn, text, 1, 100, "desc");
            auto scanned = db::searchMessagesSortedWith(db::TextIndex::None, kAnn, text, 1, 100, "desc");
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
        ASSERT_TRUE(db::rebuildMessageTextIndex());
        compare("after the rebuild");
        EXPECT_EQ(found("subject:hiver"), std::vector<std::string>{"accent"});
    }
}

// A narrowed search reads up to 2,000 matching ids and counts when there are
// more: on both sides of that limit, the total and a far page in either order
// are the scan's.
TEST_P(SearchStore, ManyMatchesListWhatTheScanLists) {
    if (!sqlite()) GTEST_SKIP() << "only SQLite narrows through the trigram table";
    const char* series = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) ";
    mustExec(std::string("INSERT INTO messages (email, message_id, subject, date, internal_date) ") + series +
                 "SELECT ?, '<bulk' || i || '@test>', CASE WHEN i < 2000 THEN 'digest alpha' ELSE 'digest beta' END, "
                 "strftime('%Y-%m-%dT%H:%M:%SZ', '2023-01-01', '+' || i || ' minutes'), "
                 "strftime('%Y-%m-%dT%H:%M:%SZ', '2023-01-01', '+' || i || ' minutes') FROM n",
             {kAnn});
    mustExec("INSERT INTO message_flags (email, message_id) SELECT email, id FROM messages WHERE message_id LIKE '<bulk%'");
    recountCounters();
    for (const char* text : {"digest", "subject:alpha"}) {
        for (auto [page, sort] : {std::pair{int64_t{1}, "desc"}, std::pair{int64_t{40}, "asc"}, std::pair{int64_t{41}, "desc"}}) {
            auto indexed = db::searchMessagesSortedWith(db::TextIndex::Auto, kAnn, text, page, 50, sort);
            auto scanned = db::searchMessagesSortedWith(db::TextIndex::None, kAnn, text, page, 50, sort);
            ASSERT_TRUE(indexed && scanned) << text;
            EXPECT_EQ(namesOf(indexed->rows), namesOf(scanned->rows)) << text << " page " << page << " " << sort;
            EXPECT_EQ(indexed->total, scanned->total) << text;
        }
    }
    EXPECT_EQ(db::searchMessagesSorted(kAnn, "digest", 1, 50, "desc")->total, 2001);
    EXPECT_EQ(db::searchMessagesSorted(kAnn, "subject:alpha", 1, 50, "desc")->total, 2000);
}

QM_ON_BOTH_ENGINES(SearchStore);

}  // namespace
}  // namespace quillmar::test
