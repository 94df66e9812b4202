/*
 * Covers what happens to a calendar invitation that arrives by mail: the event stored beside its
 * message, the user's reply, the calendar attachment it came from, and its mirror in the user's
 * Invites calendar. Lookups take the owner's address as well as the message id, so the tests set
 * up Ann and Bob and check that neither reaches the other's data. The probe marks at the end live
 * in app_meta, keyed by address and message id.
 */
#include "db/invites.h"
#include "db/attachments.h"
#include "db/calendars.h"
#include "db/sync_import.h"
#include "store_fixture.h"

#include "platform/json.h"

#include <gtest/gtest.h>

namespace quillmar::test {
namespace {

using namespace std::chrono;

sql::Time utc(int y, unsigned m, unsigned d, int h = 0) { return sys_days{year{y} / month{m} / day{d}} + hours{h}; }

class Invites : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (HasFatalFailure()) return;
        addUser(ann);
        addUser(bob);
    }

    // An empty NewMessage is enough, as the invitation tests need just a row that the address
    // owns.
    int64_t message(const std::string& email) {
        auto id = db::insertMessage(db(), email, db::NewMessage{});
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(0);
    }

    // endAt is left unset on purpose of use: the JSON test below relies on its default value.
    models::Event event(const std::string& summary) {
        models::Event e;
        e.method = "REQUEST";
        e.uid = "u1";
        e.summary = summary;
        e.organizerEmail = "olga@example.com";
        e.startAt = utc(2025, 3, 10, 9);
        e.attendees = {{"ann@example.com", "Ann", "REQ-PARTICIPANT", "NEEDS-ACTION"}};
        return e;
    }

    // Tells a failed query from an absent invitation in the message, then returns a default object
    // so that the test can go on.
    models::MessageInvite read(const std::string& owner, int64_t messageID) {
        auto r = db::getInviteForMessage(db(), owner, messageID);
        EXPECT_TRUE(r && *r) << (r ? "missing" : r.error().message);
        return r && *r ? **r : models::MessageInvite{};
    }

    static constexpr const char* ann = "ann@example.com";
    static constexpr const char* bob = "bob@example.com";
};

TEST_P(Invites, ARestoredInvitationKeepsTheReply) {
    int64_t msg = message(ann);
    ASSERT_TRUE(db::upsertInviteForMessage(db(), ann, msg, event("First")));
    ASSERT_TRUE(db::setInviteRSVP(db(), ann, msg, "accepted", utc(2025, 3, 1)));
    auto updated = event("Moved");
    updated.startAt = utc(2025, 3, 11, 9);
    // The second upsert meets the same owner and message. It overwrites the event's own fields but
    // must leave the reply columns alone, or importing an invitation again would lose the user's
    // answer.
    ASSERT_TRUE(db::upsertInviteForMessage(db(), ann, msg, updated));

    auto inv = read(ann, msg);
    EXPECT_EQ(inv.summary, "Moved");
    EXPECT_EQ(inv.startAt, utc(2025, 3, 11, 9));
    EXPECT_EQ(inv.rsvpStatus, "accepted");
    EXPECT_EQ(inv.repliedAt, utc(2025, 3, 1));
    ASSERT_EQ(inv.attendees.size(), 1u);
    // The reply lives in rsvpStatus and is not copied into the attendee list, which still shows
    // what the event said.
    EXPECT_EQ(inv.attendees[0].partStat, "NEEDS-ACTION");
    EXPECT_EQ(count("message_invites"), 1);

    // Bob asks for Ann's message and gets an empty optional, not an error.
    auto none = db::getInviteForMessage(db(), bob, msg);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_P(Invites, MissingPartsAreLeftOutOfTheJson) {
    int64_t msg = message(ann);
    auto e = event("Bare");
    e.attendees.clear();
    ASSERT_TRUE(db::upsertInviteForMessage(db(), ann, msg, e));
    std::string text = json::compact(read(ann, msg));
    EXPECT_EQ(text.find("attendees"), std::string::npos);
    // An unset time is written as the first instant of year 1, whereas an empty attendee list is
    // dropped altogether.
    EXPECT_NE(text.find(R"("end_at":"0001-01-01T00:00:00Z")"), std::string::npos);
    EXPECT_EQ(text.find(ann), std::string::npos);  // the owner is never written
    // Broken JSON in the column reads as no attendees; the rest of the invitation must still load.
    mustExec("UPDATE message_invites SET attendees = ? WHERE message_id = ?", {std::string("{broken"), msg});
    EXPECT_TRUE(read(ann, msg).attendees.empty());
}

TEST_P(Invites, TheCalendarPartIsTheOwnersFirstCalendarAttachment) {
    int64_t mine = message(ann);
    int64_t theirs = message(bob);
    // The text attachment comes first, so a lookup that took the first attachment of whatever type
    // would return the wrong one.
    ASSERT_TRUE(db::insertAttachment(db(), ann, mine, "a.txt", "text/plain", "", "text"));
    ASSERT_TRUE(
        db::insertAttachment(db(), ann, mine, "invite.ics", "text/calendar", " method:Request ", "BEGIN:VCALENDAR"));
    ASSERT_TRUE(db::insertAttachment(db(), bob, theirs, "invite.ics", "text/calendar", "METHOD:CANCEL", "BOB"));

    auto part = db::getCalendarAttachmentForMessage(db(), ann, mine);
    ASSERT_TRUE(part) << part.error().message;
    EXPECT_EQ(part->text, "BEGIN:VCALENDAR");
    // Stored as " method:Request ", the value comes back without blanks and prefix, in upper case.
    EXPECT_EQ(part->method, "REQUEST");
    auto foreign = db::getCalendarAttachmentForMessage(db(), ann, theirs);
    ASSERT_TRUE(foreign);
    // A message of another owner gives success with empty text. Had the owner not been checked,
    // the text would be "BOB".
    EXPECT_TRUE(foreign->text.empty());
}

TEST_P(Invites, MirrorEventsAreFoundByUIDAndRecurrenceInTheirOwnColumn) {
    // Bob already has a calendar of this name, while Ann has none and gets one in the colour
    // #10b981.
    ASSERT_TRUE(db::createCalendar(db(), bob, "Invites", "#ff0000"));
    auto bobs = db::ensureInvitesCalendar(db(), bob);
    ASSERT_TRUE(bobs);
    EXPECT_EQ(count("calendars", "email = ? AND color = '#ff0000'", {bob}), 1);  // kept whatever its colour
    auto cal = db::ensureInvitesCalendar(db(), ann);
    auto again = db::ensureInvitesCalendar(db(), ann);
    ASSERT_TRUE(cal && again);
    EXPECT_EQ(*cal, *again);
    EXPECT_EQ(count("calendars", "email = ? AND color = '#10b981'", {ann}), 1);

    // Both events share the uid "u" and differ in the recurrence key: empty for the whole series,
    // "r" for the single occurrence.
    db::InviteEventFields series{"u", "", "Series", "", "", utc(2025, 3, 10, 9), utc(2025, 3, 10, 10), false};
    db::InviteEventFields one{"u", "r", "One", "", "", utc(2025, 3, 17, 9), utc(2025, 3, 17, 10), false};
    auto a = db::upsertCalendarEventByUID(db(), *cal, series, ann);
    auto b = db::upsertCalendarEventByUID(db(), *cal, one, ann);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    series.title = "Series moved";
    auto a2 = db::upsertCalendarEventByUID(db(), *cal, series, ann);
    ASSERT_TRUE(a2);
    // The same uid and recurrence key must update the row in place, so the id stays what it was.
    EXPECT_EQ(*a2, *a);
    EXPECT_EQ(count("calendar_events", "id = ? AND title = 'Series moved' AND recurrence_rule IS NULL", {*a}), 1);

    // Deleting the occurrence "r" must spare the series, though both carry the same uid.
    ASSERT_TRUE(db::deleteCalendarEventByUID(db(), *cal, "u", "r"));
    EXPECT_EQ(count("calendar_events", "id = ?", {*b}), 0);
    EXPECT_EQ(count("calendar_events", "id = ?", {*a}), 1);
}

TEST_P(Invites, TheFirstProbeDecides) {
    EXPECT_FALSE(db::probeBlocked(db(), ann, 7));
    // A mark of false stores '0' and blocks the probe. The later mark of true does not overwrite
    // it, so the message stays blocked; a message without a mark is not blocked.
    db::markProbed(db(), ann, 7, false);
    db::markProbed(db(), ann, 7, true);
    EXPECT_TRUE(db::probeBlocked(db(), ann, 7));
    // The same message id under Bob's address has a key of its own and no mark.
    EXPECT_FALSE(db::probeBlocked(db(), bob, 7));
    EXPECT_EQ(count("app_meta", "k = 'invite_probe:ann@example.com:7' AND v = '0'"), 1);
}

QM_ON_BOTH_ENGINES(Invites);

}  // namespace
}  // namespace quillmar::test
