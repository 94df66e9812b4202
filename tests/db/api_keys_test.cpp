/*
 * Checks creating, resolving, revoking and listing API keys against the fixture's database, on
 * both engines. A test keeps the plain key that creation returns, because the table holds just its
 * digest and a short prefix, then presents it to resolveAPIKey to get the owner's record back. Row
 * counts on the table show what the API does not, such as revoked rows that stay.
 */
#include "db/api_keys.h"
#include "store_fixture.h"

#include "platform/crypto.h"
#include "platform/json.h"

#include <gtest/gtest.h>

namespace quillmar::test {
namespace {

class APIKeys : public StoreTest {
protected:
    db::CreatedAPIKey create(const std::string& owner, const std::string& name) {
        auto k = db::createAPIKey(db(), owner, name);
        EXPECT_TRUE(k) << k.error().message;
        return k.value_or(db::CreatedAPIKey{});
    }
};

TEST_P(APIKeys, AKeyIsStoredOnlyAsItsDigestAndResolvesToItsOwner) {
    auto made = create("ann@example.com", "Phone");
    // "qml_" is 4 characters and 64 hex digits follow, 68 in all; the stored prefix of 12 is
    // therefore "qml_" and the first 8 digits.
    ASSERT_EQ(made.plainKey.size(), 68u);
    EXPECT_TRUE(made.plainKey.starts_with("qml_"));
    EXPECT_EQ(made.plainKey.find_first_not_of("0123456789abcdef", 4), std::string::npos);
    EXPECT_EQ(made.record.keyPrefix, made.plainKey.substr(0, 12));
    EXPECT_EQ(count("api_keys", "key_hash = ?", {crypto::sha256Hex(made.plainKey)}), 1);
    EXPECT_EQ(count("api_keys", "key_hash = ? OR key_prefix = ?", {made.plainKey, made.plainKey}), 0);

    auto firstFound = db::resolveAPIKey(db(), made.plainKey);
    ASSERT_TRUE(firstFound) << firstFound.error().message;
    ASSERT_TRUE(*firstFound);
    auto& first = *firstFound;
    EXPECT_EQ(first->email, "ann@example.com");
    EXPECT_EQ(first->name, "Phone");
    // The record shows the time of the previous use, so the first resolve reports none and the
    // second one below reports the first.
    EXPECT_FALSE(first->lastUsedAt);
    // An unset time is written as the year-one value, not as null or left out.
    EXPECT_NE(json::compact(*first).find(R"("last_used_at":"0001-01-01T00:00:00Z")"), std::string::npos);
    EXPECT_EQ(json::compact(*first).find("hash"), std::string::npos);

    auto second = db::resolveAPIKey(db(), made.plainKey);
    ASSERT_TRUE(second) << second.error().message;
    ASSERT_TRUE(*second);
    EXPECT_TRUE((*second)->lastUsedAt);
}

TEST_P(APIKeys, UnknownAndRevokedKeysBothResolveToNone) {
    auto mine = create("ann@example.com", "a");
    auto theirs = create("bob@example.com", "b");
    ASSERT_TRUE(db::revokeAPIKey(db(), "ann@example.com", theirs.record.id));  // not ann's: nothing happens
    EXPECT_TRUE(db::resolveAPIKey(db(), theirs.plainKey).value_or(std::nullopt));

    ASSERT_TRUE(db::revokeAPIKey(db(), "ann@example.com", mine.record.id));
    // A revoked key, a well-formed unknown one and an empty string give the same answer: success
    // without a record.
    for (const std::string& presented : {mine.plainKey, std::string("qml_") + std::string(64, '0'), std::string()}) {
        auto r = db::resolveAPIKey(db(), presented);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_FALSE(*r) << presented;
    }
    auto list = db::listAPIKeys(db(), "ann@example.com");
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_TRUE(list->empty());
    EXPECT_EQ(count("api_keys"), 2);  // revoked rows stay
}

TEST_P(APIKeys, ListsNewestFirstAndMakesAMissingTable) {
    // Creation has to make the table itself here, and the listing after the second drop likewise.
    mustExec("DROP TABLE api_keys");
    auto older = create("ann@example.com", "older");
    auto newer = create("ann@example.com", "newer");
    create("bob@example.com", "other");
    auto list = db::listAPIKeys(db(), "ann@example.com");
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].id, newer.record.id);
    EXPECT_EQ((*list)[1].id, older.record.id);

    mustExec("DROP TABLE api_keys");
    list = db::listAPIKeys(db(), "ann@example.com");
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_TRUE(list->empty());
}

QM_ON_BOTH_ENGINES(APIKeys);

}  // namespace
}  // namespace quillmar::test
