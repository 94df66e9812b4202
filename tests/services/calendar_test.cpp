/*
 * Exercises the calendar service on each database engine, with a fixed clock and Berlin as the
 * local zone. The fixture adds three users and collects what the service publishes, so a test can
 * act as one account and then check the stored rows and who was told. The cases cover reading the
 * editor's times, rights, moving events, announcements, names and colours, and sharing. The window
 * of a calendar query is tested apart, as a plain function without a database.
 */
#include "services/calendar.h"

#include "db/calendars.h"
#include "db/store_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace quillmar::test {
namespace {

using namespace std::chrono;

// Berlin is an hour ahead in winter and two in summer, so midnight there on 29 March 2026 is
// written utc(2026, 3, 28, 23).
sys_seconds utc(int y, unsigned m, unsigned d, int h = 0, int min = 0) {
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min};
}

struct Published {
    std::string email, type;
    nlohmann::json data;
};

class CalendarService : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // The base set-up may have failed fatally, which does not stop this function by itself;
        // without a store addUser cannot work.
        if (HasFatalFailure()) return;
        for (const auto* u : {ann, bob, cat}) addUser(u);
    }

    // Berlin: the clocks go forward on 29 March 2026 and back on 25 October.
    services::CalendarService service() {
        // The clock reads now_ when it is asked, not when the service is built. The service refers
        // to the fixture's store and sink, so it must not outlive the test.
        return services::CalendarService({db(), *sink_, [this] { return now_; }}, "Europe/Berlin");
    }

    // The empty colour asks for the default one. On failure the id is 0, which updateEvent takes
    // as no calendar named.
    int64_t calendar(const std::string& owner, const std::string& name) {
        auto id = service().createCalendar(owner, name, "");
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(0);
    }

    // By default the event starts at 09:30 local time and has no end, which the service stores as
    // an hour.
    services::EventInput timed(int64_t cal, const std::string& title, const std::string& start = "2026-03-05T09:30",
                               const std::string& end = "") {
        return {cal, title, "", "", start, end, false};
    }

    // Expects the viewer to see exactly one event in the whole century. Otherwise it records a
    // failure and returns an empty event, so the caller's checks go on without reading past the
    // list. Tests that use it have to delete earlier events first.
    models::CalendarEvent only(const std::string& viewer) {
        auto list = db::getCalendarEvents(db(), viewer, "2000-01-01 00:00:00", "2100-01-01 00:00:00");
        EXPECT_TRUE(list && list->size() == 1) << (list ? std::to_string(list->size()) : list.error().message);
        return list && list->size() == 1 ? (*list)[0] : models::CalendarEvent{};
    }

    std::vector<Published> takePublished() {
        std::lock_guard lock(mu_);
        // Leaves the list empty, so each call returns only what was announced since the one
        // before.
        return std::exchange(published_, {});
    }

    static constexpr const char* ann = "ann@example.com";
    static constexpr const char* bob = "bob@example.com";
    static constexpr const char* cat = "cat@example.com";
    // 11:00 on 20 March in Berlin; an all-day event without a start falls on this day.
    system_clock::time_point now_ = utc(2026, 3, 20, 10);
    // Guards published_. Both are declared before sink_ and so are destroyed after it, as its
    // callback uses them.
    std::mutex mu_;
    std::vector<Published> published_;
    sync::EventSinkRef sink_ =
        sync::sinkOf([this](const std::string& e, const std::string& t, const nlohmann::json& d) {
            std::lock_guard lock(mu_);
            published_.push_back({e, t, d});
        });
};

std::string errorOf(const Result<int64_t>& r) { return r ? "" : r.error().message; }

// Times are read in the local zone; all-day events keep their calendar day
// across the changes of the clocks; what cannot be read is refused.
TEST_P(CalendarService, TheEditorsTimesBecomeStoredInstants) {
    int64_t cal = calendar(ann, "Work");
    // Winter times move back an hour (09:30 is stored as 08:30 UTC), summer times two. An all-day
    // event runs from local midnight to local midnight, so 29 March lasts 23 hours and 25 October
    // 25. Its end date is exclusive: 28 to 31 March ends at 22:00 UTC on the 30th, which is
    // midnight opening the 31st in Berlin. An end equal to the start still gives one full day,
    // while a timed event may have no length.
    struct Case {
        const char* what;
        services::EventInput in;
        sys_seconds start, end;
        const char* refusal;  // empty when stored
    } cases[] = {
        {"timed without end lasts an hour", timed(cal, "t"), utc(2026, 3, 5, 8, 30), utc(2026, 3, 5, 9, 30), ""},
        {"the stored form is read too", timed(cal, "t", "2026-03-05 09:30:00", "2026-03-05 11:00:00"),
         utc(2026, 3, 5, 8, 30), utc(2026, 3, 5, 10), ""},
        {"summer time", timed(cal, "t", "2026-07-01T09:00", "2026-07-01T09:00"), utc(2026, 7, 1, 7), utc(2026, 7, 1, 7),
         ""},
        {"all-day on the short day",
         {cal, "d", "", "", "2026-03-29", "", true},
         utc(2026, 3, 28, 23),
         utc(2026, 3, 29, 22),
         ""},
        {"all-day on the long day",
         {cal, "d", "", "", "2026-10-25", "2026-10-25", true},
         utc(2026, 10, 24, 22),
         utc(2026, 10, 25, 23),
         ""},
        {"all-day over three days",
         {cal, "d", "", "", "2026-03-28", "2026-03-31", true},
         utc(2026, 3, 27, 23),
         utc(2026, 3, 30, 22),
         ""},
        {"all-day without a start is today",
         {cal, "d", "", "", "", "", true},
         utc(2026, 3, 19, 23),
         utc(2026, 3, 20, 23),
         ""},
        {"all-day from a date-time field",
         {cal, "d", "", "", "2026-03-29T15:00", "", true},
         utc(2026, 3, 28, 23),
         utc(2026, 3, 29, 22),
         ""},
        // A page in another zone than the server's sends its offset: the
        // instant is the one written, whatever the server's zone.
        {"an offset east of UTC", timed(cal, "t", "2026-03-05T10:00:00+01:00", "2026-03-05T11:30:00+01:00"),
         utc(2026, 3, 5, 9), utc(2026, 3, 5, 10, 30), ""},
        {"an offset west of UTC", timed(cal, "t", "2026-07-01T10:00:00-04:00"), utc(2026, 7, 1, 14),
         utc(2026, 7, 1, 15), ""},
        {"UTC with milliseconds", timed(cal, "t", "2026-03-05T09:00:00.000Z", "2026-03-05T23:15:00Z"),
         utc(2026, 3, 5, 9), utc(2026, 3, 5, 23, 15), ""},
        {"an offset across midnight", timed(cal, "t", "2026-03-06T00:30:00+09:00"), utc(2026, 3, 5, 15, 30),
         utc(2026, 3, 5, 16, 30), ""},
        {"an offset out of range",
         timed(cal, "t", "2026-03-05T10:00:00+25:00"),
         {},
         {},
         "Invalid start time: 2026-03-05T10:00:00+25:00"},
        {"seconds in the field form",
         timed(cal, "t", "2026-03-05T09:30:00"),
         {},
         {},
         "Invalid start time: 2026-03-05T09:30:00"},
        {"a zone suffix", timed(cal, "t", "2026-03-05T09:30Z"), {}, {}, "Invalid start time: 2026-03-05T09:30Z"},
        {"not a time", timed(cal, "t", "2026-03-05T09:30", "soon"), {}, {}, "Invalid end time: soon"},
        {"an end before the start",
         timed(cal, "t", "2026-03-05T09:30", "2026-03-05T09:00"),
         {},
         {},
         "The end is before the start"},
        {"an all-day end before the start",
         {cal, "d", "", "", "2026-03-05", "2026-03-04", true},
         {},
         {},
         "The end is before the start"},
        {"timed without a start", timed(cal, "t", ""), {}, {}, "Start time required"},
        {"no title", timed(cal, ""), {}, {}, "Title required"},
        {"a title too long", timed(cal, std::string(513, 'x')), {}, {}, "Title is too long"},
    };
    for (const auto& c : cases) {
        auto id = service().createEvent(ann, c.in);
        // Tests the first character, so an empty text means that the event is to be stored.
        if (*c.refusal) {
            ASSERT_FALSE(id) << c.what;
            EXPECT_TRUE(id.error().is(ErrorKind::Invalid)) << c.what;
            EXPECT_EQ(id.error().message, c.refusal) << c.what;
            continue;
        }
        ASSERT_TRUE(id) << c.what << ": " << errorOf(id);
        auto e = only(ann);
        EXPECT_EQ(e.startAt, c.start) << c.what;
        EXPECT_EQ(e.endAt, c.end) << c.what;
        EXPECT_EQ(e.isAllDay, c.in.allDay) << c.what;
        // only() needs a single event, so each case clears its own before the next one.
        ASSERT_TRUE(service().deleteEvent(ann, *id)) << c.what;
    }
    // The stored events were deleted one by one, so a row left here would come from a refused
    // case.
    EXPECT_EQ(count("calendar_events"), 0);
}

// Each operation needs its right on the calendar; a calendar the account
// cannot see is not found, one it sees without the right is forbidden.
TEST_P(CalendarService, EveryOperationChecksTheAccountsRight) {
    enum Outcome { Ok, NotFound, Forbidden };
    struct Case {
        const char* who;
        db::ShareRights rights;  // bob's share of ann's calendar
        // The share goes to bob in each row, so cat gets NotFound although the rights are full.
        // Settings are open to anyone who sees the calendar, while the share list and deleting the
        // calendar stay with ann.
        Outcome create, update, remove, settings, shares, dropCalendar;
    } cases[] = {
        {ann, {}, Ok, Ok, Ok, Ok, Ok, Ok},
        {bob, {false, true, false, false}, Forbidden, Forbidden, Forbidden, Ok, Forbidden, Forbidden},
        {bob, {true, false, true, true}, Ok, Ok, Ok, Ok, Forbidden, Forbidden},
        {cat, {true, true, true, true}, NotFound, NotFound, NotFound, NotFound, NotFound, NotFound},
    };
    // Takes the result of any operation. An error of another kind is recorded as a failure and
    // then counted as Forbidden.
    auto outcome = [](const auto& r) {
        if (r) return Ok;
        if (r.error().is(ErrorKind::NotFound)) return NotFound;
        EXPECT_TRUE(r.error().is(ErrorKind::Forbidden)) << r.error().message;
        return Forbidden;
    };
    int n = 0;
    for (const auto& c : cases) {
        // An account cannot use a calendar name twice, and the calendars of refused deletions
        // stay, so each row needs its own name.
        const std::string name = "Team " + std::to_string(++n);
        int64_t cal = calendar(ann, name);
        ASSERT_TRUE(db::shareCalendar(db(), ann, cal, bob, c.rights));
        // Made by ann, so there is an event to change and remove even where the row's account may
        // not create one.
        auto ev = service().createEvent(ann, timed(cal, "standup"));
        ASSERT_TRUE(ev);
        auto svc = service();
        EXPECT_EQ(outcome(svc.createEvent(c.who, timed(cal, "added"))), c.create) << name;
        EXPECT_EQ(outcome(svc.updateEvent(c.who, *ev, timed(cal, "renamed"))), c.update) << name;
        EXPECT_EQ(outcome(svc.updateSettings(c.who, cal, "#ff0000", true)), c.settings) << name;
        EXPECT_EQ(outcome(svc.shares(c.who, cal)), c.shares) << name;
        EXPECT_EQ(outcome(svc.deleteEvent(c.who, *ev)), c.remove) << name;
        // Looks at the row itself: it is gone exactly when the removal was allowed. Deleting the
        // calendar comes last, since the steps before it need the calendar.
        EXPECT_EQ(count("calendar_events", "id = ?", {*ev}), c.remove == Ok ? 0 : 1) << name;
        EXPECT_EQ(outcome(svc.deleteCalendar(c.who, cal)), c.dropCalendar) << name;
    }
    // Only ann's own calendars are gone; the refused deletions left theirs.
    EXPECT_EQ(count("calendars"), 3);
    EXPECT_EQ(outcome(service().deleteEvent(ann, 987654)), NotFound);
}

TEST_P(CalendarService, AnEditChangesTheEventAndMayMoveIt) {
    int64_t work = calendar(ann, "Work");
    int64_t home = calendar(ann, "Home");
    int64_t bobs = calendar(bob, "Bob's");
    auto id = service().createEvent(ann, timed(work, "draft"));
    ASSERT_TRUE(id);
    // 14:00 in Berlin is 13:00 UTC in early March, and without an end the event lasts until 14:00
    // UTC.
    ASSERT_TRUE(service().updateEvent(ann, *id, {home, "final", "agenda", "room 4", "2026-03-06T14:00", "", false}));
    auto e = only(ann);
    EXPECT_EQ(e.id, *id);
    EXPECT_EQ(e.calendarID, home);
    EXPECT_EQ(e.title, "final");
    EXPECT_EQ(e.location, "room 4");
    EXPECT_EQ(e.startAt, utc(2026, 3, 6, 13));
    EXPECT_EQ(e.endAt, utc(2026, 3, 6, 14));
    // No calendar named keeps the event where it is; a foreign one is not found.
    ASSERT_TRUE(service().updateEvent(ann, *id, {0, "kept", "", "", "2026-03-06T14:00", "", false}));
    EXPECT_EQ(only(ann).calendarID, home);
    auto foreign = service().updateEvent(ann, *id, {bobs, "x", "", "", "2026-03-06T14:00", "", false});
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(foreign.error().is(ErrorKind::NotFound));
    // The end lies an hour before the start, so the edit is refused.
    auto bad = service().updateEvent(ann, *id, {0, "x", "", "", "2026-03-06T14:00", "2026-03-06T13:00", false});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is(ErrorKind::Invalid));
    // Still the title of the last accepted edit: neither refused one changed the event.
    EXPECT_EQ(only(ann).title, "kept");
    EXPECT_EQ(count("calendar_events"), 1);
}

// The owner and every recipient hear of a change once, a move is heard in
// both calendars, and nothing else is announced.
TEST_P(CalendarService, ChangesAreAnnouncedToTheOwnerAndEveryRecipient) {
    int64_t team = calendar(ann, "Team");
    int64_t home = calendar(ann, "Home");
    // A share without any right set is enough to hear of changes.
    ASSERT_TRUE(db::shareCalendar(db(), ann, team, bob, {}));
    ASSERT_TRUE(db::shareCalendar(db(), ann, team, cat, {}));
    ASSERT_TRUE(db::shareCalendar(db(), ann, team, ann, {}));  // the owner listed as a recipient too
    // Drops whatever the preparation announced, so the checks below start from nothing.
    takePublished();

    // Empties the list, checks each payload and returns the addresses sorted, as their order is
    // not fixed. Duplicates are kept, so an account told twice makes the list differ from the
    // expected one.
    auto recipients = [&](std::string_view action, int64_t cal) {
        std::vector<std::string> out;
        for (const auto& p : takePublished()) {
            EXPECT_EQ(p.type, "calendar_event_changed");
            EXPECT_EQ(p.data, (nlohmann::json{{"action", action}, {"calendar_id", cal}}));
            out.push_back(p.email);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> everyone{ann, bob, cat};
    auto id = service().createEvent(ann, timed(team, "standup"));
    ASSERT_TRUE(id);
    EXPECT_EQ(recipients("create", team), everyone);
    ASSERT_TRUE(service().updateEvent(ann, *id, timed(team, "standup at ten")));
    EXPECT_EQ(recipients("update", team), everyone);

    ASSERT_TRUE(service().updateEvent(ann, *id, timed(home, "moved home")));
    auto moved = takePublished();
    // Three for the calendar the event left (ann, bob and cat) and one for ann's own calendar. The
    // one for the new calendar comes last.
    ASSERT_EQ(moved.size(), 4u);
    EXPECT_EQ(moved.back().email, ann);
    EXPECT_EQ(moved.back().data["calendar_id"], home);

    ASSERT_TRUE(service().deleteEvent(ann, *id));
    // After the move only ann can see the event's calendar, so bob and cat hear nothing of the
    // deletion.
    EXPECT_EQ(recipients("delete", home), std::vector<std::string>{ann});
    // Neither a refused creation nor a change of bob's own settings is announced.
    EXPECT_FALSE(service().createEvent(ann, timed(team, "")));
    ASSERT_TRUE(service().updateSettings(bob, team, "#00ff00", false));
    EXPECT_TRUE(takePublished().empty());
}

TEST_P(CalendarService, CalendarsHaveOneNamePerAccountAndAColour) {
    auto svc = service();
    auto first = svc.createCalendar(ann, "Work", "");
    ASSERT_TRUE(first);
    auto cals = svc.calendars(ann);
    ASSERT_TRUE(cals && cals->size() == 1);
    // The colour a calendar gets when none is given.
    EXPECT_EQ((*cals)[0].color, "#03a9f4");
    auto dup = svc.createCalendar(ann, "Work", "#ef4444");
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().is(ErrorKind::DuplicateKey));
    EXPECT_EQ(dup.error().message, "You already have a calendar named \"Work\"");
    // Names are unique for each account, so bob may use the one that ann has.
    EXPECT_TRUE(svc.createCalendar(bob, "Work", "#ef4444"));
    // A colour is "#" and six hexadecimal digits; the list has one digit too few, one too many and
    // one that is not hexadecimal.
    for (const char* color : {"red", "#12345", "#1234567", "#12345g", "javascript:x"}) {
        // The colour is part of the name, so no two attempts share a name and the error is about
        // the colour.
        auto r = svc.createCalendar(ann, std::string("Colour ") + color, color);
        ASSERT_FALSE(r) << color;
        EXPECT_EQ(r.error().message, "Invalid color");
        EXPECT_FALSE(svc.updateSettings(ann, *first, color, true)) << color;
    }
    EXPECT_EQ(svc.createCalendar(ann, "", "").error().message, "Name required");

    // An override colours the events and an empty one gives the calendar's colour back.
    ASSERT_TRUE(svc.createEvent(ann, timed(*first, "standup")));
    ASSERT_TRUE(svc.updateSettings(ann, *first, "#ABCDEF", true));
    EXPECT_EQ(only(ann).calendarColor, "#ABCDEF");
    ASSERT_TRUE(svc.updateSettings(ann, *first, "", true));
    EXPECT_EQ(only(ann).calendarColor, "#03a9f4");
}

TEST_P(CalendarService, SharesAreTheOwnersAndTheRecipientMayLeave) {
    int64_t team = calendar(ann, "Team");
    auto svc = service();
    auto none = svc.shares(ann, team);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->shares.empty());
    EXPECT_TRUE(none->users.empty());
    auto unknown = svc.share(ann, {team, "nobody@example.com", false, true, false, false});
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().is(ErrorKind::Invalid));
    ASSERT_TRUE(svc.share(ann, {team, bob, false, true, false, false}));
    // Bob sees the calendar through his share, so he is forbidden and not told that it does not
    // exist.
    auto byBob = svc.share(bob, {team, cat, true, true, true, true});
    ASSERT_FALSE(byBob);
    EXPECT_TRUE(byBob.error().is(ErrorKind::Forbidden));
    auto listed = svc.shares(ann, team);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->shares.size(), 1u);
    EXPECT_EQ(listed->users.size(), 2u);

    // Cat has no share yet, so the calendar is not found for her. Once she has one, the same call
    // is forbidden, because the share she tries to remove is bob's.
    EXPECT_TRUE(svc.unshare(cat, team, bob).error().is(ErrorKind::NotFound));
    ASSERT_TRUE(svc.share(ann, {team, cat, false, true, false, false}));
    EXPECT_TRUE(svc.unshare(cat, team, bob).error().is(ErrorKind::Forbidden));
    // A recipient may remove the share that names them; ann, as the owner, removes cat's below.
    ASSERT_TRUE(svc.unshare(bob, team, bob));
    EXPECT_EQ(count("calendar_shares", "shared_with_email = ?", {bob}), 0);
    ASSERT_TRUE(svc.unshare(ann, team, cat));
    EXPECT_EQ(count("calendar_shares"), 0);
}

TEST(CalendarWindow, AMonthOrTheGivenBounds) {
    // Berlin has been on summer time since 29 March, so there it is 01:30 on 1 April.
    const system_clock::time_point now = utc(2026, 3, 31, 23, 30);
    using P = std::pair<std::string, std::string>;
    // The month is counted on from the year, so month 13 of 2025 is January 2026 and month 0 is
    // December 2024. Given bounds are used only when both are there, and they pass through unread,
    // as "a" and "b" show. A start alone is ignored in favour of the month.
    struct Case {
        services::EventWindowQuery q;
        P window;
    } cases[] = {
        {{"", "", "2025", "2"}, {"2025-02-01 00:00:00", "2025-02-28 23:59:59"}},
        {{"", "", "2024", "2"}, {"2024-02-01 00:00:00", "2024-02-29 23:59:59"}},
        {{"", "", "2025", "13"}, {"2026-01-01 00:00:00", "2026-01-31 23:59:59"}},
        {{"", "", "2025", "0"}, {"2024-12-01 00:00:00", "2024-12-31 23:59:59"}},
        // Now is already April in Berlin.
        {{}, {"2026-04-01 00:00:00", "2026-04-30 23:59:59"}},
        {{"2026-03-01T00:00:00.000Z", "", "2025", "2"}, {"2025-02-01 00:00:00", "2025-02-28 23:59:59"}},
        {{"a", "b", "2025", "2"}, {"a", "b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(services::eventWindow(c.q, now, "Europe/Berlin"), c.window) << c.q.start << c.q.year.value_or("-");
}

// Covers the parameterised tests; CalendarWindow is a plain TEST and runs once, without an engine.
QM_ON_BOTH_ENGINES(CalendarService);

}  // namespace
}  // namespace quillmar::test
