/*
 * Runs the API key service against each database engine. Keys are made, listed and revoked through
 * the service, and then looked up with db::resolveAPIKey, so the tests judge what was stored as
 * well as what was returned.
 */
#include "services/api_keys.h"

#include "db/store_fixture.h"

#include <gtest/gtest.h>

namespace quillmar::test {
namespace {

class APIKeyService : public StoreTest {
protected:
    // Builds a new service for each call, so whatever carries over between calls has to be in the
    // database.
    services::APIKeyService keys() { return services::APIKeyService({db(), *sink_}); }
    // Discards the events, which these tests do not look at. As a member it outlives the services
    // that are built on it.
    sync::EventSinkRef sink_ = sync::sinkOf([](const std::string&, const std::string&, const nlohmann::json&) {});
};

TEST_P(APIKeyService, NamesAreDefaultedAndBounded) {
    struct Case {
        std::string name;
        std::string stored;  // empty: refused
    } cases[] = {
        {"", "Default"},
        {"Calendar sync", "Calendar sync"},
        {std::string(255, 'k'), std::string(255, 'k')},
        {std::string(256, 'k'), ""},
    };
    for (const auto& c : cases) {
        // Names the case by length, as the two long names would be unreadable in a failure
        // message.
        SCOPED_TRACE(c.name.size());
        auto made = keys().generate("ada@example.test", c.name);
        if (c.stored.empty()) {
            ASSERT_FALSE(made);
            EXPECT_TRUE(made.error().is(ErrorKind::Invalid));
            EXPECT_EQ(made.error().message, "API key name is too long");
            continue;
        }
        ASSERT_TRUE(made) << made.error().message;
        EXPECT_EQ(made->record.name, c.stored);
        // Looks the key up by its plain text, which shows that the key handed out is usable and
        // leads to the stored name.
        auto resolved = db::resolveAPIKey(db(), made->plainKey);
        ASSERT_TRUE(resolved && *resolved);
        EXPECT_EQ((*resolved)->name, c.stored);
    }
    auto listed = keys().list("ada@example.test");
    ASSERT_TRUE(listed);
    // Four names were tried and the one of 256 characters was refused, so it left no row behind.
    EXPECT_EQ(listed->size(), 3u);
}

// Revoking is the owner's alone; another user's revoke of the same id is no
// error and changes nothing.
TEST_P(APIKeyService, OnlyTheOwnerRevokes) {
    auto made = keys().generate("ada@example.test", "laptop");
    ASSERT_TRUE(made);
    ASSERT_TRUE(keys().revoke("bob@example.test", made->record.id));
    auto still = db::resolveAPIKey(db(), made->plainKey);
    // The lookup succeeds either way; whether the key still exists is told by the optional inside.
    ASSERT_TRUE(still);
    EXPECT_TRUE(still->has_value());
    ASSERT_TRUE(keys().revoke("ada@example.test", made->record.id));
    auto gone = db::resolveAPIKey(db(), made->plainKey);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());
    auto listed = keys().list("ada@example.test");
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, APIKeyService, ::testing::Values(EngineParam{"sqlite"}, EngineParam{"mariadb"}),
                         engineName);

}  // namespace
}  // namespace quillmar::test
