/*
 * Checks how an account answers a calendar invitation: the wording of an answer, the event it
 * leaves in the calendar and the REPLY mailed to the organizer. After some plain function checks,
 * a fixture connects a new SQLite store for the test and builds an InviteHandler with a fixed
 * clock and an SMTP test server. invitedMessage() stores a message with its parsed invitation,
 * rsvp() calls the handler directly, and the tests compare the response, the store and the mail
 * the server took in.
 */
#include "server/handlers/invites.h"
#include "config/cipher.h"
#include "db/calendars.h"
#include "db/db_fixture.h"
#include "db/handle.h"
#include "db/invites.h"
#include "ics/reader.h"
#include "services/invites.h"
#include "support/current_db.h"
#include "support/smtp.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quillmar::handlers {
namespace {

using namespace std::chrono;
using nlohmann::json;

TEST(InviteWords, ActionsDescriptionsAndMarkers) {
    // Case and surrounding blanks do not matter. A word that is no known answer, or an empty one,
    // gives an empty status.
    for (auto [action, status] : std::vector<std::pair<const char*, const char*>>{
             {"accept", "accepted"},
             {"  Accept \t", "accepted"},
             {"ACCEPTED", "accepted"},
             {"decline", "declined"},
             {"Declined", "declined"},
             {"tentative", "tentative"},
             {"maybe", ""},
             {"", ""},
         })
        EXPECT_EQ(services::statusFromAction(action), status) << action;

    models::MessageInvite inv;
    EXPECT_EQ(services::inviteEventDescription(inv), "");
    inv.description = "Agenda";
    EXPECT_EQ(services::inviteEventDescription(inv), "Agenda");
    // An attendee is an address followed by a name. Bob has no name, so his address stands in for
    // it and shows twice. The list goes before the agenda with a blank line between.
    inv.attendees = {{"ann@example.com", "Ann", "", ""}, {"bob@example.com", "", "", ""}};
    EXPECT_EQ(services::inviteEventDescription(inv),
              "Attendees:\n- Ann <ann@example.com>\n- bob@example.com <bob@example.com>\n\nAgenda");

    // Any one of the three texts can decide. For links the meeting path counts, not the service:
    // the /j/123 link says yes, while zoom.us/pricing with Zoom in the subject says no.
    struct Case {
        const char *subject, *html, *text;
        bool mentions;
    } cases[] = {
        {"Invitation: Budget", "", "", true},
        {"Lunch?", "", "join https://us02web.zoom.us/j/123", true},
        {"Lunch?", "<a href=\"https://teams.microsoft.com/l/meetup-join/x\">", "", true},
        {"ACCEPTED: Budget", "", "", true},
        {"Weekly report", "numbers", "more numbers", false},
        {"Zoom tips", "", "zoom.us/pricing", false},
    };
    for (const auto& c : cases) EXPECT_EQ(mentionsInvitation(c.subject, c.html, c.text), c.mentions) << c.subject;
}

// invitedMessage() fills in {me}. The doubled backslash leaves an escaped line break in the
// calendar text, so the parsed title has two lines, which the mail subject must join into one. UID
// and SEQUENCE must come back in the reply.
constexpr const char* kCalendar =
    "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:budget-1@corp.example\r\nSEQUENCE:4\r\n"
    "SUMMARY:Budget\\nreview\r\nDTSTART:20260610T080000Z\r\nDTEND:20260610T090000Z\r\n"
    "ORGANIZER;CN=Olga:mailto:olga@corp.example\r\nATTENDEE;CN=Ann:mailto:{me}\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

class InviteRoutes : public ::testing::Test {
protected:
    const test::SmtpEnv& smtp = test::requireSmtp();

    void SetUp() override {
        cfg.jwtSecret = "invite-test-secret";
        auto key = config::deriveKey(cfg.jwtSecret);
        ASSERT_TRUE(key);
        cfg.encryptionKey = *key;
        test::connectFresh({"sqlite"}, cfg, dir);
        cfg.setMailServers(cfg.imapServer(), {smtp.host, smtp.starttlsPort, true});
        // The fixture also has a member called smtp. A name before :: is looked up among
        // namespaces and types, so this still means the namespace.
        smtp::SenderOptions o;
        o.caFile = smtp.caFile;
        o.replyTimeout = 10s;
        handler = std::make_unique<InviteHandler>(
            cfg, sync::sinkOf([](const std::string&, const std::string&, const json&) {}),
            [this](const std::string&, const std::string&, const config::Config&,
                   std::string_view raw) -> Result<void> {
                // raw is a view, so its text is copied into a string of the fixture's own. The
                // lock pairs with the one in the test that counts the copies, since one can arrive
                // while that test is polling.
                std::lock_guard lock(mu);
                copies.emplace_back(raw);
                return {};
            },
            o, [] { return system_clock::time_point(sys_days{year{2026} / 6 / 1} + hours{9}); });
        // The tests find their mail on the server by sender, so a new address keeps their counts
        // apart.
        me = test::uniqueSmtpAddress("invitee");
        auto stored = cfg.encryptPassword(smtp.password);
        ASSERT_TRUE(stored);
        ASSERT_TRUE(
            db::poolIfConnected()->exec("INSERT INTO users (email, encrypted_password) VALUES (?, ?)", {me, *stored}));
    }
    void TearDown() override {
        // The copy callback captures this and writes to copies under mu. Both are declared after
        // handler and so are destroyed before it; a copy still under way at that point would touch
        // dead members.
        test::eventually([&] { return handler->pendingSentCopies() == 0; }, 10s);
        if (auto p = db::poolIfConnected()) p->close();
    }

    // A message of the account with the invitation stored for it.
    int64_t invitedMessage(std::string organizer = "olga@corp.example", std::string text = kCalendar) {
        auto r = db::poolIfConnected()->exec(
            "INSERT INTO messages (email, message_id, subject, from_address, from_name, to_address, date, "
            "internal_date) VALUES (?, ?, 'Invitation: Budget', ?, 'Olga', '[]', ?, ?)",
            {me, "<m" + std::to_string(++n) + "@x>", organizer, sql::Time{}, sql::Time{}});
        EXPECT_TRUE(r);
        text.replace(text.find("{me}"), 4, me);
        text.replace(text.find("olga@corp.example"), 17, organizer);
        auto event = ics::parseCalendar(text, "");
        EXPECT_TRUE(event) << event.error().message;
        EXPECT_TRUE(db::upsertInviteForMessage(*db::poolIfConnected(), me, r->lastInsertId, *event));
        return r->lastInsertId;
    }

    // The parameters go in the query though the method is POST. The action is not percent-encoded
    // here, so pass plain words.
    http::Response rsvp(int64_t id, const std::string& action) {
        http::Request req;
        req.method = "POST";
        req.path = req.rawPath = "/api/invites/rsvp";
        req.rawQuery = "id=" + std::to_string(id) + "&action=" + action;
        req.target = req.path + "?" + req.rawQuery;
        req.context.email = me;
        req.context.sessionEmail = me;
        http::Response res;
        handler->rsvp(req, res);
        return res;
    }

    std::vector<std::string> inviteEvents() {
        // The window is wide enough for the June 2026 event. The call names no calendar, so other
        // events added to the account in that range would be listed too.
        auto events = db::getCalendarEvents(*db::poolIfConnected(), me, "2000-01-01 00:00:00", "2100-01-01 00:00:00");
        EXPECT_TRUE(events);
        std::vector<std::string> titles;
        for (const auto& e : events.value_or(std::vector<models::CalendarEvent>{})) titles.push_back(e.title);
        return titles;
    }

    config::Config cfg;
    test::TempDir dir;
    std::unique_ptr<InviteHandler> handler;
    std::string me;
    int n = 0;
    std::mutex mu;
    std::vector<std::string> copies;
};

// An answer is stored, mirrored in the Invites calendar and mailed to the
// organizer alone as a REPLY with the invitation's UID and sequence.
TEST_F(InviteRoutes, AnAnswerIsStoredMirroredAndMailedToTheOrganizer) {
    int64_t id = invitedMessage();
    auto res = rsvp(id, "Accept");
    ASSERT_EQ(res.status, 200) << res.body();
    EXPECT_EQ(json::parse(res.body()), (json{{"reply_sent", true}, {"rsvp", "accepted"}, {"success", true}}));
    auto sent = test::smtpMessagesFrom(me);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rcpts, std::vector<std::string>{"olga@corp.example"});
    const auto& raw = sent[0].content;
    EXPECT_NE(raw.find("Subject: Accepted: Budgetreview\r\n"), std::string::npos) << "one-line subject";
    EXPECT_NE(raw.find("text/calendar; method=REPLY"), std::string::npos);
    EXPECT_NE(raw.find("UID:budget-1@corp.example"), std::string::npos);
    EXPECT_NE(raw.find("SEQUENCE:4"), std::string::npos);
    EXPECT_TRUE(test::eventually([&] {
        std::lock_guard lock(mu);
        return copies.size() == 1;
    }));
    auto stored = db::getInviteForMessage(*db::poolIfConnected(), me, id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->rsvpStatus, "accepted");
    EXPECT_EQ(inviteEvents(), std::vector<std::string>{"Budget\nreview"});

    // Declining takes the event away and a later tentative answer puts one back. Three answers
    // make three mails, as the server's list for this sender keeps growing.
    ASSERT_EQ(rsvp(id, "decline").status, 200);
    EXPECT_TRUE(inviteEvents().empty());
    ASSERT_EQ(rsvp(id, "tentative").status, 200);
    EXPECT_EQ(inviteEvents().size(), 1u);
    EXPECT_EQ(test::smtpMessagesFrom(me).size(), 3u);
}

// The Invites calendar's event lasts as the invitation says; one that gives
// no end lasts an hour, a day when it names a date only.
TEST_F(InviteRoutes, TheEventLastsAsTheInvitationSaysAndAnHourWithoutEnd) {
    const std::string dtend = "DTEND:20260610T090000Z\r\n";
    const std::string start = "DTSTART:20260610T080000Z\r\n";
    struct Case {
        const char* what;
        std::string from, to;  // replaces the start and end lines of the invitation
        seconds lasts;
    } cases[] = {
        {"no end", start, "", hours{1}},
        {"an end", start, "DTEND:20260610T093000Z\r\n", minutes{90}},
        {"a duration", start, "DURATION:PT30M\r\n", minutes{30}},
        {"no end again, over the stored event", start, "", hours{1}},
        {"a date and no end", "DTSTART;VALUE=DATE:20260610\r\n", "", hours{24}},
    };
    // The five messages share one UID in the same store, yet a single event must remain after each
    // answer: the new times replace the stored ones. In the second case 08:00 to 09:30 gives 90
    // minutes.
    for (const auto& c : cases) {
        std::string text = kCalendar;
        text.replace(text.find(dtend), dtend.size(), c.to);
        text.replace(text.find(start), start.size(), c.from);
        auto res = rsvp(invitedMessage("olga@corp.example", text), "accept");
        ASSERT_EQ(res.status, 200) << c.what << ": " << res.body();
        auto events = db::getCalendarEvents(*db::poolIfConnected(), me, "2000-01-01 00:00:00", "2100-01-01 00:00:00");
        ASSERT_TRUE(events && events->size() == 1) << c.what;
        const auto& e = (*events)[0];
        EXPECT_EQ(e.endAt - e.startAt, c.lasts) << c.what;
    }
}

TEST_F(InviteRoutes, RefusalsAndAnswersWithoutAMail) {
    int64_t id = invitedMessage();
    struct Case {
        std::string id, action;
        int status;
        const char* error;
    } cases[] = {
        {"x", "accept", 400, "Invalid ID"},
        {std::to_string(id), "maybe", 400, "Invalid action"},
        {std::to_string(id + 100), "accept", 404, "No calendar invite on this message"},
    };
    // The request is built by hand since rsvp() takes a number and could not send the id "x". id +
    // 100 belongs to no message, as just one was stored.
    for (const auto& c : cases) {
        http::Request req;
        req.method = "POST";
        req.rawQuery = "id=" + c.id + "&action=" + c.action;
        req.context.email = me;
        http::Response res;
        handler->rsvp(req, res);
        EXPECT_EQ(res.status, c.status) << c.id << " " << c.action;
        EXPECT_EQ(json::parse(res.body()), (json{{"error", c.error}})) << c.id;
    }
    // The account's own invitation, in another case, is answered without a mail.
    std::string upper = me;
    for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    auto res = rsvp(invitedMessage(upper), "accept");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(json::parse(res.body())["reply_sent"], false);
    EXPECT_EQ(inviteEvents().size(), 1u);
    EXPECT_TRUE(test::smtpMessagesFrom(me).empty());
}

// A store that fails answers 500 and sends nothing: the organizer is never
// told of an answer the account does not have.
TEST_F(InviteRoutes, AStoreFailureIsNoSuccess) {
    int64_t id = invitedMessage();
    // Without the table the event cannot be written. The answer must then not be kept on the
    // invitation either, so the status read back below is still empty.
    ASSERT_TRUE(db::poolIfConnected()->exec("DROP TABLE calendar_events"));
    auto res = rsvp(id, "accept");
    EXPECT_EQ(res.status, 500);
    EXPECT_NE(res.body().find("Failed to record the answer"), std::string::npos) << res.body();
    EXPECT_TRUE(test::smtpMessagesFrom(me).empty());
    auto stored = db::getInviteForMessage(*db::poolIfConnected(), me, id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->rsvpStatus, "") << "the answer was not kept half";
}

}  // namespace
}  // namespace quillmar::handlers
