/*
 * Feeds calendar text to the ics parser and compares the event that comes back, first with fixture
 * files and then with small calendars that calendar() assembles in memory. Expected times are
 * built by utc() where the text fixes an instant, and through the machine's local zone for all-day
 * dates and unknown zones, so the results hold wherever the tests run. The last two tests skip the
 * parser and call the line and zone helpers directly. The tests share no state and can run in any
 * order.
 */
#include "ics/reader.h"
#include "ics/text.h"
#include "ics/zones.h"
#include "platform/timeutil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quillmar::test {
namespace {

using namespace std::chrono;

// A file that cannot be opened gives an empty string and no error, so a caller has to check for
// that. Binary mode keeps the line endings exactly as stored.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/fixtures/ics/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

sys_seconds utc(int y, unsigned m, unsigned d, int h = 0, int min = 0) {
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min};
}

// All-day events have no zone, so their instants depend on the machine's own. Comparing them with
// utc() would pass only on a machine set to UTC.
sys_seconds localMidnight(int y, int m, int d) { return timeutil::fromLocalCivil({y, m, d, 0, 0, 0}); }

// The cases fill this by position, so a new or moved field means changing every row. Start and end
// are optional to match the event, where either can be missing.
struct Expected {
    std::string file;
    std::string method, uid, summary, location, organizer;
    int64_t sequence;
    std::optional<sys_seconds> start, end;
    bool allDay;
    size_t attendees;
    std::string status, recurrenceID, rrule;
};

TEST(IcsReader, RealShapedInvitations) {
    // The end of an all-day event is exclusive: days 1 and 2 June end at midnight on 3 June. In
    // the Sydney case 22:00 UTC on 14 January is 09:00 on the 15th at +11:00. In the gap case
    // 02:30 is read with the offset before the change, five hours behind, giving 07:30 UTC, which
    // New York clocks show as 03:30.
    const std::vector<Expected> cases = {
        {"web-style-utc.ics", "REQUEST", "7kq3c1@example.com", "Quarterly planning — Q2", "Room 4, Floor 2",
         "olga@example.com", 0, utc(2025, 3, 10, 9), utc(2025, 3, 10, 9, 30), false, 2, "CONFIRMED", "", ""},
        {"exchange-windows-zone.ics", "REQUEST", "040000008200E00074C5B7101A82E00800000000A0B1C2D3E4F5", "Weekly sync",
         "Teams", "mark@corp.example", 2, utc(2025, 7, 7, 7), utc(2025, 7, 7, 7, 30), false, 1, "CONFIRMED", "", ""},
        // The zone exists only as the calendar's own VTIMEZONE: +11:00 in January.
        {"exchange-custom-zone.ics", "REQUEST", "custom-zone-1", "Sydney stand-up", "", "syd@corp.example", 0,
         utc(2025, 1, 14, 22), utc(2025, 1, 14, 22, 15), false, 0, "", "", ""},
        {"apple-all-day-folded.ics", "REQUEST", "A1B2C3D4-ALLDAY",
         "Offsite in Zürich – Tag 1 und 2 mit einem sehr langen Titel, der gefaltet wird: äöü 日本語テキスト", "",
         "ann@example.com", 3, localMidnight(2025, 6, 1), localMidnight(2025, 6, 3), true, 1, "", "", ""},
        // 02:30 on the spring-forward day does not exist in New York: it moves past the gap.
        {"cancel-recurrence-dst-gap.ics", "CANCEL", "series-42@example.com", "Cancelled occurrence", "", "", 3,
         utc(2025, 3, 9, 7, 30), utc(2025, 3, 9, 7, 30), false, 0, "CANCELLED", "20250305T140000",
         "FREQ=WEEKLY;BYDAY=WE"},
        // Two calendars in one file: the first one's all-day event and method.
        {"two-calendars.ics", "PUBLISH", "holiday-1@example.test", "Labour Day", "", "", 0, localMidnight(2025, 5, 1),
         localMidnight(2025, 5, 2), true, 0, "", "", ""},
        // The first calendar's own zone (+03:00) holds in a file of two calendars too.
        {"two-calendars-own-zone.ics", "REQUEST", "team-1@example.test", "Team meeting", "", "", 0, utc(2025, 5, 2, 6),
         utc(2025, 5, 2, 7), false, 0, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto text = fixture(c.file);
        // Separates a missing fixture from a parser failure.
        ASSERT_FALSE(text.empty());
        // With an empty hint the method has to come from the file itself.
        auto e = ics::parseCalendar(text, "");
        ASSERT_TRUE(e) << e.error().message;
        EXPECT_EQ(e->method, c.method);
        EXPECT_EQ(e->uid, c.uid);
        EXPECT_EQ(e->summary, c.summary);
        EXPECT_EQ(e->location, c.location);
        EXPECT_EQ(e->organizerEmail, c.organizer);
        EXPECT_EQ(e->sequence, c.sequence);
        EXPECT_EQ(e->startAt, c.start);
        EXPECT_EQ(e->endAt, c.end);
        EXPECT_EQ(e->allDay, c.allDay);
        EXPECT_EQ(e->attendees.size(), c.attendees);
        EXPECT_EQ(e->status, c.status);
        EXPECT_EQ(e->recurrenceID, c.recurrenceID);
        EXPECT_EQ(e->rrule, c.rrule);
    }
}

TEST(IcsReader, AttendeesAlarmsAndEscapes) {
    // The hint is given in lower case and must come back in capitals.
    auto e = ics::parseCalendar(fixture("web-style-utc.ics"), "request");
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(e->method, "REQUEST");
    EXPECT_EQ(e->description, "Agenda:\n1. Budget, plan; review\n2. Next steps");  // not the alarm's
    ASSERT_EQ(e->attendees.size(), 2u);
    // The address keeps the case in which it was written.
    EXPECT_EQ(e->attendees[0].email, "Ann.Lee@Example.COM");
    EXPECT_EQ(e->attendees[0].name, "Lee, Ann");
    EXPECT_EQ(e->attendees[0].partStat, "NEEDS-ACTION");
    EXPECT_EQ(e->attendees[0].role, "REQ-PARTICIPANT");

    auto all = ics::parseCalendar(fixture("apple-all-day-folded.ics"), "");
    ASSERT_TRUE(all);
    // All-day events also keep plain calendar dates, which do not depend on any zone.
    EXPECT_EQ(all->startDate, (models::CivilDate{2025, 6, 1}));
    EXPECT_EQ(all->endDate, (models::CivilDate{2025, 6, 3}));
    EXPECT_EQ(all->organizerName, "Ann Lee");
    EXPECT_EQ(all->attendees[0].partStat, "TENTATIVE");

    // Only the known escapes are resolved. The unknown \: keeps its backslash, and so does the one
    // at the very end, which has nothing after it to escape.
    EXPECT_EQ(ics::unescapeText(R"(a\,b\;c\\d\ne\:f\)"), "a,b;c\\d\ne\\:f\\");
}

// The first argument goes inside the event and the second before it, at calendar level. Both must
// end their lines with CRLF, because the next marker is appended directly.
std::string calendar(const std::string& eventLines, const std::string& before = "") {
    return "BEGIN:VCALENDAR\r\n" + before + "BEGIN:VEVENT\r\n" + eventLines + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

TEST(IcsReader, TolerantRules) {
    struct Case {
        std::string name, text, hint;
        std::string error;  // empty: parses
    };
    // An ignored date shows up indirectly: it is the event's only property, so dropping it leaves
    // nothing usable. 30 February is well formed but does not exist, and is dropped as well.
    const std::vector<Case> cases = {
        {"no event", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", "", "no VEVENT in calendar data"},
        {"unterminated", "BEGIN:VEVENT\r\nUID:x\r\n", "", "no VEVENT in calendar data"},
        {"nothing usable", calendar("DESCRIPTION:only this\r\n"), "", "VEVENT has no usable properties"},
        {"short date ignored", calendar("DTSTART;VALUE=DATE:2025\r\n"), "", "VEVENT has no usable properties"},
        {"impossible date ignored", calendar("DTSTART:20250230T090000Z\r\n"), "", "VEVENT has no usable properties"},
        {"start only", calendar("DTSTART:20250101T000000Z\r\n"), "", ""},
    };
    for (const auto& c : cases) {
        auto e = ics::parseCalendar(c.text, c.hint);
        if (c.error.empty()) {
            // GoogleTest evaluates the streamed message only when the check fails, so error() is
            // not read from a successful result.
            EXPECT_TRUE(e) << c.name << ": " << e.error().message;
        } else {
            ASSERT_FALSE(e) << c.name;
            EXPECT_EQ(e.error().message, c.error) << c.name;
        }
    }

    // The empty METHOD is passed over, the next one wins and is put in capitals, and the one
    // inside the event does not replace it. A hint, once trimmed, overrides them all.
    auto methods = calendar("UID:u\r\nMETHOD:PUBLISH\r\n", "METHOD:\r\nMETHOD:cancel\r\n");
    EXPECT_EQ(ics::parseCalendar(methods, "")->method, "CANCEL");
    EXPECT_EQ(ics::parseCalendar(methods, " request ")->method, "REQUEST");

    // The UID keeps the event usable even when the line under test is ignored, so parsing succeeds
    // and the field can be examined.
    auto times = [](const std::string& dt) { return ics::parseCalendar(calendar("UID:u\r\n" + dt + "\r\n"), ""); };
    EXPECT_EQ(times("DTSTART;TZID=Nowhere/Else:20250310T090000")->startAt,
              timeutil::fromLocalCivil({2025, 3, 10, 9, 0, 0}));
    // The separator must be a capital T; with a small one the event parses but has no start.
    EXPECT_FALSE(times("DTSTART:20250310t090000")->startAt);
    // The earlier 02:30 is still summer time at +02:00, hence 00:30 UTC. The later one would be
    // 01:30 UTC.
    EXPECT_EQ(times("DTSTART;TZID=\"Europe/Berlin\":20251026T023000")->startAt,
              utc(2025, 10, 26, 0, 30));  // occurs twice: the earlier
    // A zone name that looks like a path is handled like any unknown name: the time is read in the
    // machine's zone.
    EXPECT_EQ(times("DTSTART;TZID=../../../../etc/passwd:20250310T090000")->startAt,
              timeutil::fromLocalCivil({2025, 3, 10, 9, 0, 0}));
    // Eight digits make a date even without VALUE=DATE.
    EXPECT_EQ(times("DTSTART:20250601")->allDay, true);
    EXPECT_EQ(times("SEQUENCE:abc")->sequence, 0);
    // Twenty digits exceed 64 bits, so the number stops at the largest value instead of wrapping
    // round.
    EXPECT_EQ(times("SEQUENCE:99999999999999999999")->sequence, std::numeric_limits<int64_t>::max());

    // The colon inside the quoted parameter must not be taken for the start of the value.
    auto alt = ics::parseCalendar(
        calendar("UID:u\r\nDESCRIPTION;ALTREP=\"cid:part1.0001@example.com\":text\r\nSUMMARY:s\r\n"), "");
    ASSERT_TRUE(alt);
    EXPECT_EQ(alt->description, "text");

    // The byte c3 opens a two-byte UTF-8 character that never comes. It is replaced by U+FFFD,
    // which is ef bf bd in UTF-8, and the rest of the text survives.
    auto broken = ics::parseCalendar(calendar("UID:u\r\nSUMMARY:caf\xc3\r\n"), "");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->summary, "caf\xef\xbf\xbd");
}

TEST(IcsReader, EndWithoutDtendFollowsDurationOrTheStart) {
    struct Case {
        std::string name, lines;
        std::optional<sys_seconds> end;
        std::optional<models::CivilDate> endDate;
    };
    // P1W2DT15S is nine days and 15 seconds, so 10 March 09:00 becomes 19 March 09:00:15. P1H is
    // malformed because hours need a T before them. DURATION may precede DTSTART, so the end can
    // be worked out only when both are known.
    const std::vector<Case> cases = {
        {"duration on a date-time", "DTSTART:20250310T090000Z\r\nDURATION:PT1H30M\r\n", utc(2025, 3, 10, 10, 30), {}},
        {"weeks, days and seconds",
         "DTSTART:20250310T090000Z\r\nDURATION:P1W2DT15S\r\n",
         utc(2025, 3, 19, 9) + seconds{15},
         {}},
        {"duration before the start", "DURATION:P1D\r\nDTSTART:20250310T090000Z\r\n", utc(2025, 3, 11, 9), {}},
        {"DTEND wins over DURATION",
         "DTSTART:20250310T090000Z\r\nDURATION:PT5H\r\nDTEND:20250310T093000Z\r\n",
         utc(2025, 3, 10, 9, 30),
         {}},
        {"days of a date", "DTSTART;VALUE=DATE:20250601\r\nDURATION:P2D\r\n", localMidnight(2025, 6, 3),
         models::CivilDate{2025, 6, 3}},
        {"a date alone lasts one day", "DTSTART;VALUE=DATE:20251231\r\n", localMidnight(2026, 1, 1),
         models::CivilDate{2026, 1, 1}},
        {"a date-time alone ends when it starts", "DTSTART:20250310T090000Z\r\n", utc(2025, 3, 10, 9), {}},
        {"a malformed duration is ignored", "DTSTART:20250310T090000Z\r\nDURATION:P1H\r\n", utc(2025, 3, 10, 9), {}},
        {"a negative duration is ignored", "DTSTART:20250310T090000Z\r\nDURATION:-PT1H\r\n", utc(2025, 3, 10, 9), {}},
        {"no start, no end", "UID:u\r\nDURATION:PT1H\r\n", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = ics::parseCalendar(calendar(c.lines), "");
        ASSERT_TRUE(e) << e.error().message;
        EXPECT_EQ(e->endAt, c.end);
        // An end date is set only for all-day events; for timed ones it must stay empty.
        EXPECT_EQ(e->endDate, c.endDate);
    }
}

TEST(IcsText, UnfoldAndContentLines) {
    // A line break followed by one blank or tab is removed, and further blanks belong to the text,
    // which gives "A:1 xY". A lone CR also ends a line. The last piece continues the empty line
    // before it, so "c" stands alone and is not joined to B:2.
    EXPECT_EQ(ics::unfold("A:1\r\n  x\r\n\tY\rB:2\n\n c"), (std::vector<std::string>{"A:1 xY", "B:2", "c"}));
    // The first line has nothing to continue, so its leading blank stays.
    EXPECT_EQ(ics::unfold(" lead\r\nA:b"), (std::vector<std::string>{" lead", "A:b"}));
    // Separators inside quotes do not split, names are trimmed and put in capitals, and the
    // parameter without an equals sign does not disturb the rest. The value begins at the first
    // colon outside quotes and may contain more.
    auto line = ics::parseProperty(R"(attendee;cn="A;B:C";role = chair ;junk:mailto:x@y)");
    EXPECT_EQ(line.name, "ATTENDEE");
    EXPECT_EQ(line.params.at("CN"), "A;B:C");
    EXPECT_EQ(line.params.at("ROLE"), "chair");
    EXPECT_EQ(line.value, "mailto:x@y");
    // Without a colon the whole trimmed line becomes the name.
    EXPECT_EQ(ics::parseProperty("  noColon ").name, "NOCOLON");
}

// A vendor prefix before a known zone name is accepted, and Windows names map to IANA ones, with
// the daylight form leading to the same kind of zone. A relative path is refused even though it
// ends in a valid name.
TEST(IcsZones, TZIDsResolveByIndexNotPath) {
    struct Case {
        std::string tzid;
        std::optional<std::string> iana;
    };
    for (const auto& c :
         std::vector<Case>{{"Europe/Berlin", "Europe/Berlin"},
                           {"W. Europe Standard Time", "Europe/Berlin"},
                           {"Eastern Daylight Time", "America/New_York"},
                           {"Tasmania Standard Time", "Australia/Hobart"},
                           {"/mozilla.org/20050126_1/America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires"},
                           {"/softwarestudio.org/Tzfile/Asia/Tokyo", "Asia/Tokyo"},
                           {"../zoneinfo/Europe/Berlin", std::nullopt},
                           {"/etc/localtime", std::nullopt},
                           {"Customized Time Zone", std::nullopt}})
        EXPECT_EQ(ics::resolveTZID(c.tzid), c.iana) << c.tzid;
}

}  // namespace
}  // namespace quillmar::test
