/*
 * Drives ProgressTracker through its public calls and checks the JSON made from its snapshots. A
 * user has no snapshot until start() creates an entry; addMailbox, increment, setPhase and
 * mailboxError then fill it, and finish() ends the run. The entry stays readable and can still be
 * changed after finish(), and another start() clears it.
 */
#include "sync/progress.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using quillmar::sync::ProgressTracker;

namespace {

// Dereferences the snapshot without a check, so the user must have been started first.
nlohmann::json snap(const ProgressTracker& t, const std::string& user) { return nlohmann::json(*t.snapshot(user)); }

TEST(ProgressTracker, UnknownUsersAndFoldersAreIgnored) {
    ProgressTracker t;
    EXPECT_FALSE(t.snapshot("nobody@x"));
    EXPECT_FALSE(t.isActive("nobody@x"));
    t.increment("nobody@x", "INBOX");
    EXPECT_FALSE(t.addMailbox("nobody@x", "INBOX", 3));
    // Neither the increment nor the refused addMailbox above may create an entry for a user
    // without a run.
    EXPECT_FALSE(t.snapshot("nobody@x"));

    t.start("a@x");
    t.increment("a@x", "never-added");
    auto j = snap(t, "a@x");
    EXPECT_TRUE(j["mailboxes"].is_null());
    EXPECT_EQ(j["totalMessages"], 0);
    EXPECT_EQ(j["pct"], 0.0);
    EXPECT_EQ(j["phase"], "discovery");
    EXPECT_EQ(j["finishedAt"], "0001-01-01T00:00:00Z");
    EXPECT_FALSE(j.contains("lastError"));
}

TEST(ProgressTracker, ARunFromStartToFinish) {
    ProgressTracker t;
    t.start("a@x");
    EXPECT_TRUE(t.isActive("a@x"));
    t.addMailbox("a@x", "INBOX", 0);
    t.addMailbox("a@x", "Sent", 0);
    t.addMailbox("a@x", "INBOX", 2);  // the STATUS count replaces the first report, keeping its place
    t.setUserPhase("a@x", "syncing");
    t.setPhase("a@x", "INBOX", "syncing");
    for (int i = 0; i < 3; ++i) t.increment("a@x", "INBOX");  // more than STATUS counted
    t.mailboxError("a@x", "Sent", "imap: gone");
    auto during = snap(t, "a@x");
    EXPECT_EQ(during["mailboxes"][0]["mailbox"], "INBOX");
    EXPECT_EQ(during["mailboxes"][0]["total"], 2);
    EXPECT_EQ(during["mailboxes"][1]["lastError"], "imap: gone");
    EXPECT_FALSE(during["mailboxes"][0].contains("lastError"));
    // Three increments against a total of 2 give 3 / 2 * 100 = 150.
    EXPECT_DOUBLE_EQ(during["pct"].get<double>(), 150.0) << "not limited while active";

    t.finish("a@x", std::string("sync: failed"));
    auto after = snap(t, "a@x");
    EXPECT_FALSE(t.isActive("a@x"));
    EXPECT_EQ(after["phase"], "error");
    EXPECT_EQ(after["lastError"], "sync: failed");
    // The same counts as before, 3 of 2, now read 100 because the run has ended.
    EXPECT_DOUBLE_EQ(after["pct"].get<double>(), 100.0);
    EXPECT_NE(after["finishedAt"], "0001-01-01T00:00:00Z");
    double d1 = after["durationSec"];
    double d2 = snap(t, "a@x")["durationSec"];
    EXPECT_EQ(d1, d2) << "the duration stops growing once finished";

    t.start("a@x");  // a new run forgets the failed one
    auto fresh = snap(t, "a@x");
    EXPECT_TRUE(fresh["mailboxes"].is_null());
    EXPECT_FALSE(fresh.contains("lastError"));
    EXPECT_EQ(fresh["finishedAt"], "0001-01-01T00:00:00Z");
}

TEST(ProgressTracker, AFolderSyncAfterTheRunReportsIntoTheInactiveEntry) {
    ProgressTracker t;
    t.start("a@x");
    t.finish("a@x", std::nullopt);
    t.addMailbox("a@x", "Sent", 1);
    t.setUserPhase("a@x", "syncing");
    auto j = snap(t, "a@x");
    EXPECT_FALSE(j["active"]);
    // The finished run's phase is overwritten, yet the entry stays inactive, since start() was not
    // called again.
    EXPECT_EQ(j["phase"], "syncing");
    EXPECT_EQ(j["mailboxes"][0]["phase"], "pending");
}

}  // namespace
