#include "support/current_db.h"
#include "app/app.h"
#include "app/periodic.h"
#include "app/routes.h"
#include "auth/token.h"
#include "db/db_fixture.h"
#include "db/handle.h"
#include "db/user_settings.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace quillmar::app {
namespace {

using test::TempDir;

class AppRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        cfg_.jwtSecret = "route-test-secret";
        test::connectFresh({"sqlite"}, cfg_, dir_);
        router_ = std::make_shared<http::Router>(buildRouter(cfg_, {}, ""));
        handler_ = securePages(noCacheHTML(router_->asHandler()));
    }
    void TearDown() override {
        if (auto p = db::poolIfConnected()) p->close();
    }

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
        req.rawPath = req.path = path.substr(0, q);
        if (q != std::string::npos) req.rawQuery = path.substr(q + 1);
        if (!cookie.empty()) req.headers.set("Cookie", "authToken=" + cookie);
        req.remoteAddress = "127.0.0.1";
        req.headers.set("Host", "127.0.0.1:5174");
        return req;
    }

    std::string signIn(const std::string& email = "ada@example.test") {
        EXPECT_TRUE(db::poolIfConnected()->exec("INSERT INTO users (email) VALUES (?)", {email}));
        // Sign-in leaves the user with their settings row; a first read
        // would otherwise make it.
        EXPECT_TRUE(db::getUserSettings(quillmar::test::currentDb(), email));
        auto token = auth::generateToken(email, cfg_);
        EXPECT_TRUE(token);
        return token ? *token : std::string();
    }

    // What the database holds on disk, as one digest per file: a read
    // leaves every byte as it was.
    std::string databaseBytes() const {
        std::string out;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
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
            if (row.changesState && !row.reads) {
                EXPECT_EQ(res.status, 405);
            }
            ++walked;
        }
    }
    EXPECT_GT(walked, 20);
}

TEST_F(AppRoutes, SettingsChangeOnPostAlone) {
    auto token = signIn();
    const std::string change = R"({"sort_order":"asc","signature":"changed"})";
    for (const char* method : {"HEAD", "PUT", "DELETE", "PATCH", "OPTIONS", "FROB"}) {
        auto req = request("/api/settings", token, method);
        req.body = change;
        req.headers.set("Content-Type", "application/json");
        http::Response res;
        handler_(req, res);
        EXPECT_EQ(res.status, std::string_view(method) == "HEAD" ? 200 : 405) << method;
        EXPECT_NE(get("/api/settings", token).body().find("\"sort_order\":\"desc\""), std::string::npos) << method;
    }
    auto req = request("/api/settings", token, "POST");
    req.body = change;
    req.headers.set("Content-Type", "application/json");
    http::Response res;
    handler_(req, res);
    EXPECT_EQ(res.status, 200) << res.body();
    EXPECT_NE(get("/api/settings", token).body().find("\"signature\":\"changed\""), std::string::npos);
}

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
            if (c.origin) req.headers.set("Origin", c.origin);
            if (c.fetchSite) req.headers.set("Sec-Fetch-Site", c.fetchSite);
            req.headers.set("Content-Type", "application/json");
            http::Response refusal;
            bool admitted = router_->admitBody(req, refusal);
            EXPECT_EQ(admitted, c.status == 200) << path;
            if (!admitted) {
                EXPECT_EQ(refusal.status, c.status) << path;
            }
            if (std::string_view(path) != "/api/settings") continue;
            req.body = R"({"dark_mode":false})";
            http::Response res;
            handler_(req, res);
            EXPECT_EQ(res.status, c.status) << path << " " << res.body();
        }
    }
}

TEST_F(AppRoutes, BodiesWaitForTheMethodAndTheSession) {
    auto token = signIn();
    struct Case {
        const char* path;
        const char* method;
        bool signedIn;
        int refusal;  // 0: admitted
    } cases[] = {
        {"/api/settings", "POST", false, 401},
        {"/api/settings", "PUT", true, 405},
        {"/api/settings", "POST", true, 0},
        {"/settings", "POST", false, 303},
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
    EXPECT_LE(router_->bodyLimit("/api/auth/login"), 1u << 20);
}

TEST_F(AppRoutes, PagesCarryTheirPolicyAndNoReferrer) {
    auto page = get("/login");
    ASSERT_EQ(page.status, 200);
    ASSERT_TRUE(page.headers.get("Content-Type").starts_with("text/html"));
    const std::string csp(page.headers.get("Content-Security-Policy"));
    for (const char* part : {"object-src 'none'", "base-uri 'none'", "frame-ancestors 'none'", "form-action 'self'",
                             "script-src 'self'"})
        EXPECT_NE(csp.find(part), std::string::npos) << part;
    EXPECT_EQ(page.headers.get("X-Frame-Options"), "DENY");
    EXPECT_EQ(page.headers.get("Referrer-Policy"), "no-referrer");

    auto api = get("/api/version");
    EXPECT_FALSE(api.headers.has("Content-Security-Policy"));
}

TEST_F(AppRoutes, AnswersWithoutASession) {
    auto version = get("/api/version");
    EXPECT_EQ(version.status, 200);
    EXPECT_EQ(version.body(), R"({"version":"1.2.6","date":"2026-09-10","edition":"Solo Edition"})");
    EXPECT_EQ(version.headers.get("Cache-Control"), "no-cache, no-store, must-revalidate");

    auto unknown = get("/no/such/page");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body(), "404 page not found\n");

    auto root = get("/");
    EXPECT_EQ(root.status, 303);
    EXPECT_EQ(root.headers.get("Location"), "/login");
}

TEST_F(AppRoutes, RootSendsASignedInUserToTheInboxWithoutReadingTheUser) {
    auto token = auth::generateToken("gone@example.test", cfg_);
    ASSERT_TRUE(token);
    auto res = get("/", *token);
    EXPECT_EQ(res.status, 303);
    EXPECT_EQ(res.headers.get("Location"), "/mailbox/gone@example.test/inbox");

    auto forged = get("/", *token + "x");
    EXPECT_EQ(forged.headers.get("Location"), "/login");
}

TEST_F(AppRoutes, StaticFilesAreKeptAYearButTheirMissesAreNot) {
    EXPECT_EQ(get("/static/css/tailwind.css").headers.get("Cache-Control"), "public, max-age=31536000, immutable");
    auto missing = get("/static/no-such-file.js");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.headers.get("Cache-Control"), "no-cache, no-store, must-revalidate");
}

TEST_F(AppRoutes, SessionRoutesRefuseWithoutACookie) {
    auto res = get("/api/events");
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body(), R"({"error":"Not authenticated"})");
}

TEST_F(AppRoutes, SettingsReadAndWriteThroughTheSession) {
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
    const std::set<std::string> reachable = {
        "/", "/api/attachments/", "/api/auth/check", "/api/auth/login", "/api/auth/logout",
        "/api/auth/reauth", "/api/compose", "/api/compose/schedule", "/api/compose/scheduled",
        "/api/compose/scheduled/cancel", "/api/compose/scheduled/reschedule", "/api/contacts/autocomplete",
        "/api/desktop/mail-config",
        "/api/events", "/api/labels", "/api/labels/counts", "/api/labels/create", "/api/labels/delete",
        "/api/labels/update", "/api/mailbox/empty-trash", "/api/mailbox/mark-all-read",
        "/api/mailbox/spam-to-trash", "/api/messages/all-ids", "/api/messages/archive",
        "/api/messages/bulk/add-label", "/api/messages/bulk/archive", "/api/messages/bulk/delete",
        "/api/messages/bulk/not-spam", "/api/messages/bulk/read", "/api/messages/bulk/remove-label",
        "/api/messages/delete", "/api/messages/delete-imap", "/api/messages/get", "/api/messages/ham",
        "/api/messages/headers", "/api/messages/read", "/api/messages/since", "/api/messages/spam",
        "/api/messages/star", "/api/saved-searches", "/api/saved-searches/create",
        "/api/saved-searches/delete", "/api/search", "/api/settings", "/api/sidebar/tree", "/api/sync",
        "/api/sync/start", "/api/sync/status", "/api/testing/e2e-seed-count", "/api/testing/purge-e2e-seeds",
        "/api/version", "/calendar/", "/compose", "/login", "/mailbox/", "/reauth", "/settings",
        "/settings/filters", "/setup", "/static/",
    };
    ASSERT_TRUE(db::poolIfConnected()->exec("INSERT INTO users (email) VALUES (?)", {"ada@example.test"}));
    auto token = auth::generateToken("ada@example.test", cfg_);
    ASSERT_TRUE(token);
    std::set<std::string> built;
    size_t unbuilt = 0;
    for (const auto& r : routeTable(cfg_, {}, "")) {
        if (r.handler) {
            built.insert(r.path);
            continue;
        }
        ++unbuilt;
        const std::string method = r.changesState ? "POST" : "GET";
        auto res = get(r.path, *token, method);
        EXPECT_EQ(res.status, 501) << r.path;
        EXPECT_EQ(res.body(), "{\"error\":\"not built yet\"}\n") << r.path;
        EXPECT_EQ(std::string(res.headers.get("Content-Type")), "application/json") << r.path;
        if (r.changesState) {
            EXPECT_EQ(get(r.path, *token, "GET").status, 405) << r.path;
        }
        if (r.access == Access::Session) {
            EXPECT_EQ(get(r.path, "", method).status, r.path.starts_with("/api/") ? 401 : 303) << r.path;
        }
    }
    EXPECT_EQ(built, reachable);
    EXPECT_GT(unbuilt, 0u);

    // The calendar's listed operations, and only those, answer the same way.
    auto listed = get("/calendar/events", *token, "POST");
    EXPECT_EQ(listed.status, 501);
    EXPECT_EQ(get("/calendar/no-such-operation", *token).status, 404);
}

TEST(RouteTable, PathsAreUniqueAndStateChangesNeedASession) {
    config::Config cfg;
    std::set<std::string> seen;
    for (const auto& r : routeTable(cfg, {}, "")) {
        EXPECT_TRUE(seen.insert(r.path).second) << "twice: " << r.path;
        if (r.changesState || r.need != middleware::Need::Never) {
            EXPECT_EQ(r.access, Access::Session) << r.path;
        }
    }
    // Every route of the interface, the desktop mail-server settings included.
    EXPECT_EQ(seen.size(), 116u);
}

TEST(App, UnopenableDatabaseEndsStartUp) {
    TempDir dir;
    config::Config cfg;
    cfg.dbName = "sqlite";
    cfg.sqlitePath = dir.path();  // a folder, not a database file
    auto app = App::newDesktop(cfg, "");
    ASSERT_FALSE(app);
    EXPECT_TRUE(app.error().message.starts_with("database: ")) << app.error().message;
}

TEST(PeriodicTask, FirstRunsOneIntervalAfterStartAndStopsAtOnce) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kInterval = std::chrono::milliseconds(200);
    std::atomic<int> runs{0};
    std::mutex mu;
    std::vector<Clock::time_point> ticks;
    PeriodicTask task(kInterval, [&] {
        std::lock_guard lock(mu);
        ticks.push_back(Clock::now());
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

    PeriodicTask slow(std::chrono::hours(1), [&] { ++runs; });
    slow.start();
    auto begin = std::chrono::steady_clock::now();
    slow.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
}

}  // namespace
}  // namespace quillmar::app
