/*
 * Calls the API key handlers directly, with no router or server between, on a database that is
 * connected afresh for each test. A single helper builds a request for a given user, runs the
 * handler method it is handed and returns the response, whose status and exact body the tests
 * check. Keys made by generate are then looked up through list or in the table itself, and taken
 * away by revoke, so the steps inside a test build on the rows left by earlier ones.
 */
#include "server/handlers/api_keys.h"

#include "db/api_keys.h"
#include "db/db_fixture.h"
#include "platform/crypto.h"
#include "support/current_db.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

namespace quillmar::handlers {
namespace {

class APIKeyRoutes : public ::testing::Test {
protected:
    void SetUp() override { test::connectFresh({"sqlite"}, cfg_, dir_); }
    void TearDown() override {
        // Closes the pool while dir_ and cfg_ still exist, since members are destroyed after
        // TearDown. The test of the pointer covers a set-up that never connected.
        if (auto p = db::poolIfConnected()) p->close();
    }

    // The defaults stand for a call by Ada with no query and no body. Every route gets the same
    // method and path, so these tests say nothing about dispatch.
    http::Response call(void (APIKeyHandler::*route)(http::Request&, http::Response&), const std::string& query = {},
                        const std::string& body = {}, const std::string& user = "ada@example.test") {
        http::Request req;
        req.method = "POST";
        req.path = req.rawPath = "/api/api-keys";
        req.rawQuery = query;
        req.body = body;
        req.bodySize = body.size();
        if (!body.empty()) req.headers.set("Content-Type", "application/json");
        req.context.email = req.context.sessionEmail = user;
        http::Response res;
        (handler_.*route)(req, res);
        return res;
    }

    APIKeyHandler handler_{nullptr};
    test::TempDir dir_;
    config::Config cfg_;
};

TEST_F(APIKeyRoutes, AKeyIsShownOnceAndListedByItsPrefix) {
    auto none = call(&APIKeyHandler::list);
    ASSERT_EQ(none.status, 200);
    // A user without keys gets null, not an empty array. The same text means "no keys" in the
    // later checks.
    EXPECT_EQ(none.body(), "{\"api_keys\":null}\n");

    auto made = call(&APIKeyHandler::generate, {}, R"({"name":"Calendar <sync>"})");
    ASSERT_EQ(made.status, 200) << made.body();
    EXPECT_EQ(made.headers.get("Content-Type"), "application/json");
    auto j = nlohmann::json::parse(made.body());
    const std::string key = j["key"];
    // A key is qml_ and 64 hex digits, 68 characters in all; its prefix is the first 12, so qml_
    // and 8 digits.
    EXPECT_TRUE(std::regex_match(key, std::regex("qml_[0-9a-f]{64}"))) << key;
    EXPECT_EQ(j["prefix"], key.substr(0, 12));
    EXPECT_EQ(j["name"], "Calendar <sync>");
    EXPECT_EQ(j["success"], true);
    EXPECT_EQ(j["message"], "Save this key securely \u2014 it won't be shown again.");
    EXPECT_NE(made.body().find("\\u003csync\\u003e"), std::string::npos) << made.body();

    // Only the digest is kept; the list never carries the key.
    auto stored = db::poolIfConnected()->scalar<std::string>("SELECT key_hash FROM api_keys WHERE id = ?",
                                                             {j["id"].get<int64_t>()});
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, crypto::sha256Hex(key));
    auto listed = call(&APIKeyHandler::list);
    EXPECT_EQ(listed.body().find(key), std::string::npos);
    auto keys = nlohmann::json::parse(listed.body())["api_keys"];
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0]["key_prefix"], key.substr(0, 12));
    // A key that was never used reports this year 1 time instead of null.
    EXPECT_EQ(keys[0]["last_used_at"], "0001-01-01T00:00:00Z");
    EXPECT_FALSE(keys[0].contains("key_hash"));

    // Another user sees none of Ada's keys.
    EXPECT_EQ(call(&APIKeyHandler::list, {}, {}, "bob@example.test").body(), "{\"api_keys\":null}\n");
}

// A missing, malformed, empty or non-string name is no error: the key is made and called Default.
TEST_F(APIKeyRoutes, GenerateTakesANameOnlyFromAJsonObject) {
    struct Case {
        const char* body;
        int status;
        const char* name;  // of the made key, or the refusal's text
    } cases[] = {
        {"", 200, "Default"},
        {"not json", 200, "Default"},
        {R"({"name":""})", 200, "Default"},
        {R"({"name":42})", 200, "Default"},
        {R"(["name"])", 200, "Default"},
        {R"({"name":"phone"})", 200, "phone"},
    };
    for (const auto& c : cases) {
        auto res = call(&APIKeyHandler::generate, {}, c.body);
        ASSERT_EQ(res.status, c.status) << c.body;
        EXPECT_EQ(nlohmann::json::parse(res.body())["name"], c.name) << c.body;
    }
    // A name of 300 characters is refused, not cut short.
    auto tooLong = call(&APIKeyHandler::generate, {}, R"({"name":")" + std::string(300, 'x') + R"("})");
    EXPECT_EQ(tooLong.status, 400);
    EXPECT_EQ(tooLong.body(), "{\"error\":\"API key name is too long\"}\n");
}

TEST_F(APIKeyRoutes, RevokeNeedsANumericID) {
    auto made = call(&APIKeyHandler::generate, {}, R"({"name":"phone"})");
    const auto id = nlohmann::json::parse(made.body())["id"].get<int64_t>();
    // The 20-digit number is above the int64 maximum of about 9.2e18, and 7x must not be read as
    // 7.
    for (const char* query : {"", "id=", "id=abc", "id=1.5", "id=99999999999999999999", "id=7x"}) {
        auto res = call(&APIKeyHandler::revoke, query);
        EXPECT_EQ(res.status, 400) << query;
        EXPECT_EQ(res.body(), "{\"error\":\"Invalid ID\"}\n") << query;
    }
    // Unknown ids and another user's key answer success and change nothing.
    EXPECT_EQ(call(&APIKeyHandler::revoke, "id=-5").body(), "{\"success\":true}\n");
    EXPECT_EQ(call(&APIKeyHandler::revoke, "id=" + std::to_string(id), {}, "bob@example.test").status, 200);
    // Ada's key is still listed, so the 200 that Bob got does not mean a row was removed.
    EXPECT_NE(call(&APIKeyHandler::list).body(), "{\"api_keys\":null}\n");
    for (int twice = 0; twice < 2; ++twice)
        EXPECT_EQ(call(&APIKeyHandler::revoke, "id=" + std::to_string(id)).body(), "{\"success\":true}\n");
    EXPECT_EQ(call(&APIKeyHandler::list).body(), "{\"api_keys\":null}\n");
}

}  // namespace
}  // namespace quillmar::handlers
