// The reverse proxy against a real loopback server that records what reached
// it and answers as each case asks.
#include "desktopproxy/proxy.h"
#include "desktopproxy/set_cookie.h"
#include "platform/http/server.h"
#include "support/support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

namespace quillmar::desktopproxy {
namespace {

// A copy of one request as it reached the server. It owns its strings, so a test can read it after
// the server's request object is gone.
struct Seen {
    std::string method, target, body;
    http::Headers headers;
};

// The handler captures this object and runs while the server does, so the destructor stops the
// server before the mutex, the record and the answer are destroyed.
class Upstream {
public:
    Upstream() {
        auto s = http::Server::listen({}, [this](http::Request& req, http::Response& res) {
            {
                // This lock sits in its own scope because the same mutex is taken again below, and
                // a std::mutex must not be locked twice by one thread. Recording comes before
                // answering, so a request is already in the list when its sender sees the reply.
                std::lock_guard lock(mu_);
                seen_.push_back({req.method, req.target, req.bodyText().value_or(""), req.headers});
            }
            // The stored answer runs with the mutex held, so it cannot be swapped halfway through.
            // For the same reason an answer must not call last() or answer() on this object: it
            // would wait for itself.
            std::lock_guard lock(mu_);
            if (answer_) answer_(req, res);
            else res.send(200, "text/plain", "ok");
        });
        EXPECT_TRUE(s.has_value());
        server_ = std::move(*s);
        server_->start();
    }
    ~Upstream() { server_->stop(std::chrono::seconds(1)); }
    std::uint16_t port() const { return server_->port(); }
    // The handler stays in force for later requests until another call replaces it. An empty one
    // brings back the plain "ok".
    void answer(http::Handler h) {
        std::lock_guard lock(mu_);
        answer_ = std::move(h);
    }
    // Returns a copy made under the lock. If nothing has arrived it is an empty record, so a
    // comparison fails normally instead of reading the back of an empty vector.
    Seen last() {
        std::lock_guard lock(mu_);
        return seen_.empty() ? Seen{} : seen_.back();
    }

private:
    std::mutex mu_;
    std::vector<Seen> seen_;
    http::Handler answer_;
    std::unique_ptr<http::Server> server_;
};

// Builds a request as if it had been parsed, splitting the target at its first question mark:
// "/api/x?a=1&b=%20" gives the path "/api/x" and the query "a=1&b=%20". The path is not
// percent-decoded, so path and rawPath are the same here.
http::Request request(std::string method, std::string target, std::string body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request r;
    r.method = std::move(method);
    // Copied rather than moved, because the target is still searched and cut below.
    r.target = target;
    auto q = target.find('?');
    r.rawPath = target.substr(0, q);
    r.path = r.rawPath;
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    for (auto& [n, v] : headers) r.headers.add(n, v);
    r.body = std::move(body);
    // Read from the field, since the parameter has been moved from by now.
    r.bodySize = r.body.size();
    r.remoteAddress = "127.0.0.1";
    return r;
}

class ProxyTest : public ::testing::Test {
protected:
    // Each call builds a new proxy, so between two calls in a test only the session and the
    // upstream server carry state over. The request is taken by value to give the proxy an object
    // it may modify.
    http::Response send(http::Request req) {
        ProxyOptions o;
        o.port = upstream.port();
        o.headers = {{"X-QM-Desktop-Key", "secret-of-this-run"}};
        auto proxy = newProxy(o, session);
        http::Response res;
        proxy(req, res);
        return res;
    }

    // Declaration order matters: the session is constructed from the folder's path, so the folder
    // must come first. GoogleTest makes a new fixture for each test, which therefore starts with
    // its own folder, server and session.
    test::TempDir dir;
    Upstream upstream;
    std::shared_ptr<Session> session = std::make_shared<Session>(dir.path());
};

TEST_F(ProxyTest, StoredSessionIsAddedOnlyWhenTheRequestHasNone) {
    session->set("stored");
    struct Case {
        const char* cookie;
        const char* want;
    } cases[] = {
        {"", "authToken=stored"},
        {"theme=dark", "theme=dark; authToken=stored"},
        // An empty authToken first would shadow the stored one at the server.
        {"authToken=; theme=dark", "theme=dark; authToken=stored"},
        {"authToken=own", "authToken=own"},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> h;
        // An empty string in the table means no Cookie header at all, not a header with an empty
        // value.
        if (*c.cookie) h.push_back({"Cookie", c.cookie});
        send(request("GET", "/settings", "", h));
        // The whole header is compared, which also fixes the order: the page's own cookies come
        // first and the stored token is appended.
        EXPECT_EQ(upstream.last().headers.get("Cookie"), c.want) << c.cookie;
    }
}

TEST_F(ProxyTest, ForwardsToTheTargetHostWithTheGateHeaderAndNoHopByHopFields) {
    // Connection names X-Private, which makes that field hop-by-hop as well, so it must be
    // dropped. X-Kept is not named and must pass.
    auto res = send(request("GET", "/api/x?a=1&b=%20", "",
                            {{"Host", "evil.example:80"},
                             {"X-QM-Desktop-Key", "page-made"},
                             {"Connection", "keep-alive, X-Private"},
                             {"X-Private", "1"},
                             {"X-Kept", "yes"}}));
    auto seen = upstream.last();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body(), "ok");
    // Compared as raw text: the %20 must arrive still encoded and the query unchanged.
    EXPECT_EQ(seen.target, "/api/x?a=1&b=%20");
    EXPECT_EQ(seen.headers.get("Host"), "127.0.0.1:" + std::to_string(upstream.port()));
    // The count shows that the page's own value was replaced and not merely joined by a second
    // one, which reading a single value might not reveal.
    EXPECT_EQ(seen.headers.all("X-QM-Desktop-Key").size(), 1u);
    EXPECT_EQ(seen.headers.get("X-QM-Desktop-Key"), "secret-of-this-run");
    EXPECT_FALSE(seen.headers.has("X-Private"));
    EXPECT_EQ(seen.headers.get("X-Kept"), "yes");
}

// The mirror header holds the percent-encoded body. It is used only when the body is empty and the
// mirror decodes: %7B%22a%22%3A1%7D becomes {"a":1}, while %zz cannot be decoded and leaves the
// body empty. A plus sign stays as it is, unlike in form decoding, where it would turn into a
// space.
TEST_F(ProxyTest, BodyMirrorRebuildsOnlyALostBody) {
    struct Case {
        const char* name;
        std::string body;
        std::string mirror;
        std::string wantBody;
        bool rebuilt;
    } cases[] = {
        {"lost body", "", "%7B%22a%22%3A1%7D", R"({"a":1})", true},
        {"plus stays plus", "", "%7B%22a%22%3A%22x+y%22%7D", R"({"a":"x+y"})", true},
        {"body arrived", R"({"own":true})", "%7B%7D", R"({"own":true})", false},
        {"bad percent", "", "%7B%zz", "", false},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so a line logged by an earlier case cannot satisfy this
        // one.
        test::LogCapture log;
        send(request("POST", "/api/desktop/mail-config", c.body,
                     {{"X-QM-Body-Mirror", c.mirror}, {"Content-Type", "text/plain"}}));
        auto seen = upstream.last();
        EXPECT_EQ(seen.body, c.wantBody) << c.name;
        // The header is removed whether or not it was used.
        EXPECT_FALSE(seen.headers.has("X-QM-Body-Mirror")) << c.name;
        EXPECT_EQ(seen.headers.get("Content-Type"), c.rebuilt ? "application/json" : "text/plain") << c.name;
        // The length has to follow the body that is sent on: 7 for the rebuilt {"a":1}, and 0 when
        // the mirror could not be decoded.
        EXPECT_EQ(seen.headers.get("Content-Length"), std::to_string(c.wantBody.size())) << c.name;
        EXPECT_EQ(log.contains("[desktop] body mirror used: POST /api/desktop/mail-config (rebuilt"), c.rebuilt)
            << c.name;
    }
}

// The warning concerns POST and PUT with an empty body. Signing out is a POST that is exempt, and
// DELETE and GET are not warned about either.
TEST_F(ProxyTest, EmptyStateChangingRequestsWithoutMirrorAreLoggedNotStopped) {
    struct Case {
        const char* method;
        const char* path;
        bool warned;
    } cases[] = {{"POST", "/api/messages/star", true},
                 {"PUT", "/api/settings", true},
                 {"POST", "/api/auth/logout", false},
                 {"DELETE", "/api/x", false},
                 {"GET", "/api/x", false}};
    for (const auto& c : cases) {
        test::LogCapture log;
        send(request(c.method, c.path));
        // Neighbouring cases use different methods, so a request that was held back would leave
        // the previous method here and fail.
        EXPECT_EQ(upstream.last().method, c.method);
        EXPECT_EQ(log.contains(std::string("[desktop] WARNING: ") + c.method + " " + c.path +
                               " arrived with empty body and no X-QM-Body-Mirror header"),
                  c.warned)
            << c.method << " " << c.path;
    }
}

TEST_F(ProxyTest, StartPageWithoutSessionGoesToSignIn) {
    test::LogCapture log;
    send(request("GET", "/?next=1"));
    // Only the path is changed; the query goes along to the sign-in page.
    EXPECT_EQ(upstream.last().target, "/login?next=1");
    EXPECT_TRUE(log.contains("[desktop] GET / → login (no session)"));

    // A request marked as coming from htmx keeps its path even without a session.
    send(request("GET", "/", "", {{"HX-Request", "true"}}));
    EXPECT_EQ(upstream.last().target, "/");
    session->set("tok");
    send(request("GET", "/"));
    EXPECT_EQ(upstream.last().target, "/");
}

// A token is stored unless its value is empty or its Max-Age is negative. Zero does not clear:
// "kept; Max-Age=0" is stored, and so is "v2" with the unreadable age "soon". Cookie names are
// case-sensitive, so AuthToken leaves the session alone.
TEST_F(ProxyTest, SessionFollowsTheServersCookies) {
    struct Case {
        const char* setCookie;
        const char* before;
        const char* after;
    } cases[] = {
        {"authToken=new; Path=/; HttpOnly", "", "new"},
        {"authToken=; Max-Age=0", "old", ""},
        {"authToken=kept; Max-Age=0", "old", "kept"},
        {"authToken=gone; Max-Age=-1", "old", ""},
        {"authToken=v2; Max-Age=soon", "old", "v2"},
        {"AuthToken=other", "old", "old"},
        {"theme=dark", "old", "old"},
    };
    for (const auto& c : cases) {
        // The session outlives each round of the loop, so its starting state is set explicitly
        // every time.
        if (*c.before) session->set(c.before);
        else session->clear();
        // The lambda refers to the current case by reference. That holds because it is called
        // during the send below and replaced before the next case sends anything.
        upstream.answer([&](http::Request&, http::Response& res) {
            res.headers.add("Set-Cookie", c.setCookie);
            res.send(200, "text/plain", "ok");
        });
        // The request brings a token of its own, and x is never an expected result: only the
        // server's reply may change the session.
        send(request("GET", "/api/auth/check", "", {{"Cookie", "authToken=x"}}));
        EXPECT_EQ(session->token(), c.after) << c.setCookie;
    }
}

TEST_F(ProxyTest, SignOutClearsTheSessionBeforeForwarding) {
    session->set("tok");
    // Checked first, so that the file's absence later proves a removal and not that it was never
    // written.
    ASSERT_EQ(::access(dir.file("session.json").c_str(), F_OK), 0);
    send(request("POST", "/api/auth/logout"));
    EXPECT_EQ(session->token(), "");
    EXPECT_NE(::access(dir.file("session.json").c_str(), F_OK), 0);
    // The request that signs out still carries the session it ends.
    EXPECT_EQ(upstream.last().headers.get("Cookie"), "authToken=tok");
}

TEST_F(ProxyTest, RedirectOfAPageNavigationBecomesAPage) {
    upstream.answer([](http::Request& req, http::Response& res) {
        res.headers.add("Set-Cookie", "authToken=fresh");
        // The target comes from the query, so "/go?to=/login" redirects to "/login".
        res.redirect(303, req.query("to"));
    });
    // Only a GET that accepts HTML and is not from htmx is rewritten. The form post sends this
    // same Accept value and still keeps its 303, so the method counts too.
    const std::string nav = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
    struct Case {
        const char* name;
        std::string method;
        std::vector<std::pair<std::string, std::string>> headers;
        bool rewritten;
    } cases[] = {
        {"navigation", "GET", {{"Accept", nav}, {"Sec-Fetch-Mode", "navigate"}}, true},
        {"script fetch", "GET", {{"Accept", "*/*"}, {"Sec-Fetch-Mode", "cors"}}, false},
        {"asks for JSON", "GET", {{"Accept", "application/json"}}, false},
        {"htmx", "GET", {{"Accept", nav}, {"HX-Request", "true"}}, false},
        {"form post", "POST", {{"Accept", nav}}, false},
    };
    for (const auto& c : cases) {
        session->clear();
        auto res = send(request(c.method, "/go?to=/login", c.method == "POST" ? "a=1" : "", c.headers));
        // The cookie on the redirect is stored in every case, rewritten or not. The session was
        // cleared above, so the token must come from this very response.
        EXPECT_EQ(session->token(), "fresh") << c.name;
        if (!c.rewritten) {
            EXPECT_EQ(res.status, 303) << c.name;
            EXPECT_EQ(res.headers.get("Location"), "/login") << c.name;
            continue;
        }
        EXPECT_EQ(res.status, 200) << c.name;
        EXPECT_FALSE(res.headers.has("Location"));
        EXPECT_EQ(res.headers.get("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(res.headers.get("Cache-Control"), "no-store");
        EXPECT_EQ(res.headers.get("Set-Cookie"), "authToken=fresh");
        EXPECT_EQ(res.body(),
                  "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Redirecting…</title></head>\n"
                  "<body><script>window.location.replace(\"/login\");</script></body></html>");
        // The redirect's own length no longer fits the new body. size() counts bytes, and the
        // ellipsis in the title takes three in UTF-8.
        EXPECT_EQ(res.headers.get("Content-Length"), std::to_string(res.body().size()));
    }
}

TEST_F(ProxyTest, RedirectTargetCannotBreakOutOfTheScript) {
    http::Request req = request("GET", "/x", "", {{"Accept", "text/html"}});
    http::Response res;
    res.status = 302;
    res.setHeader("Location", "/a\"b</script><b>&\\\x01");
    rewriteRedirect(req, res, nullptr);
    EXPECT_NE(res.body().find(R"(window.location.replace("/a%22b\u003c/script\u003e\u003cb\u003e\u0026\\\x01");)"),
              std::string::npos)
        << res.body();
}

TEST_F(ProxyTest, TheRedirectPageRunsUnderNoPolicyOfTheRedirect) {
    http::Request req = request("GET", "/x", "", {{"Accept", "text/html"}});
    http::Response res;
    res.redirect(303, "/login");
    res.setHeader("Content-Security-Policy", "script-src 'self'");
    rewriteRedirect(req, res, nullptr);
    // Confirms the rewrite took place; otherwise the checks below would be judging the plain
    // redirect.
    ASSERT_EQ(res.status, 200);
    EXPECT_NE(res.body().find("<script>window.location.replace"), std::string::npos);
    EXPECT_FALSE(res.headers.has("Content-Security-Policy")) << "the policy would refuse the page's script";
}

TEST_F(ProxyTest, UnreachableServerIsABadGateway) {
    ProxyOptions o;
    o.port = 1;  // nothing listens there
    http::Response res;
    // The proxy needs a request it can modify, and a temporary would not bind to that.
    // Dereferencing the pointer gives one that lives until the call has finished.
    newProxy(o, session)(*std::make_unique<http::Request>(request("GET", "/x")), res);
    EXPECT_EQ(res.status, 502);
}

TEST(SetCookies, NameValueAndMaxAge) {
    http::Headers h;
    h.add("Set-Cookie", " authToken = abc ; Path=/; max-age=60");
    h.add("Set-Cookie", "noequals; Max-Age=5");
    h.add("Set-Cookie", "a=1; Max-Age=-7");
    h.add("Set-Cookie", "b=2; Max-Age=1.5");
    h.add("Set-Cookie", "c=3; Max-Age=- 1; Max-Age=");
    h.add("Set-Cookie", "d=x=y");
    // Six headers give five cookies, because the one without an equals sign is dropped and later
    // indexes move down by one. Blanks around name and value are trimmed, attribute names match in
    // any case, and d=x=y splits at the first equals sign only. An age that is not a whole number,
    // such as 1.5 or "- 1", reads as 0.
    auto got = readSetCookies(h);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].name, "authToken");
    EXPECT_EQ(got[0].value, "abc");
    EXPECT_EQ(got[0].maxAge, 60);
    EXPECT_EQ(got[1].maxAge, -7);
    EXPECT_EQ(got[2].maxAge, 0);
    EXPECT_EQ(got[3].maxAge, 0);
    EXPECT_EQ(got[4].value, "x=y");
}

TEST(DesktopSession, PersistsPrivatelyAndSurvivesARestart) {
    test::TempDir dir;
    {
        Session s(dir.path());
        EXPECT_EQ(s.token(), "");
        s.set("tok-1");
    }
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("session.json").c_str(), &st), 0);
    // The mask removes the file type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(test::readFile(dir.file("session.json")), R"({"token":"tok-1"})");
    EXPECT_EQ(Session(dir.path()).token(), "tok-1");

    // Text that is not JSON, JSON of the wrong shape, a token that is not a string and an empty
    // token all load as no session rather than as an error.
    for (const char* bad : {"not json", "[]", R"({"token":5})", R"({"token":""})"}) {
        test::writeFile(dir.file("session.json"), bad);
        EXPECT_EQ(Session(dir.path()).token(), "") << bad;
    }
}

}  // namespace
}  // namespace quillmar::desktopproxy
