/*
 * Checks that saved searches are listed, stored and deleted per owner, and how one is written as
 * JSON. The fixture adds two users, and the store tests give both of them rows so that a query
 * that ignored the owner would show. The JSON test needs no database and stands outside the
 * fixture.
 */
#include "db/saved_searches.h"
#include "store_fixture.h"

#include "platform/json.h"

#include <gtest/gtest.h>

namespace quillmar::test {
namespace {

class SavedSearches : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so without this
        // check the users would be added to a store that is not ready.
        if (HasFatalFailure()) return;
        addUser("ann@example.com");
        addUser("bob@example.com");
    }

    int64_t create(const std::string& owner, const std::string& name, const std::string& query) {
        auto id = db::createSavedSearch(db(), owner, name, query);
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(0);
    }
};

TEST_P(SavedSearches, ListsTheOwnersInCreationOrderWithTheQueryAsGiven) {
    // Outer and double spaces, quotes and the LIKE wildcards % and _ would show trimming or
    // escaping.
    const std::string raw = "  from: \"Ann Lee\"  is:unread 50%_ ";
    int64_t first = create("ann@example.com", "Mine", raw);
    create("bob@example.com", "Mine", "from:bob");
    int64_t second = create("ann@example.com", "Mine", "has:attachment");
    ASSERT_GT(second, first);

    auto list = db::getSavedSearches(db(), "ann@example.com");
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].id, first);
    EXPECT_EQ((*list)[0].email, "ann@example.com");
    EXPECT_EQ((*list)[0].name, "Mine");
    EXPECT_EQ((*list)[0].query, raw);
    EXPECT_EQ((*list)[1].id, second);
    EXPECT_EQ((*list)[1].query, "has:attachment");

    auto none = db::getSavedSearches(db(), "carol@example.com");
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_TRUE(none->empty());
}

TEST_P(SavedSearches, DeletesOnlyTheOwnersRow) {
    int64_t ann = create("ann@example.com", "a", "is:starred");
    int64_t bob = create("bob@example.com", "b", "is:starred");

    // Another user's row and an unknown id both give success and delete nothing.
    auto r = db::deleteSavedSearch(db(), "ann@example.com", bob);
    ASSERT_TRUE(r) << r.error().message;
    r = db::deleteSavedSearch(db(), "ann@example.com", bob + 1000);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(count("saved_searches"), 2);

    r = db::deleteSavedSearch(db(), "ann@example.com", ann);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(count("saved_searches", "id = ?", {ann}), 0);
    EXPECT_EQ(count("saved_searches", "id = ?", {bob}), 1);
}

TEST(SavedSearchJson, Form) {
    models::SavedSearch s{7, "ann@example.com", "Work", "label:work"};
    // The keys come out in alphabetical order, not in the order of the fields.
    EXPECT_EQ(json::compact(s), R"({"email":"ann@example.com","id":7,"name":"Work","query":"label:work"})");
}

QM_ON_BOTH_ENGINES(SavedSearches);

}  // namespace
}  // namespace quillmar::test
