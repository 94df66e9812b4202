/*
 * Calls the delegation and filter handlers directly, with hand-built requests, against a database
 * set up anew for each test. Every request is signed in as Ada; an "email" in the query that names
 * another mailbox is what puts a delegation request into delegate mode. The tests compare status
 * and exact body text, then read the grants from the database or list the filters to see what a
 * series of calls left behind. Several tables run their cases in order on shared data, so moving a
 * case can change the result of later checks.
 */
#include "server/handlers/delegations.h"

#include "db/db_fixture.h"
#include "db/delegations.h"
#include "db/handle.h"
#include "server/handlers/filters.h"
#include "support/current_db.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quillmar::handlers {
namespace {

// Both handlers are given an event sink. This one discards what is published, so the tests look
// only at responses and stored data.
class NoEvents : public sync::EventSink {
public:
    void publish(const std::string&, const std::string&, const nlohmann::json&) override {}
};

const std::string kAda = "ada@example.test";
const std::string kBen = "ben@example.test";

// Both areas' routes as the session middleware hands them over: signed in as
// Ada, acting on her own mailbox.
class DelegationAndFilterRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        test::connectFresh({"sqlite"}, cfg_, dir_);
        for (const auto& u : {kAda, kBen})
            ASSERT_TRUE(db::poolIfConnected()->exec("INSERT INTO users (email) VALUES (?)", {u}));
    }
    // The pool can be missing here, because TearDown runs even after SetUp has failed.
    void TearDown() override {
        if (auto p = db::poolIfConnected()) p->close();
    }

    // One helper serves both handlers: H is deduced from the object and from the member pointer,
    // and the two must agree or the call does not compile. The method text only fills the request;
    // op decides which function runs.
    template <class H>
    http::Response call(H& handler, void (H::*op)(http::Request&, http::Response&), const std::string& method,
                        const std::string& body = {}, const std::string& rawQuery = {}) {
        http::Request req;
        req.method = method;
        req.path = req.rawPath = "/api/x";
        req.rawQuery = rawQuery;
        req.target = req.path + (rawQuery.empty() ? "" : "?" + rawQuery);
        req.body = body;
        req.bodySize = body.size();
        if (!body.empty()) req.headers.set("Content-Type", "application/json");
        // With both addresses set to Ada, nothing in the context makes her a delegate. A test that
        // wants delegate mode has to ask for it through rawQuery.
        req.context.email = kAda;
        req.context.sessionEmail = kAda;
        http::Response res;
        (handler.*op)(req, res);
        return res;
    }

    // Must stay above the two handlers. Members are initialised in the order of declaration, and
    // both take hub_ in their initialisers.
    std::shared_ptr<NoEvents> hub_ = std::make_shared<NoEvents>();
    DelegationHandler delegations_{hub_};
    FilterHandler filters_{hub_};
    test::TempDir dir_;
    config::Config cfg_;
};

// Clients get the JSON value null for an empty list, not "[]", followed by a newline.
TEST_F(DelegationAndFilterRoutes, EmptyListsAnswerNull) {
    EXPECT_EQ(call(delegations_, &DelegationHandler::list, "GET").body(), "null\n");
    EXPECT_EQ(call(delegations_, &DelegationHandler::accounts, "GET").body(), "null\n");
    EXPECT_EQ(call(filters_, &FilterHandler::list, "GET").body(), "null\n");
}

TEST_F(DelegationAndFilterRoutes, ADelegateActingForAnotherMailboxNeverChangesGrants) {
    using Op = void (DelegationHandler::*)(http::Request&, http::Response&);
    const std::string body = R"({"delegate_email":")" + kBen + R"(","permissions":["read"]})";
    // The percent-encoded form of Ben's address, as it would stand in a URL.
    const std::string forBen = "email=ben%40example.test";
    const struct {
        Op op;
        const char* method;
        const char* text;
    } cases[] = {
        {&DelegationHandler::create, "POST", "Delegates cannot create delegations"},
        {&DelegationHandler::update, "PUT", "Delegates cannot update delegations"},
        {&DelegationHandler::remove, "DELETE", "Delegates cannot delete delegations"},
    };
    // Each operation runs twice: for Ben's mailbox, which must be refused, and for Ada's own,
    // which must not be. The second call really takes effect, so over the table a grant to Ben is
    // created, updated and deleted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto res = call(delegations_, c.op, c.method, body, forBen);
        EXPECT_EQ(res.status, 403);
        EXPECT_EQ(res.body(), std::string(R"({"error":")") + c.text + "\"}\n");
        // Naming one's own mailbox is no delegate mode.
        EXPECT_NE(call(delegations_, c.op, c.method, body, "email=ada%40example.test").status, 403);
    }
    // Depends on DELETE being last in the table. The outer dereference takes the query result;
    // what is left is empty when there is no grant.
    EXPECT_FALSE(*db::hasDelegation(quillmar::test::currentDb(), kAda, kBen)) << "the own-mailbox DELETE ran last";
}

TEST_F(DelegationAndFilterRoutes, GrantChangesAnswerTheirStatuses) {
    // "compose" goes in and "send" comes out: the handler maps the older or alternative word to
    // the stored one, so the answer lists "read" and "send".
    const std::string grant = R"({"delegate_email":")" + kBen + R"(","permissions":["read","compose"]})";
    auto made = call(delegations_, &DelegationHandler::create, "POST", grant);
    ASSERT_EQ(made.status, 201) << made.body();
    auto j = nlohmann::json::parse(made.body());
    EXPECT_EQ(j["permissions"], nlohmann::json({"read", "send"}));
    EXPECT_EQ(j["delegator_email"], kAda);

    // All of these must be refused, and the grant made above is what they could damage. The
    // "owner" case names an existing delegate, so only the permission word can be the cause of its
    // 400.
    const struct {
        const char* method;
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {"PUT", R"({"delegate_email":"nobody@example.test","permissions":["read"]})", 404,
         "{\"error\":\"Delegation not found\"}\n"},
        {"DELETE", R"({"delegate_email":"nobody@example.test"})", 404, "{\"error\":\"Delegation not found\"}\n"},
        {"PUT", R"({"delegate_email":")" + kBen + R"(","permissions":["owner"]})", 400,
         "{\"error\":\"Unknown permission: owner\"}\n"},
        {"PUT", R"({"delegate_email":7})", 400, "{\"error\":\"Invalid request\"}\n"},
        {"PUT", R"({"permissions":["read"]})", 400, "{\"error\":\"delegate_email required\"}\n"},
        {"DELETE", "[]", 400, "{\"error\":\"Invalid request\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body);
        // The comparison goes through std::string because comparing two char pointers would
        // compare addresses, not text.
        auto res =
            call(delegations_, c.method == std::string("PUT") ? &DelegationHandler::update : &DelegationHandler::remove,
                 c.method, c.body);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body(), c.answer);
    }
    EXPECT_EQ(*db::hasDelegation(quillmar::test::currentDb(), kAda, kBen), R"(["read","send"])")
        << "refusals change nothing";
}

// Tries the same switch twice, first without a grant and then with one, so the grant is the only
// difference between 403 without a cookie and 200 with it.
TEST_F(DelegationAndFilterRoutes, SwitchingSetsTheContextCookieOnlyForAGrant) {
    auto refused = call(delegations_, &DelegationHandler::switchAccount, "POST", R"({"target_email":")" + kBen + "\"}");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body(), "{\"error\":\"No delegation found\"}\n");
    EXPECT_TRUE(refused.headers.get("Set-Cookie").empty());

    // The delegator comes first: here Ben lets Ada into his mailbox. The row is written directly
    // with "reply", and the answer below reports it as "send", so permission words are also mapped
    // when a stored grant is read.
    ASSERT_TRUE(db::createDelegation(quillmar::test::currentDb(), kBen, kAda, R"(["read","reply"])"));
    auto res = call(delegations_, &DelegationHandler::switchAccount, "POST", R"({"target_email":")" + kBen + "\"}");
    ASSERT_EQ(res.status, 200) << res.body();
    EXPECT_EQ(res.body(), R"({"permissions":["read","send"],"target_email":"ben@example.test"})"
                          "\n");
    const std::string cookie(res.headers.get("Set-Cookie"));
    EXPECT_TRUE(cookie.starts_with("delegationContext=")) << cookie;
    // The path ties the cookie to Ben's mailbox pages, so browsers do not send it with requests
    // for other paths.
    EXPECT_NE(cookie.find("Path=/mailbox/ben@example.test"), std::string::npos) << cookie;
    // 604800 seconds are 7 days of 86400 seconds.
    EXPECT_NE(cookie.find("Max-Age=604800"), std::string::npos) << cookie;
    // Without the HttpOnly attribute, scripts in the page can read the cookie.
    EXPECT_EQ(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find('"'), std::string::npos) << "the JSON is encoded: " << cookie;
}

TEST_F(DelegationAndFilterRoutes, FilterRoutesCheckTheirInputAndAnswerTheirShapes) {
    auto made = call(filters_, &FilterHandler::create, "POST",
                     R"({"name":"Work","conditions":[{"field":"from","operator":"contains","value":"boss"}],)"
                     R"("actions":[{"type":"mark_read"}]})");
    ASSERT_EQ(made.status, 201) << made.body();
    auto j = nlohmann::json::parse(made.body());
    // The request did not mention is_active, so a new filter starts switched off. The "switch on"
    // case further down changes that.
    EXPECT_EQ(j["is_active"], false);
    EXPECT_EQ(j["conditions"][0]["value"], "boss");
    const std::string id = std::to_string(j["id"].get<int64_t>());

    using Op = void (FilterHandler::*)(http::Request&, http::Response&);
    // Runs in order against the one filter made above. "1x" shows that an id must be a number to
    // its last character. Deleting an unknown id succeeds here, unlike deleting an unknown
    // delegation, which answers 404.
    const struct {
        const char* what;
        Op op;
        std::string body, query;
        int status;
        std::string answer;
    } cases[] = {
        {"create without a name", &FilterHandler::create, R"({"conditions":[]})", "", 400,
         "{\"error\":\"Name required\"}\n"},
        {"create with a number for a name", &FilterHandler::create, R"({"name":5})", "", 400,
         "{\"error\":\"Invalid request\"}\n"},
        {"update without an id", &FilterHandler::update, R"({"is_active":true})", "", 400,
         "{\"error\":\"Invalid id\"}\n"},
        {"update with a text id", &FilterHandler::update, R"({"is_active":true})", "id=1x", 400,
         "{\"error\":\"Invalid id\"}\n"},
        {"update with a body that is no object", &FilterHandler::update, "[1]", "id=" + id, 400,
         "{\"error\":\"Invalid request\"}\n"},
        {"switch on", &FilterHandler::update, R"({"is_active":true})", "id=" + id, 200, "{\"success\":true}\n"},
        {"delete without an id", &FilterHandler::remove, "", "", 400, "{\"error\":\"Invalid id\"}\n"},
        {"delete of nothing", &FilterHandler::remove, "", "id=424242", 200, "{\"success\":true}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case is sent as PUT, creates and deletes included, since the member pointer and
        // not the method text selects the handler.
        auto res = call(filters_, c.op, "PUT", c.body, c.query);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body(), c.answer);
    }
    auto listed = nlohmann::json::parse(call(filters_, &FilterHandler::list, "GET").body());
    // Exactly one filter means that the refused creates stored nothing and that the delete of an
    // unknown id left the real one alone.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["is_active"], true);
    // The update sent only is_active, so the actions must have survived it.
    EXPECT_EQ(listed[0]["actions"], nlohmann::json::parse(R"([{"type":"mark_read"}])"));

    // The filter is active by now, but the test has stored no mail, so both counts are zero and
    // the run still reports success.
    auto run = call(filters_, &FilterHandler::runOnInbox, "POST");
    EXPECT_EQ(run.body(), "{\"matched\":0,\"processed\":0,\"success\":true}\n");
}

}  // namespace
}  // namespace quillmar::handlers
