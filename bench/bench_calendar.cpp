// The events of one month for a user with 20,000 events over five years,
// through the calendars store, against the same statement run by raw sqlite3
// calls on the same file and index; then 10,000 invitations read by our
// iCalendar reader against libical's bare parse of the same texts.
#include "db/calendars.h"
#include "db/connect.h"
#include "db/handle.h"
#include "harness.h"
#include "ics/reader.h"
#include "raw_sqlite.h"

#include <libical/ical.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

// The owner's events only: generate writes a quarter as many again for the other user, so the
// table holds 20,000 + 5,000 = 25,000 rows.
constexpr int kEvents = 20000;
constexpr int kInvitations = 10000;
// An odd number, so that median picks a true middle value: index 4 of 9.
constexpr int kRounds = 9;
constexpr const char* kOwner = "alice@example.test";
// rawMonth binds the same bounds written out by hand in the stored form, with T and Z. A change of
// the month has to be made in both places, or the comparison in main stops the run.
constexpr const char* kFrom = "2024-03-01 00:00:00";
constexpr const char* kTo = "2024-03-31 23:59:59";

// Fixed-width UTC text, so that comparing two of these strings orders them by time: 1640995200
// gives "2022-01-01T00:00:00Z".
std::string utcText(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Fills a file whose tables db::connect has already made; main has to connect first, as nothing
// here creates a table.
void generate(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::die("open");
    auto exec = [&](const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) bench::die(sqlite3_errmsg(db));
    };
    exec("INSERT INTO users (email) VALUES ('alice@example.test'), ('bob@example.test')");
    // The insert loop binds the calendar ids 1, 2 and 3 as plain numbers, so it counts on an empty
    // table and on this order: Work, Home, Bob.
    exec(
        "INSERT INTO calendars (email, name) VALUES ('alice@example.test', 'Work'), "
        "('alice@example.test', 'Home'), ('bob@example.test', 'Bob')");
    // One transaction for all rows; without it each insert would be committed on its own.
    exec("BEGIN");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO calendar_events (calendar_id, title, start_at, end_at, created_by) "
                       "VALUES (?, ?, ?, ?, ?)",
                       -1, &ins, nullptr);
    // A fixed seed gives the same events on each run, so figures of different runs can be
    // compared.
    std::mt19937 rng(7);
    const std::time_t begin = 1640995200;  // 2022-01-01
    // 1,825 days, so starts fall between 2022-01-01 and 2026-12-30, with the measured month well
    // inside.
    const std::time_t span = 5L * 365 * 86400;
    for (int i = 0; i < kEvents + kEvents / 4; ++i) {
        bool alice = i < kEvents;
        std::time_t start = begin + std::time_t(rng() % span);
        // One to eight half hours, so an event lasts from 30 minutes to 4 hours and may run past
        // midnight or the month's end.
        std::time_t end = start + 1800 * std::time_t(1 + rng() % 8);
        std::string title = "Event " + std::to_string(i);
        std::string s = utcText(start), e = utcText(end);
        // The owner's events alternate between calendars 1 and 2 (event 0 in 1, event 1 in 2); the
        // other user's all go to 3.
        sqlite3_bind_int64(ins, 1, alice ? 1 + (i % 2) : 3);
        sqlite3_bind_text(ins, 2, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 3, s.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 4, e.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 5, alice ? kOwner : "bob@example.test", -1, SQLITE_STATIC);
        if (sqlite3_step(ins) != SQLITE_DONE) bench::die(sqlite3_errmsg(db));
        // A stepped statement refuses new bindings until it is reset.
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    exec("COMMIT");
    // Gathers the planner's statistics once the full data is committed and before main opens the
    // raw connection.
    exec("ANALYZE");
    sqlite3_close(db);
}

// Runs the prepared statement once and returns the ids in the order the statement yields them,
// which main compares with the store's order.
std::vector<int64_t> rawMonth(sqlite3* db, sqlite3_stmt* stmt) {
    std::vector<int64_t> ids;
    // The call before left the statement at its end. Reusing it keeps the cost of compiling the
    // SQL out of the raw side's times.
    sqlite3_reset(stmt);
    for (int i : {1, 2, 3}) sqlite3_bind_text(stmt, i, kOwner, -1, SQLITE_STATIC);
    // Parameter 4 takes the month's end, and 5 and 6 both take its start.
    sqlite3_bind_text(stmt, 4, "2024-03-31T23:59:59Z", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 5, "2024-03-01T00:00:00Z", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 6, "2024-03-01T00:00:00Z", -1, SQLITE_STATIC);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        ids.push_back(sqlite3_column_int64(stmt, 0));
        // The same cells a caller reads, copied out as the store does.
        for (int c = 1; c < 12; ++c) {
            // A NULL cell becomes an empty string. The pointer is valid only until the next step,
            // hence the copy.
            const unsigned char* text = sqlite3_column_text(stmt, c);
            std::string copy(text ? reinterpret_cast<const char*>(text) : "");
            (void)copy;
        }
    }
    // The loop also ends on an error, which would otherwise pass for a shorter and faster result.
    if (rc != SQLITE_DONE) bench::die(sqlite3_errmsg(db));
    return ids;
}

// The pool is dereferenced unchecked, so db::connect must have succeeded before this is called.
std::vector<int64_t> storeMonth() {
    auto events = quillmar::db::getCalendarEvents(*quillmar::db::poolIfConnected(), kOwner, kFrom, kTo);
    if (!events) bench::die(events.error().message);
    std::vector<int64_t> ids;
    for (const auto& e : *events) ids.push_back(e.id);
    return ids;
}

// Sorts its own copy, so the caller's order stays. The list must not be empty; an even count gives
// the upper of the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Mean time of one call in microseconds; the clock is read only around the whole loop, so short
// calls are not swamped by reading it.
template <class F>
double timeMicros(F&& f, int iterations) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) f();
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    return took.count() / iterations;
}

std::vector<std::string> invitations() {
    std::vector<std::string> out;
    std::mt19937 rng(11);
    // Both IANA and Windows zone names, so the texts carry either kind of TZID.
    const char* zones[] = {"Europe/Berlin", "W. Europe Standard Time", "America/New_York", "Pacific Standard Time"};
    for (int i = 0; i < kInvitations; ++i) {
        std::string uid = "uid-" + std::to_string(i) + "@example.test";
        char start[32];
        // Days stop at 28 so that each month has them, and minutes are 0, 15, 30 or 45:
        // "20250307T141500".
        std::snprintf(start, sizeof start, "2025%02u%02uT%02u%02u00", 1 + unsigned(rng() % 12),
                      1 + unsigned(rng() % 28), unsigned(rng() % 24), unsigned(rng() % 4) * 15);
        std::string zone = zones[rng() % 4];
        // Start and end carry the same time. In the folded DESCRIPTION the first space of the
        // second line belongs to the fold, and the second one is the space between the words.
        std::string text =
            "BEGIN:VCALENDAR\r\nPRODID:-//Bench//EN\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\n"
            "UID:" +
            uid + "\r\nSEQUENCE:" + std::to_string(rng() % 5) + "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART;TZID=" + zone +
            ":" + start + "\r\nDTEND;TZID=" + zone + ":" + start + "\r\nSUMMARY:Meeting number " + std::to_string(i) +
            " about the plan\\, the budget\r\n"
            "LOCATION:Room " +
            std::to_string(rng() % 100) +
            "\r\n"
            "DESCRIPTION:A longer description of the meeting that is folded over more than one line because it\r\n"
            "  is long\\, with escapes\\; and a line break\\nhere.\r\n"
            "ORGANIZER;CN=Olga Organizer:mailto:olga@example.test\r\n"
            "ATTENDEE;CN=\"Lee, Ann\";ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:ann@example.test\r\n"
            "ATTENDEE;CN=Bob;ROLE=OPT-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:bob@example.test\r\n"
            "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:Reminder\r\nEND:VALARM\r\n"
            "END:VEVENT\r\nEND:VCALENDAR\r\n";
        out.push_back(std::move(text));
    }
    return out;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    namespace fs = std::filesystem;
    // The process id keeps runs at the same time out of each other's folder.
    fs::path dir = fs::temp_directory_path() / ("qm-bench-calendar-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "calendar.db").string();

    quillmar::config::Config cfg;
    cfg.dbName = "sqlite";
    cfg.sqlitePath = path;
    if (auto r = quillmar::db::connect(cfg); !r) bench::die(r.error().message);
    generate(path);

    sqlite3* raw = nullptr;
    raw = bench::openLikeTheStore(path);
    sqlite3_stmt* stmt = nullptr;
    // The store's own statement, so both sides run the same query on the same index.
    const std::string eventsSQL(quillmar::db::calendarEventsStatement());
    if (sqlite3_prepare_v2(raw, eventsSQL.c_str(), -1, &stmt, nullptr) != SQLITE_OK) bench::die(sqlite3_errmsg(raw));

    // Compared before anything is timed: the same ids in the same order, or the times would be of
    // different work.
    auto ours = storeMonth();
    auto theirs = rawMonth(raw, stmt);
    if (ours != theirs) bench::die("the store and the raw statement return different events");
    std::printf("events in the month: %zu of %d\n", ours.size(), kEvents);

    std::vector<double> storeTimes, rawTimes;
    // Each round times both sides one after the other, so a slow spell of the machine tends to
    // touch both.
    for (int r = 0; r < kRounds; ++r) {
        storeTimes.push_back(timeMicros([] { (void)storeMonth(); }, 50));
        rawTimes.push_back(timeMicros([&] { (void)rawMonth(raw, stmt); }, 50));
    }
    double store = median(storeTimes), reference = median(rawTimes);
    std::printf("%-40s %12.2f us\n", "month through the store", store);
    std::printf("%-40s %12.2f us\n", "month through raw sqlite3", reference);
    // sqlite3_close refuses a connection that still has an unfinalized statement.
    sqlite3_finalize(stmt);
    sqlite3_close(raw);

    auto texts = invitations();
    // A sample of 11 texts: 0, 997, 1994 and so on up to 9970.
    for (size_t i = 0; i < texts.size(); i += 997) {
        auto e = quillmar::ics::parseCalendar(texts[i], "");
        icalcomponent* c = icalparser_parse_string(texts[i].c_str());
        icalcomponent* ev = c ? icalcomponent_get_first_component(c, ICAL_VEVENT_COMPONENT) : nullptr;
        const char* uid = ev ? icalcomponent_get_uid(ev) : nullptr;
        if (!e || !uid || e->uid != uid) bench::die("our reader and libical read different UIDs");
        // Freed only after the comparison, as uid points into the component.
        icalcomponent_free(c);
    }
    std::vector<double> readerTimes, libicalTimes;
    for (int r = 0; r < 5; ++r) {
        readerTimes.push_back(timeMicros(
            [&] {
                for (const auto& t : texts)
                    if (!quillmar::ics::parseCalendar(t, "")) bench::die("parse failed");
            },
            1));
        // Freeing the component is part of the time, as our reader's result is also destroyed
        // inside its loop.
        libicalTimes.push_back(timeMicros(
            [&] {
                for (const auto& t : texts) icalcomponent_free(icalparser_parse_string(t.c_str()));
            },
            1));
    }
    double reader = median(readerTimes), libical = median(libicalTimes);
    std::printf("%-40s %12.2f ms\n", "10,000 invitations, our reader", reader / 1000);
    std::printf("%-40s %12.2f ms\n", "10,000 invitations, libical parse", libical / 1000);
    std::printf("invitation parse ratio: %.2f (target 2.0)\n", reader / libical);

    // The pool lets go of the database file before its folder is removed.
    quillmar::db::poolIfConnected()->close();
    fs::remove_all(dir);
    std::printf("ratio: %.2f\n", store / reference);
    return 0;
}
