/*
 * Builds the text of a reply from an event. buildReply cleans the organizer and attendee, refuses
 * to go on unless both pass isSingleAddress, and then writes the properties top to bottom through
 * one local lambda that folds a line and ends it with CR LF. Text copied from the event goes
 * through withoutControls, directly or by way of escapeReplyText, so a line break inside a value
 * cannot begin another property. Dates take one of two forms, plain days or UTC instants,
 * depending on whether the event is all-day.
 */
#include "ics/reply.h"

#include "ics/text.h"
#include "platform/mime/utf8.h"

#include <date/date.h>
#include <fmt/format.h>

namespace quillmar::ics {
namespace {

// Control characters (and DEL) cannot stand in a content line: a copied
// value must not start a property of its own.
std::string withoutControls(std::string_view text, bool keepLineFeeds) {
    // Repair comes first so that the loop can work byte by byte: in valid UTF-8 the bytes of a
    // multi-byte character are 0x80 or above and match neither test.
    std::string valid = mime::toValidUtf8(text);
    std::string out;
    out.reserve(valid.size());
    for (char c : valid) {
        auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && !(keepLineFeeds && c == '\n')) || u == 0x7f) continue;
        out += c;
    }
    return out;
}

// One addr-spec: local@domain with no blanks, brackets, quotes, commas or
// semicolons that would make it a list or a display form.
bool isSingleAddress(std::string_view a) {
    if (a.empty() || a.size() > 320) return false;
    size_t at = a.find('@');
    // Refuses an empty local part (@b), an empty domain (a@) and a second at sign (a@b@c).
    if (at == 0 || at == std::string_view::npos || at + 1 == a.size() || a.find('@', at + 1) != std::string_view::npos)
        return false;
    for (char c : a) {
        auto u = static_cast<unsigned char>(c);
        // The unsigned value matters: bytes from 0x80 up would be negative in a signed char and
        // fail as blanks, while here non-ASCII addresses pass.
        if (u <= 0x20 || u == 0x7f || c == '<' || c == '>' || c == ',' || c == ';' || c == '"' || c == '(' ||
            c == ')' || c == ':' || c == '\\' || c == '[' || c == ']')
            return false;
    }
    return true;
}

std::string icsDate(const models::CivilDate& d) { return fmt::format("{:04}{:02}{:02}", d.year, d.month, d.day); }

}  // namespace

std::string icsDateTime(std::chrono::sys_seconds t) {
    // floor rounds down before 1970 too, so the time of day is not negative: one second before the
    // epoch gives 19691231T235959Z.
    auto days = std::chrono::floor<date::days>(t);
    date::year_month_day ymd{days};
    date::hh_mm_ss<std::chrono::seconds> hms{t - days};
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Line feeds survive the first step because escapeText writes them as a backslash and n; a CR LF
// pair thus ends up as one escaped line break.
std::string escapeReplyText(std::string_view text) { return escapeText(withoutControls(text, true)); }

// Continuation lines begin with a space that counts towards their 75 octets, so they take 74
// octets of content. A line of 200 ASCII characters becomes pieces of 75, 74 and 51.
std::string foldLine(std::string_view line) {
    if (line.size() <= 75) return std::string(line);
    std::string out;
    size_t limit = 75;
    while (line.size() > limit) {
        // The cut moves back while it points at a continuation byte (10xxxxxx). If a three-byte
        // character starts at octet 74, the cut goes from 75 to 74 and the character moves whole
        // to the next line.
        size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        // A run made up of continuation bytes would bring the cut to zero and the loop would not
        // advance, so such input is split at the limit.
        if (cut == 0) cut = limit;
        out.append(line.substr(0, cut));
        out.append("\r\n ");
        line.remove_prefix(cut);
        limit = 74;
    }
    out.append(line);
    return out;
}

Result<std::string> buildReply(const models::Event& event, std::string_view attendee, std::string_view partStat,
                               std::chrono::sys_seconds now) {
    // The address checks below run on the cleaned text, which is the same text that is written
    // out.
    const std::string organizer = withoutControls(trim(event.organizerEmail), false);
    const std::string who = withoutControls(trim(attendee), false);
    if (!isSingleAddress(organizer)) return fail("invitation reply: the organizer is not one address");
    if (!isSingleAddress(who)) return fail("invitation reply: the attendee is not one address");

    std::string out;
    auto line = [&](const std::string& l) {
        out += foldLine(l);
        out += "\r\n";
    };
    line("BEGIN:VCALENDAR");
    line("METHOD:REPLY");
    line("PRODID:-//Quillmar//Invites//EN");
    line("VERSION:2.0");
    line("CALSCALE:GREGORIAN");
    line("BEGIN:VEVENT");
    line("ATTENDEE;PARTSTAT=" + upper(withoutControls(partStat, false)) + ";RSVP=FALSE:mailto:" + who);
    std::string org = "ORGANIZER";
    std::string name = withoutControls(event.organizerName, false);
    if (!name.empty()) {
        // The name stands between double quotes, so a quote inside it would end the parameter
        // early; it becomes an apostrophe.
        for (char& c : name)
            if (c == '"') c = '\'';
        org += ";CN=\"" + name + "\"";
    }
    line(org + ":mailto:" + organizer);
    // An all-day invitation is answered with its own days: its local midnight
    // in UTC can fall on another date.
    if (event.allDay && event.startDate) {
        line("DTSTART;VALUE=DATE:" + icsDate(*event.startDate));
        if (event.endDate) line("DTEND;VALUE=DATE:" + icsDate(*event.endDate));
    } else {
        // Also reached by an all-day event that has no start date. Without a start instant the
        // line reads 00010101T000000Z, so DTSTART is present in both branches.
        line("DTSTART:" +
             icsDateTime(event.startAt.value_or(std::chrono::sys_seconds{date::sys_days{date::year{1} / 1 / 1}})));
        if (event.endAt) line("DTEND:" + icsDateTime(*event.endAt));
    }
    line("DTSTAMP:" + icsDateTime(now));
    line("SEQUENCE:" + std::to_string(event.sequence));
    line("SUMMARY:" + escapeReplyText(event.summary));
    if (!event.location.empty()) line("LOCATION:" + escapeReplyText(event.location));
    line("UID:" + withoutControls(event.uid, false));
    if (std::string rid = withoutControls(event.recurrenceID, false); !rid.empty()) line("RECURRENCE-ID:" + rid);
    line("END:VEVENT");
    line("END:VCALENDAR");
    return out;
}

}  // namespace quillmar::ics
