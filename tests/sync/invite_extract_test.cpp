// Invitations found in the stored record, the stored calendar part and the
// message fetched again from the test Dovecot, on both engines.
#include "sync/invite_extract.h"
#include "support/current_db.h"

#include "db/attachments.h"
#include "db/invites.h"
#include "db/store_fixture.h"
#include "db/sync_import.h"
#include "support/dovecot.h"
#include "sync/imap_connect.h"

#include <gtest/gtest.h>

namespace quillmar::sync {
namespace {

namespace t = quillmar::test;

// An empty method leaves out the METHOD line altogether, so the calendar names no method instead
// of naming an empty one. The UID is the same for each text, and the text ends in a line break,
// which invitationMail relies on.
std::string calendarText(const std::string& method, const std::string& summary) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + (method.empty() ? "" : "METHOD:" + method + "\r\n") +
           "BEGIN:VEVENT\r\nUID:meet-1@example.test\r\nSUMMARY:" + summary +
           "\r\nDTSTART:20250310T090000Z\r\nDTEND:20250310T100000Z\r\n"
           "ORGANIZER;CN=Olga:mailto:olga@example.test\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The part's header says method=REQUEST whatever the calendar says, so a test can tell which of
// the two was read. The closing boundary is appended straight after the calendar, which must
// therefore end with a line break or the boundary would not start a line.
std::string invitationMail(const std::string& calendar) {
    return "From: Olga <olga@example.test>\r\nTo: me@example.test\r\nSubject: Invitation: Planning\r\n"
           "Message-ID: <invite-1@example.test>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\nYou are invited.\r\n--b\r\n"
           "Content-Type: text/calendar; charset=utf-8; method=REQUEST\r\n"
           "Content-Disposition: attachment; filename=\"invite.ics\"\r\n\r\n" +
           calendar + "--b--\r\n";
}

class InviteExtract : public t::StoreTest {
protected:
    void SetUp() override {
        t::StoreTest::SetUp();
        // A failed ASSERT in the base SetUp only leaves that function, so without this check the
        // set-up would go on with a half-prepared store.
        if (HasFatalFailure()) return;
        env = &t::requireDovecot();
        user = t::freshDovecotUser("invite");
        addUser(user.email);
        cfg_.mailCAFile = env->caFile;
        // Both servers take their host from env, so env has to be set first.
        cfg_.setMailServers({env->host, env->port, false}, {env->host, 25, false});
    }

    // A header row mapped to the message just saved in INBOX.
    int64_t onServer(const std::string& raw) {
        t::doveadmSave(env->conf, user.email, "INBOX", raw);
        auto stored = t::doveadmFetch(env->conf, user.email, "INBOX");
        // ASSERT macros need a function returning void. This one returns an id, so failures are
        // recorded with EXPECT and the early return below gives 0.
        EXPECT_FALSE(stored.empty());
        // The row is saved with no content of its own, so an invitation for it can only come from
        // the server until one has been stored.
        auto id = db::insertMessage(quillmar::test::currentDb(), user.email, db::NewMessage{});
        EXPECT_TRUE(id) << id.error().message;
        if (!id || stored.empty()) return 0;
        EXPECT_TRUE(db::insertMessageFlags(quillmar::test::currentDb(), user.email, *id, db::ServerFlags{}));
        // The last message listed is taken as the one just saved. Its UID links the row to the
        // copy in INBOX, which is how a fetch finds it.
        EXPECT_TRUE(db::insertMessageMailbox(quillmar::test::currentDb(), user.email, *id, "INBOX", stored.back().uid));
        return *id;
    }

    Result<std::optional<models::MessageInvite>> ensure(int64_t id, bool fetch, const std::string& password) {
        return ensureMessageInvite(user.email, password, &cfg_, id, fetch);
    }

    const t::DovecotEnv* env = nullptr;
    t::DovecotUser user;
};

// The order matters: the two calls that must find nothing run before the successful fetch, because
// afterwards the stored record would answer them too. Not being allowed to fetch and having no
// password both count as success with an empty result, not as errors.
TEST_P(InviteExtract, AFetchedInvitationIsStoredAndThenReadFromItsRecord) {
    int64_t id = onServer(invitationMail(calendarText("", "Planning")));
    auto none = ensure(id, false, user.password);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(*none);
    auto noPassword = ensure(id, true, "");
    ASSERT_TRUE(noPassword);
    EXPECT_FALSE(*noPassword);

    auto found = ensure(id, true, user.password);
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->summary, "Planning");
    EXPECT_EQ((*found)->method, "");  // from the calendar text, never the part's parameter
    // The content_id column holds "METHOD:" followed by the calendar's own method. That method is
    // empty here, so the bare prefix is expected, where a CANCEL calendar would give
    // "METHOD:CANCEL".
    EXPECT_EQ(count("attachments", "message_id = ? AND content_id = 'METHOD:' AND filename = 'invite.ics'", {id}), 1);

    // The record answers now, whatever the stored part holds.
    mustExec("UPDATE message_invites SET summary = 'From the record' WHERE message_id = ?", {id});
    // With no fetch and no password the server is out of reach, and the stored part still says
    // Planning, so the changed summary can only come from message_invites.
    auto again = ensure(id, false, "");
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->summary, "From the record");
}

TEST_P(InviteExtract, AStoredCalendarPartIsParsedWithoutTheServer) {
    auto id = db::insertMessage(quillmar::test::currentDb(), user.email, db::NewMessage{});
    ASSERT_TRUE(id);
    ASSERT_TRUE(db::insertAttachment(quillmar::test::currentDb(), user.email, *id, "invite.ics", "text/calendar",
                                     "METHOD:CANCEL", calendarText("CANCEL", "Cancelled")));
    auto found = ensure(*id, false, "");
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->method, "CANCEL");
    EXPECT_EQ((*found)->summary, "Cancelled");

    // A calendar that opens but never closes gives an empty result, not an error, so a damaged
    // part looks to the caller like a message without an invitation.
    auto broken = db::insertMessage(quillmar::test::currentDb(), user.email, db::NewMessage{});
    ASSERT_TRUE(broken);
    ASSERT_TRUE(db::insertAttachment(quillmar::test::currentDb(), user.email, *broken, "x.ics", "text/calendar", "",
                                     "BEGIN:VCALENDAR\r\n"));
    auto none = ensure(*broken, false, "");
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(*none);
}

TEST_P(InviteExtract, AMessageWithoutACalendarPartStoresNothing) {
    int64_t id = onServer("From: a@example.test\r\nSubject: plain\r\n\r\nNo invitation here.\r\n");
    auto none = ensure(id, true, user.password);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(*none);
    // These counts have no condition and cover the whole tables, so they rely on the test starting
    // with an empty store.
    EXPECT_EQ(count("attachments"), 0);
    EXPECT_EQ(count("message_invites"), 0);

    // No row has this id. Unlike a message without a calendar, a message that cannot be found is
    // an error, and its text starts with the name of the failing step.
    auto missing = ensure(id + 1000, true, user.password);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("DumpMessageRaw: ")) << missing.error().message;
}

// This is a plain TEST because extraction works on the raw text alone and needs neither a store
// nor a server.
TEST(ExtractCalendarPart, FindsTheFirstCalendarAttachment) {
    auto part = extractCalendarPart(invitationMail(calendarText("REQUEST", "x")));
    ASSERT_TRUE(part);
    EXPECT_NE(part->find("SUMMARY:x"), std::string::npos);
    EXPECT_FALSE(extractCalendarPart("Subject: nothing\r\n\r\nbody\r\n"));
}

QM_ON_BOTH_ENGINES(InviteExtract);

}  // namespace
}  // namespace quillmar::sync
