/*
 * Tests how a calendar request becomes a time window and which events the public calendar then
 * answers with. The window function is given its current time as an argument and can be tested
 * without a database. The service tests run on both engines with a clock fixed in March 2025.
 * Their calendars and events are written through the db layer, then read back through the service
 * for one owner at a time.
 */
#include "services/public_calendar.h"

#include "db/calendars.h"
#include "db/store_fixture.h"
#include "platform/timeutil.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillmar::test {
namespace {

using namespace std::chrono;
using services::CalendarWindowQuery;

// Builds the expected instants from numbers, so they do not depend on the text parsing under test.
sys_seconds utc(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0) {
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s};
}

// Null becomes an absent parameter, while an empty string stays present but empty. One row below
// needs that difference for its end.
std::optional<std::string> given(const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; }

TEST(CalendarWindow, BoundsComeFromTheQueryOrTheMonth) {
    // 15 June 2026 at noon UTC: the current month wherever the machine is.
    const auto now = utc(2026, 6, 15, 12);
    // Null means the parameter is not sent. A month's window runs to 23:59:59 on its last day,
    // which is the 29th for February 2024. In the offset row, 12:30 at -01:30 is 14:00 UTC. Months
    // count on from the given year: for 2025, month 0 is December 2024 and month -11 is January
    // 2024.
    struct Case {
        const char *start, *end, *year, *month;
        sys_seconds from, to;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, utc(2026, 6, 1), utc(2026, 6, 30, 23, 59, 59)},
        {"2025-03-01T00:00:00Z", "2025-03-31T23:59:59Z", nullptr, nullptr, utc(2025, 3, 1),
         utc(2025, 3, 31, 23, 59, 59)},
        {nullptr, nullptr, "2025", "3", utc(2025, 3, 1), utc(2025, 3, 31, 23, 59, 59)},
        // The offset is applied: 10:00 at +02:00 is 08:00 UTC.
        {"2025-03-10T10:00:00+02:00", "2025-03-10T12:30:00.250-01:30", nullptr, nullptr, utc(2025, 3, 10, 8),
         utc(2025, 3, 10, 14)},
        {"2025-03-10 10:00:00", "2025-03-11 00:00:00", nullptr, nullptr, utc(2025, 3, 10, 10), utc(2025, 3, 11)},
        // A start alone is no window: the month rule decides.
        {"2025-03-10T10:00:00Z", nullptr, "2024", "2", utc(2024, 2, 1), utc(2024, 2, 29, 23, 59, 59)},
        {"2025-03-10T10:00:00Z", "", nullptr, nullptr, utc(2026, 6, 1), utc(2026, 6, 30, 23, 59, 59)},
        // Months outside 1-12 roll into the neighbouring years; a month that is no number is 0.
        {nullptr, nullptr, "2025", "13", utc(2026, 1, 1), utc(2026, 1, 31, 23, 59, 59)},
        {nullptr, nullptr, "2025", "0", utc(2024, 12, 1), utc(2024, 12, 31, 23, 59, 59)},
        {nullptr, nullptr, "2025", "march", utc(2024, 12, 1), utc(2024, 12, 31, 23, 59, 59)},
        {nullptr, nullptr, "2025", "-11", utc(2024, 1, 1), utc(2024, 1, 31, 23, 59, 59)},
    };
    for (const auto& c : cases) {
        // A std::string cannot be built from a null pointer, so absent parameters are shown as a
        // dash.
        SCOPED_TRACE(std::string(c.start ? c.start : "-") + " " + (c.end ? c.end : "-") + " " +
                     (c.year ? c.year : "-") + " " + (c.month ? c.month : "-"));
        auto w = services::calendarWindow({given(c.start), given(c.end), given(c.year), given(c.month)}, now);
        ASSERT_TRUE(w) << w.error().message;
        EXPECT_EQ(timeutil::formatUtc(w->start), timeutil::formatUtc(c.from));
        EXPECT_EQ(timeutil::formatUtc(w->end), timeutil::formatUtc(c.to));
    }
}

TEST(CalendarWindow, BoundsThatAreNoTimeAreRefused) {
    const auto now = utc(2026, 6, 15, 12);
    // The first two rows spoil one bound each, so both must be checked; a bare date is not
    // accepted as a time. A year that is no number is refused, although such a month counts as 0.
    // The long year does not fit in 64 bits, and the last month is the largest 64-bit value, which
    // parses but lies far outside any usable calendar.
    const CalendarWindowQuery refused[] = {
        {given("yesterday"), given("2025-03-31T23:59:59Z"), std::nullopt, std::nullopt},
        {given("2025-03-01T00:00:00Z"), given("2025-03-31"), std::nullopt, std::nullopt},
        {given("2025-03-01T00:00:00Z') OR 1=1 --"), given("2025-03-31"), std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, given("abc"), given("3")},
        {std::nullopt, std::nullopt, given("99999999999999999999"), given("3")},
        {std::nullopt, std::nullopt, given("2025"), given("9223372036854775807")},
    };
    for (const auto& q : refused) {
        auto w = services::calendarWindow(q, now);
        // Each row has either a start or a year, so one of the two can be printed to name the
        // failing row.
        ASSERT_FALSE(w) << (q.start ? *q.start : *q.year);
        EXPECT_TRUE(w.error().is(ErrorKind::Invalid));
    }
}

class PublicCalendar : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (HasFatalFailure()) return;
        for (const auto* u : {ann, bob}) addUser(u);
    }
    // The clock always says 15 March 2025, so a query without bounds means that month on whatever
    // day the tests run.
    services::PublicCalendarService api() {
        return services::PublicCalendarService(
            {db(), *sink_, [] { return system_clock::time_point(utc(2025, 3, 15)); }});
    }
    int64_t calendar(const std::string& owner, const std::string& name) {
        auto id = db::createCalendar(db(), owner, name, "#03a9f4");
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(0);
    }
    void event(int64_t cal, const std::string& title, sys_seconds start, sys_seconds end, const std::string& by) {
        auto id = db::createCalendarEvent(db(), cal, {title, "", "", false, start, end}, by);
        EXPECT_TRUE(id) << title << ": " << id.error().message;
    }
    // Keeps the order in which the service answered, so comparing with a list also checks the
    // order of the events.
    std::vector<std::string> titles(const std::string& owner, CalendarWindowQuery q) {
        auto got = api().events(owner, q);
        EXPECT_TRUE(got) << got.error().message;
        std::vector<std::string> out;
        if (got)
            for (const auto& e : got->events) out.push_back(e.title);
        return out;
    }
    sync::EventSinkRef sink_ = sync::sinkOf([](const std::string&, const std::string&, const nlohmann::json&) {});
    static constexpr const char* ann = "ann@example.com";
    static constexpr const char* bob = "bob@example.com";
};

TEST_P(PublicCalendar, AnswersTheOwnersReadableEventsThatOverlapTheWindow) {
    int64_t work = calendar(ann, "Work");
    int64_t hidden = calendar(ann, "Hidden");
    int64_t bobs = calendar(bob, "Bob's");
    event(work, "08:00 UTC", utc(2025, 3, 10, 8), utc(2025, 3, 10, 9), ann);
    // Starts at 22:00 on 28 February and ends at 01:00 on 1 March. It overlaps March by one hour
    // and must be included although it began earlier.
    event(work, "from february", utc(2025, 2, 28, 22), utc(2025, 3, 1, 1), ann);
    // Starts one second after the March window closes at 23:59:59, so it has to stay out.
    event(work, "april", utc(2025, 4, 1), utc(2025, 4, 1, 1), ann);
    event(hidden, "switched off", utc(2025, 3, 10, 8), utc(2025, 3, 10, 9), ann);
    event(bobs, "bob's own", utc(2025, 3, 10, 8), utc(2025, 3, 10, 9), bob);
    // Switches the Hidden calendar off for Ann. Its event must disappear from the answers, yet the
    // calendar itself is still listed by name below.
    ASSERT_TRUE(db::updateCalendarDisplaySettings(db(), hidden, ann, "", false));

    // 10:00 at +02:00 is the event's 08:00 UTC; the window starts on it.
    EXPECT_EQ(titles(ann, {given("2025-03-10T10:00:00+02:00"), given("2025-03-10T10:30:00+02:00"), {}, {}}),
              std::vector<std::string>{"08:00 UTC"});
    // In UTC this window is 07:00 to 07:30, which ends before the event begins at 08:00.
    EXPECT_TRUE(titles(ann, {given("2025-03-10T09:00:00+02:00"), given("2025-03-10T09:30:00+02:00"), {}, {}}).empty());
    // The clock's month, March 2025, and the same month asked for by name.
    const std::vector<std::string> march = {"from february", "08:00 UTC"};
    // The event from February comes first because it starts earlier, although it was created
    // second.
    EXPECT_EQ(titles(ann, {}), march);
    EXPECT_EQ(titles(ann, {{}, {}, given("2025"), given("3")}), march);

    auto got = api().events(ann, {});
    ASSERT_TRUE(got);
    std::vector<std::string> names;
    for (const auto& c : got->calendars) names.push_back(c.name);
    // Sorted before comparing, so the test does not depend on the order in which calendars are
    // returned.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Hidden", "Work"}));
    EXPECT_FALSE(got->calendarsUnread);

    // Nothing of Ann's reaches Bob, whose own event is his.
    EXPECT_EQ(titles(bob, {}), std::vector<std::string>{"bob's own"});
}

// A TEST_P body runs only for the parameters listed in an instantiation, so an engine missing here
// would not be tested. engineName supplies the readable suffix of each test's name.
INSTANTIATE_TEST_SUITE_P(Engines, PublicCalendar, ::testing::Values(EngineParam{"sqlite"}, EngineParam{"mariadb"}),
                         engineName);

}  // namespace
}  // namespace quillmar::test
