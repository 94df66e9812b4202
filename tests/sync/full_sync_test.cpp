// The full synchronisation of a folder tree against the test Dovecot, and the
// inbox label clean-up on the store alone; both engines.
#include "sync/full_sync.h"
#include "cluster/settings.h"
#include "db/handle.h"
#include "db/labels.h"
#include "db/store_fixture.h"
#include "db/sync_import.h"
#include "db/users.h"
#include "platform/imap/errors.h"
#include "platform/log.h"
#include "support/current_db.h"
#include "support/dovecot.h"
#include "support/support.h"
#include "support/tcp_relay.h"
#include "support/wait.h"
#include "sync/first_sync_resume.h"
#include "sync/folder_names.h"
#include "sync/imap_connect.h"
#include "sync/inbox_cleanup.h"
#include "sync/progress.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmar::sync {
namespace {

namespace t = quillmar::test;
using namespace std::chrono_literals;

// Gives each test a Dovecot account of its own, the matching user row in the store, and a
// configuration that points at that server. Tests put mail on the server first, run fullSync, then
// compare the store's rows, the progress snapshot and the events with what was delivered.
class FullSync : public t::StoreTest {
protected:
    EngineContext engine_;  // this test's own tracker and user locks
    void SetUp() override {
        t::StoreTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the set-up would carry on without a usable store.
        if (HasFatalFailure()) return;
        env = &t::requireDovecot();
        user = t::freshDovecotUser("fullsync");
        addUser(user.email);
        cfg_.mailCAFile = env->caFile;
        cfg_.setMailServers({env->host, env->port, false}, {env->host, 25, false});
    }

    void save(const std::string& mailbox, const std::string& subject) {
        t::doveadmSave(env->conf, user.email, mailbox, t::testMessage(subject));
    }

    // Only a failed query fails the test here. A label that does not exist gives nullopt, which
    // lets tests assert that a folder got no label.
    std::optional<models::Label> label(const std::string& slug) {
        auto l = db::getLabelBySlug(quillmar::test::currentDb(), user.email, slug);
        EXPECT_TRUE(l);
        return l ? *l : std::nullopt;
    }

    // The result has three layers: the query may fail, the row may be missing, and parent_id may
    // be NULL. The first two fail the test, so after a clean call nullopt means a label without a
    // parent.
    std::optional<int64_t> parentOf(const std::string& slug) {
        auto p = db().scalar<std::optional<int64_t>>("SELECT parent_id FROM labels WHERE email = ? AND slug = ?",
                                                     {user.email, slug});
        EXPECT_TRUE(p && *p);
        return p && *p ? **p : std::nullopt;
    }

    // Counts the current mappings only; rows kept with is_current = 0 do not show up here.
    int64_t mapped(const std::string& mailbox) {
        return count("message_mailboxes", "email = ? AND mailbox = ? AND is_current = 1", {user.email, mailbox});
    }

    const t::DovecotEnv* env = nullptr;
    t::DovecotUser user;
};

// A first sign-in's first rows are the top of the inbox: its newest page is
// stored before anything of another folder and before its older mail; the
// rest follows, each message stored, counted and announced once.
TEST_P(FullSync, InboxNewestPageComesBeforeEveryFolder) {
    if (!sqlite()) GTEST_SKIP() << "the order does not depend on the engine";
    constexpr int kInboxMessages = 300;
    std::vector<std::string> batch;
    for (int i = 1; i <= kInboxMessages; ++i) batch.push_back(t::testMessage("bulk " + std::to_string(i)));
    // The account is new, so the checks below expect the inbox UIDs to run from 1 to 300.
    t::lmtpDeliver(env->lmtpSocket, user.email, batch);
    save("Sent", "sent one");
    save("Archive", "archived one");
    save("Archive", "archived two");
    constexpr int kAll = kInboxMessages + 3;

    std::optional<std::vector<int64_t>> atFirstCommit;
    int64_t storedAtFirstCommit = -1, announced = 0;
    std::vector<std::string> inboxPhases;  // at each stored batch
    // The sink looks at the store while the sync is still under way, which is the only way to see
    // the order in which rows arrive. The counts and phases are gathered at every sync_progress
    // event, the stored rows only at the first.
    engine_.events = sinkOf([&](const std::string&, const std::string& type, const nlohmann::json& data) {
        if (type != "sync_progress") return;
        announced += data.value("new_count", int64_t{0});
        if (auto now = engine_.progress->snapshot(user.email))
            for (const auto& m : now->mailboxes)
                if (m.mailbox == "INBOX") inboxPhases.push_back(m.phase);
        // Has to stay below the two collections above: returning earlier would limit the announced
        // total and the phases to the first batch.
        if (atFirstCommit) return;
        auto rows = db().select<int64_t>(
            "SELECT uid FROM message_mailboxes WHERE email = ? AND mailbox = 'INBOX' AND is_current = 1 ORDER BY uid",
            {user.email});
        // A failure here leaves the lambda, not the test. atFirstCommit is still empty then, so a
        // later event tries again, and the assertion after the run stops the test if none
        // succeeds.
        ASSERT_TRUE(rows);
        atFirstCommit.emplace();
        for (const auto& [uid] : *rows) atFirstCommit->push_back(uid);
        // Counts the messages of all folders, so that a message from Sent or Archive stored ahead
        // of the inbox page would push the number above 50.
        storedAtFirstCommit = count("messages", "email = ?", {user.email});
    });
    ASSERT_TRUE(fullSync(engine_, user.email, user.password, cfg_));

    std::vector<int64_t> newest;
    // The newest page is 50 messages: 300 - 49 = 251, so UIDs 251 to 300 in ascending order, as
    // the query in the sink sorts them.
    for (int64_t uid = kInboxMessages - 49; uid <= kInboxMessages; ++uid) newest.push_back(uid);
    ASSERT_TRUE(atFirstCommit);
    EXPECT_EQ(*atFirstCommit, newest);
    EXPECT_EQ(storedAtFirstCommit, 50);

    EXPECT_EQ(mapped("INBOX"), kInboxMessages);
    // The plain count above would still be 300 if one UID were mapped twice and another left out;
    // counting distinct UIDs rules that out. The subquery stands in for the table name, and its
    // placeholder takes the one bound value.
    EXPECT_EQ(count("(SELECT DISTINCT uid FROM message_mailboxes WHERE email = ? AND mailbox = 'INBOX' AND "
                    "is_current = 1) uids",
                    "1=1", {user.email}),
              kInboxMessages);
    EXPECT_EQ(count("messages", "email = ?", {user.email}), kAll);
    // new_count summed over all batches has to be 303, so the first inbox page must not be
    // announced again when the older mail follows.
    EXPECT_EQ(announced, kAll);
    // The inbox shows as being synchronised from its first page to its end.
    EXPECT_FALSE(inboxPhases.empty());
    for (const auto& phase : inboxPhases) EXPECT_EQ(phase, "syncing");
    auto s = db::getSyncStateForMailbox(db(), user.email, "INBOX");
    ASSERT_TRUE(s && *s);
    EXPECT_EQ((*s)->highestUID, kInboxMessages);
    // Storing the newest page first means that the highest UID alone does not prove the older mail
    // is there. The empty marker does: nothing below is still waiting to be fetched.
    EXPECT_FALSE((*s)->lowestUnsyncedUID);
    auto snap = engine_.progress->snapshot(user.email);
    ASSERT_TRUE(snap);
    for (const auto& m : snap->mailboxes) {
        if (m.mailbox != "INBOX") continue;
        EXPECT_EQ(m.total, kInboxMessages);
        EXPECT_EQ(m.synced, kInboxMessages);
        EXPECT_EQ(m.phase, "done");
    }
}

TEST_P(FullSync, MirrorsAFolderTree) {
    const std::string unicode = "Projekte/Café ☕";  // its parent Projekte is \Noselect
    for (const std::string& box :
         {std::string("Reports"), std::string("Reports/2026"), unicode, std::string("Shared/Team")})
        t::doveadmCommand(env->conf, {"mailbox", "create", "-u", user.email, box});
    save("INBOX", "hello");
    save("INBOX", "second");
    save("Sent", "sent one");
    save("Junk", "junk one");
    save("Trash", "trash one");
    save("Reports/2026", "report");
    save(unicode, "coffee");
    save("Shared/Team", "team");
    // The flags are set on the server before the sync, so the row checked further down can only
    // have them from the import.
    t::doveadmCommand(env->conf, {"flags", "add", "-u", user.email, "\\Seen \\Flagged", "mailbox", "Sent", "all"});

    std::vector<std::pair<std::string, nlohmann::json>> events;
    engine_.events = sinkOf([&](const std::string& email, const std::string& type, const nlohmann::json& data) {
        EXPECT_EQ(email, user.email);
        events.emplace_back(type, data);
    });
    ASSERT_TRUE(fullSync(engine_, user.email, user.password, cfg_));

    // Every stored batch is announced with its count, and the end once more
    // for the clean-up's counts.
    int64_t announced = 0;
    // The last event is left out because it is checked on its own below. Writing the bound as i +
    // 1 < size also keeps the loop from running when there are no events, where size() - 1 would
    // wrap round to a huge number.
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].first, "sync_progress");
        EXPECT_EQ(events[i].second.value("email", ""), user.email);
        announced += events[i].second.value("new_count", int64_t{0});
    }
    // Eight messages were saved, but the one in Shared/Team is skipped: two in INBOX and one each
    // in Sent, Junk, Trash, Reports/2026 and the Unicode folder make seven.
    EXPECT_EQ(announced, 7);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "labels_changed");

    auto snap = engine_.progress->snapshot(user.email);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->phase, "done");
    EXPECT_TRUE(snap->lastError.empty()) << snap->lastError;
    for (const auto& m : snap->mailboxes) {
        // Folders that cannot be selected or are skipped must not be listed at all; an entry for
        // them would never have any work to finish.
        EXPECT_NE(m.mailbox, "Projekte");
        EXPECT_NE(m.mailbox, "Shared/Team");
        EXPECT_EQ(m.phase, "done") << m.mailbox;
    }

    // Folders use the system labels, or labels of their own under the parent's.
    EXPECT_EQ(mapped("INBOX"), 2);
    EXPECT_EQ(mapped("Sent"), 1);
    EXPECT_EQ(mapped("Junk"), 1);
    EXPECT_EQ(mapped("Trash"), 1);
    EXPECT_EQ(mapped(unicode), 1);
    EXPECT_EQ(mapped("Shared/Team"), 0);
    EXPECT_EQ(count("messages", "email = ?", {user.email}), 7);
    auto sent = label("sent"), spam = label("spam"), trash = label("trash");
    ASSERT_TRUE(sent && spam && trash);
    EXPECT_TRUE(sent->isSystem);
    EXPECT_EQ(count("message_labels", "email = ? AND label_id = ?", {user.email, sent->id}), 1);
    EXPECT_EQ(count("message_labels", "email = ? AND label_id = ?", {user.email, spam->id}), 1);

    auto reports = label(mailboxSlug("Reports")), year = label(mailboxSlug("Reports/2026"));
    ASSERT_TRUE(reports && year);
    EXPECT_EQ(year->name, "Reports/2026");
    // Reports holds no mail itself but still gets a label, since the label of Reports/2026 has to
    // point to it.
    EXPECT_EQ(parentOf(year->slug), reports->id);
    auto cafe = label(mailboxSlug(unicode));
    ASSERT_TRUE(cafe);
    EXPECT_EQ(cafe->name, unicode);
    EXPECT_FALSE(parentOf(cafe->slug));  // no label for the \Noselect parent
    EXPECT_FALSE(label(mailboxSlug("Projekte")));
    EXPECT_FALSE(label(mailboxSlug("Shared/Team")));

    // Flags are stored per message, not per folder, so the join goes through the mapping to find
    // the row. Sent holds one message, which makes the selected row unambiguous.
    auto flags = db().selectOne<bool, bool>(
        "SELECT f.is_read, f.is_starred FROM message_flags f JOIN message_mailboxes mm "
        "ON mm.message_id = f.message_id AND mm.email = f.email WHERE f.email = ? AND mm.mailbox = 'Sent'",
        {user.email});
    ASSERT_TRUE(flags && *flags);
    EXPECT_TRUE(std::get<0>(**flags));
    EXPECT_TRUE(std::get<1>(**flags));

    // Inbox messages carry the inbox label; the others do not.
    auto inbox = label("inbox");
    ASSERT_TRUE(inbox);
    EXPECT_EQ(count("message_labels", "email = ? AND label_id = ?", {user.email, inbox->id}), 2);

    // A second run adds nothing.
    const int64_t messages = count("messages", "email = ?", {user.email});
    const int64_t labels = count("labels", "email = ?", {user.email});
    const int64_t links = count("message_labels", "email = ?", {user.email});
    // Counted without is_current on purpose: a second run that retired mappings and wrote new ones
    // would leave the current count unchanged but raise this one.
    const int64_t mappings = count("message_mailboxes", "email = ?", {user.email});
    // The sink from the first run is still installed and appends to the same vector, so the old
    // events have to go before the next run is judged.
    events.clear();
    ASSERT_TRUE(fullSync(engine_, user.email, user.password, cfg_));
    ASSERT_EQ(events.size(), 1u);  // nothing new was stored
    EXPECT_EQ(events[0].first, "labels_changed");
    EXPECT_EQ(count("messages", "email = ?", {user.email}), messages);
    EXPECT_EQ(count("labels", "email = ?", {user.email}), labels);
    EXPECT_EQ(count("message_labels", "email = ?", {user.email}), links);
    EXPECT_EQ(count("message_mailboxes", "email = ?", {user.email}), mappings);
}

// The login comes before any write. A refused one leaves no progress entry and not even the system
// labels, and the "imap connect: " prefix put before the message must not stop isAuthFailed from
// recognising the error.
TEST_P(FullSync, RefusedLoginTouchesNothing) {
    auto r = fullSync(engine_, user.email, "wrong password", cfg_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("imap connect: ")) << r.error().message;
    EXPECT_TRUE(imap::isAuthFailed(r.error()));
    EXPECT_FALSE(engine_.progress->snapshot(user.email));
    EXPECT_EQ(count("labels", "email = ?", {user.email}), 0);
}

// The database goes away once the run has started: the run waits for it
// with a growing pause and goes on when it is back, instead of failing
// every folder left; a run through every folder ends the first sync.
TEST_P(FullSync, WaitsOutADatabaseOutageAndGoesOn) {
    save("INBOX", "one");
    save("Archive", "two");
    struct Outage {
        std::shared_ptr<sql::Pool> pool;
        std::atomic<int> waits{0};
    } outage{db_, {}};
    // Two log lines steer the outage: the one about the IMAP connection takes the pool away, and
    // the second "database unreachable" line puts it back. The run therefore waits exactly twice,
    // and the wording of both messages is part of this test. The tap's function has no captures,
    // so its state arrives through the void pointer.
    log::setTap(
        [](std::string_view m, void* self) {
            auto* o = static_cast<Outage*>(self);
            if (m.find("connected to IMAP") != std::string_view::npos) db::publish(nullptr);
            if (m.find("database unreachable while syncing") != std::string_view::npos && ++o->waits == 2)
                db::publish(o->pool);
        },
        &outage);
    FullSyncOptions options;
    // Short pauses keep the test quick; the defaults would only make it wait longer for the same
    // two retries.
    options.firstRetryDelay = 10ms;
    options.maxRetryDelay = 40ms;
    auto r = fullSync(engine_, user.email, user.password, cfg_, options);
    // The tap points at a local variable and the pool may still be withdrawn if the run gave up
    // early. Both are put right before the first assertion that can leave the test.
    log::setTap(nullptr, nullptr);
    db::publish(db_);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(outage.waits.load(), 2);
    auto snap = engine_.progress->snapshot(user.email);
    ASSERT_TRUE(snap);
    for (const auto& m : snap->mailboxes) EXPECT_EQ(m.lastError, "") << m.mailbox;
    EXPECT_EQ(mapped("INBOX"), 1);
    EXPECT_EQ(mapped("Archive"), 1);
    EXPECT_EQ(count("users", "email = ? AND backfill_complete = TRUE", {user.email}), 1);
}

// A first sync cut short is resumed at start for the users whose password
// decrypts, and tried again with a growing pause while the mail server is
// away; a user whose first sync is done is left alone. Open pages are told
// that it runs: the user counts as syncing from the start on, through the
// pauses, and its stored batches are announced.
TEST_P(FullSync, UnfinishedFirstSyncIsResumedAtStartUntilTheServerIsBack) {
    auto batches = std::make_shared<std::atomic<int>>(0);  // the sink may outlive a failed test's body
    engine_.events =
        sinkOf([batches, mine = user.email](const std::string& email, const std::string& type, const nlohmann::json&) {
            if (email == mine && type == "sync_progress") ++*batches;
        });
    save("INBOX", "one");
    save("INBOX", "two");
    // The relay stands between the sync and Dovecot, so the server can appear to be down for this
    // test while the real one keeps running and still accepts the messages saved above.
    t::TcpRelay relay(env->port);
    relay.down();
    cfg_.setMailServers({env->host, relay.port(), false}, {env->host, 25, false});
    auto enc = cfg_.encryptPassword(user.password);
    ASSERT_TRUE(enc);
    ASSERT_TRUE(db::updateUserPassword(db(), user.email, *enc));
    // This user has the same stored password as the first, so the completed flag alone keeps it
    // from being resumed. The third user has no stored password. That leaves one user to resume
    // out of three.
    const std::string done = "done." + user.email;
    addUser(done);
    ASSERT_TRUE(db::updateUserPassword(db(), done, *enc));
    ASSERT_TRUE(db::setBackfillComplete(db(), done));
    addUser("nopassword." + user.email);

    t::LogCapture log;
    ResumeOptions options;
    options.firstRetryDelay = 10ms;
    options.maxRetryDelay = 40ms;
    EXPECT_EQ(resumeFirstSyncs(engine_, cluster::ClusterConfig{}, cfg_, options), 1u);
    // Two logged failures show that the first retry happened and failed as well, so the checks
    // below fall within the pauses or attempts and not before the first one.
    ASSERT_TRUE(t::eventually([&] { return log.count(user.email + ": first sync not finished") >= 2; }, 15s));
    EXPECT_EQ(mapped("INBOX"), 0);
    EXPECT_TRUE(engine_.progress->isActive(user.email)) << "between two attempts";
    EXPECT_FALSE(engine_.progress->isActive(done));
    EXPECT_EQ(batches->load(), 0);
    relay.up();
    ASSERT_TRUE(t::eventually(
        [&] { return count("users", "email = ? AND backfill_complete = TRUE", {user.email}) == 1; }, 30s));
    EXPECT_EQ(mapped("INBOX"), 2);
    // Polled separately, because the completed flag can be in the store a moment before the user
    // stops counting as active.
    ASSERT_TRUE(t::eventually([&] { return !engine_.progress->isActive(user.email); }, 15s))
        << "the first sync is done";
    EXPECT_GE(batches->load(), 1);
    engine_.tasks->close();
    EXPECT_FALSE(log.contains(done + ": resuming"));
}

// The slash belongs to the prefix, so a folder called just "Shared" is synchronised like any
// other.
TEST(SkipMailbox, OnlyTheCaseSensitivePrefix) {
    EXPECT_TRUE(skipMailbox("Shared/Team"));
    EXPECT_FALSE(skipMailbox("shared/Team"));
    EXPECT_FALSE(skipMailbox("Shared"));
}

// Parameterised tests run only once they are instantiated; this line does it for the suite above.
QM_ON_BOTH_ENGINES(FullSync);

// The clean-up on hand-made rows: each message's mappings and labels against
// what it must end with.
class InboxCleanup : public t::StoreTest {
protected:
    const std::string email = "a_b@example.test";

    void SetUp() override {
        t::StoreTest::SetUp();
        if (HasFatalFailure()) return;
        addUser(email);
        // The labels must exist before message() can link to them, as labelID only looks them up.
        ASSERT_TRUE(db::ensureSystemLabels(quillmar::test::currentDb(), email));
    }

    int64_t labelID(const std::string& slug) {
        auto l = db::getLabelBySlug(quillmar::test::currentDb(), email, slug);
        EXPECT_TRUE(l && *l);
        return l && *l ? (*l)->id : -1;
    }

    // Writes one message with its flags row, mappings and labels, and returns its id. The archived
    // argument is the state before the clean-up, and each pair in maps is a folder with its
    // is_current value. Every mapping uses UID 1, since the cases differ only in folders and
    // labels.
    int64_t message(const std::string& to, bool archived, std::initializer_list<std::pair<const char*, bool>> maps,
                    std::initializer_list<const char*> labels) {
        // The stored To text is a JSON address list.
        const std::string toJSON = R"([{"name":"","address":")" + to + R"("}])";
        auto id = mustExec("INSERT INTO messages (email, subject, to_address) VALUES (?, 'm', ?)", {email, toJSON})
                      .lastInsertId;
        mustExec("INSERT INTO message_flags (email, message_id, is_archived) VALUES (?, ?, ?)", {email, id, archived});
        for (const auto& [box, current] : maps)
            mustExec(
                "INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES (?, ?, ?, 1, ?)",
                {email, id, std::string(box), current});
        for (const char* slug : labels)
            mustExec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
                     {email, id, labelID(slug)});
        return id;
    }

    // Goes by the inbox label, not by the INBOX mapping; the clean-up exists to bring the first in
    // line with the second.
    bool inInbox(int64_t id) {
        return count("message_labels", "email = ? AND message_id = ? AND label_id = ?",
                     {email, id, labelID("inbox")}) == 1;
    }
    bool archived(int64_t id) {
        return count("message_flags", "email = ? AND message_id = ? AND is_archived = 1", {email, id}) == 1;
    }
};

TEST_P(InboxCleanup, BringsInboxAndArchiveInLine) {
    struct Case {
        const char* name;
        int64_t id;
        bool inbox;
        bool archived;
    };
    // Building the list inserts all the messages, so one clean-up run sees every case at once and
    // none may affect another. The two booleans that end each entry are the expected state, unlike
    // the one passed to message(). The pair with INBOX and Work shows that removal and healing
    // differ: an existing label stays, but a missing one is added only when INBOX is the sole
    // folder. The "A_B" case needs the address comparison to ignore letter case.
    const std::vector<Case> cases = {
        {"only in INBOX keeps it", message("x@y", false, {{"INBOX", true}}, {"inbox"}), true, false},
        {"INBOX no longer current loses it", message("x@y", false, {{"INBOX", false}}, {"inbox"}), false, false},
        {"INBOX and elsewhere keeps it", message("x@y", false, {{"INBOX", true}, {"Work", true}}, {"inbox"}), true,
         false},
        {"INBOX and elsewhere is not given it", message("x@y", false, {{"INBOX", true}, {"Work", true}}, {}), false,
         false},
        {"Sent to oneself keeps it", message("A_B@example.test", false, {{"Sent", true}}, {"inbox"}), true, false},
        {"Sent to another loses it", message("other@example.test", false, {{"Sent", true}}, {"inbox"}), false, false},
        // '_' in the address is no wildcard.
        {"Sent to a look-alike loses it", message("axb@example.test", false, {{"Sent", true}}, {"inbox"}), false,
         false},
        {"no mapping loses it", message("x@y", false, {}, {"inbox"}), false, false},
        {"spam loses it", message("x@y", false, {{"INBOX", true}}, {"inbox", "spam"}), false, false},
        {"only in Archive is archived", message("x@y", false, {{"Archive", true}}, {}), false, true},
        {"Archive and INBOX is not archived", message("x@y", false, {{"Archive", true}, {"INBOX", true}}, {}), false,
         false},
        {"missing label is healed", message("x@y", false, {{"INBOX", true}}, {}), true, false},
        {"archived is not healed", message("x@y", true, {{"INBOX", true}}, {}), false, true},
        {"trash is not healed", message("x@y", false, {{"INBOX", true}}, {"trash"}), false, false},
    };
    cleanupInboxLabels(quillmar::test::currentDb(), email);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(inInbox(k.id), k.inbox);
        EXPECT_EQ(archived(k.id), k.archived);
    }
}

TEST_P(InboxCleanup, LabelIDsForHeal) {
    EXPECT_EQ(spamLabelIDForHeal(quillmar::test::currentDb(), email), labelID("spam"));
    // A user without labels gives -1 instead of an error.
    EXPECT_EQ(trashLabelIDForHeal(quillmar::test::currentDb(), "nobody@example.test"), -1);
}

QM_ON_BOTH_ENGINES(InboxCleanup);

// The exclamation mark is the escape character, so it has to be doubled itself; left single, the
// "!d" in the input would be read as an escape sequence.
TEST(LikeEscape, EscapesWildcardsAndItself) { EXPECT_EQ(likeEscape("a_b%c!d"), "a!_b!%c!!d"); }

}  // namespace
}  // namespace quillmar::sync
