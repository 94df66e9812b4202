/*
 * Checks the mailbox pages, the list fragment, the live-list poll and the search answer of
 * MailboxHandler against a fresh SQLite store. Rows are written straight to the tables with exec()
 * and addMessage(), then recount() rebuilds the stored counters before the requests are made.
 * page(), fragment() and since() call the handler without a router and return what it wrote; the
 * tests read HTML with searches and small regular expressions, and JSON mostly through a parser.
 * Some tests build a handler of their own, to feed it sync progress or a template that fails.
 */
#include "server/handlers/mailbox.h"
#include "db/db_fixture.h"
#include "db/handle.h"
#include "db/mailbox_counters.h"
#include "db/user_settings.h"
#include "server/handlers/app_shell.h"
#include "server/middleware/context.h"
#include "support/current_db.h"
#include "web/template_loader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

namespace quillmar::handlers {
namespace {

using namespace std::chrono;

constexpr const char* kAnn = "ann@example.com";

// A mailbox of ann: `count` inbox messages dated a day apart (ids 1..count,
// every third unread), a spam one and an archived one; a few labels.
class MailboxRoutes : public ::testing::Test {
protected:
    // The label ids are kept by slug for addMessage() and for expected JSON. Of these four, work
    // is the one that is not a system label. slug is turned into a string because comparing two
    // char pointers would compare addresses.
    void SetUp() override {
        test::connectFresh({"sqlite"}, cfg_, dir_);
        ASSERT_TRUE(db::poolIfConnected()->exec("INSERT INTO users (email) VALUES (?)", {kAnn}));
        for (const char* slug : {"inbox", "spam", "sent", "work"})
            labels_[slug] =
                exec("INSERT INTO labels (email, name, slug, color, is_system) VALUES (?, ?, ?, '#3b82f6', ?)",
                     {kAnn, slug, slug, std::string(slug) != "work"});
    }
    void TearDown() override {
        if (auto p = db::poolIfConnected()) p->close();
    }

    // A failed statement marks the test as failed but lets it run on with id 0. The parameter sql
    // does not hide the namespace in sql::Value, as a name before :: is looked up among namespaces
    // and types.
    int64_t exec(const std::string& sql, std::initializer_list<sql::Value> args) {
        auto r = db::poolIfConnected()->exec(sql, args);
        EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
        return r ? r->lastInsertId : 0;
    }

    int64_t addMessage(const std::string& subject, int day, bool read, std::vector<std::string> labels = {"inbox"},
                       bool archived = false, const std::string& fromName = "Carol Jones") {
        // Day 0 is 1 January 2024 at 09:00 UTC, so day 2 is 2024-01-03T09:00:00Z. The day also
        // makes the Message-ID: two messages of one test with the same day would share it.
        sql::Time date = sys_days{year{2024} / 1 / 1} + days{day} + hours{9};
        int64_t id = exec(
            "INSERT INTO messages (email, message_id, subject, from_address, from_name, to_address, date, "
            "internal_date) VALUES (?, ?, ?, 'carol@example.com', ?, ?, ?, ?)",
            {kAnn, "<" + std::to_string(day) + "@t>", subject, fromName,
             R"([{"name":"Zed","address":"zed@example.com"},{"name":"","address":"yan@example.com"}])", date, date});
        exec("INSERT INTO message_flags (email, message_id, is_read, is_archived) VALUES (?, ?, ?, ?)",
             {kAnn, id, read, archived});
        // labels_ is read with [], which adds an unknown slug with id 0 instead of failing. Create
        // the label before a message uses it.
        for (const auto& l : labels)
            exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)", {kAnn, id, labels_[l]});
        return id;
    }

    // Numbers and dates rise together, so Message 60 of 60 is the newest and comes first in
    // descending order.
    void seedInbox(int count) {
        for (int i = 1; i <= count; ++i) addMessage("Message " + std::to_string(i), i, i % 3 != 0);
        recount();
    }

    // A failed ASSERT_TRUE returns from recount() and not from the calling test, which goes on.
    static void recount() { ASSERT_TRUE(db::backfillMailboxCounters(quillmar::test::currentDb())); }

    // The signed-in account is put straight into the context, so no session or middleware takes
    // part. query is used as given and must already be percent-encoded. HX-Request is the header
    // htmx sends with its own requests.
    http::Request request(const std::string& path, const std::string& query = {}, bool fragment = false) {
        http::Request req;
        req.method = "GET";
        req.path = req.rawPath = path;
        req.rawQuery = query;
        req.target = query.empty() ? path : path + "?" + query;
        if (fragment) req.headers.set("HX-Request", "true");
        req.context.email = std::string(kAnn);
        req.context.sessionEmail = std::string(kAnn);
        req.context.isAdmin = false;
        return req;
    }

    http::Response fragment(const std::string& path, const std::string& query = {}) {
        auto req = request(path, query, true);
        http::Response res;
        handler_->messageListFragment(req, res);
        return res;
    }

    http::Response page(const std::string& path, const std::string& query = {}) {
        auto req = request(path, query);
        http::Response res;
        handler_->mailboxView(req, res);
        return res;
    }

    // The false argument makes the parser return a discarded value on bad JSON instead of
    // throwing. A test that calls is_object() on it then gets false.
    nlohmann::json since(const std::string& query, int want = 200) {
        auto req = request("/api/messages/since", query);
        http::Response res;
        handler_->messagesSince(req, res);
        EXPECT_EQ(res.status, want) << res.body();
        return nlohmann::json::parse(res.body(), nullptr, false);
    }

    // The fallback text tells a missing tag from one with empty content. name goes into the
    // pattern unescaped, so pass names without regex characters.
    static std::string meta(const std::string& html, const std::string& name) {
        std::smatch m;
        std::regex re("<meta name=\"" + name + "\" content=\"([^\"]*)\">");
        return std::regex_search(html, m, re) ? m[1].str() : "<none>";
    }

    // The subjects of the rows in page order.
    static std::vector<std::string> subjects(const std::string& html) {
        std::vector<std::string> out;
        std::regex re(R"(<bdi class="msg-subject[^"]*">(Message \d+)</bdi>)");
        for (std::sregex_iterator it(html.begin(), html.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
        return out;
    }

    test::TempDir dir_;
    config::Config cfg_;
    std::map<std::string, int64_t> labels_;
    std::shared_ptr<MailboxHandler> handler_ = MailboxHandler::embedded();
};

TEST_F(MailboxRoutes, PagingSortingAndTheSentinel) {
    seedInbox(60);
    // With asc stored as the preference, the cases can tell a missing sort, which follows it, from
    // an unknown word such as ASC, which gives desc.
    ASSERT_TRUE(
        db::updateUserSettingsNotifying(quillmar::test::currentDb(), kAnn, false, "", false, false, true, "asc"));
    // Sixty messages at 50 a page give 50, 10 and 0 rows. A page that is negative, not a number or
    // too large for 64 bits is read as page 1, while page 3 is kept and shown empty. The sentinel
    // appears when there is a further page to load.
    struct Case {
        const char* query;
        const char* page;
        const char* sort;
        const char* firstSubject;
        size_t rows;
        bool sentinel;
    } cases[] = {
        {"sort=desc", "1", "desc", "Message 60", 50, true},
        {"sort=ASC", "1", "desc", "Message 60", 50, true},  // only the exact word sorts oldest first
        {"", "1", "asc", "Message 1", 50, true},            // the stored preference
        {"sort=asc&page=2", "2", "asc", "Message 51", 10, false},
        {"sort=desc&page=-4", "1", "desc", "Message 60", 50, true},
        {"sort=desc&page=abc", "1", "desc", "Message 60", 50, true},
        {"sort=desc&page=3", "3", "desc", "", 0, false},
        {"sort=desc&page=99999999999999999999", "1", "desc", "Message 60", 50, true},
    };
    for (const auto& c : cases) {
        auto res = fragment("/mailbox/ann@example.com/inbox", c.query);
        ASSERT_EQ(res.status, 200) << c.query << res.body();
        EXPECT_EQ(res.headers.get("Content-Type"), "text/html; charset=utf-8");
        const auto& html = res.body();
        EXPECT_EQ(meta(html, "current-page"), c.page) << c.query;
        EXPECT_EQ(meta(html, "list-sort"), c.sort) << c.query;
        EXPECT_EQ(meta(html, "label-slug"), "inbox") << c.query;
        auto rows = subjects(html);
        EXPECT_EQ(rows.size(), c.rows) << c.query;
        if (c.rows) {
            EXPECT_EQ(rows.front(), c.firstSubject) << c.query;
        }
        EXPECT_EQ(html.find("infinite-scroll-sentinel") != std::string::npos, c.sentinel) << c.query;
        // The count is of the whole view, so it reads 60 on the empty page too.
        EXPECT_NE(html.find("60 messages"), std::string::npos) << c.query;
    }
}

TEST_F(MailboxRoutes, RowsShowReadStateSenderAndEscapedTexts) {
    int64_t unread = addMessage("<script>alert(1)</script>", 1, false, {"inbox", "work"}, false, "Bob \"B\" <b>");
    int64_t read = addMessage("Plain", 2, true);
    addMessage("To someone", 3, true, {"sent"});
    recount();
    auto html = fragment("/mailbox/ann@example.com/inbox").body();
    std::smatch m;
    // m points into html, so html is a named string that outlives the matches. The pattern ties
    // the class to the id and the read state. The class is msg-row for both rows, so the read
    // state shows in data-is-read.
    ASSERT_TRUE(std::regex_search(
        html, m,
        std::regex("class=\"([^\"]*)\" data-message-id=\"" + std::to_string(unread) + "\" data-is-read=\"false\"")));
    EXPECT_EQ(m[1].str(), "msg-row");
    ASSERT_TRUE(std::regex_search(
        html, m,
        std::regex("class=\"([^\"]*)\" data-message-id=\"" + std::to_string(read) + "\" data-is-read=\"true\"")));
    EXPECT_EQ(m[1].str(), "msg-row");
    EXPECT_EQ(html.find("<script>alert"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(html.find("Bob &#34;B&#34; &lt;b&gt;"), std::string::npos);
    EXPECT_NE(html.find(">work</span>"), std::string::npos);

    // The sent label names the first recipient and how many more.
    auto sent = fragment("/mailbox/ann@example.com/sent").body();
    EXPECT_NE(sent.find("To: Zed +1 more"), std::string::npos) << sent;
}

TEST_F(MailboxRoutes, EmptyStatesAndTheSearchList) {
    addMessage("Quarterly report", 1, false);
    addMessage("Lunch", 2, true);
    recount();
    // The inbox has its own words for an empty list. A query of two spaces finds nothing although
    // the inbox holds two messages: it is not treated as a request without a search.
    struct Case {
        const char* path;
        const char* query;
        const char* shows;
    } cases[] = {
        {"/mailbox/ann@example.com/spam", "", "Nothing here yet"},
        {"/mailbox/ann@example.com/inbox", "q=nosuchword", "Inbox Zero — great job!"},
        {"/mailbox/ann@example.com/inbox", "q=%20%20", "Inbox Zero — great job!"},  // no filter: no rows
        {"/mailbox/ann@example.com/inbox", "q=subject%3Areport", "Quarterly report"},
        {"/mailbox/ann@example.com/inbox", "q=subject%3Areport", "Clear search"},
    };
    for (const auto& c : cases) {
        auto res = fragment(c.path, c.query);
        ASSERT_EQ(res.status, 200) << c.path << "?" << c.query;
        EXPECT_NE(res.body().find(c.shows), std::string::npos) << c.path << "?" << c.query;
    }
    auto none = fragment("/mailbox/ann@example.com/inbox", "q=%20%20").body();
    EXPECT_NE(none.find("0 messages"), std::string::npos);
    EXPECT_EQ(meta(fragment("/mailbox/ann@example.com/inbox", "q=subject%3Areport").body(), "search-query"),
              "subject:report");
}

// The list drawn while a full sync runs says how far it has come, and every
// list carries the store's mark of its render for the event stream.
TEST_F(MailboxRoutes, AListDrawnDuringAFullSyncSaysHowFarItHasComeAndCarriesTheStoreMark) {
    // The handler's callback captures line by reference, so assigning to it changes what the next
    // draw() reports. No value means that no full sync runs.
    std::optional<SyncProgressLine> line;
    auto during = std::make_shared<MailboxHandler>(*web::loadTemplate("partials/mailbox_list.html"), nullptr,
                                                   [&](const std::string& email) -> std::optional<SyncProgressLine> {
                                                       return email == kAnn ? line : std::nullopt;
                                                   });
    // Draws the same list by either route, as a full page or as an htmx fragment, since both must
    // show the strip and the mark.
    auto draw = [&](bool asPage, const std::string& slug) {
        auto req = request("/mailbox/ann@example.com/" + slug, {}, !asPage);
        http::Response res;
        if (asPage) during->mailboxView(req, res);
        else during->messageListFragment(req, res);
        EXPECT_EQ(res.status, 200) << res.body();
        return std::string(res.body());
    };
    const std::string strip = "id=\"sync-progress\"";

    for (bool asPage : {true, false}) {
        // With both numbers at 0 the strip names the folder without a count. Further down, 120 and
        // 300 give "120 of 300", and a default line names no folder and speaks of the mailbox.
        line = SyncProgressLine{"INBOX", 0, 0};
        auto empty = draw(asPage, "inbox");
        EXPECT_EQ(meta(empty, "list-mark"), "0") << "nothing stored yet";
        EXPECT_NE(empty.find("Syncing INBOX — more mail is on its way"), std::string::npos) << empty;
        EXPECT_NE(empty.find("Your mail is on its way"), std::string::npos);
        EXPECT_EQ(empty.find("Inbox Zero"), std::string::npos) << "an inbox still arriving is not empty";
    }

    addMessage("Message 1", 1, false);
    // This message is in sent alone and is the newest. The inbox lists drawn below must still
    // carry its id.
    const int64_t newest = addMessage("Sent one", 2, true, {"sent"});
    recount();
    line = SyncProgressLine{"INBOX", 120, 300};
    for (bool asPage : {true, false}) {
        auto html = draw(asPage, "inbox");
        EXPECT_NE(html.find("Syncing INBOX: 120 of 300 — more mail is on its way"), std::string::npos) << html;
        EXPECT_EQ(meta(html, "list-mark"), std::to_string(newest)) << "the mailbox's newest id, of any view";
    }
    line = SyncProgressLine{};
    EXPECT_NE(draw(false, "work").find("Syncing your mailbox — more mail is on its way"), std::string::npos);

    line.reset();
    for (bool asPage : {true, false}) {
        auto html = draw(asPage, "inbox");
        EXPECT_EQ(html.find(strip), std::string::npos) << "no full sync runs";
        EXPECT_EQ(meta(html, "list-mark"), std::to_string(newest));
    }
    EXPECT_NE(draw(false, "spam").find("Nothing here yet"), std::string::npos);
}

TEST_F(MailboxRoutes, PathsAndFailuresOfThePageAndTheFragment) {
    seedInbox(2);
    // A path without the account is redirected to the one with it; 303 makes the browser follow
    // with GET.
    auto res = page("/mailbox/inbox");
    EXPECT_EQ(res.status, 303);
    EXPECT_EQ(res.headers.get("Location"), "/mailbox/ann@example.com/inbox");

    // An account path that ends in a slash opens the inbox as a page. The fragment request further
    // down has neither the slash nor a label and is refused with 400.
    res = page("/mailbox/ann@example.com/");
    ASSERT_EQ(res.status, 200) << res.body();
    EXPECT_NE(res.body().find("<html"), std::string::npos);
    EXPECT_NE(res.body().find("Message 2"), std::string::npos);
    EXPECT_NE(res.body().find("<meta name=\"label-slug\" content=\"inbox\">"), std::string::npos);

    // An unknown label is a page that is not there, shown inside the shell
    // with the way back.
    res = page("/mailbox/ann@example.com/no<such");
    EXPECT_EQ(res.status, 404);
    EXPECT_NE(res.body().find("no label &#34;no&lt;such&#34;"), std::string::npos) << res.body();
    EXPECT_NE(res.body().find("id=\"page-notice\""), std::string::npos) << res.body();
    EXPECT_NE(res.body().find("Label not found"), std::string::npos);
    EXPECT_NE(res.body().find("href=\"/mailbox/ann@example.com/inbox\""), std::string::npos);
    EXPECT_NE(res.body().find("id=\"label-tree-nav\""), std::string::npos);
    res = fragment("/mailbox/ann@example.com/nosuch");
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body(), "Error: label not found: nosuch");
    res = fragment("/mailbox/ann@example.com");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body(), "Bad request");

    auto req = request("/mailbox/ann@example.com/inbox");
    // An empty account counts as not signed in and is sent to the login page, even though
    // sessionEmail is still set.
    req.context.email = std::string();
    http::Response anon;
    handler_->mailboxView(req, anon);
    EXPECT_EQ(anon.status, 303);
    EXPECT_EQ(anon.headers.get("Location"), "/login");
}

// A list template that fails while it runs answers 500 with nothing of the
// list, so the shell swaps nothing in.
TEST_F(MailboxRoutes, AFailingTemplateAnswers500WithNothingOfTheList) {
    seedInbox(3);
    // The template prints three subjects before index 99 fails on a list of three. Output written
    // straight to the response would already hold rows, so this shows whether the handler holds it
    // back until rendering succeeds.
    const std::string broken =
        R"({{define "mailbox_content"}}<div id="message-list">{{range .Messages}}<div>{{.Subject}}</div>{{end}})"
        R"({{index .Messages 99}}</div>{{end}})";
    MailboxHandler failing(broken);
    auto req = request("/mailbox/ann@example.com/inbox", "", true);
    http::Response res;
    failing.messageListFragment(req, res);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body().find("message-list"), std::string::npos) << res.body();
    EXPECT_EQ(res.body().find("Message 1"), std::string::npos) << res.body();
    auto j = nlohmann::json::parse(res.body(), nullptr, false);
    ASSERT_TRUE(j.is_object()) << res.body();
    EXPECT_TRUE(j["error"].get<std::string>().starts_with("Template error: ")) << res.body();

    // An if without a condition does not parse. The constructor still returns, and the handler
    // answers the request with 500.
    MailboxHandler unparsable("{{define \"mailbox_content\"}}{{if}}{{end}}");
    http::Response res2;
    unparsable.messageListFragment(req, res2);
    EXPECT_EQ(res2.status, 500);

    // The full page renders the same way: its content view fails, the page is not sent.
    auto shell = buildShellTemplates(broken);
    ASSERT_TRUE(shell) << shell.error().message;
    MailboxHandler failingPage(broken, *shell);
    auto pageReq = request("/mailbox/ann@example.com/inbox");
    http::Response pageRes;
    failingPage.mailboxView(pageReq, pageRes);
    EXPECT_EQ(pageRes.status, 500);
    EXPECT_EQ(pageRes.body().find("<html"), std::string::npos);
}

TEST_F(MailboxRoutes, TheLiveListReadsNewerMessagesOfTheView) {
    int64_t a = addMessage("First", 1, true);
    int64_t b = addMessage("Second", 2, false, {"inbox", "work"});
    addMessage("Junk", 3, false, {"inbox", "spam"});
    addMessage("Old", 4, true, {"inbox"}, true);
    recount();

    // The order is newest first: Junk is at 0 and Second at 1. First is left out because its id is
    // afterId itself and the ids must lie above it.
    auto j = since("mailbox=inbox&afterId=" + std::to_string(a));
    ASSERT_EQ(j["count"], 2) << j.dump();  // the spam one is in the inbox label too; archived is left out
    EXPECT_EQ(j["messages"][1]["id"], b);
    const auto& second = j["messages"][1];
    EXPECT_EQ(second["subject"], "Second");
    EXPECT_EQ(second["fromName"], "Carol Jones");
    EXPECT_EQ(second["fromAddress"], "carol@example.com");
    EXPECT_EQ(second["internalDate"], "2024-01-03T09:00:00Z");
    EXPECT_EQ(second["isRead"], false);
    EXPECT_EQ(second["isSpam"], false);
    EXPECT_TRUE(second["spamScore"].is_null());
    ASSERT_EQ(second["labels"].size(), 2u);
    EXPECT_EQ(second["labels"][1],
              (nlohmann::json{{"id", labels_["work"]}, {"name", "work"}, {"slug", "work"}, {"color", "#3b82f6"}}));

    EXPECT_EQ(since("mailbox=&afterId=abc")["count"], 3);  // empty mailbox reads the inbox; bad id is 0
    // No rows gives null, not an empty array. The parsed object keeps its keys sorted, so dump()
    // puts count before messages whatever order the handler wrote.
    EXPECT_EQ(since("mailbox=inbox&afterId=999").dump(), R"({"count":0,"messages":null})");

    // A view that is not there is not found; the text is JSON-encoded,
    // whatever it holds.
    auto bad = since("mailbox=no%22such&afterId=0", 404);
    ASSERT_TRUE(bad.is_object());
    EXPECT_EQ(bad["error"], "label not found: no\"such");
    // A store that cannot answer is the server's fault.
    ASSERT_TRUE(db::poolIfConnected()->exec("ALTER TABLE labels RENAME TO labels_gone", {}));
    // With the table renamed the label lookup itself fails, which must not look like an unknown
    // label and its 404. The table gets its name back because the POST at the end reads the work
    // label again.
    EXPECT_TRUE(since("mailbox=work&afterId=0", 500).is_object());
    ASSERT_TRUE(db::poolIfConnected()->exec("ALTER TABLE labels_gone RENAME TO labels", {}));

    // In a POST the values have JSON types and a wrong one is refused, unlike the bad id in the
    // query above, which was read as 0. bodySize is set by hand, since request() makes a request
    // without a body.
    for (const char* body : {"", "[1]", R"({"afterId":"x"})", R"({"mailbox":5})"}) {
        auto req = request("/api/messages/since");
        req.method = "POST";
        req.body = body;
        req.bodySize = req.body.size();
        http::Response res;
        handler_->messagesSince(req, res);
        EXPECT_EQ(res.status, 400) << body;
        EXPECT_EQ(res.body(), "{\"error\":\"Bad request\"}\n") << body;
    }
    auto req = request("/api/messages/since");
    req.method = "POST";
    // An unknown field is ignored. Second is the one message with the work label.
    req.body = R"({"mailbox":"work","afterId":0,"extra":true})";
    req.bodySize = req.body.size();
    http::Response res;
    handler_->messagesSince(req, res);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(nlohmann::json::parse(res.body())["count"], 1);
}

// What the browser parses for a list: a mailbox shaped like a busy one (the
// system labels and twenty of the user's own in the sidebar, subjects of two
// to six words, three rows in ten with one or two labels of the user's, some
// with attachments, stars and spam scores). The shell with its first page
// stays under 60 KB of markup and a page swapped in (the next page, a
// search) under 30 KB.
TEST_F(MailboxRoutes, AFullListPageAndItsSwapsStayLight) {
    for (const char* slug : {"starred", "drafts", "all-mail", "trash"})
        labels_[slug] = exec("INSERT INTO labels (email, name, slug, color, is_system) VALUES (?, ?, ?, '#607d8b', 1)",
                             {kAnn, slug, slug});
    std::vector<std::string> own;
    for (int i = 0; i < 20; ++i) {
        own.push_back("project-" + std::to_string(i));
        labels_[own.back()] = exec("INSERT INTO labels (email, name, slug, color, is_system) VALUES (?, ?, ?, ?, 0)",
                                   {kAnn, "Project " + std::to_string(i), own.back(), "#6b7280"});
    }
    const char* words[] = {"invoice", "quarterly", "newsletter", "security", "shipping", "roadmap", "feedback"};
    for (int i = 1; i <= 120; ++i) {
        std::string subject;
        // The words are taken 3 apart from a list of 7, so up to six do not repeat: message 1 gets
        // "quarterly shipping invoice". Of 35 messages in a row 20 contain newsletter, which makes
        // 60 among the first 105 and fills a search page of 50.
        for (int w = 0; w < 2 + i % 5; ++w) subject += std::string(w ? " " : "") + words[(i + w * 3) % 7];
        std::vector<std::string> labels{"inbox"};
        // Messages whose number ends in 0, 1 or 2 get a label of the user's, and those ending in 0
        // a second one. Message 10 gets project-10 and project-17.
        if (i % 10 < 3) labels.push_back(own[i % 20]);
        if (i % 10 == 0) labels.push_back(own[(i + 7) % 20]);
        int64_t id = addMessage(subject, i, i % 4 != 0, labels, false, "Sender " + std::to_string(100 + i));
        exec("UPDATE messages SET has_attachments = ?, from_address = ? WHERE id = ?",
             {i % 10 == 0, "sender" + std::to_string(100 + i) + "@example" + std::to_string(i % 40) + ".test", id});
        if (i % 20 == 0) exec("UPDATE message_flags SET is_starred = 1 WHERE message_id = ?", {id});
        // Messages ending in 5 get scores that cycle through 5, 0 and 10, and is_spam is set from
        // 8 up: message 25 scores 10. They keep the inbox label, so they still fill its pages.
        if (i % 10 == 5)
            exec("INSERT INTO spam_scores (email, message_id, score, is_spam, reasons) VALUES (?, ?, ?, ?, '[]')",
                 {kAnn, id, i % 15, i % 15 >= 8});
    }
    recount();

    // Counts rows by their id attribute, since subjects() knows just the "Message N" form. The
    // search restarts one character on, so a match is not found twice.
    auto rowsOf = [](const std::string& html) {
        size_t n = 0;
        for (size_t at = html.find("data-message-id=\""); at != std::string::npos;
             at = html.find("data-message-id=\"", at + 1))
            ++n;
        return n;
    };
    auto inbox = page("/mailbox/ann@example.com/inbox");
    ASSERT_EQ(inbox.status, 200) << inbox.body();
    EXPECT_EQ(rowsOf(inbox.body()), 50u);
    // Every full page carries the whole stylesheet inline, so that it needs
    // no second request: the budget is the page's own markup.
    std::string markup = inbox.body();
    // Cuts out the first style block with both its tags; 8 is the length of the closing tag.
    // Without a style block the whole page is measured.
    if (auto open = markup.find("<style>"); open != std::string::npos) {
        auto close = markup.find("</style>", open);
        ASSERT_NE(close, std::string::npos);
        markup.erase(open, close + 8 - open);
    }
    EXPECT_LE(markup.size(), 60u * 1024) << "the inbox document beside its stylesheet";

    // With 120 messages page 2 is still full, so all three swaps are measured with 50 rows against
    // 30 * 1024 = 30720 bytes.
    struct Case {
        const char* what;
        const char* query;
        size_t rows;
    } swaps[] = {
        {"page 2", "page=2", 50},
        {"a search", "q=newsletter", 50},
        {"the first page alone", "", 50},
    };
    for (const auto& c : swaps) {
        auto res = fragment("/mailbox/ann@example.com/inbox", c.query);
        ASSERT_EQ(res.status, 200) << c.what;
        EXPECT_EQ(rowsOf(res.body()), c.rows) << c.what;
        EXPECT_LE(res.body().size(), 30u * 1024) << c.what;
    }
}

TEST_F(MailboxRoutes, TheSearchAnswer) {
    seedInbox(3);
    auto call = [&](const std::string& query) {
        auto req = request("/api/search", query);
        http::Response res;
        handler_->searchAPI(req, res);
        EXPECT_EQ(res.status, 200) << res.body();
        return res.body();
    };
    // A blank search is answered without rows, as in the list: messages is null and not an empty
    // array. The text is compared whole, so key order and the final line break count too.
    EXPECT_EQ(call("q=%20"), "{\"messages\":null,\"page\":1,\"per_page\":50,\"total\":0}\n");
    // Newest first whatever the sort parameter says.
    auto j = nlohmann::json::parse(call("q=subject%3Amessage&sort=asc&page=0"));
    EXPECT_EQ(j["total"], 3);
    EXPECT_EQ(j["page"], 1);
    ASSERT_EQ(j["messages"].size(), 3u);
    EXPECT_EQ(j["messages"][0]["subject"], "Message 3");
}

}  // namespace
}  // namespace quillmar::handlers
