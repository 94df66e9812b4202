#include "db/user_leases.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quillmar::test {
namespace {

using namespace std::chrono_literals;

class UserLeases : public StoreTest {
protected:
    bool take(const std::string& node, std::chrono::seconds ttl = 30s) {
        auto r = db::acquireUserLease(db(), "ann@example.test", node, ttl);
        EXPECT_TRUE(r) << r.error().message;
        return r && *r;
    }
    std::string holder() {
        auto h = db::userLeaseHolder(db(), "ann@example.test");
        EXPECT_TRUE(h) << h.error().message;
        return h ? *h : "?";
    }
};

// One node at a time: a lease is renewed by its holder, refused to others
// until it ends (given up, or not renewed in time), then taken by one of them.
TEST_P(UserLeases, OneHolderUntilTheLeaseIsGivenUpOrEnds) {
    EXPECT_EQ(holder(), "");
    EXPECT_TRUE(take("a:1"));
    EXPECT_FALSE(take("b:1"));
    EXPECT_TRUE(take("a:1")) << "renewed by its holder";
    EXPECT_EQ(holder(), "a:1");

    db::releaseUserLease(db(), "ann@example.test", "b:1");  // not b's to give up
    EXPECT_EQ(holder(), "a:1");
    db::releaseUserLease(db(), "ann@example.test", "a:1");
    EXPECT_EQ(holder(), "");
    EXPECT_TRUE(take("b:1"));
    EXPECT_FALSE(take("a:1"));

    // b stops renewing: its lease has run out (a lease written as ended).
    EXPECT_TRUE(take("b:1", -2s));
    EXPECT_EQ(holder(), "");
    EXPECT_TRUE(take("a:1"));
    EXPECT_FALSE(take("b:1")) << "a node whose lease ran out does not get it back";
    // Other users' leases are their own.
    auto other = db::acquireUserLease(db(), "bob@example.test", "b:1", 30s);
    ASSERT_TRUE(other);
    EXPECT_TRUE(*other);
}

QM_ON_BOTH_ENGINES(UserLeases);

}  // namespace
}  // namespace quillmar::test
