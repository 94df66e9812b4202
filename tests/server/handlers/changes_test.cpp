/*
 * Runs the handlers that change mail and labels against a fresh SQLite database and looks at three
 * effects together: the rows in the store, the jobs queued in imap_outbox and the events published
 * through the hub. Requests are built by hand and passed straight to handler methods, so the
 * address in the request context decides whose mailbox is meant. The handlers share one hub, whose
 * tap records label events; jobs and events pile up during a test and are read back in order.
 * Failure cases rename or drop a table and then check that no part of the change was kept, queued
 * or published.
 */
#include "db/db_fixture.h"
#include "db/handle.h"
#include "db/labels.h"
#include "db/mailbox_counters.h"
#include "server/handlers/bulk.h"
#include "server/handlers/labels.h"
#include "server/handlers/mailbox_ops.h"
#include "server/handlers/message_actions.h"
#include "server/middleware/context.h"
#include "sse/hub.h"
#include "support/current_db.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>

namespace quillmar::handlers {
namespace {

constexpr const char* kAnn = "ann@example.com";
constexpr const char* kBob = "bob@example.com";

// Keeps the data of label change events and drops the address and other event types. The mutex
// lets event() run on another thread than the one that reads the list.
struct Recorder : sse::Tap {
    std::mutex mu;
    std::vector<nlohmann::json> events;
    void event(const std::string&, const std::string& type, const nlohmann::json& data) override {
        std::lock_guard lock(mu);
        // Because of this filter, an empty list means that no labels_changed event came, not that
        // the hub was silent.
        if (type == "labels_changed") events.push_back(data);
    }
};

using Route = std::function<void(http::Request&, http::Response&)>;

// Ann's and Bob's mailboxes with their system labels and a "work" label of
// Ann's; every event published is recorded.
class ChangeRoutes : public ::testing::Test {
protected:
    // The steps depend on each other: the pool must be connected before the users are inserted,
    // and the users come before the labels they own.
    void SetUp() override {
        test::connectFresh({"sqlite"}, cfg_, dir_);
        for (auto who : {kAnn, kBob}) {
            ASSERT_TRUE(db::poolIfConnected()->exec("INSERT INTO users (email) VALUES (?)", {who}));
            ASSERT_TRUE(db::ensureSystemLabels(quillmar::test::currentDb(), who));
        }
        // The route tests find this label by the slug "work", which is derived from its name.
        work_ = *db::createLabelForUser(quillmar::test::currentDb(), kAnn, "Work", "#123456", std::nullopt);
        // The tap is set last, so only events from the test body are recorded.
        hub_->setTap(recorder_);
    }
    void TearDown() override {
        // TearDown runs even after a failed SetUp, when there may be no pool to close.
        if (auto p = db::poolIfConnected()) p->close();
    }

    // Runs a statement the test depends on. A failure is reported but does not stop the test; the
    // caller then gets 0 in place of a row id.
    int64_t exec(const std::string& sql, std::initializer_list<sql::Value> args) {
        auto r = db::poolIfConnected()->exec(sql, args);
        EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
        return r ? r->lastInsertId : 0;
    }

    // Gives 0 for a label that does not exist and also for a failed lookup, which is why tests
    // compare with 0 to see whether a label is gone.
    int64_t labelID(const std::string& owner, const std::string& slug) {
        auto l = db::getLabelBySlug(quillmar::test::currentDb(), owner, slug);
        return l && *l ? (*l)->id : 0;
    }

    // Writes a message, its flags and one row for each label straight into the tables, so it
    // queues no job and publishes no event. The counter in the Message-ID keeps ids distinct
    // within a test: the first is <1@t>.
    int64_t addMessage(const std::string& owner, std::vector<std::string> slugs = {"inbox"}, bool starred = false,
                       const std::string& subject = "Hello", const std::string& from = "carol@example.com") {
        int64_t id = exec("INSERT INTO messages (email, message_id, subject, from_address) VALUES (?, ?, ?, ?)",
                          {owner, "<" + std::to_string(++seq_) + "@t>", subject, from});
        exec("INSERT INTO message_flags (email, message_id, is_starred) VALUES (?, ?, ?)", {owner, id, starred});
        // "work" stands for Ann's label whoever owns the message; other slugs are looked up among
        // the owner's labels.
        for (const auto& s : slugs)
            exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
                 {owner, id, s == "work" ? work_ : labelID(owner, s)});
        // The inserts above go around the code that changes mail, so the counters are brought in
        // line here; the counts test relies on it.
        EXPECT_TRUE(db::backfillMailboxCounters(quillmar::test::currentDb()));
        return id;
    }

    // The slugs come back sorted, so expected lists must be in alphabetical order, as in {"trash",
    // "work"}.
    std::vector<std::string> slugsOf(int64_t id) {
        auto rows = db::poolIfConnected()->select<std::string>(
            "SELECT l.slug FROM message_labels ml JOIN labels l ON l.id = ml.label_id WHERE ml.message_id = ? "
            "ORDER BY l.slug",
            {id});
        std::vector<std::string> out;
        for (auto& [s] : *rows) out.push_back(s);
        return out;
    }

    // The column name is spliced into the SQL because a placeholder can only stand for a value. A
    // missing row or a failed query reads as false too, so a false result proves something only
    // while the table is readable.
    bool flag(const std::string& column, int64_t id) {
        auto v =
            db::poolIfConnected()->scalar<bool>("SELECT " + column + " FROM message_flags WHERE message_id = ?", {id});
        return v && *v && **v;
    }

    // The queued jobs as "op ids flag".
    std::vector<std::string> queued() {
        auto rows = db::poolIfConnected()->select<std::string, std::string, std::string, bool>(
            "SELECT email, op, message_ids, bool_val FROM imap_outbox ORDER BY id", {});
        std::vector<std::string> out;
        for (auto& [email, op, ids, b] : *rows) out.push_back(email + " " + op + " " + ids + (b ? " true" : " false"));
        return out;
    }

    // Returns a copy taken under the lock, so the caller can walk it without holding the mutex.
    std::vector<nlohmann::json> events() {
        std::lock_guard lock(recorder_->mu);
        return recorder_->events;
    }

    // Sends a JSON POST as Ann unless told otherwise. The handlers take their ids from the query
    // or from the body, so either may be left empty.
    http::Response call(const Route& route, const std::string& query, const std::string& body = {},
                        const std::string& as = kAnn) {
        http::Request req;
        req.method = "POST";
        req.path = req.rawPath = "/api/x";
        req.rawQuery = query;
        req.body = body;
        req.bodySize = body.size();
        req.headers.set("Content-Type", "application/json");
        req.context.email = as;
        req.context.sessionEmail = as;
        http::Response res;
        route(req, res);
        return res;
    }

    // Wraps a method of one handler type as a Route, so that methods of different handlers fit
    // into one table. The handler is captured by reference and must outlive the Route.
    template <class H, class M>
    static Route on(H& h, M method) {
        return [&h, method](http::Request& req, http::Response& res) { (h.*method)(req, res); };
    }

    test::TempDir dir_;
    config::Config cfg_;
    int64_t work_ = 0;
    int seq_ = 0;
    // Held here as well as given to the hub, so that events() can read what was recorded.
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    std::shared_ptr<sse::Hub> hub_ = std::make_shared<sse::Hub>();  // this test's own: nothing else publishes here
    // The handlers are initialised from hub_ and so must be declared after it.
    MessageActionHandler actions_{hub_};
    BulkHandler bulk_{hub_};
    LabelHandler labels_{hub_};
    // The false keeps the testing switch off; the seed test builds a second handler with it on.
    MailboxOpsHandler ops_{hub_, false};
};

TEST_F(ChangeRoutes, SingleActionsChangeTheStoreQueueTheServerAndPublish) {
    // The extra "work" label is there to show that deleting leaves a user's own labels in place.
    int64_t m = addMessage(kAnn, {"inbox", "work"});
    auto star = on(actions_, &MessageActionHandler::toggleStar);

    auto r = call(star, "id=" + std::to_string(m));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body(), "\xE2\xAD\x90");
    EXPECT_TRUE(flag("is_starred", m));
    // The body shows the state after the toggle, so the second call answers with the other symbol
    // and the star is off again.
    EXPECT_EQ(call(star, "id=" + std::to_string(m)).body(), "\xE2\x98\x86");
    EXPECT_FALSE(flag("is_starred", m));

    EXPECT_EQ(call(on(actions_, &MessageActionHandler::markRead), "id=" + std::to_string(m) + "&read=true").status,
              200);
    EXPECT_TRUE(flag("is_read", m));
    // Only the exact word marks read.
    call(on(actions_, &MessageActionHandler::markRead), "id=" + std::to_string(m) + "&read=1");
    EXPECT_FALSE(flag("is_read", m));

    EXPECT_EQ(call(on(actions_, &MessageActionHandler::remove), "id=" + std::to_string(m)).status, 200);
    // Deleting swaps the inbox label for trash; the message itself stays in the store.
    EXPECT_EQ(slugsOf(m), (std::vector<std::string>{"trash", "work"}));
    EXPECT_EQ(call(on(actions_, &MessageActionHandler::archive), "id=" + std::to_string(m)).status, 200);
    EXPECT_TRUE(flag("is_archived", m));

    auto id = "[" + std::to_string(m) + "]";
    // One job for each call, in call order. A toggle is queued as the value it ended on, true and
    // then false, not as a toggle, so the job does not depend on the state it finds later.
    EXPECT_EQ(queued(), (std::vector<std::string>{
                            std::string(kAnn) + " set_flagged " + id + " true",
                            std::string(kAnn) + " set_flagged " + id + " false",
                            std::string(kAnn) + " set_seen " + id + " true",
                            std::string(kAnn) + " set_seen " + id + " false",
                            std::string(kAnn) + " move_to_trash " + id + " false",
                            std::string(kAnn) + " move_to_archive " + id + " false",
                        }));
    std::vector<std::string> actions;
    for (auto& e : events()) {
        EXPECT_EQ(e["email"], kAnn);
        EXPECT_EQ(e["messageIds"], nlohmann::json::array({m}));
        actions.push_back(e["action"]);
    }
    // Marking unread is published as "mark_read" as well, so the action alone does not tell the
    // two apart.
    EXPECT_EQ(actions, (std::vector<std::string>{"star", "star", "mark_read", "mark_read", "delete", "archive"}));
}

TEST_F(ChangeRoutes, SingleActionsRefuseBadIdsAndLeaveOtherMailboxesAlone) {
    // Ann is the caller below, so this message lies outside her mailbox.
    int64_t bobs = addMessage(kBob);
    for (auto route : {on(actions_, &MessageActionHandler::toggleStar), on(actions_, &MessageActionHandler::archive),
                       on(actions_, &MessageActionHandler::remove), on(actions_, &MessageActionHandler::markRead)}) {
        auto r = call(route, "id=abc");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body(), "Invalid ID");
    }
    // Starring has to read the message first and so reports it as missing. Archive and delete only
    // apply a change that matches no row of Ann's, and answer 200.
    EXPECT_EQ(call(on(actions_, &MessageActionHandler::toggleStar), "id=" + std::to_string(bobs)).status, 404);
    EXPECT_EQ(call(on(actions_, &MessageActionHandler::archive), "id=" + std::to_string(bobs)).status, 200);
    EXPECT_EQ(call(on(actions_, &MessageActionHandler::remove), "id=" + std::to_string(bobs)).status, 200);
    EXPECT_FALSE(flag("is_archived", bobs));
    EXPECT_EQ(slugsOf(bobs), std::vector<std::string>{"inbox"});
    // Those two 200 answers each queue a job, while the 404 and the bad ids queue none. The job
    // checked is under the caller's account, not Bob's.
    EXPECT_TRUE(queued().size() == 2u && queued()[0].starts_with(kAnn));
}

// A star needs the message read first: a database that cannot answer is the
// server's fault (500, nothing published), never a missing message (404).
TEST_F(ChangeRoutes, StarOnAnUnreadableDatabaseFailsRatherThanNotFound) {
    int64_t m = addMessage(kAnn, {"inbox"});
    auto star = on(actions_, &MessageActionHandler::toggleStar);
    EXPECT_EQ(call(star, "id=" + std::to_string(m + 1000)).status, 404) << "an unknown id";
    // Renamed, not dropped, so that the flags can be put back and inspected afterwards.
    ASSERT_TRUE(db::poolIfConnected()->exec("ALTER TABLE message_flags RENAME TO message_flags_gone", {}));
    auto r = call(star, "id=" + std::to_string(m));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body(), "Failed to update");
    // Must come before the flag check: flag() also gives false when the table is missing, so the
    // check would prove nothing.
    ASSERT_TRUE(db::poolIfConnected()->exec("ALTER TABLE message_flags_gone RENAME TO message_flags", {}));
    EXPECT_FALSE(flag("is_starred", m));
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(events().empty());
}

// When the change cannot be queued for the server, the store change is
// undone and the request fails: the two never drift apart.
TEST_F(ChangeRoutes, AChangeThatCannotBeQueuedFailsAndChangesNothing) {
    int64_t m = addMessage(kAnn, {"inbox"});
    // Gives "empty trash" something to remove; with an empty trash there would be no job to queue
    // and so no failure.
    addMessage(kAnn, {"trash"});
    // From here on, queuing any job fails, while the mail tables still work.
    ASSERT_TRUE(db::poolIfConnected()->exec("DROP TABLE imap_outbox", {}));
    auto ids = std::to_string(m);
    std::string body = R"({"message_ids":[)" + ids + "]}";
    struct Case {
        const char* name;
        Route route;
        std::string query, body;
    } cases[] = {
        {"star", on(actions_, &MessageActionHandler::toggleStar), "id=" + ids, ""},
        {"archive", on(actions_, &MessageActionHandler::archive), "id=" + ids, ""},
        {"delete", on(actions_, &MessageActionHandler::remove), "id=" + ids, ""},
        {"read", on(actions_, &MessageActionHandler::markRead), "id=" + ids + "&read=true", ""},
        {"bulk archive", on(bulk_, &BulkHandler::archive), "", body},
        {"bulk delete", on(bulk_, &BulkHandler::remove), "", body},
        {"bulk read", on(bulk_, &BulkHandler::markRead), "", body},
        {"delete-imap", on(ops_, &MailboxOpsHandler::deleteMessageWithIMAP), "id=" + ids, ""},
        {"empty trash", on(ops_, &MailboxOpsHandler::emptyTrash), "", ""},
    };
    // All cases share the one message. That works only because each failed request leaves it as it
    // was, which is checked after every case.
    for (auto& c : cases) {
        EXPECT_EQ(call(c.route, c.query, c.body).status, 500) << c.name;
        EXPECT_FALSE(flag("is_starred", m) || flag("is_read", m) || flag("is_archived", m)) << c.name;
        EXPECT_EQ(slugsOf(m), std::vector<std::string>{"inbox"}) << c.name;
    }
    // Despite the variable's name this counts all of Ann's messages: one in the inbox and one in
    // the trash, so 2 if nothing was removed.
    auto inTrash = db::poolIfConnected()->scalar<int64_t>("SELECT COUNT(*) FROM messages WHERE email = ?", {kAnn});
    EXPECT_EQ(**inTrash, 2) << "the trash was emptied without its server change";
    // A change that was undone must not be announced either.
    EXPECT_TRUE(events().empty());
}

TEST_F(ChangeRoutes, BulkBodiesAndCounts) {
    auto read = on(bulk_, &BulkHandler::markRead);
    auto add = on(bulk_, &BulkHandler::addLabel);
    // A missing list is treated like an empty one, and a missing label_id like 0. Values of the
    // wrong type, such as the id "1" or the flag "no", make the whole request invalid.
    struct Case {
        Route route;
        std::string body;
        const char* error;
    } refused[] = {
        {read, R"({"message_ids":[]})", "No message IDs provided"},
        {read, "{}", "No message IDs provided"},
        {read, "[1]", "Invalid request"},
        {read, R"({"message_ids":["1"]})", "Invalid request"},
        {read, R"({"message_ids":[1],"is_read":"no"})", "Invalid request"},
        {add, R"({"message_ids":[5],"label_id":0})", "label_id is required"},
        {add, R"({"message_ids":[5]})", "label_id is required"},
    };
    for (auto& c : refused) {
        auto r = call(c.route, "", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(nlohmann::json::parse(r.body())["error"], c.error) << c.body;
    }

    // Bob's message goes into Ann's list on purpose: it is to be counted but not touched.
    int64_t a = addMessage(kAnn), b = addMessage(kAnn), bobs = addMessage(kBob);
    auto list = "[" + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(bobs) + "]";
    auto r = call(read, "", R"({"message_ids":)" + list + "}");
    // "updated" is the number of ids sent, not of rows changed: 3, although Bob's message stays
    // unread. Leaving out is_read means true.
    EXPECT_EQ(nlohmann::json::parse(r.body()), (nlohmann::json{{"success", true}, {"updated", 3}}));
    EXPECT_TRUE(flag("is_read", a) && flag("is_read", b));
    EXPECT_FALSE(flag("is_read", bobs));
    call(read, "", R"({"message_ids":)" + list + R"(,"is_read":false})");
    EXPECT_FALSE(flag("is_read", a));

    auto labelBody = R"({"message_ids":)" + list + R"(,"label_id":)" + std::to_string(work_) + "}";
    EXPECT_EQ(nlohmann::json::parse(call(add, "", labelBody).body())["updated"], 3);
    call(add, "", labelBody);  // already there: nothing changes, still counted
    EXPECT_EQ(slugsOf(a), (std::vector<std::string>{"inbox", "work"}));
    EXPECT_EQ(slugsOf(bobs), std::vector<std::string>{"inbox"});
    call(on(bulk_, &BulkHandler::removeLabel), "", labelBody);
    EXPECT_EQ(slugsOf(a), std::vector<std::string>{"inbox"});

    r = call(on(bulk_, &BulkHandler::remove), "", R"({"message_ids":)" + list + "}");
    EXPECT_EQ(nlohmann::json::parse(r.body()), (nlohmann::json{{"deleted", 3}, {"success", true}}));
    EXPECT_EQ(slugsOf(b), std::vector<std::string>{"trash"});

    // Label changes stay in the store; one job per request for the others.
    auto jobs = queued();
    // Of the six requests only the two read changes and the delete reach the queue; adding the
    // label twice and removing it do not.
    ASSERT_EQ(jobs.size(), 3u);
    // The job carries the ids as they were sent, Bob's among them, but under Ann's account.
    EXPECT_EQ(jobs[0], std::string(kAnn) + " set_seen " + list + " true");
    EXPECT_EQ(jobs[1], std::string(kAnn) + " set_seen " + list + " false");
    EXPECT_EQ(jobs[2], std::string(kAnn) + " move_to_trash " + list + " false");
    auto ev = events();
    // One event for each of the six requests, including the repeated add that changed nothing.
    // Index 2 is the first add, after the two read changes.
    ASSERT_EQ(ev.size(), 6u);
    EXPECT_EQ(ev[2]["action"], "label_add");
    EXPECT_EQ(ev[2]["messageIds"], nlohmann::json::parse(list));
}

TEST_F(ChangeRoutes, LabelColoursAndParentsAreChecked) {
    auto create = on(labels_, &LabelHandler::create);
    auto update = on(labels_, &LabelHandler::update);
    // A label of another account, to be refused as a parent.
    int64_t bobsLabel = *db::createLabelForUser(quillmar::test::currentDb(), kBob, "Mine", "#000000", std::nullopt);
    // Sits under "work", so making it the parent of "work" would close a loop.
    int64_t child = nlohmann::json::parse(
        call(create, "", R"({"name":"Child","parent_id":)" + std::to_string(work_) + "}").body())["id"];
    // A colour is # and exactly six hex digits: the table tries five, seven, a wrong letter, and
    // "#1e3;}x", which has the right length but the wrong characters.
    struct Case {
        Route route;
        std::string body;
        int status;
        const char* error;
    } cases[] = {
        {create, R"({"name":"A","color":"red"})", 400, "Invalid color"},
        {create, R"({"name":"A","color":"#12345"})", 400, "Invalid color"},
        {create, R"({"name":"A","color":"#1234567"})", 400, "Invalid color"},
        {create, R"({"name":"A","color":"#12345g"})", 400, "Invalid color"},
        {create, R"({"name":"A","color":"#1e3;}x"})", 400, "Invalid color"},
        {update, R"({"id":)" + std::to_string(work_) + R"(,"name":"W","color":"url-x"})", 400, "Invalid color"},
        {create, R"({"name":"A","parent_id":)" + std::to_string(bobsLabel) + "}", 400, "Invalid parent label"},
        {update, R"({"id":)" + std::to_string(work_) + R"(,"name":"W","parent_id":)" + std::to_string(work_) + "}", 400,
         "Invalid parent label"},
        {update, R"({"id":)" + std::to_string(work_) + R"(,"name":"W","parent_id":)" + std::to_string(child) + "}", 400,
         "Invalid parent label"},
        {create, R"({"color":"#abcdef"})", 400, "Name is required"},
        {update, R"({"id":0,"name":"W"})", 400, "ID and name are required"},
        {create, R"({"name":5})", 400, "Invalid request"},
    };
    for (auto& c : cases) {
        auto r = call(c.route, "", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(nlohmann::json::parse(r.body(), nullptr, false)["error"], c.error) << c.body;
    }
    // The refused updates all aimed at this label, so its colour and parent must still be those
    // from SetUp.
    auto work = db::getLabelBySlug(quillmar::test::currentDb(), kAnn, "work");
    EXPECT_EQ((*work)->color, "#123456");
    EXPECT_FALSE((*work)->parentID);

    // Allowed: a new parent elsewhere in the tree, then top level again; the slug stays.
    int64_t other = nlohmann::json::parse(call(create, "", R"({"name":"Work","color":"#ABCDEF"})").body())["id"];
    EXPECT_EQ(call(update, "",
                   R"({"id":)" + std::to_string(work_) + R"(,"name":"Job","parent_id":)" + std::to_string(other) + "}")
                  .status,
              200);
    EXPECT_EQ((*db::getLabelBySlug(quillmar::test::currentDb(), kAnn, "work"))->parentID, other);
    EXPECT_EQ((*db::getLabelBySlug(quillmar::test::currentDb(), kAnn, "work-1"))->color, "#ABCDEF");
    // An explicit null takes the label out from under its parent.
    call(update, "", R"({"id":)" + std::to_string(work_) + R"(,"name":"Job","parent_id":null})");
    EXPECT_FALSE((*db::getLabelBySlug(quillmar::test::currentDb(), kAnn, "work"))->parentID);
    // The name is now "Job" but the slug is still "work", so whatever refers to the label by slug
    // keeps working after a rename.
    EXPECT_EQ((*db::getLabelBySlug(quillmar::test::currentDb(), kAnn, "work"))->name, "Job");
}

TEST_F(ChangeRoutes, DeletingALabelTakesItsChildrenAndKeepsTheMessages) {
    auto create = on(labels_, &LabelHandler::create);
    auto remove = on(labels_, &LabelHandler::remove);
    int64_t child = nlohmann::json::parse(
        call(create, "", R"({"name":"Sub","parent_id":)" + std::to_string(work_) + "}").body())["id"];
    int64_t m = addMessage(kAnn, {"inbox", "work"});
    // The message carries both parent and child, so the deletion has to clear two label rows from
    // it.
    exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)", {kAnn, m, child});

    // A missing id, zero and text are refused alike.
    for (auto q : {"", "id=0", "id=abc"}) {
        auto r = call(remove, q);
        EXPECT_EQ(r.status, 400) << q;
        EXPECT_EQ(nlohmann::json::parse(r.body())["error"], "Invalid label ID");
    }
    // Asking to delete a system label is answered with 200 although nothing is removed, so the
    // status alone does not show whether a label is gone.
    EXPECT_EQ(call(remove, "id=" + std::to_string(labelID(kAnn, "inbox"))).status, 200);
    EXPECT_NE(labelID(kAnn, "inbox"), 0) << "a system label stays";
    // Here the id comes in the body; the route accepts it there as well as in the query.
    EXPECT_EQ(call(remove, "", R"({"id":)" + std::to_string(work_) + "}").status, 200);
    EXPECT_EQ(labelID(kAnn, "work"), 0);
    EXPECT_EQ(labelID(kAnn, "sub"), 0);
    EXPECT_EQ(slugsOf(m), std::vector<std::string>{"inbox"});
    // The event names only the label that was asked for. The child that went with it is not
    // listed, so a listener cannot learn of it from this event.
    EXPECT_EQ(events().back(), (nlohmann::json{{"action", "label_delete"}, {"labelId", work_}, {"email", kAnn}}));
}

TEST_F(ChangeRoutes, LabelListTreeAndCounts) {
    addMessage(kAnn, {"inbox", "work"});
    auto list = nlohmann::json::parse(call(on(labels_, &LabelHandler::list), "").body());
    bool seen = false;
    // Only the presence of "work" is checked, as the list holds the system labels too.
    for (auto& l : list["labels"]) seen |= l["slug"] == "work";
    EXPECT_TRUE(seen);
    // current names the label being viewed, which the tree marks as active.
    auto tree = call(on(labels_, &LabelHandler::sidebarTree), "current=work");
    EXPECT_EQ(tree.status, 200);
    EXPECT_NE(tree.body().find("data-slug=\"work\""), std::string::npos);
    EXPECT_NE(tree.body().find("label-active"), std::string::npos);
    // The message has two labels but adds only 1 to the unread total.
    EXPECT_EQ(nlohmann::json::parse(call(on(labels_, &LabelHandler::counts), "").body()),
              (nlohmann::json{{"total_read", 0}, {"total_unread", 1}}));
}

// Emptying the trash queues exactly the messages it removed, so that the
// server's trash keeps what the store never saw; an empty trash queues nothing.
TEST_F(ChangeRoutes, SpamToTrashEmptiesTheSpamViewAndEmptyTrashQueuesWhatItRemoved) {
    auto spamToTrash = on(ops_, &MailboxOpsHandler::moveSpamToTrash);
    // With no spam the request still succeeds, but it queues nothing.
    EXPECT_EQ(nlohmann::json::parse(call(spamToTrash, "").body()), (nlohmann::json{{"moved", 0}, {"success", true}}));
    EXPECT_TRUE(queued().empty());

    // One message is in both inbox and spam, the other in spam alone; both must end up with trash
    // as their only label.
    int64_t s1 = addMessage(kAnn, {"inbox", "spam"}), s2 = addMessage(kAnn, {"spam"});
    EXPECT_EQ(nlohmann::json::parse(call(spamToTrash, "").body())["moved"], 2);
    EXPECT_EQ(slugsOf(s1), std::vector<std::string>{"trash"});
    EXPECT_EQ(slugsOf(s2), std::vector<std::string>{"trash"});

    auto empty = on(ops_, &MailboxOpsHandler::emptyTrash);
    EXPECT_EQ(nlohmann::json::parse(call(empty, "").body()), (nlohmann::json{{"deleted", 2}, {"success", true}}));
    // A second run finds nothing to delete and still reports success.
    EXPECT_EQ(nlohmann::json::parse(call(empty, "").body()), (nlohmann::json{{"deleted", 0}, {"success", true}}));
    auto jobs = queued();
    ASSERT_EQ(jobs.size(), 2u);
    // Only the start is compared, which leaves the order of the ids open; the next check fixes
    // both the ids and their order.
    EXPECT_TRUE(jobs[0].starts_with(std::string(kAnn) + " move_to_trash ["));
    EXPECT_EQ(jobs[1], std::string(kAnn) + " empty_trash " + (nlohmann::json{s1, s2}).dump() + " false");
    // Reading a missing key also gives null here, so this holds whether the event leaves the ids
    // out or sends null.
    EXPECT_TRUE(events().back()["messageIds"].is_null());
}

TEST_F(ChangeRoutes, MarkAllReadFollowsTheView) {
    // The three messages tell the views apart: one starred but archived and without labels, one
    // starred in the inbox, and one plain in the inbox.
    int64_t starredArchived = addMessage(kAnn, {}, true);
    exec("UPDATE message_flags SET is_archived = 1 WHERE message_id = ?", {starredArchived});
    int64_t starred = addMessage(kAnn, {"inbox"}, true);
    int64_t plain = addMessage(kAnn, {"inbox"});
    auto mark = on(ops_, &MailboxOpsHandler::markAllRead);

    EXPECT_EQ(call(mark, "label=starred").status, 200);
    EXPECT_TRUE(flag("is_read", starred));
    // The starred view leaves out archived messages, even though they bear a star.
    EXPECT_FALSE(flag("is_read", starredArchived) || flag("is_read", plain));
    call(mark, "label=all-mail");
    EXPECT_TRUE(flag("is_read", starredArchived) && flag("is_read", plain));
    call(mark, "read=false");  // inbox by default
    EXPECT_FALSE(flag("is_read", starred) || flag("is_read", plain));
    // The default view is the inbox, so the archived message, which has no inbox label, stays
    // read.
    EXPECT_TRUE(flag("is_read", starredArchived));

    auto r = call(mark, "label=nowhere");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(nlohmann::json::parse(r.body())["error"], "Failed: label not found: nowhere");
    // Makes the label lookup itself fail, in contrast to the lookup above that worked and found
    // nothing.
    ASSERT_TRUE(db::poolIfConnected()->exec("ALTER TABLE labels RENAME TO labels_gone", {}));
    EXPECT_EQ(call(mark, "label=work").status, 500) << "a store that cannot answer is the server's fault";
    ASSERT_TRUE(db::poolIfConnected()->exec("ALTER TABLE labels_gone RENAME TO labels", {}));
    // Marking a whole view changes the store only; no call in this test queued a job.
    EXPECT_TRUE(queued().empty());
    // The last event is still the one from the inbox call, so the two failed requests published
    // nothing. It names the view instead of listing message ids.
    EXPECT_EQ(events().back(), (nlohmann::json{{"action", "mark_read"}, {"label", "inbox"}, {"email", kAnn}}));
}

TEST_F(ChangeRoutes, AllIdsAndSavedSearches) {
    int64_t m = addMessage(kAnn, {"inbox"});
    EXPECT_EQ(nlohmann::json::parse(call(on(ops_, &MailboxOpsHandler::allMessageIDs), "").body()),
              (nlohmann::json{{"ids", {m}}, {"total", 1}}));
    // Unlike marking a view read, asking for the ids of an unknown label is not an error: the list
    // is null and the total 0.
    EXPECT_EQ(nlohmann::json::parse(call(on(ops_, &MailboxOpsHandler::allMessageIDs), "label=nope").body()),
              (nlohmann::json{{"ids", nullptr}, {"total", 0}}));

    auto list = on(ops_, &MailboxOpsHandler::listSavedSearches);
    auto create = on(ops_, &MailboxOpsHandler::createSavedSearch);
    // With no saved searches the list is a bare null followed by a newline, not an empty array.
    EXPECT_EQ(call(list, "").body(), "null\n");
    // An empty query and a missing name get the same refusal.
    for (auto body : {R"({"name":"x","query":""})", R"({"query":"x"})"}) {
        auto r = call(create, "", body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(nlohmann::json::parse(r.body())["error"], "Name and query required");
    }
    EXPECT_EQ(nlohmann::json::parse(call(create, "", "[]").body())["error"], "Invalid request");
    auto r = call(create, "", R"({"name":"Invoices","query":"from:billing is:unread"})");
    EXPECT_EQ(r.status, 201);
    auto made = nlohmann::json::parse(r.body());
    EXPECT_EQ(made["query"], "from:billing is:unread");
    auto id = std::to_string(made["id"].get<int64_t>());

    // Bob's request is answered with 200 but removes nothing, so the check that counts is Ann's
    // list afterwards.
    EXPECT_EQ(call(on(ops_, &MailboxOpsHandler::deleteSavedSearch), "id=" + id, "", kBob).status, 200);
    EXPECT_EQ(nlohmann::json::parse(call(list, "").body()).size(), 1u) << "another user cannot delete it";
    EXPECT_EQ(call(on(ops_, &MailboxOpsHandler::deleteSavedSearch), "id=x").status, 400);
    EXPECT_EQ(call(on(ops_, &MailboxOpsHandler::deleteSavedSearch), "id=" + id).status, 200);
    EXPECT_EQ(call(list, "").body(), "null\n");
}

TEST_F(ChangeRoutes, SeedRoutesNeedTheTestingSwitch) {
    // Both subjects carry the same mark, but only the first message comes from the mailbox owner.
    // Its capitals show that the addresses are compared without regard to case.
    addMessage(kAnn, {"inbox"}, false, "[E2E-AUTO] one", "ANN@example.com");
    addMessage(kAnn, {"inbox"}, false, "[E2E-AUTO] two", "mallory@example.com");
    // With the switch off the routes answer as if they did not exist and queue nothing.
    EXPECT_EQ(call(on(ops_, &MailboxOpsHandler::e2eSeedCount), "").status, 404);
    EXPECT_EQ(call(on(ops_, &MailboxOpsHandler::purgeE2ESeeds), "").status, 404);
    EXPECT_TRUE(queued().empty());

    // Works on the same store and hub as ops_, with the switch on.
    MailboxOpsHandler testing(hub_, true);
    EXPECT_EQ(nlohmann::json::parse(call(on(testing, &MailboxOpsHandler::e2eSeedCount), "").body()),
              (nlohmann::json{{"count", 1}}));
    // Only the owner's own seed is purged, matching the count of 1 just before.
    EXPECT_EQ(nlohmann::json::parse(call(on(testing, &MailboxOpsHandler::purgeE2ESeeds), "").body())["purged"], 1);
    // The queue was empty until now, so this one job comes from the purge.
    ASSERT_EQ(queued().size(), 1u);
    EXPECT_TRUE(queued()[0].starts_with(std::string(kAnn) + " purge_messages ["));
}

}  // namespace
}  // namespace quillmar::handlers
