/*
 * Calls the ContactsHandler methods directly, with hand-built requests, against a database that is
 * set up anew before each test and closed after it. One fixture fills that database with contacts
 * for two users and asks only for autocomplete suggestions; the other starts with users but no
 * contacts and exercises the page, sidebar, contact and label routes. Requests are signed in as
 * Ann, and Bob's rows are there to surface in an answer if a query ever stops filtering by owner.
 * Rows go in through the db functions, a handler answers, and the test then checks the status, the
 * body text and sometimes the stored row.
 */
#include "db/contacts.h"
#include "db/db_fixture.h"
#include "db/handle.h"
#include "server/handlers/contacts.h"
#include "server/middleware/context.h"
#include "support/support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quillmar::handlers {
namespace {

using nlohmann::json;

constexpr const char* kAnn = "ann@example.com";
constexpr const char* kBob = "bob@example.com";

class ContactsAutocomplete : public ::testing::Test {
protected:
    // connectFresh has to come first, since the inserts dereference the pool without a check. The
    // users go in before the contacts they own. A failed ASSERT leaves SetUp early, and gtest then
    // skips the test body.
    void SetUp() override {
        test::connectFresh({"sqlite"}, cfg_, dir_);
        for (auto who : {kAnn, kBob})
            ASSERT_TRUE(db::poolIfConnected()->exec("INSERT INTO users (email) VALUES (?)", {who}));
        // Twelve team members, so that the limit shows; names sort as numbered.
        for (int i = 1; i <= 12; ++i) add(kAnn, fmt::format("m{:02}@team.test", i), fmt::format("Member {:02}", i));
        // The only row of Ann's that "Mary", "MAJOR" or "corp.te" can match, so those queries have
        // exactly one right answer.
        add(kAnn, "boss@corp.test", "Mary Major");
        // It has no name and its company is Acme, so "quill" can find it only by address, while
        // "Acme" shows that the company is left out of the search.
        add(kAnn, "quill@other.test", "", "Acme");
        add(kBob, "bob-quill@other.test", "Mary Bob");
        // "Member 00" sorts before "Member 01". Without the owner filter this row would head the
        // answer to "team" and push m10 out of the ten.
        add(kBob, "m99@team.test", "Member 00");
    }
    // TearDown also runs when SetUp failed, so there may be no pool to close. The close comes
    // before dir_ is destroyed, as members go only after TearDown.
    void TearDown() override {
        if (auto p = db::poolIfConnected()) p->close();
    }

    // The ASSERT returns from this helper alone. SetUp carries on with the next row, but gtest has
    // the failure on record and does not run the test body.
    void add(const char* owner, const std::string& address, const std::string& name, const std::string& company = "") {
        auto id = db::createContact(*db::poolIfConnected(), owner, {address, name, company, "", ""});
        ASSERT_TRUE(id) << id.error().message;
    }

    // The query must arrive already percent-encoded, as it is copied unchanged into rawQuery and
    // target. Setting context.email stands in for the sign-in step that a direct call bypasses; it
    // decides whose contacts are searched.
    http::Response suggest(const std::string& query) {
        http::Request req;
        req.method = "GET";
        req.path = req.rawPath = "/api/contacts/autocomplete";
        req.rawQuery = query;
        req.target = req.path + "?" + query;
        req.context.email = std::string(kAnn);
        http::Response res;
        handler_.autocomplete(req, res);
        return res;
    }

    // Keeps the order of the answer, so comparing with the wanted list checks sorting as well as
    // membership. An entry without the key gives an empty string, which shows up as a mismatch
    // rather than an exception.
    static std::vector<std::string> addresses(const json& list) {
        std::vector<std::string> out;
        for (const auto& c : list) out.push_back(c.value("contact_email", ""));
        return out;
    }

    config::Config cfg_;
    test::TempDir dir_;
    ContactsHandler handler_{nullptr, nullptr};
};

TEST_F(ContactsAutocomplete, MatchesOwnContactsByNameOrAddress) {
    // Holds m01 to m10 in name order. m11 and m12 match "team" too, so the case passes only if the
    // answer stops at ten and keeps the lowest names.
    std::vector<std::string> team;
    for (int i = 1; i <= 10; ++i) team.push_back(fmt::format("m{:02}@team.test", i));
    struct Case {
        const char* query;
        std::vector<std::string> want;
    } cases[] = {
        {"q=Mary", {"boss@corp.test"}},      // by name; Bob's "Mary Bob" is not Ann's
        {"q=corp.te", {"boss@corp.test"}},   // by address
        {"q=MAJOR", {"boss@corp.test"}},     // regardless of case
        {"q=quill", {"quill@other.test"}},   // Bob's address holds it too
        {"q=team", team},                    // ten of twelve, by name
        {"q=%20Major", {"boss@corp.test"}},  // the text as given, blank included
    };
    for (const auto& c : cases) {
        auto res = suggest(c.query);
        EXPECT_EQ(res.status, 200) << c.query;
        EXPECT_EQ(std::string(res.headers.get("Content-Type")), "application/json") << c.query;
        // With exceptions switched off, a body that is not JSON parses to a discarded value. That
        // value is no array, so the next check fails and prints the body instead of the test
        // ending in a throw.
        auto list = json::parse(res.body(), nullptr, false);
        ASSERT_TRUE(list.is_array()) << c.query << ": " << res.body();
        EXPECT_EQ(addresses(list), c.want) << c.query;
        for (const auto& contact : list) {
            // "email" is the owner of the contact, not its address, which is in "contact_email".
            EXPECT_EQ(contact.value("email", ""), kAnn);
            EXPECT_FALSE(contact.contains("labels"));
        }
    }

    auto one = json::parse(suggest("q=Mary").body());
    EXPECT_EQ(one[0].value("contact_name", ""), "Mary Major");
    // The fallback is the opposite of the wanted value, so a missing is_user fails the check
    // instead of passing as false.
    EXPECT_EQ(one[0].value("is_user", true), false);
}

// Tells two empty answers apart. A search that ran and matched nothing gives "null" with a
// newline, while an empty or absent q gives "[]" without one. Bodies are compared as raw text
// because parsing would hide the newline.
TEST_F(ContactsAutocomplete, NothingToSuggest) {
    struct Case {
        const char* query;
        const char* body;
    } cases[] = {
        {"q=nobody", "null\n"},
        {"q=Acme", "null\n"},  // the company is not searched
        {"q=Bob", "null\n"},   // only another user's contact matches
        {"q=", "[]"},
        {"", "[]"},
        // A NUL is a character no address or name holds: it matches nothing,
        // on an engine that would read the pattern only up to it too.
        {"q=%00", "null\n"},
        {"q=Mary%00", "null\n"},
        {"q=%00Mary", "null\n"},
    };
    for (const auto& c : cases) {
        auto res = suggest(c.query);
        EXPECT_EQ(res.status, 200) << c.query;
        EXPECT_EQ(res.body(), c.body) << c.query;
    }
}

// With its tables gone the lookup fails, yet the client still gets status 200 and the same "[]" as
// for an empty query. Only the log tells the two apart, so the capture has to exist before the
// request is made.
TEST_F(ContactsAutocomplete, AStoreFailureSuggestsNothingAndIsLogged) {
    test::LogCapture log;
    ASSERT_TRUE(db::poolIfConnected()->exec("DROP TABLE contact_label_map", {}));
    ASSERT_TRUE(db::poolIfConnected()->exec("DROP TABLE contacts", {}));
    auto res = suggest("q=Mary");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body(), "[]");
    EXPECT_TRUE(log.contains("[contacts] ann@example.com: autocomplete: "))
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
}

// The routes of the contacts page, called as the router calls them.
class ContactsRoutes : public ::testing::Test {
protected:
    // Adds users only. Tests count rows exactly, such as "3 contacts", so each one must create
    // every contact and label it expects to see.
    void SetUp() override {
        test::connectFresh({"sqlite"}, cfg_, dir_);
        for (auto who : {kAnn, kBob})
            ASSERT_TRUE(db::poolIfConnected()->exec("INSERT INTO users (email) VALUES (?)", {who}));
    }
    void TearDown() override {
        if (auto p = db::poolIfConnected()) p->close();
    }

    using Method = void (ContactsHandler::*)(http::Request&, http::Response&);

    // Builds a request and runs one handler method on it, with Ann as both the signed-in user and
    // the mailbox owner. A null contentType or hx leaves that header out, whereas an empty hx
    // sends the header with an empty value; the fragment test relies on that difference.
    http::Response call(Method m, const std::string& query = {}, const std::string& body = {},
                        const char* contentType = "application/json", const char* hx = nullptr) {
        http::Request req;
        // The HTTP method follows from the body. That is why the delete cases below pass "{}"
        // although their id is in the query: it turns them into POST requests.
        req.method = body.empty() ? "GET" : "POST";
        req.path = req.rawPath = "/contacts";
        req.rawQuery = query;
        req.target = req.path + (query.empty() ? "" : "?" + query);
        req.body = body;
        req.bodySize = body.size();
        if (!body.empty() && contentType) req.headers.set("Content-Type", contentType);
        if (hx) req.headers.set("HX-Request", hx);
        req.context.email = std::string(kAnn);
        req.context.sessionEmail = std::string(kAnn);
        http::Response res;
        ((*handler_).*m)(req, res);
        return res;
    }

    // Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one. On failure the result is 0, and the test goes on with that id.
    int64_t add(const char* owner, const std::string& address, const std::string& name, const std::string& notes = "") {
        auto id = db::createContact(*db::poolIfConnected(), owner, {address, name, "", "", notes});
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(0);
    }

    // The slug is given by the caller and stored as passed, so a test can choose a name and slug
    // that differ, as "Work <team>" and "work-team" do.
    int64_t label(const char* owner, const std::string& name, const std::string& slug) {
        auto id = db::createContactLabel(*db::poolIfConnected(), owner, name, slug, "#22c55e");
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(0);
    }

    // Sends HX-Request with exactly "true", the one value that the tests show to yield the bare
    // list instead of the whole page.
    std::string fragment(const std::string& query = {}) {
        auto res = call(&ContactsHandler::page, query, {}, nullptr, "true");
        EXPECT_EQ(res.status, 200) << res.body();
        EXPECT_EQ(std::string(res.headers.get("Content-Type")), "text/html; charset=utf-8");
        return res.body();
    }

    config::Config cfg_;
    test::TempDir dir_;
    std::shared_ptr<ContactsHandler> handler_ = ContactsHandler::embedded(nullptr);
};

// The cases share one database and run in table order. "Clients" must be created before "clients "
// can clash with it, which also shows that case and trailing blanks do not make a new label. Ids
// belonging to Bob answer 404, just as if they did not exist.
TEST_F(ContactsRoutes, ChangesAnswerWithTheirStatusAndWords) {
    int64_t mine = add(kAnn, "amy@example.test", "Amy");
    int64_t theirs = add(kBob, "zed@example.test", "Zed");
    int64_t theirLabel = label(kBob, "Work", "work");
    // Ids are turned into text once, to be glued into JSON bodies and queries. A body needs them
    // as bare numbers: the case that puts quotes around the id expects 400.
    const auto m = std::to_string(mine), t = std::to_string(theirs), tl = std::to_string(theirLabel);
    struct Case {
        Method method;
        std::string query, body;
        int status;
        std::string answer;  // the whole body, or a prefix ending in '*'
    } cases[] = {
        {&ContactsHandler::create, "", R"({"contact_email":"kim@example.test","contact_name":"Kim"})", 200,
         R"({"id":*)"},
        {&ContactsHandler::create, "", R"({"contact_name":"Kim"})", 400, "{\"error\":\"Email required\"}\n"},
        {&ContactsHandler::create, "", R"({"contact_email":"Kim <kim@x.test>"})", 400,
         "{\"error\":\"Invalid email address\"}\n"},
        {&ContactsHandler::create, "", R"({"contact_email":"amy@example.test"})", 409,
         "{\"error\":\"Contact already exists\"}\n"},
        {&ContactsHandler::create, "", R"({"contact_email":7})", 400, "{\"error\":\"Invalid request\"}\n"},
        {&ContactsHandler::create, "", R"(["amy@example.test"])", 400, "{\"error\":\"Invalid request\"}\n"},
        {&ContactsHandler::create, "", "not json", 400, "{\"error\":\"Invalid request\"}\n"},
        {&ContactsHandler::update, "", R"({"id":)" + m + R"(,"phone":"+1 5"})", 200, "{\"success\":true}\n"},
        {&ContactsHandler::update, "", R"({"id":")" + m + R"("})", 400, "{\"error\":\"Invalid request\"}\n"},
        {&ContactsHandler::update, "", R"({"id":)" + t + R"(,"contact_name":"Evil"})", 404,
         "{\"error\":\"Contact not found\"}\n"},
        {&ContactsHandler::remove, "id=abc", "{}", 400, "{\"error\":\"Invalid ID\"}\n"},
        {&ContactsHandler::remove, "id=", "{}", 400, "{\"error\":\"Invalid ID\"}\n"},
        {&ContactsHandler::remove, "id=1.5", "{}", 400, "{\"error\":\"Invalid ID\"}\n"},
        {&ContactsHandler::remove, "id=" + t, "{}", 404, "{\"error\":\"Contact not found\"}\n"},
        {&ContactsHandler::get, "id=" + t, "", 404, "{\"error\":\"Contact not found\"}\n"},
        {&ContactsHandler::get, "id=x", "", 400, "{\"error\":\"Invalid ID\"}\n"},
        {&ContactsHandler::createLabel, "", R"({"name":"Clients"})", 200, R"({"id":*)"},
        {&ContactsHandler::createLabel, "", R"({"name":"clients "})", 409, "{\"error\":\"Label already exists\"}\n"},
        {&ContactsHandler::createLabel, "", R"({"color":"#ef4444"})", 400, "{\"error\":\"Name required\"}\n"},
        {&ContactsHandler::deleteLabel, "id=" + tl, "{}", 404, "{\"error\":\"Label not found\"}\n"},
        {&ContactsHandler::addLabel, "", R"({"contact_id":)" + m + R"(,"label_id":)" + tl + "}", 404,
         "{\"error\":\"Label not found\"}\n"},
        {&ContactsHandler::addLabel, "", R"({"contact_id":"1","label_id":2})", 400,
         "{\"error\":\"Invalid request\"}\n"},
        {&ContactsHandler::removeLabel, "", R"({"contact_id":)" + t + R"(,"label_id":)" + tl + "}", 404,
         "{\"error\":\"Contact not found\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query + " " + c.body);
        auto res = call(c.method, c.query, c.body);
        EXPECT_EQ(res.status, c.status);
        // New ids are not known in advance, so a trailing star asks for a prefix match: {"id":*
        // accepts any body that starts with {"id": and everything else must match in full.
        if (c.answer.ends_with('*'))
            EXPECT_TRUE(res.body().starts_with(c.answer.substr(0, c.answer.size() - 1))) << res.body();
        else EXPECT_EQ(res.body(), c.answer);
    }
    // A body not labelled as JSON is refused: a cross-site form cannot label it so.
    auto plain = call(&ContactsHandler::create, "", R"({"contact_email":"pat@example.test"})", "text/plain");
    EXPECT_EQ(plain.status, 400);

    auto zed = db::getContact(*db::poolIfConnected(), kBob, theirs);
    // Two checks in one: the first operand says that the query worked, the second that it found a
    // row. Reading the contact needs both.
    ASSERT_TRUE(zed && *zed);
    // Read from the database as Bob, since a 404 alone would not prove that Ann's attempt to
    // rename the contact to "Evil" left it unchanged.
    EXPECT_EQ((*zed)->contactName, "Zed");
    auto amy = db::getContact(*db::poolIfConnected(), kAnn, mine);
    ASSERT_TRUE(amy && *amy);
    EXPECT_EQ((*amy)->phone, "+1 5");
    EXPECT_EQ((*amy)->contactName, "Amy");  // left out of the update, kept
}

TEST_F(ContactsRoutes, ReadingOneContactGivesItsNotes) {
    int64_t id = add(kAnn, "amy@example.test", "Amy", "likes <b>tea</b>");
    auto res = call(&ContactsHandler::get, "id=" + std::to_string(id));
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(std::string(res.headers.get("Content-Type")), "application/json");
    auto j = json::parse(res.body());
    EXPECT_EQ(j.value("notes", ""), "likes <b>tea</b>");
    EXPECT_EQ(j.value("contact_email", ""), "amy@example.test");
    EXPECT_EQ(res.body().find('<'), std::string::npos);  // written as \u003c
}

// Builds up in stages, and the order matters: the empty-list text needs no contacts, the counts of
// 3 and 1 need the small set, and paging needs the 50 rows added last.
TEST_F(ContactsRoutes, TheListShowsRowsFiltersAndThePageAsked) {
    EXPECT_NE(fragment().find("No contacts found. Contacts are added automatically from sent/received mail, or "
                              "click + Contact to add one manually."),
              std::string::npos);

    int64_t amy = add(kAnn, "amy@example.test", "Amy Pond");
    add(kAnn, "anon@example.test", "");
    add(kAnn, "evil@example.test", "<img src=x onerror=alert(1)>");
    add(kBob, "bobs@example.test", "Bob's friend");
    int64_t work = label(kAnn, "Work", "work");
    ASSERT_TRUE(db::addLabelToContact(*db::poolIfConnected(), kAnn, amy, work));

    auto all = fragment();
    EXPECT_NE(all.find("3 contacts"), std::string::npos);
    EXPECT_NE(all.find("data-contact-id=\"" + std::to_string(amy) + "\""), std::string::npos);
    // "Amy Pond" gives A and P, the first letters of her two names.
    EXPECT_NE(all.find(">AP<"), std::string::npos);  // the initials badge
    EXPECT_NE(all.find("(no name)"), std::string::npos);
    EXPECT_EQ(all.find("<img src=x"), std::string::npos);
    // Checking that the raw tag is absent would also pass if the name were dropped altogether.
    // Finding the escaped form proves that it is shown as text.
    EXPECT_NE(all.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    EXPECT_EQ(all.find("bobs@example.test"), std::string::npos);
    EXPECT_NE(all.find("data-clabel-slug=\"work\""), std::string::npos);
    EXPECT_NE(all.find("id=\"contact-label-dropdown-" + std::to_string(amy) + "\""), std::string::npos);
    EXPECT_EQ(all.find("— filtered"), std::string::npos);
    // Three contacts fit on one page, so no pager is drawn.
    EXPECT_EQ(all.find("contacts-pager"), std::string::npos);

    auto searched = fragment("q=pond");
    // The wording does not change for a single row, hence "1 contacts".
    EXPECT_NE(searched.find("1 contacts"), std::string::npos);
    EXPECT_NE(searched.find("— filtered: \"pond\""), std::string::npos) << searched;
    EXPECT_NE(searched.find(">clear</a>"), std::string::npos);
    EXPECT_NE(fragment("q=nobody").find("No contacts found."), std::string::npos);
    EXPECT_NE(fragment("q=%00").find("No contacts found."), std::string::npos);

    // The query carries the slug "work", while the heading shows the label's name, "Work".
    auto labelled = fragment("label=work");
    EXPECT_NE(labelled.find("1 contacts"), std::string::npos);
    EXPECT_NE(labelled.find("— label: Work"), std::string::npos);
    EXPECT_EQ(labelled.find("anon@example.test"), std::string::npos);

    // 3 + 50 makes 53 contacts, which the page size splits in two. The name "zz" keeps the new
    // rows behind Amy, so she stays on the first page.
    for (int i = 0; i < 50; ++i) add(kAnn, "p" + std::to_string(100 + i) + "@example.test", "zz");
    // Zero, negative, non-numeric and absent page numbers all fall back to page 1.
    for (const char* q : {"page=0", "page=-3", "page=abc", ""}) {
        auto first = fragment(q);
        EXPECT_NE(first.find("amy@example.test"), std::string::npos) << q;
        EXPECT_NE(first.find("Page 1 of 2"), std::string::npos) << q;
    }
    auto second = fragment("page=2&q=example");
    EXPECT_EQ(second.find("amy@example.test"), std::string::npos);
    // The pager link has to carry the search along, or going back a page would silently drop the
    // filter.
    EXPECT_NE(second.find("href=\"/contacts?page=1&q=example\""), std::string::npos) << second;
    // A page past the end is not pulled back to the last one: the list is empty, but the total
    // still counts all 53.
    auto beyond = fragment("page=7");
    EXPECT_NE(beyond.find("53 contacts"), std::string::npos);
    EXPECT_NE(beyond.find("No contacts found."), std::string::npos);
}

TEST_F(ContactsRoutes, OnlyTheExactHeaderGetsTheFragment) {
    int64_t amy = add(kAnn, "amy@example.test", "Amy");
    int64_t work = label(kAnn, "Work <team>", "work-team");
    ASSERT_TRUE(db::addLabelToContact(*db::poolIfConnected(), kAnn, amy, work));
    // The cast is needed because the element type of a braced list is deduced, and a bare nullptr
    // does not have the type of the other entries. It stands for a request without the header.
    for (const char* hx : {"True", "1", "", static_cast<const char*>(nullptr)}) {
        auto res = call(&ContactsHandler::page, "", {}, nullptr, hx);
        ASSERT_EQ(res.status, 200) << res.body();
        const auto& html = res.body();
        EXPECT_NE(html.find("<html"), std::string::npos) << (hx ? hx : "none");
        EXPECT_NE(html.find("id=\"contacts-sidebar-wrap\""), std::string::npos);
        EXPECT_NE(html.find("href=\"/contacts?label=work-team\""), std::string::npos);
        EXPECT_NE(html.find("Work &lt;team&gt;"), std::string::npos);
        EXPECT_NE(html.find("amy@example.test"), std::string::npos);
        // Stops at the dot so that the rest of the script's file name may vary.
        EXPECT_NE(html.find("/static/js/contacts."), std::string::npos);
    }
    EXPECT_EQ(fragment().find("<html"), std::string::npos);
}

TEST_F(ContactsRoutes, TheSidebarListsLabelsWithTheirCounts) {
    int64_t amy = add(kAnn, "amy@example.test", "Amy");
    int64_t work = label(kAnn, "Work", "work");
    label(kAnn, "Home", "home");
    label(kBob, "Secret", "secret");
    ASSERT_TRUE(db::addLabelToContact(*db::poolIfConnected(), kAnn, amy, work));
    auto res = call(&ContactsHandler::sidebarFragment);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(std::string(res.headers.get("Content-Type")), "text/html; charset=utf-8");
    const auto& html = res.body();
    EXPECT_NE(html.find("id=\"contacts-label-nav\""), std::string::npos);
    EXPECT_NE(html.find("All Contacts"), std::string::npos);
    EXPECT_NE(html.find("data-clabel-id=\"" + std::to_string(work) + "\""), std::string::npos);
    EXPECT_NE(html.find("data-clabel-count=\"1\""), std::string::npos);
    EXPECT_NE(html.find("data-clabel-count=\"0\""), std::string::npos);
    // Work was created first, so this order is not that of creation. If "Home" were missing, find
    // would return npos, the largest value, and the check would fail as well.
    EXPECT_LT(html.find("Home"), html.find("Work"));
    EXPECT_EQ(html.find("Secret"), std::string::npos);
}

}  // namespace
}  // namespace quillmar::handlers
