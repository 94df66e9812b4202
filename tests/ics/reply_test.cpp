/*
 * Turns a sample invitation into reply text with buildReply and checks it both as raw bytes and by
 * reading it back. Two parsers do the reading, parseCalendar and libical, so a mistake shared by
 * our writer and our reader still shows in the second. invitation() returns a fresh event on each
 * call, and a test changes its own copy before building. Line folding is checked apart from the
 * replies, on strings with known octet counts.
 */
#include "ics/reply.h"
#include "ics/reader.h"

#include <gtest/gtest.h>
#include <libical/ical.h>

#include <memory>

namespace quillmar::test {
namespace {

using namespace std::chrono;

sys_seconds utc(int y, unsigned m, unsigned d, int h = 0, int min = 0) {
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min};
}

// The summary holds the characters that iCalendar TEXT must escape: comma, semicolon, backslash
// and line break. The organizer name holds double quotes, which a quoted parameter value cannot
// contain, so the first test expects apostrophes in their place.
models::Event invitation() {
    models::Event e;
    e.uid = "uid-1@example.com";
    e.sequence = 4;
    e.summary = "Plan, budget; review \\ all\nday";
    e.location = "Raum Ölberg";
    e.organizerEmail = "olga@example.com";
    e.organizerName = "Olga \"The Boss\" Org";
    e.startAt = utc(2025, 3, 10, 9);
    e.endAt = utc(2025, 3, 10, 10);
    e.recurrenceID = "20250310T090000Z";
    return e;
}

// A missing property gives an empty string, the same as an empty value. libical keeps the returned
// text in memory it manages itself, so it is copied into a std::string.
std::string property(icalcomponent* event, icalproperty_kind kind) {
    icalproperty* p = icalcomponent_get_first_property(event, kind);
    return p ? icalproperty_get_value_as_string(p) : "";
}

TEST(IcsReply, ReadsBackTheSameThroughOurReaderAndLibical) {
    auto text = ics::buildReply(invitation(), "ann@example.com", "tentative", utc(2025, 3, 1, 12));
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_TRUE(text->ends_with("END:VCALENDAR\r\n"));
    EXPECT_NE(text->find("ORGANIZER;CN=\"Olga 'The Boss' Org\":mailto:olga@example.com\r\n"), std::string::npos);
    EXPECT_NE(text->find("SUMMARY:Plan\\, budget\\; review \\\\ all\\nday\r\n"), std::string::npos);

    auto ours = ics::parseCalendar(*text, "");
    ASSERT_TRUE(ours) << ours.error().message;
    EXPECT_EQ(ours->method, "REPLY");
    EXPECT_EQ(ours->uid, "uid-1@example.com");
    EXPECT_EQ(ours->summary, invitation().summary);
    EXPECT_EQ(ours->startAt, utc(2025, 3, 10, 9));
    EXPECT_EQ(ours->endAt, utc(2025, 3, 10, 10));
    ASSERT_EQ(ours->attendees.size(), 1u);
    EXPECT_EQ(ours->attendees[0].email, "ann@example.com");
    EXPECT_EQ(ours->attendees[0].partStat, "TENTATIVE");

    // The component owns its whole tree: ev, att and ps below are borrowed pointers, valid while
    // cal lives.
    std::unique_ptr<icalcomponent, void (*)(icalcomponent*)> cal(icalparser_parse_string(text->c_str()),
                                                                 icalcomponent_free);
    ASSERT_TRUE(cal);
    icalcomponent* ev = icalcomponent_get_first_component(cal.get(), ICAL_VEVENT_COMPONENT);
    ASSERT_TRUE(ev);
    EXPECT_STREQ(icalcomponent_get_uid(ev), "uid-1@example.com");
    EXPECT_EQ(icaltime_as_timet(icalcomponent_get_dtstart(ev)), system_clock::to_time_t(utc(2025, 3, 10, 9)));
    EXPECT_EQ(icaltime_as_timet(icalcomponent_get_dtend(ev)), system_clock::to_time_t(utc(2025, 3, 10, 10)));
    icalproperty* att = icalcomponent_get_first_property(ev, ICAL_ATTENDEE_PROPERTY);
    ASSERT_TRUE(att);
    EXPECT_STREQ(icalproperty_get_attendee(att), "mailto:ann@example.com");
    icalparameter* ps = icalproperty_get_first_parameter(att, ICAL_PARTSTAT_PARAMETER);
    ASSERT_TRUE(ps);
    EXPECT_EQ(icalparameter_get_partstat(ps), ICAL_PARTSTAT_TENTATIVE);
    EXPECT_EQ(property(ev, ICAL_LOCATION_PROPERTY), "Raum Ölberg");
}

TEST(IcsReply, AllDayInvitationsAreAnsweredWithTheirDates) {
    models::Event e = invitation();
    e.allDay = true;
    e.startDate = models::CivilDate{2025, 6, 1};
    e.endDate = models::CivilDate{2025, 6, 3};
    e.startAt = utc(2025, 5, 31, 22);  // local midnight somewhere east of UTC
    auto text = ics::buildReply(e, "ann@example.com", "accepted", utc(2025, 3, 1));
    ASSERT_TRUE(text) << text.error().message;
    // startAt falls on 31 May in UTC, so a date derived from it would read 20250531; 20250601 has
    // to come from startDate. A date-only DTEND is exclusive in iCalendar, so 20250603 closes an
    // event covering 1 and 2 June.
    EXPECT_NE(text->find("DTSTART;VALUE=DATE:20250601\r\nDTEND;VALUE=DATE:20250603\r\n"), std::string::npos);
    auto back = ics::parseCalendar(*text, "");
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->allDay);
    EXPECT_EQ(back->startDate, e.startDate);
}

TEST(IcsReply, OptionalLinesAndRefusedAddresses) {
    models::Event e = invitation();
    e.organizerName.clear();
    e.endAt.reset();
    e.location.clear();
    e.recurrenceID.clear();
    // The line break in the UID must not begin a new content line. The check below looks for
    // ATTENDEE right after a CRLF, so the same words may still stand inside the UID's value.
    e.uid = "u\r\nATTENDEE:mailto:evil@example.com";
    auto text = ics::buildReply(e, "ann@example.com", "declined", utc(2025, 3, 1));
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_NE(text->find("\r\nORGANIZER:mailto:olga@example.com\r\n"), std::string::npos);
    EXPECT_NE(text->find("PARTSTAT=DECLINED;RSVP=FALSE:mailto:ann@example.com"), std::string::npos);
    for (const char* absent : {"DTEND", "LOCATION", "RECURRENCE-ID", "\r\nATTENDEE:mailto:evil"})
        EXPECT_EQ(text->find(absent), std::string::npos) << absent;

    // The other fields of e were accepted by the build above, so a refusal here comes from the
    // organizer address.
    for (const char* bad :
         {"a@example.com, b@example.com", "Olga <olga@example.com>", "", "no-at-sign", "olga@example.com\r\nBCC:x@y"}) {
        e.organizerEmail = bad;
        EXPECT_FALSE(ics::buildReply(e, "ann@example.com", "accepted", utc(2025, 3, 1))) << bad;
    }
}

TEST(IcsReply, FoldsAt75OctetsWithoutSplittingACharacter) {
    // The name and colon take 8 octets, so 67 more make 75, which still fits on one line. One
    // octet more moves to a continuation line.
    std::string exact = "SUMMARY:" + std::string(67, 'x');
    ASSERT_EQ(exact.size(), 75u);
    EXPECT_EQ(ics::foldLine(exact), exact);
    EXPECT_EQ(ics::foldLine(exact + "y"), exact + "\r\n y");

    std::string wide = "SUMMARY:" + std::string(66, 'x') + "ä" + std::string(200, 'z');  // ä spans octets 75-76
    std::string folded = ics::foldLine(wide);
    size_t first = folded.find("\r\n");
    // 8 + 66 = 74 octets stand before the ä. Its second octet would be the 76th, so the whole
    // character moves down and the first line ends one octet short of the limit.
    EXPECT_EQ(first, 74u);
    size_t pos = 0;
    while ((pos = folded.find("\r\n ", pos)) != std::string::npos) {
        size_t next = folded.find("\r\n", pos + 3);
        // Taking off 2 drops the CRLF but keeps the folding space, which counts towards the 75
        // octets.
        size_t len = (next == std::string::npos ? folded.size() : next) - pos - 2;
        EXPECT_LE(len, 75u);
        // Top bits 10 mark a UTF-8 continuation byte; pos + 3 is the first octet after the folding
        // space.
        EXPECT_NE(static_cast<unsigned char>(folded[pos + 3]) & 0xC0, 0x80) << "a line starts inside a character";
        pos += 3;
    }
    std::string joined;
    for (size_t i = 0; i < folded.size(); ++i) {
        if (folded.compare(i, 3, "\r\n ") == 0) {
            // Together with the loop's own ++i this skips the three octets CR, LF and space.
            i += 2;
            continue;
        }
        joined += folded[i];
    }
    EXPECT_EQ(joined, wide);
    EXPECT_EQ(ics::icsDateTime(utc(2025, 1, 2, 3, 4)), "20250102T030400Z");
}

}  // namespace
}  // namespace quillmar::test
