/*
 * Checks how requests find their handler by path segments, by exact path and by method. The tests
 * give stub handlers to the dispatchers; the stub that runs writes its name into a string owned by
 * the test, which is then compared with the expected name, an empty one meaning that nothing ran.
 * Requests are built in memory and passed straight to the handler, so no server or socket takes
 * part.
 */
#include "app/dispatch.h"
#include "platform/http/request.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmar::app {
namespace {

// Fills the three path fields with the same text, so no case here depends on which of them a
// dispatcher reads. With htmx set, the request carries the header by which the mailbox dispatcher
// picks a fragment instead of a page.
http::Request request(std::string method, std::string path, bool htmx = false) {
    http::Request r;
    r.method = std::move(method);
    r.path = r.rawPath = r.target = std::move(path);
    if (htmx) r.headers.set("HX-Request", "true");
    return r;
}

// The handler keeps its own copy of name but only a reference to called, so the string must
// outlive each handler made from it. It also answers 200 with the name as body, which lets a test
// tell a stub's answer from an untouched response.
http::Handler named(std::string name, std::string& called) {
    return [name, &called](http::Request&, http::Response& res) {
        called = name;
        res.send(200, "text/plain", name);
    };
}

TEST(MailboxDispatch, SegmentsChooseTheOperation) {
    std::string called;
    // The stubs are matched to the operations by position. All have the same type, so two swapped
    // entries would still compile and only the table below would show it.
    MailboxOperations ops{named("outboxFragment", called),        named("outboxPage", called),
                          named("messageDetailFragment", called), named("messageDetail", called),
                          named("messageListFragment", called),   named("mailboxView", called)};
    auto h = dispatchMailbox(ops);
    struct Case {
        const char* path;
        bool htmx;
        const char* expected;  // empty: nothing called
    } cases[] = {
        {"/mailbox/a@x.org", false, "mailboxView"},
        {"/mailbox/a@x.org", true, "messageListFragment"},
        {"/mailbox/", false, "mailboxView"},
        {"/mailbox/a@x.org/inbox", false, "mailboxView"},
        {"/mailbox/a@x.org/inbox/", false, "messageDetail"},  // trailing slash: an empty id segment
        {"/mailbox/a@x.org/inbox/42", true, "messageDetailFragment"},
        {"/mailbox/a@x.org/outbox", false, "outboxPage"},
        {"/mailbox/a@x.org/outbox", true, "outboxFragment"},
        {"/mailbox/a@x.org/outbox/7", false, ""},
    };
    for (const auto& c : cases) {
        // The string is shared by all rows, and a row that reaches no operation would otherwise
        // still show the name from the row before.
        called.clear();
        auto req = request("GET", c.path, c.htmx);
        http::Response res;
        h(req, res);
        EXPECT_EQ(called, c.expected) << c.path;
        // Holds for the last row too: /outbox/7 reaches no operation, yet the status is 200 and
        // the body is empty.
        EXPECT_EQ(res.status, 200) << c.path;
        if (!*c.expected) {
            EXPECT_TRUE(res.body().empty()) << c.path;
        }
    }
}

TEST(CalendarDispatch, OnlyExactPathsReachAnOperation) {
    std::string called;
    auto h = dispatchCalendar({{"/calendar/events", named("events", called)}});
    // A trailing slash makes a different path, and a shared prefix is not enough: all three get
    // the plain 404 text.
    for (const char* path : {"/calendar/events/", "/calendar/nope", "/calendar/"}) {
        auto req = request("POST", path);
        http::Response res;
        h(req, res);
        EXPECT_EQ(res.status, 404) << path;
        EXPECT_EQ(res.body(), "404 page not found\n");
    }
    // The calendar dispatcher goes by path alone, so a DELETE gets through to the operation;
    // restricting methods is left to other wrappers.
    auto req = request("DELETE", "/calendar/events");
    http::Response res;
    h(req, res);
    EXPECT_EQ(called, "events");
}

TEST(MethodDispatch, UnlistedMethodsGetTheFixedError) {
    std::string called;
    auto strict = byMethod({{"GET", named("get", called)}, {"POST", named("post", called)}});
    // The second argument takes the methods that are not in the list: DELETE and PUT go to "write"
    // here, while strict, which has none, answers PATCH with 405.
    auto lenient = byMethod({{"GET", named("read", called)}}, named("write", called));
    struct Case {
        // A pointer, so that one table can drive both dispatchers.
        http::Handler* h;
        const char* method;
        const char* expected;
    } cases[] = {
        {&strict, "GET", "get"},   {&strict, "POST", "post"},     {&strict, "PATCH", ""},
        {&lenient, "GET", "read"}, {&lenient, "DELETE", "write"}, {&lenient, "PUT", "write"},
    };
    for (const auto& c : cases) {
        called.clear();
        auto req = request(c.method, "/x");
        http::Response res;
        (*c.h)(req, res);
        EXPECT_EQ(called, c.expected) << c.method;
        if (!*c.expected) {
            EXPECT_EQ(res.status, 405);
            EXPECT_EQ(res.body(), "{\"error\":\"Method not allowed\"}\n");
            // The body is JSON text but is labelled text/plain. Only the start is compared, which
            // leaves room for a charset after it.
            EXPECT_TRUE(res.headers.get("Content-Type").starts_with("text/plain"));
        }
    }
}

TEST(StateChangingRoutes, RefuseSafeMethods) {
    std::string called;
    auto h = refuseSafeMethods(named("act", called));
    for (const char* m : {"GET", "HEAD"}) {
        auto req = request(m, "/api/messages/star");
        http::Response res;
        h(req, res);
        EXPECT_EQ(res.status, 405) << m;
        // The string is not cleared in this loop, so it also proves that the earlier refusal did
        // not run the handler.
        EXPECT_TRUE(called.empty());
    }
    auto req = request("POST", "/api/messages/star");
    http::Response res;
    h(req, res);
    EXPECT_EQ(called, "act");
}

}  // namespace
}  // namespace quillmar::app

namespace quillmar::app {
namespace {

TEST(StateChangingRoutes, OnlyPostChangesAndReadsTakeGetAndHead) {
    struct Case {
        const char* method;
        const char* reached;  // "" for 405
    } cases[] = {
        {"POST", "change"}, {"GET", "read"}, {"HEAD", "read"}, {"PUT", ""},
        {"DELETE", ""},     {"PATCH", ""},   {"OPTIONS", ""},  {"FROB", ""},
    };
    for (const auto& c : cases) {
        std::string called;
        // With no method named, POST is the one that changes. HEAD shares the read handler with
        // GET, and an unknown method such as FROB is refused like PUT.
        auto h = acceptChangingMethods(named("change", called), named("read", called));
        auto req = request(c.method, "/api/settings");
        http::Response res;
        h(req, res);
        EXPECT_EQ(called, c.reached) << c.method;
        if (!*c.reached) {
            EXPECT_EQ(res.status, 405) << c.method;
        }
    }
}

// The saved-search delete is sent as DELETE by its page; then POST is refused.
TEST(StateChangingRoutes, ARouteChangedByDeleteTakesDeleteAlone) {
    for (auto [method, reached] : {std::pair{"DELETE", "change"}, {"POST", ""}, {"GET", ""}, {"PUT", ""}}) {
        std::string called;
        // The null read handler must turn GET into a 405, not into a call of an empty function.
        // The third argument replaces POST rather than adding to it.
        auto h = acceptChangingMethods(named("change", called), nullptr, "DELETE");
        auto req = request(method, "/api/saved-searches/delete");
        http::Response res;
        h(req, res);
        EXPECT_EQ(called, reached) << method;
        if (!*reached) {
            EXPECT_EQ(res.status, 405) << method;
        }
    }
}

}  // namespace
}  // namespace quillmar::app
