// date.h's reader of seconds (%S) sets a local on every path that matters,
// which GCC cannot follow once it is inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "services/calendar.h"

#include "db/calendars.h"
#include "db/users.h"
#include "platform/log.h"
#include "platform/timeutil.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <charconv>
#include <sstream>
#include <tuple>

namespace quillmar::services {
namespace {

using namespace std::chrono;

// What the account may do with one calendar it can see.
struct Access {
    // For an owner the share stays default-made, and the rights below never depend on it.
    bool owner = false;
    models::CalendarShare share;  // the account's share when it is no owner

    bool mayCreate() const { return owner || share.canCreate; }
    bool mayUpdate() const { return owner || share.canUpdate; }
    bool mayDelete() const { return owner || share.canDelete; }
};

// None when the calendar does not exist or is neither the account's nor shared with it.
Result<std::optional<Access>> accessTo(sql::Queryable& db, const std::string& account, int64_t calendarID) {
    // A failed query returns as an error, kept apart from the empty result that callers turn into
    // "not found".
    QM_TRY_ASSIGN(auto owner, db::getCalendarOwner(db, calendarID));
    if (!owner) return std::optional<Access>{};
    if (*owner == account) return std::optional<Access>{Access{true, {}}};
    // Shares are read only for a non-owner, and the address must match exactly.
    QM_TRY_ASSIGN(auto shares, db::getCalendarShares(db, calendarID));
    for (auto& s : shares)
        if (s.sharedWithEmail == account) return std::optional<Access>{Access{false, std::move(s)}};
    return std::optional<Access>{};
}

// The column widths of the event and calendar tables, in characters.
constexpr size_t kMaxTitle = 512, kMaxLocation = 512, kMaxCalendarName = 255;

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx: "é" is the
// bytes C3 A9 and counts as 1. A plain size() would refuse non-English texts that fit the column.
size_t characters(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Runs before anything is written, so that an overlong text gets a clear Invalid answer. The
// description has no limit here.
Result<void> checkEventTexts(const EventInput& in) {
    if (in.title.empty()) return fail("Title required", ErrorKind::Invalid);
    if (characters(in.title) > kMaxTitle) return fail("Title is too long", ErrorKind::Invalid);
    if (characters(in.location) > kMaxLocation) return fail("Location is too long", ErrorKind::Invalid);
    return {};
}

// Always gives a usable zone: locate_zone throws on an unknown name, and the fallback is then UTC.
// An empty name means the machine's zone.
const date::time_zone* zoneNamed(const std::string& name) {
    try {
        return date::locate_zone(name.empty() ? timeutil::localZoneName() : name);
    } catch (...) {
        return date::locate_zone("UTC");
    }
}

// In Berlin, 02:30 on the spring change day does not exist and becomes the moment of the change,
// 01:00 UTC. On the autumn change day 02:30 comes twice and the first is taken, 00:30 UTC.
sys_seconds localToUtc(const date::time_zone* zone, date::local_seconds t) {
    // A wall time in a gap or overlap takes the earlier instant.
    return floor<seconds>(zone->to_sys(t, date::choose::earliest));
}

// The next local midnight after `t`, counted in calendar days, so that a day
// of 23 or 25 hours still ends at its own midnight.
sys_seconds nextLocalMidnight(const date::time_zone* zone, sys_seconds t) {
    auto local = zone->to_local(t);
    auto day = date::floor<date::days>(local);
    // The day is added to the local date before converting back. Adding 24 hours to the UTC
    // instant would land at 01:00 after a day of 23 hours.
    return localToUtc(zone, date::local_seconds{day + date::days{1}});
}

// Writes the same form that isTimeBound accepts, in UTC and without a fraction, as sys_seconds
// carries none.
std::string storeBound(sys_seconds t) { return date::format("%Y-%m-%d %H:%M:%S", t); }

// A store bound: UTC "YYYY-MM-DD HH:MM:SS" or RFC 3339.
bool isTimeBound(const std::string& text) {
    if (timeutil::parseRfc3339(text)) return true;
    std::istringstream in(text);
    sys_seconds t;
    in >> date::parse("%Y-%m-%d %H:%M:%S", t);
    // Parsing stops where the form ends, so the peek is what refuses trailing text such as
    // "2024-03-01 00:00:00x".
    return !in.fail() && in.peek() == std::char_traits<char>::eof();
}

// The whole text must be a number: "12" gives 12 and "-3" gives -3, while "12a", " 3", an empty
// text and a value too large for int all give 0.
int leadingNumber(const std::string& text) {
    int n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || ptr != text.data() + text.size()) return 0;
    return n;
}

// The first and last second of a month counted from January of `y`; months
// beyond 1-12 roll into the neighbouring years.
std::pair<sys_seconds, sys_seconds> monthBounds(int y, int m) {
    // Adding months carries into the year: 2024 with month 13 is January 2025, and with month 0 it
    // is December 2023. The latter is what a month text that leadingNumber cannot read leads to.
    auto ym = date::year{y} / date::month{1} + date::months{m - 1};
    auto first = date::sys_days{ym / date::day{1}};
    // Stepping back one second from the next month's start avoids knowing the month's length:
    // February 2024 runs from 2024-02-01 00:00:00 to 2024-02-29 23:59:59. Both bounds are UTC.
    auto next = date::sys_days{(ym + date::months{1}) / date::day{1}};
    return {sys_seconds{first}, sys_seconds{next} - seconds{1}};
}

// The local year and month of an instant.
std::pair<int, int> localMonth(const date::time_zone* zone, sys_seconds t) {
    // The zone decides the month near its edges: 2024-03-31 23:30 UTC is already 1 April in
    // Berlin.
    date::year_month_day ymd{date::floor<date::days>(zone->to_local(t))};
    return {int(ymd.year()), int(unsigned(ymd.month()))};
}

}  // namespace

bool isCalendarColor(std::string_view color) {
    // The length test comes first, so color[0] is never read from an empty text. The short form
    // "#fff" is refused.
    if (color.size() != 7 || color[0] != '#') return false;
    for (char c : color.substr(1))
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::pair<std::string, std::string> eventWindow(const EventWindowQuery& q, system_clock::time_point now,
                                                const std::string& zone) {
    // Given bounds are passed on unchecked, and events() validates them. A single bound is ignored
    // and the month is used instead.
    if (!q.start.empty() && !q.end.empty()) return {q.start, q.end};
    int y = 0, m = 0;
    // Year and month count only together; one alone falls back to the current month.
    if (q.year && q.month) {
        y = leadingNumber(*q.year);
        m = leadingNumber(*q.month);
    } else {
        std::tie(y, m) = localMonth(zoneNamed(zone), floor<seconds>(now));
    }
    auto [from, to] = monthBounds(y, m);
    return {storeBound(from), storeBound(to)};
}

CalendarService::CalendarService(Context ctx, std::string zone) : ctx_(ctx), zone_(std::move(zone)) {}

Result<std::optional<sys_seconds>> CalendarService::parseEventTime(std::string_view text) const {
    if (text.empty()) return std::optional<sys_seconds>{};
    // A time with its offset, or in UTC, names its instant whatever this
    // server's zone: a page in another zone sends its times so.
    if (auto at = timeutil::parseRfc3339(text)) return std::optional<sys_seconds>{*at};
    // A date-time field, a date field, then the stored form, in the service's
    // zone; each must read the whole text.
    for (const char* form : {"%Y-%m-%dT%H:%M", "%Y-%m-%d", "%Y-%m-%d %H:%M:%S"}) {
        // Each form needs a fresh stream, because a failed parse leaves its fail bit set and its
        // position moved.
        std::istringstream in{std::string(text)};
        date::local_seconds local;
        in >> date::parse(form, local);
        // For "2024-05-01 10:00:00" the date form reads the day and leaves the time over, so the
        // loop goes on to the third form. A date alone reads as midnight.
        if (in.fail() || in.peek() != std::char_traits<char>::eof()) continue;
        return std::optional<sys_seconds>{localToUtc(zoneNamed(zone_), local)};
    }
    return fail("not a time", ErrorKind::Invalid);
}

// Turns the editor's texts into a checked pair of instants. A parse result has two layers: the
// outer one fails on bad text, the inner one is empty when the field was left blank.
Result<CalendarService::Times> CalendarService::eventTimes(const EventInput& in) const {
    auto start = parseEventTime(in.startAt);
    if (!start) return fail("Invalid start time: " + in.startAt, ErrorKind::Invalid);
    auto end = parseEventTime(in.endAt);
    if (!end) return fail("Invalid end time: " + in.endAt, ErrorKind::Invalid);
    const auto* zone = zoneNamed(zone_);
    Times t;
    if (in.allDay) {
        // All-day events run from local midnight to local midnight.
        auto today = floor<seconds>(ctx_.now());
        // Cuts an instant down to the midnight of its local day. A UTC midnight would put the
        // event on the wrong day in other zones.
        auto day = [&](sys_seconds at) {
            return localToUtc(zone, date::local_seconds{date::floor<date::days>(zone->to_local(at))});
        };
        // An all-day event without a start falls on today, unlike a timed one, which must have a
        // start.
        t.start = day(start->value_or(today));
        t.end = *end ? day(**end) : t.start;
        // The order is compared after cutting to days, so an end earlier on the same day is
        // accepted.
        if (t.end < t.start) return fail("The end is before the start", ErrorKind::Invalid);
        // An event needs some length: start and end both on 1 May give an end at midnight on 2
        // May. An end on 3 May keeps its own midnight.
        if (t.end == t.start) t.end = nextLocalMidnight(zone, t.start);
        return t;
    }
    if (!*start) return fail("Start time required", ErrorKind::Invalid);
    t.start = **start;
    // Without an end the event lasts one hour. An end equal to the start is accepted as given.
    t.end = *end ? **end : t.start + hours{1};
    if (t.end < t.start) return fail("The end is before the start", ErrorKind::Invalid);
    return t;
}

Result<std::vector<models::Calendar>> CalendarService::calendars(const std::string& account) {
    return db::getCalendars(ctx_.db, account);
}

Result<EventListing> CalendarService::events(const std::string& account, const EventWindowQuery& q) {
    auto [from, to] = eventWindow(q, ctx_.now(), zone_);
    // Bounds from the query arrive here as the caller wrote them, so a malformed one is refused
    // before the database sees it.
    if (!isTimeBound(from) || !isTimeBound(to)) return fail("Invalid time window", ErrorKind::Invalid);
    EventListing out;
    QM_TRY_ASSIGN(out.events, db::getCalendarEvents(ctx_.db, account, from, to));
    // A failed calendar list does not fail the answer: the events already read are kept and the
    // error text travels beside them.
    if (auto c = db::getCalendars(ctx_.db, account)) out.calendars = std::move(*c);
    else out.calendarsError = c.error().message;
    return out;
}

Result<std::vector<models::CalendarEvent>> CalendarService::pageEvents(const std::string& account) {
    auto [y, m] = localMonth(zoneNamed(zone_), floor<seconds>(ctx_.now()));
    auto [from, to] = monthBounds(y, m);
    // For May this reads from 24 April 00:00:00 to 7 June 23:59:59. The month is chosen by local
    // time, but its bounds are UTC.
    return db::getCalendarEvents(ctx_.db, account, storeBound(from - days{7}), storeBound(to + days{7}));
}

Result<int64_t> CalendarService::createEvent(const std::string& account, const EventInput& in) {
    QM_TRY(checkEventTexts(in));
    QM_TRY_ASSIGN(auto access, accessTo(ctx_.db, account, in.calendarID));
    // A missing calendar and one not shared with the account get the same answer, so ids reveal
    // nothing.
    if (!access) return fail("Calendar not found", ErrorKind::NotFound);
    if (!access->mayCreate()) return fail("Not authorized", ErrorKind::Forbidden);
    QM_TRY_ASSIGN(auto times, eventTimes(in));
    QM_TRY_ASSIGN(auto id, db::createCalendarEvent(
                               ctx_.db, in.calendarID,
                               {in.title, in.description, in.location, in.allDay, times.start, times.end}, account));
    // Reached only after the insert succeeded, since the macros above return on an error. A failed
    // owner lookup in the announcement is only logged and does not affect the result.
    announce(in.calendarID, "create");
    return id;
}

Result<void> CalendarService::updateEvent(const std::string& account, int64_t eventID, const EventInput& in) {
    // The rights are judged on the calendar the store has for the event, not on the one the caller
    // sends, which could be a calendar where the caller has more rights.
    QM_TRY_ASSIGN(auto current, db::getCalendarIDForEvent(ctx_.db, eventID));
    if (!current) return fail("Event not found", ErrorKind::NotFound);
    QM_TRY_ASSIGN(auto access, accessTo(ctx_.db, account, *current));
    if (!access) return fail("Event not found", ErrorKind::NotFound);
    if (!access->mayUpdate()) return fail("Not authorized", ErrorKind::Forbidden);
    // Texts are checked after the rights, so an account without them gets the same refusal
    // whatever it sends.
    QM_TRY(checkEventTexts(in));
    // A zero calendar id means the event stays where it is.
    const int64_t target = in.calendarID ? in.calendarID : *current;
    // A move takes the event out of its calendar and adds it to another:
    // the update right alone does neither.
    if (target != *current) {
        // Moving from calendar 4 to 9 needs update and delete on 4 and create on 9. All of it is
        // checked before the write, so a refused move changes nothing.
        if (!access->mayDelete()) return fail("Not authorized", ErrorKind::Forbidden);
        QM_TRY_ASSIGN(auto to, accessTo(ctx_.db, account, target));
        if (!to) return fail("Calendar not found", ErrorKind::NotFound);
        if (!to->mayCreate()) return fail("Not authorized", ErrorKind::Forbidden);
    }
    QM_TRY_ASSIGN(auto times, eventTimes(in));
    QM_TRY(db::updateCalendarEvent(ctx_.db, account, eventID, target,
                                   {in.title, in.description, in.location, in.allDay, times.start, times.end}));
    // After a move both calendars are announced, as they may be shared with different accounts.
    announce(*current, "update");
    if (target != *current) announce(target, "update");
    return {};
}

Result<void> CalendarService::deleteEvent(const std::string& account, int64_t eventID) {
    QM_TRY_ASSIGN(auto calendar, db::getCalendarIDForEvent(ctx_.db, eventID));
    // A foreign event is answered like a missing one: its id tells nothing.
    if (!calendar) return fail("Event not found", ErrorKind::NotFound);
    // The calendar id is read before the deletion, because both the rights check and the later
    // announcement need it and the event can no longer supply it afterwards.
    QM_TRY_ASSIGN(auto access, accessTo(ctx_.db, account, *calendar));
    if (!access) return fail("Event not found", ErrorKind::NotFound);
    if (!access->mayDelete()) return fail("Not authorized", ErrorKind::Forbidden);
    QM_TRY(db::deleteCalendarEvent(ctx_.db, account, eventID));
    announce(*calendar, "delete");
    return {};
}

Result<int64_t> CalendarService::createCalendar(const std::string& account, const std::string& name,
                                                std::string color) {
    if (name.empty()) return fail("Name required", ErrorKind::Invalid);
    if (characters(name) > kMaxCalendarName) return fail("Name is too long", ErrorKind::Invalid);
    // The default is filled in before the check, so only a colour the caller really gave can be
    // refused.
    if (color.empty()) color = kDefaultCalendarColor;
    if (!isCalendarColor(color)) return fail("Invalid color", ErrorKind::Invalid);
    auto id = db::createCalendar(ctx_.db, account, name, color);
    // Only a duplicate is reworded for the user; other errors go back unchanged.
    if (!id && id.error().is(ErrorKind::DuplicateKey))
        return fail(fmt::format("You already have a calendar named \"{}\"", name), ErrorKind::DuplicateKey);
    return id;
}

Result<void> CalendarService::deleteCalendar(const std::string& account, int64_t calendarID) {
    QM_TRY_ASSIGN(auto access, accessTo(ctx_.db, account, calendarID));
    if (!access) return fail("Calendar not found", ErrorKind::NotFound);
    // A share's delete right covers events, not the calendar itself, so mayDelete() is not the
    // test here.
    if (!access->owner) return fail("Not authorized", ErrorKind::Forbidden);
    return db::deleteCalendar(ctx_.db, account, calendarID);
}

Result<void> CalendarService::share(const std::string& account, const ShareInput& in) {
    if (in.calendarID == 0 || in.sharedWith.empty())
        return fail("Calendar ID and shared_with required", ErrorKind::Invalid);
    QM_TRY_ASSIGN(auto access, accessTo(ctx_.db, account, in.calendarID));
    if (!access) return fail("Calendar not found", ErrorKind::NotFound);
    if (!access->owner) return fail("Not authorized", ErrorKind::Forbidden);
    // The address is looked up as given, so that no share is made out to an account that does not
    // exist.
    QM_TRY_ASSIGN(auto user, db::getUser(ctx_.db, in.sharedWith));
    if (!user) return fail("No such user: " + in.sharedWith, ErrorKind::Invalid);
    return db::shareCalendar(ctx_.db, account, in.calendarID, in.sharedWith,
                             {in.canCreate, in.canRead, in.canUpdate, in.canDelete});
}

Result<void> CalendarService::unshare(const std::string& account, int64_t calendarID, const std::string& sharedWith) {
    QM_TRY_ASSIGN(auto access, accessTo(ctx_.db, account, calendarID));
    if (!access) return fail("Calendar not found", ErrorKind::NotFound);
    // The owner may end any share, while another account may only end its own, that is, leave the
    // calendar.
    if (!access->owner && sharedWith != account) return fail("Not authorized", ErrorKind::Forbidden);
    return db::unshareCalendar(ctx_.db, account, calendarID, sharedWith);
}

Result<CalendarShares> CalendarService::shares(const std::string& account, int64_t calendarID) {
    QM_TRY_ASSIGN(auto access, accessTo(ctx_.db, account, calendarID));
    if (!access) return fail("Calendar not found", ErrorKind::NotFound);
    if (!access->owner) return fail("Not authorized", ErrorKind::Forbidden);
    CalendarShares out;
    auto shares = db::getCalendarShares(ctx_.db, calendarID);
    // From here on a failed read is logged and shown as no shares; only the access checks above
    // return errors.
    if (!shares) {
        log::line("[calendar] shares of calendar {}: {}", calendarID, shares.error().message);
        return out;
    }
    // The user list is skipped when there is nothing shared, which saves a query.
    if (shares->empty()) return out;
    out.shares = std::move(*shares);
    QM_TRY_ASSIGN(out.users, sharableUsers(account));
    return out;
}

// Despite the Result type this never fails: a query error is logged and becomes an empty list, so
// shares() can always use it.
Result<std::vector<models::SharableUser>> CalendarService::sharableUsers(const std::string& account) {
    auto users = db::getSharableUsers(ctx_.db, account);
    if (!users) {
        log::line("[calendar] sharable users for {}: {}", account, users.error().message);
        return std::vector<models::SharableUser>{};
    }
    return users;
}

Result<void> CalendarService::updateSettings(const std::string& account, int64_t calendarID,
                                             const std::string& colorOverride, bool enabled) {
    if (calendarID == 0) return fail("Calendar ID required", ErrorKind::Invalid);
    // An empty override is let through to the store, while any other text must be a full colour.
    if (!colorOverride.empty() && !isCalendarColor(colorOverride)) return fail("Invalid color", ErrorKind::Invalid);
    QM_TRY_ASSIGN(auto access, accessTo(ctx_.db, account, calendarID));
    // Any access is enough, whatever the share's rights, because the settings are stored for this
    // account and not for everyone.
    if (!access) return fail("Calendar not found", ErrorKind::NotFound);
    return db::updateCalendarDisplaySettings(ctx_.db, calendarID, account, colorOverride, enabled);
}

void CalendarService::announce(int64_t calendarID, std::string_view action) {
    announceCalendarChange(ctx_.db, ctx_.events, calendarID, action);
}

void announceCalendarChange(sql::Queryable& db, sync::EventSink& events, int64_t calendarID, std::string_view action) {
    auto owner = db::getCalendarOwner(db, calendarID);
    // Covers two cases, a failed lookup and a calendar that is gone. Without an owner nobody is
    // told, not even those it is shared with.
    if (!owner || !*owner) {
        log::line("[calendar] Failed to get owner for calendar {}: {}", calendarID,
                  owner ? "no such calendar" : owner.error().message);
        return;
    }
    // The owner comes first and is skipped among the shares, so a share naming the owner does not
    // send the event twice. If the shares cannot be read, the owner is still told.
    std::vector<std::string> recipients{**owner};
    if (auto shares = db::getCalendarShares(db, calendarID))
        for (const auto& s : *shares)
            if (!s.sharedWithEmail.empty() && s.sharedWithEmail != **owner) recipients.push_back(s.sharedWithEmail);
    const nlohmann::json data{{"action", action}, {"calendar_id", calendarID}};
    for (const auto& r : recipients) events.publish(r, "calendar_event_changed", data);
    log::line("[calendar] Broadcast calendar_event_changed ({}) to {} users for calendar {}", action, recipients.size(),
              calendarID);
}

}  // namespace quillmar::services
