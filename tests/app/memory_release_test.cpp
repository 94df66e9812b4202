#include "app/memory_release.h"
#include "platform/sql/sqlite_driver.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace quillmar::app {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::int64_t kMiB = 1 << 20;

// A SQLite pool, the heap's size as the test sets it, and the trims counted.
class MemoryReleaseTest : public ::testing::Test {
protected:
    MemoryReleaseTest() {
        const std::string dsn = "file:" + dir_.file("m.db") + "?_pragma=journal_mode(WAL)";
        pool_ = sql::Pool::create([dsn] { return sql::sqlite::open(dsn); }, {8, 8, 0s}, sql::Dialect::SQLite);
        MemoryReleaseOptions o;
        o.idleFor = 10s;
        o.keep = 2;
        o.growth = 32 * kMiB;
        o.trim = [this] {
            ++trims_;
            heap_ = 100 * kMiB;
        };
        o.privateBytes = [this] { return heap_; };
        release_.emplace(o);
    }
    ~MemoryReleaseTest() override { pool_->close(); }

    // `n` connections in use at once, then all given back.
    void useConnections(int n) {
        std::vector<Result<sql::Rows>> held;
        for (int i = 0; i < n; ++i) held.push_back(pool_->query("SELECT 1"));
        for (auto& r : held) ASSERT_TRUE(r) << r.error().message;
    }

    test::TempDir dir_;
    std::shared_ptr<sql::Pool> pool_;
    std::optional<MemoryRelease> release_;
    std::int64_t heap_ = 100 * kMiB;
    int trims_ = 0;
};

TEST_F(MemoryReleaseTest, ConnectionsIdleForAWhileCloseAndTheHeapIsTrimmed) {
    useConnections(6);
    const auto t0 = Clock::now();
    auto done = release_->look(*pool_, t0);
    EXPECT_EQ(done.closed, 0);  // given back just now
    EXPECT_EQ(pool_->stats().open, 6);

    done = release_->look(*pool_, t0 + 11s);
    EXPECT_EQ(done.closed, 4);
    EXPECT_TRUE(done.trimmed);
    EXPECT_EQ(pool_->stats().open, 2);
    EXPECT_EQ(pool_->stats().idle, 2);

    // The kept two stay however long the server is idle, and serve again.
    done = release_->look(*pool_, t0 + 60s);
    EXPECT_EQ(done.closed, 0);
    EXPECT_FALSE(done.trimmed);
    EXPECT_EQ(pool_->stats().open, 2);
    EXPECT_TRUE(pool_->exec("SELECT 2"));
}

TEST_F(MemoryReleaseTest, AGrownHeapIsTrimmedOnceTheServerIsQuiet) {
    const auto t0 = Clock::now();
    release_->look(*pool_, t0);  // the figure to grow from
    {
        // A load under way: a connection in use at every look.
        auto rows = pool_->query("SELECT 1");
        ASSERT_TRUE(rows);
        heap_ = 400 * kMiB;
        EXPECT_FALSE(release_->look(*pool_, t0 + 5s).trimmed);
        EXPECT_FALSE(release_->look(*pool_, t0 + 10s).trimmed);
    }
    // Quiet at one look is not yet quiet; at the second it is.
    EXPECT_FALSE(release_->look(*pool_, t0 + 12s).trimmed);
    EXPECT_TRUE(release_->look(*pool_, t0 + 13s).trimmed);
    EXPECT_EQ(trims_, 1);
    // Nothing grew since: no more trims.
    EXPECT_FALSE(release_->look(*pool_, t0 + 20s).trimmed);
    heap_ = 120 * kMiB;  // less than the growth that is worth a trim
    EXPECT_FALSE(release_->look(*pool_, t0 + 25s).trimmed);
    heap_ = 140 * kMiB;
    EXPECT_TRUE(release_->look(*pool_, t0 + 30s).trimmed);
    EXPECT_EQ(trims_, 2);
}

}  // namespace
}  // namespace quillmar::app
