/*
 * Exercises sign-in, sign-out and the session check by calling the handler directly, with a
 * Dovecot test server behind it. A login is accepted or refused by the mail server; on success the
 * user's row, labels, settings and encrypted password are stored, a sync is started and a session
 * cookie is set. The tests read these effects back from the database, from the recorded sync
 * starts and through the check route. Order matters inside a test, because the first user to sign
 * in becomes the administrator.
 */
#include "server/handlers/auth.h"
#include "server/handlers/desktop_config.h"
#include "support/current_db.h"

#include "db/labels.h"
#include "db/user_settings.h"
#include "server/handlers/signin_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quillmar::handlers {
namespace {

using Fixture = test::SignInFixture;

// Going through the JSON library escapes quotes and backslashes in a password. The malformed
// bodies in the refusal table are written by hand instead.
std::string body(const std::string& email, const std::string& password) {
    return nlohmann::json{{"email", email}, {"password", password}}.dump();
}

class SignIn : public Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        // Built after the base set-up, because it takes the configuration and the recorder from
        // the base. The recorder receives the sync starts that startedSyncs() later lists.
        handler = std::make_unique<AuthHandler>(cfg, sync::EngineContext{}, RealtimeSync{}, recorder());
    }

    http::Response login(const std::string& text, const std::string& method = "POST") {
        auto req = request(method, "/api/auth/login", text);
        http::Response res;
        handler->login(req, res);
        return res;
    }
    // No token means no Cookie header, while an empty one sends authToken= without a value. The
    // session check has to handle both.
    http::Response check(std::optional<std::string> token) {
        auto req = request("GET", "/api/auth/check");
        if (token) req.headers.add("Cookie", "authToken=" + *token);
        http::Response res;
        handler->check(req, res);
        return res;
    }

    std::unique_ptr<AuthHandler> handler;
};

TEST_F(SignIn, RefusalsCreateNothingAndStartNothing) {
    const auto user = quillmar::test::freshDovecotUser("refuse");
    struct Case {
        const char* what;
        std::string body;
        int status;
        const char* error;
        int port = 0;  // another IMAP port than the TLS one
    } cases[] = {
        {"empty body", "", 400, "Invalid request"},
        {"not an object", R"(["a","b"])", 400, "Invalid request"},
        {"a number for the address", R"({"email":7,"password":"x"})", 400, "Invalid request"},
        {"no password", R"({"email":"a@b.test"})", 400, "Email and password required"},
        {"null password", R"({"email":"a@b.test","password":null})", 400, "Email and password required"},
        {"empty address", body("", "x"), 400, "Email and password required"},
        {"wrong password", body(user.email, "wrong"), 401, "Invalid credentials"},
        {"mail server unreachable", body(user.email, user.password), 401, "Invalid credentials", 1},
    };
    // A password that is missing or null counts as not given, while a field of the wrong type
    // makes the whole request invalid. To the client, a mail server that cannot be reached looks
    // the same as a wrong password.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set on every pass, so a port changed by one case does not carry over to the next.
        useImapPort(c.port ? c.port : dovecot->tlsPort);
        auto res = login(c.body);
        EXPECT_EQ(res.status, c.status);
        // The JSON is sent as text/plain, both here and after a successful login.
        EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(res.body(), std::string(R"({"error":")") + c.error + "\"}\n");
        EXPECT_FALSE(res.headers.has("Set-Cookie"));
    }
    // storedPassword gives this text when there is no row. Two of the cases used this real
    // address, and neither may have created the user.
    EXPECT_EQ(storedPassword(user.email), "<no user>");
    EXPECT_TRUE(startedSyncs().empty());
}

TEST_F(SignIn, FirstUserBecomesAdminAndEverySignInStartsASync) {
    const auto ann = quillmar::test::freshDovecotUser("ann");
    const auto bob = quillmar::test::freshDovecotUser("bob");

    auto res = login(body(ann.email, ann.password));
    ASSERT_EQ(res.status, 200) << res.body();
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.body(), R"({"email":")" + ann.email +
                              R"(","isAdmin":true,"success":true})"
                              "\n");
    const std::string cookie(res.headers.get("Set-Cookie"));
    EXPECT_TRUE(cookie.starts_with("authToken=")) << cookie;
    // 604800 seconds are 7 days.
    for (const char* part : {"Path=/", "Max-Age=604800", "HttpOnly", "SameSite=Lax"})
        EXPECT_NE(cookie.find(part), std::string::npos) << part << " in " << cookie;
    // Secure is missing under the fixture's own origin; the test with an https origin below
    // expects it.
    EXPECT_EQ(cookie.find("Secure"), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find("Domain"), std::string::npos) << cookie;
    // authToken= has 10 characters, so the token starts at index 10 and ends before the first
    // semicolon.
    auto token = cookie.substr(10, cookie.find(';') - 10);
    auto email = auth::resolveEmail(token, cfg);
    ASSERT_TRUE(email);
    EXPECT_EQ(*email, ann.email);

    // The new user's row, labels and settings, the password kept encrypted.
    auto row = db::getUser(quillmar::test::currentDb(), ann.email);
    // There are two layers to check: whether the query worked, and whether it found a row.
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->displayName, ann.email.substr(0, ann.email.find('@')));
    EXPECT_NE((*row)->encryptedPassword, ann.password);
    EXPECT_EQ(storedPassword(ann.email), ann.password);
    auto labels = db::getLabels(quillmar::test::currentDb(), ann.email);
    ASSERT_TRUE(labels);
    // A first sign-in creates 7 system labels, so a change to that set has to change this number
    // too.
    EXPECT_EQ(std::count_if(labels->begin(), labels->end(), [](const auto& l) { return l.isSystem; }), 7);
    EXPECT_TRUE(db::getUserSettings(quillmar::test::currentDb(), ann.email));

    res = login(body(bob.email, bob.password));
    EXPECT_EQ(res.body(), R"({"email":")" + bob.email +
                              R"(","isAdmin":false,"success":true})"
                              "\n");
    // PUT signs in like POST; the first user stays the administrator.
    res = login(body(ann.email, ann.password), "PUT");
    EXPECT_EQ(res.body(), R"({"email":")" + ann.email +
                              R"(","isAdmin":true,"success":true})"
                              "\n");

    using Sync = std::pair<std::string, std::string>;
    // The list keeps order and repeats. Three logins give three starts, Ann's twice, each with the
    // plain password just typed and not the encrypted one.
    EXPECT_EQ(startedSyncs(),
              (std::vector<Sync>{{ann.email, ann.password}, {bob.email, bob.password}, {ann.email, ann.password}}));
}

TEST_F(SignIn, APasswordChangedOnTheServerReplacesTheStoredOne) {
    const auto user = quillmar::test::freshDovecotUser("changed");
    ASSERT_EQ(login(body(user.email, user.password)).status, 200);

    // As if the mail server had accepted another password before.
    auto old = cfg.encryptPassword("the-old-password");
    ASSERT_TRUE(old);
    ASSERT_TRUE(db::updateUserPassword(quillmar::test::currentDb(), user.email, *old));
    // Capturing starts after the first login, so only what the later logins write is counted.
    quillmar::test::LogCapture log;
    const std::string refreshed = "[login] " + user.email + ": stored IMAP password refreshed (changed on mail server)";

    EXPECT_EQ(login(body(user.email, "wrong")).status, 401);
    EXPECT_EQ(storedPassword(user.email), "the-old-password") << "a refused password changes nothing";
    // The refresh may be logged only once the mail server has accepted the new password, so a
    // failed attempt leaves no such line.
    EXPECT_EQ(log.count(refreshed), 0u);

    ASSERT_EQ(login(body(user.email, user.password)).status, 200);
    EXPECT_EQ(storedPassword(user.email), user.password);
    EXPECT_EQ(log.count(refreshed), 1u);
    ASSERT_EQ(login(body(user.email, user.password)).status, 200);
    EXPECT_EQ(log.count(refreshed), 1u) << "the same password again is no change";
}

TEST_F(SignIn, GetServesTheSignInPage) {
    // A GET on either path returns the page; on the login route, POST and PUT are what sign a user
    // in.
    for (const char* path : {"/login", "/api/auth/login"}) {
        SCOPED_TRACE(path);
        auto req = request("GET", path);
        http::Response res;
        handler->login(req, res);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.headers.get("Content-Type"), "text/html; charset=utf-8");
        const auto& page = res.body();
        for (const char* part : {"<title>Quillmar - Login</title>", "__qmBodyMirrorInstalled", "<style>",
                                 "id=\"login-form\"", "id=\"desktop-setup\"", "/static/js/login.js?v="})
            EXPECT_NE(page.find(part), std::string::npos) << part;
        EXPECT_EQ(page.find("/static/css/tailwind.css"), std::string::npos) << "the stylesheet is inline";
        EXPECT_EQ(page.find("qm-desktop-window"), std::string::npos) << "a plain browser asks nothing of the desktop";
    }
}

TEST_F(SignIn, OnlyTheDesktopWindowsSignInPageAsksForItsMailServers) {
    auto req = request("GET", "/login");
    // This header is the only difference from the plain GET above. The meta tag it brings has to
    // come straight after the opening head tag.
    req.headers.add(std::string(kDesktopGateHeader), "k3y");
    http::Response res;
    handler->login(req, res);
    ASSERT_EQ(res.status, 200);
    EXPECT_NE(res.body().find("<head>\n<meta name=\"qm-desktop-window\" content=\"1\">"), std::string::npos);
}

TEST_F(SignIn, OverHttpsTheCookieIsSecure) {
    // The handler already exists at this point, so it has to read the origin when it answers and
    // not from a copy made at construction.
    cfg.origin = "https://mail.example.test";
    const auto ann = quillmar::test::freshDovecotUser("ann");
    auto res = login(body(ann.email, ann.password));
    ASSERT_EQ(res.status, 200) << res.body();
    const std::string cookie(res.headers.get("Set-Cookie"));
    for (const char* part : {"HttpOnly", "SameSite=Lax", "Path=/", "Secure"})
        EXPECT_NE(cookie.find(part), std::string::npos) << part << " in " << cookie;

    auto out = request("POST", "/api/auth/logout");
    http::Response gone;
    handler->logout(out, gone);
    // The cookie that clears the session follows the same rule as the one it replaces.
    EXPECT_NE(gone.headers.get("Set-Cookie").find("Secure"), std::string::npos);
}

TEST_F(SignIn, SignOutIsAPostThatExpiresTheCookie) {
    // The request carries no cookie, so signing out without a session succeeds as well.
    auto req = request("POST", "/api/auth/logout");
    http::Response res;
    handler->logout(req, res);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body(), "{\"success\":true}\n");
    // Max-Age=0 makes the browser drop the cookie at once. Name and path must equal those set at
    // sign-in, or the browser would keep the old cookie beside this one.
    EXPECT_EQ(res.headers.get("Set-Cookie"), "authToken=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");

    // A refused method leaves the cookie alone. If GET signed users out, following a link or a
    // prefetch would be enough to end a session.
    for (const char* method : {"GET", "HEAD", "PUT"}) {
        SCOPED_TRACE(method);
        auto other = request(method, "/api/auth/logout");
        http::Response refused;
        handler->logout(other, refused);
        EXPECT_EQ(refused.status, 405);
        EXPECT_FALSE(refused.headers.has("Set-Cookie"));
    }
}

TEST_F(SignIn, SignOutEndsTheSessionOnTheServer) {
    const auto user = quillmar::test::freshDovecotUser("signout");
    // Cuts the token out of the header: authToken=abc; Path=/ gives abc.
    auto tokenOf = [](const http::Response& res) {
        std::string cookie(res.headers.get("Set-Cookie"));
        cookie = cookie.substr(std::string("authToken=").size());
        return cookie.substr(0, cookie.find(';'));
    };
    auto first = login(body(user.email, user.password));
    ASSERT_EQ(first.status, 200) << first.body();
    const std::string kept = tokenOf(first);
    // Index 1 is right behind the opening brace, so the field has to come first in the object.
    ASSERT_EQ(check(kept).body().find("\"authenticated\":true"), 1u);

    auto out = request("POST", "/api/auth/logout");
    // Here the cookie goes along with the sign-out, which tells the handler which session to end.
    out.headers.add("Cookie", "authToken=" + kept);
    http::Response gone;
    handler->logout(out, gone);
    EXPECT_EQ(gone.status, 200);
    EXPECT_EQ(gone.body(), "{\"success\":true}\n");
    EXPECT_EQ(check(kept).body(), "{\"authenticated\":false}\n") << "a copy of the old token is dead";

    // Signing in again gives a token that works, and the old one stays dead.
    auto second = login(body(user.email, user.password));
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(check(tokenOf(second)).body().find("\"authenticated\":true"), 1u);
    // The two tokens get different answers, so a new sign-in can never hand out the old token
    // again, however soon it follows.
    EXPECT_EQ(check(kept).body(), "{\"authenticated\":false}\n");
}

TEST_F(SignIn, SessionCheckAnswersWhoIsSignedIn) {
    const auto user = quillmar::test::freshDovecotUser("check");
    // This login gives the user a row and, as the first one, the administrator flag expected
    // below. The tokens themselves are made directly.
    ASSERT_EQ(login(body(user.email, user.password)).status, 200);
    auto valid = auth::generateToken(user.email, cfg);
    // This token is made the same way as the valid one and fails only because no user row has its
    // address.
    auto unknown = auth::generateToken("nobody@example.test", cfg);
    ASSERT_TRUE(valid && unknown);
    std::string tampered = *valid;
    // Flips the lowest bit of the third character from the end, so the length and the other
    // characters stay as they were.
    tampered[tampered.size() - 3] ^= 1;

    const std::string no = "{\"authenticated\":false}\n";
    struct Case {
        const char* what;
        std::optional<std::string> token;
        std::string body;
    } cases[] = {
        {"no cookie", std::nullopt, no},
        {"empty cookie", "", no},
        {"tampered token", tampered, no},
        {"user without a row", *unknown, no},
        {"signed in", *valid,
         R"({"authenticated":true,"email":")" + user.email +
             R"(","isAdmin":true})"
             "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = check(c.token);
        // Not being signed in is a normal answer here, not a 401, so clients have to read the
        // authenticated field.
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body(), c.body);
        EXPECT_FALSE(res.headers.has("Set-Cookie")) << "the check never clears a cookie";
    }
}

// If nothing stands before the first at sign, as in @example.test, or there is no at sign, the
// whole address is the name, so a non-empty address never gives an empty one.
TEST(DisplayName, IsTheAddressBeforeItsFirstAt) {
    struct Case {
        const char* email;
        const char* name;
    } cases[] = {
        {"ann@example.test", "ann"},
        {"a@b@c", "a"},
        {"no-at-sign", "no-at-sign"},
        {"@example.test", "@example.test"},
    };
    for (const auto& c : cases) EXPECT_EQ(displayNameOf(c.email), c.name) << c.email;
}

}  // namespace
}  // namespace quillmar::handlers
