/*
 * Checks mailto parsing as plain functions, then runs the compose handlers against a fresh SQLite
 * database and the SMTP server that test support supplies. Fixture tests build requests by hand,
 * with the signed-in user already in the context, and call handler methods directly, so no router
 * or middleware takes part. Results are read back from the response, from what the SMTP server
 * received, from the database and from a callback that records Sent copies in memory. The
 * handler's clock is a fixture field, so schedule times are compared with a fixed moment.
 */
#include "server/handlers/compose.h"
#include "config/cipher.h"
#include "db/attachments.h"
#include "db/contacts.h"
#include "db/db_fixture.h"
#include "db/handle.h"
#include "db/scheduled_mail.h"
#include "platform/mime/parts.h"
#include "platform/timeutil.h"
#include "server/handlers/mailto.h"
#include "server/middleware/context.h"
#include "smtp/encode.h"
#include "support/current_db.h"
#include "support/smtp.h"
#include "support/support.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <tuple>

namespace quillmar::handlers {
namespace {

using namespace std::chrono;
using nlohmann::json;

TEST(ParseMailtoURL, Table) {
    struct Case {
        const char* raw;
        // Values are listed as to, cc, bcc, subject, body.
        ComposePrefill want;
    } cases[] = {
        {"", {}},
        {"  MAILTO://ann%40example.com  ", {"ann@example.com", "", "", "", ""}},
        {"mailto:a@x.test, b@x.test?to=c@x.test", {"a@x.test, b@x.test, c@x.test", "", "", "", ""}},
        {"mailto:a@x.test?subject=Hello%20there&body=line1%0Aline2",
         {"a@x.test", "", "", "Hello there", "line1\nline2"}},
        {"mailto:a@x.test?cc=b@x.test&cc=", {"a@x.test", "", "", "", ""}},
        {"mailto:a@x.test?Subject=ignored&bcc=z@x.test", {"a@x.test", "", "z@x.test", "", ""}},
        {"a@x.test?subject=no+scheme", {"a@x.test", "", "", "no scheme", ""}},
        {"mailto:a+tag@x.test", {"a+tag@x.test", "", "", "", ""}},
        {"mailto:bad%zz@x.test?subject=%zz&body=kept", {"bad%zz@x.test", "", "", "", "kept"}},
        {"mailto:,, ,a@x.test,", {"a@x.test", "", "", "", ""}},
        {"mailto:?to=&to=b@x.test", {"b@x.test", "", "", "", ""}},
        // Hostile texts are only values here; the page escapes them, and
        // sending strips line breaks from the subject and every address.
        {"mailto:a@x.test?subject=Hi%0D%0ABcc:%20evil@x.test", {"a@x.test", "", "", "Hi\r\nBcc: evil@x.test", ""}},
        {"mailto:%22%3E%3Cscript%3E@x.test", {"\"><script>@x.test", "", "", "", ""}},
        {"javascript:alert(1)", {"javascript:alert(1)", "", "", "", ""}},
        {"mailto:a@x.test?body=%", {"a@x.test", "", "", "", ""}},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the raw input identifies the row
    // that failed.
    for (const auto& c : cases) EXPECT_EQ(parseMailtoURL(c.raw), c.want) << c.raw;
}

// Each field is chosen separately: a direct "to" replaces the one in the mailto link instead of
// joining it, while cc still comes from the link because no direct cc was given.
TEST(ParseMailtoPrefill, DirectValuesWinAndPlusIsSpace) {
    // The transparent comparator lets find() take the parser's string_view without building a
    // std::string.
    std::map<std::string, std::string, std::less<>> q{
        {"mailto", "mailto:a@x.test?subject=From%20mailto&cc=c@x.test"}, {"to", "d@x.test"}, {"subject", "one+two"}};
    // An absent parameter is reported as an empty string, so the parser cannot tell a missing
    // field from an empty one.
    auto p = parseMailtoPrefill([&](std::string_view k) {
        auto it = q.find(k);
        return it == q.end() ? std::string() : it->second;
    });
    // The plus in "one+two" is turned into a space by the parser itself, since the lookup hands
    // over the stored text untouched.
    EXPECT_EQ(p, (ComposePrefill{"d@x.test", "c@x.test", "", "one two", ""}));
}

// Pieces are trimmed of spaces and tabs and dropped when nothing is left, so stray commas add no
// entries. A semicolon does not separate: "a@x; b@x" stays one entry.
TEST(SplitAndTrim, CommasOnly) {
    EXPECT_EQ(splitAndTrim(""), std::vector<std::string>{});
    EXPECT_EQ(splitAndTrim(" a@x , ,\tb@x ,"), (std::vector<std::string>{"a@x", "b@x"}));
    EXPECT_EQ(splitAndTrim("a@x; b@x"), (std::vector<std::string>{"a@x; b@x"}));
    EXPECT_EQ(splitAndTrim(" , ,, "), std::vector<std::string>{});
}

// Gives each test its own configuration, database and handler. The SMTP server's records are
// looked up by sender, which is why tests take their addresses from account() instead of fixed
// names.
class ComposeRoutes : public ::testing::Test {
protected:
    const test::SmtpEnv& smtp = test::requireSmtp();

    void SetUp() override {
        // The key is derived from this secret and must be in place before account() encrypts a
        // password with the same configuration. A fatal failure here makes GoogleTest skip the
        // test body.
        cfg.jwtSecret = "compose-test-secret";
        auto key = config::deriveKey(cfg.jwtSecret);
        ASSERT_TRUE(key);
        cfg.encryptionKey = *key;
        test::connectFresh({"sqlite"}, cfg, dir);
        // The setter takes both servers together, so the current IMAP entry is passed back to
        // change only the SMTP one.
        cfg.setMailServers(cfg.imapServer(), {smtp.host, smtp.starttlsPort, true});
        smtp::SenderOptions o;
        // Lets the sender check the test server's certificate against the CA that belongs to it.
        o.caFile = smtp.caFile;
        o.replyTimeout = 10s;
        // The callback stands where the Sent folder upload would be: it records the account and
        // the raw message and reports success. The clock lambda reads the field at each call, so
        // the handler sees the same time throughout unless a test changes it.
        handler = std::make_unique<ComposeHandler>(
            cfg,
            [this](const std::string& email, const std::string&, const config::Config&,
                   std::string_view raw) -> Result<void> {
                // A copy may still be pending after send() has returned, so recording it must be
                // guarded against a test reading the vector at that moment.
                std::lock_guard lock(mu);
                copies.emplace_back(email, std::string(raw));
                return {};
            },
            o, [this] { return now; });
    }
    void TearDown() override {
        // Pending copies must finish first: the callback uses mu and copies, which are declared
        // after the handler and therefore destroyed before it.
        test::eventually([&] { return handler->pendingSentCopies() == 0; }, 10s);
        // The pool is closed only after the wait, so that work still running in the handler keeps
        // its database.
        if (auto p = db::poolIfConnected()) p->close();
    }

    // Stores a user whose encrypted password is the SMTP server's valid one unless another is
    // given, which is how a login failure is set up. It uses EXPECT because ASSERT macros need a
    // function returning void.
    std::string account(const std::string& prefix, const std::string& password = "") {
        std::string email = test::uniqueSmtpAddress(prefix);
        auto stored = cfg.encryptPassword(password.empty() ? smtp.password : password);
        EXPECT_TRUE(stored);
        EXPECT_TRUE(db::poolIfConnected()->exec("INSERT INTO users (email, encrypted_password) VALUES (?, ?)",
                                                {email, *stored}));
        return email;
    }

    // Fills in by hand what the server and middleware would have set. The method follows from the
    // body: empty means GET, anything else POST. An empty email stands for a visitor who is not
    // signed in.
    http::Request request(const std::string& email, const std::string& path, const std::string& query = {},
                          const std::string& body = {}) {
        http::Request req;
        req.method = body.empty() ? "GET" : "POST";
        req.path = req.rawPath = path;
        req.rawQuery = query;
        req.target = query.empty() ? path : path + "?" + query;
        req.body = body;
        // The size is a separate field and does not follow from assigning the body, so the two
        // must be kept equal here.
        req.bodySize = body.size();
        req.context.email = email;
        req.context.sessionEmail = email;
        req.context.isAdmin = false;
        return req;
    }

    // Takes any handler method with the (request, response) signature. The request is passed by
    // value, so whatever the handler does to it stays in this copy.
    template <class M>
    http::Response call(M method, http::Request req) {
        http::Response res;
        ((*handler).*method)(req, res);
        return res;
    }

    // Parsing does not throw; a body that is not JSON gives a discarded value. Calling value() on
    // anything but an object does throw, so a test unsure of the body should check is_object()
    // first.
    static json errorOf(const http::Response& res) { return json::parse(res.body(), nullptr, false); }

    // Inserts the message row that attachments are tied to and returns its id, or 0 on failure.
    // The message_id is built from the owner, so a second call for the same owner would repeat it.
    int64_t addMessage(const std::string& owner) {
        sql::Time date = floor<seconds>(system_clock::now());
        auto r = db::poolIfConnected()->exec(
            "INSERT INTO messages (email, message_id, subject, from_address, from_name, to_address, date, internal_date) "
            "VALUES (?, ?, 's', 'f@x.test', 'F', '[]', ?, ?)",
            {owner, "<" + owner + ">", date, date});
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? r->lastInsertId : 0;
    }

    config::Config cfg;
    test::TempDir dir;
    std::unique_ptr<ComposeHandler> handler;
    sys_seconds nowSeconds = floor<seconds>(system_clock::now());
    // Read once when the fixture is built and then left alone, so "one second ago" and "in two
    // minutes" mean the same to the test and the handler.
    system_clock::time_point now = system_clock::now();
    // Guards copies.
    std::mutex mu;
    // Account address and raw message, in the order the copies were made.
    std::vector<std::pair<std::string, std::string>> copies;
};

// Forward takes precedence over reply in the title, and reply-all counts only together with a
// reply id and only with the exact value 1, under either spelling. Thus "reply=7&replyall=yes" is
// a plain reply, and "replyall=1" alone is a new message.
TEST_F(ComposeRoutes, PageModeTitleAndPrefill) {
    struct Case {
        const char* query;
        const char* title;
    } cases[] = {
        {"", "New Message"},
        {"reply=7&replyall=1", "Reply All"},
        {"reply=7&reply_all=1", "Reply All"},
        {"reply=7&replyall=yes", "Reply"},
        {"forward=9", "Forward"},
        {"reply=7&forward=9", "Forward"},
        {"replyall=1", "New Message"},
    };
    for (const auto& c : cases) {
        auto res = call(&ComposeHandler::page, request("ann@example.com", "/compose", c.query));
        ASSERT_EQ(res.status, 200) << c.query;
        EXPECT_NE(res.body().find(std::string("<h1 id=\"compose-title\" class=\"text-sm font-semibold\">") + c.title +
                                  "</h1>"),
                  std::string::npos)
            << c.query;
    }
    // The link is encoded twice because it travels inside a query parameter. %26 becomes an
    // ampersand within the link, and %2522 becomes %22 on the first decoding and a double quote on
    // the second. The final reply and forward parameters belong to the outer query.
    auto res =
        call(&ComposeHandler::page,
             request("ann@example.com", "/compose",
                     "mailto=mailto%3Ab%40x.test%3Fcc%3Dc%40x.test%26subject%3D%2522%253E%253Cscript%253Ealert(1)"
                     "%253C%252Fscript%253E&reply=7&forward=9"));
    ASSERT_EQ(res.status, 200);
    EXPECT_NE(res.body().find("value=\"b@x.test\""), std::string::npos);
    EXPECT_NE(res.body().find("value=\"c@x.test\""), std::string::npos);
    // The subject decodes to text that closes an attribute and opens a script element, so finding
    // it unchanged would mean the page had not escaped it.
    EXPECT_EQ(res.body().find("<script>alert(1)"), std::string::npos);
    // The page reports both flags when both ids are given, even though its title has to settle for
    // one.
    EXPECT_NE(res.body().find("\"isReply\": true"), std::string::npos);
    EXPECT_NE(res.body().find("\"isForward\": true"), std::string::npos);
    EXPECT_NE(res.body().find("\"forwardID\": \"9\""), std::string::npos);
    // Cc was prefilled, Bcc was not.
    EXPECT_NE(res.body().find(
                  "id=\"cc-row\" class=\"flex items-center gap-2 border-b border-gray-100 py-1 dark:border-gray-800\""),
              std::string::npos);
    // Matches the template's exact classes, line break and indentation, so reformatting that
    // markup makes this check fail.
    EXPECT_NE(res.body().find("dark:border-gray-800 hidden\">\n    <label for=\"compose-bcc\""), std::string::npos);

    // An empty email leads to a redirect, not to an error page.
    http::Request anon = request("", "/compose");
    auto redirect = call(&ComposeHandler::page, anon);
    EXPECT_EQ(redirect.status, 303);
}

TEST_F(ComposeRoutes, SendsFilesBccOnTheEnvelopeAndMakesContacts) {
    auto ann = account("ann");
    // The To value has a comma inside a quoted name, an empty entry and a trailing comma, yet must
    // yield just two recipients. The subject tries to start a header line of its own.
    json body{
        {"to", " \"Bea, Smith\" <bea@x.test>, , cal@x.test,"},
        {"cc", "Dee <dee@x.test>"},
        {"bcc", "hidden@x.test"},
        {"subject", "Report\r\nBcc: evil@x.test"},
        {"body", "See the files."},
        {"html", "<p>See the files.</p>"},
        {"attachments",
         json::array(
             {{{"filename", "notes.txt"}, {"contentType", "text/plain"}, {"data", smtp::base64Encode("first file")}},
              {{"filename", "pic.png"},
               {"contentType", "image/png"},
               {"data", smtp::base64Encode(std::string("\x89PNG\0\1", 6))}}})}};
    auto res = call(&ComposeHandler::send, request(ann, "/api/compose", "", body.dump()));
    ASSERT_EQ(res.status, 200) << res.body();
    EXPECT_EQ(res.body(), "{\"success\":true}\n");

    auto sent = test::smtpMessagesFrom(ann);
    ASSERT_EQ(sent.size(), 1u);
    // Envelope order is To, Cc, Bcc, with display names removed. The Bcc address must appear here,
    // since the headers do not carry it.
    EXPECT_EQ(sent[0].rcpts, (std::vector<std::string>{"bea@x.test", "cal@x.test", "dee@x.test", "hidden@x.test"}));
    const auto& raw = sent[0].content;
    // Cuts at the first blank line, so text in the body cannot satisfy or spoil the header checks.
    auto headers = raw.substr(0, raw.find("\r\n\r\n"));
    EXPECT_EQ(headers.find("hidden@x.test"), std::string::npos) << headers;
    EXPECT_EQ(headers.find("\r\nBcc:"), std::string::npos);
    EXPECT_NE(headers.find("Subject: ReportBcc: evil@x.test"), std::string::npos) << headers;

    // Read back by GMime: the alternatives, then the files with their names, types and bytes.
    std::vector<std::tuple<std::string, std::string, std::string>> parts;  // type, file name, content
    auto walked = mime::walkMessage(raw, [&](const mime::PartInfo& p, const mime::ContentReader& read) {
        parts.emplace_back(p.mediaType, p.filename.value_or(""), read());
    });
    ASSERT_TRUE(walked) << walked.error().message;
    // Two alternatives and two files; the multipart containers around them are not reported as
    // parts.
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(std::get<0>(parts[0]), "text/plain");
    EXPECT_EQ(std::get<0>(parts[1]), "text/html");
    EXPECT_EQ(parts[2],
              std::make_tuple(std::string("text/plain"), std::string("notes.txt"), std::string("first file")));
    // The explicit length of 6 is needed because the data contains a zero byte, where a plain C
    // string would end.
    EXPECT_EQ(parts[3],
              std::make_tuple(std::string("image/png"), std::string("pic.png"), std::string("\x89PNG\0\1", 6)));

    ASSERT_TRUE(test::eventually(
        [&] {
            std::lock_guard l(mu);
            return copies.size() == 1;
        },
        10s));
    // The Sent copy is byte for byte what was transmitted, so it has no Bcc header either.
    EXPECT_EQ(copies[0].second, raw);

    // The search text is the domain shared by every recipient, so contacts wrongly made from Cc or
    // Bcc would show up in the count.
    auto contacts = db::getContactAutocomplete(*db::poolIfConnected(), ann, "x.test", 10);
    ASSERT_TRUE(contacts);
    ASSERT_EQ(contacts->size(), 2u);  // To only, named from the address
    EXPECT_EQ((*contacts)[1].contactName, "Bea, Smith");
    EXPECT_EQ((*contacts)[1].contactEmail, "bea@x.test");
    EXPECT_EQ((*contacts)[0].contactEmail, "cal@x.test");

    // A second send to the same address is not refused by the existing contact.
    res = call(&ComposeHandler::send,
               request(ann, "/api/compose", "", json{{"to", "bea@x.test"}, {"body", "again"}}.dump()));
    EXPECT_EQ(res.status, 200) << res.body();
}

// Each row must be turned down before SMTP is contacted. A Cc address does not make up for an
// empty To, and an error names the offending address as it was typed, whichever field it came
// from.
TEST_F(ComposeRoutes, RefusalsBeforeAnythingIsSent) {
    auto ann = account("refusals");
    struct Case {
        json body;
        int status;
        // A std::string, because some expected messages contain a zero byte. Their lengths are
        // counted by hand: the 17 characters of "Invalid address: " plus a 12-byte address make
        // 29.
        std::string error;
    } cases[] = {
        {json::array(), 400, "Invalid request"},
        {json{{"to", 5}}, 400, "Invalid request"},
        {json{{"to", " , ,"}, {"cc", "c@x.test"}}, 400, "No recipients"},
        {json{{"to", "a@x.test, not an address"}}, 400, "Invalid address: not an address"},
        {json{{"to", "a@x.test"}, {"bcc", "<b@x.test"}}, 400, "Invalid address: <b@x.test"},
        {json{{"to", std::string("ev\0il@x.test", 12)}}, 400, std::string("Invalid address: ev\0il@x.test", 29)},
        {json{{"cc", std::string("a@x\0.test", 9)}, {"to", "b@x.test"}}, 400,
         std::string("Invalid address: a@x\0.test", 26)},
        {json{{"to", "a@x.test"}, {"attachments", json::array({{{"filename", "a"}, {"data", "!!"}}})}}, 400,
         "Invalid request"},
        {json{
             {"to", "a@x.test"},
             {"attachments", json::array({{{"filename", "big.bin"},
                                           {"data", smtp::base64Encode(std::string(kMaxAttachmentBytes + 1, 'x'))}}})}},
         413, "Attachments are too large: at most 25 MB in total"},
    };
    for (const auto& c : cases) {
        auto res = call(&ComposeHandler::send, request(ann, "/api/compose", "", c.body.dump()));
        // The oversized row holds more than 25 MB of data, so only the first 80 characters are
        // printed on failure.
        EXPECT_EQ(res.status, c.status) << c.body.dump().substr(0, 80);
        EXPECT_EQ(errorOf(res).value("error", ""), c.error);
    }
    // Looks at sessions rather than messages, which shows that the server was not even logged in
    // to.
    EXPECT_TRUE(test::smtpSessionsOf(ann).empty());
    // This address has no users row, so a valid body still fails when the account is looked up.
    auto res =
        call(&ComposeHandler::send, request("nobody@x.test", "/api/compose", "", json{{"to", "a@x.test"}}.dump()));
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body(), "{\"error\":\"User not found\"}\n");
}

// Covers a refusal during the SMTP dialogue and a failed login. Neither may leave traces that
// suggest the message went out.
TEST_F(ComposeRoutes, SmtpFailuresAnswer500WithoutSentCopyOrContacts) {
    auto ann = account("faults");
    auto res = call(&ComposeHandler::send,
                    request(ann, "/api/compose", "", json{{"to", "refused-x@x.test"}, {"body", "b"}}.dump()));
    EXPECT_EQ(res.status, 500);
    auto e = errorOf(res);
    // Stops here with the body printed if the answer is not a JSON object, because value() below
    // would throw.
    ASSERT_TRUE(e.is_object()) << res.body();
    // Only the beginning is compared, since the rest is the server's own reply.
    EXPECT_TRUE(e.value("error", "").starts_with("Failed to send: smtp RCPT TO refused-x@x.test failed: "))
        << res.body();

    // The password is encrypted correctly and can be read back, so the failure comes from the
    // server's login check.
    auto bad = account("badpass", smtp.badPassword);
    res = call(&ComposeHandler::send, request(bad, "/api/compose", "", json{{"to", "ok@x.test"}}.dump()));
    EXPECT_EQ(res.status, 500);
    EXPECT_TRUE(errorOf(res).value("error", "").starts_with("Failed to send: ")) << res.body();

    // Held until the test body ends, and thus released before TearDown waits for the callback that
    // needs the same mutex.
    std::lock_guard l(mu);
    EXPECT_TRUE(copies.empty());
    auto contacts = db::getContactAutocomplete(*db::poolIfConnected(), ann, "x.test", 10);
    ASSERT_TRUE(contacts);
    EXPECT_TRUE(contacts->empty());
}

// An image link in the HTML is replaced only when the attachment belongs to the sender. A link to
// another user's attachment stays as it was and is counted as an error, and the message is still
// sent.
TEST_F(ComposeRoutes, ReembedsOwnImagesAndReportsTheOthers) {
    auto ann = account("embed");
    auto own = addMessage(ann);
    auto zed = account("zed");
    auto foreign = addMessage(zed);
    // The content type is left empty on purpose; it comes back as image/png below, whatever the
    // bytes say.
    auto a = db::insertAttachment(quillmar::test::currentDb(), ann, own, "a.gif", "", "c1", "GIF89a-own");
    auto z = db::insertAttachment(quillmar::test::currentDb(), zed, foreign, "z.gif", "image/gif", "c2", "GIF89a-zed");
    ASSERT_TRUE(a && z);
    std::string html = "<img src=\"/api/attachments/" + std::to_string(*a) + "\"><img src=\"/api/attachments/" +
                       std::to_string(*a) + "\"><img src=\"/api/attachments/" + std::to_string(*z) + "\">";

    auto r = reembedAttachmentImages(quillmar::test::currentDb(), ann, html);
    // The same image is linked twice but attached once, and both links point to one content id.
    ASSERT_EQ(r.parts.size(), 1u) << ::testing::PrintToString(r.errors);
    EXPECT_EQ(r.parts[0].contentType, "image/png");
    EXPECT_EQ(r.errors.size(), 1u);
    auto cid = "cid:" + r.parts[0].contentID;
    EXPECT_EQ(r.html, "<img src=\"" + cid + "\"><img src=\"" + cid + "\"><img src=\"/api/attachments/" +
                          std::to_string(*z) + "\">");

    auto res =
        call(&ComposeHandler::send, request(ann, "/api/compose", "", json{{"to", "r@x.test"}, {"html", html}}.dump()));
    ASSERT_EQ(res.status, 200) << res.body();
    // The send succeeds with a warning that counts the images left out, so a client has to look
    // beyond the status.
    EXPECT_EQ(json::parse(res.body()).value("warning", ""), "1 inline image(s) could not be embedded");
    auto sent = test::smtpMessagesFrom(ann);
    ASSERT_EQ(sent.size(), 1u);
    // Ten bytes encode to 16 characters, short enough to stay on one line of the encoded part, so
    // a plain search finds them.
    EXPECT_NE(sent[0].content.find(smtp::base64Encode("GIF89a-own")), std::string::npos);
    EXPECT_EQ(sent[0].content.find(smtp::base64Encode("GIF89a-zed")), std::string::npos);

    EXPECT_EQ(reembedAttachmentImages(quillmar::test::currentDb(), ann, "<p>no images</p>").html, "<p>no images</p>");
    // The inline variant puts the image into the HTML as a data URL instead of a separate part,
    // with the same fallback type.
    auto inl = inlineAttachmentImages(quillmar::test::currentDb(), ann, html);
    EXPECT_NE(inl.html.find("data:image/png;base64," + smtp::base64Encode("GIF89a-own")), std::string::npos);
}

TEST_F(ComposeRoutes, ScheduleListCancelReschedule) {
    auto ann = account("sched");
    // Formats a time relative to the fixed clock. The first 19 characters run through the seconds,
    // so a fraction such as ".250" lands between them and the zone suffix. A zone offset changes
    // how the time is written, not the moment it names.
    auto later = [&](int secs, const char* fraction = "", int offsetMinutes = 0) {
        auto text = timeutil::formatRfc3339(floor<seconds>(now) + seconds{secs}, offsetMinutes * 60);
        return text.substr(0, 19) + fraction + text.substr(19);
    };
    struct Refusal {
        json body;
        std::string error;
    } refusals[] = {
        {json::array(), "Invalid request"},
        {json{{"to", "a@x.test"}, {"schedule_at", "2030-01-02"}}, "Invalid schedule time format. Use ISO 8601."},
        {json{{"to", "a@x.test"}, {"schedule_at", later(-1)}}, "Schedule time must be in the future"},
        {json{{"to", ""}, {"schedule_at", later(60)}}, "No recipients"},
        {json{{"to", "a@x.test"},
              {"schedule_at", later(60)},
              {"attachments", json::array({{{"filename", "f"}, {"data", "eA=="}}})}},
         "Scheduled messages cannot carry attachments: send it now, or remove the files"},
    };
    // The attachment row holds valid base64 and a future time, so it is refused for having a file
    // at all.
    for (const auto& c : refusals) {
        auto res = call(&ComposeHandler::schedule, request(ann, "/api/compose/schedule", "", c.body.dump()));
        EXPECT_EQ(res.status, 400);
        EXPECT_EQ(errorOf(res).value("error", ""), c.error);
    }
    auto res = call(&ComposeHandler::listScheduled, request(ann, "/api/compose/scheduled"));
    // None of the refused requests left a row behind. An empty list is written as null, not as an
    // empty array, and clients have to cope with that.
    EXPECT_EQ(res.body(), "null\n");

    res = call(
        &ComposeHandler::schedule,
        request(
            ann, "/api/compose/schedule", "",
            json{{"to", "a@x.test, b@x.test"}, {"subject", "Later\n"}, {"schedule_at", later(120, ".250")}}.dump()));
    ASSERT_EQ(res.status, 200) << res.body();
    auto ok = json::parse(res.body());
    int64_t id = ok["id"];
    // The fraction is dropped: the answer is in whole seconds.
    EXPECT_EQ(ok["scheduled_at"], later(120));
    res =
        call(&ComposeHandler::schedule, request(ann, "/api/compose/schedule", "",
                                                json{{"to", "c@x.test"}, {"schedule_at", later(60, "", 120)}}.dump()));
    // The time is returned in the zone offset it was sent with, not converted to UTC.
    EXPECT_EQ(json::parse(res.body())["scheduled_at"], later(60, "", 120));

    res = call(&ComposeHandler::listScheduled, request(ann, "/api/compose/scheduled"));
    auto list = json::parse(res.body());
    // The message due in 60 seconds precedes the one due in 120, though it was created later.
    // Index 1 is therefore the message held in id, and stays so after the move to 300 seconds.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["subject"], "Later");
    EXPECT_EQ(list[1]["to"], json::array({"a@x.test", "b@x.test"}));

    // A failed message: cannot be rescheduled by another user, can be tried again, and deleted.
    ASSERT_TRUE(db::markScheduledFailed(*db::poolIfConnected(), id, "smtp gone"));
    // Another user's request is answered as if the message did not exist.
    res = call(&ComposeHandler::rescheduleScheduled, request("other@x.test", "/api/compose/scheduled/reschedule", "",
                                                             json{{"id", id}, {"schedule_at", later(300)}}.dump()));
    EXPECT_EQ(errorOf(res).value("error", ""), "scheduled email not found");
    // This wording lacks the ISO 8601 hint that the schedule call gives for the same mistake.
    res = call(&ComposeHandler::rescheduleScheduled, request(ann, "/api/compose/scheduled/reschedule", "",
                                                             json{{"id", id}, {"schedule_at", "tomorrow"}}.dump()));
    EXPECT_EQ(errorOf(res).value("error", ""), "Invalid schedule time format");
    res = call(&ComposeHandler::rescheduleScheduled, request(ann, "/api/compose/scheduled/reschedule", "",
                                                             json{{"id", id}, {"schedule_at", later(300)}}.dump()));
    ASSERT_EQ(res.status, 200) << res.body();
    list = json::parse(call(&ComposeHandler::listScheduled, request(ann, "/api/compose/scheduled")).body());
    EXPECT_EQ(list[1]["status"], "pending");
    // Rescheduling removes the old error from the entry altogether instead of leaving it empty.
    EXPECT_FALSE(list[1].contains("error"));

    // Marked failed again so that cancelling is tried on a failed message, not just a pending one.
    ASSERT_TRUE(db::markScheduledFailed(*db::poolIfConnected(), id, "smtp gone"));
    for (const char* q : {"", "id=abc"}) {
        res = call(&ComposeHandler::cancelScheduled, request(ann, "/api/compose/scheduled/cancel", q));
        EXPECT_EQ(errorOf(res).value("error", ""), "Invalid ID");
    }
    // Ownership is checked here too, and the refusal must leave the row in place for the owner's
    // call that follows.
    res = call(&ComposeHandler::cancelScheduled,
               request("other@x.test", "/api/compose/scheduled/cancel", "id=" + std::to_string(id)));
    EXPECT_EQ(errorOf(res).value("error", ""), "scheduled email not found or cannot be cancelled");
    res = call(&ComposeHandler::cancelScheduled,
               request(ann, "/api/compose/scheduled/cancel", "id=" + std::to_string(id)));
    EXPECT_EQ(res.status, 200) << res.body();
    list = json::parse(call(&ComposeHandler::listScheduled, request(ann, "/api/compose/scheduled")).body());
    EXPECT_EQ(list.size(), 1u);
}

TEST_F(ComposeRoutes, OutboxFragmentListsCardsOrItsEmptyState) {
    auto ann = account("outbox");
    auto fragment = [&] {
        auto req = request(ann, "/mailbox/" + ann + "/outbox");
        // Marks the request as coming from htmx, which asks for a fragment of the page.
        req.headers.set("HX-Request", "true");
        return call(&ComposeHandler::outboxFragment, req);
    };
    auto res = fragment();
    ASSERT_EQ(res.status, 200);
    EXPECT_NE(res.body().find("Outbox is empty"), std::string::npos);
    EXPECT_NE(res.body().find("0 scheduled"), std::string::npos);

    // Written straight to the database, which skips the handler's checks and puts markup
    // characters into the recipient and subject for the card to escape.
    auto id =
        db::createScheduledEmail(*db::poolIfConnected(), ann, std::vector<std::string>{"<b>@x.test"}, std::nullopt,
                                 std::nullopt, "Quarterly <numbers>", "Body preview", "", nowSeconds + hours{1});
    ASSERT_TRUE(id);
    ASSERT_TRUE(db::markScheduledFailed(*db::poolIfConnected(), *id, "550 \"refused\""));
    res = fragment();
    // A failed message still counts as scheduled and keeps its card.
    EXPECT_NE(res.body().find("1 scheduled"), std::string::npos);
    EXPECT_NE(res.body().find("data-scheduled-id=\"" + std::to_string(*id) + "\""), std::string::npos);
    EXPECT_NE(res.body().find("Quarterly &lt;numbers&gt;"), std::string::npos);
    EXPECT_NE(res.body().find(">Failed<"), std::string::npos);
    // The row id is part of the element id, which keeps the time fields of several cards apart.
    EXPECT_NE(res.body().find("id=\"send-time-" + std::to_string(*id) + "\""), std::string::npos);
}

}  // namespace
}  // namespace quillmar::handlers
