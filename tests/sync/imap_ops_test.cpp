// Changes carried to the IMAP server, against the three test Dovecots (with
// MOVE; without MOVE; without MOVE, UIDPLUS, UNSELECT and special-use
// folders), read back behind the client's back with doveadm.
#include "sync/imap_ops.h"
#include "db/outbox.h"
#include "server_store_fixture.h"
#include "support/current_db.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace quillmar::sync {
namespace {

namespace t = quillmar::test;
using testing::Server;

class ImapOps : public testing::ServerStoreTest {};

using Ids = std::vector<int64_t>;

TEST_P(ImapOps, FlagChangesReachEveryMappedFolderAndSpareAnotherClientsDeletedMail) {
    for (const auto& s : {servers()[0], servers()[2]}) {
        SCOPED_TRACE(s.name);
        use(s);
        createFolder("Archive");  // the bare server has none
        save("INBOX", "starred");
        save("INBOX", "bystander");
        ASSERT_NO_FATAL_FAILURE(syncFolder("INBOX"));
        const int64_t id = idOf("starred");
        // The same message also lies in Archive.
        save("Archive", "starred");
        auto archived = withSubject("Archive", "starred");
        ASSERT_EQ(archived.size(), 1u);
        mapAlsoTo(id, "Archive", archived[0]);
        auto bystander = withSubject("INBOX", "bystander");
        ASSERT_EQ(bystander.size(), 1u);
        markDeletedByAnotherClient("INBOX", bystander[0]);

        struct Case {
            const char* flag;
            bool set;
            const char* present;
        } cases[] = {{"\\Flagged", true, "flagged"},
                     {"\\Flagged", false, "flagged"},
                     {"\\Seen", true, "seen"},
                     {"\\Seen", false, "seen"}};
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.flag) + (c.set ? " set" : " cleared"));
            auto& q = quillmar::test::currentDb();
            auto r = c.flag == std::string("\\Flagged")
                         ? imapSetFlaggedFlag(q, user.email, user.password, cfg_, Ids{id}, c.set)
                         : imapSetSeenFlag(q, user.email, user.password, cfg_, Ids{id}, c.set);
            ASSERT_TRUE(r) << r.error().message;
            for (const char* folder : {"INBOX", "Archive"})
                EXPECT_EQ(withSubject(folder, "starred", {c.present}).size(), c.set ? 1u : 0u) << folder;
            EXPECT_EQ(withSubject("INBOX", "bystander", {"deleted"}).size(), 1u) << "another client's \\Deleted mail";
        }
    }
}

TEST_P(ImapOps, FailedFoldersAreNamedAndTheOthersAreDone) {
    save("INBOX", "one");
    ASSERT_NO_FATAL_FAILURE(syncFolder("INBOX"));
    const int64_t id = idOf("one");

    auto refused = imapSetSeenFlag(quillmar::test::currentDb(), user.email, "wrong password", cfg_, Ids{id}, true);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("imap connect: ")) << refused.error().message;

    // Mapped in INBOX and in a folder the server no longer has.
    mapAlsoTo(id, "Gone", 5);
    auto partly = imapSetFlaggedFlag(quillmar::test::currentDb(), user.email, user.password, cfg_, Ids{id}, true);
    ASSERT_FALSE(partly);
    EXPECT_NE(partly.error().message.find("failed in Gone"), std::string::npos) << partly.error().message;
    EXPECT_NE(partly.error().message.find("done in INBOX"), std::string::npos) << partly.error().message;
    EXPECT_EQ(withSubject("INBOX", "one", {"flagged"}).size(), 1u);

    auto moved = imapMoveToArchive(quillmar::test::currentDb(), user.email, user.password, cfg_, Ids{id});
    ASSERT_FALSE(moved);
    EXPECT_NE(moved.error().message.find("failed in Gone"), std::string::npos) << moved.error().message;
    EXPECT_EQ(withSubject("Archive", "one").size(), 1u);
    EXPECT_FALSE(mappingCurrent(id, "INBOX"));

    // Every step failed: an error as well, so that the queue tries again.
    mustExec("DELETE FROM message_mailboxes WHERE email = ? AND mailbox <> 'Gone'", {user.email});
    auto none = imapMoveToTrash(quillmar::test::currentDb(), user.email, user.password, cfg_, Ids{id});
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().message.find("failed in Gone"), std::string::npos) << none.error().message;

    // A UID not known yet: a flag change has nowhere to go and says so, a move has an invalid set.
    mustExec("UPDATE message_mailboxes SET mailbox = 'INBOX', uid = 0 WHERE email = ?", {user.email});
    auto nowhere = imapSetSeenFlag(quillmar::test::currentDb(), user.email, user.password, cfg_, Ids{id}, true);
    ASSERT_FALSE(nowhere);
    EXPECT_NE(nowhere.error().message.find("no known place on the server"), std::string::npos)
        << nowhere.error().message;
    auto unknown = imapMoveToTrash(quillmar::test::currentDb(), user.email, user.password, cfg_, Ids{id});
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().message.find("parse uid set: "), std::string::npos) << unknown.error().message;
}

TEST_P(ImapOps, MovesWithMoveWithTheCopyFallbackAndWithoutUidplus) {
    for (const auto& s : servers()) {
        SCOPED_TRACE(s.name);
        use(s);
        const bool bare = s.port == env->barePort;
        // The bare server has no special-use folders: its trash goes by a
        // usual name, and the archive and junk folders are made.
        if (bare) createFolder("Deleted Items");
        createFolder("Old");
        for (const char* subject : {"to trash", "to archive", "to junk", "bystander"}) save("INBOX", subject);
        save("Old", "to inbox");
        ASSERT_NO_FATAL_FAILURE(syncFolder("INBOX"));
        ASSERT_NO_FATAL_FAILURE(syncFolder("Old"));
        markDeletedByAnotherClient("INBOX", withSubject("INBOX", "bystander").at(0));

        struct Case {
            const char* subject;
            Result<void> (*move)(sql::Queryable&, std::string_view, std::string_view, const config::Config&,
                                 std::span<const int64_t>);
            const char* source;
            const char* target;
        } cases[] = {
            {"to trash", imapMoveToTrash, "INBOX", bare ? "Deleted Items" : "Trash"},
            {"to archive", imapMoveToArchive, "INBOX", bare ? "Archives" : "Archive"},
            {"to junk", imapMoveToJunk, "INBOX", "Junk"},
            {"to inbox", imapMoveToInbox, "Old", "INBOX"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.subject);
            const int64_t id = idOf(c.subject);
            auto r = c.move(quillmar::test::currentDb(), user.email, user.password, cfg_, Ids{id});
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(withSubject(c.target, c.subject).size(), 1u);
            // Without UIDPLUS the original stays, flagged \Deleted for whoever expunges next.
            EXPECT_EQ(withSubject(c.source, c.subject).size(), bare ? 1u : 0u);
            if (bare) {
                EXPECT_EQ(withSubject(c.source, c.subject, {"deleted"}).size(), 1u);
            }
            EXPECT_FALSE(mappingCurrent(id, c.source));
            // Later changes find it where it went: by the server's COPYUID
            // answer, or by its Message-ID where the server gives none.
            EXPECT_TRUE(mappingCurrent(id, c.target));
            auto there = withSubject(c.target, c.subject);
            ASSERT_EQ(there.size(), 1u);
            EXPECT_EQ(mappedUID(id, c.target), int64_t(there[0]));
        }
        EXPECT_EQ(withSubject("INBOX", "bystander", {"deleted"}).size(), 1u) << "another client's \\Deleted mail";

        // Already where it should be: not moved again.
        save("INBOX", "filed");
        ASSERT_NO_FATAL_FAILURE(syncFolder("INBOX"));
        auto r = imapMoveToInbox(quillmar::test::currentDb(), user.email, user.password, cfg_, Ids{idOf("filed")});
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(withSubject("INBOX", "filed").size(), 1u);
        EXPECT_TRUE(mappingCurrent(idOf("filed"), "INBOX"));
    }
}

// The new UIDs of a move come from the server's own answer (COPYUID, with
// MOVE or with the copy fallback). A server that does not offer UIDPLUS owes
// none; what it gives is taken all the same.
TEST_P(ImapOps, AMoveAnswersTheNewUIDsTheServerGave) {
    for (const auto& s : servers()) {
        SCOPED_TRACE(s.name);
        use(s);
        createFolder("Elsewhere");
        save("INBOX", "first");
        save("INBOX", "second");
        ASSERT_NO_FATAL_FAILURE(syncFolder("INBOX"));
        save("Elsewhere", "already there");  // the moved ones do not get the first UIDs
        auto before = std::vector<uint32_t>{withSubject("INBOX", "first").at(0), withSubject("INBOX", "second").at(0)};
        auto c = connectIMAP(user.email, user.password, cfg_);
        ASSERT_TRUE(c) << c.error().message;
        auto moved =
            imapMoveUIDs(quillmar::test::currentDb(), *c, user.email, "INBOX", "Elsewhere", Ids{before[0], before[1]});
        ASSERT_TRUE(moved) << moved.error().message;
        (void)c->logout();
        if (s.port == env->barePort && moved->empty()) continue;
        std::map<int64_t, int64_t> expected{{before[0], withSubject("Elsewhere", "first").at(0)},
                                            {before[1], withSubject("Elsewhere", "second").at(0)}};
        EXPECT_EQ(*moved, expected);
    }
}

// Another mail client moved the message to the archive before the queued
// archive ran: the server moves nothing and says no new UID, and the message
// is found in the archive by its Message-ID, so a later star reaches it there.
TEST_P(ImapOps, AMessageAnotherClientMovedIsFoundWhereItWentByItsMessageID) {
    for (const auto& s : servers()) {
        SCOPED_TRACE(s.name);
        use(s);
        createFolder("Archive");
        save("INBOX", "moved elsewhere");
        ASSERT_NO_FATAL_FAILURE(syncFolder("INBOX"));
        const int64_t id = idOf("moved elsewhere");
        doveadm({"move"}, {"Archive", "mailbox", "INBOX", "header", "subject", "moved elsewhere"});
        auto there = withSubject("Archive", "moved elsewhere");
        ASSERT_EQ(there.size(), 1u);
        auto& q = quillmar::test::currentDb();
        auto moved = imapMoveToArchive(q, user.email, user.password, cfg_, Ids{id});
        ASSERT_TRUE(moved) << moved.error().message;
        EXPECT_TRUE(mappingCurrent(id, "Archive"));
        EXPECT_EQ(mappedUID(id, "Archive"), int64_t(there[0]));
        auto star = imapSetFlaggedFlag(q, user.email, user.password, cfg_, Ids{id}, true);
        ASSERT_TRUE(star) << star.error().message;
        EXPECT_EQ(withSubject("Archive", "moved elsewhere", {"flagged"}).size(), 1u);

        // Gone from the server altogether: the move says so instead of ending done.
        save("INBOX", "expunged elsewhere");
        ASSERT_NO_FATAL_FAILURE(syncFolder("INBOX"));
        const int64_t gone = idOf("expunged elsewhere");
        doveadm({"expunge"}, {"mailbox", "INBOX", "header", "subject", "expunged elsewhere"});
        auto lost = imapMoveToArchive(q, user.email, user.password, cfg_, Ids{gone});
        ASSERT_FALSE(lost);
        EXPECT_NE(lost.error().message.find("not found in Archive after the move"), std::string::npos)
            << lost.error().message;
    }
}

TEST_P(ImapOps, EmptyTrashRemovesOnlyWhatTheStoreEmptied) {
    save("Trash", "old one");
    save("Trash", "old two");
    ASSERT_NO_FATAL_FAILURE(syncFolder("Trash"));
    // Trashed after the request, not yet known to the store.
    save("Trash", "trashed later");

    auto removed = db::emptyTrashAndQueue(db(), user.email);
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(removed->size(), 2u);
    auto job = db::claimNextOutboxJob(
        db(), db::OutboxClaim{"node:1", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())});
    ASSERT_TRUE(job && *job) << (job ? "no job" : job.error().message);
    EXPECT_EQ((*job)->op, models::kOpEmptyTrash);
    ASSERT_EQ((*job)->mailboxUIDs.count("Trash"), 1u);
    EXPECT_EQ((*job)->mailboxUIDs.at("Trash").uids, (std::vector<uint32_t>{1, 2}));

    // The same places in a folder renumbered since then name other messages.
    auto renumbered = (*job)->mailboxUIDs;
    renumbered["Trash"].uidValidity += 1;
    ASSERT_TRUE(imapEmptyTrash(user.email, user.password, cfg_, renumbered));
    EXPECT_EQ(search("Trash", {"all"}).size(), 3u);

    auto r = imapEmptyTrash(user.email, user.password, cfg_, (*job)->mailboxUIDs);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(search("Trash", {"all"}), withSubject("Trash", "trashed later"));
    EXPECT_EQ(search("Trash", {"all"}).size(), 1u);

    // A job that names nothing removes nothing.
    ASSERT_TRUE(imapEmptyTrash(user.email, user.password, cfg_, {}));
    EXPECT_EQ(search("Trash", {"all"}).size(), 1u);
}

TEST_P(ImapOps, PurgeRemovesOnlyTheKnownTestMessages) {
    save("INBOX", "[E2E-AUTO] seed");
    save("Sent", "[E2E-AUTO] seed");
    ASSERT_NO_FATAL_FAILURE(syncFolder("INBOX"));
    // Anyone can send a message that looks like a seed message.
    save("INBOX", "[E2E-AUTO] seed");
    const int64_t id = idOf("[E2E-AUTO] seed");

    auto r = imapPurgeMessages(quillmar::test::currentDb(), user.email, user.password, cfg_, Ids{id});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(withSubject("INBOX", "[E2E-AUTO] seed"), (std::vector<uint32_t>{2}));
    EXPECT_EQ(withSubject("Sent", "[E2E-AUTO] seed").size(), 1u) << "never known to the store";
    EXPECT_EQ(count("messages", "email = ?", {user.email}), 0);
}

TEST_P(ImapOps, AppendToSentStoresTheMessageSeenWithTodaysDate) {
    for (const auto& s : {servers()[0], servers()[2]}) {
        SCOPED_TRACE(s.name);
        use(s);
        const auto before = std::chrono::system_clock::now();
        auto r = appendToSent(engine_, user.email, user.password, cfg_, t::testMessage("sent by me", user.email));
        ASSERT_TRUE(r) << r.error().message;
        // The bare server had no Sent folder: it was made.
        EXPECT_EQ(withSubject("Sent", "sent by me", {"seen"}).size(), 1u);
        auto received = doveadm({"fetch"}, {"date.received.unixtime", "mailbox", "Sent", "all"});
        auto colon = received.find(':');
        ASSERT_NE(colon, std::string::npos) << received;
        auto when = std::chrono::system_clock::from_time_t(std::stoll(received.substr(colon + 1)));
        EXPECT_LE(std::chrono::abs(when - before), std::chrono::seconds(60)) << received;
        // The post-append synchronisation gave it its row.
        auto mapped = count("message_mailboxes", "email = ? AND mailbox = 'Sent'", {user.email});
        EXPECT_EQ(mapped, 1);
    }
}

QM_ON_BOTH_ENGINES(ImapOps);

imap::MailboxInfo box(std::string name, std::vector<std::string> attributes = {}) {
    imap::MailboxInfo b;
    b.name = b.rawName = std::move(name);
    b.attributes = std::move(attributes);
    return b;
}

TEST(RoleFolders, TheServersMarkComesBeforeTheUsualNames) {
    struct Case {
        const char* what;
        std::vector<imap::MailboxInfo> folders;
        FolderRole role;
        std::string want;
    } cases[] = {
        {"marked trash under another name",
         {box("Trash"), box("Papierkorb", {"\\Trash"})},
         FolderRole::Trash,
         "Papierkorb"},
        {"usual name", {box("INBOX"), box("Deleted Items")}, FolderRole::Trash, "Deleted Items"},
        {"names in order of preference", {box("Archives"), box("Archive")}, FolderRole::Archive, "Archive"},
        {"junk under the inbox", {box("INBOX"), box("INBOX.Spam")}, FolderRole::Junk, "INBOX.Spam"},
        {"a marked folder that cannot be selected",
         {box("Junk", {"\\Noselect", "\\Junk"}), box("Spam")},
         FolderRole::Junk,
         "Spam"},
        {"sent by mark before a name listed first",
         {box("Sent Items"), box("Outbox", {"\\Sent"})},
         FolderRole::Sent,
         "Outbox"},
        {"sent names ignore case", {box("sent messages")}, FolderRole::Sent, "sent messages"},
        {"none", {box("INBOX"), box("Drafts", {"\\Drafts"})}, FolderRole::Sent, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(pickRoleFolder(c.folders, c.role), c.want) << c.what;
}

}  // namespace
}  // namespace quillmar::sync
