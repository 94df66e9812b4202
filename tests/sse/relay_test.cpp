/*
 * Follows an event between nodes through the sse_relay table. A node where nobody listens writes a
 * row, by way of relayToDB, a RelayWriter or a parker inside the caller's transaction; a
 * RelayDrain on another node reads the rows past its cursor and hands them to the streams of its
 * hub. The role and writer tests need no database, while the Relay fixture runs on both engines.
 * Most drain tests call drainOnce() by hand, so each read happens at a known point. The first one
 * just sets the cursor, so it has to come before the rows a test expects to see.
 */
#include "sse/relay.h"
#include "cluster/settings.h"
#include "db/event_relay.h"
#include "db/store_fixture.h"
#include "fake_stream.h"
#include "sse/frames.h"
#include "support/wait.h"
#include "sync/events.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <thread>

namespace quillmar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kAnn = "ann@example.com";
constexpr const char* kBob = "bob@example.com";

// Returns the stream alone, and the client goes on receiving through its registration in the hub.
// Tests that must remove or end a client build it themselves.
std::shared_ptr<FakeStream> listen(sse::Hub& hub, const std::string& email) {
    auto stream = std::make_shared<FakeStream>();
    auto client = std::make_shared<sse::Client>(email, stream);
    hub.add(client, {email});
    client->goLive();
    return stream;
}

// A web node drains at any shard count and a worker at none. A node of role "all" drains once
// there are at least two shards, since with one shard the events arise in the process that holds
// the streams.
TEST(RelayRole, WhichNodesDrain) {
    struct Case {
        std::string role;
        int shards;
        bool drains;
    } cases[] = {{"web", 1, true}, {"web", 3, true},     {"all", 1, false},
                 {"all", 2, true}, {"worker", 1, false}, {"worker", 4, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(sse::drainsRelay(sse::NodeRole{c.role, 0, c.shards}), c.drains) << c.role << "/" << c.shards;
    }
}

// The counterpart of the table above: workers write and web nodes read. A node of role "all" with
// two shards does both.
TEST(RelayRole, WhichNodesRelayEventsNobodyHereListensTo) {
    struct Case {
        std::string role;
        int shards;
        bool relays;
    } cases[] = {{"worker", 1, true}, {"worker", 3, true}, {"all", 1, false},
                 {"all", 2, true},    {"web", 1, false},   {"web", 3, false}};
    for (const auto& c : cases)
        EXPECT_EQ(sse::relaysUnheardEvents(sse::NodeRole{c.role, 0, c.shards}), c.relays) << c.role << "/" << c.shards;
}

TEST(RelayRole, StartRelayDrainFollowsTheNodeRole) {
    sse::Hub hub;
    std::stop_source app;
    // A role that does not drain gets a null pointer, so a caller has to expect one.
    EXPECT_EQ(sse::startRelayDrain(hub, sse::nodeRole({"worker", 0, 4}), app.get_token()), nullptr);
    EXPECT_EQ(sse::startRelayDrain(hub, sse::nodeRole({"all", 0, 1}), app.get_token()), nullptr);

    LogCapture log;
    auto drain = sse::startRelayDrain(hub, sse::nodeRole({"all", 1, 2}), app.get_token());
    ASSERT_NE(drain, nullptr);
    EXPECT_TRUE(log.contains("[sse] relay drain active (role=all shard=1/2)"));
    app.request_stop();
    drain.reset();  // joins; the cancelled context ended it already
}

TEST(RelayWriter, PostsNeverWaitForTheWriteAndGoOutInOrder) {
    // Declared before the writer, and therefore destroyed after it, because the write callback
    // uses the mutex, the condition variable and the list by reference.
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::vector<std::string> written;
    sse::RelayWriter writer(
        [&](const std::string& email, const std::string& type, const json& data) -> Result<void> {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return open; });  // a database that does not answer yet
            written.push_back(email + " " + type + " " + data.dump());
            return {};
        },
        3);
    LogCapture log;
    // The flag that lets writes through is set further down by this same thread, so a post() that
    // waited for its write would hang here. With three places and five events, one or two are
    // dropped, depending on whether the writer has already taken the first.
    for (int i = 0; i < 5; ++i) writer.post(kAnn, "n", i);  // returns although nothing is written
    // The writer may take the first at any point, freeing a place for a later
    // one, so three or four wait; the rest is dropped.
    EXPECT_GE(log.count("[sse] relay queue full: n event for ann@example.com dropped"), 1u);
    {
        std::lock_guard lock(mu);
        // Changed under the mutex, so the waiting callback cannot check the flag, miss the
        // notification and then sleep on.
        open = true;
    }
    cv.notify_all();
    // Called without holding the mutex, because the callbacks that flush() waits for need it.
    writer.flush();
    std::lock_guard lock(mu);
    ASSERT_GE(written.size(), 3u);
    // In the order posted: a dropped event leaves a gap, never a swap.
    EXPECT_EQ(written[0], "ann@example.com n 0");
    // The last character is the event number, a single digit from 0 to 4, so comparing characters
    // compares the numbers.
    for (size_t i = 1; i < written.size(); ++i) EXPECT_LT(written[i - 1].back(), written[i].back()) << written[i];
    // Each of the five events is accounted for once, either written or logged as dropped.
    EXPECT_EQ(written.size() + log.count("relay queue full"), 5u);
}

// A database that refuses the writes for a while (a node not ready yet):
// each event is written once it takes them, none lost, in the order posted.
TEST(RelayWriter, AFailedWriteIsTriedAgainAndTheEventsBehindItWait) {
    std::mutex mu;
    // All three refusals hit event 0, because the writer keeps trying it before it turns to event
    // 1. That gives three log lines and then four writes in order.
    int refusals = 3;
    std::vector<std::string> written;
    sse::RelayWriter writer(
        [&](const std::string& email, const std::string& type, const json& data) -> Result<void> {
            std::lock_guard lock(mu);
            if (refusals > 0) {
                --refusals;
                return fail("Error 1047 (08S01): WSREP has not yet prepared node for application use");
            }
            written.push_back(email + " " + type + " " + data.dump());
            return {};
        },
        16, std::chrono::milliseconds(1), std::chrono::milliseconds(4));
    LogCapture log;
    for (int i = 0; i < 4; ++i) writer.post(kAnn, "new_message", i);
    // Waits through the retries too, so the list is complete when it returns. The queue has 16
    // places for four events, so none is dropped for lack of room.
    writer.flush();
    std::lock_guard lock(mu);
    EXPECT_EQ(written, (std::vector<std::string>{"ann@example.com new_message 0", "ann@example.com new_message 1",
                                                 "ann@example.com new_message 2", "ann@example.com new_message 3"}));
    EXPECT_EQ(log.count("relay insert failed, again in"), 3u);
    EXPECT_FALSE(log.contains("dropped"));
}

class Relay : public StoreTest {
protected:
    int64_t rows() { return count("sse_relay"); }
    // Bypasses the encoder, so a test can store a payload that is not valid JSON.
    void insertRaw(const std::string& email, const std::string& type, const std::string& payload) {
        mustExec("INSERT INTO sse_relay (email, event_type, payload) VALUES (?, ?, ?)", {email, type, payload});
    }
};

TEST_P(Relay, RelayToDBParksTheEncodedEvent) {
    sse::relayToDB(kAnn, "new_message", json{{"id", 7}, {"subject", "<b>"}});
    auto r = db_->select<std::string, std::string, std::string>("SELECT email, event_type, payload FROM sse_relay");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    auto& [email, type, payload] = r->front();
    EXPECT_EQ(email, kAnn);
    EXPECT_EQ(type, "new_message");
    // The row holds the text already escaped, in the form a drain can put into a frame.
    EXPECT_EQ(payload, "{\"id\":7,\"subject\":\"\\u003cb\\u003e\"}");
}

TEST_P(Relay, WorkerNodeRelaysThroughTheMailEngineSeamOnlyWhenNobodyListens) {
    auto writer = std::make_shared<sse::RelayWriter>();
    auto hub = sse::nodeHub(sse::nodeRole({"worker", 0, 2}), writer);
    // The sink refers to the hub weakly, so the engine's reference does not keep the hub alive.
    // The end of this test depends on that.
    const sync::EventSinkRef engine = sync::weakSink(hub);
    auto publish = [&](const std::string& email, const std::string& type, const json& data) {
        engine->publish(email, type, data);
    };
    publish(kAnn, "sync_progress", json{{"new_count", 1}, {"email", kAnn}});
    // Publishing merely queues the row, so the writer is flushed before the rows are counted.
    writer->flush();
    EXPECT_EQ(rows(), 1);

    auto stream = std::make_shared<FakeStream>();
    auto client = std::make_shared<sse::Client>(kAnn, stream);
    hub->add(client, {kAnn});
    client->goLive();
    publish(kAnn, "sync_progress", json{{"new_count", 2}, {"email", kAnn}});
    writer->flush();
    EXPECT_EQ(rows(), 1) << "a local stream takes it";
    EXPECT_EQ(stream->written().size(), 1u);
    hub->remove(client);
    client->end();

    // A node of role "all" in a sharded cluster may own users whose page is
    // open on another node.
    sse::nodeHub(sse::nodeRole({"all", 0, 2}), writer)->publish(kBob, "labels_changed", json{{"email", kBob}});
    writer->flush();
    EXPECT_EQ(rows(), 2);
    for (auto [role, shards] : {std::pair{"all", 1}, std::pair{"web", 2}}) {
        auto other = sse::nodeHub(sse::nodeRole({role, 0, shards}), writer);
        other->publish(kBob, "labels_changed", json{{"email", kBob}});
    }
    writer->flush();
    EXPECT_EQ(rows(), 2) << "a single node and a web node do not relay";

    // A producer that outlives the hub publishes into nothing.
    hub.reset();
    publish(kAnn, "sync_progress", json{{"new_count", 3}, {"email", kAnn}});
    writer->flush();
    EXPECT_EQ(rows(), 2);
}

// A publisher that stores a change can park its announcement in the same
// transaction, where the event would have been relayed anyway.
TEST_P(Relay, ParkerWritesInTheCallersTransactionWhereEventsAreRelayed) {
    auto writer = std::make_shared<sse::RelayWriter>();
    auto worker = sse::nodeHub(sse::nodeRole({"worker", 0, 2}), writer);
    const sync::EventSinkRef engine = sync::weakSink(worker);
    auto park = engine->parkerFor(kAnn);
    ASSERT_TRUE(park);
    // The first round leaves the loop body without a commit, so its transaction is rolled back
    // when it goes out of scope and the row with id 1 disappears with it. The second round commits
    // id 2, which is the one row found afterwards.
    for (bool commit : {false, true}) {
        auto tx = db_->begin();
        ASSERT_TRUE(tx) << tx.error().message;
        ASSERT_TRUE((*park)(*tx, "new_message", json{{"id", commit ? 2 : 1}}));
        if (commit) {
            ASSERT_TRUE(tx->commit());
        }
    }
    auto parked = db::drainRelay(*db_, 0, 10);
    ASSERT_TRUE(parked && parked->size() == 1) << "only the committed one";
    EXPECT_EQ(parked->front().email, kAnn);
    EXPECT_EQ(json::parse(parked->front().payload), (json{{"id", 2}}));

    auto stream = listen(*worker, kAnn);
    // The answer depends on the address and on who listens at the moment of the call: Ann now has
    // a stream here and gets no parker, while Bob still gets one.
    EXPECT_FALSE(engine->parkerFor(kAnn)) << "a stream here takes the events";
    EXPECT_TRUE(engine->parkerFor(kBob));
    for (auto [role, shards] : {std::pair{"all", 1}, std::pair{"web", 2}})
        EXPECT_FALSE(sse::nodeHub(sse::nodeRole({role, 0, shards}), writer)->parkerFor(kBob)) << role;
    worker.reset();
    EXPECT_FALSE(engine->parkerFor(kBob)) << "the hub is gone";
}

TEST_P(Relay, DrainDeliversRowsAfterItsCursorAndLeavesThemForOtherNodes) {
    sse::relayToDB(kAnn, "new_message", json{{"id", 1}});  // before this node listened

    sse::Hub nodeA, nodeB;
    auto a = listen(nodeA, kAnn);
    auto b = listen(nodeB, kAnn);
    auto bobOnA = listen(nodeA, kBob);
    sse::RelayDrain drainA(nodeA), drainB(nodeB);
    // The first read of each drain places its cursor behind the rows already there, so event 1 is
    // not delivered to streams that came later.
    drainA.drainOnce();
    drainB.drainOnce();
    ASSERT_TRUE(drainA.cursor());
    EXPECT_TRUE(a->written().empty());

    sse::relayToDB(kAnn, "new_message", json{{"id", 2}});
    // A row that cannot be parsed must be skipped without holding up the ones behind it; the
    // labels_changed event for Ann is stored after it and still expected.
    insertRaw(kAnn, "new_message", "{not json");
    sse::relayToDB(kBob, "labels_changed", json{{"email", kBob}});
    sse::relayToDB(kAnn, "labels_changed", json{{"email", kAnn}, {"list", {1, true, nullptr, "x"}}});
    ASSERT_TRUE(eventually([&] {
        // Reading again inside the poll does no harm, since the cursor keeps delivered rows from
        // being sent a second time.
        drainA.drainOnce();
        drainB.drainOnce();
        return a->written().size() >= 2 && b->written().size() >= 2 && bobOnA->written().size() >= 1;
    }));
    std::vector<std::string> want{
        sse::eventFrame("new_message", "{\"id\":2}"),
        sse::eventFrame("labels_changed", "{\"email\":\"ann@example.com\",\"list\":[1,true,null,\"x\"]}")};
    EXPECT_EQ(a->written(), want);
    EXPECT_EQ(b->written(), want) << "every draining node sees every row";
    EXPECT_EQ(bobOnA->written().size(), 1u);
    // One row from before the start plus the four added since, including the malformed one. A
    // drain that deleted what it read would take rows away from the other nodes.
    EXPECT_EQ(rows(), 5) << "rows leave by age only";

    drainA.drainOnce();
    EXPECT_EQ(a->written().size(), 2u) << "a row is delivered once per node";
}

// A row that took its id before a later row but committed after it, as two
// writers on one database make it: the drain reads past the open id, and
// delivers the row once it commits, once.
TEST_P(Relay, ARowCommittedAfterALaterOneIsDeliveredOnce) {
    if (sqlite()) GTEST_SKIP() << "SQLite takes one writer at a time: its ids commit in order";
    sse::Hub hub;
    auto stream = listen(hub, kAnn);
    sse::RelayDrain drain(hub);
    ASSERT_TRUE(drain.drainOnce());

    // The open transaction takes the lower id, but other connections cannot see its row until the
    // commit.
    auto held = db().begin();
    ASSERT_TRUE(held) << held.error().message;
    auto early = held->exec("INSERT INTO sse_relay (email, event_type, payload) VALUES (?, ?, ?)",
                            {kAnn, "new_message", "{\"id\":1}"});
    ASSERT_TRUE(early) << early.error().message;
    sse::relayToDB(kAnn, "new_message", json{{"id", 2}});  // commits at once, with the higher id
    ASSERT_TRUE(drain.drainOnce());
    EXPECT_EQ(stream->written(), std::vector<std::string>{sse::eventFrame("new_message", "{\"id\":2}")});
    // With the cursor already past that id, reading on from the cursor could never find the row.
    // Its later delivery must come from the drain's watch over the ids it skipped.
    EXPECT_GT(*drain.cursor(), early->lastInsertId) << "the cursor went past the open id";

    ASSERT_TRUE(held->commit());
    ASSERT_TRUE(drain.drainOnce());
    // The second read shows that the late row is not delivered again.
    ASSERT_TRUE(drain.drainOnce());
    EXPECT_EQ(stream->written(), (std::vector<std::string>{sse::eventFrame("new_message", "{\"id\":2}"),
                                                           sse::eventFrame("new_message", "{\"id\":1}")}));
    EXPECT_EQ(drain.gapRuns(), 0u) << "a filled id is no longer watched";
}

// The same on either engine with the ids chosen: several passed-over runs,
// some filled late, one too late; every row at most once. A database away for
// a while gives up nothing the drain could not look for.
TEST_P(Relay, PassedOverIdsAreWatchedForTheGracePeriodOnly) {
    sse::Hub hub;
    auto stream = listen(hub, kAnn);
    auto now = sse::RelayGaps::Clock::time_point{} + 1h;
    // The injected clock moves only when the test changes the variable, so the ages of the gaps
    // are exact and nothing has to sleep.
    sse::RelayDrain drain(hub, sse::kRelayDrainPeriod, [&] { return now; });
    sse::relayToDB(kAnn, "new_message", json{{"id", 0}});
    ASSERT_TRUE(drain.drainOnce());
    const int64_t base = *drain.cursor();
    ASSERT_GT(base, 0);

    // Inserts a row at a chosen distance from the cursor's starting point and puts that distance
    // in the payload, so a frame shows which id it came from. The table name can be changed to add
    // a row while the table is renamed.
    auto put = [&](int64_t offset, const std::string& table = "sse_relay") {
        mustExec("INSERT INTO " + table + " (id, email, event_type, payload) VALUES (?, ?, ?, ?)",
                 {base + offset, kAnn, "new_message", "{\"id\":" + std::to_string(offset) + "}"});
    };
    std::vector<std::string> want;
    // Appends to the running list and returns all of it, because the stream keeps its whole
    // history. Call it once per step, in the order the rows should arrive.
    auto delivered = [&](std::initializer_list<int> offsets) {
        for (int o : offsets) want.push_back(sse::eventFrame("new_message", "{\"id\":" + std::to_string(o) + "}"));
        return want;
    };

    put(2);
    put(6);
    ASSERT_TRUE(drain.drainOnce());
    EXPECT_EQ(stream->written(), delivered({2, 6}));
    EXPECT_EQ(drain.gapRuns(), 2u);  // 1, and 3 to 5

    now += 2s;
    // Row 4 splits the run 3 to 5 into 3 and 5, which keep the time of the original run. Row 9
    // opens the run 7 to 8, which is two seconds younger.
    put(4);
    put(9);
    ASSERT_TRUE(drain.drainOnce());
    EXPECT_EQ(stream->written(), delivered({4, 9}));
    EXPECT_EQ(drain.gapRuns(), 4u);  // 1, 3, 5, and 7 to 8

    // The first runs' grace ends while the database is away; their row
    // commits meanwhile, and the first read after finds it.
    mustExec("ALTER TABLE sse_relay RENAME TO sse_relay_away");
    // Two seconds have passed already, so this brings the first runs to exactly the grace period
    // and leaves 7 to 8 two seconds short of it.
    now += sse::kRelayGapGrace - 2s;
    // A failed read must not expire anything, or row 1 would be given up without having been
    // looked for.
    EXPECT_FALSE(drain.drainOnce());
    put(1, "sse_relay_away");
    mustExec("ALTER TABLE sse_relay_away RENAME TO sse_relay");
    // The gaps are read before the old ones are given up. That is why row 1 is still delivered
    // although its grace is over, while 3 and 5 are dropped.
    ASSERT_TRUE(drain.drainOnce());
    EXPECT_EQ(stream->written(), delivered({1}));
    EXPECT_EQ(drain.gapRuns(), 1u) << "3 and 5 were read for and given up; 7 to 8 are younger";

    put(3);
    put(8);
    ASSERT_TRUE(drain.drainOnce());
    ASSERT_TRUE(drain.drainOnce());
    EXPECT_EQ(stream->written(), delivered({8})) << "a row later than the grace is not delivered, the others once";
    EXPECT_EQ(drain.gapRuns(), 1u);  // 7

    now += 2s;
    ASSERT_TRUE(drain.drainOnce());
    EXPECT_EQ(drain.gapRuns(), 0u);
    // Filling gaps does not move the cursor back: it stays at the highest id read, offset 9.
    EXPECT_EQ(*drain.cursor(), base + 9);
}

TEST_P(Relay, RunningDrainPicksUpRowsUntilItsContextEnds) {
    sse::Hub hub;
    auto stream = listen(hub, kAnn);
    sse::RelayDrain drain(hub, 50ms);
    std::stop_source app;
    drain.start(sse::NodeRole{"web", 0, 1}, app.get_token());
    // The row below must be stored after the cursor is set; otherwise the drain would count it as
    // old and never deliver it. The control drain further down is waited for in the same way.
    ASSERT_TRUE(eventually([&] { return drain.cursor().has_value(); }));

    sse::relayToDB(kAnn, "new_message", json{{"id", 1}});
    ASSERT_TRUE(eventually([&] { return stream->written().size() == 1; }));

    app.request_stop();
    // A drain beside it that keeps running: once it has delivered two more
    // rows, a drain still running would have read them too.
    sse::Hub other;
    auto witness = listen(other, kAnn);
    sse::RelayDrain control(other, 50ms);
    std::stop_source controlApp;
    control.start(sse::NodeRole{"web", 0, 1}, controlApp.get_token());
    ASSERT_TRUE(eventually([&] { return control.cursor().has_value(); }));
    sse::relayToDB(kAnn, "new_message", json{{"id", 2}});
    ASSERT_TRUE(eventually([&] { return witness->written().size() == 1; }));
    sse::relayToDB(kAnn, "new_message", json{{"id", 3}});
    ASSERT_TRUE(eventually([&] { return witness->written().size() == 2; }));
    EXPECT_EQ(stream->written().size(), 1u) << "a cancelled drain reads no more";
    control.stop();
    drain.stop();
}

TEST_P(Relay, StoreFailuresAreLoggedAndTheDrainRetries) {
    sse::Hub hub;
    auto stream = listen(hub, kAnn);
    sse::RelayDrain drain(hub);
    drain.drainOnce();
    ASSERT_TRUE(drain.cursor());

    mustExec("ALTER TABLE sse_relay RENAME TO sse_relay_away");
    LogCapture log;
    // A direct insert that fails is logged and not repeated, so this event is lost. That is why
    // exactly one frame is expected at the end, from the second insert.
    sse::relayToDB(kAnn, "x", 1);
    EXPECT_EQ(log.count("[sse] relay insert failed: "), 1u);
    drain.drainOnce();
    EXPECT_EQ(log.count("[sse] relay drain error: "), 1u);

    mustExec("ALTER TABLE sse_relay_away RENAME TO sse_relay");
    sse::relayToDB(kAnn, "x", 1);
    EXPECT_TRUE(eventually([&] {
        // The cursor survived the failed read, so the same drain picks up the new row once the
        // table is back.
        drain.drainOnce();
        return stream->written().size() == 1;
    }));
}

QM_ON_BOTH_ENGINES(Relay);

}  // namespace
}  // namespace quillmar::test
