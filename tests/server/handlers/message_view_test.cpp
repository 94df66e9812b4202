/*
 * Checks how a stored message becomes a page, a fragment, JSON or an attachment download, and how
 * spam marking changes its labels and the sender filters. The fixture opens a fresh SQLite
 * database with two users and calls handler methods directly with built requests, so results are
 * read from the response and from the tables. Fetches of bodies and headers are replaced by
 * counting lambdas once a test calls useFakes(). Spam tests build on the same fixture and also
 * read the queue of mail server jobs.
 */
#include "server/handlers/message_view.h"
#include "db/attachments.h"
#include "db/db_fixture.h"
#include "db/handle.h"
#include "db/invites.h"
#include "db/labels.h"
#include "db/mailbox_counters.h"
#include "db/message_record.h"
#include "db/spam_marking.h"
#include "server/handlers/spam.h"
#include "server/middleware/context.h"
#include "sse/hub.h"
#include "support/current_db.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quillmar::handlers {
namespace {

constexpr const char* kAnn = "ann@example.com";
constexpr const char* kBob = "bob@example.com";
// The eight signature bytes of a PNG followed by filler: enough for a check of leading bytes,
// though no image could be decoded from it.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

// The RIFF samples hold NUL bytes, so their length is given: 4 for the tag, 4 for the size and 8
// more make 16, where a plain literal would end at the first NUL. WebP and WAVE agree in the first
// eight bytes, so the decision has to come from the bytes after them. SVG yields no type although
// it is an image format, since it can carry script.
TEST(AttachmentHeaders, ImagesAreKnownByTheirBytes) {
    struct Case {
        std::string bytes;
        std::string_view type;
    } cases[] = {
        {kPng, "image/png"},
        {"\xFF\xD8\xFF\xE0....", "image/jpeg"},
        {"GIF89a....", "image/gif"},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
        {"<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>", ""},
        {"<html><script>alert(1)</script>", ""},
        {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sniffImageType(c.bytes), c.type) << c.bytes;
}

// A plain name gets the quoted filename alone; quotes, backslashes, semicolons and non-ASCII bytes
// add the percent-encoded filename* form. In the quoted form each non-ASCII byte turns into an
// underscore, so the two-byte é gives two of them, and CR LF turns into two spaces so that a name
// cannot break the header line. An empty name becomes "attachment".
TEST(AttachmentHeaders, FileNamesFollowRfc6266) {
    struct Case {
        std::string_view name;
        std::string want;
    } cases[] = {
        {"report.pdf", R"(attachment; filename="report.pdf")"},
        {"", R"(attachment; filename="attachment")"},
        {"a\"b\\c.txt", R"(attachment; filename="a\"b\\c.txt"; filename*=UTF-8''a%22b%5Cc.txt)"},
        {"line\r\nbreak.txt", R"(attachment; filename="line  break.txt")"},
        {"r\xC3\xA9sum\xC3\xA9.doc", R"(attachment; filename="r__sum__.doc"; filename*=UTF-8''r%C3%A9sum%C3%A9.doc)"},
        {"x; y=1.txt", R"(attachment; filename="x; y=1.txt"; filename*=UTF-8''x%3B%20y%3D1.txt)"},
    };
    for (const auto& c : cases) EXPECT_EQ(contentDisposition("attachment", c.name), c.want) << c.name;
}

// A path must do more than start with /mailbox: a second slash after it and any backslash in the
// sample are refused too, as browsers may read a backslash as a slash.
TEST(BackLinks, OnlyMailboxPaths) {
    EXPECT_TRUE(isMailboxPath("/mailbox/ann@example.com/inbox?q=x"));
    for (auto bad : {"https://evil.example/mailbox/", "//evil.example/mailbox/", "/mailbox//evil.example",
                     "javascript:alert(1)", "/settings", "/mailbox\\..\\x"})
        EXPECT_FALSE(isMailboxPath(bad)) << bad;
}

// Ann owns the mail in most tests; Bob serves as the stranger whose requests must fail or as the
// delegate acting on Ann's mailbox.
class MessageView : public ::testing::Test {
protected:
    void SetUp() override {
        test::connectFresh({"sqlite"}, cfg_, dir_);
        // The key has to be in place before the passwords are encrypted with it. The fake body
        // fetch expects to be handed "secret", which shows that the stored password was decrypted
        // again on the way.
        cfg_.encryptionKey.fill(7);
        for (auto who : {kAnn, kBob}) {
            ASSERT_TRUE(db::poolIfConnected()->exec("INSERT INTO users (email, encrypted_password) VALUES (?, ?)",
                                                    {who, *cfg_.encryptPassword("secret")}));
            // addMessage() looks labels up by slug and dereferences the result unchecked, so the
            // inbox and spam labels must exist before the first message.
            ASSERT_TRUE(db::ensureSystemLabels(quillmar::test::currentDb(), who));
        }
        // The fakes reach the counters and fetchedHTML_ through this, so a test may still change
        // the text after useFakes() has handed them to the handler. The message id is appended to
        // the HTML, which keeps the bodies of different messages apart.
        fetch_.body = [this](const std::string&, const std::string& password, const config::Config&,
                             int64_t id) -> Result<sync::MessageBody> {
            EXPECT_EQ(password, "secret");
            ++bodyFetches_;
            sync::MessageBody body{"fetched text", fetchedHTML_ + std::to_string(id)};
            EXPECT_TRUE(db::setMessageBody(quillmar::test::currentDb(), kAnn, id, body.text,
                                           body.html));  // as the real fetch stores it
            return body;
        };
        fetch_.headers = [this](const std::string&, const std::string&, const config::Config&,
                                int64_t) -> Result<std::string> {
            ++headerFetches_;
            return std::string("Subject: fetched\r\n");
        };
        // insert().second is true only the first time an id is seen, so an empty body is asked for
        // again once per message and then accepted as empty.
        fetch_.refetchEmpty = [this](int64_t id) { return emptyAsked_.insert(id).second; };
    }
    // The pool is reached through a global accessor and would outlive the test; it is closed here,
    // before dir_ and the other members are destroyed.
    void TearDown() override {
        if (auto p = db::poolIfConnected()) p->close();
    }

    // A failed statement fails the test but does not stop it, and yields 0. The returned id means
    // something only after an INSERT.
    int64_t exec(const std::string& sql, std::initializer_list<sql::Value> args) {
        auto r = db::poolIfConnected()->exec(sql, args);
        EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
        return r ? r->lastInsertId : 0;
    }

    int64_t addMessage(const std::string& owner, const std::string& html, bool fetched = true,
                       const std::string& slug = "inbox", const std::string& from = "Carol <Carol@Example.com>") {
        // The braced arguments are evaluated left to right, so ++seq_ takes effect before the date
        // reads seq_. The first message is therefore <1@t> at 01:00 on 1 January 2024 and the
        // second <2@t> at 02:00: a message added later is always the newer one.
        int64_t id = exec(
            "INSERT INTO messages (email, message_id, subject, from_address, from_name, body_html, body_text, "
            "body_fetched, internal_date) VALUES (?, ?, 'Hello', ?, 'Carol', ?, '', ?, ?)",
            {owner, "<" + std::to_string(++seq_) + "@t>", from, html, fetched,
             sql::Time(std::chrono::sys_days{std::chrono::year{2024} / 1 / 1} + std::chrono::hours{seq_})});
        // Only the key columns are given, so the flags start at their column defaults. Tests that
        // update or read is_read need this row to exist.
        exec("INSERT INTO message_flags (email, message_id) VALUES (?, ?)", {owner, id});
        auto label = db::getLabelBySlug(quillmar::test::currentDb(), owner, slug);
        exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)", {owner, id, (*label)->id});
        EXPECT_TRUE(db::backfillMailboxCounters(quillmar::test::currentDb()));
        return id;
    }

    // The mailbox and the session get the same address, which stands for users in their own
    // mailbox. A delegation test overwrites sessionEmail afterwards.
    http::Request request(const std::string& path, const std::string& query = {}, bool fragment = false,
                          const std::string& as = kAnn) {
        http::Request req;
        req.method = "GET";
        req.path = req.rawPath = path;
        req.rawQuery = query;
        if (fragment) req.headers.set("HX-Request", "true");
        req.context.email = as;
        req.context.sessionEmail = as;
        req.context.isAdmin = false;
        return req;
    }

    // The path always names Ann's mailbox, while the slug is free: a message can be asked for
    // under a label it does not carry.
    http::Response fragment(int64_t id, const std::string& slug = "inbox", const std::string& query = {}) {
        auto req = request("/mailbox/" + std::string(kAnn) + "/" + slug + "/" + std::to_string(id), query, true);
        http::Response res;
        handler_->messageDetailFragment(req, res);
        return res;
    }

    http::Response get(void (MessageViewHandler::*route)(http::Request&, http::Response&), const std::string& path,
                       const std::string& query = {}, const std::string& as = kAnn) {
        auto req = request(path, query, false, as);
        http::Response res;
        ((*handler_).*route)(req, res);
        return res;
    }

    test::TempDir dir_;
    config::Config cfg_;
    MessageFetch fetch_;
    // Optional so that useFakes() can build a new handler in place. Until then it holds a default
    // MessageFetch without the counting fakes.
    std::optional<MessageViewHandler> handler_{std::in_place, cfg_, MessageFetch{}};
    int seq_ = 0;
    int bodyFetches_ = 0, headerFetches_ = 0;
    std::string fetchedHTML_ = "<p>fetched body</p>";
    std::set<int64_t> emptyAsked_;

    void useFakes() { handler_.emplace(cfg_, fetch_); }
};

// The bytes decide, not the declared type. The PNG stored as text/html is served inline as
// image/png, while the SVG stored as image/png keeps its declared type but is forced to download.
// Only the recognised image may be cached; all four carry nosniff and the sandbox policy.
TEST_F(MessageView, AttachmentsNeverRunInThisSite) {
    int64_t m = addMessage(kAnn, "<p>hi</p>");
    int64_t html = *db::insertAttachment(quillmar::test::currentDb(), kAnn, m, "page.html", "text/html", "",
                                         "<script>alert(1)</script>");
    int64_t fakePng = *db::insertAttachment(quillmar::test::currentDb(), kAnn, m, "x.png", "image/png", "img1",
                                            "<svg onload=alert(1)>");
    int64_t realPng =
        *db::insertAttachment(quillmar::test::currentDb(), kAnn, m, "photo.png", "text/html", "img2", kPng);
    int64_t bare = *db::insertAttachment(quillmar::test::currentDb(), kAnn, m, "", "", "", "bytes");

    struct Case {
        int64_t id;
        std::string type, disposition, cache;
    } cases[] = {
        {html, "text/html", R"(attachment; filename="page.html")", ""},
        {fakePng, "image/png", R"(attachment; filename="x.png")", ""},
        {realPng, "image/png", R"(inline; filename="photo.png")", "private, max-age=86400"},
        {bare, "application/octet-stream", R"(attachment; filename="attachment")", ""},
    };
    for (const auto& c : cases) {
        // The id is the segment after /api/attachments/. The trailing name.pdf matches none of the
        // stored names, and neither the type nor the file name in the answer follows it.
        auto res = get(&MessageViewHandler::serveAttachment, "/api/attachments/" + std::to_string(c.id) + "/name.pdf");
        EXPECT_EQ(res.status, 200) << c.id;
        EXPECT_EQ(res.headers.get("Content-Type"), c.type) << c.id;
        EXPECT_EQ(res.headers.get("Content-Disposition"), c.disposition) << c.id;
        EXPECT_EQ(res.headers.get("Cache-Control"), c.cache) << c.id;
        EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(res.headers.get("Content-Security-Policy"), "sandbox");
    }
    // Bob asking for Ann's attachment gets the same 404 and text as an id that does not exist, so
    // the answer does not tell him that it is there.
    struct Refusal {
        std::string path, as;
        int status;
        std::string body;
    } refused[] = {
        {"/api/attachments/", kAnn, 400, "Bad request"},
        {"/api/attachments/abc", kAnn, 400, "Invalid attachment ID"},
        {"/api/attachments/" + std::to_string(html), kBob, 404, "Attachment not found"},
        {"/api/attachments/999", kAnn, 404, "Attachment not found"},
    };
    for (const auto& r : refused) {
        auto res = get(&MessageViewHandler::serveAttachment, r.path, {}, r.as);
        EXPECT_EQ(res.status, r.status) << r.path;
        EXPECT_EQ(res.body(), r.body) << r.path;
    }
}

TEST_F(MessageView, HostileMailIsInertInTheFragment) {
    int64_t m = addMessage(kAnn, R"x(<style>body{display:none}</style><script>alert(1)</script>)x"
                                 R"x(<div id="msg-back-url" class="hidden" name="x" onclick="alert(2)">Hi</div>)x"
                                 R"x(<form action="/api/mailbox/empty-trash" method="post"><button>Go</button></form>)x"
                                 R"x(<img src="/api/mailbox/empty-trash"><img src="https://cdn.example.net/a.png">)x"
                                 R"x(<p style="position:fixed;top:0;left:0;text-indent:-9999px">over</p>)x");
    // The query tries to break out of the attribute of the hidden back link. It has to stay
    // percent-encoded there, and its ampersand must be written as &amp;.
    auto res = fragment(m, "inbox", "q=x%22%3E%3Cscript%3E&sort=asc");
    ASSERT_EQ(res.status, 200) << res.body();
    const auto& page = res.body();
    auto from = page.find("class=\"email-body\"");
    ASSERT_NE(from, std::string::npos);
    // The message has a </div> of its own, so the body is cut at two closing tags with the page's
    // indentation between them. Stopping at the first </div> would leave the form, the images and
    // the styled paragraph unexamined.
    auto html = page.substr(from, page.find("</div>\n    </div>", from) - from);
    // The page has its own msg-back-url field, so the id alone proves nothing. The pattern
    // includes the class attribute that follows the id in the message's copy; in the page's field
    // the value follows instead.
    for (auto bad : {"<script>alert", "onclick", "<form", "<style>", "/api/mailbox/empty-trash",
                     "id=\"msg-back-url\" class", "position:fixed", "position: fixed"})
        EXPECT_EQ(html.find(bad), std::string::npos) << bad << " in " << html;
    EXPECT_NE(html.find("https://cdn.example.net/a.png"), std::string::npos);
    EXPECT_NE(
        page.find(R"(id="msg-back-url" value="/mailbox/ann@example.com/inbox?q=x%22%3E%3Cscript%3E&amp;sort=asc")"),
        std::string::npos)
        << page;
    // Opening marks read, in the store only.
    EXPECT_TRUE((*db::getMessage(quillmar::test::currentDb(), kAnn, m))->isRead);
    auto queued = db::poolIfConnected()->scalar<int64_t>("SELECT COUNT(*) FROM imap_outbox", {});
    EXPECT_EQ(**queued, 0);

    // From Spam, remote images wait for the user.
    auto spam = fragment(m, "spam");
    // The message is labelled inbox only. The slug in the path alone makes this a Spam view, in
    // which the remote address moves from src to data-src and a button to show images appears.
    EXPECT_NE(spam.body().find(R"(data-src="https://cdn.example.net/a.png")"), std::string::npos);
    EXPECT_NE(spam.body().find("show-images-btn"), std::string::npos);
}

// Four spellings of the program's own host must be recognised: as configured, in capitals, with
// two full-width letters that normalise to "ma", and with the dot written as %2e. A browser would
// resolve each to the same host and could send the user's session along with the image request.
// The tags stay with their alt text, and only the address is removed.
TEST_F(MessageView, TheFragmentDropsImagesOfThisApplication) {
    // The origin is set before useFakes() so that the handler is built from a config that already
    // has it.
    cfg_.origin = "https://mail.example.com";
    useFakes();
    int64_t other = addMessage(kAnn, "<p>other</p>");
    const std::string ids = std::to_string(other);
    int64_t m =
        addMessage(kAnn, "<img src=\"https://mail.example.com/api/messages/read?id=" + ids +
                             "\" alt=\"a\">"
                             "<img src=\"https://MAIL.EXAMPLE.COM/api/sync/start\" alt=\"b\">"
                             "<img src=\"https://\xEF\xBD\x8D\xEF\xBD\x81il.example.com/api/attachments/1\" alt=\"c\">"
                             "<img src=\"https://mail%2eexample.com/api/attachments/2\" alt=\"d\">"
                             "<img src=\"https://cdn.example.net/a.png\" alt=\"e\">");
    for (const char* slug : {"inbox", "spam"}) {
        auto res = fragment(m, slug);
        ASSERT_EQ(res.status, 200) << res.body();
        const auto& page = res.body();
        auto from = page.find("class=\"email-body\"");
        ASSERT_NE(from, std::string::npos);
        // This message contains no div, so the first closing tag ends the body.
        auto html = page.substr(from, page.find("</div>", from) - from);
        EXPECT_NE(html.find("<img alt=\"a\"><img alt=\"b\"><img alt=\"c\"><img alt=\"d\">"), std::string::npos)
            << slug << ": " << html;
        // Searches for the bare address because the inbox view has it in src and the Spam view in
        // data-src.
        EXPECT_NE(html.find("cdn.example.net/a.png"), std::string::npos) << slug;
    }
}

// The JSON body is meant for quoting in a reply, where it would land in the user's own page. It
// must therefore lose scripts, handlers, ids and names as the view does, along with images on
// loopback, private and own-host addresses.
TEST_F(MessageView, TheQuotedBodyIsTheViewsSafeForm) {
    cfg_.origin = "https://mail.example.com";
    useFakes();
    const std::string html =
        "<div id=\"editor\" name=\"compose-to\"><p>hi</p>"
        "<img src=\"http://127.0.0.1:8080/pixel.png\" alt=\"loop\">"
        "<img src=\"http://192.168.1.1/x.png\" alt=\"lan\">"
        "<img src=\"https://Mail.Example.com/api/attachments/1\" alt=\"own\">"
        "<img src=\"https://cdn.example.net/a.png\" alt=\"remote\">"
        "<script>alert(1)</script><img src=x onerror=alert(2)></div>";
    int64_t inbox = addMessage(kAnn, html);
    // This route has no slug in its path, so here the stored spam label decides that remote images
    // are held back.
    int64_t spam = addMessage(kAnn, html, true, "spam");
    for (int64_t id : {inbox, spam}) {
        auto res = get(&MessageViewHandler::messageJSON, "/api/messages/get", "id=" + std::to_string(id));
        ASSERT_EQ(res.status, 200) << res.body();
        const std::string quoted = nlohmann::json::parse(res.body()).value("body_html", "");
        SCOPED_TRACE(quoted);
        for (const char* gone :
             {"127.0.0.1", "mail.example.com", "Mail.Example.com", "<script", "onerror", "id=", "name="})
            EXPECT_EQ(quoted.find(gone), std::string::npos) << gone;
        EXPECT_NE(quoted.find("<p>hi</p>"), std::string::npos);
        if (id == spam) {
            EXPECT_NE(quoted.find("data-src=\"https://cdn.example.net/a.png\""), std::string::npos)
                << "held back as in the view";
            // The leading space matters: data-src="..." contains src="..." as well, and only a
            // real src attribute has a space before it.
            EXPECT_EQ(quoted.find(" src=\"https://cdn.example.net"), std::string::npos);
        } else {
            EXPECT_NE(quoted.find("src=\"https://cdn.example.net/a.png\""), std::string::npos);
        }
    }
}

// Viewing changes the mailbox by setting the read flag, so it needs the edit right. Read alone
// does not allow it, and neither does read with send. The fragment and the full page must agree,
// so both are requested for each case.
TEST_F(MessageView, OpeningMarksReadOnlyForWhoMayChangeTheMailbox) {
    struct Case {
        const char* who;
        std::optional<std::vector<std::string>> grant;  // none: the owner
        bool marked;
    } cases[] = {
        {"the owner", std::nullopt, true},
        {"a delegate with edit", std::vector<std::string>{"read", "edit"}, true},
        {"a delegate who may only read", std::vector<std::string>{"read"}, false},
        {"a delegate who may read and send", std::vector<std::string>{"read", "send"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        int64_t m = addMessage(kAnn, "<p>x</p>");
        // Puts the flag in a known state, so that a set flag afterwards can only come from the
        // view.
        exec("UPDATE message_flags SET is_read = 0 WHERE message_id = ?", {m});
        for (bool frag : {true, false}) {
            auto req = request("/mailbox/" + std::string(kAnn) + "/inbox/" + std::to_string(m), {}, frag);
            // For a delegate the context's email stays Ann, whose mailbox is shown, while the
            // session belongs to Bob and the delegation lists his rights.
            if (c.grant) {
                req.context.sessionEmail = kBob;
                req.context.delegation = http::Delegation{kAnn, kBob, *c.grant};
            }
            http::Response res;
            if (frag) handler_->messageDetailFragment(req, res);
            else handler_->messageDetail(req, res);
            ASSERT_EQ(res.status, 200) << res.body();
            EXPECT_EQ((*db::getMessage(quillmar::test::currentDb(), kAnn, m))->isRead, c.marked)
                << (frag ? "fragment" : "page");
        }
    }
}

// Direction characters can make a name read differently from what it is: after U+202E, "gpj.exe"
// is displayed as "exe.jpg". The page must show such a character as visible text like [U+202E], in
// sender, subject, file name and invitation alike, and wrap the first three in bdi so their
// direction cannot spill over.
TEST_F(MessageView, NamesShowTheirDirectionCharacters) {
    int64_t m = addMessage(kAnn, "<p>x</p>", true, "inbox", "pay@example.com");
    exec("UPDATE messages SET from_name = ?, subject = ? WHERE id = ?",
         {"Pay\xE2\x80\xAEroll", "Invoice \xE2\x80\xAEgpj.exe\xE2\x80\xAC paid", m});
    models::Event invite;
    invite.method = "REQUEST";
    invite.uid = "bidi@example.com";
    invite.summary = "Meet \xE2\x81\xA7here";
    // The literal is split because a hex escape takes every hex digit that follows: joined up,
    // \x8F7 would be read as one value.
    invite.location =
        "Room \xE2\x80\x8F"
        "7";
    ASSERT_TRUE(db::upsertInviteForMessage(quillmar::test::currentDb(), kAnn, m, invite));
    ASSERT_TRUE(db::insertAttachment(quillmar::test::currentDb(), kAnn, m, "invoice\xE2\x80\xAEtxt.exe",
                                     "application/octet-stream", "", "MZ"));
    auto res = fragment(m);
    ASSERT_EQ(res.status, 200) << res.body();
    const auto& page = res.body();
    EXPECT_EQ(page.find("\xE2\x80\xAE"), std::string::npos) << "no override reaches the page";
    // "+" is written as a character reference.
    EXPECT_NE(page.find("<bdi id=\"msg-from-name\">Pay[U&#43;202E]roll</bdi>"), std::string::npos) << page;
    EXPECT_NE(page.find("<bdi class=\"truncate\">invoice[U&#43;202E]txt.exe</bdi>"), std::string::npos) << page;
    EXPECT_NE(page.find("<bdi>Invoice [U&#43;202E]gpj.exe[U&#43;202C] paid</bdi>"), std::string::npos) << page;
    EXPECT_EQ(page.find("\xE2\x81\xA7"), std::string::npos) << "no isolate from the invitation";
    EXPECT_NE(page.find("Meet [U&#43;2067]here"), std::string::npos) << page;
    // The location is expected with a bare plus sign, unlike the texts above, so the two patterns
    // are not interchangeable.
    EXPECT_NE(page.find("Room [U+200F]7"), std::string::npos) << page;
}

// An invitation's texts come from whoever sent it: the card shows a bounded
// part of each, with the whole on request.
TEST_F(MessageView, InvitationTextsAreShownCut) {
    int64_t m = addMessage(kAnn, "<p>x</p>");
    models::Event invite;
    invite.method = "REQUEST";
    invite.uid = "long@example.com";
    // The four long texts together exceed 400,000 characters, more than ten times the page size
    // allowed below.
    invite.summary = std::string(100000, 'S');
    invite.location = "Call https://meet.example/j/1 " + std::string(50000, 'L');
    invite.organizerName = std::string(20000, 'O');
    invite.organizerEmail = "olga@example.com";
    invite.rrule = "FREQ=DAILY;BYMONTHDAY=";
    // Cycles through the days 1 to 28, which gives a very long rule made of valid day numbers.
    for (int i = 0; i < 100000; ++i) invite.rrule += std::to_string(i % 28 + 1) + ",";
    ASSERT_TRUE(db::upsertInviteForMessage(quillmar::test::currentDb(), kAnn, m, invite));
    auto res = fragment(m);
    ASSERT_EQ(res.status, 200);
    const auto& page = res.body();
    EXPECT_LT(page.size(), 40000u) << "the card carries no text whole";
    // A run of 200 must be there and one of 400 must not, which places the cut of the summary
    // between 200 and 399 characters.
    EXPECT_EQ(page.find(std::string(400, 'S')), std::string::npos);
    EXPECT_NE(page.find(std::string(200, 'S')), std::string::npos);
    EXPECT_NE(page.find("data-action=\"invite-show-all\""), std::string::npos) << page.substr(0, 4000);
    // The meeting link is read from the whole location and opens apart from
    // the program's own tab.
    EXPECT_NE(page.find("href=\"https://meet.example/j/1\" target=\"_blank\" rel=\"noopener noreferrer\""),
              std::string::npos);

    // The counterpart: the same invitation with short texts under a new uid, attached to another
    // message, is shown whole and offers no button to show more.
    int64_t plain = addMessage(kAnn, "<p>y</p>");
    invite.uid = "short@example.com";
    invite.summary = "Standup";
    invite.location = "Room 7";
    invite.organizerName = "Olga";
    invite.rrule = "FREQ=WEEKLY";
    ASSERT_TRUE(db::upsertInviteForMessage(quillmar::test::currentDb(), kAnn, plain, invite));
    auto shortRes = fragment(plain);
    ASSERT_EQ(shortRes.status, 200);
    EXPECT_NE(shortRes.body().find("Recurring: <bdi data-invite-text=\"rrule\">FREQ=WEEKLY</bdi>"), std::string::npos)
        << shortRes.body();
    EXPECT_EQ(shortRes.body().find("invite-show-all"), std::string::npos);
}

// A missing id, one with trailing letters and one from another mailbox are told apart by status
// and text. Bob's message is reported to Ann as not found, the same as if it did not exist. Page
// and fragment must refuse alike.
TEST_F(MessageView, PathsAndMissingMessages) {
    int64_t bobs = addMessage(kBob, "<p>x</p>");
    struct Case {
        std::string path;
        int status;
        std::string body;
    } cases[] = {
        {"/mailbox/ann@example.com/inbox", 400, "Bad request"},
        {"/mailbox/ann@example.com/inbox/12x", 400, "Invalid message ID"},
        {"/mailbox/ann@example.com/inbox/" + std::to_string(bobs), 404, "Message not found"},
    };
    for (const auto& c : cases) {
        for (bool frag : {false, true}) {
            auto req = request(c.path, {}, frag);
            http::Response res;
            if (frag) handler_->messageDetailFragment(req, res);
            else handler_->messageDetail(req, res);
            EXPECT_EQ(res.status, c.status) << c.path;
            EXPECT_EQ(res.body(), c.body) << c.path;
        }
    }
    EXPECT_EQ(get(&MessageViewHandler::messageJSON, "/api/messages/get", "id=x").status, 400);
    EXPECT_EQ(get(&MessageViewHandler::messageJSON, "/api/messages/get", "id=" + std::to_string(bobs)).status, 404);
}

// The messages lie an hour apart in the order they are added, so the middle one has the first as
// its previous and the last as its next neighbour. At the newest message the next id is 0, which
// stands for none.
TEST_F(MessageView, TheFullPageHasTheShellAndNeighbours) {
    int64_t older = addMessage(kAnn, "<p>one</p>");
    int64_t middle = addMessage(kAnn, "<p>two</p>");
    int64_t newer = addMessage(kAnn, "<p>three</p>");
    auto res = get(&MessageViewHandler::messageDetail, "/mailbox/ann@example.com/inbox/" + std::to_string(middle));
    ASSERT_EQ(res.status, 200) << res.body();
    EXPECT_NE(res.body().find("id=\"main-content\""), std::string::npos);
    EXPECT_NE(res.body().find(R"(id="msg-prev-id" value=")" + std::to_string(older) + "\""), std::string::npos);
    EXPECT_NE(res.body().find(R"(id="msg-next-id" value=")" + std::to_string(newer) + "\""), std::string::npos);
    auto top = fragment(newer);
    EXPECT_NE(top.body().find(R"(id="msg-next-id" value="0")"), std::string::npos);
    EXPECT_NE(top.body().find("No newer message"), std::string::npos);
}

// A view with the body cache answers exactly what one without it does, on
// every view, and follows a changed body and changed inline images.
TEST_F(MessageView, KeptBodiesAnswerAsFreshOnes) {
    cfg_.origin = "https://mail.example.com";
    auto bodies = std::make_shared<web::SanitizedBodies>();
    MessageViewHandler kept(cfg_, MessageFetch{}, bodies);
    const std::string html =
        "<p>Logo <img src=\"cid:logo\"></p><img src=\"https://cdn.example.net/a.png\">"
        "<script>alert(1)</script><p>" +
        std::string(300, 'z') + "</p>";
    int64_t m = addMessage(kAnn, html);
    int64_t logo = *db::insertAttachment(quillmar::test::currentDb(), kAnn, m, "logo.png", "image/png", "logo", kPng);
    // Returns five answers in a fixed order: inbox fragment, inbox page, spam fragment, spam page
    // and the JSON body. Index 0 below is therefore the inbox fragment and index 2 the spam one.
    auto answers = [&](MessageViewHandler& h) {
        std::vector<std::string> out;
        const std::string id = std::to_string(m);
        for (const char* slug : {"inbox", "spam"}) {
            auto req = request("/mailbox/" + std::string(kAnn) + "/" + slug + "/" + id, {}, true);
            http::Response res;
            h.messageDetailFragment(req, res);
            out.push_back(res.body());
            auto page = request("/mailbox/" + std::string(kAnn) + "/" + slug + "/" + id);
            http::Response full;
            h.messageDetail(page, full);
            out.push_back(full.body());
        }
        auto quote = request("/api/messages/get", "id=" + id);
        http::Response json;
        h.messageJSON(quote, json);
        out.push_back(json.body());
        return out;
    };
    auto fresh = answers(*handler_);
    ASSERT_NE(fresh[0].find("/api/attachments/" + std::to_string(logo)), std::string::npos) << fresh[0];
    EXPECT_NE(fresh[2].find("data-src=\"https://cdn.example.net/a.png\""), std::string::npos);
    EXPECT_EQ(answers(kept), fresh);
    // The first round fills the cache and the second must add nothing. An unchanged count together
    // with equal answers shows that the keys are stable between views.
    const std::size_t made = bodies->entries();
    EXPECT_GE(made, 2u);  // the shown form and the held-images form
    EXPECT_EQ(answers(kept), fresh);
    EXPECT_EQ(bodies->entries(), made) << "the second views found them";

    // The message id stays the same while its HTML changes, so an entry found by id alone would
    // answer with the old body. The handler without the cache supplies the new reference first.
    ASSERT_TRUE(db::setMessageBody(quillmar::test::currentDb(), kAnn, m, "", "<p>edited</p>" + html));
    fresh = answers(*handler_);
    ASSERT_NE(fresh[0].find("edited"), std::string::npos);
    EXPECT_EQ(answers(kept), fresh);

    // Now the HTML stays the same and only the image behind cid:logo is replaced. A cached form
    // still holds the link to the deleted attachment, so the cache must also notice changes in the
    // inline images.
    exec("DELETE FROM message_inline_images WHERE message_id = ?", {m});
    exec("DELETE FROM attachments WHERE id = ?", {logo});
    auto again =
        db::insertAttachment(quillmar::test::currentDb(), kAnn, m, "logo.png", "image/png", "logo", kPng + "new");
    ASSERT_TRUE(again) << again.error().message;
    // SQLite may hand out a freed row id again. With an equal id the old link would look right and
    // the check would prove nothing.
    ASSERT_NE(*again, logo);
    fresh = answers(*handler_);
    ASSERT_NE(fresh[0].find("/api/attachments/" + std::to_string(*again)), std::string::npos);
    EXPECT_EQ(answers(kept), fresh);
}

// An unfetched body is fetched once and then stored. A 150-character one counts as suspect at each
// view, unless an attachment explains why the text is so short. An empty one gets a single further
// try, and a long one is left alone.
TEST_F(MessageView, BodiesAreFetchedAgainOnlyWhenMissingOrSuspect) {
    useFakes();
    int64_t unfetched = addMessage(kAnn, "", false);
    int64_t shortHTML = addMessage(kAnn, std::string(150, 'x'));
    int64_t shortWithFile = addMessage(kAnn, std::string(150, 'y'));
    ASSERT_TRUE(
        db::insertAttachment(quillmar::test::currentDb(), kAnn, shortWithFile, "a.txt", "text/plain", "", "file"));
    int64_t empty = addMessage(kAnn, "");
    int64_t fine = addMessage(kAnn, "<p>" + std::string(300, 'z') + "</p>");

    struct Case {
        int64_t id;
        int fetchesOverTwoViews;
    } cases[] = {{unfetched, 1}, {shortHTML, 2}, {shortWithFile, 0}, {empty, 1}, {fine, 0}};
    fetchedHTML_ = std::string(300, 'f');  // long enough to stay once stored
    for (const auto& c : cases) {
        bodyFetches_ = 0;
        fragment(c.id);
        if (c.id == shortHTML) {
            // The first view stored the long fetched text. Putting the short one back makes the
            // body suspect again, hence two fetches for this message.
            ASSERT_TRUE(db::setMessageBody(quillmar::test::currentDb(), kAnn, c.id, "", std::string(150, 'x')));
        }
        if (c.id == empty) {
            // Emptied again as if the fetch had brought nothing. The id is already in emptyAsked_,
            // so the second view does not fetch but says that there is no text.
            ASSERT_TRUE(db::setMessageBody(quillmar::test::currentDb(), kAnn, c.id, "", ""));
        }
        auto second = fragment(c.id);
        EXPECT_EQ(bodyFetches_, c.fetchesOverTwoViews) << c.id;
        if (c.id == empty) {
            EXPECT_NE(second.body().find("This message has no text body"), std::string::npos);
        }
    }
}

// The second request must be answered from what the first one stored, so the counter stays at 1
// while both answers are equal.
TEST_F(MessageView, HeadersAreFetchedOnceAndCached) {
    useFakes();
    int64_t m = addMessage(kAnn, "<p>x</p>");
    for (int i = 0; i < 2; ++i) {
        auto res = get(&MessageViewHandler::messageHeaders, "/api/messages/headers", "id=" + std::to_string(m));
        EXPECT_EQ(nlohmann::json::parse(res.body()), (nlohmann::json{{"headers", "Subject: fetched\r\n"}}));
    }
    EXPECT_EQ(headerFetches_, 1);
}

// Adds a spam handler to the message fixture, and helpers that read its effects back from the
// filters and labels tables.
class SpamMarking : public MessageView {
protected:
    // The route is called as a member function, so the fixed path serves every action. Single
    // actions take the id from the query, the bulk one takes its ids from the JSON body.
    http::Response spamCall(void (SpamHandler::*route)(http::Request&, http::Response&), const std::string& query,
                            const std::string& body = {}) {
        auto req = request("/api/messages/spam", query);
        req.method = "POST";
        req.body = body;
        req.bodySize = body.size();
        http::Response res;
        (spam_.*route)(req, res);
        return res;
    }
    // Flattens the conditions of all Ann's filters with this name into one list of values. An
    // empty list can mean a filter without conditions or no filter at all.
    std::vector<std::string> filterValues(std::string_view name) {
        auto rows = db::poolIfConnected()->select<std::string>(
            "SELECT conditions FROM filters WHERE email = ? AND name = ?", {kAnn, std::string(name)});
        std::vector<std::string> out;
        for (auto& [c] : *rows)
            for (auto& cond : nlohmann::json::parse(c)) out.push_back(cond["value"]);
        return out;
    }
    // Sorted by slug, so a comparison does not depend on the order in which labels were attached.
    std::vector<std::string> slugs(int64_t id) {
        auto rows = db::poolIfConnected()->select<std::string>(
            "SELECT l.slug FROM message_labels ml JOIN labels l ON l.id = ml.label_id WHERE ml.message_id = ? "
            "ORDER BY l.slug",
            {id});
        std::vector<std::string> out;
        for (auto& [s] : *rows) out.push_back(s);
        return out;
    }
    SpamHandler spam_{std::make_shared<sse::Hub>()};
};

// The address is the part in the final angle brackets, trimmed and in lower case; a "<b>" inside a
// quoted display name must not be taken for it. Without brackets the whole text counts if it is an
// address. Empty brackets or a text without an address give an empty string.
TEST(SenderAddress, BareLowerCaseAddress) {
    EXPECT_EQ(db::senderAddress("Carol Jones <Carol@Example.COM>"), "carol@example.com");
    EXPECT_EQ(db::senderAddress("  dave@example.com "), "dave@example.com");
    EXPECT_EQ(db::senderAddress("\"a <b>\" <x@y.z>"), "x@y.z");
    EXPECT_EQ(db::senderAddress("Nobody <>"), "");
    EXPECT_EQ(db::senderAddress("no address"), "");
}

// Two messages share the sender Carol and a third comes from Ann herself, written in capitals.
// Marking all three must leave a single condition for Carol and none for Ann, or her own mail
// would be filtered as spam. The third message still moves to Spam.
TEST_F(SpamMarking, SpamAndBackAgain) {
    int64_t m = addMessage(kAnn, "<p>x</p>");
    int64_t again = addMessage(kAnn, "<p>y</p>");
    int64_t own = addMessage(kAnn, "<p>z</p>", true, "inbox", "Me <ANN@example.com>");
    auto res = spamCall(&SpamHandler::markSpam, "id=" + std::to_string(m));
    ASSERT_EQ(res.status, 200) << res.body();
    EXPECT_EQ(nlohmann::json::parse(res.body()),
              (nlohmann::json{{"success", true}, {"messageId", m}, {"classification", "spam"}}));
    spamCall(&SpamHandler::markSpam, "id=" + std::to_string(again));
    spamCall(&SpamHandler::markSpam, "id=" + std::to_string(own));
    EXPECT_EQ(filterValues(db::kSpamSendersFilter), std::vector<std::string>{"carol@example.com"})
        << "one condition per sender, never the user's own address";
    EXPECT_EQ(slugs(m), std::vector<std::string>{"spam"});
    EXPECT_EQ(slugs(own), std::vector<std::string>{"spam"});
    auto msg = *db::getMessage(quillmar::test::currentDb(), kAnn, m);
    EXPECT_TRUE(msg->isRead && msg->isArchived);

    // The id 9999 belongs to no message. It is echoed in the answer and does not stop the other id
    // from being handled.
    res = spamCall(&SpamHandler::bulkNotSpam, "", R"({"message_ids":[)" + std::to_string(m) + R"(,9999]})");
    ASSERT_EQ(res.status, 200) << res.body();
    EXPECT_EQ(nlohmann::json::parse(res.body())["messageIds"],
              nlohmann::json::parse("[" + std::to_string(m) + ",9999]"));
    EXPECT_EQ(slugs(m), std::vector<std::string>{"inbox"});
    EXPECT_FALSE((*db::getMessage(quillmar::test::currentDb(), kAnn, m))->isArchived);
    EXPECT_TRUE(filterValues(db::kSpamSendersFilter).empty()) << "the last sender gone, the filter goes";
    EXPECT_EQ(filterValues(db::kAllowedSendersFilter), std::vector<std::string>{"carol@example.com"});
    // Clearing the user's own message must not add her address to the allowed senders either, so
    // the list stays as it was.
    spamCall(&SpamHandler::markHam, "id=" + std::to_string(own));
    EXPECT_EQ(filterValues(db::kAllowedSendersFilter), std::vector<std::string>{"carol@example.com"});

    auto jobs = db::poolIfConnected()->select<std::string>("SELECT op FROM imap_outbox ORDER BY id", {});
    std::vector<std::string> ops;
    for (auto& [op] : *jobs) ops.push_back(op);
    // Three spam marks give three junk jobs. The bulk call then adds one inbox job, for m and none
    // for 9999, and the last call adds the second.
    EXPECT_EQ(ops, (std::vector<std::string>{"move_to_junk", "move_to_junk", "move_to_junk", "move_to_inbox",
                                             "move_to_inbox"}));
    // addMessage() writes no mailbox rows, so a current INBOX row for m can only come from the
    // spam actions.
    auto current = db::poolIfConnected()->scalar<int64_t>(
        "SELECT COUNT(*) FROM message_mailboxes WHERE message_id = ? AND mailbox = 'INBOX' AND is_current = 1", {m});
    EXPECT_EQ(**current, 1);
}

// Refusals come first: a malformed id, another user's message, a sender without an address, and
// three bodies that name no ids. The rest checks that marking is all or nothing.
TEST_F(SpamMarking, RefusalsAndAFailedStoreChangeNothing) {
    int64_t noSender = addMessage(kAnn, "<p>x</p>", true, "inbox", "undisclosed");
    int64_t bobs = addMessage(kBob, "<p>x</p>");
    EXPECT_EQ(spamCall(&SpamHandler::markSpam, "id=x").body(), "Invalid message ID");
    EXPECT_EQ(spamCall(&SpamHandler::markSpam, "id=" + std::to_string(bobs)).status, 404);
    EXPECT_EQ(spamCall(&SpamHandler::markSpam, "id=" + std::to_string(noSender)).body(),
              "Could not determine sender email");
    for (auto body : {"", "{}", R"({"message_ids":[]})"})
        EXPECT_EQ(nlohmann::json::parse(spamCall(&SpamHandler::bulkNotSpam, "", body).body())["error"],
                  "No message IDs provided");

    int64_t m = addMessage(kAnn, "<p>x</p>");
    // Without its table the server job cannot be queued. The label change and the new filter
    // condition belong to the same action, so both must be absent after the 500.
    ASSERT_TRUE(db::poolIfConnected()->exec("DROP TABLE imap_outbox", {}));
    EXPECT_EQ(spamCall(&SpamHandler::markSpam, "id=" + std::to_string(m)).status, 500);
    EXPECT_EQ(slugs(m), std::vector<std::string>{"inbox"});
    EXPECT_TRUE(filterValues(db::kSpamSendersFilter).empty());
}

}  // namespace
}  // namespace quillmar::handlers
