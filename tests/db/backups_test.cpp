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
        if (HasFatalFailure()) return;
        addUser("ann@example.com");
        addUser("bob@example.com");
    }

    int64_t create(const std::string& email) {
        auto id = db::createBackup(db(), email, "archive");
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(0);
    }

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
    ASSERT_TRUE(db::setBackupRunning(db(), id));
    EXPECT_EQ(read(id).status, "completed");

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
    ASSERT_TRUE(db::failBackup(db(), first, "stopped"));
    int64_t second = create("ann@example.com");
    EXPECT_GT(second, first);

    auto mine = db::getBackupsForUser(db(), "ann@example.com", 5);
    ASSERT_TRUE(mine) << mine.error().message;
    ASSERT_EQ(mine->size(), 2u);
    EXPECT_EQ((*mine)[0].id, second);
    auto all = db::getRecentBackups(db(), 2);
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_EQ(all->size(), 2u);
    EXPECT_EQ(all->front().id, second);

    auto nobody = db::createBackup(db(), "carol@example.com", "archive");
    ASSERT_FALSE(nobody);
    EXPECT_TRUE(nobody.error().is(ErrorKind::NotFound));
}

TEST_P(Backups, TokensAreStoredAsDigestsAndFoundByTheToken) {
    int64_t id = create("ann@example.com");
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

    for (const std::string& other : {std::string(48, 'a'), crypto::sha256Hex(made->token), std::string()}) {
        auto none = db::getDownloadByToken(db(), other);
        ASSERT_TRUE(none) << none.error().message;
        EXPECT_FALSE(*none) << other;
    }
}

QM_ON_BOTH_ENGINES(Backups);

}  // namespace
}  // namespace quillmar::test
