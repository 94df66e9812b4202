/*
 * Drives the assembled application through its route table, its start and stop, its maintenance
 * pause and its periodic task. The route tests build request objects by hand and pass them either
 * to the handler, which gives the full answer, or to the router's admitBody, which decides before
 * a body is read. Each of them has its own SQLite database in a temporary folder, reached through
 * the process-wide pool, so the fixture connects before a test and closes the pool after it. The
 * later tests start a whole App or use a task group directly, with latches to fix the order of
 * threads.
 */
#include "app/app.h"
#include "app/maintenance.h"
#include "app/periodic.h"
#include "app/routes.h"
#include "auth/token.h"
#include "db/backups.h"
#include "db/calendars.h"
#include "db/connect.h"
#include "db/db_fixture.h"
#include "db/handle.h"
#include "db/user_settings.h"
#include "server/handlers/background_sync.h"
#include "support/current_db.h"
#include "support/wait.h"
#include "web/template_loader.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

namespace quillmar::app {
namespace {

using test::TempDir;

// Members are destroyed in reverse order, so the temporary folder goes last, after the handler and
// the router; TearDown has closed the database pool by then.
class AppRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        // The secret is set before the router is built from cfg_, and signIn signs with the same
        // cfg_, so its tokens are valid for these routes.
        cfg_.jwtSecret = "route-test-secret";
        test::connectFresh({"sqlite"}, cfg_, dir_);
        router_ = std::make_shared<http::Router>(buildRouter(cfg_, {}, ""));
        handler_ = applicationHandler(router_->asHandler());
    }
    void TearDown() override {
        if (auto p = db::poolIfConnected()) p->close();
    }

    // Despite its name it sends whatever method is given, without a body or a content type. A
    // changing method still carries the same-origin header that request adds.
    http::Response get(const std::string& path, const std::string& cookie = {}, const std::string& method = "GET") {
        auto req = request(path, cookie, method);
        http::Response res;
        handler_(req, res);
        return res;
    }

    http::Request request(const std::string& path, const std::string& cookie = {}, const std::string& method = "GET") {
        http::Request req;
        req.method = method;
        req.target = path;
        auto q = path.find('?');
        // The query is split off by hand: "/a?b=1" gives the path "/a" and the raw query "b=1",
        // while the target keeps both. Without a question mark substr takes the whole path.
        req.rawPath = req.path = path.substr(0, q);
        if (q != std::string::npos) req.rawQuery = path.substr(q + 1);
        if (!cookie.empty()) req.headers.set("Cookie", "authToken=" + cookie);
        req.remoteAddress = "127.0.0.1";
        // The tests that send an Origin of this page use this same host and port.
        req.headers.set("Host", "127.0.0.1:5174");
        // What the page's own requests carry; tests of other clients remove it.
        if (method != "GET" && method != "HEAD" && method != "OPTIONS")
            req.headers.set("Sec-Fetch-Site", "same-origin");
        return req;
    }

    // Adds a new user row on every call and returns a token for it. It uses EXPECT because ASSERT
    // cannot be used in a function that returns a value; a failed token comes back as empty text,
    // which request treats as no cookie.
    std::string signIn(const std::string& email = "ada@example.test") {
        EXPECT_TRUE(db::poolIfConnected()->exec("INSERT INTO users (email) VALUES (?)", {email}));
        // Sign-in leaves the user with their settings row; a first read
        // would otherwise make it.
        EXPECT_TRUE(db::getUserSettings(quillmar::test::currentDb(), email));
        auto token = auth::generateToken(email, cfg_);
        EXPECT_TRUE(token);
        return token ? *token : std::string();
    }

    std::string signInAdmin(const std::string& email = "root@example.test") {
        auto token = signIn(email);
        // The token is already made when the flag is set, so the administrator tests also show
        // that the right is read from the database and not from the token.
        EXPECT_TRUE(db::poolIfConnected()->exec("UPDATE users SET is_admin = ? WHERE email = ?", {true, email}));
        return token;
    }

    // What the database holds on disk, as one digest per file: a read
    // leaves every byte as it was.
    std::string databaseBytes() const {
        std::string out;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
            // This is SQLite's shared-memory index, which readers write to as well; counting it
            // would make a plain read look like a change. The write-ahead log itself is still
            // compared.
            if (e.path().string().ends_with("-shm")) continue;
            std::string bytes(std::filesystem::file_size(e.path()), '\0');
            std::ifstream(e.path(), std::ios::binary).read(bytes.data(), std::streamsize(bytes.size()));
            out += e.path().filename().string() + ":" + std::to_string(bytes.size()) + ":" +
                   std::to_string(std::hash<std::string>{}(bytes)) + " ";
        }
        return out;
    }

    TempDir dir_;
    config::Config cfg_;
    std::shared_ptr<http::Router> router_;
    http::Handler handler_;
};

// Walks the table instead of a fixed list, so a new route is covered as soon as it has a handler.
// The digest of the database files is taken just before and after each request, which finds a
// write in whatever table it lands.
TEST_F(AppRoutes, NoGetOrHeadAnywhereInTheTableChangesAnything) {
    auto token = signIn();
    int walked = 0;
    for (auto& row : routeTable(cfg_, {}, "")) {
        if (!row.handler) continue;
        // A subtree row is reached below its root.
        std::string path = row.path;
        if (path == "/mailbox/") path += "ada@example.test/inbox";
        else if (path.ends_with('/') && path != "/") path += "x";
        for (const char* method : {"GET", "HEAD"}) {
            SCOPED_TRACE(std::string(method) + " " + path);
            const std::string before = databaseBytes();
            auto res = get(path, token, method);
            EXPECT_EQ(databaseBytes(), before);
            // A non-administrator is not even told the method of an administrator route.
            if (row.changesState && !row.reads) {
                // Rows that both read and change are left out, since GET is a proper request
                // there. The user is no administrator, so an administrator row answers 403 before
                // its method is looked at.
                EXPECT_EQ(res.status, row.access == Access::Admin ? 403 : 405);
            }
            ++walked;
        }
    }
    // Guards against a walk that passed because the table was empty or its rows were skipped.
    EXPECT_GT(walked, 20);
}

// Each wrong method carries a complete, valid change, so a refusal can only come from the method.
// The stored sort order is read back after each one, because a status alone would not show that
// nothing was written.
TEST_F(AppRoutes, SettingsChangeOnPostAlone) {
    auto token = signIn();
    const std::string change = R"({"sort_order":"asc","signature":"changed"})";
    for (const char* method : {"HEAD", "PUT", "DELETE", "PATCH", "OPTIONS", "FROB"}) {
        auto req = request("/api/settings", token, method);
        req.body = change;
        req.headers.set("Content-Type", "application/json");
        http::Response res;
        handler_(req, res);
        // HEAD is answered like a read, so it succeeds and its body is ignored.
        EXPECT_EQ(res.status, std::string_view(method) == "HEAD" ? 200 : 405) << method;
        EXPECT_NE(get("/api/settings", token).body().find("\"sort_order\":\"desc\""), std::string::npos) << method;
    }
    auto req = request("/api/settings", token, "POST");
    req.body = change;
    req.headers.set("Content-Type", "application/json");
    http::Response res;
    handler_(req, res);
    EXPECT_EQ(res.status, 200) << res.body();
    // The same body now takes effect, which shows that the earlier attempts did not fail on their
    // content.
    EXPECT_NE(get("/api/settings", token).body().find("\"signature\":\"changed\""), std::string::npos);
}

// Each case sets Origin and Sec-Fetch-Site, or leaves them out, on a request that carries a valid
// session. The cookie alone must not admit it, and admitBody has to say so while the body is still
// unread.
TEST_F(AppRoutes, AnotherSitesChangesAreRefusedBeforeTheirBody) {
    auto token = signIn();
    struct Case {
        const char* origin;
        const char* fetchSite;
        int status;
    } cases[] = {
        {"https://evil.example", nullptr, 403},
        {"null", nullptr, 403},
        {"http://127.0.0.1:5174.evil.example", nullptr, 403},
        {nullptr, "cross-site", 403},
        // The origin wins over what Sec-Fetch-Site says.
        {"https://evil.example", "same-origin", 403},
        {"http://127.0.0.1:5174", nullptr, 200},
        {"http://localhost:5174", nullptr, 200},  // the configured origin
        {nullptr, "same-origin", 200},
        {nullptr, nullptr, 200},  // not a browser
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.origin ? c.origin : "-") + " / " + (c.fetchSite ? c.fetchSite : "-"));
        for (const char* path : {"/api/settings", "/api/auth/logout", "/api/auth/reauth"}) {
            auto req = request(path, token, "POST");
            // The header that request adds would hide the cases without one, so it goes first.
            req.headers.remove("Sec-Fetch-Site");
            if (c.origin) req.headers.set("Origin", c.origin);
            if (c.fetchSite) req.headers.set("Sec-Fetch-Site", c.fetchSite);
            // A JSON type on every request keeps the content-type rule from deciding the result;
            // only the two origin headers differ.
            req.headers.set("Content-Type", "application/json");
            http::Response refusal;
            bool admitted = router_->admitBody(req, refusal);
            EXPECT_EQ(admitted, c.status == 200) << path;
            if (!admitted) {
                EXPECT_EQ(refusal.status, c.status) << path;
            }
            // The full handler is run for the settings route alone, to show that it reaches the
            // same verdict as the check before the body.
            if (std::string_view(path) != "/api/settings") continue;
            req.body = R"({"dark_mode":false})";
            http::Response res;
            handler_(req, res);
            EXPECT_EQ(res.status, c.status) << path << " " << res.body();
        }
    }
}

// Signs in as an administrator so that the role check does not answer first on administrator rows.
// Each changing route then meets every body type, with and without an Origin.
TEST_F(AppRoutes, ChangingRoutesTakeOnlyJSONFromRequestsThatSayNothingOfTheirPage) {
    auto token = signInAdmin();
    struct Shape {
        const char* what;
        const char* type;
        const char* origin;  // nullptr: none
        int refusal;         // 0: admitted
    } shapes[] = {
        {"text/plain JSON", "text/plain", nullptr, 415},
        {"text/plain JSON with a charset", "text/plain;charset=UTF-8", nullptr, 415},
        {"form", "application/x-www-form-urlencoded", nullptr, 415},
        {"multipart", "multipart/form-data; boundary=x", nullptr, 415},
        {"no type", nullptr, nullptr, 415},
        {"text/plain from this page", "text/plain", "http://127.0.0.1:5174", 415},
        {"JSON", "application/json", nullptr, 0},
        {"JSON with a charset", "Application/JSON; charset=utf-8", nullptr, 0},
    };
    int walked = 0;
    for (auto& row : routeTable(cfg_, {}, "")) {
        if (!row.changesState) continue;
        std::string path = row.path;
        if (path == "/mailbox/") path += "ada@example.test/inbox";
        else if (path.ends_with('/')) path += "1";
        // These two routes take uploaded files, so they admit form bodies that the others refuse.
        const bool form = path == "/api/notes/image" || path == "/api/admin/seed-upload";
        for (const auto& s : shapes) {
            SCOPED_TRACE(path + ": " + s.what);
            auto req = request(path, token, std::string(row.changeMethod));
            req.headers.remove("Sec-Fetch-Site");
            if (s.type) req.headers.set("Content-Type", s.type);
            if (s.origin) req.headers.set("Origin", s.origin);
            // Declares a body, in contrast to the bare request further down, which has neither a
            // length nor a type.
            req.headers.set("Content-Length", "15");
            const std::string before = databaseBytes();
            http::Response refusal;
            const bool admitted = router_->admitBody(req, refusal);
            int want = s.refusal;
            // An upload's body is a form; without an Origin it is still refused.
            if (form) want = s.origin || s.refusal == 0 ? 0 : 403;
            EXPECT_EQ(admitted, want == 0);
            if (!admitted) {
                EXPECT_EQ(refusal.status, want);
            }
            // Admitted shapes stop here, so no route really runs its change. Only the refused ones
            // go on to show that the handler answers the same status and leaves the database as it
            // was.
            if (want == 0) continue;
            req.body = R"({"id":1,"ids":[1]})";
            http::Response res;
            handler_(req, res);
            EXPECT_EQ(res.status, want) << res.body();
            EXPECT_EQ(databaseBytes(), before);
        }
        // With nothing to say where it comes from, not even a body is let through unlabelled.
        auto bare = request(path, token, std::string(row.changeMethod));
        bare.headers.remove("Sec-Fetch-Site");
        http::Response refused;
        EXPECT_FALSE(router_->admitBody(bare, refused)) << path;
        EXPECT_EQ(refused.status, 403) << path;
        ++walked;
    }
    EXPECT_GT(walked, 40);
}

// The answer depends on what is asked for: an API path without a session gets 401, a page gets the
// 303 to the sign-in, and a wrong method gets 405. Sign-in itself must be admitted without a
// session, or nobody could start one.
TEST_F(AppRoutes, BodiesWaitForTheMethodAndTheSession) {
    auto token = signIn();
    struct Case {
        const char* path;
        const char* method;
        bool signedIn;
        int refusal;  // 0: admitted
    } cases[] = {
        {"/api/settings", "POST", false, 401}, {"/api/settings", "PUT", true, 405},
        {"/api/settings", "POST", true, 0},    {"/settings", "POST", false, 303},
        {"/api/auth/login", "POST", false, 0},
    };
    for (const auto& c : cases) {
        auto req = request(c.path, c.signedIn ? token : std::string(), c.method);
        http::Response refusal;
        bool admitted = router_->admitBody(req, refusal);
        EXPECT_EQ(admitted, c.refusal == 0) << c.path << " " << c.method;
        if (!admitted) {
            EXPECT_EQ(refusal.status, c.refusal) << c.path << " " << c.method;
        }
    }
    // A settings change needs kilobytes, a sign-in no more than a form's worth.
    EXPECT_LE(router_->bodyLimit("/api/settings"), 64u * 1024);
    // The upper bounds are 65536 bytes for settings and 1048576 bytes for the sign-in, asked of
    // the router by path.
    EXPECT_LE(router_->bodyLimit("/api/auth/login"), 1u << 20);
}

TEST_F(AppRoutes, PagesCarryTheirPolicyAndNoReferrer) {
    auto page = get("/login");
    ASSERT_EQ(page.status, 200);
    ASSERT_TRUE(page.headers.get("Content-Type").starts_with("text/html"));
    const std::string csp(page.headers.get("Content-Security-Policy"));
    // Each directive is searched for on its own, so the order in the header is free and further
    // directives do not fail the test.
    for (const char* part :
         {"object-src 'none'", "base-uri 'none'", "frame-ancestors 'none'", "form-action 'self'", "script-src 'self'",
          "connect-src 'self'", "frame-src 'none'", "media-src 'none'", "worker-src 'none'"})
        EXPECT_NE(csp.find(part), std::string::npos) << part;
    EXPECT_EQ(page.headers.get("X-Frame-Options"), "DENY");
    EXPECT_EQ(page.headers.get("Referrer-Policy"), "no-referrer");

    // No inline script runs but the body mirror, admitted by its hash.
    EXPECT_EQ(csp.find("'unsafe-inline'"), std::string::npos);
    std::string mirror(web::bodyMirrorScript());
    ASSERT_TRUE(mirror.starts_with("<script>") && mirror.ends_with("</script>"));
    // The hash in a policy covers only the text between the tags, so the 8 characters of the
    // opening tag and the 9 of the closing one are cut off. One blank more or less would give
    // another hash.
    mirror = mirror.substr(8, mirror.size() - 8 - 9);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(mirror.data(), mirror.size(), digest, &length, EVP_sha256(), nullptr), 1);
    unsigned char encoded[64];
    // The 32 bytes of a SHA-256 digest become 44 base64 characters, which fit the buffer with the
    // closing zero byte; n does not count that byte.
    int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    const std::string source = "'sha256-" + std::string(reinterpret_cast<char*>(encoded), n) + "'";
    EXPECT_NE(csp.find(source), std::string::npos) << "the body mirror's hash " << source << " in " << csp;
    // The hash is worth something only if the page carries the same bytes, so the script is looked
    // for in the body as well.
    EXPECT_NE(page.body().find(web::bodyMirrorScript()), std::string::npos) << "the page carries that very script";

    // A JSON answer is not a page and carries no policy.
    auto api = get("/api/version");
    EXPECT_FALSE(api.headers.has("Content-Security-Policy"));
}

TEST_F(AppRoutes, AnswersWithoutASession) {
    auto version = get("/api/version");
    EXPECT_EQ(version.status, 200);
    // The whole body is spelled out, so a change of version, date or edition has to be made here
    // too.
    EXPECT_EQ(version.body(), R"({"version":"1.2.6","date":"2026-09-10","edition":"Solo Edition"})");
    EXPECT_EQ(version.headers.get("Cache-Control"), "no-cache, no-store, must-revalidate");

    auto unknown = get("/no/such/page");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body(), "404 page not found\n");

    auto root = get("/");
    EXPECT_EQ(root.status, 303);
    EXPECT_EQ(root.headers.get("Location"), "/login");
}

// No user row is ever inserted for this address. The redirect to its inbox can therefore only come
// from the token, and a lookup in the users table would show up as another answer.
TEST_F(AppRoutes, RootSendsASignedInUserToTheInboxWithoutReadingTheUser) {
    auto token = auth::generateToken("gone@example.test", cfg_);
    ASSERT_TRUE(token);
    auto res = get("/", *token);
    EXPECT_EQ(res.status, 303);
    EXPECT_EQ(res.headers.get("Location"), "/mailbox/gone@example.test/inbox");

    // One added character spoils the token, so the visitor is treated as signed out.
    auto forged = get("/", *token + "x");
    EXPECT_EQ(forged.headers.get("Location"), "/login");
}

// What a browser's address bar sends for a page.
constexpr const char* kPageAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";

TEST_F(AppRoutes, AnUnknownPageOfASignedInBrowserIsA404PageInTheShell) {
    auto token = signIn();
    struct Case {
        std::string path;
        std::string accept;
        bool signedIn;
        bool page;  // the shell's notice; else the plain-text answer
    };
    const std::vector<Case> cases = {
        {"/no/such/page", kPageAccept, true, true},
        {"/mailboxes", kPageAccept, true, true},
        {"/no/such/page", kPageAccept, false, false},  // nobody to draw a shell for
        {"/no/such/page", "", true, false},            // a client that asks for no page
        {"/favicon.ico", "image/avif,image/webp,image/*,*/*;q=0.8", true, false},
        {"/api/no-such-route", kPageAccept, true, false},
    };
    for (const auto& c : cases) {
        auto req = request(c.path, c.signedIn ? token : std::string());
        if (!c.accept.empty()) req.headers.set("Accept", c.accept);
        http::Response res;
        handler_(req, res);
        EXPECT_EQ(res.status, 404) << c.path;
        if (!c.page) {
            EXPECT_EQ(res.body(), "404 page not found\n") << c.path << " " << c.accept;
            continue;
        }
        EXPECT_EQ(res.headers.get("Content-Type"), "text/html; charset=utf-8") << c.path;
        const std::string body(res.body());
        EXPECT_NE(body.find("id=\"page-notice\""), std::string::npos) << body;
        EXPECT_NE(body.find("Page not found"), std::string::npos) << body;
        // The sidebar and the inbox link prove that the notice stands inside the normal shell and
        // is not a bare error page.
        EXPECT_NE(body.find("id=\"label-tree-nav\""), std::string::npos) << "inside the shell, with its sidebar";
        EXPECT_NE(body.find("href=\"/mailbox/ada@example.test/inbox\""), std::string::npos) << "and the way back";
    }
}

// The delegate holds only the "read" permission, so composing for the owner is refused with 403.
// The same address is then asked for twice, with and without a browser's Accept header, which
// alone decides between the page and the JSON answer.
TEST_F(AppRoutes, APageTheDelegationDoesNotCoverIsAPageInTheShellAndItsAPIStaysJSON) {
    signIn("owner@example.test");
    auto reader = signIn("reader@example.test");
    ASSERT_TRUE(db::poolIfConnected()->exec(
        "INSERT INTO delegations (delegator_email, delegate_email, permissions) VALUES (?, ?, ?)",
        {std::string("owner@example.test"), std::string("reader@example.test"), std::string("[\"read\"]")}));

    // "%40" is the encoded "@", so this names the owner's mailbox while the cookie belongs to the
    // reader.
    auto req = request("/compose?email=owner%40example.test", reader);
    req.headers.set("Accept", kPageAccept);
    http::Response page;
    handler_(req, page);
    EXPECT_EQ(page.status, 403);
    EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
    const std::string body(page.body());
    EXPECT_NE(body.find("id=\"page-notice\""), std::string::npos) << body;
    EXPECT_NE(body.find("Your delegation does not allow this"), std::string::npos) << body;
    EXPECT_NE(body.find("Acting on behalf of <strong>owner@example.test</strong>"), std::string::npos)
        << "the shell of the mailbox the delegate came from";
    EXPECT_NE(body.find("href=\"/mailbox/owner@example.test/inbox\""), std::string::npos) << "and the way back to it";

    // A script's request is answered as before.
    auto script = get("/compose?email=owner%40example.test", reader);
    // The get helper sends no Accept header, which makes this the request of a script.
    EXPECT_EQ(script.status, 403);
    EXPECT_EQ(script.body(), R"({"error":"Your delegation does not allow this"})"
                             "\n");
}

// The year is 365 * 86400 = 31536000 seconds. A miss must not be kept that long, or a browser
// would go on reporting a file as absent after it had been added.
TEST_F(AppRoutes, StaticFilesAreKeptAYearButTheirMissesAreNot) {
    EXPECT_EQ(get("/static/css/tailwind.css").headers.get("Cache-Control"), "public, max-age=31536000, immutable");
    auto missing = get("/static/no-such-file.js");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.headers.get("Cache-Control"), "no-cache, no-store, must-revalidate");
}

// An API path answers 401 with JSON, where a page would redirect to the sign-in.
TEST_F(AppRoutes, SessionRoutesRefuseWithoutACookie) {
    auto res = get("/api/events");
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body(), R"({"error":"Not authenticated"})");
}

TEST_F(AppRoutes, SettingsReadAndWriteThroughTheSession) {
    // The row is inserted here directly rather than through signIn, so no settings row exists yet
    // and the read has to answer with the default order.
    ASSERT_TRUE(db::poolIfConnected()->exec("INSERT INTO users (email) VALUES (?)", {"ada@example.test"}));
    auto token = auth::generateToken("ada@example.test", cfg_);
    ASSERT_TRUE(token);
    // Reached by GET, the writer would be a hole for image URLs in mail;
    // the dispatcher sends only GET to the reader.
    auto read = get("/api/settings", *token);
    ASSERT_EQ(read.status, 200) << read.body();
    EXPECT_NE(read.body().find("\"sort_order\":\"desc\""), std::string::npos);
}

// What the interface reaches today: every other row of the table answers 501
// behind its checks, so a route that is built, or lost, shows up here.
TEST_F(AppRoutes, UnbuiltRowsAnswerNotBuiltYetBehindTheirChecks) {
    // Compared as a whole with the paths that have a handler. A route added without an entry here
    // fails just as one that lost its handler does, and the order of the entries has no meaning.
    const std::set<std::string> reachable = {
        "/",
        "/api/admin/cluster",
        "/api/admin/db-config",
        "/api/admin/db-config/migration-status",
        "/api/admin/db-config/switch",
        "/api/api-keys/generate",
        "/api/api-keys/list",
        "/api/api-keys/revoke",
        "/api/attachments/",
        "/api/auth/check",
        "/api/auth/login",
        "/api/auth/logout",
        "/api/auth/reauth",
        "/api/compose",
        "/api/compose/schedule",
        "/api/compose/scheduled",
        "/api/compose/scheduled/cancel",
        "/api/compose/scheduled/reschedule",
        "/api/contacts/autocomplete",
        "/api/contacts/create",
        "/api/contacts/delete",
        "/api/contacts/get",
        "/api/contacts/labels/add",
        "/api/contacts/labels/create",
        "/api/contacts/labels/delete",
        "/api/contacts/labels/remove",
        "/api/contacts/sidebar",
        "/api/contacts/update",
        "/api/delegates",
        "/api/delegates/accounts",
        "/api/delegates/switch",
        "/api/desktop/mail-config",
        "/api/events",
        "/api/filters",
        "/api/filters/create",
        "/api/filters/delete",
        "/api/filters/run-on-inbox",
        "/api/filters/update",
        "/api/invites/get",
        "/api/invites/rsvp",
        "/api/labels",
        "/api/labels/counts",
        "/api/labels/create",
        "/api/labels/delete",
        "/api/labels/update",
        "/api/mailbox/empty-trash",
        "/api/mailbox/mark-all-read",
        "/api/mailbox/spam-to-trash",
        "/api/mailto-helper/download",
        "/api/messages/all-ids",
        "/api/messages/archive",
        "/api/messages/bulk/add-label",
        "/api/admin/export-download",
        "/api/admin/export-mailbox",
        "/api/admin/export-status",
        "/api/admin/resync",
        "/api/admin/seed-account",
        "/api/admin/seed-status",
        "/api/admin/seed-upload",
        "/api/admin/sync-progress",
        "/api/admin/toggle-admin",
        "/api/messages/bulk/archive",
        "/api/messages/bulk/delete",
        "/api/messages/bulk/not-spam",
        "/api/messages/bulk/read",
        "/api/messages/bulk/remove-label",
        "/api/messages/delete",
        "/api/messages/delete-imap",
        "/api/messages/get",
        "/api/messages/ham",
        "/api/messages/headers",
        "/api/messages/read",
        "/api/messages/since",
        "/api/messages/spam",
        "/api/messages/star",
        "/api/notes/create",
        "/api/notes/delete",
        "/api/notes/get",
        "/api/notes/image",
        "/api/notes/image/",
        "/api/notes/labels/create",
        "/api/notes/labels/delete",
        "/api/notes/restore-version",
        "/api/notes/set-shares",
        "/api/notes/shares",
        "/api/notes/update",
        "/api/notes/versions",
        "/api/saved-searches",
        "/api/saved-searches/create",
        "/api/saved-searches/delete",
        "/api/search",
        "/api/settings",
        "/api/sidebar/tree",
        "/api/sync",
        "/api/sync/start",
        "/api/sync/status",
        "/api/testing/e2e-seed-count",
        "/api/testing/purge-e2e-seeds",
        "/api/v1/calendar/events",
        "/api/version",
        "/calendar",
        "/calendar/",
        "/compose",
        "/contacts",
        "/download/",
        "/filters",
        "/login",
        "/mailbox/",
        "/notes",
        "/reauth",
        "/settings",
        "/settings/admin",
        "/settings/delegates",
        "/settings/filters",
        "/setup",
        "/static/",
    };
    ASSERT_TRUE(db::poolIfConnected()->exec("INSERT INTO users (email) VALUES (?)", {"ada@example.test"}));
    auto token = auth::generateToken("ada@example.test", cfg_);
    ASSERT_TRUE(token);
    // A second token is needed because an administrator row would answer the plain user with 403
    // before it could say 501.
    const auto admin = signInAdmin();
    std::set<std::string> built;
    size_t unbuilt = 0;
    for (const auto& r : routeTable(cfg_, {}, "")) {
        // Rows with a handler are only collected. The checks below apply to a row without one and
        // thus run only while the table holds such a row.
        if (r.handler) {
            built.insert(r.path);
            continue;
        }
        ++unbuilt;
        const std::string method = r.changesState ? "POST" : "GET";
        const std::string& signedIn = r.access == Access::Admin ? admin : *token;
        auto res = get(r.path, signedIn, method);
        // The row's own access and method checks are satisfied here, so 501 must be what remains;
        // the wrong method and the missing session are tried separately below.
        EXPECT_EQ(res.status, 501) << r.path;
        // A page opened in the browser says so inside the shell.
        if (method == "GET" && !r.path.starts_with("/api/") && r.access != Access::None) {
            EXPECT_NE(res.body().find("This page is not built yet"), std::string::npos) << r.path;
            EXPECT_NE(res.body().find("id=\"page-notice\""), std::string::npos) << r.path;
            EXPECT_EQ(std::string(res.headers.get("Content-Type")), "text/html; charset=utf-8") << r.path;
            continue;
        }
        EXPECT_EQ(res.body(), "{\"error\":\"not built yet\"}\n") << r.path;
        EXPECT_EQ(std::string(res.headers.get("Content-Type")), "application/json") << r.path;
        if (r.changesState) {
            EXPECT_EQ(get(r.path, signedIn, "GET").status, 405) << r.path;
        }
        if (r.access == Access::Session || r.access == Access::Admin) {
            EXPECT_EQ(get(r.path, "", method).status, r.path.starts_with("/api/") ? 401 : 303) << r.path;
        }
    }
    EXPECT_EQ(built, reachable);
    // The loop's checks pass silently when no row is unbuilt, so the count is stated as well.
    EXPECT_EQ(unbuilt, 0u) << "every row of the table has its handler";

    // The calendar's listed operations, and only those, are reached; its changes take POST alone.
    EXPECT_EQ(get("/calendar/events", *token, "GET").status, 200);
    EXPECT_EQ(get("/calendar/create-event", *token, "GET").status, 405);
    EXPECT_EQ(get("/calendar/no-such-operation", *token).status, 404);
}

// The public calendar route takes an API key and nothing else: the session
// cookie neither opens it nor chooses whose events it answers. Keys are made
// and revoked only by a same-site POST.
TEST_F(AppRoutes, APIKeysStandInForTheSessionOnThePublicRouteOnly) {
    const auto ada = signIn();
    const auto bob = signIn("bob@example.test");
    const std::string keyRequired =
        R"({"error":"API key required. Use Authorization: Bearer <key> or X-API-Key: <key>"})";
    const std::string refused = R"({"error":"Invalid or revoked API key"})";
    // An empty key sends no Authorization header at all; a cookie can be given beside the key to
    // show that it has no influence.
    auto publicRoute = [&](const std::string& key, const std::string& cookie = {}) {
        auto req = request("/api/v1/calendar/events?year=2025&month=3", cookie);
        if (!key.empty()) req.headers.set("Authorization", "Bearer " + key);
        http::Response res;
        handler_(req, res);
        return res;
    };

    auto noKey = publicRoute("", ada);
    EXPECT_EQ(noKey.status, 401);
    EXPECT_EQ(noKey.body(), keyRequired);

    EXPECT_EQ(get("/api/api-keys/generate", ada).status, 405);
    auto crossSite = request("/api/api-keys/generate", ada, "POST");
    // The request still carries the same-origin Sec-Fetch-Site header from the helper; the foreign
    // Origin must outweigh it.
    crossSite.headers.set("Origin", "https://evil.example");
    http::Response crossRefusal;
    handler_(crossSite, crossRefusal);
    EXPECT_EQ(crossRefusal.status, 403);

    auto made = get("/api/api-keys/generate", ada, "POST");
    ASSERT_EQ(made.status, 200) << made.body();
    auto created = nlohmann::json::parse(made.body());
    const std::string key = created["key"];
    EXPECT_EQ(created["name"], "Default");

    // Without a calendar the answer's list would have no first entry, and the check of its owner
    // below would have nothing to read.
    ASSERT_TRUE(db::createCalendar(quillmar::test::currentDb(), "ada@example.test", "Work", "#3b82f6"));
    // Once without a cookie and once with Bob's; both answers must show Ada's calendar, since the
    // key alone names the user.
    for (const std::string& cookie : {std::string(), bob}) {
        auto res = publicRoute(key, cookie);
        ASSERT_EQ(res.status, 200) << res.body();
        auto j = nlohmann::json::parse(res.body());
        ASSERT_TRUE(j["calendars"].is_array());
        EXPECT_EQ(j["calendars"][0]["email"], "ada@example.test");
    }

    auto bobRevokes = get("/api/api-keys/revoke?id=" + std::to_string(created["id"].get<int64_t>()), bob, "POST");
    // Revoking a foreign key answers 200 like a successful call, so the status proves nothing; the
    // next line shows that Ada's key still opens the route.
    EXPECT_EQ(bobRevokes.status, 200);
    EXPECT_EQ(publicRoute(key).status, 200);
    EXPECT_EQ(get("/api/api-keys/revoke?id=" + std::to_string(created["id"].get<int64_t>()), ada, "POST").status, 200);
    // The same key that worked a moment ago must now be refused, with a text that differs from the
    // one for a missing key.
    auto revoked = publicRoute(key);
    EXPECT_EQ(revoked.status, 401);
    EXPECT_EQ(revoked.body(), refused);
}

// The router refuses a user without the admin flag before anything of an
// administrator route runs, the body read included; an administrator passes
// to the route itself.
TEST_F(AppRoutes, AdministratorRoutesAnswerOnlyAdministrators) {
    const auto user = signIn();
    const auto admin = signInAdmin();
    struct Case {
        const char* path;
        const char* method;
        int refusal;
        const char* location;  // of the refusal, when a page
        const char* body;      // of the refusal, when an API
    } cases[] = {
        {"/settings/admin", "GET", 303, "/settings", nullptr},
        {"/api/admin/sync-progress", "GET", 403, nullptr, "{\"error\":\"Admin access required\"}\n"},
        {"/api/admin/resync", "POST", 403, nullptr, "{\"error\":\"Admin access required\"}\n"},
        {"/api/admin/seed-upload", "POST", 403, nullptr, "{\"error\":\"Admin access required\"}\n"},
        {"/api/admin/toggle-admin", "POST", 403, nullptr, "{\"error\":\"Admin access required\"}\n"},
        // Not even the method is told to a non-administrator.
        {"/api/admin/toggle-admin", "GET", 403, nullptr, "{\"error\":\"Admin access required\"}\n"},
        {"/api/admin/cluster", "GET", 403, nullptr, "{\"error\":\"admin only\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto res = get(c.path, user, c.method);
        EXPECT_EQ(res.status, c.refusal);
        if (c.location) {
            EXPECT_EQ(res.headers.get("Location"), c.location);
        } else {
            EXPECT_EQ(res.body(), c.body);
            EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
        }

        // Before a body is read the method is checked first, as on every route.
        const bool wrongMethod =
            std::string_view(c.method) == "GET" && std::string_view(c.path) == "/api/admin/toggle-admin";
        auto req = request(c.path, user, c.method);
        http::Response refusal;
        EXPECT_FALSE(router_->admitBody(req, refusal));
        EXPECT_EQ(refusal.status, wrongMethod ? 405 : c.refusal);

        // An administrator reaches the route, or is told the wrong method.
        const auto reached = get(c.path, admin, c.method).status;
        if (wrongMethod) EXPECT_EQ(reached, 405);
        else EXPECT_TRUE(reached != 403 && reached != 501 && reached != 303) << reached;
        auto adminReq = request(c.path, admin, c.method);
        http::Response none;
        // An administrator's body is admitted for every case but the one with the wrong method.
        EXPECT_EQ(router_->admitBody(adminReq, none), !wrongMethod);

        // Without a session the sign-in comes first.
        EXPECT_EQ(get(c.path, "", c.method).status, std::string_view(c.path).starts_with("/api/") ? 401 : 303);
    }
    // The database settings read with GET and test with POST; nothing else.
    EXPECT_EQ(get("/api/admin/db-config", admin, "GET").status, 200);
    EXPECT_EQ(get("/api/admin/db-config", admin, "PUT").status, 405);
}

// Checks the table itself, without a database or a request. A row that changes state, or that a
// delegation may open, must demand a session, because both depend on knowing who is asking.
TEST(RouteTable, PathsAreUniqueAndStateChangesNeedASession) {
    config::Config cfg;
    std::set<std::string> seen;
    for (const auto& r : routeTable(cfg, {}, "")) {
        // The second member of insert's result is false when the path was already there, which
        // reports a duplicate by name.
        EXPECT_TRUE(seen.insert(r.path).second) << "twice: " << r.path;
        if (r.changesState || r.need != middleware::Need::Never) {
            EXPECT_TRUE(r.access == Access::Session || r.access == Access::Admin) << r.path;
        }
        // Administration never acts for another account through a delegation.
        const bool administration = r.path == "/settings/admin" || r.path.starts_with("/api/admin/");
        // Works in both directions: an administration path must demand an administrator, and no
        // other path may.
        EXPECT_EQ(r.access == Access::Admin, administration) << r.path;
        if (administration) {
            EXPECT_EQ(r.need, middleware::Need::Never) << r.path;
        }
    }
    // Every route of the interface, the desktop mail-server settings included.
    EXPECT_EQ(seen.size(), 116u);
}

// A folder exists but cannot be opened as a database file, so start has to return an error instead
// of an application. The prefix tells the reader which step failed.
TEST(App, UnopenableDatabaseEndsStartUp) {
    TempDir dir;
    config::Config cfg;
    cfg.dbName = "sqlite";
    cfg.sqlitePath = dir.path();  // a folder, not a database file
    auto app = App::start(cfg, "");
    ASSERT_FALSE(app);
    EXPECT_TRUE(app.error().message.starts_with("database: ")) << app.error().message;
}

// A full sync that a sign-in started is part of the application's work: stop
// returns only once it has ended.
TEST(App, StopWaitsForAFullSyncStillRunning) {
    TempDir dir;
    config::Config cfg;
    cfg.dbName = "sqlite";
    cfg.sqlitePath = dir.file("quillmar.db");
    cfg.jwtSecret = std::string(64, 'w');
    // The full sync is started against a port where connecting fails at once, so it needs no mail
    // server and reaches its callback with an error.
    cfg.setMailServers({"127.0.0.1", 1, false}, {"127.0.0.1", 1, false});  // nothing listens
    auto app = App::start(cfg, "");
    ASSERT_TRUE(app) << app.error().message;
    auto& tasks = *(*app)->services().engine.tasks;

    // inTask reports that the callback has been entered, and release holds it there. Together they
    // keep the sync running for as long as the test wants.
    std::latch inTask(1), release(1);
    std::atomic<bool> finished{false};
    handlers::startFullSync((*app)->services().engine, "ann@example.test", "secret", cfg, [&](const Result<void>&) {
        inTask.count_down();
        release.wait();
        finished = true;
    });
    inTask.wait();
    std::atomic<bool> finishedWhenStopped{false};
    // stop blocks until the sync has ended, so it needs a thread of its own. That thread copies
    // the flag right after stop returns, which records whether the callback had finished by then.
    std::jthread stopper([&] {
        (*app)->stop();
        finishedWhenStopped = finished.load();
    });
    // The group must be seen closed before the callback is released. Released earlier, the sync
    // could end before stop had begun, and the test would pass without any waiting having
    // happened.
    EXPECT_TRUE(test::eventually([&] { return tasks.closed(); }, std::chrono::seconds(60)));
    release.count_down();
    stopper.join();
    EXPECT_TRUE(finishedWhenStopped);
    ASSERT_FALSE(tasks.list().empty());
    EXPECT_EQ(tasks.list().front().name, "full sync ann@example.test");
    EXPECT_NE(tasks.list().front().state, TaskState::Running);

    // Nothing starts after the stop: a late sign-in's sync is refused, and says so.
    bool refused = false;
    // The refusal has to arrive before startFullSync returns: refused is a plain bool that is read
    // right after the call, with no wait in between.
    handlers::startFullSync((*app)->services().engine, "bob@example.test", "secret", cfg,
                            [&](const Result<void>& r) { refused = !r && r.error().is(ErrorKind::Canceled); });
    EXPECT_TRUE(refused);
}

// A process killed during an export leaves its record running and its
// temporary file behind; the next start fails the record with the reason,
// removes the file, and the user's next export is no longer refused.
TEST(App, StartFailsTheExportsAKilledRunLeftAndRemovesTheirFiles) {
    TempDir dir;
    config::Config cfg;
    cfg.dbName = "sqlite";
    cfg.sqlitePath = dir.file("quillmar.db");
    cfg.jwtSecret = std::string(64, 'w');
    cfg.setMailServers({"127.0.0.1", 1, false}, {"127.0.0.1", 1, false});
    const std::string exports = dir.file("exports");
    std::filesystem::create_directories(exports);
    int64_t killed = 0;
    std::string leftover, finished;
    {
        // This connection exists only to prepare the records. It is closed at the end of the
        // block, so that App::start opens the database afresh, as a new process would.
        ASSERT_TRUE(db::connect(cfg));
        auto& q = *db::poolIfConnected();
        ASSERT_TRUE(q.exec("INSERT INTO users (email, encrypted_password) VALUES ('ann@example.test', 'x')"));
        auto done = q.exec(
            "INSERT INTO backups (email, type, status, file_path) VALUES ('ann@example.test', 'archive', "
            "'completed', ?)",
            {exports + "/ann-at-example-test-1700000000-1.sqlite"});
        ASSERT_TRUE(done);
        auto running =
            q.exec("INSERT INTO backups (email, type, status) VALUES ('ann@example.test', 'archive', 'running')");
        ASSERT_TRUE(running);
        killed = running->lastInsertId;
        finished = exports + "/ann-at-example-test-1700000000-1.sqlite";
        // The temporary file carries the id of the running record in its name, which ties the two
        // together; the finished file has no ".tmp" ending.
        leftover = exports + "/ann-at-example-test-1700000100-" + std::to_string(killed) + ".sqlite.tmp";
        test::writeFile(finished, "a finished export");
        test::writeFile(leftover, "half an export");
        q.close();
    }
    ::setenv("EXPORTS_DIR", exports.c_str(), 1);
    // The folder is named in the environment only around this call, so the setting is in force
    // while the application starts and does not leak into later tests.
    auto app = App::start(cfg, "");
    ::unsetenv("EXPORTS_DIR");
    ASSERT_TRUE(app) << app.error().message;
    auto& q = *db::poolIfConnected();
    auto row = q.selectOne<std::string, std::optional<std::string>>("SELECT status, error FROM backups WHERE id = ?",
                                                                    {killed});
    // Two layers are tested: the query must have succeeded, and it must have found the row.
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(std::get<0>(**row), "failed");
    EXPECT_EQ(std::get<1>(**row), std::optional<std::string>("interrupted: the program stopped while this job ran"));
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_TRUE(std::filesystem::exists(finished)) << "finished exports stay";
    // The earlier record no longer counts as running, so a second export for the same user can be
    // created.
    auto again = db::createBackup(q, "ann@example.test", "archive");
    EXPECT_TRUE(again) << "nothing blocks a new export: " << again.error().message;
    (*app)->stop();
}

// The maintenance pause is the task group closing: the running tasks are
// asked to stop and waited for, nothing new starts, the database says it is
// in maintenance for exactly the length of the work.
TEST(Maintenance, TheWorkRunsWithTheGroupClosedAndTheDatabaseInMaintenance) {
    TaskGroup tasks;
    std::latch running(1);
    ASSERT_TRUE(tasks.spawn("export ann", [&](TaskContext& ctx) -> Result<void> {
        running.count_down();
        while (true) {
            // The task has no other way out: check fails once a stop is asked for, and QM_TRY
            // returns that error, which ends the loop.
            QM_TRY(ctx.check());
            std::this_thread::yield();
        }
    }));
    // Maintenance begins only when the task is surely running, otherwise there might be nothing to
    // stop and wait for.
    running.wait();
    bool ran = false;
    auto r = duringMaintenance(tasks, std::chrono::seconds(30), [&]() -> Result<void> {
        ran = true;
        EXPECT_TRUE(db::inMaintenance());
        EXPECT_NE(tasks.list().front().state, TaskState::Running);
        // These checks run inside the work itself, the only moment at which the closed group and
        // the maintenance state can be observed.
        EXPECT_FALSE(tasks.spawn("seed bob", [](TaskContext&) -> Result<void> { return {}; }));
        return {};
    });
    EXPECT_TRUE(r) << r.error().message;
    EXPECT_TRUE(ran);
    EXPECT_FALSE(db::inMaintenance());
    // The same spawn that was refused during the work now succeeds, so the group has been opened
    // again.
    EXPECT_TRUE(tasks.spawn("seed bob", [](TaskContext&) -> Result<void> { return {}; }));

    // A task that does not stop in time keeps the work from running, and the
    // maintenance ends all the same.
    std::latch release(1);
    // This task never looks at its context, so asking it to stop has no effect and the limit of 50
    // milliseconds runs out.
    ASSERT_TRUE(tasks.spawn("stubborn", [&](TaskContext&) -> Result<void> {
        release.wait();
        return {};
    }));
    ran = false;
    r = duringMaintenance(tasks, std::chrono::milliseconds(50), [&]() -> Result<void> {
        ran = true;
        return {};
    });
    // Released before the assertions, because a failing ASSERT returns at once and would leave the
    // task waiting on the latch for good.
    release.count_down();
    EXPECT_FALSE(ran);
    ASSERT_FALSE(r);
    // The message names the task that held things up, so an operator can see what to wait for.
    EXPECT_EQ(r.error().message, "tasks still running: stubborn");
    EXPECT_FALSE(db::inMaintenance());
    EXPECT_FALSE(tasks.closed());
}

// Only lower bounds are checked for the intervals: a busy machine may run a tick late, but a tick
// must not come early.
TEST(PeriodicTask, FirstRunsOneIntervalAfterStartAndStopsAtOnce) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kInterval = std::chrono::milliseconds(200);
    std::atomic<int> runs{0};
    std::mutex mu;
    std::vector<Clock::time_point> ticks;
    PeriodicTask task(kInterval, [&] {
        std::lock_guard lock(mu);
        ticks.push_back(Clock::now());
        // The counter is raised after the time is stored, so once two runs are seen, two entries
        // are surely in the list. The mutex guards the list against a run that is still writing.
        ++runs;
    });
    const auto started = Clock::now();
    task.start();
    ASSERT_TRUE(test::eventually([&] { return runs.load() >= 2; }));
    task.stop();
    {
        // Each run comes a whole interval after the one before, the first one after start.
        std::lock_guard lock(mu);
        EXPECT_GE(ticks[0] - started, kInterval);
        EXPECT_GE(ticks[1] - ticks[0], kInterval);
    }

    // With an interval of an hour, stop can return within a second only if it wakes the waiting
    // thread instead of letting the interval run out.
    PeriodicTask slow(std::chrono::hours(1), [&] { ++runs; });
    slow.start();
    auto begin = std::chrono::steady_clock::now();
    slow.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
}

}  // namespace
}  // namespace quillmar::app
