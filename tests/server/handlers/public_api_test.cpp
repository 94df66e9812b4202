#include "server/handlers/public_api.h"

#include "db/calendars.h"
#include "db/db_fixture.h"
#include "support/current_db.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quillmar::handlers {
namespace {

using namespace std::chrono;

class PublicCalendarRoute : public ::testing::Test {
protected:
    void SetUp() override {
        test::connectFresh({"sqlite"}, cfg_, dir_);
        ASSERT_TRUE(db::poolIfConnected()->exec("INSERT INTO users (email) VALUES (?)", {"ada@example.test"}));
    }
    void TearDown() override {
        if (auto p = db::poolIfConnected()) p->close();
    }

    http::Response call(const std::string& query) {
        http::Request req;
        req.method = "GET";
        req.path = req.rawPath = "/api/v1/calendar/events";
        req.rawQuery = query;
        req.context.email = req.context.sessionEmail = "ada@example.test";
        http::Response res;
        api_.events(req, res);
        return res;
    }

    PublicCalendarAPI api_{nullptr};
    test::TempDir dir_;
    config::Config cfg_;
};

TEST_F(PublicCalendarRoute, AnswersCalendarsAndEventsOrNull) {
    auto empty = call("year=2025&month=3");
    ASSERT_EQ(empty.status, 200) << empty.body();
    EXPECT_EQ(empty.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(empty.body(), "{\"calendars\":null,\"events\":null}\n");

    auto cal = db::createCalendar(quillmar::test::currentDb(), "ada@example.test", "Work", "#3b82f6");
    ASSERT_TRUE(cal);
    const sys_seconds start = sys_days{2025y / March / 10} + hours{8};
    ASSERT_TRUE(db::createCalendarEvent(quillmar::test::currentDb(), *cal,
                                        {"Stand-up <daily>", "", "", false, start, start + minutes{15}},
                                        "ada@example.test"));
    auto res = call("start=2025-03-10T10:00:00%2B02:00&end=2025-03-10T10:10:00%2B02:00");
    ASSERT_EQ(res.status, 200) << res.body();
    auto j = nlohmann::json::parse(res.body());
    ASSERT_EQ(j["events"].size(), 1u);
    EXPECT_EQ(j["events"][0]["title"], "Stand-up <daily>");
    EXPECT_EQ(j["calendars"][0]["name"], "Work");
    EXPECT_NE(res.body().find("\\u003cdaily\\u003e"), std::string::npos);
}

TEST_F(PublicCalendarRoute, BoundsThatAreNoTimeAreRefused) {
    auto res = call("start=last+week&end=2025-03-31T00:00:00Z");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body(), "{\"error\":\"Invalid start: use RFC 3339 or YYYY-MM-DD HH:MM:SS\"}\n");
}

}  // namespace
}  // namespace quillmar::handlers
