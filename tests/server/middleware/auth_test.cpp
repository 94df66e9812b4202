/*
 * Drives the auth middleware over a fresh SQLite database holding an administrator, three plain
 * users and two grants to Bob. A test signs a token with tokenFor and sends a Call through run,
 * which wraps a recording handler in auth(cfg, need). What the handler saw comes back in Seen,
 * while refusals show in the response and the captured log. Several tests change rows or drop a
 * table between signing and sending, which shows what the middleware reads from the database
 * instead of trusting the token. The last fixture test builds its own handler to watch how long a
 * shared read holds a pooled connection.
 */
#include "server/middleware/auth.h"
#include "support/current_db.h"

#include "auth/token.h"
#include "db/db_fixture.h"
#include "db/delegations.h"
#include "db/users.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillmar::middleware {
namespace {

const std::string kAlice = "alice@x.test";  // administrator
const std::string kBob = "bob@x.test";
const std::string kCarol = "carol@x.test";
const std::string kDave = "dave@x.test";

// The defaults stand when the handler was not reached, so check called first: an empty email alone
// can mean a refusal or an open path that got no context.
struct Seen {
    bool called = false;
    std::string email;
    // Differs from email under a delegation: email is then the account acted for, and this stays
    // the account that signed in.
    std::string sessionEmail;
    bool isAdmin = false;
    std::optional<DelegationContext> delegation;
};

struct Call {
    // Not explicit, so tests can write a brace list in place of a Call: {"/settings"} is a path
    // with no query, no cookie and no htmx header.
    Call(std::string p, std::string q = "", std::optional<std::string> t = std::nullopt, bool h = false)
        : path(std::move(p)), rawQuery(std::move(q)), token(std::move(t)), htmx(h) {}
    std::string path;
    std::string rawQuery;
    std::optional<std::string> token;  // the authToken cookie, when sent
    bool htmx = false;
};

class AuthTest : public ::testing::Test {
protected:
    // The order matters: tokens are signed and checked with the secret in cfg, and the pool exists
    // only once connectFresh has connected.
    void SetUp() override {
        cfg.jwtSecret = "middleware-test-secret";
        test::connectFresh(test::EngineParam{"sqlite"}, cfg, dir);
        // A fatal assertion inside a helper returns from that helper alone, so set-up has to stop
        // here itself before it touches the pool.
        if (HasFatalFailure()) return;
        pool = db::poolIfConnected();
        exec("INSERT INTO users (email, is_admin) VALUES (?, ?)", {kAlice, true});
        // These leave is_admin to the column's default, which the tests expect to read as false.
        for (const auto& u : {kBob, kCarol, kDave}) exec("INSERT INTO users (email) VALUES (?)", {u});
        // Bob is the recipient of both grants: reading for Alice, composing and reading for Carol.
        // Dave grants nothing, so he serves as the account without a grant.
        ASSERT_TRUE(db::createDelegation(quillmar::test::currentDb(), kAlice, kBob, R"(["read"])"));
        ASSERT_TRUE(db::createDelegation(quillmar::test::currentDb(), kCarol, kBob, R"(["compose", "read"])"));
    }
    void TearDown() override {
        // The pool is null when set-up stopped before fetching it.
        if (pool) pool->close();
    }

    void exec(const std::string& sql, std::initializer_list<sql::Value> args) {
        auto r = pool->exec(sql, args);
        // ASSERT_TRUE needs a void function and leaves only this one, so a test goes on after a
        // failed statement, though it is marked as failed.
        ASSERT_TRUE(r) << r.error().message;
    }

    // Signs with whatever secret cfg holds at the time of the call. A function that returns a
    // value cannot use ASSERT, so a failure is recorded and an empty token handed back.
    std::string tokenFor(const std::string& email) {
        auto t = auth::generateToken(email, cfg);
        EXPECT_TRUE(t);
        return t ? *t : "";
    }

    // Runs one request through auth(cfg, need) around a handler that records
    // the context it was given.
    Seen run(Need need, const Call& c, http::Response& res) {
        Seen seen;
        http::Request req;
        req.method = "GET";
        req.path = c.path;
        req.rawPath = c.path;
        req.rawQuery = c.rawQuery;
        // Joins the two again as on the request line: "/mailbox/someone/inbox" with "page=2" gives
        // "/mailbox/someone/inbox?page=2".
        req.target = c.path + (c.rawQuery.empty() ? "" : "?" + c.rawQuery);
        // The other cookie in front means the token has to be found by name. An empty token still
        // sends "authToken=", whereas nullopt sends no Cookie header at all.
        if (c.token) req.headers.add("Cookie", "theme=dark; authToken=" + *c.token);
        if (c.htmx) req.headers.add("HX-Request", "true");
        // Writes into seen by reference, so it has to run within the handler call below, before
        // seen is returned.
        auto handler = auth(cfg, need)([&](http::Request& r, http::Response&) {
            seen.called = true;
            seen.email = getEmail(r);
            seen.sessionEmail = getSessionEmail(r);
            seen.isAdmin = getIsAdmin(r);
            seen.delegation = getDelegation(r);
        });
        handler(req, res);
        return seen;
    }

    // For tests that look only at the context; the response is dropped.
    Seen run(Need need, const Call& c) {
        http::Response res;
        return run(need, c, res);
    }

    // Members are destroyed in reverse order, so the fixture lets go of the pool before the
    // directory object goes.
    test::TempDir dir;
    config::Config cfg;
    std::shared_ptr<sql::Pool> pool;
};

struct RefusalCase {
    const char* name;
    Call call;
    int status;
    // Compared in each case, so an empty value demands that the header is missing or empty; the
    // same holds for hxRedirect.
    std::string location;     // empty: none
    std::string hxRedirect;   // empty: none
    std::string contentType;  // checked when not empty
    // nullopt leaves the body unchecked, while an empty string demands an empty body.
    std::optional<std::string> body;
};

TEST_F(AuthTest, RequestsWithoutACookieGetTheRefusalTheirClientUnderstands) {
    const std::string json = R"({"error":"Not authenticated"})";
    // The htmx header decides first: it gets 401 with HX-Redirect even under /api/. Next, a path
    // under "/api/" gets 401 with JSON, and the rest get 303 to the login page. "/api" without the
    // slash counts as a page. The way back travels form-encoded in next, so "/notes/a b" becomes
    // "%2Fnotes%2Fa+b"; for the root it is left out.
    const std::vector<RefusalCase> cases = {
        {"api path", {"/api/labels"}, 401, "", "", "application/json", json},
        {"htmx api request", {"/api/labels", "", std::nullopt, true}, 401, "", "/login", "", ""},
        {"htmx page request", {"/mailbox/someone/inbox", "page=2", std::nullopt, true}, 401, "", "/login", "", ""},
        {"page with query",
         {"/mailbox/someone/inbox", "page=2"},
         303,
         "/login?next=%2Fmailbox%2Fsomeone%2Finbox%3Fpage%3D2",
         "",
         "",
         std::nullopt},
        {"page without query", {"/settings"}, 303, "/login?next=%2Fsettings", "", "", std::nullopt},
        {"space and non-ASCII",
         {"/notes/a b/\xC3\xA9", "q=x y"},
         303,
         "/login?next=%2Fnotes%2Fa+b%2F%C3%A9%3Fq%3Dx+y",
         "",
         "",
         std::nullopt},
        {"root", {"/"}, 303, "/login", "", "", std::nullopt},
        {"root with query", {"/", "a=1"}, 303, "/login", "", "", std::nullopt},
        {"double slash never becomes a target", {"//evil.example/x"}, 303, "/login", "", "", std::nullopt},
        {"near-bypass path", {"/static/app.js"}, 303, "/login?next=%2Fstatic%2Fapp.js", "", "", std::nullopt},
        {"api prefix without slash", {"/api"}, 303, "/login?next=%2Fapi", "", "", std::nullopt},
        {"dot segments are resolved", {"/a/./b/../settings"}, 303, "/login?next=%2Fa%2Fsettings", "", "", std::nullopt},
    };
    // Paths that resolve to another host never become a target.
    for (const char* path :
         {"/..//evil.example", "/./\\evil.example", "/a/../..//evil.example", "/%2e%2e//evil.example",
          "/%2E\\/evil.example", "/.//evil.example", "/a/..//evil.example", "/a/b/../../..//evil.example", "/x\ty"}) {
        // Browsers read a Location that begins with "//" or "/\" as naming another host. In
        // "/..//evil.example" the ".." has nothing above the root to remove, which leaves
        // "//evil.example". Resolving has to come before that check, and percent-encoded dots
        // count as dots. The path with a tab is refused too. Without a resolved path the redirect
        // is the bare login page.
        EXPECT_EQ(resolvedSitePath(path), std::nullopt) << path;
        http::Response res;
        run(Need::Read, {path}, res);
        EXPECT_EQ(res.status, 303) << path;
        EXPECT_EQ(std::string(res.headers.get("Location")), "/login") << path;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::Response res;
        Seen seen = run(Need::Read, c.call, res);
        EXPECT_FALSE(seen.called);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(std::string(res.headers.get("Location")), c.location);
        EXPECT_EQ(std::string(res.headers.get("HX-Redirect")), c.hxRedirect);
        if (!c.contentType.empty()) {
            EXPECT_EQ(std::string(res.headers.get("Content-Type")), c.contentType);
        }
        if (c.body) {
            EXPECT_EQ(res.body(), *c.body);
        }
        // No cookie was sent, so there is none to clear.
        EXPECT_FALSE(res.headers.has("Set-Cookie"));
    }
    // HX-Request counts only as exactly "true".
    http::Request req;
    // Calls the refusal directly because run can only send the exact value "true". The JSON body
    // shows that "True" was taken for a plain API request, as an htmx refusal has an empty body.
    req.path = "/api/labels";
    req.headers.add("HX-Request", "True");
    http::Response res;
    rejectUnauthenticated(res, req);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body(), json);
}

TEST_F(AuthTest, ATokenThatDoesNotResolveClearsTheCookie) {
    const std::string good = tokenFor(kBob);
    std::string tampered = good;
    // Writes 'y' over an 'x' and 'x' over anything else, so the character is certain to change
    // whatever the token holds.
    tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'x' ? 'y' : 'x';
    // The secret is read when a token is signed, so this yields a well-formed token for Bob under
    // another key. It has to be put back before the requests below are checked.
    cfg.jwtSecret = "an-older-secret";
    const std::string otherSecret = tokenFor(kBob);
    cfg.jwtSecret = "middleware-test-secret";

    // The empty string counts as a cookie that does not resolve, not as a missing one, so it too
    // is answered with a clearing Set-Cookie.
    for (const std::string& token : {tampered, otherSecret, std::string("garbage"), std::string()}) {
        SCOPED_TRACE(token);
        http::Response page;
        EXPECT_FALSE(run(Need::Read, {"/mailbox/bob/inbox", "", token}, page).called);
        EXPECT_EQ(page.status, 303);
        EXPECT_EQ(std::string(page.headers.get("Location")), "/login?next=%2Fmailbox%2Fbob%2Finbox");
        // Max-Age=0 makes the browser delete the cookie, but only one stored under the same name
        // and path, so Path=/ has to match the path it was set with.
        EXPECT_EQ(std::string(page.headers.get("Set-Cookie")), "authToken=; Path=/; Max-Age=0; HttpOnly");

        http::Response api;
        EXPECT_FALSE(run(Need::Read, {"/api/labels", "", token}, api).called);
        EXPECT_EQ(api.status, 401);
        EXPECT_EQ(api.body(), R"({"error":"Not authenticated"})");
        EXPECT_EQ(std::string(api.headers.get("Set-Cookie")), "authToken=; Path=/; Max-Age=0; HttpOnly");
    }
}

TEST_F(AuthTest, TokensIssuedBeforeSignOutAreRefused) {
    const std::string before = tokenFor(kBob);
    // Shows that the token works first, so the refusal below can only come from ending the
    // sessions.
    ASSERT_TRUE(run(Need::Read, {"/api/labels", "", before}).called);
    // Tokens carry a session epoch, and this moves Bob's stored one on. The earlier token keeps
    // its old number and no longer matches; the one signed below with epoch 1 does.
    ASSERT_TRUE(db::endSessions(quillmar::test::currentDb(), kBob));

    http::Response api, page;
    EXPECT_FALSE(run(Need::Read, {"/api/labels", "", before}, api).called);
    EXPECT_EQ(api.status, 401);
    EXPECT_EQ(std::string(api.headers.get("Set-Cookie")), "authToken=; Path=/; Max-Age=0; HttpOnly");
    EXPECT_FALSE(run(Need::Read, {"/settings", "", before}, page).called);
    EXPECT_EQ(page.status, 303);
    EXPECT_EQ(std::string(page.headers.get("Location")), "/login?next=%2Fsettings");
    // The responses look the same as for any token that does not resolve; only checkSession tells
    // that the session was ended.
    EXPECT_EQ(checkSession(cfg, before).error(), NoSession::Ended);

    // A token of the new epoch signs in; other users' sessions are untouched.
    auto after = auth::generateToken(kBob, cfg, 1);
    ASSERT_TRUE(after);
    EXPECT_TRUE(run(Need::Read, {"/api/labels", "", *after}).called);
    EXPECT_TRUE(run(Need::Read, {"/api/labels", "", tokenFor(kCarol)}).called);
    EXPECT_EQ(auth::verifyToken(*after, cfg)->sessionEpoch, 1);
}

// The signature holds and only the user row is missing. That is refused like a missing sign-in
// but, unlike a token that does not resolve, leaves the cookie alone.
TEST_F(AuthTest, AValidTokenOfAUserWhoIsGoneIsRefusedButKeepsTheCookie) {
    const std::string token = tokenFor(kDave);
    exec("DELETE FROM users WHERE email = ?", {kDave});
    for (bool htmx : {false, true}) {
        http::Response res;
        EXPECT_FALSE(run(Need::Read, {"/api/messages", "", token, htmx}, res).called);
        EXPECT_EQ(res.status, 401);
        EXPECT_EQ(std::string(res.headers.get("HX-Redirect")), htmx ? "/login" : "");
        EXPECT_FALSE(res.headers.has("Set-Cookie"));
    }
    // An address that was never a user, and a token that names nobody.
    http::Response res;
    EXPECT_FALSE(run(Need::Read, {"/inbox", "", tokenFor("stranger@x.test")}, res).called);
    EXPECT_EQ(res.status, 303);
    EXPECT_FALSE(res.headers.has("Set-Cookie"));
    // A token signed for an empty address verifies as well, so the refusal has to come from there
    // being no such user.
    http::Response nobody;
    EXPECT_FALSE(run(Need::Read, {"/inbox", "", tokenFor("")}, nobody).called);
    EXPECT_EQ(nobody.status, 303);
}

TEST_F(AuthTest, AnUnreadableUserTableFailsTheRequestWithoutSigningOut) {
    const std::string token = tokenFor(kBob);
    // Dropping the table makes the lookup fail, which differs from finding no row: the answer is
    // 500 and not 401, with no redirect and no cleared cookie, so a database fault does not sign
    // anyone out.
    exec("DROP TABLE users", {});
    for (const auto& [path, contentType] :
         {std::pair{"/api/messages", "application/json"}, std::pair{"/inbox", "text/plain; charset=utf-8"}}) {
        // Made anew for each path, so the count below is of one request's lines.
        test::LogCapture log;
        http::Response res;
        EXPECT_FALSE(run(Need::Read, {path, "", token}, res).called) << path;
        EXPECT_EQ(res.status, 500) << path;
        // The error takes the form of the route: JSON under /api/, plain text elsewhere.
        EXPECT_EQ(std::string(res.headers.get("Content-Type")), contentType) << path;
        EXPECT_FALSE(res.headers.has("Set-Cookie")) << path;
        EXPECT_FALSE(res.headers.has("Location")) << path;
        ASSERT_EQ(log.lines().size(), 1u) << path;
        // Only the start is compared, because the rest depends on the lookup's error text.
        EXPECT_TRUE(log.lines()[0].starts_with("[auth] bob@x.test: look up user: ")) << log.lines()[0];
    }
}

// "/static/" passes here, while "/static/app.js" is sent to the login page in the refusal test, so
// that entry matches as a whole path and not as a prefix.
TEST_F(AuthTest, OpenPathsPassUncheckedAndGetNoContext) {
    for (const char* path :
         {"/login", "/api/auth/login", "/api/auth/logout", "/api/auth/check", "/favicon.ico", "/static/"}) {
        SCOPED_TRACE(path);
        // Even with a valid cookie nothing is added: these routes read the cookie themselves.
        for (std::optional<std::string> token : {std::optional<std::string>(), std::optional(tokenFor(kAlice))}) {
            http::Response res;
            Seen seen = run(Need::Read, {path, "", token}, res);
            EXPECT_TRUE(seen.called);
            EXPECT_EQ(seen.email, "");
            EXPECT_EQ(seen.sessionEmail, "");
            EXPECT_FALSE(seen.isAdmin);
            // The recording handler sets no status, so this is the response's initial value and
            // shows that the middleware wrote no refusal.
            EXPECT_EQ(res.status, 200);
        }
    }
}

TEST_F(AuthTest, ASignedInRequestCarriesTheUserAndTheAdminFlag) {
    // Need::Never still requires a session; it only rules out acting for another account.
    Seen alice = run(Need::Never, {"/api/settings", "", tokenFor(kAlice)});
    ASSERT_TRUE(alice.called);
    EXPECT_EQ(alice.email, kAlice);
    EXPECT_EQ(alice.sessionEmail, kAlice);
    EXPECT_TRUE(alice.isAdmin);
    EXPECT_FALSE(alice.delegation);

    Seen bob = run(Need::Read, {"/api/messages", "", tokenFor(kBob)});
    ASSERT_TRUE(bob.called);
    EXPECT_EQ(bob.email, kBob);
    EXPECT_FALSE(bob.isAdmin);
    EXPECT_FALSE(bob.delegation);

    // A flag changed in the database counts from the next request on.
    exec("UPDATE users SET is_admin = ? WHERE email = ?", {true, kBob});
    EXPECT_TRUE(run(Need::Read, {"/api/messages", "", tokenFor(kBob)}).isAdmin);
}

// Calls the accessors on a request that never went through auth. They give empty values then, so
// an empty email means nobody is signed in and is not an error.
TEST(Accessors, AnswerEmptyForARequestNobodySignedIn) {
    http::Request req;
    EXPECT_EQ(getEmail(req), "");
    EXPECT_EQ(getSessionEmail(req), "");
    EXPECT_FALSE(getIsAdmin(req));
    EXPECT_FALSE(getDelegation(req));
}

struct DelegationCase {
    const char* name;
    Need need;
    std::string path;
    std::string rawQuery;
    // When delegated is set, the same address is also expected as the context's delegatorEmail.
    std::string actsAs;    // the context's "email"
    bool delegated;        // a DelegationContext is present
    std::string logged;    // the one expected log line; empty: none
    bool refused = false;  // 403 for a grant that does not cover the route; the handler never runs
};

TEST_F(AuthTest, ARequestActsForAnotherAccountOnlyWhenTheGrantCoversTheRouteAndIsRefusedWhenItGrantsLess) {
    // Bob is signed in throughout. A grant that covers the need makes the request act for its
    // owner, and one that exists but falls short gives 403 (exists=true in the log). With no grant
    // at all, the request runs as Bob with a log line (exists=false). The query is tried before
    // the path, but a query naming Bob himself falls through to the path. Need::Never, an empty
    // name or Bob's own mailbox logs nothing.
    const std::vector<DelegationCase> cases = {
        {"read grant, query", Need::Read, "/api/messages", "email=alice%40x.test", kAlice, true, ""},
        {"read grant, path", Need::Read, "/mailbox/alice@x.test/inbox", "", kAlice, true, ""},
        {"path without a rest", Need::Read, "/mailbox/alice@x.test", "", kAlice, true, ""},
        {"query wins over path", Need::Read, "/mailbox/alice@x.test/inbox", "email=carol%40x.test", kCarol, true, ""},
        {"query naming self, path naming another", Need::Read, "/mailbox/alice@x.test/inbox", "email=bob%40x.test",
         kAlice, true, ""},
        {"read-only grant on an edit route, query", Need::Edit, "/api/messages/star", "email=alice%40x.test", kBob,
         false, R"(delegation: API ?email="alice@x.test" denied for bob@x.test (err=<nil> exists=true))", true},
        {"read-only grant on an edit route, path", Need::Edit, "/mailbox/alice@x.test/archive", "", kBob, false,
         R"(delegation: page path "/mailbox/alice@x.test/archive" denied for bob@x.test (db: err=<nil> exists=true))",
         true},
        {"read-only grant on a send route", Need::Send, "/api/send", "email=alice%40x.test", kBob, false,
         R"(delegation: API ?email="alice@x.test" denied for bob@x.test (err=<nil> exists=true))", true},
        {"compose grants send", Need::Send, "/api/send", "email=carol%40x.test", kCarol, true, ""},
        {"compose does not grant edit", Need::Edit, "/api/messages/star", "email=carol%40x.test", kBob, false,
         R"(delegation: API ?email="carol@x.test" denied for bob@x.test (err=<nil> exists=true))", true},
        {"no grant, query", Need::Read, "/api/messages", "email=dave%40x.test", kBob, false,
         R"(delegation: API ?email="dave@x.test" denied for bob@x.test (err=<nil> exists=false))"},
        {"no grant, path", Need::Read, "/mailbox/dave@x.test/inbox", "", kBob, false,
         R"(delegation: page path "/mailbox/dave@x.test/inbox" denied for bob@x.test (db: err=<nil> exists=false))"},
        {"query among other parameters", Need::Read, "/api/messages", "email=alice%40x.test&x=1", kAlice, true, ""},
        {"quoted text in the log", Need::Read, "/api/messages", "email=a%22b%0Ac", kBob, false,
         R"(delegation: API ?email="a\"b\nc" denied for bob@x.test (err=<nil> exists=false))"},
        {"never route ignores the query", Need::Never, "/api/settings", "email=alice%40x.test", kBob, false, ""},
        {"never route ignores the path", Need::Never, "/mailbox/alice@x.test/inbox", "", kBob, false, ""},
        {"own mailbox path", Need::Read, "/mailbox/bob@x.test/inbox", "", kBob, false, ""},
        {"empty account segment", Need::Read, "/mailbox//inbox", "", kBob, false, ""},
        {"empty query value", Need::Read, "/api/messages", "email=", kBob, false, ""},
    };
    const std::string token = tokenFor(kBob);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        http::Response res;
        Seen seen = run(c.need, {c.path, c.rawQuery, token}, res);
        // The handler did not run, so seen holds only defaults and the checks further down do not
        // apply.
        if (c.refused) {
            EXPECT_FALSE(seen.called);
            EXPECT_EQ(res.status, 403);
            EXPECT_EQ(res.body(), std::string(kDelegationRefused) + "\n");
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0], c.logged);
            continue;
        }
        ASSERT_TRUE(seen.called);
        EXPECT_EQ(seen.email, c.actsAs);
        // Stays Bob whichever account is acted for, so a handler can still tell who sent the
        // request.
        EXPECT_EQ(seen.sessionEmail, kBob);
        // Fatal, because the checks below dereference the delegation.
        ASSERT_EQ(seen.delegation.has_value(), c.delegated);
        if (c.delegated) {
            EXPECT_EQ(seen.delegation->delegatorEmail, c.actsAs);
            EXPECT_EQ(seen.delegation->originalEmail, kBob);
        }
        auto lines = log.lines();
        if (c.logged.empty()) {
            // The message is built only when the expectation fails, which means that lines has a
            // first element by then.
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], c.logged);
        }
    }
}

TEST_F(AuthTest, TheDelegationCarriesTheStoredWordsAndARemovedGrantEndsAtOnce) {
    const std::string token = tokenFor(kBob);
    Seen carol = run(Need::Send, {"/compose", "email=carol%40x.test", token});
    ASSERT_TRUE(carol.delegation);
    // The whole stored list in its stored order, not only the word that satisfied Need::Send.
    EXPECT_EQ(carol.delegation->permissions, (std::vector<std::string>{"compose", "read"}));

    ASSERT_TRUE(db::deleteDelegation(quillmar::test::currentDb(), kCarol, kBob));
    // The same token is used again, so the change comes from the database. With the grant gone
    // this is the case without a grant: the request runs as Bob and is not refused with 403.
    Seen after = run(Need::Send, {"/compose", "email=carol%40x.test", token});
    EXPECT_EQ(after.email, kBob);
    EXPECT_FALSE(after.delegation);
}

TEST_F(AuthTest, AFailedDelegationLookupActsAsTheUser) {
    const std::string token = tokenFor(kBob);
    // Makes the lookup itself fail. That counts as no grant, so the request goes on with Bob's own
    // rights, and the error shows only in the log.
    exec("DROP TABLE delegations", {});
    test::LogCapture log;
    Seen seen = run(Need::Read, {"/api/messages", "email=alice%40x.test", token});
    ASSERT_TRUE(seen.called);
    EXPECT_EQ(seen.email, kBob);
    EXPECT_FALSE(seen.delegation);
    ASSERT_EQ(log.lines().size(), 1u);
    const std::string line = log.lines()[0];
    // The error text belongs to the database, so only what surrounds it is compared; the last
    // check makes sure that there was an error.
    EXPECT_TRUE(line.starts_with(R"(delegation: API ?email="alice@x.test" denied for bob@x.test (err=)")) << line;
    EXPECT_TRUE(line.ends_with(" exists=false)")) << line;
    EXPECT_EQ(line.find("err=<nil>"), std::string::npos) << line;
}

// A route that shares the session check's read gets it for GET and HEAD
// only, reads what the check read, and the read ends once the answer is
// handed on (or dropped); a session ended since is refused as on any route.
TEST_F(AuthTest, ASharedReadRouteReadsInTheSessionChecksReadForGetOnly) {
    const std::string token = tokenFor(kBob);
    // Connections in use after the handler has returned and before the answer counts as sent; each
    // call of serve overwrites it.
    int held = 0;
    // Sends one request and returns its status. The two references report from inside the handler,
    // and admin stays empty when the handler did not run or stopped at a failed assertion.
    auto serve = [&](const std::string& method, bool& scoped, std::optional<bool>& admin) {
        http::Request req;
        req.method = method;
        req.path = req.rawPath = req.target = "/api/settings";
        req.headers.add("Cookie", "authToken=" + token);
        auto handler = auth(cfg, Need::Never, Reads::Shared)([&](http::Request& r, http::Response& res) {
            scoped = bool(r.context.reads);
            // Works with and without a shared read, so the handler needs no case of its own for
            // POST.
            auto db = readDb(r);
            ASSERT_TRUE(db) << db.error().message;
            auto user = db::getUser(**db, getEmail(r));
            ASSERT_TRUE(user && *user);
            admin = (*user)->isAdmin;
            res.send(200, "text/plain", "ok");
        });
        http::Response res;
        handler(req, res);
        // Has to be taken before runAfterSent, which ends the read. Open less idle is 1 while the
        // response still holds the read's connection and 0 when there is none.
        held = pool->stats().open - pool->stats().idle;
        // Plays the server's part once an answer has gone out, and runs what was put off until
        // then.
        res.runAfterSent();
        EXPECT_EQ(pool->stats().open, pool->stats().idle) << "the read ended once the answer was sent";
        return res.status;
    };
    for (const char* method : {"GET", "HEAD", "POST"}) {
        SCOPED_TRACE(method);
        bool scoped = false;
        std::optional<bool> admin;
        EXPECT_EQ(serve(method, scoped, admin), 200);
        EXPECT_EQ(scoped, std::string_view(method) != "POST");
        EXPECT_EQ(admin, false);
        // For POST nothing was kept open, so no connection is out once the handler has returned.
        EXPECT_EQ(held, std::string_view(method) != "POST" ? 1 : 0) << "the read lasts until the answer is sent";
    }
    {
        // An answer dropped unsent ends the read as well.
        bool scoped = false;
        std::optional<bool> admin;
        http::Request req;
        req.method = "GET";
        req.path = req.rawPath = req.target = "/api/settings";
        req.headers.add("Cookie", "authToken=" + token);
        {
            // Lives only in this inner block and runAfterSent is not called, so its destruction
            // alone has to give the connection back.
            http::Response res;
            auth(cfg, Need::Never, Reads::Shared)([&](http::Request& r, http::Response& out) {
                scoped = bool(r.context.reads);
                out.send(200, "text/plain", "ok");
            })(req, res);
        }
        EXPECT_TRUE(scoped);
        EXPECT_EQ(pool->stats().open, pool->stats().idle) << "the dropped answer ended the read";
    }
    ASSERT_TRUE(db::endSessions(quillmar::test::currentDb(), kBob));
    bool scoped = false;
    std::optional<bool> admin;
    // The token that was accepted above is refused now, so the shared read does not get round the
    // check for ended sessions.
    EXPECT_EQ(serve("GET", scoped, admin), 401);
    EXPECT_FALSE(admin.has_value()) << "the handler ran";
}

}  // namespace
}  // namespace quillmar::middleware
