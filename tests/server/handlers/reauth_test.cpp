#include "server/handlers/reauth.h"
#include "support/current_db.h"

#include "server/handlers/auth.h"
#include "server/handlers/signin_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quillmar::handlers {
namespace {

const std::string kRejected = R"({"error":"Mail server rejected that password. Please check it and try again."})"
                              "\n";

class Reauth : public test::SignInFixture {
protected:
    void SetUp() override {
        SignInFixture::SetUp();
        if (HasFatalFailure()) return;
        user = quillmar::test::freshDovecotUser("reauth");
        AuthHandler signIn(cfg, {}, {}, [](const std::string&, const std::string&) {});
        auto req = request("POST", "/api/auth/login",
                           nlohmann::json{{"email", user.email}, {"password", user.password}}.dump());
        http::Response res;
        signIn.login(req, res);
        ASSERT_EQ(res.status, 200) << res.body();
        auto stale = cfg.encryptPassword("stale-password");
        ASSERT_TRUE(stale);
        ASSERT_TRUE(db::updateUserPassword(quillmar::test::currentDb(), user.email, *stale));
        handler = std::make_unique<ReauthHandler>(cfg, sync::EngineContext{}, RealtimeSync{}, recorder());
    }

    http::Response update(const std::string& method, const std::string& body, const std::string& account) {
        auto req = request(method, "/api/auth/reauth", body, account);
        http::Response res;
        handler->update(req, res);
        return res;
    }
    static std::string password(const std::string& p) { return nlohmann::json{{"password", p}}.dump(); }

    quillmar::test::DovecotUser user;
    std::unique_ptr<ReauthHandler> handler;
};

TEST_F(Reauth, RefusalsKeepTheStoredPassword) {
    struct Case {
        const char* what;
        std::string method;
        std::string body;
        bool signedIn;
        int status;
        const char* contentType;
        std::string answer;
        int port = 0;
    } cases[] = {
        {"GET", "GET", password(user.password), true, 405, "text/plain; charset=utf-8",
         "{\"error\":\"Method not allowed\"}\n"},
        {"no account", "POST", password(user.password), false, 401, "text/plain; charset=utf-8",
         "{\"error\":\"Not authenticated\"}\n"},
        {"not JSON", "POST", "password=x", true, 400, "text/plain; charset=utf-8", "{\"error\":\"Invalid request\"}\n"},
        {"a number", "POST", R"({"password":5})", true, 400, "text/plain; charset=utf-8",
         "{\"error\":\"Invalid request\"}\n"},
        {"empty", "POST", password(""), true, 400, "text/plain; charset=utf-8", "{\"error\":\"Password required\"}\n"},
        {"wrong password", "POST", password("wrong"), true, 401, "application/json", kRejected},
        {"server unreachable", "POST", password(user.password), true, 503, "application/json", kRejected, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        useImapPort(c.port ? c.port : dovecot->tlsPort);
        auto res = update(c.method, c.body, c.signedIn ? user.email : "");
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.headers.get("Content-Type"), c.contentType);
        EXPECT_EQ(res.body(), c.answer);
    }
    EXPECT_EQ(storedPassword(user.email), "stale-password");
    EXPECT_TRUE(startedSyncs().empty());
}

TEST_F(Reauth, TheRightPasswordIsStoredAndStartsOneSync) {
    quillmar::test::LogCapture log;
    auto res = update("POST", password(user.password), user.email);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(res.body(), R"({"email":")" + user.email +
                              R"(","success":true})"
                              "\n");
    EXPECT_EQ(storedPassword(user.email), user.password);
    EXPECT_EQ(log.count("[reauth] " + user.email + ": IMAP password updated"), 1u);
    using Sync = std::pair<std::string, std::string>;
    EXPECT_EQ(startedSyncs(), (std::vector<Sync>{{user.email, user.password}}));
}

TEST_F(Reauth, ThePageNamesTheAccountEscaped) {
    struct Case {
        std::string account;
        std::string shown;
    } cases[] = {
        {"ann@example.test", "ann@example.test"},
        {R"(<b>&"x'@example.test)", "&lt;b&gt;&amp;&#34;x&#39;@example.test"},
        {"", "your account"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account);
        auto req = request("GET", "/reauth", "", c.account);
        http::Response res;
        handler->page(req, res);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.headers.get("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(res.headers.get("Cache-Control"), "no-store");
        const auto& page = res.body();
        EXPECT_NE(page.find(">" + c.shown + "</span>"), std::string::npos);
        EXPECT_EQ(page.find("{{.Email}}"), std::string::npos);
        EXPECT_EQ(page.find("<b>"), std::string::npos);
        EXPECT_NE(page.find("<title>Quillmar - Update Password</title>"), std::string::npos);
    }
}

}  // namespace
}  // namespace quillmar::handlers
