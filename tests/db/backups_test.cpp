/*
 * Runs the export records and download tokens of db/backups against the fixture's database and
 * checks what is read back. SetUp adds two users, and create() and read() turn the store's results
 * into plain values the tests can compare. An export moves from pending through running to
 * completed or failed, and an unfinished one blocks its user until it fails or its claim runs out.
 * The tests on claims pass their own time to the store, so expiry is checked without waiting.
 */
#include "db/backups.h"
#include "store_fixture.h"

#include "platform/crypto.h"
#include "platform/json.h"

#include <gtest/gtest.h>

namespace quillmar::test {
namespace {

using namespace std::chrono_literals;

class Backups : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A fatal assertion leaves just the function it fails in, so without this check a failed
        // base setup would run on into addUser.
        if (HasFatalFailure()) return;
        addUser("ann@example.com");
        addUser("bob@example.com");
    }

    // Uses EXPECT because ASSERT cannot return from a function with a result. On failure it
    // returns 0 and the test goes on.
    int64_t create(const std::string& email) {
        auto id = db::createBackup(db(), email, "archive");
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(0);
    }

    // The result has two layers: the outer one tells whether the query worked, the inner one
    // whether the row exists. Either failure is reported and gives a default Backup.
    models::Backup read(int64_t id) {
        auto b = db::getBackupByID(db(), id);
        EXPECT_TRUE(b && *b) << (b ? "missing" : b.error().message);
        return b && *b ? **b : models::Backup{};
    }
};

TEST_P(Backups, StatesMoveOnlyForwardAndFailureFromAnyState) {
    int64_t id = create("ann@example.com");
    auto fresh = read(id);
    EXPECT_EQ(fresh.status, "pending");
    std::string text = json::compact(fresh);
    // Unset fields are left out of the JSON, while sha256 is written even when empty. "error" is
    // searched with its quotes, so that the key is meant and not the word inside some other text.
    for (const char* absent : {"completed_at", "from_date", "to_date", "\"error\""})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    EXPECT_NE(text.find(R"("sha256":"")"), std::string::npos);

    ASSERT_TRUE(db::completeBackup(db(), id, 3, "/x.zip", 10, "ab"));  // still pending: no change
    EXPECT_EQ(read(id).status, "pending");
    ASSERT_TRUE(db::setBackupRunning(db(), id));
    ASSERT_TRUE(db::setBackupRunning(db(), id));
    ASSERT_TRUE(db::completeBackup(db(), id, 3, "/x.zip", 10, "ab"));
    auto done = read(id);
    EXPECT_EQ(done.status, "completed");
    EXPECT_EQ(done.messageCount, 3);
    EXPECT_EQ(done.filePath, "/x.zip");
    EXPECT_EQ(done.sha256, "ab");
    ASSERT_TRUE(done.completedAt);
    // A late running call succeeds but must not pull a completed export back.
    ASSERT_TRUE(db::setBackupRunning(db(), id));
    EXPECT_EQ(read(id).status, "completed");

    // Failure is accepted even after completion, and it sets the completion time too.
    ASSERT_TRUE(db::failBackup(db(), id, "disk full"));
    auto failed = read(id);
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.error, "disk full");
    EXPECT_TRUE(failed.completedAt);
    EXPECT_NE(json::compact(failed).find(R"("error":"disk full")"), std::string::npos);
}

TEST_P(Backups, ASecondExportIsRefusedWhileOneIsPendingOrRunning) {
    int64_t first = create("ann@example.com");
    auto again = db::createBackup(db(), "ann@example.com", "archive");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(ErrorKind::DuplicateKey)) << again.error().message;
    create("bob@example.com");  // another user's export is independent

    ASSERT_TRUE(db::setBackupRunning(db(), first));
    EXPECT_FALSE(db::createBackup(db(), "ann@example.com", "archive"));
    // A failed export no longer counts as unfinished, so ann may start the next one.
    ASSERT_TRUE(db::failBackup(db(), first, "stopped"));
    int64_t second = create("ann@example.com");
    EXPECT_GT(second, first);

    auto mine = db::getBackupsForUser(db(), "ann@example.com", 5);
    ASSERT_TRUE(mine) << mine.error().message;
    ASSERT_EQ(mine->size(), 2u);
    EXPECT_EQ((*mine)[0].id, second);
    // Three exports exist by now, ann's two and bob's one, so a size of 2 shows the limit at work
    // and the front shows that the newest comes first.
    auto all = db::getRecentBackups(db(), 2);
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_EQ(all->size(), 2u);
    EXPECT_EQ(all->front().id, second);

    auto nobody = db::createBackup(db(), "carol@example.com", "archive");
    ASSERT_FALSE(nobody);
    EXPECT_TRUE(nobody.error().is(ErrorKind::NotFound));
}

// An export a stopped process left must not block its user for good: at a
// node's start its own unfinished exports (and those of no node, or whose
// claim ran out) are failed as interrupted; later, from any node, only those
// whose claim ran out.
TEST_P(Backups, ClaimsDecideWhichUnfinishedExportsWereInterrupted) {
    // One instant serves the rows and both calls, so margins as small as one second do not depend
    // on how long the test runs.
    const sql::Time now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    struct Case {
        const char* what;
        std::optional<std::string> node;
        std::optional<sql::Time> until;
        const char* status;
        const char* failedBy;  // "sweep", "start" or nothing
    };
    const std::vector<Case> cases = {
        {"this node's running export", "here", now + 60s, "running", "start"},
        {"this node's pending export", "here", now + 60s, "pending", "start"},
        {"an export of no node", std::nullopt, std::nullopt, "running", "start"},
        {"another node's live export", "there", now + 60s, "running", nullptr},
        {"another node's export past its claim", "there", now - 1s, "running", "sweep"},
        {"this node's finished export", "here", now - 60s, "completed", nullptr},
    };
    std::vector<int64_t> ids;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string email = "u" + std::to_string(i) + "@example.com";
        addUser(email);
        // Inserted directly to give a row any state, node and claim end at once. Each case has its
        // own user, so the rule of one unfinished export per user does not get in the way.
        auto r = db().exec(
            "INSERT INTO backups (email, type, status, claimed_by, lease_until) VALUES (?, 'archive', ?, ?, ?)",
            {email, std::string(cases[i].status), cases[i].node, cases[i].until});
        ASSERT_TRUE(r) << r.error().message;
        ids.push_back(r->lastInsertId);
    }
    // Lists the expected ids in case order. The comparisons below are between vectors, so the
    // order the store returns counts: "start" means the first three ids.
    auto picked = [&](const char* by) {
        std::vector<int64_t> out;
        for (size_t i = 0; i < cases.size(); ++i)
            if (cases[i].failedBy && std::string(cases[i].failedBy) == by) out.push_back(ids[i]);
        return out;
    };
    // The sweep goes first because a start also takes exports whose claim ran out and would leave
    // it nothing to find. The export of no node has no claim end and must not count as expired
    // here.
    auto swept = db::failExpiredBackups(db(), now);
    ASSERT_TRUE(swept) << swept.error().message;
    EXPECT_EQ(*swept, picked("sweep"));
    auto started = db::failInterruptedBackups(db(), "here", now);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(*started, picked("start"));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        auto b = read(ids[i]);
        if (cases[i].failedBy) {
            EXPECT_EQ(b.status, "failed");
            EXPECT_EQ(b.error, db::kInterruptedExport);
            EXPECT_TRUE(b.completedAt);
        } else {
            EXPECT_EQ(b.status, cases[i].status);
            EXPECT_EQ(b.error, "");
        }
    }
}

TEST_P(Backups, AClaimHeldIsRenewedAndOneRunOutNoLongerBlocksTheUser) {
    const sql::Time now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto first = db::createBackup(db(), "ann@example.com", "archive", {"here", now + 60s}, now);
    ASSERT_TRUE(first) << first.error().message;
    auto blocked = db::createBackup(db(), "ann@example.com", "archive", {"there", now + 60s}, now);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().is(ErrorKind::DuplicateKey));

    ASSERT_TRUE(db::setBackupRunning(db(), *first));
    for (int i = 0; i < 2; ++i) {  // twice in one second: still held
        // The second round writes the end time already stored. It must still report the claim as
        // held, even where a database counts no changed row.
        auto held = db::renewBackupClaim(db(), *first, {"here", now + 120s});
        ASSERT_TRUE(held) << held.error().message;
        EXPECT_TRUE(*held);
    }
    auto foreign = db::renewBackupClaim(db(), *first, {"there", now + 120s});
    ASSERT_TRUE(foreign);
    EXPECT_FALSE(*foreign) << "only the claiming node renews";
    // Renewed to two minutes: a minute and a half later it still blocks, after three it does not.
    EXPECT_FALSE(db::createBackup(db(), "ann@example.com", "archive", {"there", now + 150s}, now + 90s));
    // The claim now ends at 120 s, so 180 s is past it. Creating the second export also fails the
    // first as interrupted.
    auto second = db::createBackup(db(), "ann@example.com", "archive", {"there", now + 240s}, now + 180s);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(read(*first).status, "failed");
    EXPECT_EQ(read(*first).error, db::kInterruptedExport);
    // Losing the claim is a successful call with the answer false, not an error, and it must leave
    // the second export alone.
    auto lost = db::renewBackupClaim(db(), *first, {"here", now + 240s});
    ASSERT_TRUE(lost);
    EXPECT_FALSE(*lost) << "the first node learns its export was taken for interrupted";
    EXPECT_EQ(read(*second).status, "pending");
}

TEST_P(Backups, TokensAreStoredAsDigestsAndFoundByTheToken) {
    int64_t id = create("ann@example.com");
    // The two readings bracket the call. They are floored so that an expiry in whole seconds
    // passes the lower bound even when the call falls late in its second.
    auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto made = db::createDownloadToken(db(), id, "ann@example.com", 7 * 24h);
    auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_EQ(made->token.size(), 48u);
    EXPECT_GE(made->expiresAt, before + 7 * 24h);
    EXPECT_LE(made->expiresAt, after + 7 * 24h);
    EXPECT_EQ(count("downloads", "token = ?", {made->token}), 0);
    EXPECT_EQ(count("downloads", "token = ?", {crypto::sha256Hex(made->token)}), 1);

    auto found = db::getDownloadByToken(db(), made->token);
    ASSERT_TRUE(found && *found) << (found ? "missing" : found.error().message);
    EXPECT_EQ((*found)->backup.id, id);
    EXPECT_EQ((*found)->download.expiresAt, made->expiresAt);
    EXPECT_FALSE((*found)->download.downloaded);

    db::markDownloaded(db(), made->token);
    found = db::getDownloadByToken(db(), made->token);
    ASSERT_TRUE(found && *found);
    EXPECT_TRUE((*found)->download.downloaded);

    // An unknown token of the right length, the stored digest itself and an empty token find
    // nothing, without an error. Comparing the argument directly with the column would let the
    // digest through.
    for (const std::string& other : {std::string(48, 'a'), crypto::sha256Hex(made->token), std::string()}) {
        auto none = db::getDownloadByToken(db(), other);
        ASSERT_TRUE(none) << none.error().message;
        EXPECT_FALSE(*none) << other;
    }
}

QM_ON_BOTH_ENGINES(Backups);

}  // namespace
}  // namespace quillmar::test
