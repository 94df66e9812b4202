/*
 * Drives the settings handlers against a fresh database and checks both the answer sent and the
 * settings stored. Most tests put a known row in place through the database layer or a first
 * request, call a handler, then compare the body or read the settings again. The first fixture
 * fills in the request's identity by hand, so no session check runs; the second signs a token and
 * passes through the auth middleware, on SQLite and on MariaDB. Both need the pool connected and
 * the user's row inserted before the first request, and both close the pool when a test ends.
 */
#include "server/handlers/settings.h"
#include "auth/token.h"
#include "db/db_fixture.h"
#include "db/handle.h"
#include "db/user_settings.h"
#include "models/user.h"
#include "platform/json.h"
#include "server/middleware/auth.h"
#include "server/middleware/context.h"
#include "support/current_db.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quillmar::handlers {
namespace {

class SettingsRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        test::connectFresh({"sqlite"}, cfg_, dir_);
        ASSERT_TRUE(db::poolIfConnected()->exec("INSERT INTO users (email) VALUES (?)", {kUser}));
    }
    // Runs before the members are destroyed, so the pool is closed while dir_ still exists. The
    // check covers a SetUp that failed before there was a pool.
    void TearDown() override {
        if (auto p = db::poolIfConnected()) p->close();
    }

    // Answers one request as kUser. The pointer alone picks the handler: neither the method nor
    // the path routes anything here. A body is labelled JSON only when it is not empty, so an
    // empty one goes out with no Content-Type at all.
    http::Response call(void (*handler)(http::Request&, http::Response&), const std::string& method,
                        const std::string& body = {}) {
        http::Request req;
        req.method = method;
        req.path = req.rawPath = req.target = "/api/settings";
        req.body = body;
        req.bodySize = body.size();
        if (!body.empty()) req.headers.set("Content-Type", "application/json");
        // Takes the place of the session check, which would otherwise put the signed-in user into
        // the context.
        req.context.email = std::string(kUser);
        req.context.sessionEmail = std::string(kUser);
        req.context.isAdmin = false;
        http::Response res;
        handler(req, res);
        return res;
    }

    static constexpr const char* kUser = "ada@example.test";
    test::TempDir dir_;
    config::Config cfg_;
};

// SetUp inserts the user but no settings, so the values checked here can only be the defaults.
TEST_F(SettingsRoutes, FirstReadCreatesTheDefaults) {
    auto res = call(SettingsHandler::getSettings, "GET");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
    auto j = nlohmann::json::parse(res.body());
    EXPECT_EQ(j["dark_mode"], true);
    EXPECT_EQ(j["notifications_enabled"], true);
    EXPECT_EQ(j["sort_order"], "desc");
    EXPECT_EQ(res.body().back(), '\n');
}

// The answer is written without a json value: it must be the text the
// value's path gives, for stored texts that need escaping too.
TEST_F(SettingsRoutes, TheAnswerIsTheSettingsValueWritten) {
    // The texts cover an empty signature, one with quotes, markup, a line break and U+2028, and
    // one ending in the byte 0xff, which is not valid UTF-8. nlohmann's default dump throws on
    // such a byte, so both ways of writing have to treat it alike.
    for (const char* signature : {"", "<b>Ada</b> & \"co\"\n-- \xe2\x80\xa8", "caf\xc3\xa9 \xff"}) {
        ASSERT_TRUE(db::updateUserSettingsNotifying(quillmar::test::currentDb(), kUser, false, signature, true, false,
                                                    false, "asc"));
        // The expected text is built from what the database gives back, not from the literal, so a
        // change made to the signature while storing it does not fail the comparison.
        auto stored = db::getUserSettings(quillmar::test::currentDb(), kUser);
        ASSERT_TRUE(stored);
        auto res = call(SettingsHandler::getSettings, "GET");
        ASSERT_EQ(res.status, 200);
        EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
        EXPECT_EQ(res.body(), json::write(nlohmann::json(*stored))) << signature;
        EXPECT_EQ(res.body(), models::settingsAnswer(*stored));
    }
}

TEST_F(SettingsRoutes, AChangeTouchesOnlyTheKeysItNames) {
    // The flags after the address are dark mode, then, behind the signature, calendar tab,
    // contacts tab and notifications. The row starts away from the defaults where it can, so that
    // a reset to them would show.
    ASSERT_TRUE(db::updateUserSettingsNotifying(quillmar::test::currentDb(), kUser, true, "<b>Ada</b>", true, true,
                                                false, "asc"));
    // The cases run in order on one row, and each expects what the earlier ones left. Dark mode
    // goes false in the first and stays false. "ASC" is not refused but ends as "desc", as only
    // the lower-case word counts as ascending. A null signature and an unknown key change nothing.
    struct Case {
        const char* body;
        bool darkMode;
        const char* signature;
        bool calendarNewTab;
        const char* sort;
    } cases[] = {
        {R"({"dark_mode":false})", false, "<b>Ada</b>", true, "asc"},
        {R"({"sort_order":"ASC"})", false, "<b>Ada</b>", true, "desc"},
        {R"({"sort_order":"asc","calendar_new_tab":false})", false, "<b>Ada</b>", false, "asc"},
        {R"({"signature":null,"unknown":1})", false, "<b>Ada</b>", false, "asc"},
        // An empty signature clears it: otherwise a signature could never be removed.
        {R"({"signature":""})", false, "", false, "asc"},
    };
    for (const auto& c : cases) {
        auto res = call(SettingsHandler::updateSettings, "POST", c.body);
        ASSERT_EQ(res.status, 200) << c.body;
        EXPECT_EQ(res.body(), "{\"success\":true}\n");
        auto s = db::getUserSettings(quillmar::test::currentDb(), kUser);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->darkMode, c.darkMode) << c.body;
        EXPECT_EQ(s->signature, c.signature) << c.body;
        EXPECT_EQ(s->calendarNewTab, c.calendarNewTab) << c.body;
        EXPECT_EQ(s->sortOrder, c.sort) << c.body;
        // No body names this key. It was stored as false while its default is true, so an update
        // that filled absent keys from the defaults would fail here.
        EXPECT_FALSE(s->notificationsEnabled) << c.body;
    }
}

TEST_F(SettingsRoutes, BodiesThatAreNotASettingsObjectAreRefused) {
    // Nesting past the limit is refused before anything is built from it.
    std::string deep = R"({"signature":)" + std::string(65, '[') + std::string(65, ']') + "}";
    // The last body holds 65 arrays inside the object, 66 levels in all. The wrong types matter as
    // much as the broken text: "yes" is not taken for true, nor 5 for a signature. Each gets the
    // same answer, so the body does not tell which check refused it.
    for (std::string body : {std::string(), std::string("not json"), std::string("[1]"),
                             std::string(R"({"dark_mode":"yes"})"), std::string(R"({"signature":5})"), deep}) {
        auto res = call(SettingsHandler::updateSettings, "PUT", body);
        EXPECT_EQ(res.status, 400) << body;
        EXPECT_EQ(res.body(), "{\"error\":\"Invalid request\"}\n") << body;
    }
}

TEST_F(SettingsRoutes, AChangeMustBeLabelledJSON) {
    // A cross-site form can post text/plain or a form encoding, never JSON.
    auto before = db::getUserSettings(quillmar::test::currentDb(), kUser);
    ASSERT_TRUE(before);
    // The empty string stands for a request with no Content-Type header at all.
    for (const char* type : {"text/plain", "application/x-www-form-urlencoded", ""}) {
        // Built by hand because call labels each body it sends as JSON.
        http::Request req;
        req.method = "POST";
        req.path = req.rawPath = req.target = "/api/settings";
        // Asks for the opposite of the stored value, so a change that slipped through would show:
        // with true stored, it sends false. The value comes from the first read in each round, so
        // two applied changes could not cancel each other out.
        req.body = before->darkMode ? R"({"dark_mode":false})" : R"({"dark_mode":true})";
        req.bodySize = req.body.size();
        if (*type) req.headers.set("Content-Type", type);
        req.context.email = std::string(kUser);
        http::Response res;
        SettingsHandler::updateSettings(req, res);
        EXPECT_EQ(res.status, 400) << type;
    }
    auto after = db::getUserSettings(quillmar::test::currentDb(), kUser);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->darkMode, before->darkMode);
}

TEST_F(SettingsRoutes, ThePageRendersInsideTheShell) {
    ASSERT_TRUE(
        db::updateUserSettingsNotifying(quillmar::test::currentDb(), kUser, true, "", false, false, true, "desc"));
    auto res = call(SettingsHandler::page, "GET");
    ASSERT_EQ(res.status, 200) << res.body();
    EXPECT_EQ(res.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res.body().find("<html"), std::string::npos);
    EXPECT_NE(res.body().find(kUser), std::string::npos);
}

// The view shows what is stored: the options' boxes, the signature as markup
// in the editor and the preview and as text in the source editor, and the
// passkey region cut out.
TEST_F(SettingsRoutes, TheViewShowsTheStoredSettings) {
    // The second case is the first with each flag turned over, so each box is seen both checked
    // and unchecked, and a view with fixed boxes fails one of them.
    struct Case {
        bool notifications, calendarNewTab, contactsNewTab;
    } cases[] = {{true, false, true}, {false, true, false}};
    for (const auto& c : cases) {
        ASSERT_TRUE(db::updateUserSettingsNotifying(quillmar::test::currentDb(), kUser, false,
                                                    "<b>Ada</b> <script>x()</script>", c.calendarNewTab,
                                                    c.contactsNewTab, c.notifications, "desc"));
        auto res = call(SettingsHandler::page, "GET");
        ASSERT_EQ(res.status, 200) << res.body();
        const auto& html = res.body();
        // Looks only from the id to the end of the same tag, so the attribute has to follow the
        // id. The space before the word keeps aria-checked from counting. A lambda that returns a
        // value cannot use ASSERT, hence the EXPECT.
        auto box = [&](const std::string& id) {
            auto at = html.find("id=\"" + id + "\"");
            EXPECT_NE(at, std::string::npos) << id;
            auto end = html.find('>', at);
            return html.substr(at, end - at).find(" checked") != std::string::npos;
        };
        EXPECT_EQ(box("setting-notifications"), c.notifications);
        EXPECT_EQ(box("setting-calendar-new-tab"), c.calendarNewTab);
        EXPECT_EQ(box("setting-contacts-new-tab"), c.contactsNewTab);
        EXPECT_NE(html.find("aria-checked=\"false\" data-action=\"toggle-dark-mode\""), std::string::npos);
        for (const char* id : {"sig-rich-editor", "sig-preview"}) {
            auto at = html.find(std::string("id=\"") + id + "\"");
            ASSERT_NE(at, std::string::npos) << id;
            // Takes the first 60 characters inside the element. The bold name and the space fill
            // 11, so a script tag that was kept would start at offset 11 and fall well within the
            // piece.
            auto inner = html.substr(html.find('>', at) + 1, 60);
            EXPECT_TRUE(inner.starts_with("<b>Ada</b>")) << id << ": " << inner;
            EXPECT_EQ(inner.find("<script>"), std::string::npos) << id << ": " << inner;
        }
        EXPECT_NE(html.find("&lt;b&gt;Ada&lt;/b&gt;"), std::string::npos) << "the source editor holds the text";
        EXPECT_EQ(html.find("passkey-section"), std::string::npos);
        for (const char* id : {"api-key-list", "api-key-modal", "mailto-helper-windows", "mailto-helper-macos"})
            EXPECT_NE(html.find(std::string("id=\"") + id + "\""), std::string::npos) << id;
    }
}

// The route as the application serves it reads in the session check's read:
// a user's first read writes the defaults inside that read, a change shows in
// the next read, on both engines.
class SettingsInTheSessionsRead : public ::testing::TestWithParam<test::EngineParam> {
protected:
    // The secret has to be in cfg_ before the token is signed, because the middleware in call
    // checks the cookie with the same configuration.
    void SetUp() override {
        cfg_.jwtSecret = "settings-test-secret";
        test::connectFresh(GetParam(), cfg_, dir_);
        // A fatal assertion inside connectFresh returns only from that function. Without this
        // check SetUp would go on and use a pool that may not be there.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(db::poolIfConnected()->exec("INSERT INTO users (email) VALUES (?)", {kUser}));
        auto token = auth::generateToken(kUser, cfg_);
        ASSERT_TRUE(token);
        token_ = *token;
    }
    void TearDown() override {
        if (auto p = db::poolIfConnected()) p->close();
    }

    // Sends the request through the auth middleware, so the user comes from the cookie and the
    // context is left unfilled. The small handler inside stands for the router: POST changes the
    // settings, any other method reads them.
    http::Response call(const std::string& method, const std::string& body = {}) {
        http::Request req;
        req.method = method;
        req.path = req.rawPath = req.target = "/api/settings";
        req.headers.set("Cookie", "authToken=" + token_);
        req.body = body;
        req.bodySize = body.size();
        if (!body.empty()) req.headers.set("Content-Type", "application/json");
        auto route = middleware::auth(cfg_, middleware::Need::Never,
                                      middleware::Reads::Shared)([](http::Request& r, http::Response& res) {
            if (r.method == "POST") SettingsHandler::updateSettings(r, res);
            else SettingsHandler::getSettings(r, res);
        });
        http::Response res;
        route(req, res);
        // As the server does once the answer is handed to the socket.
        res.runAfterSent();
        return res;
    }

    static constexpr const char* kUser = "ada@example.test";
    test::TempDir dir_;
    config::Config cfg_;
    std::string token_;
};

TEST_P(SettingsInTheSessionsRead, TheFirstReadStoresTheDefaultsAndAChangeShowsNext) {
    auto first = call("GET");
    ASSERT_EQ(first.status, 200) << first.body();
    EXPECT_EQ(nlohmann::json::parse(first.body())["dark_mode"], true);
    // Counts the row directly, since an answer holding the defaults would look the same if nothing
    // had been stored.
    auto rows = db::poolIfConnected()->scalar<int64_t>("SELECT COUNT(*) FROM user_settings WHERE email = ?", {kUser});
    ASSERT_TRUE(rows && *rows);
    EXPECT_EQ(**rows, 1) << "the defaults are stored";

    auto changed = call("POST", R"({"dark_mode": false, "signature": "Ada"})");
    ASSERT_EQ(changed.status, 200) << changed.body();
    auto next = call("GET");
    ASSERT_EQ(next.status, 200) << next.body();
    auto j = nlohmann::json::parse(next.body());
    EXPECT_EQ(j["dark_mode"], false);
    EXPECT_EQ(j["signature"], "Ada");
    auto pool = db::poolIfConnected();
    // Each open connection has to be idle again. A read still held would leave, for example, 2
    // open and 1 idle.
    EXPECT_EQ(pool->stats().open, pool->stats().idle) << "no read is left open";
}

INSTANTIATE_TEST_SUITE_P(Engines, SettingsInTheSessionsRead,
                         ::testing::Values(test::EngineParam{"sqlite"}, test::EngineParam{"mariadb"}),
                         test::engineName);

}  // namespace
}  // namespace quillmar::handlers
