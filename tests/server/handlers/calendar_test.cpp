/*
 * Calls the calendar handler's methods directly against a fresh SQLite database, with requests
 * built by hand, and checks the answers and some of the stored rows. No router or login takes
 * part, so the address put into the request context decides who is asking. The fixture seeds two
 * users, Ann and Bob, and hands the handler a sink that notes the address of each publication, so
 * a test can also check whom a change was announced to. Between them the tests cover refusals, the
 * shapes of the listings, sharing, the rights needed to move an event, and the data embedded in
 * the page.
 */
#include "server/handlers/calendar.h"
#include "db/calendars.h"
#include "db/db_fixture.h"
#include "db/handle.h"
#include "support/current_db.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quillmar::handlers {
namespace {

using nlohmann::json;
using Method = void (CalendarHandler::*)(http::Request&, http::Response&);

// The handler is a member, so it is built before SetUp connects; its constructor gets only the
// sink, and the database is reached through the global pool.
class CalendarRoutes : public ::testing::Test {
protected:
    // The connection has to come first because the inserts use that pool. A failed ASSERT here
    // makes gtest skip the test body, though TearDown still runs.
    void SetUp() override {
        test::connectFresh({"sqlite"}, cfg_, dir_);
        // The sharing checks compare whole user lists, so they count on exactly these two rows.
        for (const char* u : {kAnn, kBob})
            ASSERT_TRUE(db::poolIfConnected()->exec("INSERT INTO users (email) VALUES (?)", {std::string(u)}));
    }
    void TearDown() override {
        // The pool is null if SetUp never got as far as connecting. Closing it here happens before
        // the members, dir_ among them, are destroyed.
        if (auto p = db::poolIfConnected()) p->close();
    }

    // Runs one route as the given account and returns what it wrote. The body picks the method:
    // with one the request is a POST with a Content-Type, without one a GET with no type, so a
    // delete by query id arrives here as a GET.
    http::Response call(Method m, const std::string& who, const std::string& query = {}, const std::string& body = {},
                        const char* type = "application/json") {
        http::Request req;
        req.method = body.empty() ? "GET" : "POST";
        req.path = req.rawPath = "/calendar/x";
        req.rawQuery = query;
        // rawQuery has no question mark but target does: "id=x" gives the target
        // "/calendar/x?id=x".
        req.target = req.path + (query.empty() ? "" : "?" + query);
        req.body = body;
        req.bodySize = body.size();
        if (!body.empty()) req.headers.set("Content-Type", type);
        // Both addresses are the same, as for a user acting in their own session. An empty address
        // makes a request without an account, which the page test uses.
        req.context.email = who;
        req.context.sessionEmail = who;
        http::Response res;
        (handler_.*m)(req, res);
        return res;
    }

    // Creates a calendar through the route and returns its id. An error answer is an object
    // without "id", so a refused creation gives 0 besides the failed EXPECT.
    int64_t calendar(const std::string& owner, const std::string& name) {
        auto res = call(&CalendarHandler::createCalendar, owner, {}, json{{"name", name}}.dump());
        EXPECT_EQ(res.status, 200) << res.body();
        // The type of the default sets the type that value() returns; a plain 0 would read the id
        // as an int.
        return json::parse(res.body(), nullptr, false).value("id", int64_t{0});
    }

    // With exceptions off, text that is not JSON becomes a discarded value, which compares unequal
    // to the expected object instead of throwing.
    static json body(const http::Response& res) { return json::parse(res.body(), nullptr, false); }

    static constexpr const char* kAnn = "ann@example.com";
    static constexpr const char* kBob = "bob@example.com";
    std::vector<std::string> published_;
    // Declared after published_, which the sink appends to, so the vector outlives the handler.
    // Only the address is kept; the other two arguments are dropped.
    CalendarHandler handler_{sync::sinkOf(
        [this](const std::string& email, const std::string&, const json&) { published_.push_back(email); })};
    test::TempDir dir_;
    config::Config cfg_;
};

// Bodies are read leniently but typed; each refusal has its status and words.
TEST_F(CalendarRoutes, RefusalsAnswerTheirStatusAndMessage) {
    int64_t work = calendar(kAnn, "Work");
    int64_t bobs = calendar(kBob, "Bob's");
    // Builds a valid event body and lays extra's keys over it. event(work, {{"title", ""}}) thus
    // differs from an acceptable body in the title alone, and the refusal must come from that
    // field.
    const auto event = [&](int64_t cal, json extra = json::object()) {
        json b{{"calendar_id", cal}, {"title", "t"}, {"start_at", "2026-03-05T09:00"}, {"end_at", nullptr}};
        b.update(extra);
        return b.dump();
    };
    // what names the case in failure output. An empty body also turns the request into a GET, as
    // in call.
    struct Case {
        const char* what;
        Method m;
        std::string query, body;
        int status;
        std::string error;
    } cases[] = {
        {"not JSON", &CalendarHandler::createEvent, "", "{", 400, "Invalid request"},
        {"a title of the wrong type", &CalendarHandler::createEvent, "", event(work, {{"title", 5}}), 400,
         "Invalid request"},
        {"no title", &CalendarHandler::createEvent, "", event(work, {{"title", ""}}), 400, "Title required"},
        {"an unreadable start", &CalendarHandler::createEvent, "", event(work, {{"start_at", "tomorrow"}}), 400,
         "Invalid start time: tomorrow"},
        {"a foreign calendar", &CalendarHandler::createEvent, "", event(bobs), 404, "Calendar not found"},
        {"an update without id", &CalendarHandler::updateEvent, "", event(work), 400, "Invalid ID"},
        {"a delete without id", &CalendarHandler::deleteEvent, "id=x", "", 400, "Invalid ID"},
        {"no calendar name", &CalendarHandler::createCalendar, "", R"({"name":""})", 400, "Name required"},
        {"a bad colour", &CalendarHandler::createCalendar, "", R"J({"name":"C","color":"url(x)"})J", 400,
         "Invalid color"},
        {"a duplicate name", &CalendarHandler::createCalendar, "", R"({"name":"Work"})", 409,
         "You already have a calendar named \"Work\""},
        {"someone else's calendar", &CalendarHandler::deleteCalendar, "id=" + std::to_string(bobs), "", 404,
         "Calendar not found"},
        {"a share without address", &CalendarHandler::share, "", json{{"calendar_id", work}}.dump(), 400,
         "Calendar ID and shared_with required"},
        {"settings without calendar", &CalendarHandler::updateSettings, "", R"({"is_enabled":false})", 400,
         "Calendar ID required"},
        {"settings of a foreign calendar", &CalendarHandler::updateSettings, "",
         json{{"calendar_id", bobs}, {"color_override", "#000000"}}.dump(), 404, "Calendar not found"},
        {"shares of a foreign calendar", &CalendarHandler::sharesAPI, "id=" + std::to_string(bobs), "", 404,
         "Calendar not found"},
        {"a window that is no time", &CalendarHandler::eventsAPI, "start=soon&end=later", "", 400,
         "Invalid time window"},
    };
    for (const auto& c : cases) {
        // Ann sends all of these, which makes Bob's calendar the foreign one. It is answered with
        // 404, the same as a calendar that does not exist.
        auto res = call(c.m, kAnn, c.query, c.body);
        EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body();
        // The whole object is compared, so a refusal may carry nothing besides its error.
        EXPECT_EQ(body(res), (json{{"error", c.error}})) << c.what;
    }
    // A body not labelled JSON is refused: a cross-site form cannot post one.
    EXPECT_EQ(call(&CalendarHandler::createCalendar, kAnn, {}, R"({"name":"Form"})", "text/plain").status, 400);
    // This covers the two calendars created at the top as well: making a calendar is not
    // announced, and neither is a refused request.
    EXPECT_TRUE(published_.empty());
}

// One running story on one database: the steps build on the rows left by those before them, so
// their order matters.
TEST_F(CalendarRoutes, TheListingsAnswerShapes) {
    // Asked before any calendar exists. This route answers null for both lists, whereas
    // calendarsAPI answers an empty array, so a client has to accept both forms.
    auto empty = call(&CalendarHandler::eventsAPI, kAnn, "year=2026&month=3");
    ASSERT_EQ(empty.status, 200);
    EXPECT_EQ(empty.headers.get("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(body(empty), (json{{"calendars", nullptr}, {"events", nullptr}}));
    EXPECT_EQ(body(call(&CalendarHandler::calendarsAPI, kAnn)), (json{{"calendars", json::array()}}));

    int64_t work = calendar(kAnn, "Work");
    auto made = call(&CalendarHandler::createEvent, kAnn, {},
                     json{{"calendar_id", work}, {"title", "<b>Plan</b>"}, {"start_at", "2026-03-05T09:00"}}.dump());
    ASSERT_EQ(made.status, 200) << made.body();
    const int64_t id = body(made)["id"];
    // The single entry comes from the event; creating the calendar just before added none.
    EXPECT_EQ(published_, std::vector<std::string>{kAnn});

    auto listed = call(&CalendarHandler::eventsAPI, kAnn, "year=2026&month=3");
    auto j = body(listed);
    ASSERT_EQ(j["events"].size(), 1u);
    EXPECT_EQ(j["events"][0]["title"], "<b>Plan</b>");
    // Parsing into j has already undone the escapes, so only the raw body can show them.
    EXPECT_NE(listed.body().find("\\u003cb\\u003ePlan"), std::string::npos) << "markup is escaped in JSON";
    EXPECT_EQ(j["calendars"][0]["name"], "Work");
    // The event of 5 March falls outside April, and a month without events gives null, not an
    // empty array.
    EXPECT_TRUE(body(call(&CalendarHandler::eventsAPI, kAnn, "year=2026&month=4"))["events"].is_null());

    // No calendar_id is sent, and the event is still found and edited by its id.
    auto edited = call(&CalendarHandler::updateEvent, kAnn, {},
                       json{{"id", id}, {"title", "Plan"}, {"start_at", "2026-03-06T10:00"}}.dump());
    ASSERT_EQ(edited.status, 200) << edited.body();
    j = body(call(&CalendarHandler::eventsAPI, kAnn, "year=2026&month=3"));
    ASSERT_EQ(j["events"].size(), 1u) << "the edit changed the event, it made no second one";
    EXPECT_EQ(j["events"][0]["id"], id);
    EXPECT_EQ(j["events"][0]["title"], "Plan");

    // Without shares the answer has no "users" key at all; once Bob has a share, it lists him
    // there.
    EXPECT_EQ(body(call(&CalendarHandler::sharesAPI, kAnn, "id=" + std::to_string(work))),
              (json{{"shares", json::array()}}));
    ASSERT_EQ(call(&CalendarHandler::share, kAnn, {},
                   json{{"calendar_id", work}, {"shared_with", kBob}, {"can_read", true}}.dump())
                  .status,
              200);
    auto shares = body(call(&CalendarHandler::sharesAPI, kAnn, "id=" + std::to_string(work)));
    ASSERT_EQ(shares["shares"].size(), 1u);
    EXPECT_EQ(shares["shares"][0]["shared_with_email"], kBob);
    // The seeded users have only an address, which then serves as the display name too.
    EXPECT_EQ(shares["users"], (json::array({{{"DisplayName", kBob}, {"Email", kBob}}})));
    // Bob's share lets him see the calendar but not its list of shares. He gets 403, while an
    // account with no share at all gets 404.
    EXPECT_EQ(call(&CalendarHandler::sharesAPI, kBob, "id=" + std::to_string(work)).status, 403);
    EXPECT_EQ(body(call(&CalendarHandler::sharableUsersAPI, kBob)),
              (json{{"users", json::array({{{"DisplayName", kAnn}, {"Email", kAnn}}})}}));

    // The recipient turns the calendar off for itself; the owner's view is unchanged.
    ASSERT_EQ(
        call(&CalendarHandler::updateSettings, kBob, {}, json{{"calendar_id", work}, {"is_enabled", false}}.dump())
            .status,
        200);
    EXPECT_TRUE(body(call(&CalendarHandler::eventsAPI, kBob, "year=2026&month=3"))["events"].is_null());
    EXPECT_EQ(body(call(&CalendarHandler::eventsAPI, kAnn, "year=2026&month=3"))["events"].size(), 1u);

    ASSERT_EQ(call(&CalendarHandler::deleteEvent, kAnn, "id=" + std::to_string(id)).status, 200);
    // Deleting the same id again finds no event, so a repeated delete is told apart from the
    // first.
    EXPECT_EQ(call(&CalendarHandler::deleteEvent, kAnn, "id=" + std::to_string(id)).status, 404);
}

// An edit that moves an event takes it out of one calendar and puts it into
// another: the account needs the delete right in the first and the create
// right in the second, whatever the update right allows.
TEST_F(CalendarRoutes, AMoveNeedsTheRightsOfBothCalendars) {
    struct Case {
        const char* what;
        // The rights are given by position, in the order create, read, update, delete: {false,
        // true, true, true} lacks only create.
        db::ShareRights source;  // bob's share of ann's calendar holding the event
        const char* into;        // "bob": his own calendar; "ann": another calendar of ann's
        // Left at its defaults where the event goes to Bob's own calendar, since it then plays no
        // part.
        db::ShareRights target;  // bob's share of that other calendar of ann's
        int status;
    } cases[] = {
        {"update only, into his own", {false, false, true, false}, "bob", {}, 403},
        {"read and update, into his own", {false, true, true, false}, "bob", {}, 403},
        {"create, read and update, into his own", {true, true, true, false}, "bob", {}, 403},
        {"delete without update, into his own", {false, true, false, true}, "bob", {}, 403},
        {"update and delete, into his own", {false, true, true, true}, "bob", {}, 200},
        {"update and delete, into one he may not add to",
         {false, true, true, true},
         "ann",
         {false, true, true, true},
         403},
        {"update and delete, into one he may add to only",
         {false, true, true, true},
         "ann",
         {true, true, false, false},
         200},
    };
    const int64_t bobs = calendar(kBob, "Bob's");
    int n = 0;
    for (const auto& c : cases) {
        // Names must be unique for an owner, so each case gets its own pair, such as "Team 1" and
        // "Team 1 other". Shares of one case cannot affect the next that way either.
        const std::string name = "Team " + std::to_string(++n);
        const int64_t source = calendar(kAnn, name);
        const int64_t other = calendar(kAnn, name + " other");
        ASSERT_TRUE(db::shareCalendar(test::currentDb(), kAnn, source, kBob, c.source));
        ASSERT_TRUE(db::shareCalendar(test::currentDb(), kAnn, other, kBob, c.target));
        auto made = call(&CalendarHandler::createEvent, kAnn, {},
                         json{{"calendar_id", source}, {"title", "standup"}, {"start_at", "2026-03-05T09:00"}}.dump());
        ASSERT_EQ(made.status, 200) << made.body();
        const int64_t event = body(made)["id"];
        const int64_t into = std::string(c.into) == "bob" ? bobs : other;

        // The title changes along with the calendar, so a refused move that still wrote the rest
        // of the edit would be noticed below.
        auto moved = call(
            &CalendarHandler::updateEvent, kBob, {},
            json{{"id", event}, {"calendar_id", into}, {"title", "taken"}, {"start_at", "2026-03-05T09:00"}}.dump());
        EXPECT_EQ(moved.status, c.status) << c.what << ": " << moved.body();
        auto where = db::getCalendarIDForEvent(test::currentDb(), event);
        // Two checks in one: the query worked, and it found the event. The calendar id is then
        // **where.
        ASSERT_TRUE(where && *where) << c.what;
        EXPECT_EQ(**where, c.status == 200 ? into : source) << c.what;
        if (c.status != 200) {
            EXPECT_EQ(body(moved), (json{{"error", "Not authorized"}})) << c.what;
            // Ann's March list also holds events left over from earlier cases, hence the search by
            // id.
            auto events = body(call(&CalendarHandler::eventsAPI, kAnn, "year=2026&month=3"))["events"];
            bool kept = false;
            for (const auto& e : events) kept = kept || (e["id"] == event && e["title"] == "standup");
            EXPECT_TRUE(kept) << c.what << ": the event stays as it was in ann's calendar";
        }
    }
    // The update right alone still changes an event where it is.
    const int64_t team = calendar(kAnn, "Stays");
    ASSERT_TRUE(db::shareCalendar(test::currentDb(), kAnn, team, kBob, {false, false, true, false}));
    auto made = call(&CalendarHandler::createEvent, kAnn, {},
                     json{{"calendar_id", team}, {"title", "standup"}, {"start_at", "2026-03-05T09:00"}}.dump());
    const int64_t event = body(made)["id"];
    // Neither 0 nor the event's present calendar counts as a move, so Bob needs no delete or
    // create right here.
    for (int64_t same : {int64_t{0}, team}) {
        auto edited = call(
            &CalendarHandler::updateEvent, kBob, {},
            json{{"id", event}, {"calendar_id", same}, {"title", "renamed"}, {"start_at", "2026-03-05T10:00"}}.dump());
        EXPECT_EQ(edited.status, 200) << same << ": " << edited.body();
    }
}

TEST_F(CalendarRoutes, ThePageCarriesTheCalendarsAndEventsAsData) {
    // Written raw, this name would end the script element early: the search for the closing tag
    // would stop inside it and the cut-out text would not parse.
    int64_t work = calendar(kAnn, "Work </script><script>alert(1)</script>");
    ASSERT_GT(work, 0);
    auto res = call(&CalendarHandler::page, kAnn);
    ASSERT_EQ(res.status, 200) << res.body();
    const auto& html = res.body();
    auto at = html.find("id=\"cal-seed\">");
    ASSERT_NE(at, std::string::npos);
    auto end = html.find("</script>", at);
    // 14 is the length of the marker id="cal-seed">, so the cut starts right after it and runs up
    // to the closing tag.
    auto seed = json::parse(html.substr(at + 14, end - at - 14), nullptr, false);
    ASSERT_TRUE(seed.is_object()) << html.substr(at, 300);
    EXPECT_EQ(seed["calendars"][0]["name"], "Work </script><script>alert(1)</script>");
    EXPECT_NE(html.find("/static/js/calendar.js"), std::string::npos);
    // Without an account the page redirects and does not answer with an error.
    EXPECT_EQ(call(&CalendarHandler::page, "").status, 303);
}

}  // namespace
}  // namespace quillmar::handlers
