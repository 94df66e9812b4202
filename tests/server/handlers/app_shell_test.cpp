/*
 * Renders the page shell around tiny content templates and searches the HTML for exact fragments.
 * A test fills a PageRecord, builds a request that says who is signed in and whose mailbox is
 * open, and renders both against a database with three users. Some tests call shellInputsOf alone
 * to see which fields of a record a page kind lets through, and the last one renders the embedded
 * templates. Many expected strings hold whole attributes, so a changed class list or attribute
 * order in the shell fails them.
 */
#include "server/handlers/app_shell.h"
#include "support/current_db.h"

#include "config/config.h"
#include "db/connect.h"
#include "db/delegations.h"
#include "db/handle.h"
#include "db/saved_searches.h"
#include "db/users.h"
#include "support/support.h"

#include "web/embedded.h"
#include "web/template_loader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

using namespace quillmar;
using handlers::PageKind;
using handlers::PageRecord;

namespace {

// The parent is the id of another label in the same record, which is how the tests build a nested
// tree. The colour is the same for all labels.
models::Label label(int64_t id, std::string name, std::string slug, int unread = 0,
                    std::optional<int64_t> parent = std::nullopt, bool system = false) {
    models::Label l;
    l.id = id;
    l.name = std::move(name);
    l.slug = std::move(slug);
    l.color = "#112233";
    l.isSystem = system;
    l.parentID = parent;
    l.unreadCount = unread;
    return l;
}

// Every content view prints its own name and the record's Marker.
// The page's data block, as the core script reads it: JSON or a failure.
nlohmann::json pageData(const std::string& html) {
    // The tag has to match to the letter, attribute order included; otherwise the caller gets a
    // JSON null.
    const std::string open = R"(<script type="application/json" id="qm-page-data">)";
    auto from = html.find(open);
    if (from == std::string::npos) return nlohmann::json();
    from += open.size();
    auto to = html.find("</script>", from);
    // With exceptions turned off, broken JSON gives a discarded value. is_object() is false for
    // that and for the null above, so callers need one check. The block ends at the first closing
    // script tag, so a label name that contained one unescaped would cut the JSON short and show
    // up as a failure.
    return nlohmann::json::parse(html.substr(from, to - from), nullptr, false);
}

// Writes nine one-line templates, such as a paragraph reading "notes_content" followed by the
// marker. The name in the output tells a test which view the shell picked, without depending on
// the real content markup.
std::string contentViews() {
    std::string out;
    for (const char* name :
         {"mailbox_content", "message_content", "settings_content", "contacts_content", "calendar_content",
          "filters_content", "delegates_content", "outbox_content", "notes_content"})
        out += std::string("{{define \"") + name + "\"}}<p id=\"view\">" + name + " {{.Marker}}</p>{{end}}\n";
    return out;
}

// The markup of one label-tree node, up to the next node.
std::string nodeOf(const std::string& html, const std::string& slug) {
    // The closing quote is part of the search, so work does not match work-reports. An unknown
    // slug gives an empty string, in which no fragment is found.
    auto at = html.find("data-slug=\"" + slug + "\"");
    if (at == std::string::npos) return {};
    // The next label-node class after the slug has to belong to the following node, or the piece
    // would be cut too early. For the last node the piece runs to the end of the page.
    auto next = html.find("class=\"label-node\"", at);
    return html.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

class AppShell : public ::testing::Test {
protected:
    // A failed ASSERT in here makes googletest skip the test body, so the tests can use templates_
    // without checking it. Bob gets an empty display name, which the delegation test relies on.
    void SetUp() override {
        cfg_.dbName = "sqlite";
        cfg_.sqlitePath = dir_.file("quillmar.db");
        auto r = db::connect(cfg_);
        ASSERT_TRUE(r) << r.error().message;
        // Naming std::pair for the first entry gives the list its element type; with bare braces
        // alone it could not be deduced.
        for (const auto& [email, name] :
             {std::pair{"ann@example.com", "Ann"}, {"bob@example.com", ""}, {"cy@example.com", "Cy Young"}}) {
            auto u = db::createUser(quillmar::test::currentDb(), email, name, "", false);
            ASSERT_TRUE(u) << u.error().message;
        }
        auto t = handlers::buildShellTemplates(contentViews());
        ASSERT_TRUE(t) << t.error().message;
        templates_ = *t;
    }
    void TearDown() override {
        if (auto pool = db::poolIfConnected()) pool->close();
    }

    // The email is the mailbox on show and the session is the person signed in. They differ only
    // in the delegation test.
    static http::Request request(const std::string& email, const std::string& session, bool admin = false) {
        http::Request req;
        req.method = "GET";
        req.context.email = email;
        req.context.sessionEmail = session;
        req.context.isAdmin = admin;
        return req;
    }

    // Uses the fixture's templates. Tests that need other ones call the render functions
    // themselves.
    http::Response render(http::Request req, std::string_view view, const PageRecord& record) {
        http::Response res;
        handlers::renderAppShellWith(quillmar::test::currentDb(), *templates_, req, res, view, record);
        return res;
    }

    test::TempDir dir_;
    config::Config cfg_;
    std::shared_ptr<const handlers::ShellTemplates> templates_;
};

TEST_F(AppShell, ViewNameChoosesTheContentAndTheSidebar) {
    struct Case {
        std::string view;
        std::string content;
        std::string placeholder;
        std::string icon;
    };
    const std::string mail = "Search mail (from:john, label:unread, is:starred)";
    // A view name the shell does not know falls back to the mailbox. Seven rows share the mail
    // search text and icon, while notes, calendar and contacts each have their own.
    const Case cases[] = {
        {"mailbox", "mailbox_content", mail, "/static/favicon.svg"},
        {"no-such-view", "mailbox_content", mail, "/static/favicon.svg"},
        {"message", "message_content", mail, "/static/favicon.svg"},
        {"outbox", "outbox_content", mail, "/static/favicon.svg"},
        {"filters", "filters_content", mail, "/static/favicon.svg"},
        {"settings", "settings_content", mail, "/static/favicon.svg"},
        {"delegates", "delegates_content", mail, "/static/favicon.svg"},
        {"notes", "notes_content", "Search notes...", "/static/notes-favicon.svg"},
        {"calendar", "calendar_content", "Search calendar...", "/static/calendar-favicon.svg"},
        {"contacts", "contacts_content", "Search contacts...", "/static/contacts-favicon.svg"},
    };
    for (const auto& c : cases) {
        // The kind keeps its default in every row, so the view name alone accounts for the
        // differences.
        PageRecord rec;
        // The marker holds markup characters, so the match below also proves that content data is
        // escaped: <b>& has to come out as &lt;b&gt;&amp;.
        rec.data = tmpl::Value::map({{"Marker", "<b>&"}});
        auto res = render(request("ann@example.com", "ann@example.com"), c.view, rec);
        const auto& html = res.body();
        ASSERT_EQ(res.status, 200) << c.view << ": " << html;
        EXPECT_EQ(res.headers.get("Content-Type"), "text/html; charset=utf-8");
        // The fragment runs from the opening main tag to the closing one, so nothing but the
        // chosen view may stand between them.
        EXPECT_NE(html.find("<main id=\"main-content\" class=\"min-w-0 flex-1 overflow-y-auto\"><p id=\"view\">" +
                            c.content + " &lt;b&gt;&amp;</p></main>"),
                  std::string::npos)
            << c.view;
        EXPECT_NE(html.find("placeholder=\"" + c.placeholder + "\""), std::string::npos) << c.view;
        // The page carries the icon itself as a data URL, not a link to its path, so the expected
        // text is built from the same asset.
        auto icon = web::dataURL(c.icon);
        ASSERT_TRUE(icon) << icon.error().message;
        EXPECT_NE(html.find("<link rel=\"icon\" type=\"image/svg+xml\" href=\"" + *icon + "\">"), std::string::npos)
            << c.view;
        // Each area draws its own sidebar.
        EXPECT_EQ(html.find("id=\"label-tree-nav\"") != std::string::npos, c.placeholder == mail) << c.view;
        // Comparing two booleans checks both directions: the sidebar is there for its own view and
        // absent for the others.
        EXPECT_EQ(html.find("id=\"contacts-sidebar-wrap\"") != std::string::npos, c.view == "contacts") << c.view;
        EXPECT_EQ(html.find("id=\"cal-sidebar-list\"") != std::string::npos, c.view == "calendar") << c.view;
    }
}

TEST_F(AppShell, MessagePageShowsTreeCountsThemeAndHighlightsItsLabel) {
    PageRecord rec;
    rec.kind = PageKind::Message;
    // Work/Reports hangs under Work through parent id 5. Its node therefore sits in the child list
    // of 5 and shows only the last part of its name, Reports.
    rec.labels = {label(1, "Inbox", "inbox", 3, std::nullopt, true), label(5, "Work", "work"),
                  label(6, "Work/Reports", "work-reports", 2, 5)};
    rec.totalUnread = 7;
    rec.totalRead = 0;
    rec.darkMode = true;
    rec.labelSlug = "work-reports";
    rec.data = tmpl::Value::map({{"PrevID", 4}, {"NextID", 9}});
    auto res = render(request("ann@example.com", "ann@example.com"), "message", rec);
    const auto& html = res.body();
    ASSERT_EQ(res.status, 200) << html;

    EXPECT_NE(html.find("<html lang=\"en\" class=\"dark\" data-theme=\"stored\">"), std::string::npos);
    auto reports = nodeOf(html, "work-reports");
    EXPECT_NE(reports.find("label-active"), std::string::npos);
    EXPECT_NE(reports.find(">Reports</span>"), std::string::npos);
    // The bracket and the end tag are part of the search, so a 2 inside a longer number or an
    // attribute does not count.
    EXPECT_NE(reports.find(">2</span>"), std::string::npos);
    // The parent of the current label is not highlighted along with it.
    EXPECT_EQ(nodeOf(html, "work").find("label-active"), std::string::npos);
    EXPECT_NE(html.find("data-children-of=\"5\""), std::string::npos);
    EXPECT_NE(nodeOf(html, "inbox").find(">3</span>"), std::string::npos);
    // The virtual Outbox follows the inbox.
    EXPECT_LT(html.find("data-slug=\"inbox\""), html.find("data-slug=\"outbox\""));
    // A missing outbox entry would give npos, the largest possible position. That would pass the
    // check above but fails this one, so the two together also prove that the entry exists.
    EXPECT_LT(html.find("data-slug=\"outbox\""), html.find("data-slug=\"work\""));
    EXPECT_NE(html.find("id=\"shortcut-unread-count\" class=\"rounded-full bg-blue-100 px-2 text-xs text-blue-700 "
                        "dark:bg-blue-900 dark:text-blue-200\">7</span>"),
              std::string::npos);
    // The zero is still written, but its element carries the hidden class, which the unread count
    // of 7 does not have.
    EXPECT_NE(html.find("dark:text-gray-300 hidden\">0</span>"), std::string::npos) << "read count hidden at 0";
}

TEST_F(AppShell, OutboxHighlightsTheVirtualEntryAndLightThemeHasNoClass) {
    PageRecord rec;
    rec.kind = PageKind::Outbox;
    rec.labels = {label(1, "Inbox", "inbox", 0, std::nullopt, true)};
    // The slug names the inbox, yet on the outbox page the virtual entry is the one marked, and no
    // second entry may be marked beside it.
    rec.labelSlug = "inbox";
    auto html = render(request("ann@example.com", "ann@example.com"), "outbox", rec).body();
    EXPECT_NE(nodeOf(html, "outbox").find("label-active"), std::string::npos);
    EXPECT_EQ(nodeOf(html, "inbox").find("label-active"), std::string::npos);
    // With darkMode left unset the class attribute is still there but empty, and data-theme has
    // the same value as on the dark page.
    EXPECT_NE(html.find("<html lang=\"en\" class=\"\" data-theme=\"stored\">"), std::string::npos);
}

TEST_F(AppShell, NotesPageListsItsLabelsAndOnlyItTakesThem) {
    PageRecord rec;
    rec.kind = PageKind::Notes;
    rec.labelSlug = "ideas";
    // Note labels are template maps, not models::Label, so the sidebar finds their values by these
    // key names.
    rec.noteLabels = {
        tmpl::Value::map({{"id", 11}, {"name", "Ideas"}, {"slug", "ideas"}, {"color", "#8b5cf6"}, {"note_count", 4}}),
        tmpl::Value::map({{"id", 12}, {"name", "Empty"}, {"slug", "empty"}, {"color", "#000000"}, {"note_count", 0}})};
    auto html = render(request("ann@example.com", "ann@example.com"), "notes", rec).body();
    // The 400 characters from the id onwards are taken as the label's entry. If the id is missing,
    // substr gets npos and throws, so the test fails instead of searching an empty piece.
    auto ideas = html.substr(html.find("data-note-label-id=\"11\""), 400);
    EXPECT_NE(ideas.find("bg-blue-50"), std::string::npos);
    EXPECT_NE(ideas.find(">4</span>"), std::string::npos);
    EXPECT_NE(html.find("href=\"/notes?label=ideas\""), std::string::npos);
    auto empty = html.substr(html.find("data-note-label-id=\"12\""), 400);
    EXPECT_EQ(empty.find("bg-blue-50"), std::string::npos);
    // A label without notes shows no number in its entry.
    EXPECT_EQ(empty.find(">0</span>"), std::string::npos);

    for (auto kind : {PageKind::Mailbox, PageKind::Message, PageKind::Outbox, PageKind::Filters, PageKind::Contacts,
                      PageKind::Settings, PageKind::Calendar}) {
        // The record keeps its note labels while the kind changes, so an empty result shows that
        // the kind alone drops them.
        rec.kind = kind;
        EXPECT_TRUE(handlers::shellInputsOf(rec).noteLabels.empty());
    }
}

TEST_F(AppShell, ContactsAndSettingsTakeNoCounts) {
    PageRecord rec;
    rec.totalUnread = 5;
    rec.totalRead = 6;
    rec.labelSlug = "inbox";
    // Both counts and the slug are set in the record, so zeros and an empty slug show that they
    // were dropped, not merely never filled.
    for (auto kind : {PageKind::Contacts, PageKind::Settings}) {
        rec.kind = kind;
        auto in = handlers::shellInputsOf(rec);
        EXPECT_EQ(in.totalUnread, 0);
        EXPECT_EQ(in.totalRead, 0);
        EXPECT_EQ(in.currentLabelSlug, "");
    }
    // Filters stands between the two groups: the counts pass through, but the current label does
    // not.
    rec.kind = PageKind::Filters;
    EXPECT_EQ(handlers::shellInputsOf(rec).totalUnread, 5);
    EXPECT_EQ(handlers::shellInputsOf(rec).currentLabelSlug, "");
}

TEST_F(AppShell, DelegationsAndSavedSearchesAreTheSignedInUsers) {
    // The owner of the mailbox comes first and the person let in second. Ann may open the
    // mailboxes of Bob and Cy, and Bob may open Ann's. A sidebar looked up by the open mailbox
    // instead of the session would list Ann and miss Cy.
    ASSERT_TRUE(
        db::createDelegation(quillmar::test::currentDb(), "bob@example.com", "ann@example.com", R"(["read","edit"])"));
    ASSERT_TRUE(db::createDelegation(quillmar::test::currentDb(), "cy@example.com", "ann@example.com", R"(["read"])"));
    ASSERT_TRUE(db::createDelegation(quillmar::test::currentDb(), "ann@example.com", "bob@example.com", R"(["read"])"));
    ASSERT_TRUE(db::createSavedSearch(quillmar::test::currentDb(), "ann@example.com", "Boss", "from:boss is:unread"));
    ASSERT_TRUE(db::createSavedSearch(quillmar::test::currentDb(), "bob@example.com", "Bob only", "is:starred"));

    auto req = request("bob@example.com", "ann@example.com");
    // Ann is signed in with Bob's mailbox open. Her lists must follow the session address, while
    // the links and the page's email follow Bob.
    req.context.delegation = middleware::DelegationContext{"bob@example.com", "ann@example.com", {"read", "edit"}};
    PageRecord rec;
    auto res = render(std::move(req), "mailbox", rec);
    const auto& html = res.body();
    ASSERT_EQ(res.status, 200) << html;

    EXPECT_NE(html.find("Delegated Mailboxes"), std::string::npos);
    EXPECT_NE(html.find("data-action=\"switch-delegated\" data-email=\"bob@example.com\""), std::string::npos) << html;
    // Without a display name the address stands in.
    EXPECT_NE(html.find("<span class=\"truncate\">bob@example.com</span>"), std::string::npos);
    EXPECT_NE(html.find("<span class=\"truncate\">Cy Young</span>"), std::string::npos);
    EXPECT_NE(html.find(">CY</span>"), std::string::npos);

    // Blanks become "+", written as &#43; inside the attribute.
    EXPECT_NE(html.find("href=\"/mailbox/bob@example.com/inbox?q=from%3Aboss&#43;is%3Aunread\""), std::string::npos);
    // Ann's search is offered with a link into Bob's mailbox, but Bob's own searches stay out
    // although his mailbox is open.
    EXPECT_EQ(html.find("Bob only"), std::string::npos);

    EXPECT_NE(html.find("Acting on behalf of <strong>bob@example.com</strong>"), std::string::npos);
    EXPECT_NE(html.find(">edit</span>"), std::string::npos);
    // The way back leads to the mailbox of the session, not to the one on show.
    EXPECT_NE(html.find("href=\"/mailbox/ann@example.com/inbox\" class=\"ml-auto font-medium underline\">Back to my "
                        "mailbox</a>"),
              std::string::npos);
    auto data = pageData(html);
    ASSERT_TRUE(data.is_object()) << "the page data is JSON";
    EXPECT_EQ(data.value("email", ""), "bob@example.com");
    EXPECT_EQ(data.value("sessionEmail", ""), "ann@example.com");
}

TEST_F(AppShell, AdminLinkAndPageGlobalsFollowTheContext) {
    PageRecord rec;
    rec.settings = models::UserSettings{};
    rec.settings->notificationsEnabled = true;
    auto admin = render(request("ann@example.com", "ann@example.com", true), "settings", rec).body();
    EXPECT_NE(admin.find("href=\"/settings/admin\""), std::string::npos);
    auto adminData = pageData(admin);
    ASSERT_TRUE(adminData.is_object()) << "the page data is JSON";
    // The fallback passed to value() is the opposite of the expected answer, so a missing key
    // fails the check. The checks for false further down pass true for the same reason.
    EXPECT_EQ(adminData.value("isAdmin", false), true);
    EXPECT_EQ(adminData.value("notifications", false), true);
    // Ann has no delegations in this test and views her own mailbox, so neither the list nor the
    // banner is drawn.
    EXPECT_EQ(admin.find("Delegated Mailboxes"), std::string::npos);
    EXPECT_EQ(admin.find("Acting on behalf of"), std::string::npos);

    // Without settings the page still has to report notifications, as false.
    rec.settings.reset();
    auto user = render(request("ann@example.com", "ann@example.com"), "settings", rec).body();
    EXPECT_EQ(user.find("href=\"/settings/admin\""), std::string::npos);
    auto userData = pageData(user);
    ASSERT_TRUE(userData.is_object()) << "the page data is JSON";
    EXPECT_EQ(userData.value("isAdmin", true), false);
    EXPECT_EQ(userData.value("notifications", true), false);
}

TEST_F(AppShell, LabelNamesAreEscapedInTextAndHandlers) {
    PageRecord rec;
    // Written raw, this name would close its span and start a script. It lands in two places with
    // different escaping rules, the label's HTML text and the JSON block, and both are checked.
    rec.labels = {label(3, "</span><script>x</script>", "evil", 0)};
    auto html = render(request("ann@example.com", "ann@example.com"), "mailbox", rec).body();
    EXPECT_EQ(html.find("<script>x</script>"), std::string::npos);
    EXPECT_NE(html.find("&lt;/span&gt;&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
    auto data = pageData(html);
    ASSERT_TRUE(data.is_object() && data["labels"].is_array()) << "the page data is JSON";
    ASSERT_EQ(data["labels"].size(), 1u);
    EXPECT_EQ(data["labels"][0].value("name", ""), "</span><script>x</script>") << "the name comes back whole";
}

TEST_F(AppShell, FailingContentAnswers500WithoutAPage) {
    // weekdayShort refuses numbers outside 0..6 while executing.
    auto t = handlers::buildShellTemplates("{{define \"mailbox_content\"}}<p>{{weekdayShort 9}}</p>{{end}}");
    // Building has to succeed, since the template is well formed and the bad number only matters
    // when it runs.
    ASSERT_TRUE(t) << t.error().message;
    http::Response res;
    auto req = request("ann@example.com", "ann@example.com");
    handlers::renderAppShellWith(quillmar::test::currentDb(), **t, req, res, "mailbox", PageRecord{});
    EXPECT_EQ(res.status, 500);
    EXPECT_TRUE(res.body().starts_with("{\"error\":\"Content render error: ")) << res.body();
    // The answer is the JSON error alone, so no part of the shell may reach the response before
    // the content has rendered.
    EXPECT_EQ(res.body().find("<html"), std::string::npos);
}

TEST_F(AppShell, EmbeddedTemplatesRenderAFullPage) {
    // Checked first so that a template that fails to build reports its own error, not just a 500
    // from the page below.
    auto t = handlers::shellTemplates();
    ASSERT_TRUE(t) << t.error().message;
    http::Response res;
    auto req = request("ann@example.com", "ann@example.com");
    // An empty record is enough for a full page: labels, settings and content data may all be
    // absent.
    handlers::renderAppShell(quillmar::test::currentDb(), req, res, "mailbox", PageRecord{});
    ASSERT_EQ(res.status, 200) << res.body();
    EXPECT_NE(res.body().find("<style>\n"), std::string::npos);
    EXPECT_NE(res.body().find("id=\"main-content\""), std::string::npos);
}

}  // namespace
