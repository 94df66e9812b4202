/*
 * Checks how an API key is read from the request headers and what the middleware does with it. The
 * first test looks at the extraction alone. The others run the middleware around a small handler
 * that records whether it was reached and with which context, so a refusal shows both in the
 * answer and in the handler not being called. Keys are created and revoked in a fresh SQLite
 * database.
 */
#include "server/middleware/api_key.h"

#include "db/api_keys.h"
#include "db/db_fixture.h"
#include "support/current_db.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

namespace quillmar::middleware {
namespace {

// An absent value leaves the header out, which is not the same as a blank one: a blank X-API-Key
// still keeps Authorization from being used.
http::Request withHeaders(std::optional<std::string> apiKey, std::optional<std::string> authorization) {
    http::Request req;
    req.method = "GET";
    req.path = req.rawPath = req.target = "/api/v1/calendar/events";
    if (apiKey) req.headers.set("X-API-Key", *apiKey);
    if (authorization) req.headers.set("Authorization", *authorization);
    return req;
}

// Spaces and tabs around a key are dropped, but the scheme has to be written exactly "Bearer". An
// empty result means that no key was given.
TEST(ExtractAPIKey, AKeyHeaderWinsAndBearerIsExact) {
    struct Case {
        std::optional<std::string> apiKey, authorization;
        std::string key;
    } cases[] = {
        {"  qml_abc \t", std::nullopt, "qml_abc"},
        {std::nullopt, "Bearer  qml_abc ", "qml_abc"},
        {"qml_header", "Bearer qml_bearer", "qml_header"},
        // A blank key header gives no key, and Authorization is not asked then.
        {"   ", "Bearer qml_bearer", ""},
        {std::nullopt, "bearer qml_abc", ""},
        {std::nullopt, "BEARER qml_abc", ""},
        {std::nullopt, "Basic cXVpbGw6bWFy", ""},
        {std::nullopt, "Bearer", ""},
        {std::nullopt, "Bearer ", ""},
        {std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.apiKey.value_or("-") + " | " + c.authorization.value_or("-"));
        EXPECT_EQ(extractAPIKey(withHeaders(c.apiKey, c.authorization)), c.key);
    }
}

class APIKeyAuth : public ::testing::Test {
protected:
    void SetUp() override { test::connectFresh(test::EngineParam{"sqlite"}, cfg_, dir_); }
    void TearDown() override {
        if (auto p = db::poolIfConnected()) p->close();
    }

    // The wrapped handler's view of the request, or the refusal.
    struct Seen {
        bool reached = false;
        http::RequestContext context;
        http::Response res;
    };
    // Each call wraps a new handler that writes into a local result. Holding it by reference works
    // because the handler has finished before the result is returned.
    Seen call(http::Request req) {
        Seen seen;
        auto h = apiKeyAuth([&seen](http::Request& r, http::Response& res) {
            seen.reached = true;
            seen.context = r.context;
            res.send(200, "application/json", "{}");
        });
        h(req, seen.res);
        return seen;
    }

    test::TempDir dir_;
    config::Config cfg_;
};

TEST_F(APIKeyAuth, TheKeyOwnerIsTheOnlyAccountAndRefusalsSayWhy) {
    auto made = db::createAPIKey(quillmar::test::currentDb(), "ada@example.test", "laptop");
    ASSERT_TRUE(made) << made.error().message;
    const std::string required = R"({"error":"API key required. Use Authorization: Bearer <key> or X-API-Key: <key>"})";
    const std::string refused = R"({"error":"Invalid or revoked API key"})";

    // Whatever the request claims of itself, it acts as the key's owner alone.
    auto req = withHeaders(std::nullopt, "Bearer " + made->plainKey);
    req.rawQuery = "email=bob%40example.test";
    req.context.email = "bob@example.test";
    req.context.isAdmin = true;
    auto ok = call(req);
    ASSERT_TRUE(ok.reached);
    EXPECT_EQ(ok.context.email, "ada@example.test");
    EXPECT_EQ(ok.context.sessionEmail, "ada@example.test");
    EXPECT_FALSE(ok.context.isAdmin);
    EXPECT_FALSE(ok.context.delegation);

    // The digest is what is compared: the stored prefix, or the key in
    // another case, is no key.
    std::string upper = made->plainKey;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The two refusals part at the extraction: when it finds no key the answer asks for one, and
    // when it finds a text that matches no stored key the answer calls it invalid.
    struct Case {
        http::Request req;
        std::string body;
    } cases[] = {
        {withHeaders(std::nullopt, std::nullopt), required},
        {withHeaders(std::nullopt, "bearer " + made->plainKey), required},
        {withHeaders("  ", "Bearer " + made->plainKey), required},
        {withHeaders(made->record.keyPrefix, std::nullopt), refused},
        {withHeaders(upper, std::nullopt), refused},
        {withHeaders("qml_" + std::string(64, '0'), std::nullopt), refused},
    };
    for (auto& c : cases) {
        auto seen = call(c.req);
        EXPECT_FALSE(seen.reached);
        EXPECT_EQ(seen.res.status, 401);
        EXPECT_EQ(seen.res.headers.get("Content-Type"), "application/json");
        EXPECT_EQ(seen.res.body(), c.body);
    }

    // Uses the same key that was accepted above, so only the revocation can explain the refusal,
    // and its text is the one an unknown key gets.
    ASSERT_TRUE(db::revokeAPIKey(quillmar::test::currentDb(), "ada@example.test", made->record.id));
    auto revoked = call(withHeaders(made->plainKey, std::nullopt));
    EXPECT_FALSE(revoked.reached);
    EXPECT_EQ(revoked.res.body(), refused);
}

}  // namespace
}  // namespace quillmar::middleware
