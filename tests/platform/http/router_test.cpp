/*
 * Checks which handler a path reaches, and when it is answered with a redirect or a 404 instead.
 * Requests are built by hand, passed to serve with a fresh Response, and the outcome is read from
 * that Response, so no network is involved. A shared table of routes echoes its own patterns: one
 * ending in a slash takes the whole subtree, one without takes a single path. The body limit of a
 * route and the cleaning of paths are also checked directly.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

namespace quillmar::http {
namespace {

Request makeRequest(std::string method, std::string path, std::string query = {}) {
    Request r;
    r.method = std::move(method);
    // The path is copied here before the next line moves it away. The raw and decoded paths are
    // therefore the same text, so a blank in a test path stays a blank in both.
    r.rawPath = path;
    r.path = std::move(path);
    r.rawQuery = std::move(query);
    // Reads the members, not the parameters, which have been moved from by now. The question mark
    // is added only when there is a query.
    r.target = r.rawPath + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
    return r;
}

// Each route answers with its own pattern, so the table shows which one won.
Router tableRouter() {
    Router router;
    for (std::string p : {"/", "/static/", "/mailbox/", "/api/notes/image", "/api/notes/image/", "/calendar",
                          "/calendar/", "/login", "/api/attachments/"}) {
        // The pattern is captured by value because the handler runs long after the loop variable
        // is gone.
        router.handle(p, [p](Request&, Response& res) { res.send(200, "text/plain", p); });
    }
    return router;
}

TEST(RouterTest, PicksTheLongestMatchingPattern) {
    Router router = tableRouter();
    struct Case {
        std::string path;
        std::string pattern;
    };
    // "/api/notes/image/12.png" fits both "/" and "/api/notes/image/", and the longer one wins.
    // The catch-all "/" takes what no other pattern fits, such as "/loginx".
    for (const Case& c : std::vector<Case>{
             {"/", "/"},
             {"/login", "/login"},
             {"/login/", "/"},  // exact patterns do not take subtrees
             {"/loginx", "/"},
             {"/static/js/app.js", "/static/"},
             {"/static/", "/static/"},
             {"/mailbox/a@b/inbox/3", "/mailbox/"},
             {"/api/notes/image", "/api/notes/image"},
             {"/api/notes/image/12.png", "/api/notes/image/"},
             {"/calendar", "/calendar"},  // registered exactly: no redirect
             {"/calendar/events", "/calendar/"},
             {"/unknown/deep/path", "/"},
         }) {
        Request req = makeRequest("GET", c.path);
        Response res;
        router.serve(req, res);
        EXPECT_EQ(res.status, 200) << c.path;
        EXPECT_EQ(res.body(), c.pattern) << c.path;
    }
}

TEST(RouterTest, RedirectsSubtreeRootsAndUncleanPathsKeepingTheQuery) {
    Router router = tableRouter();
    struct Case {
        std::string path, query, location;
    };
    // An empty location means that no redirect is expected. "/mailbox/../mailbox" first cleans to
    // "/mailbox", which is a subtree root without its slash, and one redirect covers both steps.
    // The query is carried over as written, so %20 stays %20. The location path is encoded, but a
    // blank in a path that is already clean is no reason to redirect.
    for (const Case& c : std::vector<Case>{
             {"/mailbox", "", "/mailbox/"},
             {"/mailbox", "x=1&y=%20", "/mailbox/?x=1&y=%20"},
             {"/static", "v=2", "/static/?v=2"},
             {"/api/attachments", "", "/api/attachments/"},
             {"//mailbox/a", "", "/mailbox/a"},
             {"/static/./js/app.js", "v=1", "/static/js/app.js?v=1"},
             {"/static/js/../css/x.css", "", "/static/css/x.css"},
             {"/a/b/", "", ""},  // clean already: no redirect, catch-all answers
             {"/a//", "", "/a/"},
             {"/..", "", "/"},
             {"/mailbox/../mailbox", "q=1", "/mailbox/?q=1"},
             {"/mailbox/a b", "", ""},
             {"/x/../a b", "", "/a%20b"},
         }) {
        // Sent as POST to show that redirects are not limited to GET.
        Request req = makeRequest("POST", c.path, c.query);
        Response res;
        router.serve(req, res);
        if (c.location.empty()) {
            EXPECT_EQ(res.status, 200) << c.path;
            continue;
        }
        EXPECT_EQ(res.status, 301) << c.path;
        EXPECT_EQ(res.headers.get("Location"), c.location) << c.path;
    }
}

TEST(RouterTest, WithoutCatchAllUnknownPathsAre404AndEveryMethodReachesTheHandler) {
    Router router;
    std::vector<std::string> seen;
    router.handle("/api/settings", [&](Request& req, Response& res) {
        seen.push_back(req.method);
        res.send(200, "text/plain", "ok");
    });
    for (std::string m : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
        Request req = makeRequest(m, "/api/settings");
        Response res;
        router.serve(req, res);
        EXPECT_EQ(res.status, 200);
    }
    EXPECT_EQ(seen.size(), 6u);

    // The pattern has no trailing slash, so it does not cover this longer path, and there is no
    // "/" route to fall back on.
    Request req = makeRequest("GET", "/api/settings/more");
    Response res;
    router.serve(req, res);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body(), "404 page not found\n");
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(RouterTest, ARegisteredPatternAgainReplacesItsHandler) {
    Router router = tableRouter();
    router.handle("/static/", [](Request&, Response& res) { res.send(200, "text/plain", "new static"); });
    router.handle("/login", [](Request&, Response& res) { res.send(200, "text/plain", "new login"); });
    // The mailbox row shows that replacing two handlers leaves the other routes alone.
    for (auto [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/static/app.js", "new static"}, {"/login", "new login"}, {"/mailbox/x", "/mailbox/"}}) {
        Request req = makeRequest("GET", path);
        Response res;
        router.serve(req, res);
        EXPECT_EQ(res.body(), body) << path;
    }
}

TEST(RouterTest, BodyLimitComesFromTheMatchedRoute) {
    Router router;
    router.handle(
        "/", [](Request&, Response&) {}, RouteOptions{1000});
    // The limit is 5368709120 bytes, more than 32 bits can hold, so it must stay 64 bits wide on
    // its way through the router. The ull suffix is needed because shifting a plain int this far
    // would overflow.
    router.handle(
        "/api/admin/seed-upload", [](Request&, Response&) {}, RouteOptions{5ull << 30});
    router.handle(
        "/api/notes/image/", [](Request&, Response&) {}, RouteOptions{10});
    EXPECT_EQ(router.bodyLimit("/api/admin/seed-upload"), 5ull << 30);
    EXPECT_EQ(router.bodyLimit("/api/notes/image/x"), 10u);
    // No own route fits, so the limit of the catch-all applies.
    EXPECT_EQ(router.bodyLimit("/other"), 1000u);
    Router empty;
    // With no route at all, the default of RouteOptions is used.
    EXPECT_EQ(empty.bodyLimit("/x"), RouteOptions{}.maxBodyBytes);
}

TEST(RouterTest, AsHandlerServesTheRoutes) {
    Router router = tableRouter();
    // A Handler is the form in which the server takes its routes; calling it must give the same
    // result as calling serve.
    Handler h = router.asHandler();
    Request req = makeRequest("GET", "/static/a.css");
    Response res;
    h(req, res);
    EXPECT_EQ(res.body(), "/static/");
}

TEST(CleanPathTest, Table) {
    // A ".." at the root stays at the root. A trailing slash survives but is not invented:
    // "/a/b/.." becomes "/a" and "/a/b/../" becomes "/a/". Dots that are part of a longer name, as
    // in "..x", are ordinary characters.
    for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"", "/"},
             {"/", "/"},
             {"a/b", "/a/b"},
             {"/a//b", "/a/b"},
             {"/a/./b/", "/a/b/"},
             {"/a/b/..", "/a"},
             {"/a/b/../", "/a/"},
             {"/../../x", "/x"},
             {"/a//b/../c", "/a/c"},
             {"/a/.", "/a"},
             // Paths that are clean already come back as they are.
             {"/api/settings", "/api/settings"},
             {"/a/b/", "/a/b/"},
             {"/.hidden/..x/x..", "/.hidden/..x/x.."},
             {"//", "/"},
             {"/a//", "/a/"},
             {"/./", "/"},
             {"/..", "/"},
         }) {
        EXPECT_EQ(cleanPath(in), out) << in;
    }
}

}  // namespace
}  // namespace quillmar::http
