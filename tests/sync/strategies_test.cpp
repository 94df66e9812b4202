// Folder strategies against the test Dovecot, on both store engines.
#include "sync/strategies.h"
#include "db/store_fixture.h"
#include "db/sync_import.h"
#include "platform/log.h"
#include "support/current_db.h"
#include "support/dovecot.h"
#include "support/tcp_relay.h"
#include "sync/events.h"
#include "sync/imap_connect.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

namespace quillmar::sync {
namespace {

namespace t = quillmar::test;

struct LogTap {
    std::mutex mu;
    std::vector<std::string> lines;
    LogTap() {
        log::setTap(
            [](std::string_view m, void* self) {
                auto* tap = static_cast<LogTap*>(self);
                std::lock_guard lock(tap->mu);
                tap->lines.emplace_back(m);
            },
            this);
    }
    ~LogTap() { log::setTap(nullptr, nullptr); }
    bool has(const std::string& part) {
        std::lock_guard lock(mu);
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

class FolderSync : public t::StoreTest {
protected:
    EngineContext engine_;  // this test's own tracker and user locks
    void SetUp() override {
        t::StoreTest::SetUp();
        if (HasFatalFailure()) return;
        env = &t::requireDovecot();
        user = t::freshDovecotUser("fsync");
        addUser(user.email);
        cfg_.mailCAFile = env->caFile;
        cfg_.setMailServers({env->host, env->port, false}, {env->host, 25, false});
    }

    imap::Client connect() {
        auto c = connectIMAP(user.email, user.password, cfg_);
        EXPECT_TRUE(c) << (c ? "" : c.error().message);
        if (!c) throw std::runtime_error("no IMAP connection");
        return std::move(*c);
    }

    void save(const std::string& mailbox, const std::string& subject) {
        t::doveadmSave(env->conf, user.email, mailbox, t::testMessage(subject));
    }

    int64_t serverUIDValidity(imap::Client& c, const std::string& mailbox) {
        auto st = c.status(mailbox);
        EXPECT_TRUE(st);
        return st && st->uidValidity ? *st->uidValidity : 0;
    }

    models::SyncState state(const std::string& mailbox) {
        auto s = db::getSyncStateForMailbox(quillmar::test::currentDb(), user.email, mailbox);
        EXPECT_TRUE(s && *s);
        return s && *s ? **s : models::SyncState{};
    }

    int64_t messages() { return count("messages", "email = ?", {user.email}); }
    int64_t currentMappings(const std::string& mailbox) {
        return count("message_mailboxes", "email = ? AND mailbox = ? AND is_current = 1", {user.email, mailbox});
    }

    // The folder's UIDs with a current mapping, ascending, repeats kept.
    std::vector<int64_t> mappedUIDs(const std::string& mailbox) {
        auto rows = db().select<int64_t>(
            "SELECT uid FROM message_mailboxes WHERE email = ? AND mailbox = ? AND is_current = 1 ORDER BY uid",
            {user.email, mailbox});
        EXPECT_TRUE(rows) << (rows ? "" : rows.error().message);
        std::vector<int64_t> out;
        if (rows)
            for (const auto& [uid] : *rows) out.push_back(uid);
        return out;
    }

    // n messages; the one at `poisoned` (if any) has the subject inserts refuse.
    void deliverBulk(int n, int poisoned = 0) {
        std::vector<std::string> batch;
        for (int i = 1; i <= n; ++i)
            batch.push_back(t::testMessage(i == poisoned ? "poison" : "bulk " + std::to_string(i)));
        t::lmtpDeliver(env->lmtpSocket, user.email, batch);
    }

    const t::DovecotEnv* env = nullptr;
    t::DovecotUser user;
};

std::vector<int64_t> uidsFrom(int64_t first, int64_t last) {
    std::vector<int64_t> out(static_cast<size_t>(last - first + 1));
    std::iota(out.begin(), out.end(), first);
    return out;
}

// The sync_progress counts a sync announces; `atFirst` runs on the syncing
// thread when the first one comes, right after the first chunk committed.
struct ProgressTap {
    std::mutex mu;
    std::vector<int64_t> counts;
    std::function<void()> atFirst;

    EventSinkRef sink() {
        return sinkOf([this](const std::string&, const std::string& type, const nlohmann::json& data) {
            if (type != "sync_progress") return;
            bool first = false;
            {
                std::lock_guard lock(mu);
                counts.push_back(data.value("new_count", int64_t{0}));
                first = counts.size() == 1;
            }
            if (first && atFirst) atFirst();
        });
    }
    int64_t total() {
        std::lock_guard lock(mu);
        return std::accumulate(counts.begin(), counts.end(), int64_t{0});
    }
};

TEST_P(FolderSync, StoredStateChoosesTheStrategy) {
    struct Case {
        const char* name;
        bool stored;
        int64_t highest;
        std::optional<int64_t> marker;
        const char* logged;
    };
    // Three messages on the server: UIDs 1 to 3, uidNext 4.
    const std::vector<Case> cases = {
        {"no row", false, 0, std::nullopt, "fresh sync, starting from newest"},
        {"complete position", true, 2, std::nullopt, "incremental sync from UID 3"},
        {"up to date", true, 3, std::nullopt, "already up to date"},
        {"interrupted first sync", true, 0, 3, "resuming from checkpoint, filling older from UID 3"},
        {"partly resumed", true, 1, 2, "resuming from checkpoint, filling older from UID 2"},
        {"nothing stored yet", true, 0, std::nullopt, "fresh sync, starting from newest"},
        {"marker zero", true, 0, 0, "fresh sync, starting from newest"},
    };
    for (const char* s : {"one", "two", "three"}) save("INBOX", s);
    auto c = connect();
    const int64_t validity = serverUIDValidity(c, "INBOX");

    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        mustExec("DELETE FROM sync_state WHERE email = ?", {user.email});
        if (k.stored) {
            ASSERT_TRUE(db::upsertSyncStateFull(quillmar::test::currentDb(), user.email, "INBOX", k.highest, k.marker,
                                                validity));
        }
        LogTap tap;
        ASSERT_TRUE(syncMailbox(engine_, c, user.email, "INBOX"));
        EXPECT_TRUE(tap.has(k.logged));
        auto s = state("INBOX");
        EXPECT_EQ(s.highestUID, 3);
        EXPECT_FALSE(s.lowestUnsyncedUID);
        EXPECT_EQ(s.uidValidity.value_or(0), validity);
        EXPECT_EQ(messages(), 3);  // refetched messages are recognised
        EXPECT_EQ(currentMappings("INBOX"), 3);
        EXPECT_FALSE(c.selected());
    }
}

TEST_P(FolderSync, EmptyFolderLeavesItsStateAlone) {
    auto c = connect();
    ASSERT_TRUE(db::upsertSyncStateFull(quillmar::test::currentDb(), user.email, "Trash", 7, std::nullopt, 99));
    ASSERT_TRUE(syncMailbox(engine_, c, user.email, "Trash"));
    auto s = state("Trash");
    EXPECT_EQ(s.highestUID, 7);
    EXPECT_EQ(s.uidValidity.value_or(0), 99);
}

TEST_P(FolderSync, UIDValidityChangeRefetchesWithoutStaleMappings) {
    for (const char* s : {"one", "two", "three"}) save("INBOX", s);
    {
        auto c = connect();
        ASSERT_TRUE(syncMailbox(engine_, c, user.email, "INBOX"));
        ASSERT_TRUE(c.logout());
    }
    ASSERT_EQ(currentMappings("INBOX"), 3);
    // The first message leaves the server while the store is not looking, and
    // the folder is renumbered: its old UID 1 means nothing any more.
    t::doveadmCommand(env->conf, {"expunge", "-u", user.email, "mailbox", "INBOX", "uid", "1"});
    const int64_t newValidity = 424242;
    t::doveadmCommand(env->conf,
                      {"mailbox", "update", "-u", user.email, "--uid-validity", std::to_string(newValidity), "INBOX"});

    auto c = connect();
    LogTap tap;
    ASSERT_TRUE(syncMailbox(engine_, c, user.email, "INBOX"));
    EXPECT_TRUE(tap.has("UID validity changed"));
    auto s = state("INBOX");
    EXPECT_EQ(s.uidValidity.value_or(0), newValidity);
    EXPECT_EQ(s.highestUID, 3);
    EXPECT_FALSE(s.lowestUnsyncedUID);
    EXPECT_EQ(messages(), 3);
    EXPECT_EQ(currentMappings("INBOX"), 2);
    auto stale = db().scalar<int64_t>(
        "SELECT mm.is_current FROM message_mailboxes mm JOIN messages m ON m.id = mm.message_id "
        "WHERE mm.email = ? AND mm.mailbox = 'INBOX' AND m.subject = 'one'",
        {user.email});
    ASSERT_TRUE(stale && *stale);
    EXPECT_EQ(**stale, 0);
}

// A message that could not be stored holds the position before it, so the
// next run fetches it again.
TEST_P(FolderSync, PositionStopsBeforeAMessageNotStored) {
    poisonMessageInserts();
    for (const char* s : {"one", "poison", "three"}) save("INBOX", s);
    {
        auto c = connect();
        ASSERT_TRUE(syncMailbox(engine_, c, user.email, "INBOX"));
        ASSERT_TRUE(c.logout());
    }
    EXPECT_EQ(messages(), 2);
    EXPECT_EQ(state("INBOX").highestUID, 1);

    // An incremental run stops at the same place.
    {
        auto c = connect();
        ASSERT_TRUE(syncMailbox(engine_, c, user.email, "INBOX"));
        ASSERT_TRUE(c.logout());
    }
    EXPECT_EQ(state("INBOX").highestUID, 1);

    mustExec("DROP TRIGGER poison");
    auto c = connect();
    ASSERT_TRUE(syncMailbox(engine_, c, user.email, "INBOX"));
    EXPECT_EQ(messages(), 3);
    EXPECT_EQ(state("INBOX").highestUID, 3);
}

// In a resumed run, a message below the marker that was not stored keeps the
// marker at it.
TEST_P(FolderSync, ResumedRunKeepsTheMarkerOverAMessageNotStored) {
    for (const char* s : {"one", "poison", "three", "four"}) save("INBOX", s);
    auto c = connect();
    const int64_t validity = serverUIDValidity(c, "INBOX");
    poisonMessageInserts();
    ASSERT_TRUE(db::upsertSyncStateFull(quillmar::test::currentDb(), user.email, "INBOX", 0, 3, validity));
    ASSERT_TRUE(syncMailbox(engine_, c, user.email, "INBOX"));
    auto s = state("INBOX");
    EXPECT_EQ(s.lowestUnsyncedUID.value_or(0), 2);
    EXPECT_EQ(s.highestUID, 1);

    mustExec("DROP TRIGGER poison");
    ASSERT_TRUE(syncMailbox(engine_, c, user.email, "INBOX"));
    s = state("INBOX");
    EXPECT_FALSE(s.lowestUnsyncedUID);
    EXPECT_EQ(s.highestUID, 4);
    EXPECT_EQ(messages(), 4);
}

// A run on a broken connection is an error of the folder, and the position stays.
TEST_P(FolderSync, BrokenConnectionIsAnErrorAndKeepsThePosition) {
    for (const char* s : {"one", "two"}) save("INBOX", s);
    auto c = connect();
    const int64_t validity = serverUIDValidity(c, "INBOX");
    ASSERT_TRUE(db::upsertSyncStateFull(quillmar::test::currentDb(), user.email, "INBOX", 0, 2, validity));
    ASSERT_TRUE(c.logout());  // every later command fails at once
    EXPECT_FALSE(resumeSync(engine_, quillmar::test::currentDb(), c, user.email, "INBOX", 0, 2, 3, validity));
    auto s = state("INBOX");
    EXPECT_EQ(s.lowestUnsyncedUID.value_or(0), 2);
    EXPECT_EQ(s.highestUID, 0);
    EXPECT_EQ(messages(), 0);
}

TEST_P(FolderSync, LongFirstSyncWritesCheckpoints) {
    if (!sqlite()) GTEST_SKIP() << "the checkpoint rule does not depend on the engine";
    std::vector<std::string> batch;
    for (int i = 1; i <= 450; ++i) batch.push_back(t::testMessage("bulk " + std::to_string(i)));
    t::lmtpDeliver(env->lmtpSocket, user.email, batch);
    auto c = connect();
    LogTap tap;
    ASSERT_TRUE(syncMailbox(engine_, c, user.email, "INBOX"));
    // The newest 50 come first; the checkpoints count them, and keep the gap
    // below them open until the older mail is in.
    EXPECT_TRUE(tap.has("checkpoint at 200/450 (highest=150, lowest_unsynced=400)"));
    EXPECT_TRUE(tap.has("checkpoint at 400/450 (highest=350, lowest_unsynced=400)"));
    EXPECT_FALSE(tap.has("checkpoint at 450/450"));
    EXPECT_EQ(state("INBOX").highestUID, 450);
    EXPECT_EQ(messages(), 450);
}

// A first sync interrupted before its first checkpoint resumes over the
// whole folder; the resumed run writes checkpoints of its own, so that a
// second interruption does not send the next run back to UID 1.
TEST_P(FolderSync, ResumedRunWritesCheckpoints) {
    if (!sqlite()) GTEST_SKIP() << "the checkpoint rule does not depend on the engine";
    std::vector<std::string> batch;
    for (int i = 1; i <= 450; ++i) batch.push_back(t::testMessage("bulk " + std::to_string(i)));
    t::lmtpDeliver(env->lmtpSocket, user.email, batch);
    auto c = connect();
    const int64_t validity = serverUIDValidity(c, "INBOX");
    // What the fresh strategy's opening write leaves.
    ASSERT_TRUE(db::upsertSyncStateFull(quillmar::test::currentDb(), user.email, "INBOX", 0, 450, validity));

    // The stored position as the first checkpoint leaves it: where a run
    // interrupted right after it would go on from.
    struct AtCheckpoint {
        std::string email;
        std::optional<models::SyncState> state;
    } at{user.email, std::nullopt};
    log::setTap(
        [](std::string_view m, void* self) {
            auto* a = static_cast<AtCheckpoint*>(self);
            if (m.find("resume checkpoint — 200 older messages") == std::string_view::npos) return;
            auto s = db::getSyncStateForMailbox(quillmar::test::currentDb(), a->email, "INBOX");
            if (s) a->state = *s;
        },
        &at);
    auto synced = syncMailbox(engine_, c, user.email, "INBOX");
    log::setTap(nullptr, nullptr);
    ASSERT_TRUE(synced) << synced.error().message;
    ASSERT_TRUE(at.state) << "no checkpoint at the 200th message";
    // A run from here goes on from UID 201.
    EXPECT_EQ(at.state->highestUID, 200);
    EXPECT_EQ(at.state->lowestUnsyncedUID.value_or(0), 450);
    EXPECT_EQ(messages(), 450);
    auto s = state("INBOX");
    EXPECT_EQ(s.highestUID, 450);
    EXPECT_FALSE(s.lowestUnsyncedUID);
}

// Another client changes flags while a first sync fetches the folder. The
// change is made when the first chunk is being stored: the fetch is then at
// most three chunks ahead, so the server reports it during a later FETCH, as
// "* n FETCH (FLAGS ...)" without a UID. No message comes of it, and the
// change reaches the message it names, fetched before it or after it.
TEST_P(FolderSync, FlagNewsDuringAFirstSyncReachesItsMessageAndStoresNothing) {
    if (!sqlite()) GTEST_SKIP() << "the fetch does not depend on the engine";
    constexpr int kMessages = 4 * static_cast<int>(fetchChunkSize) - 300;
    std::vector<std::string> batch;
    for (int i = 1; i <= kMessages; ++i) batch.push_back(t::testMessage("bulk " + std::to_string(i)));
    t::lmtpDeliver(env->lmtpSocket, user.email, batch);
    struct Change {
        uint32_t uid;
        const char* flag;
    };
    const std::vector<Change> changes = {
        {10, "\\Flagged"}, {20, "\\Seen"}, {30, "\\Flagged"}, {kMessages - 10, "\\Flagged"}};
    struct Tap {
        std::function<void()> act;
        std::atomic<bool> done{false};
    } tap;
    tap.act = [&] {
        for (const auto& c : changes)
            t::doveadmCommand(env->conf, {"flags", "add", "-u", user.email, c.flag, "mailbox", "INBOX", "uid",
                                          std::to_string(c.uid)});
    };
    log::setTap(
        [](std::string_view m, void* self) {
            auto* tp = static_cast<Tap*>(self);
            if (m.find("checkpoint at 200/") == std::string_view::npos || tp->done.exchange(true)) return;
            tp->act();
        },
        &tap);
    auto c = connect();
    auto synced = syncMailbox(engine_, c, user.email, "INBOX");
    log::setTap(nullptr, nullptr);
    ASSERT_TRUE(synced) << synced.error().message;
    ASSERT_TRUE(tap.done);

    EXPECT_EQ(messages(), kMessages);
    EXPECT_EQ(count("message_mailboxes", "email = ? AND uid = 0", {user.email}), 0);
    EXPECT_EQ(count("messages", "email = ? AND message_id IS NULL", {user.email}), 0);
    for (const auto& k : changes) {
        SCOPED_TRACE(k.uid);
        auto row = db().selectOne<bool, bool>(
            "SELECT f.is_read, f.is_starred FROM message_flags f JOIN message_mailboxes mm "
            "ON mm.message_id = f.message_id WHERE mm.email = ? AND mm.mailbox = 'INBOX' AND mm.uid = ?",
            {user.email, int64_t(k.uid)});
        ASSERT_TRUE(row && *row);
        const bool seen = std::string(k.flag) == "\\Seen";
        EXPECT_EQ(std::get<0>(**row), seen);
        EXPECT_EQ(std::get<1>(**row), !seen);
    }
    EXPECT_EQ(count("message_flags", "email = ? AND (is_starred = 1 OR is_read = 1)", {user.email}),
              static_cast<int64_t>(changes.size()));
}

// A first sync of a folder larger than a fetch chunk commits the newest
// page before anything older, so that the first rows a list shows are the
// top of the folder; the older mail follows, each message stored and
// announced once.
TEST_P(FolderSync, FirstSyncStoresTheNewestPageFirst) {
    if (!sqlite()) GTEST_SKIP() << "the fetch order does not depend on the engine";
    constexpr int kMessages = static_cast<int>(fetchChunkSize) + 100;
    deliverBulk(kMessages);
    ProgressTap tap;
    std::vector<int64_t> atFirstCommit;
    tap.atFirst = [&] { atFirstCommit = mappedUIDs("INBOX"); };
    engine_.events = tap.sink();
    auto c = connect();
    auto synced = syncMailbox(engine_, c, user.email, "INBOX");
    ASSERT_TRUE(synced) << synced.error().message;

    EXPECT_EQ(atFirstCommit, uidsFrom(kMessages - 49, kMessages));
    EXPECT_EQ(mappedUIDs("INBOX"), uidsFrom(1, kMessages));
    EXPECT_EQ(messages(), kMessages);
    EXPECT_EQ(tap.total(), kMessages);
    auto s = state("INBOX");
    EXPECT_EQ(s.highestUID, kMessages);
    EXPECT_FALSE(s.lowestUnsyncedUID);
}

// The connection breaks right after the newest page is stored. The position
// claims none of the older mail, and the next run fetches exactly that:
// nothing lost, nothing stored or announced twice.
TEST_P(FolderSync, FirstSyncCutAfterTheNewestPageResumesWithTheRest) {
    if (!sqlite()) GTEST_SKIP() << "the position rule does not depend on the engine";
    constexpr int kMessages = 300;
    deliverBulk(kMessages);
    t::TcpRelay relay(env->port);
    cfg_.setMailServers({env->host, relay.port(), false}, {env->host, 25, false});
    {
        ProgressTap tap;
        tap.atFirst = [&] { relay.down(); };
        engine_.events = tap.sink();
        auto c = connect();
        EXPECT_FALSE(syncMailbox(engine_, c, user.email, "INBOX"));
        EXPECT_EQ(tap.total(), 50);
    }
    EXPECT_EQ(mappedUIDs("INBOX"), uidsFrom(kMessages - 49, kMessages));
    auto s = state("INBOX");
    EXPECT_EQ(s.highestUID, 0);
    EXPECT_EQ(s.lowestUnsyncedUID.value_or(0), kMessages - 50);

    relay.up();
    ProgressTap again;
    engine_.events = again.sink();
    auto c = connect();
    auto synced = syncMailbox(engine_, c, user.email, "INBOX");
    ASSERT_TRUE(synced) << synced.error().message;
    EXPECT_EQ(mappedUIDs("INBOX"), uidsFrom(1, kMessages));
    EXPECT_EQ(messages(), kMessages);
    EXPECT_EQ(again.total(), kMessages - 50);
    s = state("INBOX");
    EXPECT_EQ(s.highestUID, kMessages);
    EXPECT_FALSE(s.lowestUnsyncedUID);
}

// A message that could not be stored holds the position before it, in the
// newest page as below it; once it can be stored, the next run completes
// the folder with each message once.
TEST_P(FolderSync, NewestFirstSyncStopsBeforeAMessageNotStored) {
    if (!sqlite()) GTEST_SKIP() << "the position rule does not depend on the engine";
    constexpr int kMessages = 120;
    for (const int poisoned : {100, 30}) {
        SCOPED_TRACE(poisoned);
        user = t::freshDovecotUser("fsync");
        addUser(user.email);
        poisonMessageInserts();
        deliverBulk(kMessages, poisoned);
        {
            auto c = connect();
            ASSERT_TRUE(syncMailbox(engine_, c, user.email, "INBOX"));
            ASSERT_TRUE(c.logout());
        }
        EXPECT_EQ(messages(), kMessages - 1);
        EXPECT_EQ(state("INBOX").highestUID, poisoned - 1);

        mustExec("DROP TRIGGER poison");
        auto c = connect();
        ASSERT_TRUE(syncMailbox(engine_, c, user.email, "INBOX"));
        EXPECT_EQ(messages(), kMessages);
        EXPECT_EQ(mappedUIDs("INBOX"), uidsFrom(1, kMessages));
        auto s = state("INBOX");
        EXPECT_EQ(s.highestUID, kMessages);
        EXPECT_FALSE(s.lowestUnsyncedUID);
    }
}

QM_ON_BOTH_ENGINES(FolderSync);

}  // namespace
}  // namespace quillmar::sync
