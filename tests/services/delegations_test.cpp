/*
 * Runs the delegation service against a real database on each engine and checks both its answers
 * and what is left in the table. Every test starts with the same four users, whose addresses
 * differ in domain or in the letter case of the domain. Calls go through a freshly built service,
 * while stored grants are read, and older ones planted, directly through the db layer. That way
 * the tests can tell what the service returned from what it wrote. Published events are thrown
 * away, so nothing here checks announcements.
 */
#include "services/delegations.h"

#include "db/delegations.h"
#include "db/store_fixture.h"

#include <optional>

namespace quillmar::services {
namespace {

class NoEvents : public sync::EventSink {
public:
    void publish(const std::string&, const std::string&, const nlohmann::json&) override {}
};

class DelegationsTest : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so without this line
        // addUser would run on a store that never came up.
        if (HasFatalFailure()) return;
        for (const char* u : {"alice@x.test", "bob@x.test", "carol@other.test", "ben@X.TEST"}) addUser(u);
    }

    Delegations delegations() { return Delegations({db(), events_}); }

    std::optional<std::string> storedPermissions(const std::string& from, const std::string& to) {
        // The answer has two layers: the outer result fails on a database error, the inner
        // optional is empty when there is no grant. Both end up as nullopt here, and only the
        // recorded failure tells them apart.
        auto p = db::hasDelegation(db(), from, to);
        EXPECT_TRUE(p) << p.error().message;
        return p ? *p : std::nullopt;
    }

    NoEvents events_;
};

TEST_P(DelegationsTest, GrantsAreCheckedBeforeTheyAreStored) {
    struct Case {
        const char* what;
        std::string delegate;
        std::vector<std::string> permissions;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"no delegate", "", {"read"}, "delegate_email required"},
        {"oneself", "alice@x.test", {"read"}, "Cannot delegate to yourself"},
        {"no user row", "nobody@x.test", {"read"}, "Delegate not found"},
        {"other domain", "carol@other.test", {"read"}, "Delegation only allowed within the same domain"},
        {"domain in other letter case", "ben@X.TEST", {"read"}, "Delegation only allowed within the same domain"},
        {"unknown word", "bob@x.test", {"read", "admin"}, "Unknown permission: admin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = delegations().create("alice@x.test", {c.delegate, c.permissions});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(ErrorKind::Invalid));
        EXPECT_EQ(r.error().message, c.refusal);
    }
    EXPECT_EQ(count("delegations"), 0);

    // Older words are translated one for one, in order and without merging duplicates: compose and
    // reply each become send, so three words stay three.
    auto made = delegations().create("alice@x.test", {"bob@x.test", {"compose", "reply", "read"}});
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->permissions, R"(["send","send","read"])");
    EXPECT_EQ(storedPermissions("alice@x.test", "bob@x.test"), R"(["send","send","read"])");
}

TEST_P(DelegationsTest, UpdatingOrRemovingAMissingGrantIsNotFoundAndChangesNothing) {
    ASSERT_TRUE(delegations().create("alice@x.test", {"bob@x.test", {"read"}}));

    // A grant has a direction. Only Alice to Bob exists, so the same pair the other way round
    // counts as missing.
    auto missing = delegations().update("bob@x.test", {"alice@x.test", {"read", "edit"}});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
    auto gone = delegations().remove("bob@x.test", "alice@x.test");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is(ErrorKind::NotFound));
    EXPECT_EQ(storedPermissions("alice@x.test", "bob@x.test"), R"(["read"])");

    auto changed = delegations().update("alice@x.test", {"bob@x.test", {"read", "edit", "send"}});
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ(storedPermissions("alice@x.test", "bob@x.test"), R"(["read","edit","send"])");
    ASSERT_TRUE(delegations().remove("alice@x.test", "bob@x.test"));
    EXPECT_EQ(storedPermissions("alice@x.test", "bob@x.test"), std::nullopt);
}

TEST_P(DelegationsTest, ListingRewritesOlderWordsForEitherSide) {
    // Planted through the db layer because create would already have turned compose into send,
    // leaving nothing for the listing to rewrite.
    ASSERT_TRUE(db::createDelegation(db(), "alice@x.test", "bob@x.test", R"(["compose"])"));
    ASSERT_TRUE(db::createDelegation(db(), "bob@x.test", "alice@x.test", R"(["read"])"));

    auto rows = delegations().list("bob@x.test");
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 2u) << "granted and received";
    for (const auto& row : *rows)
        EXPECT_EQ(row.permissions, row.delegatorEmail == "alice@x.test" ? R"(["send"])" : R"(["read"])");
    // Listing also writes the translated words back: the row held compose before list ran and
    // holds send afterwards.
    EXPECT_EQ(storedPermissions("alice@x.test", "bob@x.test"), R"(["send"])");
}

TEST_P(DelegationsTest, SwitchingNeedsAGrantFromTheTarget) {
    ASSERT_TRUE(db::createDelegation(db(), "alice@x.test", "bob@x.test", R"(["read","reply"])"));

    // The first argument is the user who switches, the second the mailbox to enter. The grant must
    // run from that mailbox to the user, so the reversed call below is refused.
    auto granted = delegations().switchTo("bob@x.test", "alice@x.test");
    ASSERT_TRUE(granted) << granted.error().message;
    EXPECT_EQ(*granted, (std::vector<std::string>{"read", "send"}));

    auto reversed = delegations().switchTo("alice@x.test", "bob@x.test");
    ASSERT_FALSE(reversed);
    EXPECT_TRUE(reversed.error().is(ErrorKind::Forbidden));
    EXPECT_EQ(reversed.error().message, "No delegation found");

    auto empty = delegations().switchTo("bob@x.test", "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "target_email required");
}

TEST(EmailDomain, TakesThePartAfterTheLastAt) {
    EXPECT_EQ(emailDomain("a@b.test"), "b.test");
    EXPECT_EQ(emailDomain("a@b@c.test"), "c.test");
    EXPECT_EQ(emailDomain("plain"), "");
    EXPECT_EQ(emailDomain("a@"), "");
}

QM_ON_BOTH_ENGINES(DelegationsTest);

}  // namespace
}  // namespace quillmar::services
