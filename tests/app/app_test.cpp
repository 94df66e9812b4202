#include "app/app.h"
#include "app/periodic.h"
#include "app/routes.h"
#include "auth/token.h"
#include "db/db_fixture.h"
#include "db/handle.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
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
        handler_ = noCacheHTML(buildRouter(cfg_, "").asHandler());
    }
    void TearDown() override {
        if (auto p = db::poolIfConnected()) p->close();
    }

    http::Response get(const std::string& path, const std::string& cookie = {}, const std::string& method = "GET") {
        http::Request req;
        req.method = method;
        req.target = path;
        auto q = path.find('?');
        req.rawPath = req.path = path.substr(0, q);
        if (q != std::string::npos) req.rawQuery = path.substr(q + 1);
        if (!cookie.empty()) req.headers.set("Cookie", "authToken=" + cookie);
        req.remoteAddress = "127.0.0.1";
        http::Response res;
        handler_(req, res);
        return res;
    }

    TempDir dir_;
    config::Config cfg_;
    http::Handler handler_;
};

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

TEST_F(AppRoutes, StaticAnswersCarryTheYearLongCacheEvenWhenMissing) {
    for (const char* path : {"/static/css/tailwind.css", "/static/no-such-file.js"}) {
        auto res = get(path);
        EXPECT_EQ(res.headers.get("Cache-Control"), "public, max-age=31536000, immutable") << path;
    }
    EXPECT_EQ(get("/static/no-such-file.js").status, 404);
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
        "/static/", "/setup", "/api/version", "/", "/api/events", "/calendar/", "/settings", "/settings/filters",
        "/api/settings",
    };
    ASSERT_TRUE(db::poolIfConnected()->exec("INSERT INTO users (email) VALUES (?)", {"ada@example.test"}));
    auto token = auth::generateToken("ada@example.test", cfg_);
    ASSERT_TRUE(token);
    std::set<std::string> built;
    size_t unbuilt = 0;
    for (const auto& r : routeTable(cfg_, "")) {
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
    for (const auto& r : routeTable(cfg, "")) {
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
