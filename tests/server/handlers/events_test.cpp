/*
 * Tests the event stream route at its handler, without a socket: a Call pairs a request with a
 * FakeStream that records each frame written to it. The EventStream tests run against both
 * database engines; serve() passes the request on with an address, a session check and a delegator
 * lookup, and the test then reads the frames, the hub's counts and the captured log. Messages must
 * be stored before serve(), because catch-up happens while the request is served; later frames
 * come from broadcasts or heartbeats. Other tests follow the row markup that new_message events
 * gain on their way to the hub, and the session check that ends a stream at a heartbeat.
 */
#include "server/handlers/events.h"
#include "auth/token.h"
#include "db/labels.h"
#include "db/message_list.h"
#include "db/store_fixture.h"
#include "db/users.h"
#include "server/handlers/mailbox.h"
#include "server/middleware/context.h"
#include "sse/fake_stream.h"
#include "sse/frames.h"
#include "support/current_db.h"
#include "support/tokens.h"
#include "support/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

namespace quillmar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kAnn = "ann@example.com";
constexpr const char* kBob = "bob@example.com";
constexpr const char* kDan = "dan@example.com";

// Midnight UTC, which the payloads show as "2024-03-01T00:00:00Z".
const sql::Time kT0 = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1};

// One request to the stream route, answered into a fake stream.
struct Call {
    http::Request req;
    http::Response res;
    // Shared, so the test can still read the frames after the route and the hub have let go of the
    // stream.
    std::shared_ptr<FakeStream> stream = std::make_shared<FakeStream>();

    explicit Call(std::string query = {}) {
        req.method = "GET";
        req.path = req.rawPath = "/api/events";
        req.rawQuery = std::move(query);
        // "lastId=5" gives "/api/events?lastId=5"; an empty query leaves out the question mark.
        req.target = req.path + (req.rawQuery.empty() ? "" : "?" + req.rawQuery);
        // The factory captures its own pointer to the stream rather than the Call, so it does not
        // depend on where the Call lives.
        auto s = stream;
        res.streamFactory = [s](http::Response&) -> std::shared_ptr<http::Stream> { return s; };
    }
};

// A lookup that succeeds with nobody in it, unlike a failed one, which the route logs.
handlers::DelegatorLookup noDelegators() {
    return [](const std::string&) -> Result<std::vector<std::string>> { return std::vector<std::string>{}; };
}

class EventStream : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // Assertions in the base SetUp() return only from there, so a failed connection has to
        // stop this one too.
        if (HasFatalFailure()) return;
        for (auto who : {kAnn, kBob, kDan}) {
            addUser(who);
            // addMessage() finds labels by slug, so each user needs the system labels before the
            // first message.
            auto r = db::ensureSystemLabels(quillmar::test::currentDb(), who);
            ASSERT_TRUE(r) << r.error().message;
        }
    }

    // Messages start out read and with an attachment. Passing nullopt for `arrived` stores a NULL
    // internal_date, which leaves only the Date header's time. All share one message_id, so tests
    // tell them apart by the row id returned.
    int64_t addMessage(const std::string& owner, const std::string& subject, std::vector<std::string> slugs,
                       bool starred = false, std::optional<sql::Time> arrived = kT0) {
        int64_t id = mustExec(
                         "INSERT INTO messages (email, message_id, subject, from_address, from_name, date, "
                         "internal_date, has_attachments) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                         {owner, "<m@x>", subject, "sender@example.org", "Sender Name", kT0, arrived, true})
                         .lastInsertId;
        mustExec(
            "INSERT INTO message_flags (email, message_id, is_read, is_starred, is_archived) VALUES (?, ?, ?, ?, 0)",
            {owner, id, true, starred});
        for (const auto& slug : slugs)
            mustExec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
                     {owner, id, labelID(owner, slug)});
        return id;
    }

    // By default there is neither a session check nor a delegator, so the stream belongs to
    // `address` alone.
    void serve(Call& call, const std::string& address, handlers::SessionCheck verify = {},
               handlers::DelegatorLookup lookup = noDelegators()) {
        handlers::handleSSE(hub_, call.req, call.res, address, verify, lookup);
    }

    sse::Hub hub_;
    LogCapture log_;
};

TEST_P(EventStream, NoAddressIsUnauthorizedAndOpensNothing) {
    Call call("lastId=5");
    serve(call, "");
    EXPECT_EQ(call.res.status, 401);
    EXPECT_EQ(call.res.body(), "Unauthorized\n");
    EXPECT_EQ(call.res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    // The Call has a factory ready, so a null stream shows that the request was refused before one
    // was opened.
    EXPECT_EQ(call.res.stream(), nullptr);
    EXPECT_EQ(hub_.streamCount(""), 0u);
}

TEST_P(EventStream, OpensWithStreamHeadersAndTheConnectedFrame) {
    Call call;
    call.res.setHeader("Cache-Control", "no-cache, no-store, must-revalidate");  // the application's default
    serve(call, kAnn);
    EXPECT_EQ(call.res.status, 200);
    EXPECT_EQ(call.res.headers.get("Content-Type"), "text/event-stream");
    // Asks for all values of the header: the default must be replaced, since a second
    // Cache-Control line beside it would fail here.
    EXPECT_EQ(call.res.headers.all("Cache-Control"), std::vector<std::string_view>{"no-cache"});
    EXPECT_EQ(call.res.headers.get("Connection"), "keep-alive");
    EXPECT_EQ(call.res.headers.get("X-Accel-Buffering"), "no");
    EXPECT_EQ(call.stream->written(), std::vector<std::string>{std::string(sse::kConnectedFrame)});
    EXPECT_EQ(hub_.streamCount(kAnn), 1u);

    hub_.broadcast(kAnn, "labels_changed", json{{"email", kAnn}});
    // Read without waiting, because the frame is on the fake stream by the time broadcast()
    // returns.
    EXPECT_EQ(call.stream->written().back(), "event: labels_changed\ndata: {\"email\":\"ann@example.com\"}\n\n");
}

TEST_P(EventStream, CatchUpSendsTheMissedMessagesOfTheViewNewestFirst) {
    // `seen` is the boundary and must not be sent again. Of the four messages after it, one is in
    // another view and one belongs to another user, which leaves m2 and m3.
    int64_t seen = addMessage(kAnn, "old", {"inbox"});
    int64_t m2 = addMessage(kAnn, "Hi <you>", {"inbox"});
    int64_t m3 = addMessage(kAnn, "no arrival", {"inbox"}, false, std::nullopt);
    addMessage(kAnn, "elsewhere", {"sent"});
    addMessage(kBob, "other user", {"inbox"});

    Call call(fmt::format("lastId={}", seen));
    serve(call, kAnn);
    auto frames = call.stream->written();
    ASSERT_EQ(frames.size(), 2u);  // connected, then the catch-up in one write
    EXPECT_EQ(frames[0], sse::kConnectedFrame);

    std::vector<json> events;
    std::string rest = frames[1];
    // Takes the single write apart into frames. "event: new_message\ndata: " is 25 characters
    // long, so the JSON runs from there to the blank line; a line break inside the JSON would be
    // escaped and cannot end the frame early.
    while (!rest.empty()) {
        ASSERT_TRUE(rest.starts_with("event: new_message\ndata: ")) << rest;
        size_t end = rest.find("\n\n");
        events.push_back(json::parse(rest.substr(25, end - 25)));
        rest.erase(0, end + 2);
    }
    ASSERT_EQ(events.size(), 2u);
    // m3 was stored last and comes first, although it has no arrival time of its own.
    EXPECT_EQ(events[0]["id"], m3);
    EXPECT_EQ(events[0]["internalDate"], "2024-03-01T00:00:00Z") << "without an arrival time, the Date header's";
    EXPECT_EQ(events[1]["id"], m2);
    json labels =
        json::array({{{"id", labelID(kAnn, "inbox")}, {"name", "Inbox"}, {"slug", "inbox"}, {"color", "#03a9f4"}}});

    json want = {{"id", m2},
                 {"subject", "Hi <you>"},
                 {"from", "sender@example.org"},
                 {"fromName", "Sender Name"},
                 {"email", kAnn},
                 {"internalDate", "2024-03-01T00:00:00Z"},
                 {"isRead", true},
                 {"isStarred", false},
                 {"isSpam", false},
                 {"isArchived", false},
                 {"hasAttachments", true},
                 {"labels", labels},
                 {"spamScore", nullptr}};
    // The row as the list renders it in the stream's view.
    const std::string html = events[1].value("html", "");
    EXPECT_TRUE(html.find("<div class=\"msg-row") != std::string::npos) << html;
    EXPECT_NE(html.find(fmt::format("data-message-id=\"{}\"", m2)), std::string::npos) << html;
    EXPECT_NE(html.find("Hi &lt;you&gt;"), std::string::npos) << html;
    // The markup was checked in parts above. Without it the event must equal `want` field for
    // field, so a field added to the payload fails here until it is listed.
    events[1].erase("html");
    EXPECT_EQ(events[1], want);
    // Looks at the raw frame, because json::parse has already turned these escapes back into angle
    // brackets in `events`.
    EXPECT_NE(frames[1].find("Hi \\u003cyou\\u003e"), std::string::npos);
    EXPECT_EQ(log_.count(fmt::format("[sse] Catch-up: sent 2 missed messages to {} (lastId={})", kAnn, seen)), 1u);
}

TEST_P(EventStream, CatchUpFollowsTheMailboxParameter) {
    // Three inbox messages, of which the second is starred: the starred view must send that one
    // and leave out the plain one stored after it.
    int64_t first = addMessage(kAnn, "plain", {"inbox"});
    int64_t starred = addMessage(kAnn, "star", {"inbox"}, true);
    addMessage(kAnn, "plain again", {"inbox"});

    Call call(fmt::format("mailbox=starred&lastId={}", first));
    serve(call, kAnn);
    auto frames = call.stream->written();
    ASSERT_EQ(frames.size(), 2u);
    // The comma ends the number, so that id 2 is not found in 21.
    EXPECT_NE(frames[1].find(fmt::format("\"id\":{},", starred)), std::string::npos);
    // The first event starts at position 0; searching from 1 finds only a second one.
    EXPECT_EQ(frames[1].find("event: new_message", 1), std::string::npos) << "only the starred message";
}

TEST_P(EventStream, NoCatchUpWithoutAUsableLastIdOrForAnUnknownView) {
    // Gives the view a message, so that a lastId wrongly taken as usable would have something to
    // send.
    addMessage(kAnn, "one", {"inbox"});
    for (std::string query :
         {"", "lastId=0", "lastId=-4", "lastId=abc", "lastId=", "mailbox=nope&lastId=1", "mailbox=&lastId=999999"}) {
        Call call(query);
        serve(call, kAnn);
        EXPECT_EQ(call.stream->written(), std::vector<std::string>{std::string(sse::kConnectedFrame)}) << query;
        // Takes this stream out of the hub, so that the cases do not pile up as open streams of
        // one user.
        call.stream->depart();
    }
    EXPECT_FALSE(log_.contains("Catch-up"));

    Call lenient("lastId=%200x");  // " 0x": the leading number is 0
    serve(lenient, kAnn);
    EXPECT_EQ(lenient.stream->written().size(), 1u);
}

// A list page carries the mark of the store at its render (`since`): mail
// stored between the render and the stream's start, a first sync's batches
// above all, reaches the page as one count of the view's messages above the
// mark, which the page answers by drawing the list again.
TEST_P(EventStream, CatchUpFromTheRenderMarkCountsWhatTheViewGainedSince) {
    const int64_t before = addMessage(kAnn, "stored before the render", {"inbox"});
    // Later messages get higher ids, so the last id stored before the render serves as the mark.
    const int64_t mark = before;
    addMessage(kAnn, "a", {"inbox"});
    addMessage(kAnn, "b", {"inbox"});
    addMessage(kAnn, "c", {"inbox"}, true);
    addMessage(kAnn, "sent", {"sent"});
    addMessage(kBob, "bob's", {"inbox"});
    // Builds the expected frame with the functions of the sse code, so the comparison below covers
    // the whole frame.
    const auto progress = [](int n) {
        return sse::eventFrame("sync_progress", sse::encodeData(json{{"email", kAnn}, {"new_count", n}}));
    };
    struct Case {
        std::string query;
        std::optional<int> counted;  // none: nothing after the connected frame
    };
    // Ann's inbox holds four messages, three of them (a, b and c) above the mark; c is also the
    // one starred message, and one more is in sent. Bob's message is counted nowhere. A lastId of
    // 0 is not usable, so `since` decides in the case that has both.
    const std::vector<Case> cases = {
        {"since=0", 4},  // an empty list at the render: everything stored is news
        {fmt::format("since={}", mark), 3},
        {fmt::format("mailbox=sent&since={}", mark), 1},
        {fmt::format("mailbox=starred&since={}", mark), 1},
        {fmt::format("lastId=0&since={}", mark), 3},
        {"since=999999", std::nullopt},  // nothing new
        {"mailbox=nope&since=0", std::nullopt},
        {"since=", std::nullopt},
        {"since=abc", std::nullopt},
    };
    for (const auto& c : cases) {
        Call call(c.query);
        serve(call, kAnn);
        std::vector<std::string> want{std::string(sse::kConnectedFrame)};
        if (c.counted) want.push_back(progress(*c.counted));
        // Compares the full list of writes: a count of zero must send no frame at all, and a
        // positive one exactly one frame.
        EXPECT_EQ(call.stream->written(), want) << c.query;
        call.stream->depart();
    }
}

TEST_P(EventStream, DelegatedReadersHearTheDelegatorButCatchUpOnlyTheirOwnMailbox) {
    // Ann's grant includes read and Bob's does not, so the two differ in just what the lookup has
    // to decide.
    mustExec("INSERT INTO delegations (delegator_email, delegate_email, permissions) VALUES (?, ?, ?)",
             {kAnn, kDan, "[\"read\",\"edit\"]"});
    mustExec("INSERT INTO delegations (delegator_email, delegate_email, permissions) VALUES (?, ?, ?)",
             {kBob, kDan, "[\"edit\",\"send\"]"});
    addMessage(kAnn, "ann's", {"inbox"});
    // Of two messages at least one has an id above 1, so lastId=1 would bring it in if catch-up
    // looked at Ann's mailbox.
    addMessage(kAnn, "ann's too", {"inbox"});

    Call call("lastId=1");
    // Called directly rather than through serve(), to use the real delegator lookup on the rows
    // above.
    handlers::handleSSE(hub_, call.req, call.res, kDan, {}, handlers::readingDelegators);
    EXPECT_EQ(hub_.streamCount(kDan), 1u);
    EXPECT_EQ(hub_.streamCount(kAnn), 1u);
    EXPECT_EQ(hub_.streamCount(kBob), 0u) << "a grant without read does not open the mailbox's events";
    EXPECT_EQ(call.stream->written().size(), 1u) << "catch-up covers the stream's own address only";

    hub_.broadcast(kAnn, "labels_changed", json{{"email", kAnn}});
    hub_.broadcast(kBob, "labels_changed", json{{"email", kBob}});
    // The connected frame and Ann's event make two; Bob's event would be a third.
    EXPECT_EQ(call.stream->written().size(), 2u);
}

TEST_P(EventStream, DelegatorListIsCleanedAndAFailedLookupLeavesTheOwnAddress) {
    Call call;
    serve(call, kDan, {}, [](const std::string&) -> Result<std::vector<std::string>> {
        // Holds the reader's own address, an empty one and a duplicate. What remains is Ann, once.
        return std::vector<std::string>{kDan, "", kAnn, kAnn};
    });
    EXPECT_EQ(hub_.streamCount(kDan), 1u);
    EXPECT_EQ(hub_.streamCount(kAnn), 1u);
    EXPECT_EQ(hub_.streamCount(""), 0u);
    hub_.broadcast(kDan, "x", 1);
    // One broadcast must add one write to the connected frame. A second registration under Dan
    // would send the event twice.
    EXPECT_EQ(call.stream->written().size(), 2u) << "registered once under its own address";

    Call failing;
    // The lookup fails, but the stream still opens: Dan's count goes from 1 to 2, while Ann's
    // stays at the one from the first call.
    serve(failing, kDan, {}, [](const std::string&) -> Result<std::vector<std::string>> { return fail("boom"); });
    EXPECT_EQ(log_.count(fmt::format("[sse] Failed to load delegators for {}: boom", kDan)), 1u);
    EXPECT_EQ(hub_.streamCount(kDan), 2u);
    EXPECT_EQ(hub_.streamCount(kAnn), 1u);
}

TEST_P(EventStream, DepartureUnregistersFromEveryAddressAndIsLogged) {
    Call call;
    serve(call, kDan, {},
          [](const std::string&) -> Result<std::vector<std::string>> { return std::vector<std::string>{kAnn}; });
    // Ann's own stream shares her address with Dan's and must survive when his departs.
    Call other;
    serve(other, kAnn);
    ASSERT_EQ(hub_.streamCount(kAnn), 2u);

    call.stream->depart();
    EXPECT_EQ(hub_.streamCount(kDan), 0u);
    EXPECT_EQ(hub_.streamCount(kAnn), 1u);
    auto lines = log_.lines();
    size_t disconnected = 0;
    for (const auto& l : lines) {
        // Matches only the start and the end of the line, since the part after the dash differs
        // from client to client.
        if (l.find("[sse] Client " + std::string(kDan) + "-") != std::string::npos && l.ends_with(" disconnected"))
            ++disconnected;
    }
    // The stream was registered under two addresses but left once, so it is logged once.
    EXPECT_EQ(disconnected, 1u);
    hub_.broadcast(kAnn, "x", 1);
    EXPECT_EQ(other.stream->written().size(), 2u);
}

TEST_P(EventStream, AUsersNewestStreamsWinAndTheOldestAreClosed) {
    // A delegate's stream registered under Ann counts for the delegate only.
    Call delegate;
    serve(delegate, kDan, {},
          [](const std::string&) -> Result<std::vector<std::string>> { return std::vector<std::string>{kAnn}; });
    // Held by pointer, so that each Call stays at its address while the vector grows.
    std::vector<std::unique_ptr<Call>> calls;
    for (std::size_t i = 0; i < sse::kMaxStreamsPerUser + 2; ++i) {
        calls.push_back(std::make_unique<Call>());
        serve(*calls.back(), kAnn);
    }
    // Two streams over the limit cost the two oldest: the first is closed when stream
    // kMaxStreamsPerUser + 1 opens, the second when the next one does.
    EXPECT_TRUE(calls[0]->stream->closed());
    EXPECT_TRUE(calls[1]->stream->closed());
    for (std::size_t i = 2; i < calls.size(); ++i) EXPECT_FALSE(calls[i]->stream->closed()) << i;
    EXPECT_FALSE(delegate.stream->closed());
    // ownStreams() leaves out the delegate's stream and streamCount() includes it, hence the
    // difference of one.
    EXPECT_EQ(hub_.ownStreams(kAnn).size(), sse::kMaxStreamsPerUser);
    EXPECT_EQ(hub_.streamCount(kAnn), sse::kMaxStreamsPerUser + 1);
}

TEST_P(EventStream, TheSessionCheckKeepsOnlyTheCookieOfItsRequest) {
    Call call;
    call.req.headers.add("Cookie", "theme=dark; authToken=tok-1");
    // A stream can stay open for a long time, so keeping the whole request for the check would
    // hold this header and the body for as long.
    call.req.headers.add("X-Big", std::string(100 * 1024, 'h'));
    call.req.body = std::string(1000, 'b');
    std::size_t heldBytes = 0;
    std::string token;
    serve(call, kAnn, [&](const http::Request& held) {
        for (const auto& [name, value] : held.headers.items()) heldBytes += name.size() + value.size();
        heldBytes += held.body.size();
        token = held.cookie("authToken").value_or("");
        return true;
    });
    auto clients = hub_.ownStreams(kAnn);
    ASSERT_EQ(clients.size(), 1u);
    ASSERT_TRUE(clients[0]->verify());
    // The first call fetches the stored check and the second runs it, which fills `token` and
    // `heldBytes`.
    EXPECT_TRUE(clients[0]->verify()());
    EXPECT_EQ(token, "tok-1");
    // The complete cookie line comes to 6 + 27 = 33 bytes, name and value, so the big header or
    // the body would break this limit at once.
    EXPECT_LT(heldBytes, 100u);
}

TEST_P(EventStream, ClientGoneBeforeRegistrationLeavesNothingBehind) {
    Call call;
    // The departure is over before the route runs, so no later event would take a registration out
    // again.
    call.stream->depart();
    serve(call, kAnn);
    EXPECT_EQ(hub_.streamCount(kAnn), 0u);
}

// Cuts the white space around a row, which may differ between the list and a single row. A blank
// string becomes empty: the first erase clears it, and npos + 1 wraps to 0 for the second.
std::string trimmed(std::string s) {
    s.erase(0, s.find_first_not_of(" \n"));
    s.erase(s.find_last_not_of(" \n") + 1);
    return s;
}

// The page inserts the row an event carries: it must be the row the list
// itself renders, in every view, and the one the poll's answer carries.
TEST_P(EventStream, TheLiveRowIsTheListsOwnRowInEveryView) {
    int64_t unread = addMessage(kAnn, "Hi <you>", {"inbox"});
    // addMessage() stores messages as read, so the unread one has to be changed afterwards.
    mustExec("UPDATE message_flags SET is_read = 0 WHERE message_id = ?", {unread});
    addMessage(kAnn, "starred", {"inbox"}, true);
    int64_t doubtful = addMessage(kAnn, "maybe spam", {"inbox"});
    // Scored but not judged spam, so it stays in the inbox, where its row must say "Suspicious".
    mustExec("INSERT INTO spam_scores (email, message_id, score, is_spam, reasons) VALUES (?, ?, 45, 0, '[]')",
             {kAnn, doubtful});
    int64_t junk = addMessage(kAnn, "surely spam", {"spam"});
    mustExec("INSERT INTO spam_scores (email, message_id, score, is_spam, reasons) VALUES (?, ?, 90, 1, '[]')",
             {kAnn, junk});
    int64_t sent = addMessage(kAnn, "to two", {"sent"});
    // Two recipients, the second without a name, so the row in sent has to shorten them to "To:
    // Zed +1 more".
    mustExec("UPDATE messages SET to_address = ? WHERE id = ?",
             {R"([{"name":"Zed","address":"zed@example.com"},{"name":"","address":"yan@example.com"}])", sent});

    auto lists = handlers::MailboxHandler::embedded();
    for (std::string view : {"inbox", "spam", "sent"}) {
        http::Request req;
        req.method = "GET";
        req.path = req.rawPath = req.target = "/mailbox/" + std::string(kAnn) + "/" + view;
        req.headers.set("HX-Request", "true");
        req.context.email = kAnn;
        http::Response res;
        lists->messageListFragment(req, res);
        ASSERT_EQ(res.status, 200) << view << ": " << res.body();
        const std::string list = res.body();

        auto rows = db::getNewMessagesSince(db(), kAnn, view, 0, 50);
        ASSERT_TRUE(rows) << rows.error().message;
        // Without this an empty result would skip the loop and the view would pass unchecked.
        ASSERT_FALSE(rows->empty()) << view;
        for (const auto& row : *rows) {
            const std::string html = trimmed(handlers::renderMessageRow(row, view));
            ASSERT_TRUE(html.starts_with("<div class=\"msg-row")) << html;
            // The row must occur in the list as one unbroken piece, so a single differing
            // character fails.
            EXPECT_NE(list.find(html), std::string::npos) << view << " row " << row.id << ":\n" << html;
        }

        // The request is reused for the poll with its signed-in address; only the path and query
        // change.
        req.path = req.rawPath = "/api/messages/since";
        req.rawQuery = "mailbox=" + view + "&afterId=0";
        req.target = req.path + "?" + req.rawQuery;
        http::Response polled;
        lists->messagesSince(req, polled);
        ASSERT_EQ(polled.status, 200) << polled.body();
        auto answer = json::parse(polled.body());
        // The loop below checks only what was answered, so the number of rows is compared first.
        ASSERT_EQ(answer["messages"].size(), rows->size());
        for (const auto& m : answer["messages"])
            EXPECT_NE(list.find(trimmed(m.value("html", ""))), std::string::npos) << view << " polled row " << m["id"];
    }

    // What set the rows apart, as the rows show it.
    auto inbox = db::getNewMessagesSince(db(), kAnn, "inbox", 0, 50);
    ASSERT_TRUE(inbox);
    for (const auto& row : *inbox) {
        auto html = handlers::renderMessageRow(row, "inbox");
        // Compares two truth values: the mark must be on the unread row and missing from the
        // others. The next line does the same for "Suspicious".
        EXPECT_EQ(html.find("data-is-read=\"false\"") != std::string::npos, row.id == unread) << html;
        EXPECT_EQ(html.find("Suspicious") != std::string::npos, row.id == doubtful) << html;
    }
    auto spam = db::getNewMessagesSince(db(), kAnn, "spam", 0, 50);
    ASSERT_TRUE(spam && spam->size() == 1);
    EXPECT_NE(handlers::renderMessageRow(spam->front(), "spam").find("Not Spam"), std::string::npos);
    auto sentRows = db::getNewMessagesSince(db(), kAnn, "sent", 0, 50);
    ASSERT_TRUE(sentRows && sentRows->size() == 1);
    EXPECT_NE(handlers::renderMessageRow(sentRows->front(), "sent").find("To: Zed +1 more"), std::string::npos);
}

// The EventStream tests further down run on both engines too, since GoogleTest pairs tests with
// parameters only when the program starts.
QM_ON_BOTH_ENGINES(EventStream);

// What the mail engine's events pass through on their way to the hub.
TEST(RowMarkup, NewMessagesGainTheirRowOtherEventsPassAsTheyAre) {
    std::vector<std::pair<std::string, json>> seen;
    // Stands at the end of the chain and records what RowMarkupSink passes on.
    auto hub = sync::sinkOf(
        [&](const std::string&, const std::string& type, const json& data) { seen.emplace_back(type, data); });
    handlers::RowMarkupSink sink(hub);

    models::MessageListItem row;
    row.id = 7;
    row.subject = "<b>bold</b> claim";
    row.fromName = "Ida";
    models::Label inbox;
    inbox.slug = "inbox";
    row.labels = {inbox};
    sink.publish(kAnn, "new_message", sync::newMessagePayload(row, kAnn));
    models::Label spam;
    spam.slug = "spam";
    // The same message filed under another label: the label alone decides which view's row is
    // rendered.
    row.labels = {spam};
    sink.publish(kAnn, "new_message", sync::newMessagePayload(row, kAnn));
    // This event brings its own html, which must be kept instead of being rendered again.
    const json marked = {{"id", 8}, {"html", "<div>kept</div>"}};
    sink.publish(kAnn, "new_message", marked);
    // Without an id there is no message to draw a row for, so the event passes through unchanged.
    sink.publish(kAnn, "new_message", json{{"subject", "no id"}});
    sink.publish(kAnn, "labels_changed", json{{"email", kAnn}});

    ASSERT_EQ(seen.size(), 5u);
    const std::string inboxRow = seen[0].second.value("html", "");
    EXPECT_NE(inboxRow.find("data-message-id=\"7\""), std::string::npos) << inboxRow;
    EXPECT_NE(inboxRow.find("&lt;b&gt;bold&lt;/b&gt; claim"), std::string::npos) << inboxRow;
    EXPECT_EQ(inboxRow.find("Not Spam"), std::string::npos);
    EXPECT_NE(seen[1].second.value("html", "").find("Not Spam"), std::string::npos)
        << "filed as spam: the spam view's row";
    EXPECT_EQ(seen[2].second, marked);
    EXPECT_EQ(seen[3].second, (json{{"subject", "no id"}}));
    // Compares type and data together, so an event of another type must arrive without an html
    // field.
    EXPECT_EQ(seen[4], (std::pair<std::string, json>{"labels_changed", json{{"email", kAnn}}}));
}

// Parked in a transaction, the engine's new_message event gains the same row.
TEST_P(EventStream, ParkedNewMessagesGainTheirRowToo) {
    struct Parking final : sync::EventSink {
        std::vector<json> parked;
        // Does nothing, so a row can reach `parked` only through the parker.
        void publish(const std::string&, const std::string&, const json&) override {}
        std::optional<sync::Parker> parkerFor(const std::string& email) override {
            if (email != kAnn) return std::nullopt;
            return [this](sql::Queryable&, const std::string&, const json& data) -> Result<void> {
                parked.push_back(data);
                return {};
            };
        }
    };
    auto next = std::make_shared<Parking>();
    handlers::RowMarkupSink sink(next);
    EXPECT_FALSE(sink.parkerFor("bob@example.com"));
    auto park = sink.parkerFor(kAnn);
    ASSERT_TRUE(park);
    models::MessageListItem row;
    row.id = 9;
    row.subject = "parked";
    ASSERT_TRUE((*park)(db(), "new_message", sync::newMessagePayload(row, kAnn)));
    ASSERT_TRUE((*park)(db(), "labels_changed", json{{"email", kAnn}}));
    // Both events reach the next parker, in order, and just the first has gained a row.
    ASSERT_EQ(next->parked.size(), 2u);
    EXPECT_NE(next->parked[0].value("html", "").find("data-message-id=\"9\""), std::string::npos);
    EXPECT_EQ(next->parked[1], (json{{"email", kAnn}}));
}

TEST_P(EventStream, SignOutAndARemovedUserEndTheOpenStream) {
    sse::HubOptions opts;
    // The session is checked again at the heartbeats, so a short interval makes the end come
    // quickly.
    opts.heartbeatInterval = 20ms;
    cfg_.jwtSecret = "test-secret-for-streams";
    // The order matters: the second turn deletes the user, and a sign-out after that would have
    // nobody to act on.
    for (const char* ending : {"sign-out", "user removed"}) {
        SCOPED_TRACE(ending);
        // A new hub for each turn, so that the counts start from zero.
        sse::Hub hub(opts);
        handlers::SSEHandler handler(&cfg_, hub);
        // Read again in each turn, because the sign-out of the first one makes tokens of the
        // earlier epoch invalid.
        auto user = db::getUser(quillmar::test::currentDb(), kAnn);
        ASSERT_TRUE(user && *user);
        auto token = auth::generateToken(kAnn, cfg_, (*user)->sessionEpoch);
        ASSERT_TRUE(token);
        Call call;
        call.req.headers.set("Cookie", "authToken=" + *token);
        call.req.context.email = std::string(kAnn);
        handler(call.req, call.res);
        // Two beats after the connected frame show that the token was accepted before the session
        // is ended.
        ASSERT_TRUE(eventually([&] { return call.stream->written().size() >= 3; }));  // connected + beats
        ASSERT_FALSE(call.stream->closed());

        if (std::string_view(ending) == "sign-out") {
            ASSERT_TRUE(db::endSessions(quillmar::test::currentDb(), kAnn));
        } else {
            mustExec("DELETE FROM users WHERE email = ?", {kAnn});
        }
        ASSERT_TRUE(eventually([&] { return call.stream->closed(); }, 5s));
        EXPECT_EQ(call.stream->written().back(), sse::kAuthExpiredFrame);
        EXPECT_EQ(hub.streamCount(kAnn), 0u);
        // The same cookie is refused for a new stream as well.
        EXPECT_FALSE(handler.sessionVerifier(call.req));
    }
}

// The session check and the route's own wiring need no database.
class SessionCheck : public ::testing::Test {
protected:
    void SetUp() override { cfg_.jwtSecret = "test-secret-for-streams"; }

    // Takes any text as the token, so a malformed one can be tried too.
    http::Request withCookie(const std::string& token) {
        http::Request req;
        req.path = "/api/events";
        req.headers.set("Cookie", "authToken=" + token);
        return req;
    }
    config::Config cfg_;
    sse::Hub hub_;
};

TEST_F(SessionCheck, ValidTokenKeepsTheStream) {
    handlers::SSEHandler handler(&cfg_, hub_);
    auto good = auth::generateToken(kAnn, cfg_);
    ASSERT_TRUE(good);
    // Signed with the right secret but for no address: a good signature alone is not enough.
    auto empty = auth::generateToken("", cfg_);
    ASSERT_TRUE(empty);
    config::Config other;
    other.jwtSecret = "another-secret";
    auto foreign = auth::generateToken(kAnn, other);
    ASSERT_TRUE(foreign);

    EXPECT_TRUE(handler.sessionVerifier(withCookie(*good)));
    EXPECT_FALSE(handler.sessionVerifier(withCookie(*empty)));
    EXPECT_FALSE(handler.sessionVerifier(withCookie(*foreign)));
    EXPECT_FALSE(handler.sessionVerifier(withCookie("garbage")));
    // A request without a cookie is refused as well.
    EXPECT_FALSE(handler.sessionVerifier(http::Request{}));

    handlers::SSEHandler unconfigured(nullptr, hub_);
    // Without a configuration there is nothing to check a token against, so even a request with no
    // cookie passes.
    EXPECT_TRUE(unconfigured.sessionVerifier(http::Request{}));
}

TEST_F(SessionCheck, ExpiredSessionEndsTheStreamWithOneFrameAndNoDepartureLine) {
    sse::HubOptions opts;
    opts.heartbeatInterval = 30ms;
    // Used instead of the fixture's hub_, which keeps the default heartbeat.
    sse::Hub hub(opts);
    LogCapture log;
    handlers::SSEHandler handler(&cfg_, hub);
    std::string token = tokenExpiringIn(kAnn, cfg_.jwtSecret, 2);
    // The token has to be valid at the start, or the end of the stream would say nothing about
    // expiry.
    ASSERT_TRUE(handler.sessionVerifier(withCookie(token)));

    Call call;
    call.req.headers.set("Cookie", "authToken=" + token);
    call.req.context.email = std::string(kAnn);
    handler(call.req, call.res);
    ASSERT_EQ(hub.streamCount(kAnn), 1u);
    ASSERT_TRUE(eventually([&] { return call.stream->written().size() >= 3; }));  // connected + beats
    EXPECT_FALSE(call.stream->closed());

    ASSERT_TRUE(eventually([&] { return call.stream->closed(); }, 5s));
    EXPECT_EQ(call.stream->written().back(), sse::kAuthExpiredFrame);
    size_t expired = 0;
    // Adds 1 for each matching frame, so that a repeated notice on a later beat would show up in
    // the count.
    for (const auto& f : call.stream->written()) expired += f == sse::kAuthExpiredFrame;
    EXPECT_EQ(expired, 1u);
    EXPECT_EQ(hub.streamCount(kAnn), 0u);
    EXPECT_TRUE(log.contains(": session expired, closing stream"));
    // This line belongs to clients that leave; here the server closed the stream.
    EXPECT_FALSE(log.contains(" disconnected"));
}

TEST_F(SessionCheck, UnconfiguredHandlerNeverEndsTheStream) {
    sse::HubOptions opts;
    opts.heartbeatInterval = 20ms;
    sse::Hub hub(opts);
    handlers::SSEHandler handler(nullptr, hub);
    Call call;
    call.req.context.email = std::string(kAnn);
    handler(call.req, call.res);
    // Five writes are the connected frame and four beats, enough chances for a check to end the
    // stream.
    ASSERT_TRUE(eventually([&] { return call.stream->written().size() >= 5; }));
    EXPECT_FALSE(call.stream->closed());
    // Starts at 1 because the frame at 0 is the connected one.
    for (size_t i = 1; i < call.stream->written().size(); ++i)
        EXPECT_EQ(call.stream->written()[i], sse::kHeartbeatFrame);
    // Takes the stream out of the hub before the locals are destroyed.
    call.stream->depart();
}

TEST_F(SessionCheck, RouteWithoutASignedInAddressIsRefused) {
    handlers::SSEHandler handler(&cfg_, hub_);
    Call call;
    // The context's email was never set, and that alone decides: the handler has a configuration
    // and still answers 401.
    handler(call.req, call.res);
    EXPECT_EQ(call.res.status, 401);
}

}  // namespace
}  // namespace quillmar::test
