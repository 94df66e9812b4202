/*
 * Checks how mail filters are stored per user and turned into JSON. Conditions and actions travel
 * as JSON text: the store takes and returns them as strings, and the JSON form of a filter parses
 * them into real values. The update, switch and delete calls take the owner's address beside the
 * id, and an id that is not the owner's changes nothing and still reports success. The engines
 * differ in one respect that the tests allow for: SQLite gives the text back unchanged and accepts
 * text that is not JSON.
 */
#include "db/filters.h"
#include "platform/json.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <set>

using namespace quillmar;

namespace {

const std::string kAnn = "ann@example.com";
const std::string kBob = "bob@example.com";

// Odd spacing, key order and non-ASCII text: what a re-encoding would change.
const std::string kConditions = R"([ {"value":"Zoë",  "field":"from", "op":"contains"} ])";
const std::string kActions = R"([{"type":"label","value":"work"}, {"type":"mark_read"}])";

class FiltersStore : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A failed ASSERT in the base SetUp merely returns from that function, so this check keeps
        // addUser from running on a store that did not open.
        if (HasFatalFailure()) return;
        addUser(kAnn);
        addUser(kBob);
    }

    // Conditions and actions are the same for each filter made here. A failed create is recorded
    // and gives 0.
    int64_t create(const std::string& email, const std::string& name, int sortOrder, bool active = true) {
        auto id = db::createFilter(db(), email, name, active, kConditions, kActions, sortOrder);
        EXPECT_TRUE(id) << id.error().message;
        return id ? *id : 0;
    }

    std::vector<models::Filter> filters(const std::string& email) {
        auto got = db::getFilters(db(), email);
        EXPECT_TRUE(got) << got.error().message;
        return got ? *got : std::vector<models::Filter>{};
    }
};

TEST_P(FiltersStore, UserWithoutFiltersGetsAnEmptyList) {
    // Bob's row keeps the table from being empty, so Ann's empty list shows that the query goes by
    // address.
    create(kBob, "not ann's", 0);
    auto got = db::getFilters(db(), kAnn);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(got->empty());
}

TEST_P(FiltersStore, CreatedFiltersComeBackInSortOrder) {
    // The filter with the highest sort order is created first, so the order of insertion cannot
    // pass for the sorted one.
    int64_t third = create(kAnn, "third", 5, false);
    int64_t firstA = create(kAnn, "first a", 1);
    int64_t firstB = create(kAnn, "first b", 1);
    int64_t second = create(kAnn, "second", 2);
    create(kBob, "bob's", 0);

    auto got = filters(kAnn);
    ASSERT_EQ(got.size(), 4u);
    // The order of the two filters that share sort order 1 is left open, hence the comparison as a
    // set.
    std::set<int64_t> ones{got[0].id, got[1].id};
    EXPECT_EQ(ones, (std::set<int64_t>{firstA, firstB})) << "equal sort orders come next to each other";
    EXPECT_EQ(got[2].id, second);
    EXPECT_EQ(got[3].id, third);

    const auto& f = got[3];
    EXPECT_EQ(f.email, kAnn);
    EXPECT_EQ(f.name, "third");
    EXPECT_FALSE(f.isActive);
    EXPECT_EQ(f.sortOrder, 5);
    // SQLite must return the very bytes. For MariaDB the parsed values are compared, which ignores
    // spacing and key order.
    if (sqlite()) {
        EXPECT_EQ(f.conditions, kConditions);
        EXPECT_EQ(f.actions, kActions);
    } else {
        EXPECT_EQ(nlohmann::json::parse(f.conditions), nlohmann::json::parse(kConditions));
        EXPECT_EQ(nlohmann::json::parse(f.actions), nlohmann::json::parse(kActions));
    }
}

TEST_P(FiltersStore, ChangesOfOwnFiltersApply) {
    int64_t id = create(kAnn, "old", 1);
    ASSERT_TRUE(db::updateFilterForUser(db(), kAnn, id, "new", false, "[]", R"([{"type":"archive"}])", 9));
    auto got = filters(kAnn);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "new");
    EXPECT_FALSE(got[0].isActive);
    // Compact texts with at most one key, so they can be compared as plain strings on both
    // engines.
    EXPECT_EQ(got[0].conditions, "[]");
    EXPECT_EQ(got[0].actions, R"([{"type":"archive"}])");
    EXPECT_EQ(got[0].sortOrder, 9);

    ASSERT_TRUE(db::updateFilterActiveForUser(db(), kAnn, id, true));
    got = filters(kAnn);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].isActive);
    // The switch touches the active flag alone; the name from the earlier update stays.
    EXPECT_EQ(got[0].name, "new");

    ASSERT_TRUE(db::deleteFilterForUser(db(), kAnn, id));
    EXPECT_TRUE(filters(kAnn).empty());
}

TEST_P(FiltersStore, AnotherUsersFilterIsLeftAloneWithoutError) {
    int64_t bobs = create(kBob, "bob's", 3);
    auto before = filters(kBob);
    // Success here means that no error occurred, not that a row changed. The id bobs + 100, which
    // no filter has, is treated the same way.
    EXPECT_TRUE(db::updateFilterForUser(db(), kAnn, bobs, "taken", false, "[]", "[]", 0));
    EXPECT_TRUE(db::updateFilterActiveForUser(db(), kAnn, bobs, false));
    EXPECT_TRUE(db::deleteFilterForUser(db(), kAnn, bobs));
    EXPECT_TRUE(db::deleteFilterForUser(db(), kAnn, bobs + 100));
    auto after = filters(kBob);
    ASSERT_EQ(after.size(), 1u);
    // Comparing the JSON forms covers the serialised fields in one go.
    EXPECT_EQ(json::compact(after[0]), json::compact(before[0]));
    EXPECT_TRUE(filters(kAnn).empty());
}

TEST_P(FiltersStore, TextThatIsNotJSONIsRefusedOnlyByMariaDB) {
    auto id = db::createFilter(db(), kAnn, "broken", true, "not json", "[]", 0);
    // The create must succeed on SQLite and fail on MariaDB, so its outcome equals sqlite().
    EXPECT_EQ(bool(id), sqlite());
    if (sqlite()) {
        EXPECT_EQ(filters(kAnn).at(0).conditions, "not json");
    }
}

TEST(FilterJSON, EmbedsConditionsAndActionsAsValues) {
    // Built without a database and by position, so the values must follow the order of the
    // struct's members.
    models::Filter f{7, kAnn, "Work", true, kConditions, kActions, 2};
    auto j = nlohmann::json(f);
    EXPECT_EQ(j, (nlohmann::json{{"id", 7},
                                 {"email", kAnn},
                                 {"name", "Work"},
                                 {"is_active", true},
                                 {"conditions", nlohmann::json::parse(kConditions)},
                                 {"actions", nlohmann::json::parse(kActions)},
                                 {"sort_order", 2}}));
}

QM_ON_BOTH_ENGINES(FiltersStore);

}  // namespace
