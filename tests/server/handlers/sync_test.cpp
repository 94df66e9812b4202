/*
 * Exercises the sync handlers with the work behind them replaced by lambdas over the fixture's
 * fields. Starting a manual sync puts a task into a queue, and the task runs only when the test
 * drains it, so the state in between can be checked on a single thread. The lambdas read the
 * fields at the time of the call, so a test can change a flag after the handler is built and the
 * next request sees it. Tests of the status also plug in a real progress tracker or the default
 * work over an engine context.
 */
#include "server/handlers/sync.h"
#include "db/db_fixture.h"
#include "db/handle.h"
#include "server/middleware/context.h"
#include "sync/engine_context.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>

namespace quillmar::handlers {
namespace {

constexpr const char* kAnn = "ann@example.com";

// Background tasks are held here and run when the test says, so a sync is
// "still running" exactly as long as the test wants.
class SyncRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        test::connectFresh({"sqlite"}, cfg_, dir_);
        // Stored encrypted because the handlers decrypt it before use: the tests expect the plain
        // "secret" to reach the sync and the real-time task.
        auto stored = cfg_.encryptPassword("secret");
        ASSERT_TRUE(stored);
        ASSERT_TRUE(db::poolIfConnected()->exec("INSERT INTO users (email, encrypted_password) VALUES (?, ?)",
                                                {kAnn, *stored}));
    }
    void TearDown() override {
        // The flag belongs to no pool or fixture, so one left on by a test would make the next
        // test's requests answer 503.
        db::setMaintenance(false);
        if (auto p = db::poolIfConnected()) p->close();
    }

    // Builds the fakes a handler works with. They capture the fixture, which therefore has to
    // outlive the handler; a handler local to a test body does not live past it.
    SyncWork work() {
        SyncWork w;
        w.fullSync = [this](const std::string& email, const std::string& password,
                            const config::Config&) -> Result<void> {
            // Recorded before the failure is decided, so a failed attempt is listed too.
            synced.push_back(email + ":" + password);
            if (failSync) return std::unexpected(Error{"imap connect: refused"});
            return {};
        };
        // A refused task is dropped and the error returned, as a closed task group would do. An
        // accepted one only waits, and its mailbox counts as syncing until the task has run.
        w.spawn = [this](std::string name, std::function<void()> task) -> Result<void> {
            if (refuseSpawn) return fail("task group closed: " + name + " not started", ErrorKind::Canceled);
            pending.push_back(std::move(task));
            return {};
        };
        w.ownsMailbox = [this](const std::string&) {
            ++ownershipAsked;
            return owns;
        };
        w.fullSyncActive = [this](const std::string& email) { return fullSyncs.contains(email); };
        return w;
    }

    // The fake real-time engine. Starting a task also marks the mailbox as running, which is what
    // a second start then finds.
    RealtimeSync realtime() {
        RealtimeSync r;
        r.isRunning = [this](const std::string& email) { return running.contains(email); };
        r.start = [this](const std::string& email, const std::string& password) {
            started.push_back(email + ":" + password);
            running.insert(email);
        };
        return r;
    }

    // Each task is taken out of the queue before it runs, so one that queues another does not
    // disturb the loop, and the new one runs in the same call.
    void runPending() {
        while (!pending.empty()) {
            auto task = std::move(pending.front());
            pending.pop_front();
            task();
        }
    }

    // Calls the handler's method directly with the address already in the context. An empty
    // address stands for a request nobody is signed in for.
    http::Response call(SyncHandler& h, void (SyncHandler::*method)(http::Request&, http::Response&),
                        const std::string& email = kAnn) {
        http::Request req;
        req.method = "POST";
        req.path = req.target = "/api/sync";
        req.context.email = email;
        http::Response res;
        (h.*method)(req, res);
        return res;
    }

    static std::string status(const http::Response& res) {
        return nlohmann::json::parse(res.body(), nullptr, false).value("status", "<none>");
    }

    test::TempDir dir_;
    config::Config cfg_;
    std::deque<std::function<void()>> pending;
    std::vector<std::string> synced, started;
    // Both sets hold addresses: running those with a real-time task, fullSyncs those with a full
    // sync that the handler did not start itself.
    std::set<std::string> running, fullSyncs;
    bool failSync = false, owns = true, refuseSpawn = false;
    int ownershipAsked = 0;
};

// The second request arrives while the first task is still queued and is turned away without
// queuing another, which is why the drained queue shows a single sync.
TEST_F(SyncRoutes, AManualSyncRunsOnceAtATime) {
    SyncHandler h(cfg_, realtime(), work());
    EXPECT_EQ(status(call(h, &SyncHandler::triggerSync)), "syncing");
    EXPECT_TRUE(h.isSyncing(kAnn));
    auto st = nlohmann::json::parse(call(h, &SyncHandler::syncStatus).body());
    EXPECT_EQ(st["syncing"], true);
    EXPECT_EQ(status(call(h, &SyncHandler::triggerSync)), "already_syncing");
    runPending();
    EXPECT_EQ(synced, std::vector<std::string>{"ann@example.com:secret"});
    EXPECT_FALSE(h.isSyncing(kAnn));

    // A failed sync also leaves the set, and is logged.
    failSync = true;
    test::LogCapture log;
    EXPECT_EQ(status(call(h, &SyncHandler::triggerSync)), "syncing");
    runPending();
    EXPECT_FALSE(h.isSyncing(kAnn));
    EXPECT_TRUE(log.contains("[sync] Background sync failed for ann@example.com: imap connect: refused"));
    // Accepted again rather than "already_syncing", which shows from outside that the failure
    // freed the mailbox.
    EXPECT_EQ(status(call(h, &SyncHandler::triggerSync)), "syncing");
}

// The synchronisation a sign-in starts is not a manual one, yet mail is
// arriving all the same: the status says so, and a manual sync may still start.
TEST_F(SyncRoutes, TheStatusCountsEveryFullSyncOfTheMailbox) {
    // The status joins two sources: the handler's own set of manual syncs and what fullSyncActive
    // reports. The steps switch them on and off in turn, so each is seen to be enough alone. Only
    // the handler's own set blocks a manual sync.
    SyncHandler h(cfg_, realtime(), work());
    auto syncing = [&] { return nlohmann::json::parse(call(h, &SyncHandler::syncStatus).body())["syncing"]; };
    EXPECT_EQ(syncing(), false);
    fullSyncs.insert(kAnn);
    EXPECT_EQ(syncing(), true);
    EXPECT_EQ(nlohmann::json::parse(call(h, &SyncHandler::syncStatus, "bob@example.com").body())["syncing"], false);
    EXPECT_EQ(status(call(h, &SyncHandler::triggerSync)), "syncing");
    fullSyncs.clear();
    EXPECT_EQ(syncing(), true);  // the manual one still runs
    runPending();
    EXPECT_EQ(syncing(), false);
}

// The list's progress line reads the status while a full sync runs: the
// first folder not yet done, with how many of its messages are handled.
TEST_F(SyncRoutes, TheStatusCarriesTheProgressOfARunningFullSync) {
    auto tracker = std::make_shared<sync::ProgressTracker>();
    auto w = work();
    // Replaces the progress source before the handler is built from w; the other fakes stay as
    // they are.
    w.progress = trackerProgress(tracker);
    SyncHandler h(cfg_, realtime(), w);
    auto progress = [&](const std::string& email = kAnn) {
        auto j = nlohmann::json::parse(call(h, &SyncHandler::syncStatus, email).body());
        return j.contains("progress") ? j["progress"] : nlohmann::json("<none>");
    };
    EXPECT_EQ(progress(), "<none>") << "no full sync since the start";

    tracker->start(kAnn);
    EXPECT_EQ(progress(), (nlohmann::json{{"mailbox", ""}, {"synced", 0}, {"total", 0}})) << "folders being listed";
    // Naming a folder with a total of 0 fixes its place in the order. Naming INBOX again with 300
    // sets its total and adds no second entry, so after two increments the status gives 2 of 300.
    tracker->addMailbox(kAnn, "INBOX", 0);
    tracker->addMailbox(kAnn, "Archive", 0);
    tracker->addMailbox(kAnn, "INBOX", 300);
    tracker->setPhase(kAnn, "INBOX", "syncing");
    tracker->increment(kAnn, "INBOX");
    tracker->increment(kAnn, "INBOX");
    EXPECT_EQ(progress(), (nlohmann::json{{"mailbox", "INBOX"}, {"synced", 2}, {"total", 300}}));
    EXPECT_EQ(progress("bob@example.com"), "<none>");

    // A folder that is done is passed over, and Archive comes next with 0 of 30, although no phase
    // was set for it: not being done is enough.
    tracker->setSyncedToTotal(kAnn, "INBOX");
    tracker->setPhase(kAnn, "INBOX", "done");
    tracker->addMailbox(kAnn, "Archive", 30);
    EXPECT_EQ(progress(), (nlohmann::json{{"mailbox", "Archive"}, {"synced", 0}, {"total", 30}}));

    tracker->finish(kAnn, std::nullopt);
    EXPECT_EQ(progress(), "<none>") << "over";
}

TEST_F(SyncRoutes, RefusalsAnswerTheirErrorsAndLeaveNoMailboxMarked) {
    SyncHandler h(cfg_, realtime(), work());
    // What a case arranges stays in force for those after it, so their order matters. The refused
    // spawn still holds when the unknown user and the unreadable password get their own 500, so
    // both are found before a task is started. The last startIdle arranges nothing and gets its
    // 503 from the maintenance turned on just before, even though the stored password is
    // unreadable by then.
    struct Case {
        std::function<void()> arrange;
        void (SyncHandler::*method)(http::Request&, http::Response&);
        std::string email;
        int code;
        std::string body;
    } cases[] = {
        {[] {}, &SyncHandler::triggerSync, "", 401, "{\"error\":\"Not authenticated\"}\n"},
        {[] {}, &SyncHandler::syncStatus, "", 401, "{\"error\":\"Not authenticated\"}\n"},
        {[] {}, &SyncHandler::startIdle, "", 401, "{\"error\":\"Not authenticated\"}\n"},
        // The background work is closed (shutting down, or paused).
        {[this] { refuseSpawn = true; }, &SyncHandler::triggerSync, kAnn, 503,
         "{\"error\":\"Maintenance in progress — try again in a moment\"}\n"},
        {[] {}, &SyncHandler::triggerSync, "nobody@example.com", 500, "{\"error\":\"User not found\"}\n"},
        {[] {}, &SyncHandler::startIdle, "nobody@example.com", 500, "{\"error\":\"User not found\"}\n"},
        {[] { ASSERT_TRUE(db::poolIfConnected()->exec("UPDATE users SET encrypted_password = 'garbage'")); },
         &SyncHandler::triggerSync, kAnn, 500, "{\"error\":\"Failed to decrypt credentials\"}\n"},
        {[] { db::setMaintenance(true); }, &SyncHandler::triggerSync, kAnn, 503,
         "{\"error\":\"Maintenance in progress — try again in a moment\"}\n"},
        {[] {}, &SyncHandler::startIdle, kAnn, 503,
         "{\"error\":\"Maintenance in progress — try again in a moment\"}\n"},
    };
    for (const auto& c : cases) {
        c.arrange();
        auto res = call(h, c.method, c.email);
        EXPECT_EQ(res.status, c.code) << c.email << " " << c.body;
        EXPECT_EQ(res.body(), c.body);
        // A mailbox left marked after a refusal would answer "already_syncing" from then on, with
        // no task to clear it.
        EXPECT_FALSE(h.isSyncing(c.email)) << c.email;
    }
    // The status still answers during maintenance.
    EXPECT_EQ(call(h, &SyncHandler::syncStatus).status, 200);
    EXPECT_TRUE(pending.empty());
    EXPECT_TRUE(started.empty());
}

TEST_F(SyncRoutes, StatusOfANeverSynchronisedMailboxAndOfOneWithFolders) {
    SyncHandler h(cfg_, realtime(), work());
    auto res = call(h, &SyncHandler::syncStatus);
    ASSERT_EQ(res.status, 200);
    // Compared as exact text, which fixes that a mailbox with no sync state gives null and not an
    // empty list.
    EXPECT_EQ(res.body(),
              "{\"idleRunning\":false,\"mailboxes\":null,\"realtimeSync\":{\"active\":false,\"mode\":\"none\"},"
              "\"syncing\":false}\n");

    ASSERT_TRUE(db::poolIfConnected()->exec(
        "INSERT INTO sync_state (email, mailbox, highest_uid, uid_validity) VALUES (?, 'INBOX', 42, 7)", {kAnn}));
    running.insert(kAnn);
    auto j = nlohmann::json::parse(call(h, &SyncHandler::syncStatus).body());
    ASSERT_EQ(j["mailboxes"].size(), 1u);
    EXPECT_EQ(j["mailboxes"][0]["mailbox"], "INBOX");
    // The column may be null, so the answer carries the number together with a flag that says
    // whether there is one.
    EXPECT_EQ(j["mailboxes"][0]["uid_validity"], (nlohmann::json{{"Int64", 7}, {"Valid", true}}));
    EXPECT_EQ(j["idleRunning"], true);
    EXPECT_EQ(j["realtimeSync"], (nlohmann::json{{"active", true}, {"mode", "idle"}}));
}

// A first sync that the node took up again at its start counts as running,
// through its pauses too; a web node, which runs none, counts the one a
// worker holding the user runs while the first sync is not recorded as done.
TEST_F(SyncRoutes, TheStatusCountsAFirstSyncTakenUpAtTheStartOfANode) {
    sync::EngineContext engine;
    cluster::ClusterConfig all, web;
    web.role = "web";
    // Builds a new handler for each question, so no manual sync can be remembered and the answer
    // comes from the engine and the database alone.
    auto syncing = [&](const cluster::ClusterConfig& node) {
        SyncHandler h(cfg_, realtime(), defaultSyncWork(engine, node));
        auto res = call(h, &SyncHandler::syncStatus);
        EXPECT_EQ(res.status, 200) << res.body();
        return nlohmann::json::parse(res.body(), nullptr, false).value("syncing", false);
    };
    auto& db = *db::poolIfConnected();
    // Each statement has to hold exactly one placeholder, which takes the user's address.
    auto set = [&](const std::string& sql) {
        auto r = db.exec(sql, {kAnn});
        ASSERT_TRUE(r) << sql << ": " << r.error().message;
    };
    EXPECT_FALSE(syncing(all));
    engine.progress->hold(kAnn);
    EXPECT_TRUE(syncing(all));
    engine.progress->release(kAnn);
    EXPECT_FALSE(syncing(all));

    // Each step changes the row the earlier ones left. A lease counts while its end lies ahead: 60
    // seconds from now gives true, 0 gives false. In the last step the lease is still valid, so
    // the recorded end of the first sync alone turns the answer to false.
    struct Case {
        const char* name;
        const char* arrange;
        bool want;
    } cases[] = {
        {"no worker holds the user", "DELETE FROM user_leases WHERE email = ?", false},
        {"a worker holds the user",
         "INSERT INTO user_leases (email, node_id, expires_at) "
         "VALUES (?, 'worker-1', CAST(strftime('%s','now') AS INTEGER) + 60)",
         true},
        {"the worker's lease ended", "UPDATE user_leases SET expires_at = 0 WHERE email = ?", false},
        {"held again", "UPDATE user_leases SET expires_at = CAST(strftime('%s','now') AS INTEGER) + 60 WHERE email = ?",
         true},
        {"the first sync is done", "UPDATE users SET backfill_complete = 1 WHERE email = ?", false},
    };
    for (const auto& c : cases) {
        set(c.arrange);
        EXPECT_EQ(syncing(web), c.want) << c.name;
    }
    EXPECT_FALSE(syncing(all)) << "a node that runs workers answers for its own syncs";
}

TEST_F(SyncRoutes, TheRealTimeTaskStartsOnceAndOnlyWhereItBelongs) {
    {
        // The address has no user row, so a lookup made first would have given "User not found" in
        // place of this status.
        owns = false;
        SyncHandler h(cfg_, realtime(), work());
        // Not this node's mailbox: answered before the user row is read.
        EXPECT_EQ(status(call(h, &SyncHandler::startIdle, "nobody@example.com")), "owned_elsewhere");
    }
    owns = true;
    SyncHandler h(cfg_, realtime(), work());
    EXPECT_EQ(status(call(h, &SyncHandler::startIdle)), "started");
    EXPECT_EQ(status(call(h, &SyncHandler::startIdle)), "already_running");
    EXPECT_EQ(started, std::vector<std::string>{"ann@example.com:secret"});

    // A program without a real-time engine starts nothing and says so.
    SyncHandler none(cfg_, RealtimeSync{}, work());
    EXPECT_EQ(status(call(none, &SyncHandler::startIdle)), "owned_elsewhere");
    // The mailbox is still in running from the start above, but this handler was given no
    // isRunning to ask and reports false.
    auto j = nlohmann::json::parse(call(none, &SyncHandler::syncStatus).body());
    EXPECT_EQ(j["idleRunning"], false);
}

}  // namespace
}  // namespace quillmar::handlers
