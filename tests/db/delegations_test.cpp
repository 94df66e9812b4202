/*
 * Exercises grants that let one user act for another: creating, changing, deleting and looking
 * them up from either side. A grant has a direction, so alice to bob and bob to alice are separate
 * rows, and several tests create both to catch a query that mixes up the columns. The fixture adds
 * three users first because both ends of a grant must exist as users. Permissions are handled as
 * raw JSON text in the store and become a real array when a model is serialised. Tests that
 * compare several rows sort them first and so do not depend on the order of a query.
 */
#include "db/delegations.h"

#include "store_fixture.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace quillmar::db {
namespace {

class DelegationsTest : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (HasFatalFailure()) return;
        for (const char* u : {"alice@x.test", "bob@x.test", "carol@x.test"}) addUser(u);
    }

    // Returns a value, so it cannot use a fatal assertion; -1 stands for a failed create and
    // matches no row id.
    int64_t grant(const std::string& from, const std::string& to, const std::string& perms) {
        auto id = createDelegation(db(), from, to, perms);
        EXPECT_TRUE(id) << id.error().message;
        return id ? *id : -1;
    }
};

TEST_P(DelegationsTest, ListsRowsWhereTheUserIsEitherSide) {
    // Carol is on neither side of this grant, so it must be missing from her list.
    const int64_t ab = grant("alice@x.test", "bob@x.test", R"(["read"])");
    const int64_t cb = grant("carol@x.test", "bob@x.test", R"(["read", "send"])");
    const int64_t ac = grant("alice@x.test", "carol@x.test", R"([])");

    auto rows = getDelegations(db(), "carol@x.test");
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 2u);
    // Sorting by id puts the rows in order of creation: the grant Carol gave, then the one she
    // received.
    std::sort(rows->begin(), rows->end(), [](auto& a, auto& b) { return a.id < b.id; });
    EXPECT_EQ((*rows)[0].id, cb);
    EXPECT_EQ((*rows)[0].delegatorEmail, "carol@x.test");
    EXPECT_EQ((*rows)[0].delegateEmail, "bob@x.test");
    EXPECT_EQ((*rows)[0].permissions, R"(["read", "send"])");  // verbatim, spacing kept
    EXPECT_EQ((*rows)[1].id, ac);
    EXPECT_EQ((*rows)[1].delegatorEmail, "alice@x.test");

    // An unknown address gives an empty list, not an error.
    auto none = getDelegations(db(), "nobody@x.test");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_NE(ab, cb);
}

TEST_P(DelegationsTest, CreateForAnExistingPairReplacesItsPermissionsAndKeepsItsRow) {
    grant("carol@x.test", "bob@x.test", R"(["read"])");  // a later row id, so the last insert id is stale
    const int64_t first = grant("alice@x.test", "bob@x.test", R"(["read"])");
    grant("carol@x.test", "alice@x.test", R"(["read"])");
    // If the three rows above got ids 1, 2 and 3, this call has to answer 2: not 3 from the latest
    // insert, and not a new id.
    const int64_t again = grant("alice@x.test", "bob@x.test", R"(["read","edit"])");
    EXPECT_EQ(again, first);
    // One row for the pair shows that the second create changed the row instead of adding to it.
    EXPECT_EQ(count("delegations", "delegator_email = ? AND delegate_email = ?", {"alice@x.test", "bob@x.test"}), 1);
    auto perms = hasDelegation(db(), "alice@x.test", "bob@x.test");
    ASSERT_TRUE(perms) << perms.error().message;
    // Two layers to check: the result says whether the query worked, the optional inside says
    // whether there is a grant.
    ASSERT_TRUE(*perms);
    EXPECT_EQ(**perms, R"(["read","edit"])");
    // The same list again changes no row on MariaDB; the id must still be the row's.
    EXPECT_EQ(grant("alice@x.test", "bob@x.test", R"(["read","edit"])"), first);
}

TEST_P(DelegationsTest, CreateRefusesAddressesThatAreNotUsers) {
    // Either end may be the unknown one. The count afterwards shows that a refused create leaves
    // no row behind.
    EXPECT_FALSE(createDelegation(db(), "alice@x.test", "stranger@x.test", R"(["read"])"));
    EXPECT_FALSE(createDelegation(db(), "stranger@x.test", "alice@x.test", R"(["read"])"));
    EXPECT_EQ(count("delegations"), 0);
}

TEST_P(DelegationsTest, UpdateAndDeleteTouchOnlyTheirPair) {
    grant("alice@x.test", "bob@x.test", R"(["read"])");
    // The opposite grant is the control: an update or delete that matched one address, or took the
    // pair in any order, would change this row too.
    grant("bob@x.test", "alice@x.test", R"(["read"])");

    ASSERT_TRUE(updateDelegation(db(), "alice@x.test", "bob@x.test", R"(["send"])"));
    EXPECT_TRUE(updateDelegation(db(), "alice@x.test", "carol@x.test", R"(["send"])"));  // no row: no error
    EXPECT_EQ(**hasDelegation(db(), "alice@x.test", "bob@x.test"), R"(["send"])");
    EXPECT_EQ(**hasDelegation(db(), "bob@x.test", "alice@x.test"), R"(["read"])");

    ASSERT_TRUE(deleteDelegation(db(), "alice@x.test", "bob@x.test"));
    EXPECT_TRUE(deleteDelegation(db(), "alice@x.test", "bob@x.test"));  // gone already: no error
    auto gone = hasDelegation(db(), "alice@x.test", "bob@x.test");
    ASSERT_TRUE(gone);
    // After the delete the lookup still succeeds, with an empty optional in place of the
    // permissions.
    EXPECT_FALSE(*gone);
    EXPECT_TRUE(**hasDelegation(db(), "bob@x.test", "alice@x.test") == R"(["read"])");
}

TEST_P(DelegationsTest, HasDelegationIsDirectional) {
    grant("alice@x.test", "bob@x.test", R"(["read"])");
    // The grant exists the other way round, so this must be a successful lookup that finds
    // nothing.
    auto reverse = hasDelegation(db(), "bob@x.test", "alice@x.test");
    ASSERT_TRUE(reverse) << reverse.error().message;
    EXPECT_FALSE(*reverse);
}

TEST_P(DelegationsTest, DelegatedAccountsCarryTheDelegatorsDisplayName) {
    mustExec("UPDATE users SET display_name = ? WHERE email = ?", {"Alice A.", "alice@x.test"});
    grant("alice@x.test", "bob@x.test", R"(["read"])");
    grant("carol@x.test", "bob@x.test", R"(["send"])");  // carol has no display name
    // Here Bob is the giver, so the grant must not add an account to the ones he can use.
    grant("bob@x.test", "alice@x.test", R"(["edit"])");

    auto accounts = getDelegatedAccounts(db(), "bob@x.test");
    ASSERT_TRUE(accounts) << accounts.error().message;
    ASSERT_EQ(accounts->size(), 2u);
    std::sort(accounts->begin(), accounts->end(), [](auto& a, auto& b) { return a.email < b.email; });
    EXPECT_EQ((*accounts)[0].email, "alice@x.test");
    EXPECT_EQ((*accounts)[0].displayName, "Alice A.");
    EXPECT_EQ((*accounts)[0].permissions, R"(["read"])");
    EXPECT_EQ((*accounts)[1].email, "carol@x.test");
    // A missing display name comes back as an empty string, and the account is still listed.
    EXPECT_EQ((*accounts)[1].displayName, "");
}

TEST_P(DelegationsTest, DelegatorsOfADelegate) {
    grant("alice@x.test", "bob@x.test", R"(["read"])");
    grant("carol@x.test", "bob@x.test", R"(["read"])");
    // Bob gives this one; matching the wrong column would put his own address or a third entry in
    // the list.
    grant("bob@x.test", "carol@x.test", R"(["read"])");
    auto who = getDelegators(db(), "bob@x.test");
    ASSERT_TRUE(who) << who.error().message;
    std::sort(who->begin(), who->end());
    EXPECT_EQ(*who, (std::vector<std::string>{"alice@x.test", "carol@x.test"}));
}

// Bob receives one grant and gives the other, so both columns have to follow the deletion of the
// user. Alice and Carol still exist, yet no row may remain.
TEST_P(DelegationsTest, DeletingAUserDeletesTheirGrants) {
    grant("alice@x.test", "bob@x.test", R"(["read"])");
    grant("bob@x.test", "carol@x.test", R"(["read"])");
    mustExec("DELETE FROM users WHERE email = ?", {"bob@x.test"});
    EXPECT_EQ(count("delegations"), 0);
}

TEST_P(DelegationsTest, NoDatabaseBeforeItIsOpen) {
    // The pool is closed and the fixture's reference dropped before the process-wide handle is
    // emptied, so the call below finds nothing to return.
    db_->close();
    db_.reset();
    publish(nullptr);
    auto pool = currentPool();  // every caller asks here first
    ASSERT_FALSE(pool);
    EXPECT_NE(pool.error().message.find("not connected"), std::string::npos) << pool.error().message;
}

QM_ON_BOTH_ENGINES(DelegationsTest);

TEST(DelegationJson, FieldsAndRawPermissions) {
    models::Delegation d{7, "alice@x.test", "bob@x.test", R"(["read", "send"])"};
    // The permissions text is parsed into an array, not quoted as a string, which is why the space
    // after its comma is gone. The library sorts object keys by name, so comparing the dumped text
    // is stable.
    EXPECT_EQ(
        nlohmann::json(d).dump(),
        R"({"delegate_email":"bob@x.test","delegator_email":"alice@x.test","id":7,"permissions":["read","send"]})");
    models::DelegatedAccount a{"alice@x.test", "", R"(["edit"])"};
    // This model uses displayName where the other uses names with underscores; clients see these
    // exact keys. An empty name is written out, not skipped.
    EXPECT_EQ(nlohmann::json(a).dump(), R"({"displayName":"","email":"alice@x.test","permissions":["edit"]})");
}

}  // namespace
}  // namespace quillmar::db
