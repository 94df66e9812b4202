/*
 * Exercises the calendar queries through a store fixture that holds three users, ann, bob and cat.
 * The helpers create calendars and events through the db functions, and the tests then read back
 * as one user or count rows directly. Counting matters because a refused share, update, delete or
 * unshare still reports success, so only the stored rows show that nothing happened. A refused
 * event creation is different and comes back as an error. Event lists are compared in the order
 * returned, which makes the sort order part of what is checked.
 */
#include "db/calendars.h"
#include "db/calendar_migrations.h"
#include "store_fixture.h"

#include "platform/json.h"

#include <gtest/gtest.h>

namespace quillmar::test {
namespace {

using namespace std::chrono;

// Builds a UTC time point with no local zone involved, since sys_days counts UTC days: utc(2024,
// 3, 6, 1) is 01:00 UTC on 6 March 2024.
sql::Time utc(int y, unsigned m, unsigned d, int h = 0, int min = 0) {
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min};
}

// Fixture for the calendar tests. Its helpers report a failed call as a test failure and then
// carry on with 0 or an empty list, because the ASSERT macros cannot be used in a function that
// returns a value.
class Calendars : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be asked
        // for here before any user is added.
        if (HasFatalFailure()) return;
        for (const auto* u : {ann, bob, cat}) addUser(u);
    }

    // Creates a calendar and returns its id, or 0 after a recorded failure. The fixed colour is
    // the one the display settings test expects back while no override is set.
    int64_t calendar(const std::string& owner, const std::string& name) {
        auto id = db::createCalendar(db(), owner, name, "#03a9f4");
        // The streamed message is evaluated only when the check fails, so error() is not called on
        // a successful result.
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(0);
    }

    // Creates an event as the user in by, whose create right on the calendar is what counts. The
    // third text field is the location; the two texts after the title stay empty here.
    int64_t event(int64_t cal, const std::string& title, sql::Time start, sql::Time end, bool allDay = false,
                  const std::string& by = ann) {
        auto id = db::createCalendarEvent(db(), cal, {title, "", "", allDay, start, end}, by);
        EXPECT_TRUE(id) << title << ": " << id.error().message;
        return id.value_or(0);
    }

    // Titles of the events the viewer may read in the range, in the order the query returned them.
    // A failed query is recorded as a test failure, so the empty list returned then cannot pass
    // unnoticed for "no events".
    std::vector<std::string> titles(const std::string& viewer, const std::string& from, const std::string& to) {
        auto list = db::getCalendarEvents(db(), viewer, from, to);
        EXPECT_TRUE(list) << list.error().message;
        std::vector<std::string> out;
        if (list)
            for (const auto& e : *list) out.push_back(e.title);
        return out;
    }

    static constexpr const char* ann = "ann@example.com";
    static constexpr const char* bob = "bob@example.com";
    static constexpr const char* cat = "cat@example.com";
};

// An event belongs to a range when it starts no later than the range's end and ends after its
// start. An event of no length that lies exactly on the start belongs too.
TEST_P(Calendars, AMonthHoldsEveryEventThatOverlapsIt) {
    int64_t cal = calendar(ann, "Work");
    event(cal, "inside", utc(2024, 3, 31, 23, 0), utc(2024, 3, 31, 23, 30));
    // Ends at 1 April 00:00 sharp. It is in March by its start, but out of the April range because
    // its end only touches that range's first instant.
    event(cal, "into april", utc(2024, 3, 31, 23, 0), utc(2024, 4, 1, 0, 0));
    event(cal, "from february", utc(2024, 2, 29, 22, 0), utc(2024, 3, 1, 2, 0));
    event(cal, "all of it", utc(2024, 2, 1), utc(2024, 5, 1));
    // All-day on 1 March in two zones: local midnights are the previous UTC day
    // in Berlin and the same UTC day in New York.
    event(cal, "berlin all-day", utc(2024, 2, 29, 23, 0), utc(2024, 3, 1, 23, 0), true);
    event(cal, "new york all-day", utc(2024, 4, 1, 4, 0), utc(2024, 4, 2, 4, 0), true);
    // Its end equals the start of March, which is touching and not overlapping, so it is absent
    // from the list.
    event(cal, "ended at the start", utc(2024, 2, 29, 23, 0), utc(2024, 3, 1, 0, 0));
    // Ends at the same instant as the event above but also starts there, so it is kept.
    event(cal, "instant", utc(2024, 3, 1, 0, 0), utc(2024, 3, 1, 0, 0));
    // Starts one second after the March range closes at 23:59:59, so it shows up only in the April
    // list.
    event(cal, "april", utc(2024, 4, 1, 0, 0), utc(2024, 4, 1, 1, 0));
    // Lies beyond January 2038, where signed 32-bit Unix seconds run out. The start read back
    // below must still be exact.
    event(cal, "far future", utc(2040, 3, 10, 9, 0), utc(2040, 3, 10, 10, 0));

    // Sorted by start: 1 February, 29 February 22:00 and 23:00, 1 March, then the two events of 31
    // March 23:00.
    EXPECT_EQ(
        titles(ann, "2024-03-01 00:00:00", "2024-03-31 23:59:59"),
        (std::vector<std::string>{"all of it", "from february", "berlin all-day", "instant", "inside", "into april"}));
    // The bounds may also be written in ISO form with a T, milliseconds and a Z.
    EXPECT_EQ(
        titles(ann, "2024-04-01T00:00:00.000Z", "2024-04-07T23:59:59.999Z"),
        (std::vector<std::string>{"all of it", "april", "new york all-day"}));  // "into april" ended as April began
    auto future = db::getCalendarEvents(db(), ann, "2040-03-01 00:00:00", "2040-03-31 23:59:59");
    ASSERT_TRUE(future) << future.error().message;
    ASSERT_EQ(future->size(), 1u);
    EXPECT_EQ((*future)[0].startAt, utc(2040, 3, 10, 9, 0));

    // A bound that cannot be parsed is an error, not an empty list.
    EXPECT_FALSE(db::getCalendarEvents(db(), ann, "yesterday", "2024-03-31 23:59:59"));
}

// The four share flags are, in order, create, read, update and delete, as the outcomes below show.
TEST_P(Calendars, SharesGrantWhatTheirFlagsSay) {
    int64_t annCal = calendar(ann, "Team");
    int64_t hidden = calendar(ann, "Hidden");
    event(annCal, "standup", utc(2024, 3, 5, 9), utc(2024, 3, 5, 10));
    event(hidden, "secret", utc(2024, 3, 5, 9), utc(2024, 3, 5, 10));
    // Read only: bob sees the event on Team but can neither add nor delete there.
    ASSERT_TRUE(db::shareCalendar(db(), ann, annCal, bob, {false, true, false, false}));
    // Create and delete without read: bob can add to Hidden and delete from it, yet its events
    // stay out of his list.
    ASSERT_TRUE(db::shareCalendar(db(), ann, hidden, bob, {true, false, false, true}));
    ASSERT_TRUE(db::shareCalendar(db(), bob, annCal, cat, {true, true, true, true}));  // not bob's to share

    auto cals = db::getCalendars(db(), bob);
    ASSERT_TRUE(cals) << cals.error().message;
    // Both shares are listed, including Hidden, whose events bob cannot read. The read flag limits
    // events, not the list of calendars.
    ASSERT_EQ(cals->size(), 2u);
    EXPECT_TRUE((*cals)[0].isShared);
    // For a shared calendar, email is the user who is looking and ownerEmail the one it belongs
    // to. No display name is set for ann in this test, and ownerName then holds her address.
    EXPECT_EQ((*cals)[0].email, bob);
    EXPECT_EQ((*cals)[0].ownerEmail, ann);
    EXPECT_EQ((*cals)[0].ownerName, ann);
    EXPECT_EQ(titles(bob, "2024-03-01 00:00:00", "2024-03-31 23:59:59"), (std::vector<std::string>{"standup"}));
    EXPECT_TRUE(titles(cat, "2024-03-01 00:00:00", "2024-03-31 23:59:59").empty());

    auto refused =
        db::createCalendarEvent(db(), annCal, {"bob's", "", "", false, utc(2024, 3, 6), utc(2024, 3, 6, 1)}, bob);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "not authorized");
    int64_t added = event(hidden, "bob adds", utc(2024, 3, 6), utc(2024, 3, 6, 1), false, bob);
    // A flag of 0 or 1 and not an event id: it only says that ann's list for the day has something
    // in it. The id used further down comes from the list itself.
    int64_t standup = titles(ann, "2024-03-05 00:00:00", "2024-03-05 23:59:59").empty() ? 0 : 1;
    ASSERT_EQ(standup, 1);
    ASSERT_TRUE(db::deleteCalendarEvent(db(), bob, added));
    EXPECT_EQ(count("calendar_events", "id = ?", {added}), 0);
    auto team = db::getCalendarEvents(db(), ann, "2024-03-05 00:00:00", "2024-03-05 23:59:59");
    ASSERT_TRUE(team && !team->empty());
    ASSERT_TRUE(db::deleteCalendarEvent(db(), bob, team->front().id));  // read-only share: nothing happens
    EXPECT_EQ(count("calendar_events", "id = ?", {team->front().id}), 1);

    // Sharing again with the same user replaces the flags on the existing share, so one row is
    // left and not two.
    ASSERT_TRUE(db::shareCalendar(db(), ann, annCal, bob, {true, true, true, true}));  // replaces the rights
    auto shares = db::getCalendarShares(db(), annCal);
    ASSERT_TRUE(shares);
    ASSERT_EQ(shares->size(), 1u);
    EXPECT_TRUE((*shares)[0].canDelete);
    EXPECT_EQ((*shares)[0].calendarName, "Team");

    ASSERT_TRUE(db::unshareCalendar(db(), cat, annCal, bob));  // a third user: nothing
    EXPECT_EQ(count("calendar_shares", "calendar_id = ?", {annCal}), 1);
    ASSERT_TRUE(db::unshareCalendar(db(), bob, annCal, bob));  // the recipient leaves
    EXPECT_EQ(count("calendar_shares", "calendar_id = ?", {annCal}), 0);
}

// An update changes the one row in place, and only with the update right on
// its calendar and the create right on the calendar it moves to.
TEST_P(Calendars, AnUpdateChangesTheEventItselfAsTheRightsAllow) {
    int64_t team = calendar(ann, "Team");
    int64_t other = calendar(ann, "Other");
    int64_t bobs = calendar(bob, "Bob's");
    int64_t ev = event(team, "draft", utc(2024, 3, 5, 9), utc(2024, 3, 5, 10));
    ASSERT_TRUE(db::shareCalendar(db(), ann, team, bob, {false, true, false, false}));
    ASSERT_TRUE(db::shareCalendar(db(), ann, other, bob, {false, true, true, false}));

    // Reads the row directly, so the result does not depend on anyone's read right. If the row is
    // gone it gives an empty title and calendar 0, which equals no expected value.
    auto titleAndCalendar = [&] {
        auto rows =
            db().select<std::string, int64_t>("SELECT title, calendar_id FROM calendar_events WHERE id = ?", {ev});
        EXPECT_TRUE(rows && rows->size() == 1);
        return rows && rows->size() == 1 ? (*rows)[0] : std::tuple<std::string, int64_t>{"", 0};
    };
    // The title is filled in for each round. The times are on 6 March while the event was created
    // on 5 March, so the last check can tell that they were written too.
    db::NewEvent change{"", "notes", "room 4", false, utc(2024, 3, 6, 14), utc(2024, 3, 6, 15)};
    struct Case {
        const char* who;
        int64_t to;
        bool changes;
    };
    // Carried from round to round, so a refused round must leave what the last accepted one wrote.
    // It stays {"draft", team} through try 3, becomes "try 4" and then "try 5" on Other, and try 6
    // leaves "try 5" in place.
    std::tuple<std::string, int64_t> expected{"draft", team};
    int n = 0;
    // The order of the cases matters: bob's update in the fifth only works because ann's in the
    // fourth has moved the event to Other, where he has the update and create rights.
    for (const auto& c : std::vector<Case>{
             {bob, team, false},  // read-only share
             {cat, team, false},  // no share at all
             {ann, bobs, false},  // the target is not ann's
             {ann, other, true},  // the owner moves it
             {bob, other, true},  // update right where it now is
             {bob, team, false},  // no create right on Team
         }) {
        change.title = "try " + std::to_string(++n);
        // Succeeds for refused updates as well, so the row itself has to be compared afterwards.
        ASSERT_TRUE(db::updateCalendarEvent(db(), c.who, ev, c.to, change));
        if (c.changes) expected = {change.title, c.to};
        EXPECT_EQ(titleAndCalendar(), expected) << c.who << " to " << c.to;
    }
    EXPECT_EQ(count("calendar_events"), 1);
    auto list = db::getCalendarEvents(db(), ann, "2024-03-06 00:00:00", "2024-03-06 23:59:59");
    ASSERT_TRUE(list && list->size() == 1);
    EXPECT_EQ((*list)[0].startAt, utc(2024, 3, 6, 14));
    EXPECT_EQ((*list)[0].location, "room 4");
}

// Display settings belong to a user and a calendar, and they override the calendar's own order,
// colour and visibility.
TEST_P(Calendars, DisplaySettingsOrderColourAndHide) {
    int64_t first = calendar(ann, "First");
    int64_t second = calendar(ann, "Second");
    // With 5 for First and 3 for Second, the calendars' own order would put Second in front. First
    // can lead the list below only through its saved settings.
    mustExec("UPDATE calendars SET sort_order = ? WHERE id = ?", {int64_t{5}, first});
    mustExec("UPDATE calendars SET sort_order = ? WHERE id = ?", {int64_t{3}, second});
    event(first, "one", utc(2024, 3, 5, 9), utc(2024, 3, 5, 10));
    event(second, "two", utc(2024, 3, 5, 11), utc(2024, 3, 5, 12));

    ASSERT_TRUE(db::updateCalendarDisplaySettings(db(), first, ann, "", true));
    auto cals = db::getCalendars(db(), ann);
    ASSERT_TRUE(cals);
    ASSERT_EQ(cals->size(), 2u);
    EXPECT_EQ((*cals)[0].id, first);  // saved settings sort at position 0
    EXPECT_EQ((*cals)[0].sortOrder, 0);
    auto events = db::getCalendarEvents(db(), ann, "2024-03-05 00:00:00", "2024-03-05 23:59:59");
    ASSERT_TRUE(events);
    EXPECT_EQ(events->front().calendarColor, "#03a9f4");  // an empty override keeps the calendar's colour

    ASSERT_TRUE(db::updateCalendarDisplaySettings(db(), first, ann, "#ff0000", true));
    ASSERT_TRUE(db::updateCalendarDisplaySettings(db(), second, ann, "#00ff00", false));
    events = db::getCalendarEvents(db(), ann, "2024-03-05 00:00:00", "2024-03-05 23:59:59");
    ASSERT_TRUE(events);
    // Hiding Second takes its event out of the list, so only "one" is left of the two.
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ(events->front().calendarColor, "#ff0000");
    // First was saved twice and Second once, yet there are two rows: saving again updates the row
    // for that user and calendar.
    EXPECT_EQ(count("calendar_display_settings"), 2);
}

TEST_P(Calendars, OwnersAndLookups) {
    EXPECT_TRUE(db::getCalendars(db(), cat).value().empty());
    int64_t cal = calendar(ann, "Work");
    auto dup = db::createCalendar(db(), ann, "Work", "#000000");
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().is(ErrorKind::DuplicateKey));
    EXPECT_EQ(db::getCalendarOwner(db(), cal).value(), ann);
    // An unknown id is a successful lookup with nothing in it, not an error. The event lookup
    // below behaves alike.
    EXPECT_EQ(db::getCalendarOwner(db(), cal + 100).value(), std::nullopt);
    int64_t ev = event(cal, "x", utc(2024, 1, 1), utc(2024, 1, 1, 1));
    EXPECT_EQ(db::getCalendarIDForEvent(db(), ev).value(), cal);
    EXPECT_EQ(db::getCalendarIDForEvent(db(), ev + 100).value(), std::nullopt);

    mustExec("UPDATE users SET display_name = ? WHERE email = ?", {std::string("Zed"), cat});
    // The asking user is left out, so ann gets two of the three users.
    auto users = db::getSharableUsers(db(), ann);
    ASSERT_TRUE(users);
    ASSERT_EQ(users->size(), 2u);
    EXPECT_EQ((*users)[0].email, bob);  // no display name sorts first
    EXPECT_EQ(json::compact((*users)[1]), R"({"DisplayName":"Zed","Email":"cat@example.com"})");

    // bob does not own the calendar: the call succeeds and the calendar stays. When ann deletes
    // it, its event goes with it.
    ASSERT_TRUE(db::deleteCalendar(db(), bob, cal));
    EXPECT_EQ(count("calendars"), 1);
    ASSERT_TRUE(db::deleteCalendar(db(), ann, cal));
    EXPECT_EQ(count("calendar_events"), 0);
}

TEST_P(Calendars, TheMigrationMovesInviteMarkersOutOfTheRecurrenceRule) {
    int64_t cal = calendar(ann, "Invites");
    int64_t invite = event(cal, "meeting", utc(2024, 1, 1), utc(2024, 1, 1, 1));
    int64_t recurring = event(cal, "weekly", utc(2024, 1, 1), utc(2024, 1, 1, 1));
    // The marker is written straight into recurrence_rule to give the migration something to move.
    // The second event holds a real rule, which must come through unchanged.
    mustExec("UPDATE calendar_events SET recurrence_rule = ? WHERE id = ?", {std::string("INVITE:u1|r1"), invite});
    mustExec("UPDATE calendar_events SET recurrence_rule = ? WHERE id = ?", {std::string("FREQ=WEEKLY"), recurring});
    // Run twice because a repeat has to succeed and leave the moved marker as it is.
    ASSERT_TRUE(db::migrateCalendarTimesAndInviteMarkers(db()));
    ASSERT_TRUE(db::migrateCalendarTimesAndInviteMarkers(db()));
    EXPECT_EQ(
        count("calendar_events", "id = ? AND invite_marker = 'INVITE:u1|r1' AND recurrence_rule IS NULL", {invite}), 1);
    EXPECT_EQ(
        count("calendar_events", "id = ? AND invite_marker IS NULL AND recurrence_rule = 'FREQ=WEEKLY'", {recurring}),
        1);
    // Events can still be stored and found after the migration, here with a date past the 32-bit
    // limit of 2038.
    event(cal, "after 2038", utc(2050, 6, 1), utc(2050, 6, 1, 1));
    EXPECT_EQ(titles(ann, "2050-06-01 00:00:00", "2050-06-30 23:59:59"), (std::vector<std::string>{"after 2038"}));
}

// Supplies the parameter for the TEST_P cases above; without an instantiation they would not run.
QM_ON_BOTH_ENGINES(Calendars);

}  // namespace
}  // namespace quillmar::test
